// kvdevsim: runs one filter the way cupsd and a CUPS back end would, with a
// scripted device behind the back and side channels, and writes down what
// the filter did on a timeline. The back-end half uses libcups' own calls
// (cupsSideChannelRead/Write, cupsBackChannelWrite on descriptors 3 and 4),
// so the filter talks to the same wire format as in a real queue.
#include <cups/cups.h>
#include <cups/sidechannel.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// Replays a print job's surroundings for one filter process and logs what passes through its
// descriptors. Scenario lines are parsed into globals, the filter is forked with pipes and a
// socket on descriptors 0 to 4, and a single-threaded poll loop then does the rest. Each turn runs
// due timers, feeds stdin, works out the pacing limits, polls, handles ready descriptors and
// checks whether the child has ended. Handlers rarely write straight to the back channel: they
// queue bytes that a later writable poll sends. The scenario must be read before the fork, and
// descriptors 3 and 4 are set up in the parent only after it.
extern char **environ;

// This text doubles as the reference for the scenario language and the log format, so a change to
// parseLine, to a default below or to a logEvent format needs the matching change here.
static const char kUsage[] =
    "usage: kvdevsim [-s scenario] [-i raster-file] [-o stdout-file] [-e stderr-file]\n"
    "                [-l log-file] [-P ppd] -- FILTER job-id user title copies options [file]\n"
    "\n"
    "Runs FILTER once as cupsd and a CUPS back end would and plays the device:\n"
    "stdin is a pipe fed from the raster file, stdout and stderr are pipes that are\n"
    "recorded, descriptor 3 is the back channel (a pipe kvdevsim writes with\n"
    "cupsBackChannelWrite) and descriptor 4 the side channel (a socket kvdevsim\n"
    "answers with cupsSideChannelRead/Write). argv[0] is the queue name ($PRINTER).\n"
    "\n"
    "Options:\n"
    "  -s FILE  scenario (below); without one the device is a bidirectional USB printer\n"
    "           that answers nothing on the back channel\n"
    "  -i FILE  raster input for the filter's stdin (default: none, stdin ends at once)\n"
    "  -o FILE  records the filter's stdout byte for byte (default: read and dropped)\n"
    "  -e FILE  records the filter's stderr byte for byte (default: read and dropped)\n"
    "  -l FILE  timeline log, one event a line; \"-\" is kvdevsim's stderr (default: none)\n"
    "  -P FILE  sets PPD for the filter\n"
    "  -h       this text\n"
    "\n"
    "Environment of the filter: kvdevsim's own, then DEVICE_URI=usb://Korvane/Test?serial=1,\n"
    "PRINTER=kvtest, CONTENT_TYPE=application/vnd.cups-raster, FINAL_CONTENT_TYPE=\n"
    "printer/$PRINTER, SOFTWARE=CUPS/2.4.2, CHARSET=utf-8, CUPS_SERVERBIN=/usr/lib/cups,\n"
    "CUPS_DATADIR=/usr/share/cups, CUPS_FILETYPE=document, PRINTER_STATE_REASONS=none,\n"
    "LANG=en_US.UTF-8 if unset, PPD from -P; then the scenario's env and unset lines.\n"
    "\n"
    "Exit status: the filter's, 128+N when signal N ended it, 127 when FILTER cannot be\n"
    "run, 125 when kvdevsim itself fails (bad usage or scenario, I/O errors).\n"
    "\n"
    "Scenario: one directive a line; blank lines and lines starting with # are skipped.\n"
    "Arguments are separated by blanks; \"...\" quotes one with blanks in it. The last\n"
    "argument (VALUE, DATA) is the rest of the line without trailing blanks, or one\n"
    "quoted string. Escapes work everywhere: \\r \\n \\f \\t \\\\ \\\" \\xNN. A status N is\n"
    "0-7 or its libcups name: NONE OK IO_ERROR TIMEOUT NO_RESPONSE BAD_MESSAGE TOO_BIG\n"
    "NOT_IMPLEMENTED. OIDs match with or without a leading dot.\n"
    "  env NAME VALUE          sets NAME in the filter's environment\n"
    "  unset NAME              removes NAME from it\n"
    "  device-id VALUE         the GET_DEVICE_ID answer (default\n"
    "                          MFG:Korvane;MDL:Test;CMD:PJL;CLS:PRINTER;)\n"
    "  bidi BYTE               GET_BIDI answers OK and this byte (default 1)\n"
    "  bidi status N           GET_BIDI answers status N without data\n"
    "  bidi silent             GET_BIDI is never answered\n"
    "  snmp OID VALUE          SNMP_GET of OID answers OK, \"OID\\0VALUE\"; repeated lines\n"
    "                          make a sequence: the Nth GET gets the Nth, the last repeats\n"
    "  snmp-status OID N       adds \"status N, no data\" to OID's sequence\n"
    "  snmp-delay OID SECONDS  OID's answers go out this long after the request; other\n"
    "                          requests are served meanwhile\n"
    "  snmp-default MODE       GET of an OID not listed: empty (OK, empty value, as the\n"
    "                          network back ends), notimpl (NOT_IMPLEMENTED, as the usb\n"
    "                          back end; the default), timeout (status TIMEOUT), silent\n"
    "                          (no answer)\n"
    "  pjl-on PREFIX DATA      each stdout line that begins with PREFIX writes DATA into\n"
    "                          the back channel; every matching rule fires. Lines end at\n"
    "                          LF (a CR before it is dropped) and at a UEL; they are\n"
    "                          assembled across reads\n"
    "  pjl-delay SECONDS       pjl-on rules after this line write that much later\n"
    "  raster-time SECONDS     feeds the raster evenly over about this long\n"
    "                          (default: as fast as the filter reads)\n"
    "  raster-hold             after the raster, stdin stays open (no EOF) until the\n"
    "                          filter exits or a signal directive is applied\n"
    "  stdout-rate BYTES       reads the filter's stdout at most this many bytes a\n"
    "                          second (a slow device: the filter's writes block)\n"
    "  stdout-close BYTES      stops reading the filter's stdout after this many bytes\n"
    "                          and closes it (the device went away: writes fail)\n"
    "  backchannel-flood SECONDS DATA  writes DATA into the back channel every SECONDS\n"
    "                          (0: whenever the pipe has room) until the filter ends\n"
    "  at T backchannel DATA   writes DATA into the back channel T seconds after start\n"
    "  at T snmp OID VALUE     from T on OID answers VALUE (consecutive lines with the\n"
    "  at T snmp-status OID N  same T and OID make a sequence)\n"
    "  at T signal NAME        sends TERM, INT, KILL, HUP, QUIT, USR1 or USR2 to the filter\n"
    "  at T closebackchannel   closes kvdevsim's end of the back channel (filter sees EOF)\n"
    "Other side-channel requests: GET_DEVICE_ID, GET_STATE (online), GET_CONNECTED (1),\n"
    "DRAIN_OUTPUT, SOFT_RESET answer OK; SNMP_GET_NEXT and the rest NOT_IMPLEMENTED.\n"
    "An SNMP answer carries the OID with a leading dot, as CUPS's network back end.\n"
    "\n"
    "Log: \"SECONDS KIND DETAILS\", SECONDS (%.3f) since the filter started. Kinds:\n"
    "  start FILTER ARGS...              the filter was started\n"
    "  sc CMD -> status=N(NAME) len=L data=D  a side-channel request and its answer\n"
    "  sc CMD -> no answer               a request left unanswered (bidi silent)\n"
    "  sc error ... / sc N late answers not sent  a failed read or write, answers\n"
    "                                    still due when the filter ended\n"
    "  snmp GET OID -> status=N(NAME) \"VALUE\"  an SNMP request and its answer\n"
    "  snmp GET OID -> due T / no answer a delayed or unanswered SNMP request\n"
    "  snmp set OID N answers            an at-snmp directive took effect\n"
    "  rule \"PREFIX\" -> N bytes [due T] a pjl-on rule matched\n"
    "  bc write N \"DATA\"                 bytes written into the back channel\n"
    "  bc close / bc error ...           the back channel was closed or failed\n"
    "  pjl OFFSET LINE                   a stdout line starting with @PJL, at this offset\n"
    "  ff OFFSET                         a form feed right after a UEL (ESC%-12345X)\n"
    "  out OFFSET LEN                    a chunk read from the filter's stdout\n"
    "  stderr LINE                       a line the filter wrote to stderr\n"
    "  raster done BYTES                 the whole raster was fed\n"
    "  raster cut BYTES                  the filter closed stdin or ended after BYTES\n"
    "  raster close                      stdin was closed after raster-hold\n"
    "  out close BYTES                   stdout was closed after BYTES (stdout-close)\n"
    "  bc flood N BYTES                  the Nth flood write (logged for N = 1, 2, 4, ...)\n"
    "  signal NAME                       a signal was sent to the filter; TERM, INT\n"
    "                                    and HUP sent to kvdevsim are passed on too\n"
    "  exit STATUS [signal NAME]         the filter ended\n"
    "Lines and data in the log are escaped and cut after 512 bytes.\n";

