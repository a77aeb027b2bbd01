// kvdevsim's scenario: what the scripted device answers and does, read from
// the -s file before the filter starts.
#pragma once

#include <cups/sidechannel.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

constexpr size_t kMaxLine = 4096; // line bytes kept for matching
constexpr size_t kMaxSideData = 65535;

struct SnmpAnswer {
  cups_sc_status_t status;
  std::string value; // sent only with CUPS_SC_STATUS_OK
};

struct SnmpOid {
  std::vector<SnmpAnswer> answers;
  size_t served = 0;
  double delay = 0;
};

struct PjlRule {
  std::string prefix, data;
  double delay;
};

enum EventKind { kBackChannel, kSnmpSet, kSignal, kCloseBackChannel };

struct TimedEvent {
  double at;
  EventKind kind;
  std::string oid, data;
  std::vector<SnmpAnswer> answers;
  int sig = 0;
  bool done = false;
};

struct EnvOp {
  std::string name, value;
  bool unset;
};

enum BidiMode { kBidiByte, kBidiStatus, kBidiSilent };
enum SnmpDefault { kDefaultEmpty, kDefaultNotImpl, kDefaultTimeout, kDefaultSilent };

struct Scenario {
  std::vector<EnvOp> envOps;
  BidiMode bidiMode = kBidiByte;
  int bidiValue = 1;
  std::string deviceId = "MFG:Korvane;MDL:Test;CMD:PJL;CLS:PRINTER;";
  SnmpDefault snmpDefault = kDefaultNotImpl;
  std::map<std::string, SnmpOid> oids;
  std::vector<PjlRule> rules;
  double pjlDelay = 0;
  std::vector<TimedEvent> events; // sorted by time once read
  double rasterTime = 0;
  bool rasterHold = false;
  double outRate = 0;        // bytes a second; 0: as fast as it comes
  long long outCloseAt = -1; // stdout is closed after this many bytes
  bool flood = false;
  double floodEvery = 0;
  std::string floodData;
};

// Reads the scenario file into *scenario; false with the message for the
// user (file and line in it) in *error.
bool readScenario(const char *path, Scenario *scenario, std::string *error);

// Names shared by the scenario and the log.
extern const char *const kStatusNames[8];
std::string signalName(int sig);
// OIDs are kept without their leading dot.
std::string oidKey(const std::string &oid);
