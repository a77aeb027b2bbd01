// kvdevsim's device side: the back end's half of the back and side
// channels (libcups' own calls on descriptors 3 and 4), the filter's stdin,
// stdout and stderr, and the scenario's timed events, in one poll loop.
#include "devsim_server.h"

#include <cups/cups.h>
#include <cups/sidechannel.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <vector>

static const char kUEL[] = "\x1b%-12345X";
static const size_t kUELSize = sizeof(kUEL) - 1;
static const size_t kMaxShown = 512; // bytes of a line or data shown in the log

// What the device does, as read; the server counts SNMP answers served and
// timed events done in it.
static Scenario gScript;

// ---------------------------------------------------------------------------
// Run state.

struct ScPending {
  double due;
  cups_sc_command_t cmd;
  cups_sc_status_t status;
  std::string data, what;
};

struct BcPending {
  double due;
  std::string data;
};

static struct timespec gStart;
static FILE *gLog = nullptr;
static pid_t gChild = -1;
static bool gChildDone = false;
static int gChildStatus = 0;
static int gWake[2] = {-1, -1};
static volatile sig_atomic_t gForward = 0;

static std::vector<ScPending> gScPending;
static std::vector<BcPending> gBcPending;
static std::string gBcQueue;
static bool gBcOpen = true;
static bool gScOpen = true;

static int gRasterIn = -1, gStdinW = -1;
static long long gRasterSize = -1, gFed = 0;
static std::string gRasterBuf;
static size_t gRasterPos = 0;
static bool gRasterEof = false, gHoldReleased = false;

static int gOutR = -1, gOutFile = -1;
static long long gOutOffset = 0;
static size_t gUelState = 0;
static bool gAfterUel = false;
static std::string gLine;
static size_t gLineLen = 0;
static long long gLineStart = 0;

static int gErrR = -1, gErrFile = -1;
static std::string gErrLine;
static size_t gErrLineLen = 0;

void fail(const char *format, ...) {
  fputs("kvdevsim: ", stderr);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
  if (gChild > 0 && !gChildDone) kill(gChild, SIGKILL);
  exit(kSimFailure);
}

void openTimeline(FILE *log) {
  gLog = log;
  if (gLog) setvbuf(gLog, nullptr, _IOLBF, 0);
}

void startClock() {
  clock_gettime(CLOCK_MONOTONIC, &gStart);
}

static double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec - gStart.tv_sec) +
         static_cast<double>(ts.tv_nsec - gStart.tv_nsec) / 1e9;
}

void logEvent(const char *format, ...) {
  if (!gLog) return;
  fprintf(gLog, "%.3f ", now());
  va_list ap;
  va_start(ap, format);
  vfprintf(gLog, format, ap);
  va_end(ap);
  fputc('\n', gLog);
}

