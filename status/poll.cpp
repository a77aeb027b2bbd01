#include "status/poll.h"

#include <csignal>
#include <cstdio>
#include <sys/time.h>

#include "platform/outstream.h"
#include "platform/safepoint.h"
#include "status/pjlstatus.h"
#include "status/record.h"
#include "status/report.h"
#include "status/snmp.h"

static volatile sig_atomic_t gPollDue = 0;
static bool gTimerArmed = false;
static bool gTimerEnabled = true;

static void setTimer(long first, long interval) {
  struct itimerval t = {};
  t.it_value.tv_sec = first;
  t.it_interval.tv_sec = interval;
  setitimer(ITIMER_REAL, &t, nullptr);
}

void SetDeviceStatusTimerEnabled(bool enabled) {
  if (!enabled && gTimerEnabled) resetDeviceStatusTimer();
  gTimerEnabled = enabled;
}

bool DeviceStatusTimerEnabled() {
  return gTimerEnabled;
}

void startDeviceStatusTimer() {
  if (!gTimerEnabled) return;
  gPollDue = 0;
  gTimerArmed = true;
  setTimer(3, 30);
}

void resetDeviceStatusTimer() {
  setTimer(0, 0);
  gTimerArmed = false;
  gPollDue = 0;
}

void getDeviceStatusAlarm(int signal) {
  if (signal != SIGALRM) return;
  gPollDue = 1;
  SafePointRequest();
}

void RunDueStatusPoll() {
  if (!gPollDue) return;
  gPollDue = 0;
  if (!gTimerArmed || GetStatusMode() <= 0) return;
  setTimer(0, 0);
  // Everything the page wrote so far goes out before anything of the poll.
  OutFlush();
  getDeviceStatus(0.0);
  // The device may have been given up meanwhile: no more polls then.
  if (GetStatusMode() <= 0) return;
  // Swapped on purpose: the next poll comes 30 s after this one ended.
  setTimer(30, 3);
}

// A device that leaves this many status queries in a row unanswered has no
// agent to ask (or lost it): each query would cost its whole wait.
enum : int { kMaxUnansweredQueries = 3 };

// One query of the status object. An answer is news (1). A query without
// one is not (-1): a hold goes on. After kMaxUnansweredQueries of them in a
// row the device is no longer watched in this job (0): no query goes out
// again, and the job prints on.
static int queryStatusObject(double timeout) {
  DeviceStatus &status = Status();
  if (getSideChannelSNMPData(kStatusID, timeout) > 0) {
    status.unansweredQueries = 0;
    return 1;
  }
  if (++status.unansweredQueries < kMaxUnansweredQueries) return -1;
  fprintf(stderr, "DEBUG:  %d status queries in a row without an answer: not asked again\n",
          kMaxUnansweredQueries);
  SetStatusMode(kStatusModeOff);
  status.statusCode = 0;
  return 0;
}

int getDeviceStatusSub(double timeout) {
  switch (GetStatusMode()) {
  case kStatusModePJL:
    return getBackChannelData(timeout);
  case kStatusModeSNMP:
    return queryStatusObject(timeout);
  default:
    return 0;
  }
}
