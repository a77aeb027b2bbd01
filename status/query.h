// One status query on the job's channel, for the status report and its
// holds.
#pragma once

// One poll on the current channel: the back channel's reply (mode 2), the
// status object (mode 1), or 0 without asking (other modes). Positive when
// the poll brought news; negative when nothing came in time (a hold goes
// on). In mode 1 the third query in a row without an answer switches the
// watching off for the rest of the job (mode 0) and gives 0.
int getDeviceStatusSub(double timeout);

// The same poll for a job that is held: an unanswered query is no news
// (negative), however many come in a row, and never ends the watching.
int getDeviceStatusHeld(double timeout);
