// commandtokorvane: the CUPS command filter. CUPS runs it for
// application/vnd.cups-command jobs with the usual filter arguments
// (job user title copies options [file]) and the queue's PPD in $PPD.
#pragma once

// The whole program: returns the process exit status. Unknown commands and
// files that are not command files fail (status 1) before any command runs.
int CommandFilterMain(int argc, char *argv[]);
