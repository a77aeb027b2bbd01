// The server's state file (printers, their settings, the queued jobs).
#pragma once

#include <pappl/pappl.h>

// The save callback (pappl_save_cb_t) for the state file at path (a
// const char *): PAPPL writes a temporary file in the same folder, which
// is flushed to disk and then renamed over the old one, so that a crash,
// a kill or a full disk while saving leaves the last complete state. The
// file is readable by the server's user only (it holds the administrator
// password's hash).
// The save waits while PAPPL takes in a document (see appstate.cpp), and
// the next round of PAPPL's main loop tries again.
bool AppSaveState(pappl_system_t *system, void *path);

// Called when a streamed job starts printing: its intake can no longer be
// aborted, so saving need not wait for it any more. Does nothing on other
// threads than the intake's.
void AppIntakePassed();
