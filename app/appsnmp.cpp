/*
 * Asks a network device's SNMP agent for single values and builds a supplies list out of many such
 * questions. AppSnmpSupplies calls getText and getInt for each table column, and these go through
 * AppSnmpGet, which checks host and OID, opens a session for that one question, sends it and waits
 * in short slices. The library hands the reply to onResponse, which fills an Answer on the waiting
 * caller's stack, so the session must be closed before that caller returns. The one-time library
 * start-up is the only state shared between calls, and it has to come before the first session.
 */
#include "app/appsnmp.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/select.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "platform/clock.h"

// The whole variable must be a number from 1 to 65535: "1161" is used, while "1161x", "0" and
// "70000" all fall back to 161.
int AppSnmpPort() {
  const char *env = getenv("KV_SNMP_PORT");
  if (env && *env) {
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older error would otherwise reject
    // a good port.
    errno = 0;
    long port = strtol(env, &end, 10);
    if (errno == 0 && end && *end == '\0' && port > 0 && port < 65536)
      return static_cast<int>(port);
  }
  return 161;
}

bool AppSnmpHostIsSafe(const char *host) {
  // The length limit also keeps the peer name whole: "udp6:[", 255 characters, "]:" and a
  // five-digit port make 268 bytes, which fits the 300-byte buffer in AppSnmpGet.
  if (!host || !*host || strlen(host) > 255) return false;
  const char *p = host;
  size_t n = strlen(host);
  // "[::1]": the brackets of an IPv6 literal, nothing else.
  if (*p == '[') {
    if (n < 3 || host[n - 1] != ']') return false;
    p++;
    n -= 2;
  }
  // A ':' makes it an IPv6 literal: hex digits, ':' and '.' only, so that
  // nothing before a ':' can pass for a transport ("tcp:", "unix:").
  bool v6 = memchr(p, ':', n) != nullptr;
  // Brackets are for IPv6 only, so "[printer]" is refused although "printer" alone passes.
  if (*host == '[' && !v6) return false;
  for (size_t i = 0; i < n; i++) {
    char c = p[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    bool ok = v6 ? hex || c == ':' || c == '.'
                 : (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

static pthread_once_t gInitOnce = PTHREAD_ONCE_INIT;

// No configuration files, no persistent state, no MIB files: every OID here
// is numeric. The library's own start-up is not thread-safe, so it runs once.
static void initLibrary() {
  // The switches are set before the first session call, so they are in force by the time the
  // library starts up. The dummy session is never opened and needs no close.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_session dummy;
  snmp_sess_init(&dummy);
}

// "1.3.6.1..." (a leading dot allowed) into name; false for anything else.
static bool parseOid(const char *text, oid *name, size_t *length) {
  if (!text) return false;
  if (*text == '.') text++;
  size_t n = 0;
  while (*text) {
    // A digit must start every arc, which refuses "1..3" as well as letters; the count check keeps
    // name within MAX_OID_LEN.
    if (*text < '0' || *text > '9' || n >= MAX_OID_LEN) return false;
    uint64_t arc = 0;
    while (*text >= '0' && *text <= '9') {
      arc = arc * 10 + static_cast<uint64_t>(*text - '0');
      // Checked after each digit, so arc cannot wrap its 64 bits however long the number is:
      // 4294967295 passes and 4294967296 fails.
      if (arc > 0xffffffffu) return false;
      text++;
    }
    name[n++] = static_cast<oid>(arc);
    if (*text == '.') {
      text++;
      // A trailing dot, as in "1.3.", is refused.
      if (!*text) return false;
    } else if (*text) {
      return false;
    }
  }
  *length = n;
  return n >= 2;
}

namespace {
struct Answer {
  bool done;
  AppSnmpResult result;
  char *value;
  int size;
  int length;
};
} // namespace

// Cuts the data to the caller's buffer and adds no terminator; callers that want a C string keep
// one byte spare.
static void copyValue(Answer *a, const void *data, size_t n) {
  if (n > static_cast<size_t>(a->size)) n = static_cast<size_t>(a->size);
  if (n > 0) memcpy(a->value, data, n);
  a->length = static_cast<int>(n);
}

static int onResponse(int op, netsnmp_session *, int, netsnmp_pdu *pdu, void *magic) {
  Answer *a = static_cast<Answer *>(magic);
  // Other events, such as a library time-out, leave done false, so the wait in AppSnmpGet runs on
  // to its own deadline.
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pdu) return 1;
  a->done = true;
  netsnmp_variable_list *v = pdu->variables;
  if (pdu->errstat != SNMP_ERR_NOERROR || !v) {
    a->result = kAppSnmpNoObject;
    return 1;
  }
  char text[32];
  switch (v->type) {
  case ASN_INTEGER:
    snprintf(text, sizeof(text), "%ld", *v->val.integer);
    copyValue(a, text, strlen(text));
    break;
  case ASN_COUNTER:
  case ASN_GAUGE:
  case ASN_TIMETICKS:
  case ASN_UINTEGER:
    // These types are unsigned 32-bit, but the library stores them in a long. The mask drops any
    // sign extension, so a stored -1 prints as 4294967295.
    snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(*v->val.integer) & 0xffffffffUL);
    copyValue(a, text, strlen(text));
    break;
  case ASN_OCTET_STR:
    copyValue(a, v->val.string, v->val_len);
    break;
  default:
    // No value (SNMPv1 has no exceptions, but an agent may send NULL).
    a->result = kAppSnmpNoObject;
    return 1;
  }
  a->result = kAppSnmpOk;
  return 1;
}

AppSnmpResult AppSnmpGet(const char *host, const char *oidText, char *value, int *length,
                         double timeout, AppSnmpCancelled cancelled, void *context) {
  // The size is taken before length is zeroed, so every failure returns a length of 0.
  int size = *length;
  *length = 0;
  oid name[MAX_OID_LEN];
  size_t nameLength = 0;
  if (size < 0 || !AppSnmpHostIsSafe(host) || !parseOid(oidText, name, &nameLength))
    return kAppSnmpBadRequest;
  pthread_once(&gInitOnce, initLibrary);

  // The host passed the check above, so the peer name says nothing else than
  // "this host, this port, over UDP".
  char peer[300];
  bool v6 = host[0] == '[' || strchr(host, ':');
  if (host[0] == '[')
    snprintf(peer, sizeof(peer), "udp6:%s:%d", host, AppSnmpPort());
  else if (v6)
    snprintf(peer, sizeof(peer), "udp6:[%s]:%d", host, AppSnmpPort());
  else
    snprintf(peer, sizeof(peer), "udp:%s:%d", host, AppSnmpPort());

  netsnmp_session settings;
  snmp_sess_init(&settings);
  settings.version = SNMP_VERSION_1;
  static char community[] = "public";
  settings.community = reinterpret_cast<u_char *>(community);
  settings.community_len = strlen(community);
  settings.peername = peer;
  // One datagram per question: a lost packet shows up as a time-out, and asking again is up to the
  // caller.
  settings.retries = 0;
  // The wait below keeps its own deadline; the library's must not come first.
  settings.timeout = 60L * 1000000L;
  void *session = snmp_sess_open(&settings);
  if (!session) return kAppSnmpBadRequest;

  Answer answer = {false, kAppSnmpTimeout, value, size, 0};
  netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
  snmp_add_null_var(pdu, name, nameLength);
  // The library owns the PDU once it is sent; a return of 0 means it was not, so it is freed here.
  if (snmp_sess_async_send(session, pdu, onResponse, &answer) == 0) {
    snmp_free_pdu(pdu);
    snmp_sess_close(session);
    return kAppSnmpTimeout;
  }

  double deadline = PlatformMonotonicSeconds() + (timeout > 0 ? timeout : 0);
  while (!answer.done) {
    if (cancelled && cancelled(context)) break;
    double left = deadline - PlatformMonotonicSeconds();
    if (left <= 0) break;
    // Short slices let cancelled be asked often: with 0.25 s left the waits are about 0.1, 0.1 and
    // 0.05 s. The cap also keeps tv_usec below the million that select requires.
    if (left > 0.1) left = 0.1;
    int fds = 0, block = 1;
    fd_set set;
    FD_ZERO(&set);
    struct timeval tv = {0, 0};
    snmp_sess_select_info(session, &fds, &set, &tv, &block);
    // snmp_sess_select_info may have put the library's own time-out into tv; the slice replaces
    // it.
    tv.tv_sec = 0;
    tv.tv_usec = static_cast<suseconds_t>(left * 1e6);
    int r = select(fds, &set, nullptr, nullptr, &tv);
    if (r > 0)
      snmp_sess_read(session, &set);
    else if (r < 0 && errno != EINTR)
      break;
  }
  // Closing drops the outstanding request, so a late reply cannot write to answer after this
  // function has returned.
  snmp_sess_close(session);
  if (answer.done && answer.result == kAppSnmpOk) *length = answer.length;
  return answer.done ? answer.result : kAppSnmpTimeout;
}

// An integer object; fallback when it is missing or not a number.
static int getInt(const char *host, const char *oidText, double timeout, int fallback) {
  char text[64];
  int length = sizeof(text) - 1;
  if (AppSnmpGet(host, oidText, text, &length, timeout, nullptr, nullptr) != kAppSnmpOk)
    return fallback;
  text[length] = '\0';
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  // Leading digits are enough for a value; text without any, or an empty string, gives the
  // fallback.
  return end != text ? static_cast<int>(v) : fallback;
}

static bool getText(const char *host, const char *oidText, double timeout, char *out, size_t size) {
  // One byte is held back for the terminator.
  int length = static_cast<int>(size) - 1;
  if (AppSnmpGet(host, oidText, out, &length, timeout, nullptr, nullptr) != kAppSnmpOk)
    return false;
  out[length] = '\0';
  // Shown on a web page and in IPP text: no control bytes.
  for (char *p = out; *p; p++)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = ' ';
  return true;
}

int AppSnmpSupplies(const char *host, AppSnmpSupply *supplies, int max, double timeout) {
  // prtMarkerSuppliesEntry and prtMarkerColorantValue, device 1.
  static const char kEntry[] = "1.3.6.1.2.1.43.11.1.1";
  static const char kColorant[] = "1.3.6.1.2.1.43.12.1.1.4.1";
  int count = 0;
  // Rows are taken to be numbered from 1 without gaps: the first index without a description ends
  // the walk. A silent device therefore costs one wait, not one for every column of every row.
  for (int index = 1; index <= max; index++) {
    AppSnmpSupply &s = supplies[count];
    char oidText[96];
    snprintf(oidText, sizeof(oidText), "%s.6.1.%d", kEntry, index);
    if (!getText(host, oidText, timeout, s.description, sizeof(s.description))) break;
    snprintf(oidText, sizeof(oidText), "%s.5.1.%d", kEntry, index);
    // A missing column does not drop the supply; it gets type 1 (other), -2 (unknown) for capacity
    // and level, or no colorant.
    s.type = getInt(host, oidText, timeout, 1);
    snprintf(oidText, sizeof(oidText), "%s.8.1.%d", kEntry, index);
    s.maxCapacity = getInt(host, oidText, timeout, -2);
    snprintf(oidText, sizeof(oidText), "%s.9.1.%d", kEntry, index);
    s.level = getInt(host, oidText, timeout, -2);
    snprintf(oidText, sizeof(oidText), "%s.3.1.%d", kEntry, index);
    s.colorantIndex = getInt(host, oidText, timeout, 0);
    s.color[0] = '\0';
    if (s.colorantIndex > 0) {
      snprintf(oidText, sizeof(oidText), "%s.%d", kColorant, s.colorantIndex);
      if (!getText(host, oidText, timeout, s.color, sizeof(s.color))) s.color[0] = '\0';
    }
    count++;
  }
  return count;
}