static const char kUEL[] = "\x1b%-12345X";
// sizeof counts the terminating NUL, so one is taken off: the sequence is ESC, %, -, 1, 2, 3, 4,
// 5, X, which makes 9 bytes.
static const size_t kUELSize = sizeof(kUEL) - 1;
// Print data can run for megabytes without a newline. Keeping a bounded prefix limits memory,
// while separate counters hold the true line length.
static const size_t kMaxLine = 4096; // line bytes kept for matching
static const size_t kMaxShown = 512; // bytes of a line or data shown in the log
// The side-channel header stores the data length in 16 bits, so a larger answer could not be
// described on the wire.
static const size_t kMaxSideData = 65535;
static const int kSimFailure = 125;

// ---------------------------------------------------------------------------
// Scenario.

struct SnmpAnswer {
  cups_sc_status_t status;
  std::string value; // sent only with CUPS_SC_STATUS_OK
};

// Scripted state of one OID. An entry may have a delay and no answers, which happens when only
// snmp-delay names the OID; snmpGet then applies the delay to the default answer.
struct SnmpOid {
  std::vector<SnmpAnswer> answers;
  // Counts GETs taken from the sequence, including those whose answers are still delayed. It may
  // grow past the number of answers, because snmpGet clamps the index.
  size_t served = 0;
  double delay = 0;
};

struct PjlRule {
  std::string prefix, data;
  // Copied from gPjlDelay when the rule is parsed, so a later pjl-delay line leaves earlier rules
  // as they were.
  double delay;
};

enum EventKind { kBackChannel, kSnmpSet, kSignal, kCloseBackChannel };

// One "at T" directive. Which fields matter depends on kind: data for kBackChannel, oid and
// answers for kSnmpSet, sig for kSignal, and none of them for kCloseBackChannel.
struct TimedEvent {
  double at;
  EventKind kind;
  std::string oid, data;
  std::vector<SnmpAnswer> answers;
  int sig = 0;
  // Applied events stay in gEvents with this flag set, so runTimers can walk the vector without
  // erasing from it.
  bool done = false;
};

// One env or unset line. The operations are kept in file order because a later line may undo or
// replace an earlier one.
struct EnvOp {
  std::string name, value;
  bool unset;
};

enum BidiMode { kBidiByte, kBidiStatus, kBidiSilent };
enum SnmpDefault { kDefaultEmpty, kDefaultNotImpl, kDefaultTimeout, kDefaultSilent };

static std::vector<EnvOp> gEnvOps;
static BidiMode gBidiMode = kBidiByte;
// Holds either the answer byte or a status number, depending on gBidiMode, so the two must be
// changed together.
static int gBidiValue = 1;
static std::string gDeviceId = "MFG:Korvane;MDL:Test;CMD:PJL;CLS:PRINTER;";
static SnmpDefault gSnmpDefault = kDefaultNotImpl;
// Keyed by OID without its leading dot, as oidKey returns it. Each lookup and insertion has to go
// through that function, or the two spellings would become separate entries.
static std::map<std::string, SnmpOid> gOids;
static std::vector<PjlRule> gRules;
static double gPjlDelay = 0;
static std::vector<TimedEvent> gEvents;
static double gRasterTime = 0;
static bool gRasterHold = false;
static double gOutRate = 0;        // bytes a second; 0: as fast as it comes
static long long gOutCloseAt = -1; // stdout is closed after this many bytes
static bool gFlood = false;
static double gFloodEvery = 0;
static std::string gFloodData;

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
static int gSelfPipe[2] = {-1, -1};
// Written by the signal handler and read by the main loop, hence volatile sig_atomic_t. It has
// room for one signal, so a second one arriving before the loop looks replaces the first.
static volatile sig_atomic_t gForward = 0;

static std::vector<ScPending> gScPending;
static std::vector<BcPending> gBcPending;
// Bytes waiting for descriptor 3 to become writable. The main loop polls for POLLOUT only while
// this is not empty; otherwise an idle pipe would wake it constantly.
static std::string gBcQueue;
static bool gBcOpen = true;
static bool gScOpen = true;

static int gRasterIn = -1, gStdinW = -1;
// The size stays -1 when the input is not a regular file, which switches the pacing off. gFed
// counts bytes the pipe has accepted, not bytes read from the file.
static long long gRasterSize = -1, gFed = 0;
static std::string gRasterBuf;
static size_t gRasterPos = 0;
// gHoldReleased records that a signal directive has run. It matters when the signal comes before
// the raster is finished: rasterFinished then closes stdin at once instead of holding it.
static bool gRasterEof = false, gHoldReleased = false;

static int gOutR = -1, gOutFile = -1;
static long long gOutOffset = 0;
// Number of UEL bytes matched so far. It outlives a call of scanOut, so a sequence split over two
// reads is still recognised.
static size_t gUelState = 0;
static bool gAfterUel = false;
static std::string gLine;
// True length of the current line, terminator bytes included. It exceeds gLine.size() once the
// line is longer than kMaxLine.
static size_t gLineLen = 0;
static long long gLineStart = 0;

static int gErrR = -1, gErrFile = -1;
static std::string gErrLine;
static size_t gErrLineLen = 0;

// Ends the program from any depth, so callers need no error path. It may run before the fork, when
// gChild is still -1, and kill with -1 would signal every process the user may signal; the test on
// gChild prevents that. Going through exit rather than _exit flushes the log.
[[noreturn]] __attribute__((format(printf, 1, 2))) static void fail(const char *format, ...) {
  fputs("kvdevsim: ", stderr);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
  if (gChild > 0 && !gChildDone) kill(gChild, SIGKILL);
  exit(kSimFailure);
}

// Seconds since gStart, on a clock that wall-time changes do not move. The whole seconds are
// subtracted as integers first, so the double keeps its precision for the fraction.
static double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec - gStart.tv_sec) +
         static_cast<double>(ts.tv_nsec - gStart.tv_nsec) / 1e9;
}

__attribute__((format(printf, 1, 2))) static void logEvent(const char *format, ...) {
  if (!gLog) return;
  fprintf(gLog, "%.3f ", now());
  va_list ap;
  va_start(ap, format);
  vfprintf(gLog, format, ap);
  va_end(ap);
  fputc('\n', gLog);
}

