#include "platform/textconv.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

struct EncodingName {
  uint32_t encoding;
  const char *iconvName;
};

// CFStringEncoding numbers and the iconv names of the same character sets.
static const EncodingName kEncodings[] = {
    {kEncodingUTF8, "UTF-8"},
    {kEncodingASCII, "ASCII"},
    {kEncodingWindowsLatin1, "CP1252"},
    {kEncodingWindowsLatin2, "CP1250"},
    {kEncodingWindowsCyrillic, "CP1251"},
    {kEncodingWindowsLatin5, "CP1254"},
    {kEncodingShiftJIS, "SHIFT_JIS"},
};

const char *PlatformEncodingName(uint32_t encoding) {
  for (const EncodingName &e : kEncodings)
    if (e.encoding == encoding) return e.iconvName;
  return nullptr;
}

bool PlatformConvertText(const char *src, size_t len, uint32_t from, uint32_t to, char *out,
                         size_t outSize) {
  if (outSize == 0) return false;
  out[0] = '\0';
  const char *fromName = PlatformEncodingName(from);
  const char *toName = PlatformEncodingName(to);
  if (!fromName || !toName || (!src && len)) return false;
  iconv_t cd = iconv_open(toName, fromName);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char *in = const_cast<char *>(src);
  size_t inLeft = len;
  char *dst = out;
  size_t dstLeft = outSize - 1; // room for the terminator
  bool ok = iconv(cd, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1) &&
            iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok) {
    out[0] = '\0';
    return false;
  }
  *dst = '\0';
  return true;
}
