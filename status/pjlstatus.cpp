#include "status/pjlstatus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/outstream.h"
#include "platform/textconv.h"
#include "status/devio.h"
#include "status/panel.h"
#include "status/reasons.h"
#include "status/record.h"

static const char kUEL[] = "\x1b%-12345X";
static const char kCodeSetEcho[] = "@PJL DINQUIRE STRINGCODESET\r\n";
static const char kLangEcho[] = "@PJL INQUIRE LANG\r\n";

static void put(const char *text) {
  OutWrite(text, strlen(text));
}

void setDeviceOn() {
  put(kUEL);
  put("@PJL\n");
  int kind = Model().deviceKind;
  if (kind != 0) {
    if (kind != 3 && isMessageAvailable(kGenericMsg)) {
      put(kCodeSetEcho);
      put(kLangEcho);
    }
    if (kind == 1) put("@PJL INFO STATUS\n");
  }
  put("@PJL USTATUS DEVICE=ON \n");
  put(kUEL);
  OutFlush();
}

void setDeviceOff() {
  put(kUEL);
  put("@PJL\n");
  put("@PJL USTATUS DEVICE=OFF \n");
  put(kUEL);
  OutFlush();
}

struct LanguageEncoding {
  const char *name;
  uint32_t encoding;
};

// Panel languages of the device and the code pages of their text. "DUCTH"
// is how the devices spell it.
static const LanguageEncoding kLanguages[] = {
    {"DUCTH", kEncodingWindowsLatin1},       {"DANISH", kEncodingWindowsLatin1},
    {"FRENCH", kEncodingWindowsLatin1},      {"GERMAN", kEncodingWindowsLatin1},
    {"ENGLISH", kEncodingWindowsLatin1},     {"FINNISH", kEncodingWindowsLatin1},
    {"ITALIAN", kEncodingWindowsLatin1},     {"SPANISH", kEncodingWindowsLatin1},
    {"SWEDISH", kEncodingWindowsLatin1},     {"NORWEGIAN", kEncodingWindowsLatin1},
    {"PORTUGUESE", kEncodingWindowsLatin1},  {"RUSSIAN", kEncodingWindowsCyrillic},
    {"BULGARIAN", kEncodingWindowsCyrillic}, {"CZECH", kEncodingWindowsLatin2},
    {"POLISH", kEncodingWindowsLatin2},      {"ROMANIAN", kEncodingWindowsLatin2},
    {"HUNGARIAN", kEncodingWindowsLatin2},   {"SLOVAKIAN", kEncodingWindowsLatin2},
    {"TURKISH", kEncodingWindowsLatin5},     {"JAPANESE", kEncodingShiftJIS},
};

static uint32_t languageEncoding(const char *line) {
  for (const LanguageEncoding &l : kLanguages)
    if (strcmp(line, l.name) == 0) return l.encoding;
  return kEncodingInvalidId;
}

// True when line is a leading part of text (the empty line included).
static bool isLeadingPart(const char *line, const char *text) {
  size_t n = strlen(line);
  return n <= strlen(text) && strncmp(line, text, n) == 0;
}

static bool startsWith(const char *line, const char *prefix) {
  return strncmp(line, prefix, strlen(prefix)) == 0;
}

// Longest part of a reply line that is looked at.
enum : int { kMaxLine = 64 };

int parseBackChannelData(const char *data, int n) {
  DeviceStatus &status = Status();
  bool expectCodeSet = false, expectLanguage = false;
  int i = 0;
  while (i < n) {
    if (data[i] == '\r' || data[i] == '\n') {
      i++;
      continue;
    }
    char line[kMaxLine + 1];
    int length = 0, j = i;
    for (; j < n && data[j] != '\r' && data[j] != '\n'; j++)
      if (data[j] != '\f' && length < kMaxLine) line[length++] = data[j];
    // Without its terminator the line may be incomplete: it is dropped.
    if (j >= n) break;
    line[length] = '\0';
    i = j;

    if (startsWith(line, "CODE=")) {
      status.statusCode = strtoll(line + 5, nullptr, 10);
    } else if (startsWith(line, "DISPLAY=")) {
      status.displayText = convertToUTF8String(line + 8);
    } else if (startsWith(line, "INFOMAINTE=")) {
      // maintenance information: not used
    } else if (startsWith(line, "STATUS=")) {
      return strcmp(line + 7, "TRUE") == 0 ? 1 : 0;
    } else if (isLeadingPart(line, kCodeSetEcho)) {
      expectCodeSet = true;
    } else if (expectCodeSet) {
      if (strcmp(line, "HPUTF8") == 0) SetEncodingNum(kEncodingUTF8);
      expectCodeSet = false;
    } else if (EncodingNum() != kEncodingUTF8 && isLeadingPart(line, kLangEcho)) {
      expectLanguage = true;
      expectCodeSet = false;
    } else if (expectLanguage) {
      SetEncodingNum(languageEncoding(line));
      expectCodeSet = expectLanguage = false;
    } else {
      expectCodeSet = expectLanguage = false;
    }
  }
  return n;
}

int getBackChannelData(double timeout) {
  DeviceStatus &status = Status();
  status.statusCode = 0;
  status.displayText = nullptr;
  char buffer[1024];
  memset(buffer, 0, sizeof(buffer));
  ssize_t n = DeviceBackChannelRead(buffer, sizeof(buffer) - 1, timeout);
  if (n < 0) return static_cast<int>(n);
  if (n == 0) {
    fprintf(stderr, "%s cupsBackChannelRead 0 bytes.\n", "DEBUG: ");
    return 0;
  }
  buffer[n] = '\0';
  fprintf(stderr, "%s cupsBackChannelRead %d bytes.\n", "DEBUG: ", static_cast<int>(n));
  return parseBackChannelData(buffer, static_cast<int>(n));
}
