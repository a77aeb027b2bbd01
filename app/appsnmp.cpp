#include "app/appsnmp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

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

// Agents that left a question unanswered, by peer (address and port), with
// when that was found: each question to them would cost its whole wait (a
// job asks twice, a server at start once per printer). They are asked
// again once every gSilentRecheck seconds, one question at a time.
static std::mutex gSilentLock;
static std::map<std::string, double> gSilent; // guarded by gSilentLock
static double gSilentRecheck = -1;            // guarded by gSilentLock; -1: not yet read

// KV_SNMP_SILENT_RECHECK (seconds) where tests need every question to wait
// as it did before; else kAppSnmpSilentRecheck.
static double silentRecheck() {
  if (gSilentRecheck < 0) {
    gSilentRecheck = kAppSnmpSilentRecheck;
    const char *env = getenv("KV_SNMP_SILENT_RECHECK");
    char *end = nullptr;
    double value = env && *env ? strtod(env, &end) : -1;
    if (end && *end == '\0' && value >= 0 && value <= kAppSnmpSilentRecheck) gSilentRecheck = value;
  }
  return gSilentRecheck;
}

// True when peer is known not to answer and is not due to be asked again.
// A peer that is due gets this one question; the others in the meantime
// are still answered "no answer" at once.
static bool skipSilent(const std::string &peer) {
  std::lock_guard<std::mutex> lock(gSilentLock);
  auto found = gSilent.find(peer);
  if (found == gSilent.end()) return false;
  double now = PlatformMonotonicSeconds();
  if (now - found->second < silentRecheck()) return true;
  found->second = now;
  return false;
}

static void noteSilent(const std::string &peer, bool silent) {
  std::lock_guard<std::mutex> lock(gSilentLock);
  if (silent)
    gSilent[peer] = PlatformMonotonicSeconds();
  else
    gSilent.erase(peer);
}

static pthread_once_t gInitOnce = PTHREAD_ONCE_INIT;

// net-snmp is built without its own locks here (no NETSNMP_REENTRANT): its
// request and session counters and its statistics are plain globals. So
// every call into it holds this lock; the waits for an answer do not.
static std::mutex gLibraryLock;

// No configuration files, no persistent state, no MIB files: every OID here
// is numeric. The library's own start-up is not thread-safe, so it runs once.
static void initLibrary() {
  std::lock_guard<std::mutex> lock(gLibraryLock);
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

// name as "1.3.6..." (".1.3.6..." with leadingDot) into text; false when it
// does not fit.
static bool formatOid(const oid *name, size_t length, bool leadingDot, char *text, size_t size) {
  if (size == 0) return false;
  text[0] = '\0';
  size_t used = 0;
  for (size_t i = 0; i < length; i++) {
    int n = snprintf(text + used, size - used, (i == 0 && !leadingDot) ? "%lu" : ".%lu",
                     static_cast<unsigned long>(name[i]));
    if (n < 0 || static_cast<size_t>(n) >= size - used) return false;
    used += static_cast<size_t>(n);
  }
  return true;
}

// The peer name of host's address in numbers, so that opening the session
// looks nothing up while the library lock is held. A name is looked up as
// IPv4 ("udp:" peers are), an IPv6 literal stays one.
static bool peerName(const char *host, char *peer, size_t size) {
  char bare[256];
  size_t n = strlen(host);
  if (host[0] == '[') {
    host++;
    n -= 2;
  }
  if (n >= sizeof(bare)) return false;
  memcpy(bare, host, n);
  bare[n] = '\0';
  bool v6 = strchr(bare, ':') != nullptr;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = v6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  if (v6) hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo *list = nullptr;
  if (getaddrinfo(bare, nullptr, &hints, &list) != 0 || !list) return false;
  char address[INET6_ADDRSTRLEN];
  const void *raw =
      v6 ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(list->ai_addr)->sin6_addr)
         : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(list->ai_addr)->sin_addr);
  bool ok = inet_ntop(v6 ? AF_INET6 : AF_INET, raw, address, sizeof(address)) != nullptr;
  freeaddrinfo(list);
  if (!ok) return false;
  int w = snprintf(peer, size, v6 ? "udp6:[%s]:%d" : "udp:%s:%d", address, AppSnmpPort());
  return w > 0 && static_cast<size_t>(w) < size;
}