// Bytes shown on one log line: control bytes (and quotes, for quoted text)
// as escapes, long data cut with a note of its full size.
static std::string escape(const std::string &s, bool quoted = true, size_t total = 0) {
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

// Indexed by the numeric value of cups_sc_status_t, so the order must follow the libcups
// enumeration. It serves both ways: statusText prints from it and status parses against it.
static const char *const kStatusNames[] = {
    "NONE",        "OK",          "IO_ERROR", "TIMEOUT",
    "NO_RESPONSE", "BAD_MESSAGE", "TOO_BIG",  "NOT_IMPLEMENTED"};

static std::string statusText(cups_sc_status_t status) {
  int n = static_cast<int>(status);
  return "status=" + std::to_string(n) + "(" + (n >= 0 && n <= 7 ? kStatusNames[n] : "?") + ")";
}

static std::string commandName(int cmd) {
  // Positions are the libcups command numbers, from 0 for NONE to 8 for GET_CONNECTED. A number
  // outside that range is printed as CMD followed by the value.
  static const char *const names[] = {"NONE",     "SOFT_RESET",    "DRAIN_OUTPUT",
                                      "GET_BIDI", "GET_DEVICE_ID", "GET_STATE",
                                      "SNMP_GET", "SNMP_GET_NEXT", "GET_CONNECTED"};
  if (cmd >= 0 && cmd <= 8) return names[cmd];
  return "CMD" + std::to_string(cmd);
}

struct SignalName {
  const char *name;
  int sig;
};
static const SignalName kSignals[] = {{"TERM", SIGTERM}, {"INT", SIGINT},   {"KILL", SIGKILL},
                                      {"HUP", SIGHUP},   {"QUIT", SIGQUIT}, {"USR1", SIGUSR1},
                                      {"USR2", SIGUSR2}};

static std::string signalName(int sig) {
  for (const SignalName &s : kSignals)
    if (s.sig == sig) return s.name;
  return std::to_string(sig);
}

// ---------------------------------------------------------------------------
// Scenario parsing.

static bool decodeEscape(const char *&p, std::string &out, std::string &err) {
  // p is at the backslash.
  p++;
  switch (*p) {
  case 'r':
    out += '\r';
    break;
  case 'n':
    out += '\n';
    break;
  case 'f':
    out += '\f';
    break;
  case 't':
    out += '\t';
    break;
  case '\\':
    out += '\\';
    break;
  case '"':
    out += '"';
    break;
  case 'x': {
    int value = 0;
    // If the first character after x is the end of the string, it is not a hex digit and the
    // function returns, so p[2] is not read beyond the terminator. For \x1B the loop computes 1 *
    // 16 + 11 = 27.
    for (int i = 1; i <= 2; i++) {
      char c = p[i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) {
        err = "\\x needs two hex digits";
        return false;
      }
      value = value * 16 + digit;
    }
    out += static_cast<char>(value);
    // Skips x and the first digit; the shared increment after the switch skips the second, leaving
    // p on the next unread character.
    p += 2;
    break;
  }
  // This also catches a backslash at the end of the text. Returning here keeps the increment below
  // from stepping over the terminating NUL.
  default:
    err = std::string("unknown escape \\") + (*p ? std::string(1, *p) : std::string("at end"));
    return false;
  }
  p++;
  return true;
}

static void skipBlanks(const char *&p) {
  while (*p == ' ' || *p == '\t')
    p++;
}

// Expects p at the opening quote and leaves it behind the closing one. An empty pair of quotes
// succeeds with an empty out, which lets callers tell an empty argument from a missing one.
static bool quoted(const char *&p, std::string &out, std::string &err) {
  p++;
  while (*p && *p != '"') {
    if (*p == '\\') {
      if (!decodeEscape(p, out, err)) return false;
    } else {
      out += *p++;
    }
  }
  if (*p != '"') {
    err = "missing closing quote";
    return false;
  }
  p++;
  return true;
}

// One argument; false with err empty when the line has no more.
static bool word(const char *&p, std::string &out, std::string &err) {
  // Clearing first means a missing argument leaves out empty rather than holding text from an
  // earlier call. Callers use the empty err to replace a plain false with their own "needs ..."
  // message.
  out.clear();
  skipBlanks(p);
  if (!*p) return false;
  if (*p == '"') return quoted(p, out, err);
  while (*p && *p != ' ' && *p != '\t') {
    if (*p == '\\') {
      if (!decodeEscape(p, out, err)) return false;
    } else {
      out += *p++;
    }
  }
  return true;
}

// The last argument: one quoted string, or the rest of the line.
static bool rest(const char *&p, std::string &out, std::string &err) {
  // The output is cleared even when nothing follows, so a directive that accepts a missing value
  // ends up with an empty one.
  out.clear();
  skipBlanks(p);
  if (!*p) return false;
  if (*p == '"') {
    if (!quoted(p, out, err)) return false;
    skipBlanks(p);
    if (*p) {
      err = "text after the closing quote";
      return false;
    }
    return true;
  }
  // Blanks are trimmed before escapes are decoded, so an escaped blank at the end survives: ok\x20
  // yields "ok" and a space, while ok followed by real spaces yields just "ok".
  const char *end = p + strlen(p);
  while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
    end--;
  std::string raw(p, end);
  // The caller's position moves to the end of the line before decoding starts, since decoding
  // works on the trimmed copy in raw.
  p += strlen(p);
  for (const char *q = raw.c_str(); *q;) {
    if (*q == '\\') {
      if (!decodeEscape(q, out, err)) return false;
    } else {
      out += *q++;
    }
  }
  return true;
}

static bool seconds(const std::string &text, double *value) {
  if (text.empty()) return false;
  char *end;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  // Written as !(v >= 0) so that NaN is refused as well as negative numbers. The ceiling of 1e6
  // seconds keeps the conversion to milliseconds for poll at about 1e9, which fits an int.
  if (*end || errno || !(v >= 0) || v > 1e6) return false;
  *value = v;
  return true;
}

// Base 0 accepts 0x10 as 16 and 010 as 8. The empty string is refused up front, because strtol
// would leave end at the terminator and make it look like a valid 0.
static bool integer(const std::string &text, long low, long high, long *value) {
  if (text.empty()) return false;
  char *end;
  errno = 0;
  long v = strtol(text.c_str(), &end, 0);
  if (*end || errno || v < low || v > high) return false;
  *value = v;
  return true;
}

// Tries a number from 0 to 7 first, then the names without regard to case. On failure the caller's
// value is untouched.
static bool status(const std::string &text, cups_sc_status_t *value) {
  long n;
  if (integer(text, 0, 7, &n)) {
    *value = static_cast<cups_sc_status_t>(n);
    return true;
  }
  for (int i = 0; i <= 7; i++)
    if (strcasecmp(text.c_str(), kStatusNames[i]) == 0) {
      *value = static_cast<cups_sc_status_t>(i);
      return true;
    }
  return false;
}

static std::string oidKey(const std::string &oid) {
  return !oid.empty() && oid[0] == '.' ? oid.substr(1) : oid;
}

static bool snmpValueFits(const std::string &oid, const std::string &value) {
  // The answer is ".OID\0VALUE" in one side-channel message.
  return oid.size() + 2 + value.size() <= kMaxSideData;
}

// Parses one scenario line; returns an error text or "".
static std::string parseLine(const char *p) {
  // Works on one line without its newline. A failure may leave some globals already changed, which
  // is harmless because readScenario ends the program on the first error text.
  std::string name, a, b, err;
  skipBlanks(p);
  if (*p == '#') return "";
  if (!word(p, name, err)) return err;
  // Stays negative for a plain directive. As seconds accepts no negative number, at >= 0 further
  // down is enough to recognise the timed form.
  double at = -1;
  if (name == "at") {
    if (!word(p, a, err) || !seconds(a, &at)) return err.empty() ? "at needs SECONDS" : err;
    if (!word(p, name, err)) return err.empty() ? "at needs a directive" : err;
  }
  // Returns "" when the line is used up, and otherwise a complaint about the extra argument or
  // about a bad escape in it. It sees name by reference, so after "at T" it reports the inner
  // directive.
  auto noMore = [&]() -> std::string {
    std::string extra;
    if (word(p, extra, err)) return "unexpected \"" + extra + "\" after " + name;
    return err;
  };

  if (at >= 0) {
    TimedEvent ev;
    ev.at = at;
    if (name == "backchannel") {
      if (!rest(p, ev.data, err)) return err.empty() ? "backchannel needs DATA" : err;
      ev.kind = kBackChannel;
    } else if (name == "snmp" || name == "snmp-status") {
      if (!word(p, a, err)) return err.empty() ? name + " needs an OID" : err;
      SnmpAnswer answer{CUPS_SC_STATUS_OK, ""};
      if (name == "snmp") {
        // A missing value is accepted and becomes an empty string, so only a non-empty err counts
        // as a failure here.
        if (!rest(p, answer.value, err) && !err.empty()) return err;
        if (!snmpValueFits(oidKey(a), answer.value)) return "SNMP value too long";
      } else {
        if (!word(p, b, err) || !status(b, &answer.status)) return "snmp-status needs a status";
        if (!(err = noMore()).empty()) return err;
      }
      ev.kind = kSnmpSet;
      ev.oid = oidKey(a);
      // Merging looks at the immediately preceding event, while gEvents is still in file order.
      // Two lines for the same T and OID with another event between them stay separate, and the
      // second then replaces the answers of the first when both are applied.
      if (!gEvents.empty() && gEvents.back().kind == kSnmpSet && gEvents.back().at == at &&
          gEvents.back().oid == ev.oid) {
        gEvents.back().answers.push_back(answer);
        return "";
      }
      ev.answers.push_back(answer);
    } else if (name == "signal") {
      if (!word(p, a, err)) return "signal needs a name";
      std::string n = strncasecmp(a.c_str(), "SIG", 3) == 0 ? a.substr(3) : a;
      // Zero marks an unknown name, since no entry of kSignals has the value 0. SIGTERM, TERM and
      // term are accepted alike, because the prefix has been cut off and the comparison ignores
      // case.
      for (const SignalName &s : kSignals)
        if (strcasecmp(n.c_str(), s.name) == 0) ev.sig = s.sig;
      if (!ev.sig) return "unknown signal " + a;
      if (!(err = noMore()).empty()) return err;
      ev.kind = kSignal;
    } else if (name == "closebackchannel") {
      if (!(err = noMore()).empty()) return err;
      ev.kind = kCloseBackChannel;
    } else {
      return "at does not take " + name;
    }
    gEvents.push_back(ev);
    return "";
  }

  if (name == "env") {
    // Refusing = in a name matters because the environment is built as NAME=VALUE: with such a
    // name the filter would see the split at the wrong place.
    if (!word(p, a, err) || a.empty() || a.find('=') != std::string::npos)
      return err.empty() ? "env needs NAME" : err;
    if (!rest(p, b, err) && !err.empty()) return err;
    gEnvOps.push_back({a, b, false});
  } else if (name == "unset") {
    if (!word(p, a, err) || a.empty()) return err.empty() ? "unset needs NAME" : err;
    if (!(err = noMore()).empty()) return err;
    gEnvOps.push_back({a, "", true});
  } else if (name == "device-id") {
    // The text goes straight into gDeviceId, which rest clears first. A bare device-id line
    // therefore replaces the default with an empty ID.
    if (!rest(p, gDeviceId, err) && !err.empty()) return err;
  } else if (name == "bidi") {
    long n;
    if (!word(p, a, err)) return err.empty() ? "bidi needs BYTE, status N or silent" : err;
    if (a == "silent") {
      gBidiMode = kBidiSilent;
    } else if (a == "status") {
      cups_sc_status_t st;
      if (!word(p, b, err) || !status(b, &st)) return "bidi status needs a status";
      gBidiMode = kBidiStatus;
      gBidiValue = st;
    } else if (integer(a, 0, 255, &n)) {
      gBidiMode = kBidiByte;
      gBidiValue = static_cast<int>(n);
    } else {
      return "bidi needs BYTE (0-255), status N or silent";
    }
    if (!(err = noMore()).empty()) return err;
  } else if (name == "snmp" || name == "snmp-status") {
    if (!word(p, a, err)) return err.empty() ? name + " needs an OID" : err;
    SnmpAnswer answer{CUPS_SC_STATUS_OK, ""};
    if (name == "snmp") {
      if (!rest(p, answer.value, err) && !err.empty()) return err;
      if (!snmpValueFits(oidKey(a), answer.value)) return "SNMP value too long";
    } else {
      if (!word(p, b, err) || !status(b, &answer.status)) return "snmp-status needs a status";
      if (!(err = noMore()).empty()) return err;
    }
    // Appending is what makes repeated lines a sequence. Lines for .1.3.6 and 1.3.6 land in the
    // same one, since both become the key 1.3.6.
    gOids[oidKey(a)].answers.push_back(answer);
  } else if (name == "snmp-delay") {
    double d;
    if (!word(p, a, err) || !word(p, b, err) || !seconds(b, &d))
      return "snmp-delay needs OID SECONDS";
    if (!(err = noMore()).empty()) return err;
    // Creates the OID's entry if it has none, so this directive may stand before or after the snmp
    // lines it applies to.
    gOids[oidKey(a)].delay = d;
  } else if (name == "snmp-default") {
    if (!word(p, a, err)) return "snmp-default needs empty, notimpl, timeout or silent";
    if (a == "empty") {
      gSnmpDefault = kDefaultEmpty;
    } else if (a == "notimpl") {
      gSnmpDefault = kDefaultNotImpl;
    } else if (a == "timeout") {
      gSnmpDefault = kDefaultTimeout;
    } else if (a == "silent") {
      gSnmpDefault = kDefaultSilent;
    } else {
      return "snmp-default needs empty, notimpl, timeout or silent";
    }
    if (!(err = noMore()).empty()) return err;
  } else if (name == "pjl-on") {
    if (!word(p, a, err) || a.empty()) return err.empty() ? "pjl-on needs PREFIX DATA" : err;
    // Lines are matched on their first kMaxLine bytes, so a prefix longer than that could not
    // match and is reported rather than silently ignored.
    if (a.size() >= kMaxLine) return "pjl-on prefix too long";
    if (!rest(p, b, err)) return err.empty() ? "pjl-on needs DATA" : err;
    gRules.push_back({a, b, gPjlDelay});
  } else if (name == "pjl-delay") {
    if (!word(p, a, err) || !seconds(a, &gPjlDelay)) return "pjl-delay needs SECONDS";
    if (!(err = noMore()).empty()) return err;
  } else if (name == "raster-time") {
    if (!word(p, a, err) || !seconds(a, &gRasterTime)) return "raster-time needs SECONDS";
    if (!(err = noMore()).empty()) return err;
  } else if (name == "raster-hold") {
    if (!(err = noMore()).empty()) return err;
    gRasterHold = true;
  } else if (name == "stdout-rate" || name == "stdout-close") {
    long n;
    if (!word(p, a, err) || !integer(a, 1, LONG_MAX, &n)) return name + " needs BYTES (1 or more)";
    if (!(err = noMore()).empty()) return err;
    if (name == "stdout-rate")
      gOutRate = static_cast<double>(n);
    else
      gOutCloseAt = n;
  } else if (name == "backchannel-flood") {
    if (!word(p, a, err) || !seconds(a, &gFloodEvery))
      return "backchannel-flood needs SECONDS DATA";
    // Empty data has to be refused: with an interval of 0, floodBackChannel repeats until the
    // queue has grown to PIPE_BUF, and empty pieces would never get it there.
    if (!rest(p, gFloodData, err) || gFloodData.empty())
      return err.empty() ? "backchannel-flood needs DATA" : err;
    gFlood = true;
  } else {
    return "unknown directive " + name;
  }
  return "";
}

static void readScenario(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) fail("cannot open scenario %s: %s", path, strerror(errno));
  char *line = nullptr;
  size_t cap = 0;
  ssize_t len;
  int number = 0;
  while ((len = getline(&line, &cap, f)) >= 0) {
    number++;
    // The parser works on C strings and would take an embedded NUL for the end of the line,
    // dropping what follows. Comparing getline's length with strlen reveals such a line.
    if (static_cast<size_t>(len) != strlen(line)) fail("%s:%d: NUL byte in line", path, number);
    // Removing CR as well as LF lets files with CRLF line ends parse the same way.
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
      line[--len] = '\0';
    std::string err = parseLine(line);
    if (!err.empty()) fail("%s:%d: %s", path, number, err.c_str());
  }
  free(line);
  fclose(f);
  // Sorting waits until the whole file has been read, because merging SNMP lines depends on file
  // order. The sort is stable so that directives with the same T take effect in the order they
  // were written.
  std::stable_sort(gEvents.begin(), gEvents.end(),
                   [](const TimedEvent &x, const TimedEvent &y) { return x.at < y.at; });
}

