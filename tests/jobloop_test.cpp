// The filter run as the scheduler runs it: arguments, start-up failures,
// scheduler message lines, exit statuses and cancel requests; in-process,
// the cancel sequence after the last page, raster read from memory and the
// language set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "filter/funtable.h"
#include "filter/jobloop.h"
#include "platform/language.h"
#include "platform/outstream.h"
#include "platform/safepoint.h"
#include "testutil.h"

using namespace kvtest;

namespace {

const std::string kUEL = "\x1b%-12345X";
// The job's closing bytes, compared exactly at the end of the output, also after failures and
// cancels. Built from kUEL, so it has to stay below it: constants in one file are initialized in
// order.
const std::string kEpilogue = kUEL + "@PJL\n@PJL EOJ NAME=\"title\"\n" + kUEL;

// The static local writes the PPD file on the first call only; later calls return the same path.
std::string colourPpd() {
  static std::string path = WriteTempFile(FixturePpd("*DefaultColorSpace: RGB\n"), ".ppd");
  return path;
}

// A one-byte-per-pixel page of repeatable noise, so that decoded pixels can be compared with the
// input. With seed 1 the samples start 0, 187, 119: for i = 1, 2654435762 >> 13 is 324027, whose
// low byte is 187.
Page grayPage(unsigned w, unsigned h, unsigned char seed = 1) {
  Page p{PageHeader(w, h, 1), std::vector<unsigned char>(static_cast<size_t>(w) * h)};
  for (size_t i = 0; i < p.pixels.size(); i++)
    p.pixels[i] = static_cast<unsigned char>((i * 2654435761u + seed) >> 13);
  return p;
}

// A run with the colour PPD and the given standard input. The arguments stay at the RunOptions
// defaults unless a test replaces them.
RunOptions job(std::string input) {
  RunOptions o;
  o.input = std::move(input);
  o.env["PPD"] = colourPpd();
  return o;
}

// One run and its expected result. err is the whole of standard error, not a part of it; with
// outputEmpty false, standard output is not checked.
struct FailureCase {
  const char *what;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string input;
  int status;
  std::string err;
  bool outputEmpty;
};

class StartupFailures : public ::testing::TestWithParam<FailureCase> {};

// The cases have no name generator, so gtest only numbers them; c.what in each message tells which
// row failed.
TEST_P(StartupFailures, MessageAndStatus) {
  const FailureCase &c = GetParam();
  RunOptions o;
  o.args = c.args;
  o.env = c.env;
  o.input = c.input;
  RunResult r = RunFilter(o);
  EXPECT_EQ(c.status, r.status) << c.what;
  EXPECT_EQ(c.err, r.err) << c.what;
  if (c.outputEmpty) {
    EXPECT_EQ("", r.out) << c.what;
  }
}

const std::string kNeedArgs = "ERROR: Need arguments: job-id user title copies options [file]\n";

// Each failing row spoils one thing and keeps the rest usable, so the message can have only one
// cause. The refused argument lists hold 3, 4 and 7 strings; the runs that get past that check
// pass 5 or 6. The last row is no failure: a raster stream without pages ends with status 0 and no
// output.
std::vector<FailureCase> failureCases() {
  std::string raster = MakeRaster({grayPage(4, 4)});
  std::string noModelPpd = WriteTempFile(FixturePpd(""), ".ppd");
  return {
      {"three arguments", {"1", "2", "3"}, {{"PPD", colourPpd()}}, raster, 1, kNeedArgs, true},
      {"five arguments", {"1", "u", "t", "1"}, {{"PPD", colourPpd()}}, raster, 1, kNeedArgs, true},
      {"eight arguments",
       {"1", "u", "t", "1", "", "f", "x"},
       {{"PPD", colourPpd()}},
       raster,
       1,
       kNeedArgs,
       true},
      {"raster file missing",
       {"1", "u", "t", "1", "", "/nonexistent/job.ras"},
       {{"PPD", colourPpd()}},
       "",
       1,
       "ERROR: Unable to open raster file - : No such file or directory\n",
       true},
      {"not a raster stream",
       {"1", "u", "t", "1", ""},
       {{"PPD", colourPpd()}},
       "%PDF-1.4 not raster",
       1,
       "ERROR: Opening raster file failed!\n",
       true},
      {"PPD unset",
       {"1", "u", "t", "1", ""},
       {},
       raster,
       1,
       "ERROR: Open PPD file Failed!\n",
       true},
      {"PPD missing",
       {"1", "u", "t", "1", ""},
       {{"PPD", "/nonexistent.ppd"}},
       raster,
       1,
       "ERROR: Open PPD file Failed!\n",
       true},
      {"no DefaultColorSpace",
       {"1", "u", "t", "1", ""},
       {{"PPD", noModelPpd}},
       raster,
       1,
       "ERROR: Unknown printer model.\n",
       true},
      {"no pages",
       {"1", "u", "t", "1", ""},
       {{"PPD", colourPpd()}},
       MakeRaster({}),
       0,
       "STATE: \n",
       true},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, StartupFailures, ::testing::ValuesIn(failureCases()));

TEST(JobLoop, TwoPagesFromStandardInput) {
  RunResult r = RunFilter(job(MakeRaster({grayPage(9, 5), grayPage(9, 5, 2)})));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("PAGE: 1 1\nPAGE: 2 1\nSTATE: \n", r.err);
  std::vector<Page> pages;
  EXPECT_TRUE(DecodePwg(PwgPart(r.out), &pages));
  EXPECT_EQ(2u, pages.size());
  EXPECT_EQ(kEpilogue, r.out.substr(r.out.size() - kEpilogue.size()));
}

TEST(JobLoop, RasterFromANamedFile) {
  RunOptions o = job("");
  o.args = {"1", "user", "title", "1", "", WriteTempFile(MakeRaster({grayPage(3, 3)}), ".ras")};
  RunResult r = RunFilter(o);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("PAGE: 1 1\nSTATE: \n", r.err);
  std::vector<Page> pages;
  EXPECT_TRUE(DecodePwg(PwgPart(r.out), &pages));
  EXPECT_EQ(1u, pages.size());
}

TEST(JobLoop, CompressedRasterIsReadToo) {
  Page p = grayPage(40, 30);
  RunResult r = RunFilter(job(MakeRaster({p}, CUPS_RASTER_WRITE_COMPRESSED)));
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<Page> pages;
  ASSERT_TRUE(DecodePwg(PwgPart(r.out), &pages));
  ASSERT_EQ(1u, pages.size());
  // Gray raster on a colour job: each sample becomes an sRGB pixel.
  ASSERT_EQ(p.pixels.size() * 3, pages[0].pixels.size());
  // Compares the middle byte of each three-byte pixel with its gray sample: sample 10 is checked
  // against output byte 31. The 40 x 30 page has 1200 samples and so 3600 output bytes.
  for (size_t i = 0; i < p.pixels.size(); i++)
    ASSERT_EQ(p.pixels[i], pages[0].pixels[3 * i + 1]) << i;
}

TEST(JobLoop, FirstPageTooTallForABand) {
  Page tall = grayPage(1, 32768);
  RunResult r = RunFilter(job(MakeRaster({tall})));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("PAGE: 1 1\n"
            "ERROR: The page is too tall: 32768 lines, at most 32767 are supported.\n"
            "ERROR: Initializing printer for new job failed.\n"
            "STATE: \n",
            r.err);
  // The page is not read; the job is still ended.
  EXPECT_EQ(kEpilogue, r.out);
}

TEST(JobLoop, BandBufferThatCannotBeAllocated) {
  // Terabytes of raster for one page: the header alone is enough to fail.
  cups_page_header2_t h = PageHeader(100000000, 30000, 1);
  std::string raster = MakeRaster({Page{h, {}}});
  RunResult r = RunFilter(job(raster));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("PAGE: 1 1\nERROR: Insufficient memory!\nSTATE: \n", r.err);
  EXPECT_EQ(std::string::npos, r.out.find("PwgRaster"));
  EXPECT_EQ(kEpilogue, r.out.substr(r.out.size() - kEpilogue.size()));
}

TEST(JobLoop, PageFailureStopsTheJobWithItsStatus) {
  Page good = grayPage(4, 2);
  Page cmyk{PageHeader(2, 2, 3), std::vector<unsigned char>(16, 0)};
  cmyk.header.cupsColorSpace = CUPS_CSPACE_CMYK;
  cmyk.header.cupsBitsPerPixel = 32;
  cmyk.header.cupsBytesPerLine = 8;
  RunResult r = RunFilter(job(MakeRaster({good, cmyk, good})));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("PAGE: 1 1\nPAGE: 2 1\n"
            "ERROR: Unsupported raster format: 8 bits per colour, 32 bits per pixel, colour "
            "space 6, colour order 0.\n"
            "ERROR: Initializing the printer for new page failed.\n"
            "STATE: \n",
            r.err);
  std::vector<Page> pages;
  EXPECT_TRUE(DecodePwg(PwgPart(r.out), &pages));
  EXPECT_EQ(1u, pages.size());
  EXPECT_EQ(kEpilogue, r.out.substr(r.out.size() - kEpilogue.size()));
}

// A page whose data ends early is dropped from its band on, a DEBUG line
// says where, for support, and the job fails with an ERROR line; what went
// out before stays sent, and the job's end still goes out.
TEST(JobLoop, PageWhoseDataEndsEarly) {
  const struct {
    const char *name;
    std::vector<Page> pages;
    size_t cut; // bytes taken off the end of the stream
    const char *err;
    size_t printed; // PWG pages that still go out
  } cases[] = {
      {"in the only band of the first page",
       {grayPage(100, 100)},
       5000,
       "PAGE: 1 1\nDEBUG: Page 1 ended early: its raster data stopped after 0 to 99 of its 100 "
       "lines; lines 0 to 99 are not printed.\nERROR: The print data of page 1 ended early.\n"
       "STATE: \n",
       0},
      // Bands of 40 lines (the first page's height): 40 + 40 go out.
      {"in the third band of a taller page",
       {grayPage(100, 40), grayPage(100, 100, 2)},
       2000,
       "PAGE: 1 1\nPAGE: 2 1\nDEBUG: Page 2 ended early: its raster data stopped after 80 to 99 of "
       "its 100 lines; lines 80 to 99 are not printed.\nERROR: The print data of page 2 ended "
       "early.\n"
       "STATE: \n",
       3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string raster = MakeRaster(c.pages);
    raster.resize(raster.size() - c.cut);
    RunResult r = RunFilter(job(raster));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
    std::vector<Page> pages;
    if (c.printed == 0) {
      EXPECT_EQ(std::string::npos, r.out.find("PwgRaster"));
    } else {
      EXPECT_TRUE(DecodePwg(PwgPart(r.out), &pages));
      EXPECT_EQ(c.printed, pages.size());
    }
    EXPECT_EQ(kEpilogue, r.out.substr(r.out.size() - kEpilogue.size()));
  }
}

// The job stops at the page whose data could not be written, and says so;
// a page larger than the writer's queue fails in the middle of its data.
TEST(JobLoop, DataThatNeverReachesTheDeviceIsAFailure) {
  const struct {
    const char *name;
    std::vector<Page> pages;
    const char *err;
  } cases[] = {
      {"small pages, failing when page 1 is flushed",
       {grayPage(50, 50), grayPage(50, 50, 3)},
       "PAGE: 1 1\nSTATE: \n"
       "DEBUG:  Writing device data failed: No space left on device\n"
       "ERROR: Unable to send the print data to the printer.\n"},
      {"noise pages larger than the queue, failing within page 1",
       {grayPage(1500, 1500), grayPage(1500, 1500, 2), grayPage(1500, 1500, 3)},
       "PAGE: 1 1\nERROR: Sending line No.0 failed!\nSTATE: \n"
       "DEBUG:  Writing device data failed: No space left on device\n"
       "ERROR: Unable to send the print data to the printer.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = job(MakeRaster(c.pages));
    o.stdoutPath = "/dev/full";
    RunResult r = RunFilter(o);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
  }
}

// Cancel requests.
bool after(const std::chrono::steady_clock::time_point &start, int ms) {
  // The steady clock is not moved by changes to the system time.
  return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(ms);
}

TEST(Cancel, DuringAPageWhileWaitingForRaster) {
  std::string raster = MakeRaster({grayPage(200, 200)});
  RunOptions o = job(raster);
  o.holdInputAt = raster.size() / 2;
  o.releaseHeldInput = false;
  o.watch = [](int pid, const std::string &err, const std::string &) {
    if (err.find("PAGE: 1 1\n") == std::string::npos) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGTERM);
    return true;
  };
  RunResult r = RunFilter(o);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("PAGE: 1 1\nSTATE: \n", r.err);
  const std::string enter = "@PJL ENTER LANGUAGE = PWGRASTER\nRaS2";
  size_t end = r.out.find(enter);
  ASSERT_NE(std::string::npos, end);
  EXPECT_EQ(std::string(16384, '\0') + kEpilogue, r.out.substr(end + enter.size()));
}

TEST(Cancel, DuringAPageWhileTheDeviceStalls) {
  // Noise encodes to more than the pipe holds, so the filter blocks writing.
  std::string raster = MakeRaster({grayPage(1500, 1500)});
  RunOptions o = job(raster);
  o.holdOutputUntilWatch = true;
  auto start = std::chrono::steady_clock::now();
  o.watch = [start](int pid, const std::string &, const std::string &) {
    if (!after(start, 500)) return false;
    kill(pid, SIGTERM);
    return true;
  };
  RunResult r = RunFilter(o);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("PAGE: 1 1\nSTATE: \n", r.err);
  const std::string tail = std::string(16384, '\0') + kEpilogue;
  ASSERT_GT(r.out.size(), tail.size());
  EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size()));
  // Cut off mid-page: less than the whole page went out.
  EXPECT_LT(r.out.size(), 1500u * 1500u * 3u);
}

TEST(Cancel, BetweenPagesIsIgnored) {
  Page a = grayPage(30, 20, 1), b = grayPage(30, 20, 2);
  std::string first = MakeRaster({a});
  RunOptions o = job(MakeRaster({a, b}));
  o.holdInputAt = first.size();
  o.watch = [](int pid, const std::string &, const std::string &out) {
    if (out.find("PwgRaster") == std::string::npos) return false;
    // Page 1 has gone out; give the filter time to finish the page.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGTERM);
    return true;
  };
  RunResult r = RunFilter(o);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("PAGE: 1 1\nPAGE: 2 1\nSTATE: \n", r.err);
  std::vector<Page> pages;
  ASSERT_TRUE(DecodePwg(PwgPart(r.out), &pages));
  ASSERT_EQ(2u, pages.size());
  EXPECT_EQ(std::string::npos, r.out.find(std::string(64, '\0') + kUEL));
}

// The last page's EndPage failing leaves SIGTERM with the cancel sequence
// after the table is emptied: it must still end the job cleanly.
TEST(CancelSequence, AfterTheTableWasEmptied) {
  std::string path = WriteTempFile("");
  EXPECT_EXIT(
      {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        OutSetFd(fd);
        ResetFunctionTable();
        CancelJob(SIGTERM);
      },
      ::testing::ExitedWithCode(0), "STATE: ");
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(16384, '\0'), data);
}

