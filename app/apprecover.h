// Jobs a server left behind when it ended without shutting down (kill -9,
// a crash, a power cut): PAPPL 1.3.1 restores the job that was printing as
// "processing" for good, never looks at the pending ones until a new job
// comes, and repeats job-id, job-name and the other attributes it makes
// itself in every restored job.
#pragma once

#include <pappl/pappl.h>

// Before papplSystemLoadState: the jobs the state file at path shows
// printing (processing or processing-stopped) are aborted by the system,
// their documents in spool removed; the spooled attribute files lose the
// attributes PAPPL adds again as it restores a job.
void AppRecoverBeforeLoad(const char *path, const char *spool);

// After papplSystemLoadState: the aborted jobs say why, and the printers'
// pending jobs start as soon as the server runs.
void AppRecoverAfterLoad(pappl_system_t *system);
