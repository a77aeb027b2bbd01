#include "status/pjlstatus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/outstream.h"
#include "platform/textconv.h"
#include "status/devio.h"
#include "status/panel.h"
#include "status/reasons.h"
#include "status/record.h"
#include "status/snmp.h"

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
// One read of the replies takes at most this much, so that a device that
// never stops talking cannot keep the job in a read.
enum : size_t { kMaxReadPerCall = 64 * 1024 };
// An unterminated line waits for its end in the next read; it keeps at most
// this much of itself (only its first kMaxLine characters count) and the
// rest up to its end is skipped.
enum : size_t { kMaxCarry = 1024 };

// Reply data: the unterminated line carried over from the last read (the
// first gCarryLength bytes), then what the next read brings.
static char gReply[kMaxCarry + kMaxReadPerCall];
static size_t gCarryLength = 0;
static bool gSkipToLineEnd = false;

void ResetBackChannelReader() {
  gCarryLength = 0;
  gSkipToLineEnd = false;
}

// Parses the complete lines of data in order. A "STATUS=" line answers the
// black-print inquiry: when answer is set, the first one stores 1 ("TRUE")
// or 0 there; otherwise it is no news. Returns how many bytes the complete
// lines took; what follows them is a line without its end.
static size_t parseLines(const char *data, size_t n, int *answer) {
  bool expectCodeSet = false, expectLanguage = false;
  size_t i = 0, used = 0;
  while (i < n) {
    if (data[i] == '\r' || data[i] == '\n') {
      used = ++i;
      continue;
    }
    char line[kMaxLine + 1];
    int length = 0;
    size_t j = i;
    for (; j < n && data[j] != '\r' && data[j] != '\n'; j++)
      if (data[j] != '\f' && length < kMaxLine) line[length++] = data[j];
    if (j >= n) break;
    line[length] = '\0';
    i = used = j;

    if (startsWith(line, "CODE=")) {
      SetStatusCode(strtoll(line + 5, nullptr, 10));
    } else if (startsWith(line, "DISPLAY=")) {
      // A panel text before the replies named an encoding cannot be read.
      if (EncodingNum() == 0) getDeviceCharCode();
      SetDisplayText(convertToUTF8String(line + 8));
    } else if (startsWith(line, "INFOMAINTE=")) {
      // maintenance information: not used
    } else if (startsWith(line, "STATUS=")) {
      if (answer && *answer < 0) *answer = strcmp(line + 7, "TRUE") == 0 ? 1 : 0;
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
  return used;
}

int parseBackChannelData(const char *data, int n) {
  if (n > 0) parseLines(data, static_cast<size_t>(n), nullptr);
  return n;
}

// Appends n bytes that a read left at gReply + have, less the rest of an
// over-long line; returns the new length.
static size_t takeRead(size_t have, size_t n) {
  char *p = gReply + have;
  if (gSkipToLineEnd) {
    size_t skip = 0;
    while (skip < n && p[skip] != '\r' && p[skip] != '\n')
      skip++;
    if (skip >= n) return have;
    gSkipToLineEnd = false;
    memmove(p, p + skip, n - skip);
    n -= skip;
  }
  return have + n;
}

// Reads what the device has sent: the first read waits up to timeout
// seconds, the next ones take what is already waiting. The complete lines
// are parsed (answer as in parseLines) and an unterminated rest is kept for
// the next call. Returns the byte count, 0 at the end of the data, negative
// when nothing came in time or the read failed.
static int readReplies(double timeout, int *answer) {
  size_t have = gCarryLength, total = 0;
  for (bool first = true; total < kMaxReadPerCall; first = false) {
    ssize_t r =
        DeviceBackChannelRead(gReply + have, kMaxReadPerCall - total, first ? timeout : 0.0);
    if (r <= 0) {
      if (!first) break;
      if (r == 0) fprintf(stderr, "%s cupsBackChannelRead 0 bytes.\n", "DEBUG: ");
      return static_cast<int>(r);
    }
    total += static_cast<size_t>(r);
    have = takeRead(have, static_cast<size_t>(r));
  }
  fprintf(stderr, "%s cupsBackChannelRead %d bytes.\n", "DEBUG: ", static_cast<int>(total));
  size_t used = parseLines(gReply, have, answer);
  size_t rest = have - used;
  if (rest > kMaxCarry) {
    rest = kMaxCarry;
    gSkipToLineEnd = true;
  }
  memmove(gReply, gReply + used, rest);
  gCarryLength = rest;
  return static_cast<int>(total);
}

int getBackChannelData(double timeout) {
  ClearDeviceReport();
  return readReplies(timeout, nullptr);
}

int getBlackPrintAnswer(double timeout) {
  ClearDeviceReport();
  int answer = -1;
  const double deadline = PlatformMonotonicSeconds() + timeout;
  for (;;) {
    double left = deadline - PlatformMonotonicSeconds();
    int r = readReplies(left > 0 ? left : 0.0, &answer);
    // Other data first (the device's status) is not the answer: wait on.
    if (answer >= 0 || r <= 0 || left <= 0) return answer;
  }
}
