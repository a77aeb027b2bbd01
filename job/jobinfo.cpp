#include "job/jobinfo.h"

#include <cstring>

static const char *gLoginUserName = nullptr;
static const char *gLogJobName = nullptr;

// Longest user name and title that the device commands carry.
enum : size_t { kMaxNameBytes = 80 };

static char *cut(char *text) {
  // Cuts in place, so the caller's own string is shortened too.
  if (text && strlen(text) > kMaxNameBytes) text[kMaxNameBytes] = '\0';
  return text;
}

void SetJobNames(char *userName, char *title) {
  gLoginUserName = cut(userName);
  gLogJobName = cut(title);
}

const char *LoginUserName() {
  return gLoginUserName;
}
const char *LogJobName() {
  return gLogJobName;
}

void SanitizeField(const char *text, const char *closers, char *dst, unsigned size) {
  if (size == 0) return;
  unsigned i = 0;
  for (; text && text[i] && i + 1 < size; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // DEL and 0xff too: a device may take either for a command byte.
    dst[i] = (c < 32 || c == 0x7f || c == 0xff || (closers && strchr(closers, c)))
                 ? ' '
                 : static_cast<char>(c);
  }
  dst[i] = '\0';
}