// The command filter's pages come from memory: every page reads back, the
// stream ends with the data, and a cancel is acted on at a read as it is for
// the filter's input.
TEST(RasterInMemory, PagesReadBackAndTheDataEnds) {
  const std::vector<Page> pages = {grayPage(30, 20, 1), grayPage(17, 3, 2)};
  const std::string raster = MakeRaster(pages, CUPS_RASTER_WRITE_COMPRESSED);
  cups_raster_t *r = OpenRasterMemory(raster.data(), raster.size());
  ASSERT_NE(nullptr, r);
  cups_page_header2_t header;
  for (const Page &p : pages) {
    ASSERT_TRUE(cupsRasterReadHeader2(r, &header));
    EXPECT_EQ(p.header.cupsWidth, header.cupsWidth);
    std::vector<unsigned char> pixels(p.pixels.size());
    ASSERT_EQ(pixels.size(), cupsRasterReadPixels(r, pixels.data(), pixels.size()));
    EXPECT_EQ(p.pixels, pixels);
  }
  EXPECT_FALSE(cupsRasterReadHeader2(r, &header));
  cupsRasterClose(r);
}

TEST(RasterInMemory, APendingCancelEndsTheJobAtARead) {
  const std::string raster = MakeRaster({grayPage(30, 20)});
  const std::string path = WriteTempFile("");
  EXPECT_EXIT(
      {
        OutSetFd(open(path.c_str(), O_WRONLY | O_TRUNC));
        ResetFunctionTable();
        SetJobSafePoints();
        SafePointRequestCancel();
        cups_raster_t *r = OpenRasterMemory(raster.data(), raster.size());
        cups_page_header2_t header;
        if (r) cupsRasterReadHeader2(r, &header);
        fputs("read on after the cancel\n", stderr);
        exit(3);
      },
      ::testing::ExitedWithCode(0), "STATE: ");
}

TEST(Language, AppleLanguageBeforeLang) {
  struct Case {
    const char *apple, *lang, *expected;
  } cases[] = {
      {"fr", "de_DE.UTF-8", "fr"}, {nullptr, "de_DE.UTF-8", "de_DE.UTF-8"}, {"ja", nullptr, "ja"}};
  for (const Case &c : cases) {
    c.apple ? setenv("APPLE_LANGUAGE", c.apple, 1) : unsetenv("APPLE_LANGUAGE");
    c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
    setupLanguage();
    ASSERT_NE(nullptr, PlatformPreferredLanguage());
    EXPECT_STREQ(c.expected, PlatformPreferredLanguage());
  }
  // Neither set: the earlier preference stays.
  unsetenv("APPLE_LANGUAGE");
  unsetenv("LANG");
  setupLanguage();
  EXPECT_STREQ("ja", PlatformPreferredLanguage());
}

} // namespace
