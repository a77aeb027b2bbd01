#include "status/report.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/identity.h"
#include "platform/safepoint.h"
#include "status/blackprint.h"
#include "status/lines.h"
#include "status/query.h"
#include "status/reasons.h"
#include "status/record.h"
#include "status/resources.h"
#include "status/snmp.h"

// Polls of one report's holds, all conditions together.
enum : int { kMaxPolls = 500 };
constexpr double kPauseSeconds = 3.0;

static void defaultPause() {
  double seconds = kPauseSeconds;
  // Only ever shorter: a test's way to run 500 polls in moments.
  const char *env = getenv("KV_STATUS_PAUSE");
  if (env && *env) {
    char *end = nullptr;
    double value = strtod(env, &end);
    if (end != env && value >= 0 && value < kPauseSeconds) seconds = value;
  }
  struct timespec left;
  left.tv_sec = static_cast<time_t>(seconds);
  left.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  // A cancel whose signal came outside any wait acts here, not after the
  // whole hold.
  SafePointCancelCheck();
  while (nanosleep(&left, &left) != 0 && errno == EINTR)
    SafePointCancelCheck();
}

static void (*gPause)() = defaultPause;

void SetStatusPause(void (*pause)()) {
  gPause = pause ? pause : defaultPause;
}

static void addReason(const char *keyword) {
  StatusLine("%s+%s\n", "STATE: ", keyword);
}
static void withdrawReason(const char *keyword) {
  StatusLine("%s-%s\n", "STATE: ", keyword);
}
static void showMessage(const char *text) {
  StatusLine("%s%s\n", "INFO: ", text);
}
static void clearMessage() {
  StatusLine("%s\n", "INFO: ");
}
static bool same(const char *a, const char *b) {
  return a && b && strcmp(a, b) == 0;
}

void getStatusMessageFromDevice(double timeout) {
  if (GetStatusMode() == kStatusModeSNMP) (void)getSideChannelSNMPData(kStatusMsgID, timeout);
}

enum : size_t { kKeywordSize = 128 };
static char gConverted[kKeywordSize];

// text with every occurrence of from replaced by to.
static std::string replaceAll(const std::string &text, const char *from, const char *to) {
  std::string out;
  size_t n = strlen(from), start = 0;
  for (size_t at; (at = text.find(from, start)) != std::string::npos; start = at + n)
    out.append(text, start, at - start).append(to);
  return out.append(text, start, std::string::npos);
}

static bool endsWith(const std::string &text, const char *suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

const char *convertWarningErrorStatusMessage(const char *keyword) {
  memset(gConverted, 0, sizeof(gConverted));
  if (!keyword) return nullptr;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(keyword); *p; p++)
    if (*p > 0x7f) return nullptr;
  std::string text = keyword;
  if (endsWith(text, "-report"))
    text = replaceAll(text, "-report", "-warning");
  else if (endsWith(text, "-warning"))
    text = replaceAll(text, "-warning", "-report");
  if (text.size() >= sizeof(gConverted)) return nullptr;
  memcpy(gConverted, text.c_str(), text.size() + 1);
  return gConverted;
}

static void withdrawBlackPrintReasons() {
  withdrawReason(kBlackPrintMsg);
  withdrawReason(kNoBlackPrintMsg);
}

// The report ends: nothing stays pending.
static void endReport() {
  ClearDeviceReport();
}

