#include "status/panel.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/textconv.h"
#include "status/record.h"
#include "status/snmp.h"

enum : size_t { kPanelTextSize = 512 };
static char gPanelText[kPanelTextSize];

void blankControls(char *text) {
  for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; p++)
    if (*p < 0x20 || *p == 0x7f) *p = ' ';
}

const char *convertToUTF8String(const char *text) {
  memset(gPanelText, 0, sizeof(gPanelText));
  if (!text) return nullptr;
  if (EncodingNum() == 0) getDeviceCharCode();
  uint32_t encoding = EncodingNum();
  size_t length = strlen(text);
  if (encoding == kEncodingUTF8) {
    // The text becomes the queue's message, which must be UTF-8: what the
    // device sends is not checked anywhere else.
    if (!PlatformRepairUtf8(text, length, gPanelText, kPanelTextSize)) return nullptr;
  } else {
    if (encoding == kEncodingInvalidId) return nullptr;
    // Every encoding here takes at most 3 UTF-8 bytes per input byte.
    std::vector<char> decoded(length * 3 + 1);
    if (!PlatformConvertText(text, length, encoding, kEncodingUTF8, decoded.data(), decoded.size()))
      return nullptr;
    size_t out = 0;
    for (const char *p = decoded.data(); *p; p++) {
      if (*p == '"') continue;
      if (out + 1 >= kPanelTextSize) {
        memset(gPanelText, 0, sizeof(gPanelText));
        return nullptr;
      }
      gPanelText[out++] = *p;
    }
    gPanelText[out] = '\0';
  }
  blankControls(gPanelText);
  return gPanelText;
}

// The maker's panel language numbers and the code pages of their text.
static uint32_t languageNumberEncoding(int language) {
  if (language >= 1 && language <= 11) return kEncodingWindowsLatin1;
  switch (language) {
  case 12:
    return kEncodingWindowsLatin5;
  case 13:
  case 16:
  case 17:
  case 18:
  case 20:
    return kEncodingWindowsLatin2;
  case 14:
    return kEncodingShiftJIS;
  case 15:
  case 19:
    return kEncodingWindowsCyrillic;
  default:
    return kEncodingInvalidId;
  }
}

// IANA character-set number of UTF-8.
enum : int { kIanaUTF8 = 106 };

int getDeviceCharCode() {
  switch (GetStatusMode()) {
  case kStatusModePJL:
    if (EncodingNum() != 0) return 0;
    SetEncodingNum(kEncodingInvalidId);
    return -1;
  case kStatusModeSNMP: {
    int index = getSideChannelSNMPData(kCharCodeIndexID, 0.5);
    if (index < 0) {
      fprintf(stderr, "%s getDeviceCharCode(): unknown device charcode\n", "DEBUG: ");
      SetEncodingNum(kEncodingInvalidId);
      return index;
    }
    char oid[128];
    snprintf(oid, sizeof(oid), "%s.%d", kCharCodeID, index);
    int charset = getSideChannelSNMPData(oid, 0.5);
    if (charset == kIanaUTF8) {
      SetEncodingNum(kEncodingUTF8);
      return charset;
    }
    int language = getSideChannelSNMPData(kLanguageID, 0.5);
    SetEncodingNum(languageNumberEncoding(language));
    return language;
  }
  default:
    return -1;
  }
}
