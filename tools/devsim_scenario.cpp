// kvdevsim's scenario reader: one directive a line, each directive a row of
// kDirectives with the function that reads its arguments.
#include "devsim_scenario.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

const char *const kStatusNames[8] = {"NONE",        "OK",          "IO_ERROR", "TIMEOUT",
                                     "NO_RESPONSE", "BAD_MESSAGE", "TOO_BIG",  "NOT_IMPLEMENTED"};

namespace {

struct SignalName {
  const char *name;
  int sig;
};
const SignalName kSignals[] = {{"TERM", SIGTERM}, {"INT", SIGINT},   {"KILL", SIGKILL},
                               {"HUP", SIGHUP},   {"QUIT", SIGQUIT}, {"USR1", SIGUSR1},
                               {"USR2", SIGUSR2}};

} // namespace

std::string signalName(int sig) {
  for (const SignalName &s : kSignals)
    if (s.sig == sig) return s.name;
  return std::to_string(sig);
}

std::string oidKey(const std::string &oid) {
  return !oid.empty() && oid[0] == '.' ? oid.substr(1) : oid;
}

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
    p += 2;
    break;
  }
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
  const char *end = p + strlen(p);
  while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
    end--;
  std::string raw(p, end);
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
  if (*end || errno || !(v >= 0) || v > 1e6) return false;
  *value = v;
  return true;
}

static bool integer(const std::string &text, long low, long high, long *value) {
  if (text.empty()) return false;
  char *end;
  errno = 0;
  long v = strtol(text.c_str(), &end, 0);
  if (*end || errno || v < low || v > high) return false;
  *value = v;
  return true;
}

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

static bool snmpValueFits(const std::string &oid, const std::string &value) {
  // The answer is ".OID\0VALUE" in one side-channel message.
  return oid.size() + 2 + value.size() <= kMaxSideData;
}

// ---------------------------------------------------------------------------
// Directives.

