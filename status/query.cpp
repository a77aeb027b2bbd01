#include "status/query.h"

#include <cstdio>

#include "status/pjlstatus.h"
#include "status/record.h"
#include "status/snmp.h"

// A device that leaves this many status queries in a row unanswered has no
// agent to ask (or lost it): each query would cost its whole wait.
enum : int { kMaxUnansweredQueries = 3 };

// One query of the status object. An answer is news (1). A query without
// one is not (-1): a hold goes on. After kMaxUnansweredQueries of them in a
// row the device is no longer watched in this job (0): no query goes out
// again, and the job prints on. Not while the job is held: a device last
// seen out of paper (or jammed) must not get the rest of the job because
// its agent stopped answering; the hold goes on, within its limit, until
// an answer ends it.
static int queryStatusObject(double timeout, bool held) {
  if (getSideChannelSNMPData(kStatusID, timeout) > 0) {
    NoteStatusQuery(true);
    return 1;
  }
  if (NoteStatusQuery(false) < kMaxUnansweredQueries || held) return -1;
  fprintf(stderr, "DEBUG:  %d status queries in a row without an answer: not asked again\n",
          kMaxUnansweredQueries);
  SetStatusMode(kStatusModeOff);
  SetStatusCode(0);
  return 0;
}

static int poll(double timeout, bool held) {
  switch (GetStatusMode()) {
  case kStatusModePJL:
    return getBackChannelData(timeout);
  case kStatusModeSNMP:
    return queryStatusObject(timeout, held);
  default:
    return 0;
  }
}

int getDeviceStatusSub(double timeout) {
  return poll(timeout, false);
}

int getDeviceStatusHeld(double timeout) {
  return poll(timeout, true);
}
