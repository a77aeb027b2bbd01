// The device status state shared by the status channel and the status
// reporting: what the device last reported, the model information, the
// device's text encoding and the channel mode. One process serves one job,
// so the state lives for the whole process.
#pragma once

#include <cstdint>

struct DeviceStatus {
  // The device's status code; 0 when nothing was reported since the last
  // reset. 10001 is the code of a ready device.
  int64_t statusCode;
  // The device's panel text in UTF-8 (or a message put in its place), owned
  // by whoever produced it; null when there is none.
  const char *displayText;
  // 1 once the job may go on although a supply is empty or missing.
  int32_t supplyEmptyAccepted;
  // SNMP status queries in a row that got no answer.
  int32_t unansweredQueries;
};

struct ModelInfo {
  // 0 ink, 1 monochrome laser, 2 colour laser, 3 ink of the "SInk" family,
  // -1 unknown.
  int32_t deviceKind;
  // The PPD's cupsModelNumber; -1 unknown.
  int32_t modelNumber;
};

// Channel modes.
enum : int {
  kStatusModeNone = -1, // no channel available
  kStatusModeOff = 0,   // not watched (fax job, after a cancel, or a device
                        // that stopped answering the status queries)
  kStatusModeSNMP = 1,  // SNMP over the side channel
  kStatusModePJL = 2,   // PJL over the back channel
};

// Status codes with a meaning of their own.
enum : int64_t { kStatusCodeReady = 10001 };

// What the device last reported. Only the calls below change it, each with
// one meaning.
const DeviceStatus &Status();
// The device reported code (its status object, or a CODE= line).
void SetStatusCode(int64_t code);
// The device's panel text, or a message put in its place; null for none.
void SetDisplayText(const char *text);
// Nothing is pending: a report ended, or a new reply is awaited.
void ClearDeviceReport();
// The job goes on although a supply is empty or missing, to its end.
void AcceptEmptySupply();
// Counts a status query that was (not) answered; returns how many in a
// row now went without an answer.
int NoteStatusQuery(bool answered);

ModelInfo &Model();

// The device's text encoding as a CFStringEncoding number
// (platform/textconv.h); 0 while not determined.
uint32_t EncodingNum();
void SetEncodingNum(uint32_t encoding);

int GetStatusMode();
void SetStatusMode(int mode);

// Back to the initial values (tests).
void ResetStatusRecord();
