/*
 * Keeps the process-wide status record in file-local variables. Status() and Model() hand out
 * references, so callers change those two in place; the encoding and the channel mode go through
 * getters and setters.
 */
#include "status/record.h"

static DeviceStatus gStatus = {0, nullptr, 0, 0};
static ModelInfo gModelInfo = {-1, -1};
static uint32_t gEncodingNum = 0;
static int gGetStatusMode = kStatusModeOff;

DeviceStatus &Status() {
  return gStatus;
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
