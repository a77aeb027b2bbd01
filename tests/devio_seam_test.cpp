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
#include "status/lines.h"
#include "status/poll.h"
#include "status/query.h"
#include "status/record.h"
#include "status/report.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// What the replacements saw and answer.
struct Fake {
  int reads = 0, bidis = 0, snmps = 0;
  std::string lastOid;
  // What the device sends: replies[i] arrives once i pauses of a hold have
  // passed, and one read takes it; "" means nothing arrives then.
  std::vector<std::string> replies;
  size_t next = 0;
  size_t arrived = 0;
  // Answers to the SNMP queries, one per query ("" none); when there are
  // none, every query is answered 41000.
  std::vector<std::string> snmpAnswers;
  size_t nextAnswer = 0;
};
Fake gFake;

ssize_t fakeRead(char *buffer, size_t n, double) {
  gFake.reads++;
  if (gFake.next >= gFake.replies.size() || gFake.next > gFake.arrived) return -1;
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
  std::string answer = "41000";
  if (!gFake.snmpAnswers.empty()) {
    size_t i = gFake.nextAnswer++;
    answer = gFake.snmpAnswers[i < gFake.snmpAnswers.size() ? i : gFake.snmpAnswers.size() - 1];
  }
  *length = static_cast<int>(answer.size());
  if (answer.empty()) return CUPS_SC_STATUS_TIMEOUT;
  memcpy(data, answer.data(), answer.size());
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
  const std::string kLines = "STATE: +media-empty-warning\nINFO: Load paper.\n"
                             "STATE: -media-empty-warning\nSTATE: \n";
  EXPECT_EQ(kLines, CaptureStderr(emit));

  SetStatusLineSink(collect);
  EXPECT_EQ("", CaptureStderr(emit));
  EXPECT_EQ((std::vector<std::string>{"STATE: +media-empty-warning", "INFO: Load paper.",
                                      "STATE: -media-empty-warning", "STATE: "}),
            gLines);

  SetStatusLineSink(nullptr);
  EXPECT_EQ(kLines, CaptureStderr(emit));
  EXPECT_EQ(4u, gLines.size());
}

// cupsd ignores the closing empty "STATE: ": the end of the channel
// withdraws, on one line before it, what the job added and did not
// withdraw, and nothing else.
TEST_F(SchedulerChannels, TheEndWithdrawsTheReasonsTheJobLeft) {
  struct Case {
    const char *name;
    std::vector<std::string> written;
    std::vector<std::string> closing;
  };
  const Case cases[] = {
      {"nothing added", {"INFO: Ready"}, {"STATE: "}},
      {"one reason left",
       {"STATE: +media-empty-warning"},
       {"STATE: -media-empty-warning", "STATE: "}},
      {"added and withdrawn", {"STATE: +a-warning", "STATE: -a-warning"}, {"STATE: "}},
      {"withdrawn without being added", {"STATE: -a-warning"}, {"STATE: "}},
      {"added twice, in the order first added",
       {"STATE: +b-report", "STATE: +a-warning", "STATE: +b-report"},
       {"STATE: -b-report,a-warning", "STATE: "}},
      {"a list on one line, as cupsd splits it",
       {"STATE: +a-warning,b-report c-report", "STATE: -b-report"},
       {"STATE: -a-warning,c-report", "STATE: "}},
      {"an empty STATE: line during the job clears nothing",
       {"STATE: +a-warning", "STATE: "},
       {"STATE: -a-warning", "STATE: "}},
      {"a message is no reason", {"INFO: +a-warning"}, {"STATE: "}},
  };
  SetStatusLineSink(collect);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &line : c.written)
      StatusLine("%s\n", line.c_str());
    gLines.clear();
    EndBackChannel(kStatusModeNone);
    EXPECT_EQ(c.closing, gLines);
  }
  // The next job starts with nothing of its own.
  gLines.clear();
  EndBackChannel(kStatusModeNone);
  EXPECT_EQ((std::vector<std::string>{"STATE: "}), gLines);

  // A list too long for one of cupsd's message lines goes out in several.
  std::vector<std::string> added;
  for (int i = 0; i < 60; i++) {
    added.push_back("com.korvane.reason-number-" + std::to_string(i) + "-warning");
    StatusLine("STATE: +%s\n", added.back().c_str());
  }
  gLines.clear();
  EndBackChannel(kStatusModeNone);
  ASSERT_GT(gLines.size(), 2u);
  EXPECT_EQ("STATE: ", gLines.back());
  std::string all;
  for (size_t i = 0; i + 1 < gLines.size(); i++) {
    EXPECT_LT(gLines[i].size(), 1000u);
    ASSERT_EQ(0u, gLines[i].rfind("STATE: -", 0));
    all += (all.empty() ? "" : ",") + gLines[i].substr(8);
  }
  std::string want;
  for (const std::string &k : added)
    want += (want.empty() ? "" : ",") + k;
  EXPECT_EQ(want, all);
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
// read (or SNMP answers from the replacement query), lines into the sink,
// the hold's pause replaced. A mono laser PPD of the family and the sample
// message bundle.
int gPauses = 0;
int gCancelAtPause = 0; // the pause that plays a cancel of the job; 0 none
void countingPause() {
  ++gPauses;
  gFake.arrived++;
  if (gPauses == gCancelAtPause) {
    // What the application's pause does when the job is cancelled.
    SetStatusMode(kStatusModeOff);
    SetStatusCode(kStatusCodeReady);
  }
}