void getDeviceStatus(double timeout) {
  const DeviceStatus &status = Status();
  const ModelInfo &model = Model();
  int result;
  if (status.statusCode == 0 || status.statusCode == kStatusCodeReady) {
    result = getDeviceStatusSub(timeout);
    if (status.statusCode == 0) result = 0;
    // Withdraw what an earlier report may have left.
    withdrawReason(kWaitMsg);
    clearMessage();
    if (isMessageAvailable(kBlackPrintMsg)) withdrawBlackPrintReasons();
    if (model.deviceKind != 0 && isCalledFromRasterFiler()) withdrawReason(kPaperOutMsg);
  } else {
    // A code left pending by an earlier report is taken up without a poll.
    result = 1;
  }

  int polls = 0;
  for (;;) {
    if (result <= 0) return;
    // The message this report shows, kept apart: a poll may bring the
    // device's panel text in place of a localized message.
    std::string shown;
    const long long code = status.statusCode;
    const char *reason = determineStatus(code);
    if (!reason) return endReport();

    // The standard keyword is kept apart: the buffer is the lookup's.
    const char *found = getStandardStatus(reason);
    std::string standard = found ? found : "";
    bool hasStandard = found != nullptr;
    if (hasStandard) addReason(standard.c_str());

    if (isMessageAvailable(kGenericMsg) &&
        !(same(reason, kTonerOutMsg) && isMessageAvailable(kTonerOutMsg))) {
      if (same(reason, kGenericMsg)) {
        if (model.deviceKind != 0) getStatusMessageFromDevice(timeout);
      } else if (getStatusMessageFromResource(reason) != 0) {
        if (model.deviceKind != 0) getStatusMessageFromDevice(timeout);
        reason = kGenericMsg;
      }
      if (status.displayText) {
        shown = status.displayText;
        showMessage(shown.c_str());
      }
    }

    // A "-report" reason never holds the job.
    if (!strstr(reason, "-error") && !strstr(reason, "-warning")) {
      if (isMessageAvailable(reason)) addReason(reason);
      return endReport();
    }
    if (same(reason, kGenericMsg)) {
      addReason(kGenericMsg);
      return endReport();
    }
    if (isMessageAvailable(reason)) addReason(reason);

    if (same(reason, kTonerOutMsg) || same(reason, kTonerMissMsg)) {
      if (model.deviceKind == 0 && model.modelNumber >= 9) {
        if (status.displayText) {
          clearMessage();
          SetDisplayText(nullptr);
          shown.clear();
        }
        if (status.supplyEmptyAccepted == 1 || canBlackPrint()) {
          AcceptEmptySupply();
          return endReport();
        }
        if (hasStandard) {
          withdrawReason(standard.c_str());
          const char *converted = convertWarningErrorStatusMessage(standard.c_str());
          if (converted) {
            standard = converted;
            addReason(converted);
          } else {
            hasStandard = false;
          }
        }
      } else if (model.deviceKind == 2 && model.modelNumber >= 2) {
        if (status.displayText) {
          clearMessage();
          SetDisplayText(nullptr);
          shown.clear();
        }
      }
    } else if (model.deviceKind != 0 && (hasStandard || same(reason, kPaperOutMsg)) &&
               isCalledFromRasterFiler()) {
      // The raster filter's own queue shows the standard reason; it does
      // not wait here.
      return endReport();
    }

    // Hold the job until the condition changes. The other filters of the
    // chain write INFO: lines of their own (ghostscript's "Rendering
    // completed"), which replace the message on the queue while the reason
    // stays: it is written again at each poll while the job waits.
    const auto changed = [&] { return status.statusCode != 0 && status.statusCode != code; };
    while (!changed() && polls < kMaxPolls) {
      gPause();
      polls++;
      double wait = model.deviceKind == 0 && timeout <= 0 ? 3.0 : timeout;
      result = getDeviceStatusHeld(wait);
      if (result == 0) break;
      if (!shown.empty() && !changed()) showMessage(shown.c_str());
    }

    withdrawReason(reason);
    if (hasStandard && !same(standard.c_str(), reason)) withdrawReason(standard.c_str());
    clearMessage();
    if (same(reason, kTonerOutMsg) && isMessageAvailable(kBlackPrintMsg))
      withdrawBlackPrintReasons();
    if (polls >= kMaxPolls) {
      StatusLine("%s Timeout\n", "INFO: ");
      return;
    }
  }
}
