// The waits on the device's channels: late SNMP answers, the minimum wait,
// and a cancel that acts during a wait or before it. Runs against the fake
// device of testutil.h (StatusChannel).
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <pthread.h>
#include <thread>

#include "platform/safepoint.h"
#include "status/devio.h"
#include "status/pjlstatus.h"
#include "status/record.h"
#include "status/snmp.h"
#include "testutil.h"

using namespace kvtest;

namespace {

TEST_F(StatusChannel, SnmpAnswersNeverGoToTheWrongQuery) {
  SetStatusMode(kStatusModeSNMP);
  Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_OK, "1", 0.6});
  Backend().Answer(kLanguageID, {CUPS_SC_STATUS_OK, "7"});
  // The black-print answer comes after this query gave up ...
  EXPECT_EQ(0, getSideChannelSNMPData(kBlackPrintID, 0.2));
  // ... and must not pass for the answer to the next query.
  EXPECT_EQ(7, getSideChannelSNMPData(kLanguageID, 3.0));
  EXPECT_EQ(7, getSideChannelSNMPData(kLanguageID, 3.0));

  // An answer that names another object is not taken.
  Backend().Answer(kLanguageID, {CUPS_SC_STATUS_OK, "9", 0, kBlackPrintID});
  double t = Seconds([] { EXPECT_EQ(0, getSideChannelSNMPData(kLanguageID, 0.3)); });
  EXPECT_LT(t, 1.0);

  // A time-out of 0 waits long enough for a back end that takes a moment.
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "10023", 0.3});
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusID, 0.0));
  EXPECT_EQ(10023, ::Status().statusCode);
  // ... and no longer than that when the back end never answers.
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "10023", 5.0});
  t = Seconds([] { EXPECT_EQ(0, getSideChannelSNMPData(kStatusID, 0.0)); });
  EXPECT_GT(t, kSnmpMinWait - 0.1);
  EXPECT_LT(t, kSnmpMinWait + 0.5);
}

// A cancel that arrives while the status code waits for the device acts at
// once, not after the wait's time-out.
struct Cancelled {};
void throwCancelled() {
  SafePointClearCancel();
  throw Cancelled();
}
void requestCancel(int) {
  SafePointRequestCancel();
}

// The two waits for the device, each long enough (5 s) to tell a cancel
// that acts at once from one that waits for the time-out.
struct Wait {
  const char *name;
  std::function<void()> wait;
};
const Wait kWaits[] = {
    {"back channel", [] { getBackChannelData(5.0); }},
    {"side channel", [] { getSideChannelSNMPData(kStatusID, 5.0); }},
};

// Runs the wait; its seconds, with *cancelled set when the cancel ended it.
double cancelledWait(const Wait &w, bool *cancelled) {
  return Seconds([&] {
    try {
      CaptureStderr(w.wait);
    } catch (const Cancelled &) {
      *cancelled = true;
    }
  });
}

TEST_F(StatusChannel, CancelDuringAWaitActsAtOnce) {
  struct sigaction sa = {}, old;
  sa.sa_handler = requestCancel; // no SA_RESTART, as the filter's handlers
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, &old);
  SafePointSetCancelAction(throwCancelled);
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "1", 10.0});
  pthread_t self = pthread_self();
  for (const Wait &w : kWaits) {
    SCOPED_TRACE(w.name);
    std::thread signaller([self] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pthread_kill(self, SIGUSR1);
    });
    bool cancelled = false;
    const double t = cancelledWait(w, &cancelled);
    signaller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(t, 1.0);
  }
  SafePointSetCancelAction(nullptr);
  sigaction(SIGUSR1, &old, nullptr);
}

// The cancel's signal came while the filter was between two waits: the
// next wait must not run to its end (a hold would go on for 500 polls).
TEST_F(StatusChannel, CancelPendingBeforeAWaitActsAtOnce) {
  SafePointSetCancelAction(throwCancelled);
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "1", 10.0});
  for (const Wait &w : kWaits) {
    SCOPED_TRACE(w.name);
    SafePointRequestCancel();
    bool cancelled = false;
    const double t = cancelledWait(w, &cancelled);
    SafePointClearCancel();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(t, 1.0);
  }
  SafePointSetCancelAction(nullptr);
}

} // namespace
