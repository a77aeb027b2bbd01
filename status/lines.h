// The scheduler's status lines ("STATE: ", "INFO: ") and the reasons the
// job set with them, which it must withdraw itself before it ends.
#pragma once

// Where the lines go: standard error, or a function that gets each line
// without its line feed. Null restores standard error.
typedef void (*StatusLineSink)(const char *line);
void SetStatusLineSink(StatusLineSink sink);

// Writes one such line (format ends with the line feed) to the sink. The
// reasons that "STATE: +" lines add and "STATE: -" lines withdraw are kept
// as the job's own.
void StatusLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Withdraws the reasons the job added and has not withdrawn, all on one
// "STATE: -a,b,..." line (nothing when there are none), and forgets them.
// The scheduler ignores an empty "STATE: " line, and a set line such as
// "STATE: none" would also clear what the back end and the scheduler set.
void WithdrawJobReasons();
