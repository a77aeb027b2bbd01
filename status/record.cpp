#include "status/record.h"

static DeviceStatus gStatus = {0, nullptr, 0, 0};
static ModelInfo gModelInfo = {-1, -1};
static uint32_t gEncodingNum = 0;
static int gGetStatusMode = kStatusModeOff;

const DeviceStatus &Status() {
  return gStatus;
}

void SetStatusCode(int64_t code) {
  gStatus.statusCode = code;
}

void SetDisplayText(const char *text) {
  gStatus.displayText = text;
}

void ClearDeviceReport() {
  gStatus.statusCode = 0;
  gStatus.displayText = nullptr;
}

void AcceptEmptySupply() {
  gStatus.supplyEmptyAccepted = 1;
}

int NoteStatusQuery(bool answered) {
  gStatus.unansweredQueries = answered ? 0 : gStatus.unansweredQueries + 1;
  return gStatus.unansweredQueries;
}

ModelInfo &Model() {
  return gModelInfo;
}

uint32_t EncodingNum() {
  return gEncodingNum;
}

void SetEncodingNum(uint32_t encoding) {
  gEncodingNum = encoding;
}

int GetStatusMode() {
  return gGetStatusMode;
}

void SetStatusMode(int mode) {
  gGetStatusMode = mode;
}

void ResetStatusRecord() {
  gStatus = DeviceStatus{0, nullptr, 0, 0};
  gModelInfo = ModelInfo{-1, -1};
  gEncodingNum = 0;
  gGetStatusMode = kStatusModeOff;
}
