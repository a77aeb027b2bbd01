// The device's panel text on its way to the queue's message: in UTF-8 mode
// the device's bytes must come out as valid UTF-8 within 512 bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/textconv.h"
#include "status/panel.h"
#include "status/record.h"
#include "status/snmp.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// Three bytes long, so replacing one bad byte makes the text two bytes longer.
const std::string kFffd = "\xEF\xBF\xBD"; // U+FFFD, the replacement character

// The limit of 512 bytes includes the terminating NUL and applies to the repaired text: 200 bad
// bytes become 600 and nothing is shown. E2 82 before "z" is a valid beginning and gets one
// replacement, while in E0 80 AF the second byte already cannot follow the first, so each byte
// gets its own. An unfinished character at the very end is dropped, not replaced.
TEST(PanelText, Utf8FromTheDeviceIsRepaired) {
  const std::string r = kFffd;
  const std::string x511(511, 'x');
  struct Case {
    const char *name;
    std::string in;
    bool shown; // false: no panel text
    std::string expected;
  } cases[] = {
      {"well-formed, quotes kept", "\"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA8\"", true,
       "\"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA8\""},
      {"a stray continuation byte", "a\x80z", true, "a" + r + "z"},
      {"an overlong slash", "a\xC0\xAFz", true, "a" + r + r + "z"},
      {"an overlong three-byte form", "a\xE0\x80\xAFz", true, "a" + r + r + r + "z"},
      {"a surrogate", "a\xED\xA0\x80z", true, "a" + r + r + r + "z"},
      {"above U+10FFFF", "a\xF4\x90\x80\x80z", true, "a" + r + r + r + r + "z"},
      {"a byte that never starts a character", "a\xF8z", true, "a" + r + "z"},
      {"a sequence broken off inside the text", "a\xE2\x82z", true, "a" + r + "z"},
      {"a character cut off at the end", "PAPER OUT \xE2\x82", true, "PAPER OUT "},
      {"a lone lead byte at the end", "a\xC3", true, "a"},
      {"controls become blanks", "a\tb\x7f", true, "a b "},
      {"511 bytes fit", x511, true, x511},
      {"512 bytes do not", x511 + "x", false, ""},
      {"no cut inside a character at the limit", std::string(510, 'x') + "\xC3\xA9", false, ""},
      {"repairs that grow past the limit", std::string(200, '\xFF'), false, ""},
      {"a cut-off character takes no room", x511 + "\xE2\x82", true, x511},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetEncodingNum(kEncodingUTF8);
    const char *got = convertToUTF8String(c.in.c_str());
    // Text that is too long yields a null pointer, not a shortened string.
    if (!c.shown) {
      EXPECT_EQ(nullptr, got);
    } else {
      ASSERT_NE(nullptr, got);
      EXPECT_EQ(c.expected, got);
    }
  }
  // The encoding is a setting outside this test, so UTF-8 mode must not carry over into later
  // tests.
  SetEncodingNum(0);
}

} // namespace