namespace {

// The line being read: what is left of its text, the directive's name and,
// after "at T", its time.
struct Line {
  const char *p;
  std::string name;
  double at;
  Scenario &sc;
  std::string err;
};

// Reads a directive's arguments and applies it; an error text or "".
using Handler = std::string (*)(Line &);

TimedEvent timedEvent(const Line &l, EventKind kind) {
  TimedEvent ev;
  ev.at = l.at;
  ev.kind = kind;
  return ev;
}

// SNMP answers, for snmp and snmp-status lines with and without "at T".
using AnswerReader = std::string (*)(Line &, std::string *oid, SnmpAnswer *answer);

std::string snmpValue(Line &l, std::string *oid, SnmpAnswer *answer) {
  if (!word(l.p, *oid, l.err)) return l.err.empty() ? l.name + " needs an OID" : l.err;
  *oid = oidKey(*oid);
  if (!rest(l.p, answer->value, l.err) && !l.err.empty()) return l.err;
  if (!snmpValueFits(*oid, answer->value)) return "SNMP value too long";
  return "";
}

std::string snmpStatus(Line &l, std::string *oid, SnmpAnswer *answer) {
  if (!word(l.p, *oid, l.err)) return l.err.empty() ? l.name + " needs an OID" : l.err;
  *oid = oidKey(*oid);
  std::string n;
  if (!word(l.p, n, l.err) || !status(n, &answer->status)) return "snmp-status needs a status";
  return "";
}

template <AnswerReader read> std::string setupSnmp(Line &l) {
  std::string oid;
  SnmpAnswer answer{CUPS_SC_STATUS_OK, ""};
  std::string err = read(l, &oid, &answer);
  if (err.empty()) l.sc.oids[oid].answers.push_back(answer);
  return err;
}

// Lines with the same T and OID make one sequence.
template <AnswerReader read> std::string atSnmp(Line &l) {
  TimedEvent ev = timedEvent(l, kSnmpSet);
  SnmpAnswer answer{CUPS_SC_STATUS_OK, ""};
  std::string err = read(l, &ev.oid, &answer);
  if (!err.empty()) return err;
  std::vector<TimedEvent> &events = l.sc.events;
  if (!events.empty() && events.back().kind == kSnmpSet && events.back().at == ev.at &&
      events.back().oid == ev.oid) {
    events.back().answers.push_back(answer);
  } else {
    ev.answers.push_back(answer);
    events.push_back(ev);
  }
  return "";
}

std::string atBackChannel(Line &l) {
  TimedEvent ev = timedEvent(l, kBackChannel);
  if (!rest(l.p, ev.data, l.err)) return l.err.empty() ? "backchannel needs DATA" : l.err;
  l.sc.events.push_back(ev);
  return "";
}

std::string atSignal(Line &l) {
  std::string a;
  if (!word(l.p, a, l.err)) return "signal needs a name";
  TimedEvent ev = timedEvent(l, kSignal);
  std::string n = strncasecmp(a.c_str(), "SIG", 3) == 0 ? a.substr(3) : a;
  for (const SignalName &s : kSignals)
    if (strcasecmp(n.c_str(), s.name) == 0) ev.sig = s.sig;
  if (!ev.sig) return "unknown signal " + a;
  l.sc.events.push_back(ev);
  return "";
}

std::string atCloseBackChannel(Line &l) {
  l.sc.events.push_back(timedEvent(l, kCloseBackChannel));
  return "";
}

std::string env(Line &l) {
  std::string a, b;
  if (!word(l.p, a, l.err) || a.empty() || a.find('=') != std::string::npos)
    return l.err.empty() ? "env needs NAME" : l.err;
  if (!rest(l.p, b, l.err) && !l.err.empty()) return l.err;
  l.sc.envOps.push_back({a, b, false});
  return "";
}

std::string unset(Line &l) {
  std::string a;
  if (!word(l.p, a, l.err) || a.empty()) return l.err.empty() ? "unset needs NAME" : l.err;
  l.sc.envOps.push_back({a, "", true});
  return "";
}

std::string deviceId(Line &l) {
  if (!rest(l.p, l.sc.deviceId, l.err) && !l.err.empty()) return l.err;
  return "";
}

std::string bidi(Line &l) {
  std::string a, b;
  long n;
  if (!word(l.p, a, l.err)) return l.err.empty() ? "bidi needs BYTE, status N or silent" : l.err;
  if (a == "silent") {
    l.sc.bidiMode = kBidiSilent;
  } else if (a == "status") {
    cups_sc_status_t st;
    if (!word(l.p, b, l.err) || !status(b, &st)) return "bidi status needs a status";
    l.sc.bidiMode = kBidiStatus;
    l.sc.bidiValue = st;
  } else if (integer(a, 0, 255, &n)) {
    l.sc.bidiMode = kBidiByte;
    l.sc.bidiValue = static_cast<int>(n);
  } else {
    return "bidi needs BYTE (0-255), status N or silent";
  }
  return "";
}

std::string snmpDelay(Line &l) {
  std::string a, b;
  double d;
  if (!word(l.p, a, l.err) || !word(l.p, b, l.err) || !seconds(b, &d))
    return "snmp-delay needs OID SECONDS";
  l.sc.oids[oidKey(a)].delay = d;
  return "";
}

std::string snmpDefault(Line &l) {
  static const struct {
    const char *name;
    SnmpDefault mode;
  } kModes[] = {{"empty", kDefaultEmpty},
                {"notimpl", kDefaultNotImpl},
                {"timeout", kDefaultTimeout},
                {"silent", kDefaultSilent}};
  std::string a;
  if (word(l.p, a, l.err))
    for (const auto &m : kModes)
      if (a == m.name) {
        l.sc.snmpDefault = m.mode;
        return "";
      }
  return "snmp-default needs empty, notimpl, timeout or silent";
}

std::string pjlOn(Line &l) {
  std::string a, b;
  if (!word(l.p, a, l.err) || a.empty()) return l.err.empty() ? "pjl-on needs PREFIX DATA" : l.err;
  if (a.size() >= kMaxLine) return "pjl-on prefix too long";
  if (!rest(l.p, b, l.err)) return l.err.empty() ? "pjl-on needs DATA" : l.err;
  l.sc.rules.push_back({a, b, l.sc.pjlDelay});
  return "";
}

std::string pjlDelay(Line &l) {
  std::string a;
  if (!word(l.p, a, l.err) || !seconds(a, &l.sc.pjlDelay)) return "pjl-delay needs SECONDS";
  return "";
}

std::string rasterTime(Line &l) {
  std::string a;
  if (!word(l.p, a, l.err) || !seconds(a, &l.sc.rasterTime)) return "raster-time needs SECONDS";
  return "";
}

std::string rasterHold(Line &l) {
  l.sc.rasterHold = true;
  return "";
}

std::string bytes(Line &l, long *n) {
  std::string a;
  if (!word(l.p, a, l.err) || !integer(a, 1, LONG_MAX, n))
    return l.name + " needs BYTES (1 or more)";
  return "";
}

std::string stdoutRate(Line &l) {
  long n = 0;
  std::string err = bytes(l, &n);
  if (err.empty()) l.sc.outRate = static_cast<double>(n);
  return err;
}

std::string stdoutClose(Line &l) {
  long n = 0;
  std::string err = bytes(l, &n);
  if (err.empty()) l.sc.outCloseAt = n;
  return err;
}

std::string backChannelFlood(Line &l) {
  std::string a;
  if (!word(l.p, a, l.err) || !seconds(a, &l.sc.floodEvery))
    return "backchannel-flood needs SECONDS DATA";
  if (!rest(l.p, l.sc.floodData, l.err) || l.sc.floodData.empty())
    return l.err.empty() ? "backchannel-flood needs DATA" : l.err;
  l.sc.flood = true;
  return "";
}

// Each directive once; `timed` ones come after "at T". A handler reads its
// arguments up to a last one that is the rest of the line or up to the end
// of its fixed ones: nothing may follow either (checked in parseLine).
struct Directive {
  const char *name;
  bool timed;
  Handler handle;
};

const Directive kDirectives[] = {
    {"env", false, env},
    {"unset", false, unset},
    {"device-id", false, deviceId},
    {"bidi", false, bidi},
    {"snmp", false, setupSnmp<snmpValue>},
    {"snmp-status", false, setupSnmp<snmpStatus>},
    {"snmp-delay", false, snmpDelay},
    {"snmp-default", false, snmpDefault},
    {"pjl-on", false, pjlOn},
    {"pjl-delay", false, pjlDelay},
    {"raster-time", false, rasterTime},
    {"raster-hold", false, rasterHold},
    {"stdout-rate", false, stdoutRate},
    {"stdout-close", false, stdoutClose},
    {"backchannel-flood", false, backChannelFlood},
    {"backchannel", true, atBackChannel},
    {"snmp", true, atSnmp<snmpValue>},
    {"snmp-status", true, atSnmp<snmpStatus>},
    {"signal", true, atSignal},
    {"closebackchannel", true, atCloseBackChannel},
};

// Parses one scenario line into sc; returns an error text or "".
std::string parseLine(const char *text, Scenario &sc) {
  Line l{text, "", -1, sc, ""};
  skipBlanks(l.p);
  if (*l.p == '#') return "";
  if (!word(l.p, l.name, l.err)) return l.err;
  if (l.name == "at") {
    std::string t;
    if (!word(l.p, t, l.err) || !seconds(t, &l.at))
      return l.err.empty() ? "at needs SECONDS" : l.err;
    if (!word(l.p, l.name, l.err)) return l.err.empty() ? "at needs a directive" : l.err;
  }
  bool timed = l.at >= 0;
  const Directive *d = nullptr;
  for (const Directive &row : kDirectives)
    if (row.timed == timed && l.name == row.name) d = &row;
  if (!d) return (timed ? "at does not take " : "unknown directive ") + l.name;
  std::string err = d->handle(l);
  if (!err.empty()) return err;
  std::string extra;
  if (word(l.p, extra, l.err)) return "unexpected \"" + extra + "\" after " + l.name;
  return l.err;
}

} // namespace

bool readScenario(const char *path, Scenario *scenario, std::string *error) {
  error->clear();
  FILE *f = fopen(path, "r");
  if (!f) {
    *error = std::string("cannot open scenario ") + path + ": " + strerror(errno);
    return false;
  }
  char *line = nullptr;
  size_t cap = 0;
  ssize_t len;
  int number = 0;
  while (error->empty() && (len = getline(&line, &cap, f)) >= 0) {
    number++;
    std::string where = std::string(path) + ":" + std::to_string(number) + ": ";
    if (static_cast<size_t>(len) != strlen(line)) {
      *error = where + "NUL byte in line";
      break;
    }
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
      line[--len] = '\0';
    std::string err = parseLine(line, *scenario);
    if (!err.empty()) *error = where + err;
  }
  free(line);
  fclose(f);
  std::stable_sort(scenario->events.begin(), scenario->events.end(),
                   [](const TimedEvent &x, const TimedEvent &y) { return x.at < y.at; });
  return error->empty();
}