namespace {
struct Answer {
  bool done;
  AppSnmpResult result;
  AppSnmpType type;
  char *value;
  int size;
  int length;
  char *name; // the answer's OID as text, when asked for
  size_t nameSize;
};
} // namespace

// Cuts the data to the caller's buffer and adds no terminator; callers that want a C string keep
// one byte spare.
static void copyValue(Answer *a, const void *data, size_t n) {
  if (n > static_cast<size_t>(a->size)) n = static_cast<size_t>(a->size);
  if (n > 0) memcpy(a->value, data, n);
  a->length = static_cast<int>(n);
}

// Runs inside snmp_sess_read2, with the library lock held: it touches
// nothing but the answer.
static int onResponse(int op, netsnmp_session *, int, netsnmp_pdu *pdu, void *magic) {
  Answer *a = static_cast<Answer *>(magic);
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pdu) return 1;
  a->done = true;
  netsnmp_variable_list *v = pdu->variables;
  if (pdu->errstat != SNMP_ERR_NOERROR || !v) {
    a->result = kAppSnmpNoObject;
    return 1;
  }
  // Names are at most MAX_OID_LEN arcs, which kAppSnmpOidTextSize holds.
  if (a->name && !formatOid(v->name, v->name_length, false, a->name, a->nameSize)) {
    a->result = kAppSnmpNoObject;
    return 1;
  }
  // The texts CUPS's network back ends make of each kind.
  char text[kAppSnmpOidTextSize];
  switch (v->type) {
  case ASN_INTEGER:
    a->type = kAppSnmpTypeInteger;
    snprintf(text, sizeof(text), "%ld", *v->val.integer);
    copyValue(a, text, strlen(text));
    break;
  case ASN_COUNTER:
  case ASN_GAUGE:
  case ASN_TIMETICKS:
  case ASN_UINTEGER:
    a->type = kAppSnmpTypeUnsigned;
    snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(*v->val.integer) & 0xffffffffUL);
    copyValue(a, text, strlen(text));
    break;
  case ASN_OCTET_STR:
  case ASN_BIT_STR:
    a->type = kAppSnmpTypeString;
    copyValue(a, v->val.string, v->val_len);
    break;
  case ASN_OBJECT_ID:
    a->type = kAppSnmpTypeOid;
    if (!formatOid(v->val.objid, v->val_len / sizeof(oid), true, text, sizeof(text)))
      text[0] = '\0';
    copyValue(a, text, strlen(text));
    break;
  case ASN_IPADDRESS: {
    a->type = kAppSnmpTypeAddress;
    size_t used = 0;
    for (size_t i = 0; i < v->val_len && used + 3 <= sizeof(text); i++, used += 2)
      snprintf(text + used, sizeof(text) - used, "%02X", v->val.string[i]);
    copyValue(a, text, used);
    break;
  }
  default:
    // NULL and the kinds without a text: an empty value.
    a->type = kAppSnmpTypeNone;
    a->length = 0;
    break;
  }
  a->result = kAppSnmpOk;
  return 1;
}

