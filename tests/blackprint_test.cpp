// The black-print check over PJL and SNMP, and its silence when run from
// the raster filter's bundle. Runs against the fake device of testutil.h
// (StatusChannel).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "status/blackprint.h"
#include "platform/identity.h"
#include "status/channel.h"
#include "status/record.h"
#include "status/snmp.h"
#include "testutil.h"

using namespace kvtest;

namespace {

const std::string kUEL = "\x1b%-12345X";

const char kBothBlackReasons[] =
    "*cupsIPPReason com.korvane.print-black-report/Printing in black: \"\"\n"
    "*cupsIPPReason com.korvane.print-noblack-warning/No black printing: \"\"\n";

TEST_F(StatusChannel, BlackPrintCheck) {
  const std::string off = kUEL + "@PJL\n@PJL USTATUS DEVICE=OFF \n" + kUEL;
  const std::string inquiry = kUEL + "@PJL\n@PJL INFO BLACKPRINT\n" + kUEL + "\f";
  const std::string on = kUEL + "@PJL\n@PJL USTATUS DEVICE=ON \n" + kUEL; // ink: no inquiries
  const std::string yes = "INFO: \nSTATE: +com.korvane.print-black-report\n";
  const std::string no = "STATE: +com.korvane.print-noblack-warning\n";
  const std::string other(300, 'z');
  const std::string statusBlock = "CODE=40038\r\nONLINE=TRUE\r\n\f";
  struct Case {
    const char *name;
    int mode;
    bool declared;
    std::string reply; // back channel (mode 2) or black-print object (mode 1)
    bool answer;
    std::string out, err;
    std::string later = ""; // back channel, 0.3 s after the reply
  } cases[] = {
      {"PJL, STATUS=TRUE", 2, true, "@PJL INFO BLACKPRINT\r\nSTATUS=TRUE\r\n", true,
       off + inquiry + on, "DEBUG:  cupsBackChannelRead 35 bytes.\n" + yes},
      {"PJL, STATUS=FALSE", 2, true, "STATUS=FALSE\r\n", false, off + inquiry + on,
       "DEBUG:  cupsBackChannelRead 14 bytes.\n" + no},
      // Without the answer until the deadline: no, after the whole wait.
      {"PJL, other data is no answer", 2, true, other, false, off + inquiry + on,
       "DEBUG:  cupsBackChannelRead 300 bytes.\n" + no},
      {"PJL, the status block first, then the refusal", 2, true, statusBlock, false,
       off + inquiry + on,
       "DEBUG:  cupsBackChannelRead 26 bytes.\nDEBUG:  cupsBackChannelRead 14 bytes.\n" + no,
       "STATUS=FALSE\r\n"},
      {"PJL, the answer's line in two pieces", 2, true, "@PJL INFO BLACKPRINT\r\nSTATUS=TR", true,
       off + inquiry + on,
       "DEBUG:  cupsBackChannelRead 31 bytes.\nDEBUG:  cupsBackChannelRead 4 bytes.\n" + yes,
       "UE\r\n"},
      {"PJL, reasons not declared", 2, false, "STATUS=TRUE\r\n", true, off + inquiry + on,
       "DEBUG:  cupsBackChannelRead 13 bytes.\n"},
      {"SNMP, allowed", 1, true, "1", true, "", "DEBUG:  cupsSideChannelRead 1 bytes.\n" + yes},
      {"SNMP, refused", 1, true, "0", false, "", "DEBUG:  cupsSideChannelRead 1 bytes.\n" + no},
      {"not watched", 0, true, "", false, "", no},
      {"no channel, reasons not declared", -1, false, "", false, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UsePpd(c.declared ? kBothBlackReasons : "");
    ResetStatusRecord();
    SetStatusMode(c.mode);
    Model().deviceKind = 0;
    if (c.mode == 2) DeviceSends(c.reply);
    if (c.mode == 1) Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_OK, c.reply});
    SetStatusCode(40038);
    SetDisplayText("Ink empty");
    bool answer = false;
    std::string err;
    std::thread later([&] {
      if (c.later.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      DeviceSends(c.later);
    });
    std::string out =
        CaptureDeviceData([&] { err = CaptureStderr([&] { answer = canBlackPrint(); }); });
    later.join();
    EXPECT_EQ(c.answer, answer);
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.err, err);
    if (c.mode == 1) {
      EXPECT_EQ(0, ::Status().statusCode);
      EXPECT_EQ(nullptr, ::Status().displayText);
    }
  }
}

// The check asks nothing in PJL mode when the program runs from the raster
// filter's bundle. The test program runs itself from such a bundle for this
// case (KV_IN_RASTER_BUNDLE set); the outer run checks what it printed.
TEST_F(StatusChannel, BlackPrintFromTheRasterFilterBundle) {
  if (getenv("KV_IN_RASTER_BUNDLE")) {
    ASSERT_TRUE(isCalledFromRasterFiler());
    UsePpd(kBothBlackReasons);
    SetStatusMode(kStatusModePJL);
    Model().deviceKind = 0;
    DeviceSends("STATUS=TRUE\r\n");
    bool answer = true;
    std::string err;
    std::string out =
        CaptureDeviceData([&] { err = CaptureStderr([&] { answer = canBlackPrint(); }); });
    EXPECT_FALSE(answer);
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
    // In SNMP mode the bundle makes no difference.
    SetStatusMode(kStatusModeSNMP);
    Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_OK, "1"});
    EXPECT_TRUE(canBlackPrint());
    return;
  }
  EXPECT_FALSE(isCalledFromRasterFiler());
  TempDir dir("kvbundle");
  ASSERT_NE("", dir.path());
  std::string bundle = dir.path() + "/KV.bundle/Contents";
  ASSERT_EQ(0, system(("mkdir -p " + bundle + "/MacOS && cp /proc/" + std::to_string(getpid()) +
                       "/exe " + bundle + "/MacOS/blackprint_test")
                          .c_str()));
  std::ofstream(bundle + "/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.korvane.filter.RaStErToKV</string>"
         "</dict></plist>\n";
  std::string cmd = "KV_IN_RASTER_BUNDLE=1 " + bundle +
                    "/MacOS/blackprint_test --gtest_filter=*BlackPrintFromTheRasterFilterBundle "
                    ">/dev/null 2>&1";
  EXPECT_EQ(0, system(cmd.c_str()));
}

TEST_F(StatusChannel, BlackPrintSilentDeviceMeansNo) {
  UsePpd(kBothBlackReasons);
  SetStatusMode(kStatusModePJL);
  Model().deviceKind = 0;
  bool answer = true;
  std::string err;
  double t = Seconds(
      [&] { CaptureDeviceData([&] { err = CaptureStderr([&] { answer = canBlackPrint(); }); }); });
  EXPECT_FALSE(answer);
  EXPECT_EQ("STATE: +com.korvane.print-noblack-warning\n", err);
  EXPECT_GT(t, 4.9);
  EXPECT_LT(t, 6.5);
}

} // namespace
