#include "status/report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/safepoint.h"
#include "status/blackprint.h"
#include "status/channel.h"
#include "status/poll.h"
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

static StatusLineSink gLineSink = nullptr;

void SetStatusLineSink(StatusLineSink sink) {
  gLineSink = sink;
}

static const char kStatePrefix[] = "STATE: ";

// The reasons this job has added and not withdrawn, in the order they were
// first added. cupsd ignores an empty "STATE: " line, so these are what the
// job must withdraw itself before it ends.
static std::vector<std::string> gJobReasons;

// Keeps gJobReasons up to date with a "STATE: +..." or "STATE: -..." line.
// cupsd takes a list separated by commas or blanks on either.
static void noteReasons(const char *line) {
  if (strncmp(line, kStatePrefix, sizeof(kStatePrefix) - 1) != 0) return;
  const char *p = line + sizeof(kStatePrefix) - 1;
  const char action = *p;
  if (action != '+' && action != '-') return;
  for (p++; *p;) {
    size_t n = strcspn(p, ", \t\r\n");
    if (n > 0) {
      std::string keyword(p, n);
      auto known = std::find(gJobReasons.begin(), gJobReasons.end(), keyword);
      if (action == '+' && known == gJobReasons.end()) gJobReasons.push_back(keyword);
      if (action == '-' && known != gJobReasons.end()) gJobReasons.erase(known);
    }
    p += n;
    if (*p) p++;
  }
}

void StatusLine(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // A panel text is at most 512 bytes; longer lines are cut, and keep
  // their line feed so that the next line stays a line of its own.
  char line[1024];
  int n = vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  if (n <= 0) return;
  if (static_cast<size_t>(n) >= sizeof(line)) line[sizeof(line) - 2] = '\n';
  noteReasons(line);
  if (!gLineSink) {
    // Standard error is unbuffered (FilterStartup), so the line goes out in
    // one write and the scheduler never reads it cut in two.
    fputs(line, stderr);
  } else {
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    gLineSink(line);
  }
}

// A status line holds at most 1 KB (StatusLine): the job's reasons fit one
// line, and a longer list goes out in several.
enum : size_t { kMaxReasonLine = 900 };

void WithdrawJobReasons() {
  std::vector<std::string> reasons;
  reasons.swap(gJobReasons);
  std::string list;
  for (size_t i = 0; i < reasons.size(); i++) {
    list += reasons[i];
    const bool last = i + 1 == reasons.size();
    if (last || list.size() + 1 + reasons[i + 1].size() > kMaxReasonLine) {
      StatusLine("%s-%s\n", kStatePrefix, list.c_str());
      list.clear();
    } else {
      list += ',';
    }
  }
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
  Status().displayText = nullptr;
  Status().statusCode = 0;
}

void getDeviceStatus(double timeout) {
  DeviceStatus &status = Status();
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
      if (status.displayText) showMessage(status.displayText);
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
          status.displayText = nullptr;
        }
        if (status.supplyEmptyAccepted == 1 || canBlackPrint()) {
          status.supplyEmptyAccepted = 1;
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
          status.displayText = nullptr;
        }
      }
    } else if (model.deviceKind != 0 && (hasStandard || same(reason, kPaperOutMsg)) &&
               isCalledFromRasterFiler()) {
      // The raster filter's own queue shows the standard reason; it does
      // not wait here.
      return endReport();
    }

    // Hold the job until the condition changes.
    while (!(status.statusCode != 0 && status.statusCode != code) && polls < kMaxPolls) {
      gPause();
      polls++;
      double wait = model.deviceKind == 0 && timeout <= 0 ? 3.0 : timeout;
      result = getDeviceStatusSub(wait);
      if (result == 0) break;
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
