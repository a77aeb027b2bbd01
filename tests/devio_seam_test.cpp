// The seams through which the printer application runs the status code on
// its own device connection: the channel calls (status/devio.h), the
// scheduler lines (status/report.h), the channel choice (status/channel.h)
// and the poll timer switch (status/poll.h). Each is replaced and restored;
// with nothing replaced the filter's path is the scheduler's, as before.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "platform/outstream.h"
#include "status/channel.h"
#include "status/devio.h"
#include "status/poll.h"
#include "status/record.h"
#include "status/report.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// What the replacements saw and answer.
struct Fake {
  int reads = 0, bidis = 0, snmps = 0;
  std::string lastOid;
  std::vector<std::string> replies; // one per read; "" means nothing in time
  size_t next = 0;
};
Fake gFake;

ssize_t fakeRead(char *buffer, size_t n, double) {
  gFake.reads++;
  if (gFake.next >= gFake.replies.size()) return -1;
  const std::string &r = gFake.replies[gFake.next++];
  if (r.empty()) return -1;
  size_t m = r.size() < n ? r.size() : n;
  memcpy(buffer, r.data(), m);
  return static_cast<ssize_t>(m);
}
cups_sc_status_t fakeBidi(char *reply, int *length, double) {
  gFake.bidis++;
  *reply = CUPS_SC_BIDI_SUPPORTED;
  *length = 1;
  return CUPS_SC_STATUS_OK;
}
cups_sc_status_t fakeSnmp(const char *oid, char *data, int *length, double) {
  gFake.snmps++;
  gFake.lastOid = oid;
  memcpy(data, "41000", 5);
  *length = 5;
  return CUPS_SC_STATUS_OK;
}

std::vector<std::string> gLines;
void collect(const char *line) {
  gLines.push_back(line);
}

// Descriptor 3 is a pipe holding `data` (the scheduler's back channel);
// descriptor 4 is closed, so the scheduler's side channel fails.
class SchedulerChannels : public ::testing::Test {
protected:
  void SetUp() override {
    gFake = Fake();
    gLines.clear();
    int p[2];
    ASSERT_EQ(0, pipe(p));
    int r = fcntl(p[0], F_DUPFD, 20), w = fcntl(p[1], F_DUPFD, 20);
    close(p[0]);
    close(p[1]);
    dup2(r, 3);
    close(r);
    write_ = w;
    close(4);
    ResetStatusRecord();
  }
  void TearDown() override {
    SetDeviceIo(nullptr);
    SetStatusLineSink(nullptr);
    SetStatusPause(nullptr);
    SetBackChannelChooser(nullptr);
    SetDeviceStatusTimerEnabled(true);
    close(write_);
    close(3);
    unsetenv("PPD");
    unsetenv("KORVANE_ROOT");
    ResetStatusRecord();
  }
  void SchedulerSends(const std::string &data) {
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(write_, data.data(), data.size()));
  }
  int write_ = -1;
};

// Which of the three calls reached the replacement (r, b, s) or the
// scheduler (the pipe's data; a failed side channel).
struct Reached {
  bool read, bidi, snmp;
};

Reached callAll() {
  Reached got;
  char buffer[64] = {};
  ssize_t n = DeviceBackChannelRead(buffer, sizeof(buffer) - 1, 0.2);
  got.read = !(n == 9 && std::string(buffer, 9) == "scheduler");
  char reply = 0;
  int length = 1;
  got.bidi = DeviceGetBidi(&reply, &length, 0.2) == CUPS_SC_STATUS_OK;
  char value[16];
  length = sizeof(value);
  got.snmp = DeviceSnmpGet("1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0", value, &length, 0.2) ==
             CUPS_SC_STATUS_OK;
  return got;
}

