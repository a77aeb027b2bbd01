// The fax devices' PPDs: the raster that libcups sets up from their option
// code (as a RIP does) suits the fax back-end for fax jobs and the print
// back-end for print jobs, and the job kind follows the fax settings.
#include <gtest/gtest.h>

#include <string>

#include <cups/ppd.h>
#include <cups/raster.h>

#include "filter/model.h"
#include "filter/options.h"
#include "printer/layout.h"
#include "testutil.h"

namespace {

struct RasterSetup {
  bool ok = false;
  cups_page_header2_t header = {};
};

// The page header that the PPD's code gives for the job options.
RasterSetup interpret(const std::string &ppdName, const std::string &options) {
  RasterSetup s;
  ppd_file_t *ppd = ppdOpenFile(kvtest::PpdPath(ppdName).c_str());
  EXPECT_NE(nullptr, ppd) << ppdName;
  if (!ppd) return s;
  ppdMarkDefaults(ppd);
  cups_option_t *opts = nullptr;
  int n = cupsParseOptions(options.c_str(), 0, &opts);
  cupsMarkOptions(ppd, n, opts);
  s.ok = cupsRasterInterpretPPD(&s.header, ppd, 0, nullptr, nullptr) == 0;
  cupsFreeOptions(n, opts);
  ppdClose(ppd);
  return s;
}

struct RasterCase {
  const char *ppd;
  const char *options;
  cups_cspace_t colorSpace;
  unsigned bitsPerColor, bitsPerPixel, dpi;
};

TEST(FaxPpd, FaxJobsGetOneBitBlackAt200Dpi) {
  const RasterCase cases[] = {
      {"korvane-mfp-fax-a3.ppd", "KVOutput=Facsimile", CUPS_CSPACE_K, 1, 1, 200},
      {"korvane-mfp-fax-a3.ppd", "KVOutput=Facsimile KVResolution=Draft KVMonoColor=Mono",
       CUPS_CSPACE_K, 1, 1, 200},
      {"korvane-mfp-fax-a3.ppd", "KVOutput=Facsimile PageSize=KvA3", CUPS_CSPACE_K, 1, 1, 200},
      {"korvane-mfp-fax.ppd", "KVOutput=Facsimile", CUPS_CSPACE_K, 1, 1, 200},
      {"korvane-mfp-fax.ppd", "KVOutput=Facsimile KVResolution=Fine", CUPS_CSPACE_K, 1, 1, 200},
  };
  for (const RasterCase &c : cases) {
    SCOPED_TRACE(std::string(c.ppd) + " " + c.options);
    RasterSetup s = interpret(c.ppd, c.options);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(c.colorSpace, s.header.cupsColorSpace);
    EXPECT_EQ(c.bitsPerColor, s.header.cupsBitsPerColor);
    EXPECT_EQ(c.bitsPerPixel, s.header.cupsBitsPerPixel);
    EXPECT_EQ(c.dpi, s.header.HWResolution[0]);
    EXPECT_EQ(c.dpi, s.header.HWResolution[1]);
  }
}

TEST(FaxPpd, PrintJobsGetRasterThePrintBackEndAccepts) {
  const RasterCase cases[] = {
      {"korvane-mfp-fax-a3.ppd", "", CUPS_CSPACE_RGB, 8, 24, 600},
      {"korvane-mfp-fax-a3.ppd", "KVOutput=Printer KVMonoColor=Mono", CUPS_CSPACE_SW, 8, 8, 600},
      {"korvane-mfp-fax-a3.ppd", "KVResolution=Draft", CUPS_CSPACE_RGB, 8, 24, 300},
      {"korvane-mfp-fax-a3.ppd", "PageSize=KvA3 KVResolution=Fine", CUPS_CSPACE_RGB, 8, 24, 600},
      {"korvane-mfp-fax.ppd", "", CUPS_CSPACE_SW, 8, 8, 600},
      {"korvane-mfp-fax.ppd", "KVResolution=Draft", CUPS_CSPACE_SW, 8, 8, 300},
  };
  for (const RasterCase &c : cases) {
    SCOPED_TRACE(std::string(c.ppd) + " " + c.options);
    RasterSetup s = interpret(c.ppd, c.options);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(c.colorSpace, s.header.cupsColorSpace);
    EXPECT_EQ(c.bitsPerColor, s.header.cupsBitsPerColor);
    EXPECT_EQ(c.bitsPerPixel, s.header.cupsBitsPerPixel);
    EXPECT_EQ(c.dpi, s.header.HWResolution[0]);
    PageLayout layout;
    EXPECT_TRUE(ResolvePageLayout(&s.header, &layout));
  }
}

struct KindCase {
  const char *ppd;
  const char *options;
  int language;
};

TEST(FaxPpd, FaxSettingsMakeAFaxJob) {
  const KindCase cases[] = {
      {"korvane-mfp-fax-a3.ppd",
       "com.korvane.print.PrintSettings.outputmenu=Facsimile "
       "com.korvane.print.PrintSettings.faxnum=0123456",
       kLanguageFax},
      {"korvane-mfp-fax.ppd",
       "com.korvane.print.PrintSettings.outputmenu=Facsimile "
       "com.korvane.print.PrintSettings.count=1",
       kLanguageFax},
      {"korvane-mfp-fax-a3.ppd", "", kLanguageColor},
      {"korvane-mfp-fax.ppd", "", kLanguageMono},
  };
  for (const KindCase &c : cases) {
    SCOPED_TRACE(std::string(c.ppd) + " " + c.options);
    ppd_file_t *ppd = ppdOpenFile(kvtest::PpdPath(c.ppd).c_str());
    ASSERT_NE(nullptr, ppd);
    ParseOptions(c.options);
    SetThisPPD(ppd);
    EXPECT_EQ(1, GetModel(ppd));
    EXPECT_EQ(c.language, ModelLanguage());
    EXPECT_EQ(0, SetFunctionTable());
    EXPECT_NE(nullptr, FunctionTable().SendBandData);
    ResetFunctionTable();
    FreeOptions();
    ppdClose(ppd);
  }
}

} // namespace
