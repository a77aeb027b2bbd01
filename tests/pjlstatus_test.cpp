// The PJL status replies on the back channel: the parser, the reads, and
// the request blocks that switch the device's status on and off. Runs
// against the fake device of testutil.h (StatusChannel).
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "platform/outstream.h"
#include "platform/textconv.h"
#include "status/pjlstatus.h"
#include "status/record.h"
#include "status/devio.h"
#include "testutil.h"

using namespace kvtest;

namespace {

const std::string kUEL = "\x1b%-12345X";

const char kGenericReason[] =
    "*cupsIPPReason com.korvane.generic-warning/Check the printer: \"\"\n";

// ---------------------------------------------------------------------------
// Reply parser

TEST_F(StatusChannel, ReplyParser) {
  const std::string longText(100, 'A');
  const std::string cut(56, 'A'); // 64 characters of the line, less "DISPLAY="
  struct Case {
    const char *name;
    std::string data;
    uint32_t encodingBefore;
    long long code;
    const char *display;
    uint32_t encodingAfter;
  } cases[] = {
      {"status reply in Windows-1252 loses its quotes",
       "CODE=10023\r\nDISPLAY=\"Pr\xe9t \xe0 imprimer\"\r\nONLINE=TRUE\r\n\f",
       kEncodingWindowsLatin1, 10023, "Pr\xc3\xa9t \xc3\xa0 imprimer", kEncodingWindowsLatin1},
      {"status reply in UTF-8 keeps its quotes",
       "CODE=10023\r\nDISPLAY=\"Pr\xc3\xa9t\"\r\nONLINE=TRUE\r\n\f", kEncodingUTF8, 10023,
       "\"Pr\xc3\xa9t\"", kEncodingUTF8},
      {"panel text in Shift_JIS", "DISPLAY=\"\x88\xf3\x8d\xfc\"\r\n", kEncodingShiftJIS, 0,
       "\xe5\x8d\xb0\xe5\x88\xb7", kEncodingShiftJIS},
      {"bytes that are not Shift_JIS give no text", "DISPLAY=\x81\r\n", kEncodingShiftJIS, 0,
       nullptr, kEncodingShiftJIS},
      {"no usable encoding gives no text", "DISPLAY=READY\r\n", kEncodingInvalidId, 0, nullptr,
       kEncodingInvalidId},
      {"undetermined encoding in PJL mode becomes unusable", "DISPLAY=READY\r\n", 0, 0, nullptr,
       kEncodingInvalidId},
      {"a line without its end is dropped", "CODE=40000", kEncodingUTF8, 0, nullptr, kEncodingUTF8},
      {"code set HPUTF8 wins over the language answer",
       "@PJL DINQUIRE STRINGCODESET\r\nHPUTF8\r\n@PJL INQUIRE LANG\r\nCZECH\r\n", 0, 0, nullptr,
       kEncodingUTF8},
      {"other code set, then the language",
       "@PJL DINQUIRE STRINGCODESET\r\nISO8859-1\r\n@PJL INQUIRE LANG\r\nCZECH\r\n", 0, 0, nullptr,
       kEncodingWindowsLatin2},
      {"language not in the table", "@PJL INQUIRE LANG\r\nKLINGON\r\n", kEncodingWindowsLatin1, 0,
       nullptr, kEncodingInvalidId},
      {"Japanese panel", "@PJL INQUIRE LANG\r\nJAPANESE\r\n", 0, 0, nullptr, kEncodingShiftJIS},
      {"the devices' spelling of Dutch", "@PJL INQUIRE LANG\r\nDUCTH\r\n", 0, 0, nullptr,
       kEncodingWindowsLatin1},
      // The black-print answer counts only where it was asked for.
      {"a STATUS line is no news and the lines after it count",
       "@PJL INFO BLACKPRINT\r\nSTATUS=FALSE\r\nCODE=10001\r\n", kEncodingUTF8, 10001, nullptr,
       kEncodingUTF8},
      {"a long line is cut to 64 characters", "DISPLAY=" + longText + "\r\nCODE=5\r\n",
       kEncodingUTF8, 5, cut.c_str(), kEncodingUTF8},
      {"a form-feed line expects the code set past a CODE= line", "\f\r\nCODE=7\r\nHPUTF8\r\n",
       kEncodingWindowsLatin1, 7, nullptr, kEncodingUTF8},
      {"maintenance lines keep the expectation",
       "@PJL DINQUIRE STRINGCODESET\r\nINFOMAINTE=1\r\nHPUTF8\r\n", 0, 0, nullptr, kEncodingUTF8},
      {"any other line ends the expectation",
       "@PJL DINQUIRE STRINGCODESET\r\nONLINE=TRUE\r\nHPUTF8\r\n", kEncodingWindowsLatin1, 0,
       nullptr, kEncodingWindowsLatin1},
      {"bare line ends of both kinds", "\n\n\rCODE=12\n\r", kEncodingUTF8, 12, nullptr,
       kEncodingUTF8},
      {"sign and blanks before the code", "CODE= -42x\r\n", kEncodingUTF8, -42, nullptr,
       kEncodingUTF8},
      {"control characters in panel text become blanks",
       "DISPLAY=A\x1b"
       "B\tC\x7f\r\n",
       kEncodingUTF8, 0, "A B C ", kEncodingUTF8},
      {"binary junk", std::string("\x00\xff\x1b%-12345X\x00\r\n\x80\x81", 16), kEncodingUTF8, 0,
       nullptr, kEncodingUTF8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetStatusRecord();
    SetStatusMode(kStatusModePJL);
    SetEncodingNum(c.encodingBefore);
    int result = parseBackChannelData(c.data.data(), static_cast<int>(c.data.size()));
    EXPECT_EQ(static_cast<int>(c.data.size()), result);
    EXPECT_EQ(c.code, ::Status().statusCode);
    EXPECT_EQ(Str(c.display), Str(::Status().displayText));
    EXPECT_EQ(c.encodingAfter, EncodingNum());
  }
}

TEST_F(StatusChannel, BackChannelReads) {
  SetStatusMode(kStatusModePJL);
  SetEncodingNum(kEncodingUTF8);
  SetStatusCode(40038);
  SetDisplayText("old");

  // A silent device costs the time-out and no more, and leaves a cleared
  // record.
  std::string err;
  double t = Seconds([&] { err = CaptureStderr([] { EXPECT_LT(getBackChannelData(0.0), 0); }); });
  EXPECT_LT(t, 0.2);
  EXPECT_EQ("", err);
  EXPECT_EQ(0, ::Status().statusCode);
  EXPECT_EQ(nullptr, ::Status().displayText);
  char buf[16];
  t = Seconds([&] { EXPECT_EQ(-1, DeviceBackChannelRead(buf, sizeof(buf), 0.4)); });
  EXPECT_GT(t, 0.35);
  EXPECT_LT(t, 1.5);

  DeviceSends("CODE=40038\r\nDISPLAY=Paper out\r\n");
  err = CaptureStderr([] { EXPECT_EQ(31, getBackChannelData(0.0)); });
  EXPECT_EQ("DEBUG:  cupsBackChannelRead 31 bytes.\n", err);
  EXPECT_EQ(40038, ::Status().statusCode);
  EXPECT_EQ("Paper out", Str(::Status().displayText));

  // Data, then the end of it: the data first, then the end alone.
  DeviceSends("CODE=10001\r\n");
  CloseBackChannel();
  EXPECT_EQ(12, getBackChannelData(5.0));
  EXPECT_EQ(10001, ::Status().statusCode);
  err = CaptureStderr([] { EXPECT_EQ(0, getBackChannelData(5.0)); });
  EXPECT_EQ("DEBUG:  cupsBackChannelRead 0 bytes.\n", err);
}

// One read takes everything that is waiting, and a line whose end has not
// come yet waits for it. The steps run in order on one back channel.
TEST_F(StatusChannel, BackChannelReadsEverythingWaitingAndCarriesLinesOver) {
  SetStatusMode(kStatusModePJL);
  SetEncodingNum(kEncodingUTF8);
  std::string stale;
  for (int i = 0; i < 16; i++)
    stale += "@PJL USTATUS DEVICE\r\nCODE=41000\r\nDISPLAY=PAPER OUT\r\nONLINE=FALSE\r\n\f";
  const std::string longDisplay = "DISPLAY=" + std::string(2000, 'A');
  struct Step {
    const char *name;
    std::string sent;
    long long code;
    const char *display;
  };
  const std::string cut(56, 'A'); // 64 characters of the line, less "DISPLAY="
  const Step steps[] = {
      {"16 stale paper-out replies before the ready one: ready",
       stale + "@PJL USTATUS DEVICE\r\nCODE=10001\r\nDISPLAY=READY\r\nONLINE=TRUE\r\n\f", 10001,
       "READY"},
      {"the first part of a line: nothing yet", "@PJL USTATUS DEVICE\r\nCODE=4100", 0, nullptr},
      {"its end completes it", "0\r\nDISPLAY=PAPER OUT\r\n", 41000, "PAPER OUT"},
      {"a line that never ends is read whole", std::string(3000, 'x'), 0, nullptr},
      {"its rest is skipped, the next line counts", "xxx\r\nCODE=10023\r\n", 10023, nullptr},
      {"a long line waiting for its end", longDisplay, 0, nullptr},
      {"keeps its first 64 characters", "AAAA\r\n", 0, cut.c_str()},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    DeviceSends(step.sent);
    const int n = static_cast<int>(step.sent.size());
    std::string err = CaptureStderr([n] { EXPECT_EQ(n, getBackChannelData(0.0)); });
    EXPECT_EQ("DEBUG:  cupsBackChannelRead " + std::to_string(n) + " bytes.\n", err);
    EXPECT_EQ(step.code, ::Status().statusCode);
    EXPECT_EQ(Str(step.display), Str(::Status().displayText));
  }
  ResetBackChannelReader();
}

// ---------------------------------------------------------------------------
// Request blocks

TEST_F(StatusChannel, RequestBlocks) {
  const std::string on = "@PJL USTATUS DEVICE=ON \n" + kUEL;
  const std::string inquiries = "@PJL DINQUIRE STRINGCODESET\r\n@PJL INQUIRE LANG\r\n";
  const std::string status = "@PJL INFO STATUS\n";
  struct Case {
    const char *name;
    int kind;
    bool generic;
    std::string middle;
  } cases[] = {
      {"ink, generic declared", 0, true, ""},
      {"ink", 0, false, ""},
      {"mono laser, generic declared", 1, true, inquiries + status},
      {"mono laser", 1, false, status},
      {"colour laser, generic declared", 2, true, inquiries},
      {"colour laser", 2, false, ""},
      {"SInk, generic declared", 3, true, ""},
      {"SInk", 3, false, ""},
      {"unknown kind, generic declared", -1, true, inquiries},
      {"unknown kind", -1, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UsePpd(c.generic ? kGenericReason : "");
    Model().deviceKind = c.kind;
    EXPECT_EQ(kUEL + "@PJL\n" + c.middle + on, CaptureDeviceData(setDeviceOn));
  }
  EXPECT_EQ(kUEL + "@PJL\n@PJL USTATUS DEVICE=OFF \n" + kUEL, CaptureDeviceData(setDeviceOff));
}

} // namespace