// One request (GET or GET-NEXT) and the wait for its answer.
static AppSnmpResult query(int command, const char *host, const char *oidText, char *name,
                           size_t nameSize, char *value, int *length, double timeout,
                           AppSnmpCancelled cancelled, void *context, AppSnmpType *type) {
  int size = *length;
  *length = 0;
  if (type) *type = kAppSnmpTypeNone;
  oid request[MAX_OID_LEN];
  size_t requestLength = 0;
  if (size < 0 || (size > 0 && !value) || !AppSnmpHostIsSafe(host) ||
      !parseOid(oidText, request, &requestLength))
    return kAppSnmpBadRequest;
  // The host passed the check above, so the peer name says nothing else than
  // "this address, this port, over UDP".
  char peer[INET6_ADDRSTRLEN + 32];
  if (!peerName(host, peer, sizeof(peer))) return kAppSnmpTimeout;
  if (skipSilent(peer)) return kAppSnmpTimeout;
  pthread_once(&gInitOnce, initLibrary);

  Answer answer = {false, kAppSnmpTimeout, kAppSnmpTypeNone, value, size, 0, name, nameSize};
  char community[] = "public";
  void *session = nullptr;
  int sock = -1;
  {
    std::lock_guard<std::mutex> lock(gLibraryLock);
    netsnmp_session settings;
    snmp_sess_init(&settings);
    settings.version = SNMP_VERSION_1;
    settings.community = reinterpret_cast<u_char *>(community);
    settings.community_len = strlen(community);
    settings.peername = peer;
    settings.retries = 0;
    // The wait below keeps its own deadline; the library's must not come first.
    settings.timeout = 60L * 1000000L;
    session = snmp_sess_open(&settings);
    if (!session) return kAppSnmpTimeout;
    netsnmp_pdu *pdu = snmp_pdu_create(command);
    snmp_add_null_var(pdu, request, requestLength);
    netsnmp_transport *transport = snmp_sess_transport(session);
    if (transport) sock = transport->sock;
    if (sock < 0 || snmp_sess_async_send(session, pdu, onResponse, &answer) == 0) {
      snmp_free_pdu(pdu);
      snmp_sess_close(session);
      return kAppSnmpTimeout;
    }
  }

  // poll(), not select(): a busy application's descriptors may pass
  // FD_SETSIZE.
  double deadline = PlatformMonotonicSeconds() + (timeout > 0 ? timeout : 0);
  bool waitedOut = false; // the whole wait went by without an answer
  while (!answer.done) {
    if (cancelled && cancelled(context)) break;
    double left = deadline - PlatformMonotonicSeconds();
    if (left <= 0) {
      waitedOut = true;
      break;
    }
    if (left > 0.1) left = 0.1;
    struct pollfd p = {sock, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left * 1000.0 + 0.999));
    if (r > 0 && (p.revents & POLLIN)) {
      std::lock_guard<std::mutex> lock(gLibraryLock);
      netsnmp_large_fd_set set;
      netsnmp_large_fd_set_init(&set, sock + 1);
      netsnmp_large_fd_setfd(sock, &set);
      snmp_sess_read2(session, &set);
      netsnmp_large_fd_set_cleanup(&set);
    } else if (r > 0) {
      break; // the socket failed (an ICMP "port unreachable"): no agent there
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(gLibraryLock);
    snmp_sess_close(session);
  }
  // Any answer, an error too, shows an agent; a cancel or a refusal
  // (ICMP) shows nothing new, nor costs a wait.
  if (answer.done || waitedOut) noteSilent(peer, waitedOut);
  if (!answer.done) return kAppSnmpTimeout;
  if (answer.result == kAppSnmpOk) {
    *length = answer.length;
    if (type) *type = answer.type;
  }
  return answer.result;
}

bool AppSnmpAgentSilent(const char *host) {
  char peer[INET6_ADDRSTRLEN + 32];
  if (!AppSnmpHostIsSafe(host) || !peerName(host, peer, sizeof(peer))) return false;
  std::lock_guard<std::mutex> lock(gSilentLock);
  return gSilent.count(peer) != 0;
}

void AppSnmpForgetSilent(const char *host) {
  char peer[INET6_ADDRSTRLEN + 32];
  if (AppSnmpHostIsSafe(host) && peerName(host, peer, sizeof(peer))) noteSilent(peer, false);
}

void AppSnmpSetSilentRecheck(double seconds) {
  std::lock_guard<std::mutex> lock(gSilentLock);
  gSilentRecheck = seconds;
}

AppSnmpResult AppSnmpGet(const char *host, const char *oidText, char *value, int *length,
                         double timeout, AppSnmpCancelled cancelled, void *context,
                         AppSnmpType *type) {
  AppSnmpType kind = kAppSnmpTypeNone;
  AppSnmpResult r = query(SNMP_MSG_GET, host, oidText, nullptr, 0, value, length, timeout,
                          cancelled, context, &kind);
  if (type) *type = kind;
  // Callers read a value-less object as a missing one (a supply without a
  // description ends the table).
  if (r == kAppSnmpOk && kind == kAppSnmpTypeNone) return kAppSnmpNoObject;
  return r;
}

AppSnmpResult AppSnmpGetNext(const char *host, const char *oidText, char *nextOid,
                             size_t nextOidSize, char *value, int *length, double timeout,
                             AppSnmpCancelled cancelled, void *context, AppSnmpType *type) {
  if (!nextOid || nextOidSize < kAppSnmpOidTextSize) {
    *length = 0;
    if (type) *type = kAppSnmpTypeNone;
    return kAppSnmpBadRequest;
  }
  nextOid[0] = '\0';
  AppSnmpResult r = query(SNMP_MSG_GETNEXT, host, oidText, nextOid, nextOidSize, value, length,
                          timeout, cancelled, context, type);
  if (r != kAppSnmpOk) nextOid[0] = '\0';
  return r;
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
