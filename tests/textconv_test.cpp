// Text conversion between the device encodings and UTF-8, and the UTF-8
// sequence check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/textconv.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// Text conversion: each device encoding, invalid input, fixed-size output.
TEST(TextConversion, Encodings) {
  struct Case {
    const char *what;
    std::string in;
    uint32_t from, to;
    size_t outSize;
    bool ok;
    std::string expected;
  } cases[] = {
      {"ascii", "Ready", kEncodingASCII, kEncodingUTF8, 16, true, "Ready"},
      {"utf-8 passes", "Pr\xc3\xaat", kEncodingUTF8, kEncodingUTF8, 16, true, "Pr\xc3\xaat"},
      {"windows-1252 euro", "\x80 5", kEncodingWindowsLatin1, kEncodingUTF8, 16, true,
       "\xe2\x82\xac 5"},
      {"windows-1250", "\x8a", kEncodingWindowsLatin2, kEncodingUTF8, 16, true, "\xc5\xa0"},
      {"windows-1251", "\xc0", kEncodingWindowsCyrillic, kEncodingUTF8, 16, true, "\xd0\x90"},
      {"windows-1254", "\xd0", kEncodingWindowsLatin5, kEncodingUTF8, 16, true, "\xc4\x9e"},
      {"shift_jis", "\x82\xa0", kEncodingShiftJIS, kEncodingUTF8, 16, true, "\xe3\x81\x82"},
      {"to ascii", "Toner", kEncodingUTF8, kEncodingASCII, 16, true, "Toner"},
      {"invalid utf-8", "\xc3\x28", kEncodingUTF8, kEncodingUTF8, 16, false, ""},
      {"high byte in ascii", "\xe9", kEncodingASCII, kEncodingUTF8, 16, false, ""},
      {"undefined windows-1252 byte", "\x81", kEncodingWindowsLatin1, kEncodingUTF8, 16, false, ""},
      {"cut shift_jis", "\x82", kEncodingShiftJIS, kEncodingUTF8, 16, false, ""},
      {"not expressible in ascii", "\xc3\xa9", kEncodingUTF8, kEncodingASCII, 16, false, ""},
      {"exactly fits", "abc", kEncodingUTF8, kEncodingUTF8, 4, true, "abc"},
      {"no room for the terminator", "abc", kEncodingUTF8, kEncodingUTF8, 3, false, ""},
      {"multi-byte result too long", "\x82\xa0", kEncodingShiftJIS, kEncodingUTF8, 3, false, ""},
      {"unknown encoding", "abc", 0x1234, kEncodingUTF8, 16, false, ""},
  };
  for (const Case &c : cases) {
    char out[32];
    memset(out, 'Z', sizeof(out));
    bool ok = PlatformConvertText(c.in.data(), c.in.size(), c.from, c.to, out, c.outSize);
    EXPECT_EQ(c.ok, ok) << c.what;
    EXPECT_EQ(c.expected, std::string(out)) << c.what;
  }
}

// Unicode's table of well-formed byte sequences, at the edges of each row.
TEST(Utf8Sequence, EdgesOfTheWellFormedRanges) {
  struct Case {
    const char *name;
    std::string bytes;
    PlatformUtf8Kind kind;
    size_t length;
  } cases[] = {
      {"U+007F", "\x7F", kUtf8Character, 1},
      {"U+0080", "\xC2\x80", kUtf8Character, 2},
      {"U+07FF", "\xDF\xBF", kUtf8Character, 2},
      {"U+0800", "\xE0\xA0\x80", kUtf8Character, 3},
      {"U+D7FF", "\xED\x9F\xBF", kUtf8Character, 3},
      {"U+E000", "\xEE\x80\x80", kUtf8Character, 3},
      {"U+FFFF", "\xEF\xBF\xBF", kUtf8Character, 3},
      {"U+10000", "\xF0\x90\x80\x80", kUtf8Character, 4},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", kUtf8Character, 4},
      {"continuation byte", "\x80", kUtf8Invalid, 1},
      {"C1: overlong two-byte", "\xC1\xBF", kUtf8Invalid, 1},
      {"E0 9F: overlong three-byte", "\xE0\x9F\xBF", kUtf8Invalid, 1},
      {"ED A0: surrogate", "\xED\xA0\x80", kUtf8Invalid, 1},
      {"F0 8F: overlong four-byte", "\xF0\x8F\xBF\xBF", kUtf8Invalid, 1},
      {"F4 90: above U+10FFFF", "\xF4\x90\x80\x80", kUtf8Invalid, 1},
      {"F5: above U+10FFFF", "\xF5\x80\x80\x80", kUtf8Invalid, 1},
      {"broken after two of three", "\xE2\x82z", kUtf8Invalid, 2},
      {"broken after three of four", "\xF0\x9F\x96z", kUtf8Invalid, 3},
      {"cut off after two of three", "\xE2\x82", kUtf8CutShort, 2},
      {"cut off after one of four", "\xF0", kUtf8CutShort, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PlatformUtf8Kind kind = kUtf8Character;
    EXPECT_EQ(c.length, PlatformUtf8Sequence(c.bytes.data(), c.bytes.size(), &kind));
    EXPECT_EQ(c.kind, kind);
  }
}

} // namespace