std::string escape(const std::string &s, bool quoted, size_t total) {
  std::string out;
  size_t n = std::min(s.size(), kMaxShown);
  total = std::max(total, s.size());
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += quoted ? "\\\"" : "\"";
      break;
    default:
      if (c < 32 || c >= 127) {
        char hex[8];
        snprintf(hex, sizeof(hex), "\\x%02x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  if (total > n) out += "...(" + std::to_string(total) + " bytes)";
  return out;
}

static std::string statusText(cups_sc_status_t status) {
  int n = static_cast<int>(status);
  return "status=" + std::to_string(n) + "(" + (n >= 0 && n <= 7 ? kStatusNames[n] : "?") + ")";
}

static std::string commandName(int cmd) {
  static const char *const names[] = {"NONE",     "SOFT_RESET",    "DRAIN_OUTPUT",
                                      "GET_BIDI", "GET_DEVICE_ID", "GET_STATE",
                                      "SNMP_GET", "SNMP_GET_NEXT", "GET_CONNECTED"};
  if (cmd >= 0 && cmd <= 8) return names[cmd];
  return "CMD" + std::to_string(cmd);
}

// ---------------------------------------------------------------------------
// Back channel (descriptor 3 here, the filter reads its other end).

static void backChannelQueue(const std::string &data) {
  if (!gBcOpen) {
    logEvent("bc error closed, %zu bytes dropped", data.size());
    return;
  }
  gBcQueue += data;
}

static void backChannelFlush() {
  // Called when descriptor 3 polls writable: up to PIPE_BUF bytes then go in
  // without blocking.
  size_t n = std::min(gBcQueue.size(), static_cast<size_t>(PIPE_BUF));
  ssize_t written = cupsBackChannelWrite(gBcQueue.data(), n, 1.0);
  if (written < 0) {
    logEvent("bc error %s, %zu bytes dropped", strerror(errno), gBcQueue.size());
    gBcQueue.clear();
    close(3);
    gBcOpen = false;
    return;
  }
  if (!gScript.flood)
    logEvent("bc write %zd \"%s\"", written, escape(gBcQueue.substr(0, written)).c_str());
  gBcQueue.erase(0, written);
}

// ---------------------------------------------------------------------------
// Side channel (descriptor 4 here).

static void scSend(cups_sc_command_t cmd, cups_sc_status_t st, const std::string &data) {
  if (!gScOpen) return;
  if (cupsSideChannelWrite(cmd, st, data.data(), static_cast<int>(data.size()), 1.0))
    logEvent("sc error cannot answer %s: %s", commandName(cmd).c_str(), strerror(errno));
}

static std::string scData(const std::string &data) {
  if (data.empty()) return "";
  if (data.size() <= 4) {
    std::string hex = " data=";
    for (unsigned char c : data) {
      char two[4];
      snprintf(two, sizeof(two), "%02x", c);
      hex += two;
    }
    return hex;
  }
  return " data=\"" + escape(data) + "\"";
}

static void snmpGet(const char *data, int len) {
  if (len < 2 || !memchr(data, '\0', static_cast<size_t>(len))) {
    // As the network back ends answer a request without an OID.
    logEvent("snmp GET ? -> %s", statusText(CUPS_SC_STATUS_BAD_MESSAGE).c_str());
    scSend(CUPS_SC_CMD_SNMP_GET, CUPS_SC_STATUS_BAD_MESSAGE, "");
    return;
  }
  std::string asked(data), key = oidKey(asked);
  SnmpAnswer answer{CUPS_SC_STATUS_OK, ""};
  double delay = 0;
  bool listed = false;
  auto it = gScript.oids.find(key);
  if (it != gScript.oids.end()) {
    delay = it->second.delay;
    std::vector<SnmpAnswer> &answers = it->second.answers;
    if (!answers.empty()) {
      answer = answers[std::min(it->second.served, answers.size() - 1)];
      it->second.served++;
      listed = true;
    }
  }
  if (!listed) {
    switch (gScript.snmpDefault) {
    case kDefaultEmpty:
      break;
    case kDefaultNotImpl:
      answer.status = CUPS_SC_STATUS_NOT_IMPLEMENTED;
      break;
    case kDefaultTimeout:
      answer.status = CUPS_SC_STATUS_TIMEOUT;
      break;
    case kDefaultSilent:
      logEvent("snmp GET %s -> no answer", escape(asked).c_str());
      return;
    }
  }
  std::string reply, what = "snmp GET " + escape(asked) + " -> " + statusText(answer.status);
  if (answer.status == CUPS_SC_STATUS_OK) {
    reply = "." + key;
    reply += '\0';
    reply += answer.value;
    what += " \"" + escape(answer.value) + "\"";
  }
  if (delay > 0) {
    double due = now() + delay;
    logEvent("snmp GET %s -> due %.3f", escape(asked).c_str(), due);
    gScPending.push_back({due, CUPS_SC_CMD_SNMP_GET, answer.status, reply, what});
    return;
  }
  logEvent("%s", what.c_str());
  scSend(CUPS_SC_CMD_SNMP_GET, answer.status, reply);
}

static void sideChannelRequest() {
  // EOF (the filter closed descriptor 4) looks like a short message to
  // libcups, so look first.
  char peek;
  ssize_t got = recv(4, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    close(4);
    gScOpen = false;
    return;
  }
  if (got < 0) return;

  static char data[65540];
  cups_sc_command_t cmd;
  cups_sc_status_t st;
  int len = sizeof(data);
  if (cupsSideChannelRead(&cmd, &st, data, &len, 1.0)) {
    logEvent("sc error unreadable request, %s", statusText(st).c_str());
    return;
  }
  if (st == CUPS_SC_STATUS_TOO_BIG) len = 0;
  std::string reply;
  switch (cmd) {
  case CUPS_SC_CMD_GET_BIDI:
    if (gScript.bidiMode == kBidiSilent) {
      logEvent("sc GET_BIDI -> no answer");
      return;
    }
    if (gScript.bidiMode == kBidiByte) {
      reply = std::string(1, static_cast<char>(gScript.bidiValue));
      st = CUPS_SC_STATUS_OK;
    } else {
      st = static_cast<cups_sc_status_t>(gScript.bidiValue);
    }
    break;
  case CUPS_SC_CMD_GET_DEVICE_ID:
    reply = gScript.deviceId;
    st = CUPS_SC_STATUS_OK;
    break;
  case CUPS_SC_CMD_GET_STATE:
    reply = std::string(1, static_cast<char>(CUPS_SC_STATE_ONLINE));
    st = CUPS_SC_STATUS_OK;
    break;
  case CUPS_SC_CMD_GET_CONNECTED:
    reply = std::string(1, static_cast<char>(CUPS_SC_CONNECTED));
    st = CUPS_SC_STATUS_OK;
    break;
  case CUPS_SC_CMD_DRAIN_OUTPUT:
  case CUPS_SC_CMD_SOFT_RESET:
    st = CUPS_SC_STATUS_OK;
    break;
  case CUPS_SC_CMD_SNMP_GET:
    snmpGet(data, len);
    return;
  default:
    st = CUPS_SC_STATUS_NOT_IMPLEMENTED;
    break;
  }
  logEvent("sc %s -> %s len=%zu%s", commandName(cmd).c_str(), statusText(st).c_str(), reply.size(),
           scData(reply).c_str());
  scSend(cmd, st, reply);
}

// ---------------------------------------------------------------------------
// The filter's stdout: recorded, and scanned for PJL lines.

static void writeAll(int fd, const char *p, size_t n, const char *what) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail("cannot write %s: %s", what, strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A complete stdout line of LENGTH bytes (without its newline) is in gLine,
// or its first kMaxLine bytes are.
static void outLine(size_t length) {
  bool cut = length > gLine.size();
  std::string text = gLine.substr(0, std::min(length, gLine.size()));
  if (!cut && !text.empty() && text.back() == '\r') {
    text.pop_back();
    length--;
  }
  if (text.compare(0, 4, "@PJL") == 0)
    logEvent("pjl %lld %s", gLineStart, escape(text, false, length).c_str());
  for (const PjlRule &rule : gScript.rules) {
    if (text.compare(0, rule.prefix.size(), rule.prefix) != 0) continue;
    if (rule.delay > 0) {
      double due = now() + rule.delay;
      logEvent("rule \"%s\" -> %zu bytes due %.3f", escape(rule.prefix).c_str(), rule.data.size(),
               due);
      gBcPending.push_back({due, rule.data});
    } else {
      logEvent("rule \"%s\" -> %zu bytes", escape(rule.prefix).c_str(), rule.data.size());
      backChannelQueue(rule.data);
    }
  }
}

static void newLine(long long offset) {
  gLine.clear();
  gLineLen = 0;
  gLineStart = offset;
}

static void scanOut(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // Bytes that neither end a line nor may start a UEL only lengthen the
    // line: skip them in one go, since print data is mostly such bytes.
    if (!gAfterUel && gUelState == 0) {
      size_t j = i;
      while (j < n && p[j] != '\n' && p[j] != kUEL[0])
        j++;
      if (j > i) {
        size_t room = gLine.size() < kMaxLine ? kMaxLine - gLine.size() : 0;
        gLine.append(p + i, std::min(room, j - i));
        gLineLen += j - i;
        i = j - 1;
        continue;
      }
    }
    char c = p[i];
    long long offset = gOutOffset + static_cast<long long>(i);
    if (gAfterUel && c == '\f') {
      logEvent("ff %lld", offset);
      gAfterUel = false;
      newLine(offset + 1);
      continue;
    }
    gAfterUel = false;
    if (gLine.size() < kMaxLine) gLine += c;
    gLineLen++;
    if (c == kUEL[gUelState]) {
      gUelState++;
    } else {
      gUelState = c == kUEL[0] ? 1 : 0;
    }
    if (gUelState == kUELSize) {
      // A UEL ends whatever came before it and starts a new line.
      gUelState = 0;
      if (gLineLen > kUELSize) outLine(gLineLen - kUELSize);
      newLine(offset + 1);
      gAfterUel = true;
    } else if (c == '\n') {
      outLine(gLineLen - 1);
      newLine(offset + 1);
    }
  }
}

// The stderr line in gErrLine (its first kMaxLine bytes) is complete.
static void errLine(bool newline) {
  std::string text = gErrLine;
  size_t length = gErrLineLen;
  if (newline) {
    if (length == text.size()) text.pop_back();
    length--;
  }
  logEvent("stderr %s", escape(text, false, length).c_str());
  gErrLine.clear();
  gErrLineLen = 0;
}

static void scanErr(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (gErrLine.size() < kMaxLine) gErrLine += p[i];
    gErrLineLen++;
    if (p[i] == '\n') errLine(true);
  }
}

// How many more stdout bytes the device takes now (stdout-rate), and when
// it takes more; -1 for no limit.
static long long outAllowed(double t, double *next) {
  *next = -1;
  if (gScript.outRate <= 0 || gChildDone) return -1;
  // A device takes its data in pieces of about a twentieth of a second.
  long long chunk = std::max(1LL, static_cast<long long>(gScript.outRate / 20));
  long long allowed = static_cast<long long>(gScript.outRate * t);
  allowed -= allowed % chunk;
  if (allowed > gOutOffset) return allowed - gOutOffset;
  *next = static_cast<double>(gOutOffset + chunk) / gScript.outRate;
  return 0;
}

// Reads what one of the filter's output pipes has, at most `limit` bytes of
// stdout (-1: all); false at EOF.
static bool readOutput(int fd, bool isOut, long long limit = -1) {
  static char buf[65536];
  for (;;) {
    size_t want = sizeof(buf);
    if (isOut && limit >= 0) {
      if (limit == 0) return true;
      want = static_cast<size_t>(std::min(limit, static_cast<long long>(want)));
    }
    if (isOut && gScript.outCloseAt >= 0)
      want = static_cast<size_t>(
          std::min(static_cast<long long>(want), gScript.outCloseAt - gOutOffset));
    if (want == 0) {
      // The device is gone: the filter's next write fails with EPIPE.
      logEvent("out close %lld", gOutOffset);
      return false;
    }
    ssize_t got = read(fd, buf, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    if (got <= 0) {
      if (got < 0) logEvent("%s error %s", isOut ? "out" : "stderr", strerror(errno));
      if (isOut && gLineLen > 0) outLine(gLineLen);
      if (!isOut && gErrLineLen > 0) errLine(false);
      return false;
    }
    size_t n = static_cast<size_t>(got);
    if (isOut && limit > 0) limit -= got;
    if (isOut) {
      logEvent("out %lld %zu", gOutOffset, n);
      if (gOutFile >= 0) writeAll(gOutFile, buf, n, "stdout file");
      scanOut(buf, n);
      gOutOffset += got;
    } else {
      if (gErrFile >= 0) writeAll(gErrFile, buf, n, "stderr file");
      scanErr(buf, n);
    }
  }
}

// ---------------------------------------------------------------------------
// The filter's stdin.

static void closeStdin(const char *why) {
  if (gStdinW < 0) return;
  close(gStdinW);
  gStdinW = -1;
  if (why) logEvent("raster %s", why);
}

// How many bytes the pacing allows by time t, and when more will be.
static long long rasterAllowed(double t, double *next) {
  *next = -1;
  if (gScript.rasterTime <= 0 || gRasterSize <= 0) return -1;
  // About twenty pieces a second, so the filter sees a trickle.
  long long chunk = std::max(
      1LL, std::min(65536LL, static_cast<long long>(gRasterSize / (gScript.rasterTime * 20))));
  long long allowed =
      static_cast<long long>(static_cast<double>(gRasterSize) * t / gScript.rasterTime);
  if (allowed >= gRasterSize) return gRasterSize;
  allowed -= allowed % chunk;
  long long nextBytes = std::min(gRasterSize, allowed + chunk);
  *next = static_cast<double>(nextBytes) * gScript.rasterTime / static_cast<double>(gRasterSize);
  return allowed;
}

static void rasterFinished() {
  if (gRasterIn >= 0) close(gRasterIn);
  gRasterIn = -1;
  logEvent("raster done %lld", gFed);
  if (!gScript.rasterHold || gHoldReleased) closeStdin(nullptr);
}

// Feeds stdin as far as the pacing and the pipe allow; true if it stopped
// because the pipe is full.
static bool feedRaster(double t, double *next) {
  *next = -1;
  if (gStdinW < 0 || gRasterIn < 0) return false;
  long long allowed = rasterAllowed(t, next);
  for (;;) {
    if (gRasterPos == gRasterBuf.size() && !gRasterEof) {
      gRasterBuf.resize(65536);
      ssize_t got = read(gRasterIn, &gRasterBuf[0], gRasterBuf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail("cannot read the raster: %s", strerror(errno));
      gRasterBuf.resize(static_cast<size_t>(got));
      gRasterPos = 0;
      if (got == 0) gRasterEof = true;
    }
    if (gRasterPos == gRasterBuf.size()) {
      rasterFinished();
      return false;
    }
    size_t n = gRasterBuf.size() - gRasterPos;
    if (allowed >= 0) {
      if (allowed <= gFed) return false;
      n = std::min(n, static_cast<size_t>(allowed - gFed));
    }
    ssize_t w = write(gStdinW, gRasterBuf.data() + gRasterPos, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return true;
    if (w < 0) {
      // The filter closed stdin or died.
      logEvent("raster cut %lld", gFed);
      close(gRasterIn);
      gRasterIn = -1;
      closeStdin(nullptr);
      return false;
    }
    gRasterPos += static_cast<size_t>(w);
    gFed += w;
  }
}

// ---------------------------------------------------------------------------
// A device that never stops talking (backchannel-flood).

static long long gFloodWrites = 0;

// Queues the next flood piece when it is due; returns when the next one is
// (or -1 when that waits for the pipe).
static double floodBackChannel(double t) {
  if (!gScript.flood || !gBcOpen || gChildDone) return -1;
  double due = gScript.floodEvery * static_cast<double>(gFloodWrites);
  if (gScript.floodEvery > 0 && t < due) return due;
  // Every SECONDS, or as fast as the filter takes it: never more than a
  // pipe's worth waiting here.
  if (gBcQueue.size() >= static_cast<size_t>(PIPE_BUF))
    return gScript.floodEvery > 0 ? t + gScript.floodEvery : -1;
  do {
    backChannelQueue(gScript.floodData);
    gFloodWrites++;
    if ((gFloodWrites & (gFloodWrites - 1)) == 0)
      logEvent("bc flood %lld %zu", gFloodWrites, gScript.floodData.size());
  } while (gScript.floodEvery <= 0 && gBcQueue.size() < static_cast<size_t>(PIPE_BUF));
  return gScript.floodEvery > 0 ? gScript.floodEvery * static_cast<double>(gFloodWrites) : -1;
}

// ---------------------------------------------------------------------------
// Timed events.

static void applyEvent(TimedEvent &ev) {
  ev.done = true;
  switch (ev.kind) {
  case kBackChannel:
    backChannelQueue(ev.data);
    break;
  case kSnmpSet: {
    SnmpOid &oid = gScript.oids[ev.oid];
    oid.answers = ev.answers;
    oid.served = 0;
    logEvent("snmp set %s %zu answers", escape(ev.oid).c_str(), ev.answers.size());
    break;
  }
  case kSignal:
    if (gChildDone) {
      logEvent("signal %s (filter already ended)", signalName(ev.sig).c_str());
    } else {
      kill(gChild, ev.sig);
      logEvent("signal %s", signalName(ev.sig).c_str());
    }
    gHoldReleased = true;
    if (gScript.rasterHold && gRasterIn < 0) closeStdin("close");
    break;
  case kCloseBackChannel:
    if (gBcOpen) {
      close(3);
      gBcOpen = false;
      logEvent("bc close, %zu queued bytes dropped", gBcQueue.size());
      gBcQueue.clear();
    }
    break;
  }
}

// Runs what is due and returns the time of the next timer (or -1).
static double runTimers(double t) {
  double next = -1;
  auto consider = [&next](double when) {
    if (when >= 0 && (next < 0 || when < next)) next = when;
  };
  for (TimedEvent &ev : gScript.events) {
    if (ev.done) continue;
    if (ev.at <= t) {
      applyEvent(ev);
    } else {
      consider(ev.at);
    }
  }
  for (size_t i = 0; i < gScPending.size();) {
    if (gScPending[i].due <= t) {
      ScPending p = gScPending[i];
      gScPending.erase(gScPending.begin() + static_cast<long>(i));
      logEvent("%s (late)", p.what.c_str());
      scSend(p.cmd, p.status, p.data);
    } else {
      consider(gScPending[i++].due);
    }
  }
  for (size_t i = 0; i < gBcPending.size();) {
    if (gBcPending[i].due <= t) {
      std::string data = gBcPending[i].data;
      gBcPending.erase(gBcPending.begin() + static_cast<long>(i));
      backChannelQueue(data);
    } else {
      consider(gBcPending[i++].due);
    }
  }
  return next;
}

// ---------------------------------------------------------------------------
// The loop.

static void onSignal(int sig) {
  int saved = errno;
  if (sig != SIGCHLD) gForward = sig;
  char c = 0;
  if (write(gWake[1], &c, 1) < 0) {
    // The pipe is full, so a wake-up is pending anyway.
  }
  errno = saved;
}

void catchSignals(const int wake[2]) {
  gWake[0] = wake[0];
  gWake[1] = wake[1];
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

void setFilter(pid_t pid) {
  gChild = pid;
}

int serve(Scenario scenario, const Channels &channels) {
  gScript = std::move(scenario);
  gStdinW = channels.stdinW;
  gOutR = channels.outR;
  gErrR = channels.errR;
  gRasterIn = channels.rasterIn;
  gRasterSize = channels.rasterSize;
  gOutFile = channels.outFile;
  gErrFile = channels.errFile;
  if (gRasterIn < 0) {
    if (!gScript.rasterHold) closeStdin(nullptr);
  } else if (gScript.rasterTime > 0 && gRasterSize < 0) {
    fputs("kvdevsim: raster-time needs a regular raster file, feeding it at once\n", stderr);
  }

  double drainUntil = -1;
  for (;;) {
    double t = now();
    double next = runTimers(t);
    double rasterNext;
    bool stdinFull = feedRaster(t, &rasterNext);
    if (rasterNext >= 0 && (next < 0 || rasterNext < next)) next = rasterNext;
    double outNext;
    long long outLimit = outAllowed(t, &outNext);
    if (outNext >= 0 && (next < 0 || outNext < next)) next = outNext;
    double floodNext = floodBackChannel(t);
    if (floodNext >= 0 && (next < 0 || floodNext < next)) next = floodNext;

    if (gChildDone) {
      if ((gOutR < 0 && gErrR < 0) || t >= drainUntil) break;
      if (next < 0 || drainUntil < next) next = drainUntil;
    }

    enum Role { kSelf, kOut, kErr, kSide, kBack, kStdin };
    struct pollfd fds[6];
    Role roles[6];
    int nfds = 0;
    auto add = [&](int fd, short events, Role role) {
      fds[nfds].fd = fd;
      fds[nfds].events = events;
      fds[nfds].revents = 0;
      roles[nfds++] = role;
    };
    add(gWake[0], POLLIN, kSelf);
    if (gOutR >= 0 && outLimit != 0) add(gOutR, POLLIN, kOut);
    if (gErrR >= 0) add(gErrR, POLLIN, kErr);
    if (gScOpen && !gChildDone) add(4, POLLIN, kSide);
    if (gBcOpen && !gBcQueue.empty()) add(3, POLLOUT, kBack);
    // A full stdin pipe waits for POLLOUT rather than spinning.
    if (stdinFull) add(gStdinW, POLLOUT, kStdin);

    int timeout = 250;
    if (next >= 0)
      timeout = std::max(0, std::min(timeout, static_cast<int>((next - t) * 1000) + 1));
    int ready = poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (ready < 0 && errno != EINTR) fail("poll: %s", strerror(errno));
    for (int k = 0; ready > 0 && k < nfds; k++) {
      if (!fds[k].revents) continue;
      switch (roles[k]) {
      case kSelf: {
        char junk[64];
        while (read(gWake[0], junk, sizeof(junk)) > 0) {
        }
        break;
      }
      case kOut:
        if (!readOutput(gOutR, true, outLimit)) {
          close(gOutR);
          gOutR = -1;
        }
        break;
      case kErr:
        if (!readOutput(gErrR, false)) {
          close(gErrR);
          gErrR = -1;
        }
        break;
      case kSide:
        sideChannelRequest();
        break;
      case kBack:
        backChannelFlush();
        break;
      case kStdin:
        // Fed at the top of the loop.
        break;
      }
    }

    if (gForward && !gChildDone) {
      int sig = gForward;
      gForward = 0;
      kill(gChild, sig);
      logEvent("signal %s (sent to kvdevsim, passed on)", signalName(sig).c_str());
    }
    if (!gChildDone && waitpid(gChild, &gChildStatus, WNOHANG) == gChild) {
      gChildDone = true;
      // What the filter wrote before it ended is in the pipes already.
      if (gOutR >= 0 && !readOutput(gOutR, true)) {
        close(gOutR);
        gOutR = -1;
      }
      if (gErrR >= 0 && !readOutput(gErrR, false)) {
        close(gErrR);
        gErrR = -1;
      }
      if (!gScPending.empty()) logEvent("sc %zu late answers not sent", gScPending.size());
      gScPending.clear();
      if (gRasterIn >= 0) {
        logEvent("raster cut %lld", gFed);
        close(gRasterIn);
        gRasterIn = -1;
      }
      closeStdin(nullptr);
      if (WIFSIGNALED(gChildStatus)) {
        logEvent("exit %d signal %s", 128 + WTERMSIG(gChildStatus),
                 signalName(WTERMSIG(gChildStatus)).c_str());
      } else {
        logEvent("exit %d", WEXITSTATUS(gChildStatus));
      }
      // Anything a child of the filter still writes gets one more second.
      drainUntil = now() + 1.0;
    }
  }

  if (gOutFile >= 0 && close(gOutFile) < 0) fail("cannot write the stdout file");
  if (gErrFile >= 0 && close(gErrFile) < 0) fail("cannot write the stderr file");
  if (gLog && gLog != stderr) fclose(gLog);
  return gChildStatus;
}
