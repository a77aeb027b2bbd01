#include "status/channel.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cups/ppd.h>

#include "job/model.h"
#include "platform/identity.h"
#include "status/devio.h"
#include "status/pjlstatus.h"
#include "status/poll.h"
#include "status/record.h"
#include "status/lines.h"
#include "status/jobppd.h"

// No SA_RESTART: a blocked read or write returns EINTR, and its safe point
// runs the poll without waiting for more data.
static void installAlarmHandler() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = getDeviceStatusAlarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
}

static int (*gChooser)() = nullptr;

void SetBackChannelChooser(int (*choose)()) {
  gChooser = choose;
}

int BeginBackChannel() {
  if (ModelLanguage() == kLanguageFax) return kStatusModeOff;
  int mode = gChooser ? gChooser() : CheckBackChannel();
  if (mode > 0) {
    if (mode == kStatusModePJL) setDeviceOn();
    if (DeviceStatusTimerEnabled()) installAlarmHandler();
  }
  return mode;
}

void EndBackChannel(int mode) {
  if (mode == kStatusModePJL) setDeviceOff();
  ResetBackChannelReader();
  WithdrawJobReasons();
  StatusLine("%s\n", "STATE: ");
}

// Asks the side channel whether the device has a back channel: true when it
// answered with exactly one byte, stored in *bidi.
static bool askBidi(double timeout, char *bidi) {
  char reply = 0;
  int length = 1;
  if (DeviceGetBidi(&reply, &length, timeout) != CUPS_SC_STATUS_OK || length != 1) return false;
  *bidi = reply;
  return true;
}

int CheckBackChannel() {
  if (determineModel() <= 0) return kStatusModeNone;
  // Side channels came with CUPS 1.3. The comparison is lexical on purpose:
  // it is what the scheduler's version text has always been checked with.
  const char *software = getenv("SOFTWARE");
  if (!software || strncmp(software, "CUPS/1.3", 8) < 0) return kStatusModeNone;
  // Without a device there is nothing to watch; asking would only cost the
  // side channel's time-out.
  const char *uri = getenv("DEVICE_URI");
  if (!uri) return kStatusModeNone;

  char bidi = 0;
  if (strncmp(uri, "usb://", 6) == 0 || strstr(uri, "._riousbprint._tcp.")) {
    if (askBidi(5.0, &bidi) && bidi == CUPS_SC_BIDI_SUPPORTED) {
      fprintf(stderr, "%s Use Back Channel (PJL)\n", "DEBUG: ");
      return kStatusModePJL;
    }
    return kStatusModeNone;
  }
  bool fromRasterFilter = isCalledFromRasterFiler();
  if (isIPPPrinting() && fromRasterFilter) return kStatusModeNone;
  return askBidi(fromRasterFilter ? 5.0 : 10.0, &bidi) ? kStatusModeSNMP : kStatusModeNone;
}

int determineModel() {
  JobPpdRef ref;
  ppd_file_t *ppd = ref.get();
  if (!ppd) return -1;
  ModelInfo &model = Model();
  if (!ppd->manufacturer || strncmp(ppd->manufacturer, "Korvane", 7) != 0) {
    model.deviceKind = ppd->color_device ? 2 : 1;
  } else {
    ppd_attr_t *icon = ppdFindAttr(ppd, "APPrinterIconPath", nullptr);
    // An entry without a value says no more than a missing one.
    if (icon && icon->value) {
      const char *v = icon->value;
      if (strstr(v, "Ink"))
        model.deviceKind = strstr(v, "SInk") ? 3 : 0;
      else
        model.deviceKind = strstr(v, "CL") ? 2 : 1;
    }
  }
  model.modelNumber = ppd->model_number;
  return ppdFindAttr(ppd, "cupsCommands", nullptr) != nullptr ? 1 : -1;
}

bool isIPPPrinting() {
  const char *uri = getenv("DEVICE_URI");
  return uri && (strncmp(uri, "ipp://", 6) == 0 || strstr(uri, "._ipp"));
}
