#include "status/blackprint.h"


#include "platform/identity.h"
#include "platform/outstream.h"
#include "status/lines.h"
#include "status/pjlstatus.h"
#include "status/reasons.h"
#include "status/record.h"
#include "status/snmp.h"

static int askDevice() {
  switch (GetStatusMode()) {
  case kStatusModePJL: {
    setDeviceOff();
    static const char kInquiry[] = "\x1b%-12345X@PJL\n@PJL INFO BLACKPRINT\n\x1b%-12345X";
    OutWrite(kInquiry, sizeof(kInquiry) - 1);
    // The device answers the inquiry after a form feed outside any block.
    OutWrite("\f", 1);
    setDeviceOn();
    // Only the device's yes counts: other data and silence are a no.
    return getBlackPrintAnswer(5.0);
  }
  case kStatusModeSNMP: {
    int answer = getSideChannelSNMPData(kBlackPrintID, 5.0);
    ClearDeviceReport();
    return answer;
  }
  default:
    return 0;
  }
}

bool canBlackPrint() {
  if (GetStatusMode() == kStatusModePJL && isCalledFromRasterFiler()) return false;
  if (askDevice() <= 0) {
    if (isMessageAvailable(kNoBlackPrintMsg)) StatusLine("%s+%s\n", "STATE: ", kNoBlackPrintMsg);
    return false;
  }
  if (isMessageAvailable(kBlackPrintMsg)) {
    StatusLine("%s\n", "INFO: ");
    StatusLine("%s+%s\n", "STATE: ", kBlackPrintMsg);
  }
  return true;
}
