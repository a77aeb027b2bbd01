// The server's state file (printers, their settings, the queued jobs).
#pragma once

#include <pappl/pappl.h>

// The save callback (pappl_save_cb_t) for the state file at path (a
// const char *): PAPPL writes a temporary file in the same folder, which
// is flushed to disk and then renamed over the old one, so that a crash,
// a kill or a full disk while saving leaves the last complete state. The
// file is readable by the server's user only (it holds the administrator
// password's hash).
bool AppSaveState(pappl_system_t *system, void *path);
