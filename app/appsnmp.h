// SNMP questions to a network device, asked by the application itself
// (the scheduler's back ends ask them for the filter): SNMPv1 GET and
// GET-NEXT with the community "public" over UDP, and a walk of the Printer
// MIB's supplies table.
#pragma once

#include <cstddef>

// The agent's UDP port: 161, or KV_SNMP_PORT when it holds a port number
// (tests run their agent on a port of their own).
int AppSnmpPort();

// True when host is a name or address that may go into an SNMP peer name:
// a name of letters, digits, '.', '-' and '_', or an IPv6 literal (hex
// digits, ':' and '.', with or without brackets). Anything else (a '/' or
// '@' from a crafted device URI, spaces, a transport prefix such as "tcp:")
// is refused.
bool AppSnmpHostIsSafe(const char *host);

enum AppSnmpResult : int {
  kAppSnmpOk = 0,
  kAppSnmpTimeout = 1,  // no answer in time, cancelled, or the agent could not be reached
  kAppSnmpNoObject = 2, // the agent answered with an error (no such object)
  kAppSnmpBadRequest = 3,
};

// What kind of value an answer held. Its text in value is what CUPS's
// network back ends hand a filter for that kind.
enum AppSnmpType : int {
  kAppSnmpTypeNone = 0, // NULL, or a kind without a text form: empty
  kAppSnmpTypeInteger,  // INTEGER, BOOLEAN: signed decimal
  kAppSnmpTypeUnsigned, // Counter32, Gauge32, TimeTicks: unsigned decimal
  kAppSnmpTypeString,   // OCTET STRING, BIT STRING: its bytes
  kAppSnmpTypeOid,      // OBJECT IDENTIFIER: ".1.3.6..."
  kAppSnmpTypeAddress,  // IpAddress: its bytes in upper-case hex
};

// Room for the longest OID text an agent's answer can name (128 arcs of up
// to ten digits, each with its dot) and the NUL.
constexpr size_t kAppSnmpOidTextSize = 128 * 11 + 1;

// Returns true to give up waiting (a cancelled job); may be null.
typedef bool (*AppSnmpCancelled)(void *context);

// One GET of a numeric OID ("1.3.6.1...", a leading dot allowed) from
// host. *length is the size of value on entry and the length of the answer
// on return (longer answers are cut); type, when not null, receives the
// kind of the value. An answer without a value counts as no object. Waits
// at most timeout seconds, looking at cancelled every 100 ms. Safe to call
// from several threads at once.
AppSnmpResult AppSnmpGet(const char *host, const char *oid, char *value, int *length,
                         double timeout, AppSnmpCancelled cancelled, void *context,
                         AppSnmpType *type = nullptr);

// One GET-NEXT: the object after oid. Its OID goes to nextOid as
// "1.3.6..." (no leading dot; nextOidSize must be kAppSnmpOidTextSize at
// least), its value to value as AppSnmpGet gives it; an object without a
// value is kAppSnmpOk with kAppSnmpTypeNone and no text, so that a walk
// can go past it. kAppSnmpNoObject: the agent has nothing after oid.
AppSnmpResult AppSnmpGetNext(const char *host, const char *oid, char *nextOid, size_t nextOidSize,
                             char *value, int *length, double timeout, AppSnmpCancelled cancelled,
                             void *context, AppSnmpType *type = nullptr);

// An agent that leaves a question unanswered for its whole wait is
// remembered (by address and port) as silent: questions to it fail at once
// with kAppSnmpTimeout, except one every kAppSnmpSilentRecheck seconds,
// until it answers again or AppSnmpForgetSilent is called for its host. A
// device without an agent costs no waits then.
constexpr double kAppSnmpSilentRecheck = 300;
bool AppSnmpAgentSilent(const char *host);
void AppSnmpForgetSilent(const char *host);
// Another interval than kAppSnmpSilentRecheck (tests; the environment's
// KV_SNMP_SILENT_RECHECK sets the first, 0 to ask every time).
void AppSnmpSetSilentRecheck(double seconds);

// One supply of the Printer MIB's prtMarkerSuppliesTable (RFC 3805).
struct AppSnmpSupply {
  char description[256]; // prtMarkerSuppliesDescription
  int type;              // prtMarkerSuppliesType (3 toner, 4 waste toner, 5 ink, ...)
  int maxCapacity;       // prtMarkerSuppliesMaxCapacity; -1 no limit, -2 unknown
  int level;             // prtMarkerSuppliesLevel; -3 "some left", -2 unknown
  int colorantIndex;     // prtMarkerSuppliesColorantIndex
  char color[64];        // prtMarkerColorantValue of that colorant ("black", ...)
};

// The supplies of device 1, at most max of them; the count found. Each
// question waits at most timeout seconds.
int AppSnmpSupplies(const char *host, AppSnmpSupply *supplies, int max, double timeout);
