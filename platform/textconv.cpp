/*
 * Converts text between a fixed set of encodings through iconv, and checks or repairs UTF-8 by
 * hand. One scanner steps through UTF-8 a sequence at a time; the repair loop copies what it
 * accepts and substitutes the rest. Both functions that fill a caller's buffer either deliver the
 * whole terminated result or leave an empty string.
 */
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
  // The second call, without input, writes any closing shift sequence that the target encoding
  // needs; it too must fit before the terminator.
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

size_t PlatformUtf8Sequence(const char *text, size_t len, PlatformUtf8Kind *kind) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  *kind = kUtf8Invalid;
  if (len == 0) return 0;
  const unsigned c = s[0];
  if (c < 0x80) {
    *kind = kUtf8Character;
    return 1;
  }
  // The lead byte gives the number of continuation bytes and the range of
  // the first one (E0, ED, F0 and F4 narrow it); the others take 80..BF.
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0; // below: overlong
    if (c == 0xED) hi = 0x9F; // above: surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90; // below: overlong
    if (c == 0xF4) hi = 0x8F; // above: past U+10FFFF
  } else {
    return 1; // 80..C1 and F5..FF begin no character
  }
  // On a wrong byte, k counts the good bytes before it: E2 82 41 returns 2, and the 41 is then
  // read as a character of its own.
  for (size_t k = 1; k <= need; k++) {
    if (k == len) {
      *kind = kUtf8CutShort;
      return k;
    }
    if (s[k] < lo || s[k] > hi) return k;
    // Only the first continuation byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
  }
  *kind = kUtf8Character;
  return need + 1;
}

bool PlatformRepairUtf8(const char *src, size_t len, char *out, size_t outSize) {
  if (outSize == 0) return false;
  out[0] = '\0';
  if (!src && len) return false;
  static const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD
  size_t used = 0;
  while (len > 0) {
    PlatformUtf8Kind kind;
    const size_t n = PlatformUtf8Sequence(src, len, &kind);
    const char *piece = kind == kUtf8Character ? src : kReplacement;
    const size_t pieceLength = kind == kUtf8Character ? n : kind == kUtf8Invalid ? 3 : 0;
    // used stays below outSize, so the subtraction cannot wrap, and ">=" keeps one byte for the
    // terminator: a lone FF becomes 3 bytes and needs outSize 4. A cut-off character has length 0
    // and adds nothing.
    if (pieceLength >= outSize - used) {
      out[0] = '\0';
      return false;
    }
    memcpy(out + used, piece, pieceLength);
    used += pieceLength;
    src += n;
    len -= n;
  }
  out[used] = '\0';
  return true;
}