TEST_F(SchedulerChannels, TheHoldRunsOnTheSeamsUntilReadyOrCancelled) {
  setenv("PPD", PpdPath("korvane-mono-laser.ppd").c_str(), 1);
  setenv("KORVANE_ROOT", KV_SOURCE_DIR "/bundle", 1);
  struct Case {
    const char *name;
    int mode;
    std::vector<std::string> replies; // PJL: per poll; SNMP: per query
    int cancelAt;
    int pauses; // how long the job was held
    int asked;  // reads or queries
    int modeAfter;
  };
  const Case cases[] = {
      {"paper out, two silent polls, then ready",
       kStatusModePJL,
       {"CODE=60148\r\n", "", "", "CODE=10001\r\n"},
       0,
       3,
       6,
       kStatusModePJL},
      {"paper out, cancelled at the second pause",
       kStatusModePJL,
       {"CODE=60148\r\n", "", "", "", "", "CODE=10001\r\n"},
       2,
       2,
       3,
       kStatusModeOff},
      // A black-print answer outside the check is no news.
      {"paper out, a late black-print refusal, then ready",
       kStatusModePJL,
       {"CODE=60148\r\n", "STATUS=FALSE\r\n", "", "CODE=10001\r\n"},
       0,
       3,
       7,
       kStatusModePJL},
      {"paper out over SNMP, two answers lost, then ready",
       kStatusModeSNMP,
       {"60148", "", "", "10001"},
       0,
       3,
       4,
       kStatusModeSNMP},
      {"an answer between lost ones starts the count again",
       kStatusModeSNMP,
       {"60148", "", "", "60148", "", "", "10001"},
       0,
       6,
       7,
       kStatusModeSNMP},
      // Lost answers during a hold are no news, however many in a row: the
      // device is still asked, and the job waits for an answer.
      {"paper out over SNMP, then three answers lost in a row, then ready",
       kStatusModeSNMP,
       {"60148", "", "", "", "10001"},
       0,
       4,
       5,
       kStatusModeSNMP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetStatusRecord();
    determineModel();
    SetStatusMode(c.mode);
    gFake = Fake();
    (c.mode == kStatusModePJL ? gFake.replies : gFake.snmpAnswers) = c.replies;
    gLines.clear();
    gPauses = 0;
    gCancelAtPause = c.cancelAt;
    DeviceIo io = {fakeRead, nullptr, fakeSnmp};
    SetDeviceIo(&io);
    SetStatusLineSink(collect);
    SetStatusPause(countingPause);
    std::string err = CaptureStderr([] { getDeviceStatus(0.0); });
    EXPECT_EQ(c.pauses, gPauses);
    EXPECT_EQ(c.asked, c.mode == kStatusModePJL ? gFake.reads : gFake.snmps);
    EXPECT_EQ(c.modeAfter, GetStatusMode());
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
    // A device given up is asked nothing more.
    if (c.modeAfter == kStatusModeOff && c.mode == kStatusModeSNMP) {
      int asked = gFake.snmps;
      EXPECT_EQ(0, getDeviceStatusSub(0.0));
      EXPECT_EQ(asked, gFake.snmps);
    }
  }
}

} // namespace
