#include "status/report.h"

#include "status/poll.h"
#include "status/record.h"

void getDeviceStatus(double timeout) {
  DeviceStatus &status = Status();
  if (status.statusCode == 0 || status.statusCode == kStatusCodeReady)
    (void)getDeviceStatusSub(timeout);
  status.statusCode = 0;
  status.displayText = nullptr;
}
