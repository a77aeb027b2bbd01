#include "status/panel.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/textconv.h"
#include "status/record.h"

enum : size_t { kPanelTextSize = 512 };
static char gPanelText[kPanelTextSize];

void blankControls(char *text) {
  for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; p++)
    if (*p < 0x20 || *p == 0x7f) *p = ' ';
}

const char *convertToUTF8String(const char *text) {
  memset(gPanelText, 0, sizeof(gPanelText));
  if (!text) return nullptr;
  uint32_t encoding = EncodingNum();
  size_t length = strlen(text);
  if (encoding == kEncodingUTF8) {
    // The text becomes the queue's message, which must be UTF-8: what the
    // device sends is not checked anywhere else.
    if (!PlatformRepairUtf8(text, length, gPanelText, kPanelTextSize)) return nullptr;
  } else {
    if (encoding == 0 || encoding == kEncodingInvalidId) return nullptr;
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
