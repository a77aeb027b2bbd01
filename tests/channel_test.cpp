// The device kind and model number read from the PPD.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "status/channel.h"
#include "status/record.h"
#include "testutil.h"

using namespace kvtest;

namespace {

TEST(DetermineModel, FromThePpd) {
  struct Case {
    const char *name;
    std::string manufacturer, extra;
    int result, kind, modelNumber;
  } cases[] = {
      {"ink", "Korvane",
       "*APPrinterIconPath: \"/x/KVInk_ColorInk.icns\"\n*cupsCommands: \"Clean\"\n", 1, 0, 7},
      {"SInk", "Korvane", "*APPrinterIconPath: \"/x/KVSInk.icns\"\n*cupsCommands: \"Clean\"\n", 1,
       3, 7},
      {"colour laser", "Korvane", "*APPrinterIconPath: \"/x/KVCL_Laser.icns\"\n", -1, 2, 7},
      {"mono laser", "Korvane", "*APPrinterIconPath: \"/x/KVMono_Laser.icns\"\n", -1, 1, 7},
      {"no icon path", "Korvane", "*cupsCommands: \"Clean\"\n", 1, -1, 7},
      {"maker name as prefix", "KorvaneX", "*APPrinterIconPath: \"/x/CL.icns\"\n", -1, 2, 7},
      {"another maker, colour device", "Other", "*APPrinterIconPath: \"/x/Ink.icns\"\n", -1, 2, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string ppd = FixturePpd("*cupsModelNumber: 7\n" + c.extra);
    size_t at = ppd.find("*Manufacturer: \"Korvane\"");
    ppd.replace(at, 25, "*Manufacturer: \"" + c.manufacturer + "\"");
    setenv("PPD", WriteTempFile(ppd, ".ppd").c_str(), 1);
    ResetStatusRecord();
    EXPECT_EQ(c.result, determineModel());
    EXPECT_EQ(c.kind, Model().deviceKind);
    EXPECT_EQ(c.modelNumber, Model().modelNumber);
  }
  setenv("PPD", "/nonexistent.ppd", 1);
  ResetStatusRecord();
  EXPECT_EQ(-1, determineModel());
  EXPECT_EQ(-1, Model().deviceKind);
  EXPECT_EQ(-1, Model().modelNumber);
  unsetenv("PPD");
}

} // namespace
