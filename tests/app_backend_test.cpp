// The application's side channel server driven by a real filter side: a
// forked child holds its end of the socket pair as descriptor 4 and asks
// with libcups (or raw bytes where libcups cannot send them), while the
// test serves the other end. SNMP questions go to a real snmpd on a free
// port of 127.0.0.1, or to a socket that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cups/sidechannel.h>

#include "app/appbackend.h"
#include "app/appsnmp.h"
#include "platform/clock.h"
#include "testutil.h"

using namespace kvtest;

namespace {

constexpr int kChannelFd = 4;

// Bytes as text: printable ones as they are, others as \xNN.
std::string Show(const char *data, int length) {
  std::string out;
  for (int i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string Show(const std::string &s) {
  return Show(s.data(), static_cast<int>(s.size()));
}

// One message in the side channel's framing.
std::string Message(unsigned char command, const std::string &data, unsigned char status = 0) {
  std::string m;
  m += static_cast<char>(command);
  m += static_cast<char>(status);
  m += static_cast<char>((data.size() >> 8) & 0xff);
  m += static_cast<char>(data.size() & 0xff);
  return m + data;
}

// --- the filter's side (in the child) ---------------------------------------

bool RawWrite(const std::string &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = write(kChannelFd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool ReadExactly(char *p, size_t n, double deadline) {
  while (n > 0) {
    double left = deadline - PlatformMonotonicSeconds();
    if (left <= 0) return false;
    struct pollfd pfd = {kChannelFd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    ssize_t r = read(kChannelFd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One answer read whole: "cmd=6 status=1 data=...", or "no answer".
std::string RawRead(double timeout = 5.0) {
  double deadline = PlatformMonotonicSeconds() + timeout;
  unsigned char head[4];
  if (!ReadExactly(reinterpret_cast<char *>(head), 4, deadline)) return "no answer";
  std::string data((static_cast<size_t>(head[2]) << 8) | head[3], '\0');
  if (!ReadExactly(&data[0], data.size(), deadline)) return "short answer";
  return "cmd=" + std::to_string(head[0]) + " status=" + std::to_string(head[1]) +
         " data=" + Show(data);
}

// A request through libcups: "status=1 data=...".
std::string Ask(cups_sc_command_t command) {
  char data[65540];
  int length = sizeof(data);
  cups_sc_status_t status = cupsSideChannelDoRequest(command, data, &length, 5.0);
  return "status=" + std::to_string(status) +
         " data=" + (status == CUPS_SC_STATUS_OK ? Show(data, length) : "");
}

std::string SnmpGet(const char *oid, double timeout = 5.0) {
  char data[4096];
  int length = sizeof(data);
  cups_sc_status_t status = cupsSideChannelSNMPGet(oid, data, &length, timeout);
  return "status=" + std::to_string(status) +
         " value=" + (status == CUPS_SC_STATUS_OK ? Show(data, length) : "");
}

// A walk as "status=1" and a line "OID=value" for every object.
std::string SnmpWalk(const char *oid, double timeout = 5.0) {
  std::string lines;
  cups_sc_status_t status = cupsSideChannelSNMPWalk(
      oid, timeout,
      [](const char *name, const char *data, int length, void *context) {
        *static_cast<std::string *>(context) += std::string(name) + "=" + Show(data, length) + "\n";
      },
      &lines);
  return "status=" + std::to_string(status) + "\n" + lines;
}

// --- the application's side (in the test) ------------------------------------

struct ServeOptions {
  AppBackendDevice device;
  bool drainOk = true;
  bool cancelled = false;
  // Keep serving after the child's report until Service() returns false.
  bool untilEnd = false;
  // Stop as soon as Service() returns false (the child is then killed).
  bool stopAtEnd = false;
  double limit = 20.0;
};

struct Session {
  std::string report;     // what the child's client returned
  bool ended = false;     // Service() returned false
  double endedAfter = -1; // seconds from the start until it did
  double seconds = 0;     // the whole session
  int drains = 0;         // calls of the drain callback
  bool timedOut = false;  // the session passed ServeOptions::limit
};

// Forks a filter that runs client with its end of a socket pair as
// descriptor 4 and reports the returned text, and serves the other end.
Session Serve(const ServeOptions &setup, const std::function<std::string()> &client) {
  Session s;
  int sv[2], report[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 ||
      pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "socketpair/pipe: " << strerror(errno);
    return s;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int out = fcntl(report[1], F_DUPFD, 10);
    if (out < 0 || dup2(sv[1], kChannelFd) != kChannelFd) _exit(99);
    std::string text = client();
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = write(out, text.data() + sent, text.size() - sent);
      if (n <= 0) _exit(98);
      sent += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(sv[1]);
  close(report[1]);
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  AppSideChannelServer server(
      sv[0], setup.device,
      [&] {
        s.drains++;
        return setup.drainOk;
      },
      [&] { return setup.cancelled; });

  double start = PlatformMonotonicSeconds();
  bool reportDone = false;
  for (;;) {
    if (reportDone && (!setup.untilEnd || s.ended)) break;
    if (setup.stopAtEnd && s.ended) break;
    if (PlatformMonotonicSeconds() - start > setup.limit) {
      s.timedOut = true;
      break;
    }
    struct pollfd p[2] = {{s.ended ? -1 : sv[0], POLLIN, 0},
                          {reportDone ? -1 : report[0], POLLIN, 0}};
    if (poll(p, 2, 50) < 0 && errno != EINTR) break;
    if (p[0].revents && !server.Service()) {
      s.ended = true;
      s.endedAfter = PlatformMonotonicSeconds() - start;
    }
    if (p[1].revents) {
      char buffer[4096];
      ssize_t n = read(report[0], buffer, sizeof(buffer));
      if (n > 0)
        s.report.append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        reportDone = true;
    }
  }
  s.seconds = PlatformMonotonicSeconds() - start;
  if (!reportDone || s.timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(sv[0]);
  close(report[0]);
  return s;
}

// A UDP socket on 127.0.0.1 that never answers; its port in port().
class SilentAgent {
public:
  SilentAgent() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentAgent() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

// KV_SNMP_PORT for the length of a test.
class SnmpPort {
public:
  explicit SnmpPort(int port) { setenv("KV_SNMP_PORT", std::to_string(port).c_str(), 1); }
  ~SnmpPort() { unsetenv("KV_SNMP_PORT"); }
};

AppBackendDevice NetworkDevice() {
  AppBackendDevice d;
  d.bidi = true;
  d.snmpHost = "127.0.0.1";
  return d;
}

// --- requests about the device ------------------------------------------------

TEST(SideChannelServer, AnswersDeviceRequests) {
  AppBackendDevice bidi, plain, withId;
  bidi.bidi = true;
  withId.deviceId = "MFG:Korvane;MDL:K1;CMD:PJL;";
  struct Case {
    const char *name;
    AppBackendDevice device;
    bool drainOk;
    cups_sc_command_t command;
    std::string expect;
    int drains;
  } cases[] = {
      {"bidi supported", bidi, true, CUPS_SC_CMD_GET_BIDI, "status=1 data=\\x01", 0},
      {"bidi not supported", plain, true, CUPS_SC_CMD_GET_BIDI, "status=1 data=\\x00", 0},
      {"device id", withId, true, CUPS_SC_CMD_GET_DEVICE_ID,
       "status=1 data=MFG:Korvane;MDL:K1;CMD:PJL;", 0},
      {"no device id", plain, true, CUPS_SC_CMD_GET_DEVICE_ID, "status=7 data=", 0},
      {"drain succeeds", plain, true, CUPS_SC_CMD_DRAIN_OUTPUT, "status=1 data=", 1},
      {"drain fails", plain, false, CUPS_SC_CMD_DRAIN_OUTPUT, "status=2 data=", 1},
      {"state", plain, true, CUPS_SC_CMD_GET_STATE, "status=1 data=\\x01", 0},
      {"connected", plain, true, CUPS_SC_CMD_GET_CONNECTED, "status=1 data=\\x01", 0},
      {"soft reset", plain, true, CUPS_SC_CMD_SOFT_RESET, "status=7 data=", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions setup;
    setup.device = c.device;
    setup.drainOk = c.drainOk;
    Session s = Serve(setup, [&] { return Ask(c.command); });
    EXPECT_FALSE(s.timedOut);
    EXPECT_EQ(s.report, c.expect);
    EXPECT_EQ(s.drains, c.drains);
  }
}

TEST(SideChannelServer, SnmpWithoutAgentIsNotImplemented) {
  ServeOptions setup; // a USB device: no SNMP host
  setup.device.bidi = true;
  Session s = Serve(
      setup, [] { return SnmpGet(".1.3.6.1.2.1.1.1.0") + "; " + SnmpWalk(".1.3.6.1.2.1.1"); });
  EXPECT_EQ(s.report, "status=7 value=; status=7\n");
}

// Garbage from the filter is answered with an error, and the channel goes on
// serving. The agent is one that never answers: a request that got through
// to it would come back IO_ERROR after a second, not BAD_MESSAGE.
TEST(SideChannelServer, MalformedRequestsAreAnsweredAndServingGoesOn) {
  SilentAgent agent;
  ASSERT_NE(agent.port(), 0);
  SnmpPort port(agent.port());
  std::string arcs129;
  for (int i = 0; i < 129; i++)
    arcs129 += i ? ".1" : "1";
  std::string longText;
  for (int i = 0; i < 1000; i++)
    longText += "1.";
  longText += "1";
  struct Case {
    const char *name;
    std::string request;
    std::string expect;
  } cases[] = {
      {"too short for an OID", Message(CUPS_SC_CMD_SNMP_GET, "1"), "cmd=6 status=5 data="},
      {"no data at all", Message(CUPS_SC_CMD_SNMP_GET_NEXT, ""), "cmd=7 status=5 data="},
      {"OID without its NUL", Message(CUPS_SC_CMD_SNMP_GET, "1.3.6.1.2.1.1.1.0"),
       "cmd=6 status=5 data="},
      {"empty OID before the NUL", Message(CUPS_SC_CMD_SNMP_GET, std::string("\0001.3", 4)),
       "cmd=6 status=5 data="},
      {"letters", Message(CUPS_SC_CMD_SNMP_GET, std::string("1.3.6.a.1\0", 10)),
       "cmd=6 status=5 data="},
      {"shell text", Message(CUPS_SC_CMD_SNMP_GET_NEXT, std::string("1.3;rm -rf /\0", 13)),
       "cmd=7 status=5 data="},
      {"empty arc", Message(CUPS_SC_CMD_SNMP_GET, std::string("1..3.6\0", 7)),
       "cmd=6 status=5 data="},
      {"trailing dot", Message(CUPS_SC_CMD_SNMP_GET_NEXT, std::string("1.3.6.\0", 7)),
       "cmd=7 status=5 data="},
      {"arc over 32 bits", Message(CUPS_SC_CMD_SNMP_GET, std::string("1.3.4294967296\0", 15)),
       "cmd=6 status=5 data="},
      {"129 arcs", Message(CUPS_SC_CMD_SNMP_GET, arcs129 + '\0'), "cmd=6 status=5 data="},
      {"2001 characters", Message(CUPS_SC_CMD_SNMP_GET, longText + '\0'), "cmd=6 status=5 data="},
      {"65535 bytes of garbage", Message(CUPS_SC_CMD_SNMP_GET_NEXT, std::string(65535, 'x')),
       "cmd=7 status=5 data="},
      {"command 0", Message(0, ""), "cmd=0 status=7 data="},
      {"unknown command", Message(200, "abc"), "cmd=200 status=7 data="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions setup;
    setup.device = NetworkDevice();
    Session s = Serve(setup, [&] {
      if (!RawWrite(c.request)) return std::string("write failed");
      std::string answer = RawRead();
      return answer + "; then " + Ask(CUPS_SC_CMD_GET_BIDI);
    });
    EXPECT_EQ(s.report, c.expect + "; then status=1 data=\\x01");
    // Nothing was asked of the agent, which would have taken kSnmpWait.
    EXPECT_LT(s.seconds, AppSideChannelServer::kSnmpWait);
  }
}

// Requests are read as a byte stream: one may come in pieces, several in one
// write, the end of one with the start of the next.
TEST(SideChannelServer, RequestsSplitOrJoinedAcrossWrites) {
  ServeOptions setup;
  setup.device.bidi = true;
  setup.device.deviceId = "MFG:Korvane;MDL:K1;";
  const std::string bidi = Message(CUPS_SC_CMD_GET_BIDI, "");
  const std::string state = Message(CUPS_SC_CMD_GET_STATE, "");
  const std::string id = Message(CUPS_SC_CMD_GET_DEVICE_ID, "");
  // The largest request there is (the data of GET_DEVICE_ID is not read).
  const std::string big = Message(CUPS_SC_CMD_GET_DEVICE_ID, std::string(65535, 'z'));
  std::vector<std::string> bigPieces;
  for (size_t at = 0; at < big.size(); at += 4096)
    bigPieces.push_back(big.substr(at, 4096));
  const std::string bidiAnswer = "cmd=3 status=1 data=\\x01";
  const std::string stateAnswer = "cmd=5 status=1 data=\\x01";
  const std::string idAnswer = "cmd=4 status=1 data=MFG:Korvane;MDL:K1;";
  struct Case {
    const char *name;
    std::vector<std::string> writes; // with a pause after each
    std::vector<std::string> expect;
  } cases[] = {
      {"header in two writes", {bidi.substr(0, 2), bidi.substr(2)}, {bidiAnswer}},
      {"header, then data", {id.substr(0, 4), id.substr(4)}, {idAnswer}},
      {"two requests in one write", {bidi + state}, {bidiAnswer, stateAnswer}},
      {"end of one with the start of the next",
       {id.substr(0, 3), id.substr(3) + state.substr(0, 1), state.substr(1)},
       {idAnswer, stateAnswer}},
      {"largest request in 4 KB pieces", bigPieces, {idAnswer}},
      {"largest request, then another, in one write", {big + bidi}, {idAnswer, bidiAnswer}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Serve(setup, [&] {
      for (const std::string &w : c.writes) {
        if (!RawWrite(w)) return std::string("write failed");
        usleep(30000);
      }
      std::string answers;
      for (size_t i = 0; i < c.expect.size(); i++)
        answers += RawRead() + "\n";
      // Nothing more than one answer per request.
      struct pollfd p = {kChannelFd, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) answers += "extra bytes\n";
      return answers;
    });
    std::string expect;
    for (const std::string &e : c.expect)
      expect += e + "\n";
    EXPECT_EQ(s.report, expect);
  }
}

TEST(SideChannelServer, EndsWhenTheFilterClosesItsEnd) {
  struct Case {
    const char *name;
    std::string written; // before the filter goes
  } cases[] = {
      {"nothing written", ""},
      {"half a header", std::string("\003", 1)},
      {"header without its data", Message(CUPS_SC_CMD_SNMP_GET, "1.3.6.1").substr(0, 4)},
      {"whole request, answer not read", Message(CUPS_SC_CMD_GET_BIDI, "")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions setup;
    setup.device = NetworkDevice();
    setup.untilEnd = true;
    setup.limit = 5;
    Session s = Serve(setup, [&] { return RawWrite(c.written) ? "written" : "write failed"; });
    EXPECT_EQ(s.report, "written");
    EXPECT_TRUE(s.ended);
    EXPECT_FALSE(s.timedOut);
  }
}

// A filter that asks and never reads fills the socket with answers; the
// server gives up after its bounded wait instead of blocking the job's
// thread, and does not serve again.
TEST(SideChannelServer, FilterThatNeverReadsDoesNotWedgeTheServer) {
  ServeOptions setup;
  setup.device.deviceId = std::string(60000, 'I');
  setup.stopAtEnd = true;
  setup.limit = AppSideChannelServer::kReplyWait + 10;
  std::string requests;
  for (int i = 0; i < 32; i++)
    requests += Message(CUPS_SC_CMD_GET_DEVICE_ID, "");
  Session s = Serve(setup, [&] {
    RawWrite(requests);
    sleep(60);
    return std::string("woke up");
  });
  EXPECT_TRUE(s.ended);
  EXPECT_FALSE(s.timedOut);
  EXPECT_GE(s.endedAfter, AppSideChannelServer::kReplyWait - 0.2);
  EXPECT_LT(s.endedAfter, AppSideChannelServer::kReplyWait + 2.0);
}

// A filter that reads its answers late, but within the bound, gets all of
// them.
TEST(SideChannelServer, SlowReaderGetsEveryAnswer) {
  ServeOptions setup;
  setup.device.deviceId = std::string(60000, 'I');
  const int kRequests = 8; // more than the socket buffer holds
  std::string requests;
  for (int i = 0; i < kRequests; i++)
    requests += Message(CUPS_SC_CMD_GET_DEVICE_ID, "");
  const std::string answer = "cmd=4 status=1 data=" + setup.device.deviceId;
  Session s = Serve(setup, [&] {
    if (!RawWrite(requests)) return std::string("write failed");
    usleep(1000000);
    int good = 0;
    for (int i = 0; i < kRequests; i++)
      good += RawRead() == answer;
    return std::to_string(good) + " good answers";
  });
  EXPECT_EQ(s.report, std::to_string(kRequests) + " good answers");
}

// --- SNMP ----------------------------------------------------------------------------

// The agent that never answers: IO_ERROR without data after the server's
// wait, as the scheduler's network back ends answer; a cancelled job's
// server does not wait at all. The channel serves on afterwards.
TEST(SideChannelServer, SnmpToASilentAgentTimesOut) {
  const double wait = AppSideChannelServer::kSnmpWait;
  struct Case {
    const char *name;
    bool cancelled;
    std::function<std::string()> client;
    std::string expect;
    double least, most; // seconds the session takes
  } cases[] = {
      {"GET", false, [] { return SnmpGet(".1.3.6.1.2.1.1.1.0"); }, "status=2 value=", wait - 0.1,
       wait + 1.5},
      {"walk", false, [] { return SnmpWalk(".1.3.6.1.2.1.1"); }, "status=2\n", wait - 0.1,
       wait + 1.5},
      {"GET for a cancelled job", true, [] { return SnmpGet(".1.3.6.1.2.1.1.1.0"); },
       "status=2 value=", 0, 0.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An agent of its own for each case: one that let a question go
    // unanswered is not waited for again.
    SilentAgent agent;
    ASSERT_NE(agent.port(), 0);
    SnmpPort port(agent.port());
    ServeOptions setup;
    setup.device = NetworkDevice();
    setup.cancelled = c.cancelled;
    Session s = Serve(setup, [&] { return c.client() + "; then " + Ask(CUPS_SC_CMD_GET_BIDI); });
    EXPECT_EQ(s.report, c.expect + "; then status=1 data=\\x01");
    EXPECT_GE(s.seconds, c.least);
    EXPECT_LT(s.seconds, c.most);
  }
}

// An agent that let a question go unanswered is remembered: the next
// questions fail at once, other agents are still waited for, and it is
// asked again after the recheck interval, or once forgotten. A cancelled
// question says nothing about the agent.
TEST(SnmpSilentAgent, IsRememberedUntilRechecked) {
  const double wait = 0.3;
  auto ask = [&](const char *host, double *seconds) {
    char value[64];
    int length = sizeof(value);
    double start = PlatformMonotonicSeconds();
    AppSnmpResult r = AppSnmpGet(host, "1.3.6.1.2.1.1.1.0", value, &length, wait, nullptr, nullptr);
    *seconds = PlatformMonotonicSeconds() - start;
    return r;
  };
  auto cancelled = [](void *) { return true; };
  struct Case {
    const char *name;
    std::function<void()> before; // after the first question, before the second
    bool waits;                   // the second question waits for the agent
  } cases[] = {
      {"asked again", [] {}, false},
      {"forgotten", [] { AppSnmpForgetSilent("127.0.0.1"); }, true},
      {"due for a recheck",
       [] {
         AppSnmpSetSilentRecheck(0.1);
         usleep(200000);
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SilentAgent agent;
    ASSERT_NE(agent.port(), 0);
    SnmpPort port(agent.port());
    double seconds = 0;
    // A cancelled question marks nothing.
    char value[64];
    int length = sizeof(value);
    EXPECT_EQ(
        AppSnmpGet("127.0.0.1", "1.3.6.1.2.1.1.1.0", value, &length, wait, cancelled, nullptr),
        kAppSnmpTimeout);
    EXPECT_FALSE(AppSnmpAgentSilent("127.0.0.1"));
    EXPECT_EQ(ask("127.0.0.1", &seconds), kAppSnmpTimeout);
    EXPECT_GE(seconds, wait - 0.05);
    EXPECT_TRUE(AppSnmpAgentSilent("127.0.0.1"));
    c.before();
    EXPECT_EQ(ask("127.0.0.1", &seconds), kAppSnmpTimeout);
    if (c.waits)
      EXPECT_GE(seconds, wait - 0.05);
    else
      EXPECT_LT(seconds, 0.05);
    AppSnmpSetSilentRecheck(kAppSnmpSilentRecheck);
    // The same host's agent on another port is another agent.
    SilentAgent other;
    SnmpPort otherPort(other.port());
    EXPECT_FALSE(AppSnmpAgentSilent("127.0.0.1"));
    EXPECT_EQ(ask("127.0.0.1", &seconds), kAppSnmpTimeout);
    EXPECT_GE(seconds, wait - 0.05);
  }
}

// A real snmpd on a free port of 127.0.0.1, its view limited to the system
// group, with values of our own; one for all tests of this suite.
class SnmpAgentTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const char *snmpd = "/usr/sbin/snmpd";
    if (access(snmpd, X_OK) != 0) return;
    {
      SilentAgent probe; // a free port: taken, read, given back
      port_ = probe.port();
    }
    dir_ = ProgramTempDir("kvsnmpd");
    std::ofstream conf(dir_ + "/snmpd.conf");
    conf << "agentaddress udp:127.0.0.1:" << port_ << "\n"
         << "view sys included .1.3.6.1.2.1.1\n"
         << "rocommunity public 127.0.0.1 -V sys\n"
         << "sysdescr Korvane test agent\n"
         << "sysobjectid .1.3.6.1.4.1.99999.1\n"
         << "syscontact kv@example.com\n"
         << "sysname kvtest\n"
         << "sysservices 72\n";
    conf.close();
    pid_ = fork();
    if (pid_ == 0) {
      setenv("SNMP_PERSISTENT_DIR", (dir_ + "/persist").c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(snmpd, snmpd, "-f", "-C", "-c", (dir_ + "/snmpd.conf").c_str(), "-Lf",
            (dir_ + "/snmpd.log").c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    SnmpPort port(port_);
    double deadline = PlatformMonotonicSeconds() + 10;
    while (PlatformMonotonicSeconds() < deadline) {
      char value[64];
      int length = sizeof(value);
      if (AppSnmpGet("127.0.0.1", "1.3.6.1.2.1.1.5.0", value, &length, 0.2, nullptr, nullptr) ==
          kAppSnmpOk) {
        ready_ = true;
        break;
      }
      // A question that snmpd, still starting, left unanswered would make
      // the next ones fail at once.
      AppSnmpForgetSilent("127.0.0.1");
      usleep(50000);
    }
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void SetUp() override {
    if (access("/usr/sbin/snmpd", X_OK) != 0) GTEST_SKIP() << "no snmpd";
    ASSERT_TRUE(ready_) << "snmpd did not answer on udp port " << port_ << "; see " << dir_
                        << "/snmpd.log";
    port_env_.reset(new SnmpPort(port_));
  }
  void TearDown() override { port_env_.reset(); }

  static int port_;
  static pid_t pid_;
  static bool ready_;
  static std::string dir_;
  std::unique_ptr<SnmpPort> port_env_;
};
int SnmpAgentTest::port_ = 0;
pid_t SnmpAgentTest::pid_ = -1;
bool SnmpAgentTest::ready_ = false;
std::string SnmpAgentTest::dir_;

// The agent's value of oid as net-snmp's snmpget reads it, time ticks as a
// plain number; empty when it cannot be read.
std::string AgentValue(int port, const char *oid) {
  const std::string command =
      "snmpget -v1 -c public -Oqvt 127.0.0.1:" + std::to_string(port) + " " + oid + " 2>/dev/null";
  FILE *p = popen(command.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p))
    out += buf;
  if (pclose(p) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

// Values as the scheduler's network back ends hand them to filters.
TEST_F(SnmpAgentTest, GetGivesValuesInTheBackEndsForm) {
  // sysORUpTime is the agent's clock when it registered the entry: 0 or 1
  // tick after its start, by the machine's load. What the back end must do
  // is pass the agent's number on as it is.
  const std::string ticks = AgentValue(port_, ".1.3.6.1.2.1.1.9.1.4.1");
  ASSERT_FALSE(ticks.empty()) << "snmpget cannot read sysORUpTime.1";
  ASSERT_EQ(ticks.find_first_not_of("0123456789"), std::string::npos) << ticks;
  struct Case {
    const char *name;
    const char *oid;
    std::string expect;
  } cases[] = {
      {"string", ".1.3.6.1.2.1.1.1.0", "status=1 value=Korvane test agent"},
      {"without the leading dot", "1.3.6.1.2.1.1.1.0", "status=1 value=Korvane test agent"},
      {"integer", ".1.3.6.1.2.1.1.7.0", "status=1 value=72"},
      {"object identifier", ".1.3.6.1.2.1.1.2.0", "status=1 value=.1.3.6.1.4.1.99999.1"},
      {"time ticks", ".1.3.6.1.2.1.1.9.1.4.1", "status=1 value=" + ticks},
      {"missing object", ".1.3.6.1.2.1.1.99.0", "status=1 value="},
      {"outside the agent's view", ".1.3.6.1.2.1.2.1.0", "status=1 value="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions setup;
    setup.device = NetworkDevice();
    Session s = Serve(setup, [&] { return SnmpGet(c.oid); });
    EXPECT_EQ(s.report, c.expect);
  }
}

// The whole answer, "OID\0value": GET names the requested object, GET_NEXT
// the one after it, written as the request wrote its OID; an agent's "no such
// object" comes back as the requested OID without a value.
TEST_F(SnmpAgentTest, AnswerNamesTheObject) {
  struct Case {
    const char *name;
    unsigned char command;
    std::string oid;
    std::string expect;
  } cases[] = {
      {"GET", CUPS_SC_CMD_SNMP_GET, ".1.3.6.1.2.1.1.5.0",
       "cmd=6 status=1 data=.1.3.6.1.2.1.1.5.0\\x00kvtest"},
      {"GET without the leading dot", CUPS_SC_CMD_SNMP_GET, "1.3.6.1.2.1.1.5.0",
       "cmd=6 status=1 data=1.3.6.1.2.1.1.5.0\\x00kvtest"},
      {"GET of a missing object", CUPS_SC_CMD_SNMP_GET, ".1.3.6.1.2.1.1.99.0",
       "cmd=6 status=1 data=.1.3.6.1.2.1.1.99.0\\x00"},
      {"GET_NEXT", CUPS_SC_CMD_SNMP_GET_NEXT, ".1.3.6.1.2.1.1.4.0",
       "cmd=7 status=1 data=.1.3.6.1.2.1.1.5.0\\x00kvtest"},
      {"GET_NEXT without the leading dot", CUPS_SC_CMD_SNMP_GET_NEXT, "1.3.6.1.2.1.1.4",
       "cmd=7 status=1 data=1.3.6.1.2.1.1.4.0\\x00kv@example.com"},
      {"GET_NEXT past the last object", CUPS_SC_CMD_SNMP_GET_NEXT, ".1.3.6.1.2.1.1.9.1.4.999",
       "cmd=7 status=1 data=.1.3.6.1.2.1.1.9.1.4.999\\x00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions setup;
    setup.device = NetworkDevice();
    Session s = Serve(setup, [&] {
      return RawWrite(Message(c.command, c.oid + '\0')) ? RawRead() : "write failed";
    });
    EXPECT_EQ(s.report, c.expect);
  }
}

// The walk of the application's own GET-NEXT calls, as the lines
// SnmpWalk() makes.
std::string DirectWalk(const std::string &root) {
  std::string lines, current = root;
  for (int i = 0; i < 1000; i++) {
    char next[kAppSnmpOidTextSize], value[4096];
    int length = sizeof(value);
    if (AppSnmpGetNext("127.0.0.1", current.c_str(), next, sizeof(next), value, &length, 2.0,
                       nullptr, nullptr) != kAppSnmpOk)
      break;
    std::string name = (root[0] == '.' ? "." : "") + std::string(next);
    if (name.compare(0, root.size() + 1, root + ".") != 0) break;
    lines += name + "=" + Show(value, length) + "\n";
    current = name;
  }
  return lines;
}

// The OIDs of such lines.
std::string Names(const std::string &lines) {
  std::string names;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    names += lines.substr(at, lines.find('=', at) - at) + "\n";
    at = end + 1;
  }
  return names;
}

TEST_F(SnmpAgentTest, WalkVisitsTheSubtree) {
  struct Case {
    const char *name;
    const char *root;
    std::vector<std::string> someLines; // among the walk's lines, in this order
    size_t least;                       // objects at least
  } cases[] = {
      // Ends at the end of the agent's view: "no such object".
      {"system group",
       ".1.3.6.1.2.1.1",
       {".1.3.6.1.2.1.1.1.0=Korvane test agent", ".1.3.6.1.2.1.1.2.0=.1.3.6.1.4.1.99999.1",
        ".1.3.6.1.2.1.1.5.0=kvtest", ".1.3.6.1.2.1.1.7.0=72"},
       9},
      // Ends at the first object outside the subtree.
      {"one object, no leading dot",
       "1.3.6.1.2.1.1.1",
       {"1.3.6.1.2.1.1.1.0=Korvane test agent"},
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions setup;
    setup.device = NetworkDevice();
    Session s = Serve(setup, [&] { return SnmpWalk(c.root); });
    ASSERT_EQ(s.report.compare(0, 9, "status=1\n"), 0) << s.report;
    std::string lines = s.report.substr(9);
    size_t at = 0;
    for (const std::string &l : c.someLines) {
      at = lines.find(l + "\n", at);
      EXPECT_NE(at, std::string::npos) << l << " in\n" << lines;
    }
    size_t count = 0;
    for (char ch : lines)
      count += ch == '\n';
    EXPECT_GE(count, c.least) << lines;
    // Every object once, in the agent's order (by name: sysUpTime moves on
    // between the two walks).
    EXPECT_EQ(Names(lines), Names(DirectWalk(c.root)));
  }
}

// The kinds AppSnmpGetNext reports with the texts.
TEST_F(SnmpAgentTest, GetNextReportsNameKindAndText) {
  struct Case {
    const char *oid;
    AppSnmpResult result;
    std::string next;
    AppSnmpType type;
    std::string text;
  } cases[] = {
      {"1.3.6.1.2.1.1.1", kAppSnmpOk, "1.3.6.1.2.1.1.1.0", kAppSnmpTypeString,
       "Korvane test agent"},
      {".1.3.6.1.2.1.1.2", kAppSnmpOk, "1.3.6.1.2.1.1.2.0", kAppSnmpTypeOid,
       ".1.3.6.1.4.1.99999.1"},
      {"1.3.6.1.2.1.1.7", kAppSnmpOk, "1.3.6.1.2.1.1.7.0", kAppSnmpTypeInteger, "72"},
      {"1.3.6.1.2.1.1.9.1.4", kAppSnmpOk, "1.3.6.1.2.1.1.9.1.4.1", kAppSnmpTypeUnsigned, "0"},
      {"1.3.6.1.2.1.1.9.1.4.999", kAppSnmpNoObject, "", kAppSnmpTypeNone, ""},
      {"1.3.6.x", kAppSnmpBadRequest, "", kAppSnmpTypeNone, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.oid);
    char next[kAppSnmpOidTextSize], value[256];
    int length = sizeof(value);
    AppSnmpType type = kAppSnmpTypeAddress;
    EXPECT_EQ(AppSnmpGetNext("127.0.0.1", c.oid, next, sizeof(next), value, &length, 2.0, nullptr,
                             nullptr, &type),
              c.result);
    EXPECT_EQ(std::string(next), c.next);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::string(value, static_cast<size_t>(length)), c.text);
  }
}

// One filter per job, each with its own thread: the SNMP calls run at the
// same time and every answer is the right one.
TEST_F(SnmpAgentTest, QueriesFromSeveralThreadsAtOnce) {
  const int kThreads = 8, kRounds = 25;
  std::atomic<int> wrong(0), done(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        char value[256], next[kAppSnmpOidTextSize];
        int length = sizeof(value);
        if ((t + i) % 2) {
          bool ok = AppSnmpGet("127.0.0.1", "1.3.6.1.2.1.1.7.0", value, &length, 3.0, nullptr,
                               nullptr) == kAppSnmpOk &&
                    std::string(value, static_cast<size_t>(length)) == "72";
          wrong += !ok;
        } else {
          bool ok = AppSnmpGetNext("127.0.0.1", "1.3.6.1.2.1.1.4", next, sizeof(next), value,
                                   &length, 3.0, nullptr, nullptr) == kAppSnmpOk &&
                    std::string(next) == "1.3.6.1.2.1.1.4.0" &&
                    std::string(value, static_cast<size_t>(length)) == "kv@example.com";
          wrong += !ok;
        }
        done++;
      }
    });
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(done.load(), kThreads * kRounds);
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