// ---------------------------------------------------------------------------
// Back channel (descriptor 3 here, the filter reads its other end).

static void backChannelQueue(const std::string &data) {
  // Data queued after the close is logged and dropped, so pjl-on rules and timed writes need no
  // check of their own.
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
  // Descriptor 3 is left in blocking mode, so the size limit and the preceding poll are what keep
  // this call from stalling the loop. Bytes not accepted stay at the front of gBcQueue for the
  // next writable poll.
  ssize_t written = cupsBackChannelWrite(gBcQueue.data(), n, 1.0);
  if (written < 0) {
    // A write error, such as EPIPE once no process holds the read end, is treated as final: the
    // queue is emptied and the channel closed, or the loop would keep polling a dead descriptor.
    logEvent("bc error %s, %zu bytes dropped", strerror(errno), gBcQueue.size());
    gBcQueue.clear();
    close(3);
    gBcOpen = false;
    return;
  }
  // While a flood is configured, single writes are not logged, not even those carrying rule data,
  // so the timeline is not swamped.
  if (!gFlood)
    logEvent("bc write %zd \"%s\"", written, escape(gBcQueue.substr(0, written)).c_str());
  gBcQueue.erase(0, written);
}

// ---------------------------------------------------------------------------
// Side channel (descriptor 4 here).

