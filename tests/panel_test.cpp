// The device's panel text on its way to the queue's message: in UTF-8 mode
// the device's bytes must come out as valid UTF-8 within 512 bytes. The
// encoding follows the device's character code, asked over SNMP from the
// fake back end of testutil.h (StatusChannel).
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

const std::string kFffd = "\xEF\xBF\xBD"; // U+FFFD, the replacement character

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
    if (!c.shown) {
      EXPECT_EQ(nullptr, got);
    } else {
      ASSERT_NE(nullptr, got);
      EXPECT_EQ(c.expected, got);
    }
  }
  SetEncodingNum(0);
}

TEST_F(StatusChannel, DeviceCharCode) {
  SetStatusMode(kStatusModeSNMP);
  Backend().Answer(kCharCodeIndexID, {CUPS_SC_STATUS_OK, "3"});
  const std::string charsetOid = std::string(kCharCodeID) + ".3";
  Backend().Answer(charsetOid, {CUPS_SC_STATUS_OK, "106"});
  EXPECT_EQ(106, getDeviceCharCode());
  EXPECT_EQ(kEncodingUTF8, EncodingNum());
  EXPECT_EQ((std::vector<std::string>{kCharCodeIndexID, charsetOid}), Backend().Asked());

  Backend().Answer(charsetOid, {CUPS_SC_STATUS_OK, "2004"});
  struct Case {
    int language;
    uint32_t encoding;
  } cases[] = {
      {0, kEncodingInvalidId},        {1, kEncodingWindowsLatin1},  {11, kEncodingWindowsLatin1},
      {12, kEncodingWindowsLatin5},   {13, kEncodingWindowsLatin2}, {14, kEncodingShiftJIS},
      {15, kEncodingWindowsCyrillic}, {16, kEncodingWindowsLatin2}, {18, kEncodingWindowsLatin2},
      {19, kEncodingWindowsCyrillic}, {20, kEncodingWindowsLatin2}, {21, kEncodingInvalidId},
      {-1, kEncodingInvalidId},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.language);
    Backend().Answer(kLanguageID, {CUPS_SC_STATUS_OK, std::to_string(c.language)});
    SetEncodingNum(0);
    EXPECT_EQ(c.language, getDeviceCharCode());
    EXPECT_EQ(c.encoding, EncodingNum());
  }

  // An unknown localization: no further question.
  Backend().Answer(kCharCodeIndexID, {CUPS_SC_STATUS_OK, "-1"});
  size_t asked = Backend().Asked().size();
  std::string err = CaptureStderr([] { EXPECT_EQ(-1, getDeviceCharCode()); });
  EXPECT_NE(std::string::npos, err.find("DEBUG:  getDeviceCharCode(): unknown device charcode\n"));
  EXPECT_EQ(kEncodingInvalidId, EncodingNum());
  EXPECT_EQ(asked + 1, Backend().Asked().size());

  // The first conversion determines the encoding once.
  Backend().Answer(kCharCodeIndexID, {CUPS_SC_STATUS_OK, "1"});
  Backend().Answer(std::string(kCharCodeID) + ".1", {CUPS_SC_STATUS_OK, "2252"});
  Backend().Answer(kLanguageID, {CUPS_SC_STATUS_OK, "3"});
  SetEncodingNum(0);
  EXPECT_EQ("caf\xc3\xa9", Str(convertToUTF8String("caf\xe9")));
  asked = Backend().Asked().size();
  convertToUTF8String("again");
  EXPECT_EQ(asked, Backend().Asked().size());

  SetStatusMode(kStatusModePJL);
  SetEncodingNum(kEncodingShiftJIS);
  EXPECT_EQ(0, getDeviceCharCode());
  EXPECT_EQ(kEncodingShiftJIS, EncodingNum());
  SetStatusMode(kStatusModeNone);
  SetEncodingNum(0);
  EXPECT_EQ(-1, getDeviceCharCode());
  EXPECT_EQ(0u, EncodingNum());
}

} // namespace
