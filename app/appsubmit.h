// The submit sub-command's verdict on its jobs.
#pragma once

// From now on (the submit sub-command) a Print-Job answered with an error
// status or a job that has already ended aborted or cancelled is reported
// as a failure: PAPPL 1.3.1's submit printed the job's id and exited 0
// whenever the answer had a job-id, also for a job refused busy (and
// aborted) or a streamed raster job that was aborted.
void AppCheckSubmitAnswers();
