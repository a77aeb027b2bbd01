#include "status/poll.h"

#include <csignal>
#include <sys/time.h>

#include "platform/outstream.h"
#include "platform/safepoint.h"
#include "status/record.h"
#include "status/report.h"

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
