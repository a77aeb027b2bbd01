// kvdevsim's device side: the timeline log, and the server that plays the
// scenario on the filter's pipes and on the back and side channels while
// the filter runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "devsim_scenario.h"

constexpr int kSimFailure = 125;

// Ends kvdevsim with kSimFailure after a message, killing a running filter.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...);

// The timeline: events are written to `log` (none without one), stamped
// with the seconds since startClock().
void openTimeline(FILE *log);
void startClock();
__attribute__((format(printf, 1, 2))) void logEvent(const char *format, ...);
// Bytes shown on one log line: control bytes (and quotes, for quoted text)
// as escapes, long data cut with a note of its full size.
std::string escape(const std::string &s, bool quoted = true, size_t total = 0);

// The filter's ends kvdevsim keeps, all non-blocking, and the files behind
// them (-1: none). The back and side channels are descriptors 3 and 4.
struct Channels {
  int stdinW = -1, outR = -1, errR = -1;
  int rasterIn = -1;
  long long rasterSize = -1; // -1: not a regular file
  int outFile = -1, errFile = -1;
};

// SIGCHLD, and TERM, INT and HUP (passed on to the filter), wake serve()
// through wake[1]; it drains wake[0].
void catchSignals(const int wake[2]);
// The filter fail() kills and serve() watches.
void setFilter(pid_t pid);
// Plays the device until the filter has ended and its output is drained,
// then closes the recorded files and the log; returns the filter's wait
// status.
int serve(Scenario scenario, const Channels &channels);
