// The fax devices' PPDs: the raster that libcups sets up from their option
// code (as a RIP does) suits the fax back-end for fax jobs and the print
// back-end for print jobs, and the job kind follows the fax settings.
#include <gtest/gtest.h>

#include <string>

#include <cups/ppd.h>
#include <cups/raster.h>

#include "filter/funtable.h"
#include "job/model.h"
#include "job/options.h"
#include "printer/layout.h"
#include "testutil.h"

namespace {

// The single dpi value stands for both axes: expectRaster compares it with HWResolution[0] and
// HWResolution[1], so a header with unequal axes fails.
struct RasterCase {
  const char *ppd;
  const char *options;
  cups_cspace_t colorSpace;
  unsigned bitsPerColor, bitsPerPixel, dpi;
};

// The page header libcups sets up from the PPD's option code, checked
// against the case; returns it for further checks.
cups_page_header2_t expectRaster(const RasterCase &c) {
  SCOPED_TRACE(std::string(c.ppd) + " " + c.options);
  // Zeroed because the check on the next line is not fatal: if the helper fails, the comparisons
  // still run and must read defined values.
  cups_page_header2_t h = {};
  EXPECT_TRUE(kvtest::RasterHeaderFromPpd(kvtest::PpdPath(c.ppd), c.options, &h));
  EXPECT_EQ(c.colorSpace, h.cupsColorSpace);
  EXPECT_EQ(c.bitsPerColor, h.cupsBitsPerColor);
  EXPECT_EQ(c.bitsPerPixel, h.cupsBitsPerPixel);
  EXPECT_EQ(c.dpi, h.HWResolution[0]);
  EXPECT_EQ(c.dpi, h.HWResolution[1]);
  return h;
}

TEST(FaxPpd, FaxJobsGetOneBitBlackAt200Dpi) {
  // The Draft, Fine and Mono rows show that print settings do not move a fax job away from 200 dpi
  // and one bit. The same settings do change the print rows of the next test, where Draft gives
  // 300 dpi.
  const RasterCase cases[] = {
      {"korvane-mfp-fax-a3.ppd", "KVOutput=Facsimile", CUPS_CSPACE_K, 1, 1, 200},
      {"korvane-mfp-fax-a3.ppd", "KVOutput=Facsimile KVResolution=Draft KVMonoColor=Mono",
       CUPS_CSPACE_K, 1, 1, 200},
      {"korvane-mfp-fax-a3.ppd", "KVOutput=Facsimile PageSize=KvA3", CUPS_CSPACE_K, 1, 1, 200},
      {"korvane-mfp-fax.ppd", "KVOutput=Facsimile", CUPS_CSPACE_K, 1, 1, 200},
      {"korvane-mfp-fax.ppd", "KVOutput=Facsimile KVResolution=Fine", CUPS_CSPACE_K, 1, 1, 200},
  };
  for (const RasterCase &c : cases)
    expectRaster(c);
}

TEST(FaxPpd, PrintJobsGetRasterThePrintBackEndAccepts) {
  // Rows with empty options rely on the PPD's defaults: 24-bit RGB for the A3 device, 8-bit gray
  // for the other. Rows without KVOutput also show that printing, not fax, is the default.
  const RasterCase cases[] = {
      {"korvane-mfp-fax-a3.ppd", "", CUPS_CSPACE_RGB, 8, 24, 600},
      {"korvane-mfp-fax-a3.ppd", "KVOutput=Printer KVMonoColor=Mono", CUPS_CSPACE_SW, 8, 8, 600},
      {"korvane-mfp-fax-a3.ppd", "KVResolution=Draft", CUPS_CSPACE_RGB, 8, 24, 300},
      {"korvane-mfp-fax-a3.ppd", "PageSize=KvA3 KVResolution=Fine", CUPS_CSPACE_RGB, 8, 24, 600},
      {"korvane-mfp-fax.ppd", "", CUPS_CSPACE_SW, 8, 8, 600},
      {"korvane-mfp-fax.ppd", "KVResolution=Draft", CUPS_CSPACE_SW, 8, 8, 300},
  };
  for (const RasterCase &c : cases) {
    cups_page_header2_t h = expectRaster(c);
    PageLayout layout;
    // The header comes straight from libcups, so this ties the PPD's option code to what the print
    // layout accepts.
    EXPECT_TRUE(ResolvePageLayout(&h, &layout)) << c.ppd << " " << c.options;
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
    // A null PPD ends the whole test here, before any job state has been set that would need
    // undoing.
    ASSERT_NE(nullptr, ppd);
    // None of these calls takes a job object, so options, PPD and model are shared by the process.
    // They must be in place before GetModel, and the language and function table are checked only
    // after it.
    ParseOptions(c.options);
    SetThisPPD(ppd);
    EXPECT_EQ(1, GetModel(ppd));
    EXPECT_EQ(c.language, ModelLanguage());
    EXPECT_EQ(0, SetFunctionTable());
    EXPECT_NE(nullptr, FunctionTable().SendBandData);
    // Each case undoes its own setup so that the next starts without its function table and
    // options. The PPD is closed last, once nothing in this case needs it.
    ResetFunctionTable();
    FreeOptions();
    ppdClose(ppd);
  }
}

} // namespace