TEST_F(SchedulerChannels, EachReplacedCallGoesToTheApplicationTheRestToTheScheduler) {
  struct Case {
    const char *name;
    DeviceIo io;
    Reached expect;
  };
  const Case cases[] = {
      {"only the back channel read", {fakeRead, nullptr, nullptr}, {true, false, false}},
      {"only the bidi question", {nullptr, fakeBidi, nullptr}, {false, true, false}},
      {"only the SNMP query", {nullptr, nullptr, fakeSnmp}, {false, false, true}},
      {"all three", {fakeRead, fakeBidi, fakeSnmp}, {true, true, true}},
      {"a table of nulls", {nullptr, nullptr, nullptr}, {false, false, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gFake = Fake();
    gFake.replies = {"CODE=10001\r\n"};
    SchedulerSends("scheduler");
    SetDeviceIo(&c.io);
    Reached got = callAll();
    EXPECT_EQ(c.expect.read, got.read);
    EXPECT_EQ(c.expect.bidi, got.bidi);
    EXPECT_EQ(c.expect.snmp, got.snmp);
    EXPECT_EQ(c.expect.read ? 1 : 0, gFake.reads);
    EXPECT_EQ(c.expect.bidi ? 1 : 0, gFake.bidis);
    EXPECT_EQ(c.expect.snmp ? 1 : 0, gFake.snmps);
    if (c.expect.snmp) {
      EXPECT_EQ("1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0", gFake.lastOid);
    }
    SetDeviceIo(nullptr);
    // Whatever the replacement left unread of the pipe goes now.
    char drain[64];
    while (DeviceBackChannelRead(drain, sizeof(drain), 0.0) > 0) {
    }
  }
}

TEST_F(SchedulerChannels, NullRestoresTheSchedulerAndTheTableIsCopied) {
  DeviceIo io = {fakeRead, fakeBidi, fakeSnmp};
  SetDeviceIo(&io);
  // Changing the caller's table afterwards changes nothing.
  io = DeviceIo{nullptr, nullptr, nullptr};
  gFake.replies = {"x"};
  Reached got = callAll();
  EXPECT_TRUE(got.read && got.bidi && got.snmp);

  SetDeviceIo(nullptr);
  SchedulerSends("scheduler");
  got = callAll();
  EXPECT_FALSE(got.read || got.bidi || got.snmp);
  EXPECT_EQ(1, gFake.reads);
  EXPECT_EQ(1, gFake.bidis);
  EXPECT_EQ(1, gFake.snmps);
}

TEST_F(SchedulerChannels, StatusLinesGoToTheSinkAndBackToStandardError) {
  auto emit = [] {
    StatusLine("%s+%s\n", "STATE: ", "media-empty-warning");
    StatusLine("%s%s\n", "INFO: ", "Load paper.");
    EndBackChannel(kStatusModeNone);
  };
  const std::string kLines = "STATE: +media-empty-warning\nINFO: Load paper.\nSTATE: \n";
  EXPECT_EQ(kLines, CaptureStderr(emit));

  SetStatusLineSink(collect);
  EXPECT_EQ("", CaptureStderr(emit));
  EXPECT_EQ(
      (std::vector<std::string>{"STATE: +media-empty-warning", "INFO: Load paper.", "STATE: "}),
      gLines);

  SetStatusLineSink(nullptr);
  EXPECT_EQ(kLines, CaptureStderr(emit));
  EXPECT_EQ(3u, gLines.size());
}

TEST_F(SchedulerChannels, TheSwitchedOffTimerNeverArmsNorInstallsItsHandler) {
  struct sigaction before;
  sigaction(SIGALRM, nullptr, &before);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGALRM, &dfl, nullptr);
  struct itimerval t = {};

  // Switching off disarms a running timer.
  startDeviceStatusTimer();
  getitimer(ITIMER_REAL, &t);
  EXPECT_GT(t.it_value.tv_sec + t.it_value.tv_usec, 0);
  SetDeviceStatusTimerEnabled(false);
  getitimer(ITIMER_REAL, &t);
  EXPECT_EQ(0, t.it_value.tv_sec + t.it_value.tv_usec);
  startDeviceStatusTimer();
  getitimer(ITIMER_REAL, &t);
  EXPECT_EQ(0, t.it_value.tv_sec + t.it_value.tv_usec);

  // The application's chooser takes the place of the scheduler's side
  // channel; in SNMP mode nothing goes to the device.
  static int chosen = 0;
  chosen = 0;
  SetBackChannelChooser([] {
    chosen++;
    return static_cast<int>(kStatusModeSNMP);
  });
  int mode = -5;
  std::string data = CaptureDeviceData([&] { mode = BeginBackChannel(); });
  EXPECT_EQ(kStatusModeSNMP, mode);
  EXPECT_EQ(1, chosen);
  EXPECT_EQ("", data);
  struct sigaction now;
  sigaction(SIGALRM, nullptr, &now);
  EXPECT_EQ(SIG_DFL, now.sa_handler);

  // Switched on again, the filter's behaviour: the handler is installed.
  SetDeviceStatusTimerEnabled(true);
  EXPECT_EQ(kStatusModeSNMP, BeginBackChannel());
  sigaction(SIGALRM, nullptr, &now);
  EXPECT_NE(SIG_DFL, now.sa_handler);
  resetDeviceStatusTimer();
  sigaction(SIGALRM, &before, nullptr);
}

// The report on the application's seams: PJL replies from the replacement
// read, lines into the sink, the hold's pause replaced. A mono laser PPD of
// the family and the sample message bundle.
int gPauses = 0;
int gCancelAtPause = 0; // the pause that plays a cancel of the job; 0 none
void countingPause() {
  ++gPauses;
  if (gPauses == gCancelAtPause) {
    // What the application's pause does when the job is cancelled.
    SetStatusMode(kStatusModeOff);
    Status().statusCode = kStatusCodeReady;
  }
}

TEST_F(SchedulerChannels, TheHoldRunsOnTheSeamsUntilReadyOrCancelled) {
  setenv("PPD", PpdPath("korvane-mono-laser.ppd").c_str(), 1);
  setenv("KORVANE_ROOT", KV_SOURCE_DIR "/bundle", 1);
  struct Case {
    const char *name;
    std::vector<std::string> replies;
    int cancelAt;
    int pauses; // how long the job was held
    int reads;
  };
  const Case cases[] = {
      {"paper out, two silent polls, then ready",
       {"CODE=60148\r\n", "", "", "CODE=10001\r\n"},
       0,
       3,
       4},
      {"paper out, cancelled at the second pause",
       {"CODE=60148\r\n", "", "", "", "", "CODE=10001\r\n"},
       2,
       2,
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetStatusRecord();
    determineModel();
    SetStatusMode(kStatusModePJL);
    gFake = Fake();
    gFake.replies = c.replies;
    gLines.clear();
    gPauses = 0;
    gCancelAtPause = c.cancelAt;
    DeviceIo io = {fakeRead, nullptr, nullptr};
    SetDeviceIo(&io);
    SetStatusLineSink(collect);
    SetStatusPause(countingPause);
    std::string err = CaptureStderr([] { getDeviceStatus(0.0); });
    EXPECT_EQ(c.pauses, gPauses);
    EXPECT_EQ(c.reads, gFake.reads);
    EXPECT_EQ(std::string::npos, err.find("STATE:")) << err;
    EXPECT_EQ(std::string::npos, err.find("INFO:")) << err;
    // Added (standard keyword first, the reason itself after the message),
    // the localized message shown, withdrawn when the hold ended.
    size_t added = 0, shown = 0, withdrawn = 0;
    for (size_t i = 0; i < gLines.size(); i++) {
      if (!added && gLines[i] == "STATE: +media-empty-warning") added = i + 1;
      if (!shown && gLines[i].find("out of paper") != std::string::npos) shown = i + 1;
      if (gLines[i] == "STATE: -media-empty-warning") withdrawn = i + 1;
    }
    EXPECT_GT(added, 0u);
    EXPECT_GT(shown, added);
    EXPECT_GT(withdrawn, shown);
    EXPECT_EQ("INFO: ", gLines.back());
  }
}

} // namespace
