// Fax job prologue and epilogue: the switch into the fax command language,
// sender, date, resolution and destinations; the job's fax line width is
// fixed here from the first page (fax/faxwidth.h).
#include "fax/fax.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fax/faxwidth.h"
#include "job/jobinfo.h"
#include "job/model.h"
#include "job/options.h"
#include "platform/outstream.h"
#include "status/pjlstatus.h"

static const char kFaxNumKey[] = "com.korvane.print.PrintSettings.faxnum";
static const char kCountKey[] = "com.korvane.print.PrintSettings.count";
static const char kListKey[] = "com.korvane.print.PrintSettings.faxarray..a.%d";
// ESC is spelt in octal where a hex digit follows it.
static const char kDialFormat[] = "\033DIALNUM[%s]\n";
static const char kDateFormat[] = "\033DATE[%s\t2]\n";

// The job was refused before its first byte: it has nothing to end.
static bool gRefused = false;

// One checked write of a fixed text: false when it fell short.
static bool put(const char *text) {
  size_t n = strlen(text);
  return OutWrite(text, n) == static_cast<long>(n);
}

// A line with one text value, checked against the length it must have.
static bool putValue(const char *format, size_t fixedLength, const char *value) {
  return OutPrintf(format, value) >= static_cast<int>(fixedLength + strlen(value));
}

static const char *iconPath(ppd_file_t *ppd) {
  ppd_attr_t *attr = ppd ? ppdFindAttr(ppd, "APPrinterIconPath", nullptr) : nullptr;
  return attr ? attr->value : nullptr;
}

static bool iconHas(ppd_file_t *ppd, const char *mark) {
  const char *icon = iconPath(ppd);
  return icon && strstr(icon, mark);
}

// Only the A3 ink models take the wide fax lines.
static bool isA3Capable(ppd_file_t *ppd) {
  return ppd && iconHas(ppd, "KVInk") && ppd->model_number == 10 && ppdPageSize(ppd, "KvA3");
}

// Which models print the sender line: the first row for the model type (and
// icon mark, when the row names one) decides.
struct SenderRule {
  short modelType;
  const char *iconMark; // null: any icon
  int modelNumberAbove;
};

static const SenderRule kSenderRules[] = {
    {kLanguageColor, nullptr, 14},
    {kLanguageMono, "KVSInk", 1},
    {kLanguageMono, nullptr, 7},
};

static bool takesSenderLine(ppd_file_t *ppd) {
  if (!ppd) return false;
  const short type = GetModelType(ppd);
  for (const SenderRule &rule : kSenderRules) {
    if (rule.modelType != type || (rule.iconMark && !iconHas(ppd, rule.iconMark))) continue;
    return ppd->model_number > rule.modelNumberAbove;
  }
  return false;
}

// The sender line carries at most the first 20 bytes of the user name.
enum : unsigned { kSenderChars = 20 };

static bool putSender() {
  char name[kSenderChars + 1];
  SanitizeField(LoginUserName() ? LoginUserName() : "", "]", name, sizeof(name));
  return putValue("\x1bUSERNAME[%s]\n", 12, name);
}

// DIALNUM and SENDFAX for one destination; the number cannot leave its
// brackets or its line.
static bool putDestination(const char *number) {
  std::vector<char> safe(strlen(number) + 1);
  SanitizeField(number, "]", safe.data(), static_cast<unsigned>(safe.size()));
  return putValue(kDialFormat, 11, safe.data()) && put("\x1bSENDFAX[]\n");
}

// The destination count: the whole value a decimal number that the list's
// 16-bit index can reach. False for anything else.
static bool readCount(const char *text, int16_t *count) {
  char *end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT16_MAX) return false;
  *count = static_cast<int16_t>(value);
  return true;
}

static void refuseCount(const char *text) {
  char shown[64];
  // A scheduler message line takes no DEL either.
  SanitizeField(text, "\x7f", shown, sizeof(shown));
  fputs("ERROR: The number of fax destinations is not valid.\n", stderr);
  fprintf(stderr, "DEBUG:  Destination count \"%s\" is not a number from 0 to %d\n", shown,
          INT16_MAX);
}

const char *GetDateTime_FAX(time_t t) {
  static char text[1024];
  struct tm local;
  if (!localtime_r(&t, &local)) memset(&local, 0, sizeof(local));
  snprintf(text, sizeof(text), "%02d/%02d/%04d(%02d:%02d:%02d)", local.tm_mday, local.tm_mon + 1,
           local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

short MBeginJob_FAX(cups_page_header2_t *header, ppd_file_t *ppd, JobData *sdata) {
  gRefused = false;
  ResetPages_FAX();
  if (SetBandHeight(sdata, header)) return 1;
  // What cannot be sent is refused before the device sees any of the job.
  const char *countText = GetOption(kCountKey);
  int16_t count = 0;
  if (countText && !readCount(countText, &count)) {
    refuseCount(countText);
    gRefused = true;
    return 1;
  }
  if (StandardFaxNumberRefused(ppd)) {
    fputs("ERROR: The fax number is not valid.\n", stderr);
    fputs("DEBUG:  The phone option holds characters that cannot be dialled\n", stderr);
    gRefused = true;
    return 1;
  }
  if (CheckRaster_FAX(header)) {
    gRefused = true;
    return 1;
  }
  SetFaxLineWidth(header, isA3Capable(ppd));

  if (!put(kUEL) || !put("@PJL\n")) return 1;
  // A short language line fails with its own length.
  if (FaxLineWidth() > 1728) {
    if (!put("@PJL ENTER LANGUAGE=FCLEX\n")) return 26;
  } else {
    if (!put("@PJL ENTER LANGUAGE=FCL\n")) return 24;
  }
  if (takesSenderLine(ppd) && !putSender()) return 1;
  OutPrintf(kDateFormat, GetDateTime_FAX(time(nullptr)));
  if (!put("\x1bRESOLUTION[FINE]\n")) return 1;

  const char *faxnum = GetOption(kFaxNumKey);
  if (IsFaxNumber(faxnum) && !putDestination(faxnum)) return 1;

  for (int i = 0; i < count; i++) {
    char key[sizeof(kListKey) + 16];
    snprintf(key, sizeof(key), kListKey, i);
    const char *number = GetOption(key);
    if (IsFaxNumber(number) && !putDestination(number)) return 1;
  }
  // A number from the standard job options, when the dialog gave none.
  const std::string phone = StandardFaxNumber(ppd);
  if (!phone.empty() && !putDestination(phone.c_str())) return 1;
  return 0;
}

short MEndJob_FAX() {
  ResetPages_FAX();
  if (gRefused) {
    gRefused = false;
    return 0;
  }
  return put(kUEL) ? 0 : 1;
}