static void scSend(cups_sc_command_t cmd, cups_sc_status_t st, const std::string &data) {
  // Delayed answers may come due after the filter has closed its end, and they are then dropped
  // here.
  if (!gScOpen) return;
  if (cupsSideChannelWrite(cmd, st, data.data(), static_cast<int>(data.size()), 1.0))
    logEvent("sc error cannot answer %s: %s", commandName(cmd).c_str(), strerror(errno));
}

// Formats the data field of the log. Up to 4 bytes are shown as hex, which suits one-byte answers
// such as GET_BIDI (1 becomes data=01); longer data is quoted text.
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
  // The OID must be NUL-terminated inside the message, because the std::string built from data
  // below reads up to the first NUL. Without this test it could run into bytes left in the static
  // buffer by an earlier request.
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
  auto it = gOids.find(key);
  if (it != gOids.end()) {
    delay = it->second.delay;
    std::vector<SnmpAnswer> &answers = it->second.answers;
    if (!answers.empty()) {
      // Clamping the index makes the last answer repeat. With three answers the fourth GET has
      // served at 3, and min(3, 2) picks the third one again.
      answer = answers[std::min(it->second.served, answers.size() - 1)];
      it->second.served++;
      listed = true;
    }
  }
  if (!listed) {
    switch (gSnmpDefault) {
    case kDefaultEmpty:
      break;
    case kDefaultNotImpl:
      answer.status = CUPS_SC_STATUS_NOT_IMPLEMENTED;
      break;
    case kDefaultTimeout:
      answer.status = CUPS_SC_STATUS_TIMEOUT;
      break;
    // Silence returns before the delay is looked at, so an snmp-delay on an unlisted OID has no
    // effect in this mode.
    case kDefaultSilent:
      logEvent("snmp GET %s -> no answer", escape(asked).c_str());
      return;
    }
  }
  std::string reply, what = "snmp GET " + escape(asked) + " -> " + statusText(answer.status);
  if (answer.status == CUPS_SC_STATUS_OK) {
    // The reply uses the key with a dot put in front, so its form is the same whether or not the
    // filter asked with a dot.
    reply = "." + key;
    reply += '\0';
    reply += answer.value;
    what += " \"" + escape(answer.value) + "\"";
  }
  if (delay > 0) {
    // The answer is fixed now and just its sending is postponed. An snmp directive that takes
    // effect before the due time does not change it.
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
  // Peeking leaves the byte in the socket for cupsSideChannelRead. A result of 0 means end of
  // stream; the channel is then closed, since a socket at EOF polls readable for good and would
  // make the loop spin.
  ssize_t got = recv(4, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    close(4);
    gScOpen = false;
    return;
  }
  if (got < 0) return;

  // Static to keep 64 KiB off the stack. Its contents survive between calls, so only the first len
  // bytes belong to the current request.
  static char data[65540];
  cups_sc_command_t cmd;
  cups_sc_status_t st;
  int len = sizeof(data);
  if (cupsSideChannelRead(&cmd, &st, data, &len, 1.0)) {
    logEvent("sc error unreadable request, %s", statusText(st).c_str());
    return;
  }
  // With TOO_BIG, the length does not describe usable data in the buffer. Treating the request as
  // empty makes an SNMP_GET end in BAD_MESSAGE, while the other commands do not look at the data.
  if (st == CUPS_SC_STATUS_TOO_BIG) len = 0;
  std::string reply;
  switch (cmd) {
  case CUPS_SC_CMD_GET_BIDI:
    if (gBidiMode == kBidiSilent) {
      logEvent("sc GET_BIDI -> no answer");
      return;
    }
    if (gBidiMode == kBidiByte) {
      reply = std::string(1, static_cast<char>(gBidiValue));
      st = CUPS_SC_STATUS_OK;
    } else {
      st = static_cast<cups_sc_status_t>(gBidiValue);
    }
    break;
  case CUPS_SC_CMD_GET_DEVICE_ID:
    reply = gDeviceId;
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
    // SNMP has its own logging, delay and sending, so it returns instead of falling into the
    // common answer below.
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
    // write may accept fewer bytes than asked, so the loop continues from where it stopped; a real
    // error ends the run, because a partial recording would mislead whoever compares it.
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
  // A cut line has lost its end, so the last kept byte is not the one before the newline and a CR
  // there must not be dropped. Otherwise "@PJL INFO" with CR LF arrives with length 10 and leaves
  // as 9 bytes.
  bool cut = length > gLine.size();
  std::string text = gLine.substr(0, std::min(length, gLine.size()));
  if (!cut && !text.empty() && text.back() == '\r') {
    text.pop_back();
    length--;
  }
  if (text.compare(0, 4, "@PJL") == 0)
    logEvent("pjl %lld %s", gLineStart, escape(text, false, length).c_str());
  // There is no break after a match, so several rules can answer the same line, and undelayed
  // answers are queued in file order.
  for (const PjlRule &rule : gRules) {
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

// Splits the stream into lines and spots UELs. All of its state is global, so calls may cut the
// stream anywhere. The caller must advance gOutOffset after the call, not before, because offsets
// are computed as gOutOffset plus the index.
static void scanOut(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // Bytes that neither end a line nor may start a UEL only lengthen the
    // line: skip them in one go, since print data is mostly such bytes.
    if (!gAfterUel && gUelState == 0) {
      size_t j = i;
      while (j < n && p[j] != '\n' && p[j] != kUEL[0])
        j++;
      if (j > i) {
        // Past kMaxLine the bytes are counted but not stored. With 4090 bytes kept and a run of
        // 100, six are appended and gLineLen grows by 100.
        size_t room = gLine.size() < kMaxLine ? kMaxLine - gLine.size() : 0;
        gLine.append(p + i, std::min(room, j - i));
        gLineLen += j - i;
        // Stops one short because the for loop adds the last step; the next round then looks at
        // the newline or ESC itself.
        i = j - 1;
        continue;
      }
    }
    char c = p[i];
    long long offset = gOutOffset + static_cast<long long>(i);
    // This flag is set for exactly one byte after a UEL. A form feed there is logged and skipped,
    // and the new line starts behind it, so a PJL command following the form feed is still matched
    // from its first byte.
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
      // On a mismatch the search can restart without a fallback table, because ESC occurs only at
      // the start of the sequence. ESC ESC % therefore counts the second ESC as a new first byte.
      gUelState = c == kUEL[0] ? 1 : 0;
    }
    if (gUelState == kUELSize) {
      // A UEL ends whatever came before it and starts a new line.
      gUelState = 0;
      // The UEL's own 9 bytes are part of gLineLen and are taken off. A UEL directly at the start
      // of a line has nothing before it and reports no line, unlike a bare newline, which reports
      // an empty one.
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
    // The newline is in the stored text only if the line was not cut. The length loses it in
    // either case, so the size shown in the log counts the message alone.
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
  // Once the filter has ended the limit is lifted, so that its remaining output is collected at
  // once instead of at the device's pace.
  if (gOutRate <= 0 || gChildDone) return -1;
  // A device takes its data in pieces of about a twentieth of a second.
  long long chunk = std::max(1LL, static_cast<long long>(gOutRate / 20));
  // The allowance counts from the start of the run, so a quiet spell builds up credit. At 1000
  // bytes a second the chunk is 50; at t = 0.12 the 120 bytes are rounded down to 100, and with 50
  // already read 50 more may go. At offset 100 the next piece is due at 150 / 1000 = 0.15 s.
  long long allowed = static_cast<long long>(gOutRate * t);
  allowed -= allowed % chunk;
  if (allowed > gOutOffset) return allowed - gOutOffset;
  *next = static_cast<double>(gOutOffset + chunk) / gOutRate;
  return 0;
}

// Reads what one of the filter's output pipes has, at most `limit` bytes of
// stdout (-1: all); false at EOF.
static bool readOutput(int fd, bool isOut, long long limit = -1) {
  // Shared by stdout and stderr, which works because each block is fully recorded and scanned
  // before the next read. The descriptor must be non-blocking, since the loop normally ends on
  // EAGAIN.
  static char buf[65536];
  for (;;) {
    size_t want = sizeof(buf);
    if (isOut && limit >= 0) {
      if (limit == 0) return true;
      want = static_cast<size_t>(std::min(limit, static_cast<long long>(want)));
    }
    // Never asks for more than is left until stdout-close, so the recorded size is exact. With a
    // limit of 100 and 60 bytes read, at most 40 are requested, and the round after that finds
    // want at 0.
    if (isOut && gOutCloseAt >= 0)
      want = static_cast<size_t>(std::min(static_cast<long long>(want), gOutCloseAt - gOutOffset));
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
      // Text without a final newline would otherwise not be logged or matched. A stdout-close end
      // does not come through here, so an unfinished line is left out then.
      if (isOut && gLineLen > 0) outLine(gLineLen);
      if (!isOut && gErrLineLen > 0) errLine(false);
      return false;
    }
    size_t n = static_cast<size_t>(got);
    // The limit cannot fall below 0, since want was capped by it; when it reaches 0 the next round
    // returns and leaves the rest in the pipe, which is what makes the filter block.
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
  // May be called when stdin is already closed, which lets the different ends of a run all call it
  // without checking.
  if (gStdinW < 0) return;
  close(gStdinW);
  gStdinW = -1;
  if (why) logEvent("raster %s", why);
}

// How many bytes the pacing allows by time t, and when more will be.
static long long rasterAllowed(double t, double *next) {
  *next = -1;
  // A size of 0 or an unknown size gives nothing to divide by time, so feeding is then limited by
  // the pipe alone.
  if (gRasterTime <= 0 || gRasterSize <= 0) return -1;
  // About twenty pieces a second, so the filter sees a trickle.
  long long chunk =
      std::max(1LL, std::min(65536LL, static_cast<long long>(gRasterSize / (gRasterTime * 20))));
  // For 1,000,000 bytes over 10 s the chunk is 5000. At t = 1.234 the share is 123,400, rounded
  // down to 120,000, and the next step to 125,000 is due at 1.25 s. Without the rounding, the loop
  // would wake for tiny writes.
  long long allowed = static_cast<long long>(static_cast<double>(gRasterSize) * t / gRasterTime);
  if (allowed >= gRasterSize) return gRasterSize;
  allowed -= allowed % chunk;
  long long nextBytes = std::min(gRasterSize, allowed + chunk);
  *next = static_cast<double>(nextBytes) * gRasterTime / static_cast<double>(gRasterSize);
  return allowed;
}

static void rasterFinished() {
  if (gRasterIn >= 0) close(gRasterIn);
  gRasterIn = -1;
  logEvent("raster done %lld", gFed);
  // With raster-hold the write end stays open, so the filter sees no EOF. feedRaster does nothing
  // more after this because gRasterIn is -1.
  if (!gRasterHold || gHoldReleased) closeStdin(nullptr);
}

// Feeds stdin as far as the pacing and the pipe allow; true if it stopped
// because the pipe is full.
static bool feedRaster(double t, double *next) {
  *next = -1;
  if (gStdinW < 0 || gRasterIn < 0) return false;
  long long allowed = rasterAllowed(t, next);
  for (;;) {
    // Refilling comes before the pacing test on purpose: when gFed has reached the full size, the
    // end of file still has to be read here, or the return for lack of allowance would keep the
    // raster from finishing.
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
    // The unwritten bytes stay in gRasterBuf from gRasterPos on. Returning true makes the main
    // loop poll the pipe for POLLOUT.
    if (w < 0 && errno == EAGAIN) return true;
    // SIGPIPE is ignored by then, so a closed stdin shows up as an EPIPE error here. The run goes
    // on, because a filter may stop reading and still produce output.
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
  if (!gFlood || !gBcOpen || gChildDone) return -1;
  // Due times are multiples of the interval rather than offsets from the last write, so delays do
  // not add up. With 0.5 s the third piece is due at 1.0 s, and a late loop catches up one piece
  // per turn.
  double due = gFloodEvery * static_cast<double>(gFloodWrites);
  if (gFloodEvery > 0 && t < due) return due;
  // Every SECONDS, or as fast as the filter takes it: never more than a
  // pipe's worth waiting here.
  if (gBcQueue.size() >= static_cast<size_t>(PIPE_BUF))
    return gFloodEvery > 0 ? t + gFloodEvery : -1;
  // With an interval of 0, the queue is filled to at least PIPE_BUF: where that is 4096, 1000-byte
  // pieces are added five times. The queue is then not empty, so the poll on descriptor 3 brings
  // the loop back when there is room.
  do {
    backChannelQueue(gFloodData);
    gFloodWrites++;
    // A number ANDed with its predecessor is 0 exactly for powers of two, so a long flood adds
    // only a few log lines.
    if ((gFloodWrites & (gFloodWrites - 1)) == 0)
      logEvent("bc flood %lld %zu", gFloodWrites, gFloodData.size());
  } while (gFloodEvery <= 0 && gBcQueue.size() < static_cast<size_t>(PIPE_BUF));
  return gFloodEvery > 0 ? gFloodEvery * static_cast<double>(gFloodWrites) : -1;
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
    SnmpOid &oid = gOids[ev.oid];
    // Replaces the whole sequence and starts it from its first answer. The OID's delay is kept,
    // since it lies outside the answers.
    oid.answers = ev.answers;
    oid.served = 0;
    logEvent("snmp set %s %zu answers", escape(ev.oid).c_str(), ev.answers.size());
    break;
  }
  case kSignal:
    // After waitpid has collected the child its process ID may be reused, so a late directive must
    // not call kill.
    if (gChildDone) {
      logEvent("signal %s (filter already ended)", signalName(ev.sig).c_str());
    } else {
      kill(gChild, ev.sig);
      logEvent("signal %s", signalName(ev.sig).c_str());
    }
    gHoldReleased = true;
    // If the raster is still being fed, stdin is left alone here and rasterFinished closes it
    // later. Signals passed on from kvdevsim itself do not come this way and do not end the hold.
    if (gRasterHold && gRasterIn < 0) closeStdin("close");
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
  // Keeps the earliest non-negative time; -1 stands for no timer throughout the loop's pacing
  // functions.
  auto consider = [&next](double when) {
    if (when >= 0 && (next < 0 || when < next)) next = when;
  };
  for (TimedEvent &ev : gEvents) {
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
      // Erasing moves the next entry to the same index, so i does not advance in this branch. The
      // entry was copied first because the erase destroys it.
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
// Start-up.

static void onSignal(int sig) {
  int saved = errno;
  // SIGCHLD just has to wake the loop, which calls waitpid itself; the other handled signals are
  // remembered for passing on. The handler does no logging, as stdio is not async-signal-safe.
  if (sig != SIGCHLD) gForward = sig;
  char c = 0;
  // A byte in the pipe makes poll return even if the signal arrived just before poll was entered,
  // when no EINTR would be reported. The write end is non-blocking, so a full pipe cannot hang the
  // handler.
  if (write(gSelfPipe[1], &c, 1) < 0) {
    // The pipe is full, so a wake-up is pending anyway.
  }
  errno = saved;
}

// Moves a descriptor out of the way of 0-4 and keeps it from the filter.
static int high(int fd) {
  if (fd < 0) return fd;
  // F_DUPFD_CLOEXEC picks the lowest free number from 20 up. The copy made by dup2 in the child
  // does not inherit the close-on-exec flag, so descriptors 0 to 4 survive the exec.
  int h = fcntl(fd, F_DUPFD_CLOEXEC, 20);
  if (h < 0) fail("cannot move a descriptor: %s", strerror(errno));
  close(fd);
  return h;
}

static void nonBlocking(int fd) {
  // Adds the flag to those already set. The two ends of a pipe have separate flags, so making
  // kvdevsim's end non-blocking leaves the filter's end blocking, as filters expect.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

static int openOutput(const char *path) {
  // No path means no recording; the -1 is what later tests such as gOutFile >= 0 look for.
  if (!path) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("cannot create %s: %s", path, strerror(errno));
  return high(fd);
}

// Builds NAME=VALUE strings in layers: the inherited environment, the fixed defaults over it, -P,
// then the scenario's lines in order. The caller has to keep the returned vector alive and
// unchanged until the exec, because it passes pointers into these strings.
static std::vector<std::string> filterEnvironment(const char *ppd) {
  std::vector<std::pair<std::string, std::string>> env;
  auto set = [&env](const std::string &name, const std::string &value) {
    for (auto &e : env)
      if (e.first == name) {
        e.second = value;
        return;
      }
    env.emplace_back(name, value);
  };
  for (char **e = environ; *e; e++) {
    const char *eq = strchr(*e, '=');
    if (eq) env.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  set("DEVICE_URI", "usb://Korvane/Test?serial=1");
  set("PRINTER", "kvtest");
  set("CONTENT_TYPE", "application/vnd.cups-raster");
  set("FINAL_CONTENT_TYPE", "printer/kvtest");
  set("SOFTWARE", "CUPS/2.4.2");
  set("CHARSET", "utf-8");
  set("CUPS_SERVERBIN", "/usr/lib/cups");
  set("CUPS_DATADIR", "/usr/share/cups");
  set("CUPS_FILETYPE", "document");
  set("PRINTER_STATE_REASONS", "none");
  if (!getenv("LANG")) set("LANG", "en_US.UTF-8");
  if (ppd) set("PPD", ppd);
  bool finalTypeSet = false;
  for (const EnvOp &op : gEnvOps) {
    if (op.name == "FINAL_CONTENT_TYPE") finalTypeSet = true;
    // Keeps the two variables consistent: env PRINTER lab also gives
    // FINAL_CONTENT_TYPE=printer/lab. Once a scenario line has set or unset FINAL_CONTENT_TYPE,
    // that choice stands and a later PRINTER no longer touches it.
    if (op.name == "PRINTER" && !op.unset && !finalTypeSet)
      set("FINAL_CONTENT_TYPE", "printer/" + op.value);
    if (op.unset) {
      env.erase(std::remove_if(env.begin(), env.end(),
                               [&op](const std::pair<std::string, std::string> &e) {
                                 return e.first == op.name;
                               }),
                env.end());
    } else {
      set(op.name, op.value);
    }
  }
  std::vector<std::string> out;
  for (const auto &e : env)
    out.push_back(e.first + "=" + e.second);
  return out;
}

[[noreturn]] static void usage(int status) {
  fputs(kUsage, status ? stderr : stdout);
  exit(status);
}

int main(int argc, char *argv[]) {
  const char *scenario = nullptr, *input = nullptr, *outPath = nullptr, *errPath = nullptr,
             *logPath = nullptr, *ppd = nullptr;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    const char *opt = argv[i];
    if (strcmp(opt, "-h") == 0 || strcmp(opt, "--help") == 0) usage(0);
    // Each option is exactly one letter and needs a value after it, so combined or attached forms
    // are refused. The value is consumed by the increment below, which is why "-l -" works
    // although its value starts with a dash.
    if (opt[0] != '-' || strlen(opt) != 2 || !strchr("sioelP", opt[1]) || i + 1 >= argc) {
      fprintf(stderr, "kvdevsim: bad option %s\n", opt);
      usage(kSimFailure);
    }
    const char *value = argv[++i];
    switch (opt[1]) {
    case 's':
      scenario = value;
      break;
    case 'i':
      input = value;
      break;
    case 'o':
      outPath = value;
      break;
    case 'e':
      errPath = value;
      break;
    case 'l':
      logPath = value;
      break;
    case 'P':
      ppd = value;
      break;
    }
  }
  int nargs = argc - i - 1;
  // The count includes FILTER, so 6 means the five usual arguments and 7 adds a file. Without
  // "--", i has reached argc and the first test catches it.
  if (i >= argc || nargs < 6 || nargs > 7) {
    fputs("kvdevsim: give -- FILTER job-id user title copies options [file]\n", stderr);
    usage(kSimFailure);
  }
  char **filterArgs = argv + i + 1;
  // Runs before the output files are opened with O_TRUNC, so a mistake in the scenario leaves
  // earlier recordings intact.
  if (scenario) readScenario(scenario);

  // Every descriptor kvdevsim keeps sits above 20 so that 3 and 4 are free
  // for libcups' back-end calls once the filter runs.
  if (logPath && strcmp(logPath, "-") != 0) {
    int fd = openOutput(logPath);
    gLog = fdopen(fd, "w");
    if (!gLog) fail("cannot open the log: %s", strerror(errno));
  } else if (logPath) {
    gLog = stderr;
  }
  // Line buffering puts each event into the file as it happens, so the log can be followed during
  // a run and nothing is waiting in the buffer at the fork to be written twice.
  if (gLog) setvbuf(gLog, nullptr, _IOLBF, 0);
  gOutFile = openOutput(outPath);
  gErrFile = openOutput(errPath);
  if (input) {
    gRasterIn = open(input, O_RDONLY);
    if (gRasterIn < 0) fail("cannot open %s: %s", input, strerror(errno));
    gRasterIn = high(gRasterIn);
    struct stat st;
    // Pacing needs the total in advance, which only a regular file gives; for a FIFO or device the
    // size stays -1.
    if (fstat(gRasterIn, &st) == 0 && S_ISREG(st.st_mode)) gRasterSize = st.st_size;
  }

  int in[2], out[2], err[2], bc[2], sc[2];
  if (pipe(in) || pipe(out) || pipe(err) || pipe(bc) || pipe(gSelfPipe) ||
      socketpair(AF_LOCAL, SOCK_STREAM, 0, sc))
    fail("cannot make pipes: %s", strerror(errno));
  // Pipes made here could occupy 3 and 4 themselves; moving both ends up prevents a later dup2
  // from overwriting a descriptor that is still needed.
  for (int *pair : {in, out, err, bc, sc, gSelfPipe}) {
    pair[0] = high(pair[0]);
    pair[1] = high(pair[1]);
  }
  nonBlocking(gSelfPipe[0]);
  nonBlocking(gSelfPipe[1]);

  std::vector<std::string> env = filterEnvironment(ppd);
  std::vector<char *> envp;
  // Stands in when the scenario has unset PRINTER; otherwise argv[0] follows the variable's final
  // value.
  std::string queue = "kvtest";
  for (std::string &e : env) {
    envp.push_back(&e[0]);
    if (e.compare(0, 8, "PRINTER=") == 0) queue = e.substr(8);
  }
  envp.push_back(nullptr);
  // cupsd passes the queue name as argv[0].
  std::vector<char *> fargv;
  fargv.push_back(&queue[0]);
  // Index 0 is the path used for execve and is not passed on, since the queue name has taken its
  // place.
  for (int k = 1; k <= nargs - 1; k++)
    fargv.push_back(filterArgs[k]);
  fargv.push_back(nullptr);

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // SA_NOCLDSTOP avoids wake-ups when the filter is merely stopped. SA_RESTART spares other calls
  // an EINTR; poll is interrupted regardless, and the loop allows for that.
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A filter that closes a pipe early is a normal case here. Ignoring the signal turns it into an
  // EPIPE from write instead of the end of kvdevsim.
  signal(SIGPIPE, SIG_IGN);

  clock_gettime(CLOCK_MONOTONIC, &gStart);
  // Until the child has dropped our handlers, a signal sent to it (an early
  // "at T signal") would run onSignal there and be lost: keep signals
  // pending over the fork.
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &saved);
  gChild = fork();
  if (gChild < 0) fail("cannot fork: %s", strerror(errno));
  if (gChild == 0) {
    // cupsd starts filters with default signal handling; a signal that came
    // meanwhile acts as soon as the mask is cleared, as it would on a
    // filter that has not installed its handlers yet.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across an exec, so without this loop the filter would start
    // with SIGPIPE ignored. The call fails for KILL and STOP, which have the default action
    // anyway.
    for (int s = 1; s < NSIG; s++)
      sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    dup2(bc[0], 3);
    dup2(sc[1], 4);
    long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    // Close-on-exec covers kvdevsim's own descriptors; this also removes those it inherited from
    // its caller, such as pipes whose open copies could delay someone else's EOF.
    for (int fd = 5; fd < limit; fd++)
      close(fd);
    // execve does not search PATH, so FILTER has to be a path.
    execve(filterArgs[0], fargv.data(), envp.data());
    // Descriptor 2 is already the pipe here, so this message shows up in the log and in the stderr
    // file like output of the filter. _exit then avoids running the parent's exit handlers and
    // flushing its buffers a second time.
    fprintf(stderr, "kvdevsim: cannot run %s: %s\n", filterArgs[0], strerror(errno));
    _exit(127);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);

  // The back-end ends go to 3 and 4, where libcups looks for them.
  if (dup2(bc[1], 3) < 0 || dup2(sc[0], 4) < 0) fail("cannot set up 3 and 4: %s", strerror(errno));
  // The filter's ends have to go: an open out[1] or err[1] would keep EOF from arriving, and an
  // open in[0] or bc[0] would hide that the filter has closed its side. The back-end ends live on
  // as 3 and 4.
  for (int fd : {in[0], out[1], err[1], bc[0], sc[1], bc[1], sc[0]})
    close(fd);
  gStdinW = in[1];
  gOutR = out[0];
  gErrR = err[0];
  nonBlocking(gStdinW);
  nonBlocking(gOutR);
  nonBlocking(gErrR);

  if (gLog) {
    std::string args;
    for (int k = 0; k < nargs; k++)
      args += std::string(k ? " " : "") + filterArgs[k];
    logEvent("start %s", escape(args, false).c_str());
  }
  if (gRasterIn < 0) {
    if (!gRasterHold) closeStdin(nullptr);
  } else if (gRasterTime > 0 && gRasterSize < 0) {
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
      // A process started by the filter may have inherited the pipes and keep them open, so
      // waiting for EOF alone could last for ever. The deadline bounds it.
      if ((gOutR < 0 && gErrR < 0) || t >= drainUntil) break;
      if (next < 0 || drainUntil < next) next = drainUntil;
    }

    enum Role { kSelf, kOut, kErr, kSide, kBack, kStdin };
    // Six entries are enough because each role is added at most once per turn.
    struct pollfd fds[6];
    Role roles[6];
    int nfds = 0;
    auto add = [&](int fd, short events, Role role) {
      fds[nfds].fd = fd;
      fds[nfds].events = events;
      fds[nfds].revents = 0;
      roles[nfds++] = role;
    };
    add(gSelfPipe[0], POLLIN, kSelf);
    // With no allowance left the pipe must stay out of the set: unread data would make poll return
    // immediately, and the loop would spin until the next piece is due.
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
        // Emptied completely, since several signals may have left a byte each; the read end is
        // non-blocking, so the loop ends once nothing is left.
        while (read(gSelfPipe[0], junk, sizeof(junk)) > 0) {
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
      // Cleared before the signal is sent, so one that arrives after this point is kept for the
      // next turn.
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
      // The raster file is still open only if feeding had not finished, so a filter that ended
      // after reading everything is not reported as cut.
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

  // close can report a write error that the system had postponed, so its result is checked before
  // the recording counts as complete.
  if (gOutFile >= 0 && close(gOutFile) < 0) fail("cannot write the stdout file");
  if (gErrFile >= 0 && close(gErrFile) < 0) fail("cannot write the stderr file");
  if (gLog && gLog != stderr) fclose(gLog);
  // Uses the shell's convention: a filter killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(gChildStatus)) return 128 + WTERMSIG(gChildStatus);
  return WEXITSTATUS(gChildStatus);
}
