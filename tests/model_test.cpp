// Model detection from the PPD and the job's options, and the function
// table chosen for the device language.
#include <gtest/gtest.h>

#include <cups/ppd.h>
#include <string>

#include "filter/funtable.h"
#include "job/model.h"
#include "job/options.h"
#include "printer/printer.h"
#include "testutil.h"

using namespace kvtest;

namespace {

TEST(Model, ColourSpaceDecidesTheKind) {
  struct Case {
    const char *extra;
    short type;
  } cases[] = {{"*DefaultColorSpace: Gray\n", 3}, {"*DefaultColorSpace: RGB\n", 4},
               {"*DefaultColorSpace: CMYK\n", 4}, {"*DefaultColorSpace: DeviceGrayK\n", 3},
               {"*DefaultColorSpace: gray\n", 4}, {"", 0}};
  for (const Case &c : cases) {
    ppd_file_t *ppd = OpenFixturePpd(c.extra);
    ASSERT_NE(nullptr, ppd) << c.extra;
    EXPECT_EQ(c.type, GetModelType(ppd)) << c.extra;
    ppdClose(ppd);
  }
}

TEST(Model, FaxOnlyWithOutputOptionAndADestination) {
  const std::string faxPpd = "*DefaultColorSpace: Gray\n*OpenUI *KVOutput: PickOne\n"
                             "*DefaultKVOutput: Printer\n*KVOutput Printer: \"\"\n"
                             "*KVOutput Facsimile: \"\"\n*CloseUI: *KVOutput\n";
  const std::string k = "com.korvane.print.PrintSettings.";
  struct Case {
    const char *what;
    std::string ppdExtra, options;
    short result;
    int language;
  } cases[] = {
      {"print job", faxPpd, "", 1, 3},
      {"fax number", faxPpd, k + "outputmenu=Facsimile " + k + "faxnum=0123", 1, 10},
      {"list only", faxPpd, k + "outputmenu=Facsimile " + k + "faxnum= " + k + "count=2", 1, 10},
      {"NULL and zero", faxPpd, k + "outputmenu=Facsimile " + k + "faxnum=NULL " + k + "count=0", 1,
       3},
      {"no destination", faxPpd, k + "outputmenu=Facsimile", 1, 3},
      {"lower case facsimile", faxPpd, k + "outputmenu=facsimile " + k + "faxnum=0123", 1, 3},
      {"no KVOutput option", "*DefaultColorSpace: RGB\n",
       k + "outputmenu=Facsimile " + k + "faxnum=0123", 1, 4},
      {"no model", "", k + "outputmenu=Facsimile " + k + "faxnum=0123", 0, 0},
  };
  for (const Case &c : cases) {
    ppd_file_t *ppd = OpenFixturePpd(c.ppdExtra);
    ParseOptions(c.options.c_str());
    SetThisPPD(ppd);
    EXPECT_EQ(c.result, GetModel(ppd)) << c.what;
    EXPECT_EQ(c.language, ModelLanguage()) << c.what;
    FreeOptions();
    ppdClose(ppd);
  }
}

TEST(Model, FunctionTableFollowsTheLanguage) {
  ppd_file_t *ppd = OpenFixturePpd("*DefaultColorSpace: RGB\n");
  ParseOptions("");
  SetThisPPD(ppd);
  GetModel(ppd);
  // A print model's language: the PWG raster back-end.
  EXPECT_EQ(0, SetFunctionTable());
  EXPECT_EQ(&MSendBandData, FunctionTable().SendBandData);
  ResetFunctionTable();
  EXPECT_EQ(nullptr, FunctionTable().BeginJob);
  EXPECT_EQ(nullptr, FunctionTable().EndJob);
  ppdClose(ppd);
  ppd = OpenFixturePpd("");
  GetModel(ppd);
  EXPECT_EQ(1, SetFunctionTable());
  EXPECT_EQ(nullptr, FunctionTable().BeginJob);
  FreeOptions();
  ppdClose(ppd);
}

} // namespace
