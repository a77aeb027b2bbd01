// One filter process per job, as the scheduler runs it: the application
// starts the installed filter with the CUPS argument list and environment,
// writes CUPS raster to its standard input, and plays the back end for it:
// its standard output goes to the device, descriptor 3 carries what the
// device sends back, descriptor 4 answers the side channel, and its
// standard error becomes the printer's and the job's state.
//
// Each job has its own process and its own pump thread, so printers are
// independent and a filter that crashes costs only its job.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include <pappl/pappl.h>

#include "app/appbackend.h"

// The filter program: $KORVANE_FILTER, else the build's installed filter.
const char *AppFilterProgram();

// The grace between SIGTERM and SIGKILL after a cancel, in seconds:
// $KORVANE_FILTER_KILL_DELAY, else 30 (the scheduler's JobKillDelay).
double AppFilterKillDelay();

struct AppFilterCommand {
  std::string program;           // the filter to run
  std::vector<std::string> args; // argv[0..5]: queue, job-id, user, title, copies, options
  std::vector<std::string> env;  // NAME=value, the whole environment
  AppBackendDevice device;       // what the side channel answers
};

// How the filter's run ended.
struct AppFilterOutcome {
  bool started = false;      // the process ran at all
  bool exited = false;       // exited by itself (else killed by a signal)
  int exitStatus = 0;        // its exit status, when exited
  int signal = 0;            // the signal that ended it, when not exited
  bool deviceFailed = false; // writing its output to the device failed
  bool cancelled = false;    // the job was cancelled while it ran
  std::string error;         // its last ERROR: line, if any
};

class AppFilterRun;

// Starts the filter for job; its output goes to device. Null with *error
// set when the process cannot be started.
AppFilterRun *AppFilterStart(pappl_job_t *job, pappl_device_t *device,
                             const AppFilterCommand &command, std::string *error);

// The write end of the filter's standard input (blocking). Writes fail
// (EPIPE) once the filter has exited.
int AppFilterInput(AppFilterRun *run);

// Whether the filter process has ended (its output may still be on its
// way to the device).
bool AppFilterEnded(AppFilterRun *run);

// Closes the filter's input, waits until it has exited and all its output
// has reached the device (a cancel sends SIGTERM, and SIGKILL after the
// grace), withdraws the reasons it set, and frees the run.
AppFilterOutcome AppFilterFinish(AppFilterRun *run);
