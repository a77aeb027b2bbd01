// Status objects asked for over SNMP through the side channel, against the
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

TEST_F(StatusChannel, SnmpObjects) {
  SetStatusMode(kStatusModeSNMP);
  SetEncodingNum(kEncodingWindowsLatin1);
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "40038"});
  Backend().Answer(kStatusMsgID, {CUPS_SC_STATUS_OK, "\"Bac \xe0 papier vide\""});
  Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_OK, "1"});
  Backend().Answer(kLanguageID, {CUPS_SC_STATUS_OK, "  +14 apples"});

  std::string err = CaptureStderr([] { EXPECT_EQ(1, getSideChannelSNMPData(kStatusID, 3.0)); });
  EXPECT_EQ("DEBUG:  cupsSideChannelRead 5 bytes.\n", err);
  EXPECT_EQ(40038, ::Status().statusCode);

  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "0"});
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusID, 3.0));
  EXPECT_EQ(40038, ::Status().statusCode) << "a code of 0 is not stored";
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "-3"});
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusID, 3.0));
  EXPECT_EQ(40038, ::Status().statusCode) << "a negative code is not stored";

  EXPECT_EQ(1, getSideChannelSNMPData(kStatusMsgID, 3.0));
  EXPECT_EQ("Bac \xc3\xa0 papier vide", Str(::Status().displayText));
  EXPECT_EQ(1, getSideChannelSNMPData(kBlackPrintID, 5.0));
  EXPECT_EQ(14, getSideChannelSNMPData(kLanguageID, 0.5));

  // No answer, an empty answer, and a back end without SNMP.
  Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_TIMEOUT, ""});
  err = CaptureStderr([] { EXPECT_EQ(0, getSideChannelSNMPData(kBlackPrintID, 5.0)); });
  EXPECT_EQ("DEBUG: No response! 3\n", err);
  Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_OK, ""});
  err = CaptureStderr([] { EXPECT_EQ(0, getSideChannelSNMPData(kBlackPrintID, 5.0)); });
  EXPECT_EQ("DEBUG: No response! 1\n", err);
  err = CaptureStderr([] { EXPECT_EQ(0, getSideChannelSNMPData("1.3.6.1.2.1.1.1.0", 5.0)); });
  EXPECT_EQ("DEBUG: No response! 7\n", err);

  // A 2048-byte panel text does not fit the converter: no text, no overrun.
  SetDisplayText("kept?");
  Backend().Answer(kStatusMsgID, {CUPS_SC_STATUS_OK, std::string(2048, 'x')});
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusMsgID, 3.0));
  EXPECT_EQ(nullptr, ::Status().displayText);
  // Panel text with a line end cannot add a line of its own.
  SetEncodingNum(kEncodingUTF8);
  Backend().Answer(kStatusMsgID, {CUPS_SC_STATUS_OK, "Ready\nSTATE: +media-jam-warning"});
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusMsgID, 3.0));
  EXPECT_EQ("Ready STATE: +media-jam-warning", Str(::Status().displayText));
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

  // The first panel text determines the encoding, once; the text comes in
  // it.
  Backend().Answer(kCharCodeIndexID, {CUPS_SC_STATUS_OK, "1"});
  Backend().Answer(std::string(kCharCodeID) + ".1", {CUPS_SC_STATUS_OK, "2252"});
  Backend().Answer(kLanguageID, {CUPS_SC_STATUS_OK, "3"});
  Backend().Answer(kStatusMsgID, {CUPS_SC_STATUS_OK, "caf\xe9"});
  SetEncodingNum(0);
  asked = Backend().Asked().size();
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusMsgID, 3.0));
  EXPECT_EQ("caf\xc3\xa9", Str(::Status().displayText));
  const std::vector<std::string> all = Backend().Asked();
  EXPECT_EQ((std::vector<std::string>{kStatusMsgID, kCharCodeIndexID,
                                      std::string(kCharCodeID) + ".1", kLanguageID}),
            std::vector<std::string>(all.begin() + static_cast<long>(asked), all.end()));
  asked = Backend().Asked().size();
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusMsgID, 3.0));
  EXPECT_EQ(asked + 1, Backend().Asked().size());
  // Nothing converts while the encoding is undetermined.
  SetEncodingNum(0);
  EXPECT_EQ(nullptr, convertToUTF8String("caf\xe9"));
  EXPECT_EQ(asked + 1, Backend().Asked().size());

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
