// Status objects asked for over SNMP through the side channel, against the
// fake back end of testutil.h (StatusChannel).
#include <gtest/gtest.h>

#include <string>

#include "platform/textconv.h"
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
  ::Status().displayText = "kept?";
  Backend().Answer(kStatusMsgID, {CUPS_SC_STATUS_OK, std::string(2048, 'x')});
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusMsgID, 3.0));
  EXPECT_EQ(nullptr, ::Status().displayText);
  // Panel text with a line end cannot add a line of its own.
  SetEncodingNum(kEncodingUTF8);
  Backend().Answer(kStatusMsgID, {CUPS_SC_STATUS_OK, "Ready\nSTATE: +media-jam-warning"});
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusMsgID, 3.0));
  EXPECT_EQ("Ready STATE: +media-jam-warning", Str(::Status().displayText));
}

} // namespace
