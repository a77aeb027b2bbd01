// The streaming band path against the whole-band flow: the same pages must
// give the same bytes, whatever the slice size, the layout conversion, the
// page heights, and whether the band had to be kept raw part of the way.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "filter/jobloop.h"
#include "job/jobdata.h"
#include "job/jobinfo.h"
#include "job/options.h"
#include "printer/printer.h"
#include "printer/pwgstream.h"
#include "raster/bandbuf.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// What the whole-band encoder writes for the page held in one band.
std::string wholeBand(const Page &page) {
  cups_page_header2_t h = page.header;
  JobData sdata{static_cast<int16_t>(h.cupsHeight)};
  return CaptureDeviceData([&] {
    ASSERT_EQ(0, CreateBandBuf(h.cupsBytesPerLine, static_cast<short>(h.cupsHeight)));
    memcpy(Planes(), page.pixels.data(), page.pixels.size());
    EXPECT_EQ(0, MSendBandData(&h, &sdata));
    DestroyBandBuf();
  });
}

// What the streaming path writes for it, read in slices of sliceBytes.
std::string streamed(const Page &page, size_t sliceBytes, unsigned *rawFrom,
                     size_t *spilled = nullptr) {
  cups_page_header2_t h = page.header;
  PwgStreamSetSliceBytes(sliceBytes);
  std::string out = CaptureDeviceData([&] {
    ASSERT_TRUE(PwgStreamBegin(&h, h.cupsHeight));
    size_t at = 0;
    unsigned lines;
    while (unsigned char *slice = PwgStreamSlice(&lines)) {
      size_t n = static_cast<size_t>(lines) * h.cupsBytesPerLine;
      ASSERT_LE(at + n, page.pixels.size());
      memcpy(slice, page.pixels.data() + at, n);
      at += n;
      PwgStreamTake(lines);
    }
    EXPECT_EQ(page.pixels.size(), at);
    *rawFrom = PwgStreamRawFrom();
    if (spilled) *spilled = PwgStreamSpilled();
    EXPECT_EQ(0, PwgStreamSend());
  });
  PwgStreamSetSliceBytes(0);
  return out;
}

// Held records moved to the temporary file come back in order, before
// those still in memory; a file that cannot be made keeps them in memory.
TEST(StreamedBand, HeldRecordsMovedToAFile) {
  const struct {
    const char *name;
    PageContent content;
    size_t spillBytes;
    const char *tmpdir;
    bool spills;
  } cases[] = {
      {"text, moved every few records", PageContent::Text, 1000, nullptr, true},
      {"blocks, moved every few records", PageContent::Blocks, 500, nullptr, true},
      {"text then noise: moved, then the rest read whole", PageContent::Mixed, 2000, nullptr, true},
      {"no temporary folder: kept in memory", PageContent::Text, 1000, "/nonexistent/kv", false},
  };
  unsigned seed = 60;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Page page = MakePage(301, 500, 3, c.content, seed++, CUPS_CSPACE_SRGB);
    const std::string expected = wholeBand(page);
    std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    if (c.tmpdir) setenv("TMPDIR", c.tmpdir, 1);
    PwgStreamSetSpillBytes(c.spillBytes);
    for (size_t lines : {1, 7}) {
      unsigned rawFrom = 0;
      size_t spilled = 0;
      EXPECT_TRUE(streamed(page, lines * page.header.cupsBytesPerLine, &rawFrom, &spilled) ==
                  expected)
          << "slices of " << lines;
      if (c.spills)
        EXPECT_GT(spilled, 0u);
      else
        EXPECT_EQ(0u, spilled);
    }
    // A band given up after records went to the file leaves nothing behind
    // for the next band.
    cups_page_header2_t h = page.header;
    std::string next = CaptureDeviceData([&] {
      ASSERT_TRUE(PwgStreamBegin(&h, h.cupsHeight));
      unsigned lines;
      for (int i = 0; i < 300; i++) {
        unsigned char *slice = PwgStreamSlice(&lines);
        ASSERT_NE(nullptr, slice);
        memcpy(slice, page.pixels.data() + static_cast<size_t>(i) * h.cupsBytesPerLine,
               h.cupsBytesPerLine);
        PwgStreamTake(1);
      }
    });
    EXPECT_EQ(0u, next.size());
    unsigned rawFrom = 0;
    EXPECT_TRUE(streamed(page, 3 * page.header.cupsBytesPerLine, &rawFrom) == expected);
    PwgStreamSetSpillBytes(0);
    if (saved.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", saved.c_str(), 1);
  }
}

struct EncodeCase {
  const char *name;
  unsigned colors;
  cups_cspace_t cs;
  const char *options;
  PageContent content;
  bool keptRaw; // the records outgrow the room and the rest is read whole
};

TEST(StreamedBand, SameRecordsAsTheWholeBand) {
  const EncodeCase cases[] = {
      {"colour text", 3, CUPS_CSPACE_SRGB, "", PageContent::Text, false},
      {"colour blocks of repeats", 3, CUPS_CSPACE_SRGB, "", PageContent::Blocks, false},
      {"colour noise", 3, CUPS_CSPACE_SRGB, "", PageContent::Noise, true},
      {"colour text then noise", 3, CUPS_CSPACE_SRGB, "", PageContent::Mixed, true},
      {"gray text", 1, CUPS_CSPACE_SW, "KVMonoColor=Mono", PageContent::Text, false},
      {"gray blocks of repeats", 1, CUPS_CSPACE_SW, "KVMonoColor=Mono", PageContent::Blocks, false},
      {"gray noise", 1, CUPS_CSPACE_SW, "KVMonoColor=Mono", PageContent::Noise, true},
      {"gray to sRGB text", 1, CUPS_CSPACE_SW, "", PageContent::Text, false},
      {"gray to sRGB text then noise", 1, CUPS_CSPACE_SW, "", PageContent::Mixed, true},
      {"black to sRGB blocks", 1, CUPS_CSPACE_K, "", PageContent::Blocks, false},
      {"black to sGray text", 1, CUPS_CSPACE_K, "KVMonoColor=Mono", PageContent::Text, false},
      {"black to sGray noise", 1, CUPS_CSPACE_K, "KVMonoColor=Mono", PageContent::Noise, true},
      {"RGB to sGray text", 3, CUPS_CSPACE_RGB, "KVMonoColor=Mono", PageContent::Text, false},
      {"RGB to sGray noise", 3, CUPS_CSPACE_RGB, "KVMonoColor=Mono", PageContent::Noise, false},
  };
  // One line, a few lines, lines that do not divide the band, the default.
  const size_t sliceLines[] = {1, 3, 17};
  const unsigned width = 97, height = 700;
  unsigned seed = 1;
  for (const EncodeCase &c : cases) {
    SCOPED_TRACE(c.name);
    ParseOptions(c.options);
    Page page = MakePage(width, height, c.colors, c.content, seed++, c.cs);
    const std::string expected = wholeBand(page);
    ASSERT_GT(expected.size(), 0u);
    for (size_t lines : sliceLines) {
      SCOPED_TRACE("slices of " + std::to_string(lines) + " lines");
      unsigned rawFrom = 0;
      std::string out = streamed(page, lines * page.header.cupsBytesPerLine, &rawFrom);
      EXPECT_TRUE(out == expected) << out.size() << " bytes, expected " << expected.size();
      if (!c.keptRaw) {
        EXPECT_EQ(height, rawFrom);
      } else {
        EXPECT_LT(rawFrom, height);
        if (c.content == PageContent::Mixed) {
          EXPECT_GT(rawFrom, 4u) << "no records were held before the rest was read whole";
        }
      }
    }
    unsigned rawFrom = 0;
    EXPECT_TRUE(streamed(page, 0, &rawFrom) == expected) << "default slice";
    FreeOptions();
  }
}

// One-bit pages (a fax PPD's raster printed instead of sent): the output
// lines are 8 or 24 times the raster's, so the records soon outgrow the
// room and the rest of the band is read whole.
TEST(StreamedBand, OneBitPages) {
  const struct {
    const char *name;
    cups_cspace_t cs;
    const char *options;
    PageContent content;
  } cases[] = {
      {"black bits to sRGB text", CUPS_CSPACE_K, "", PageContent::Text},
      {"black bits to sGray blocks", CUPS_CSPACE_K, "KVMonoColor=Mono", PageContent::Blocks},
      {"white bits to sRGB noise", CUPS_CSPACE_W, "", PageContent::Noise},
      {"white bits to sGray text then noise", CUPS_CSPACE_W, "KVMonoColor=Mono",
       PageContent::Mixed},
  };
  unsigned seed = 40;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ParseOptions(c.options);
    // 8 pixels per byte of the source page; 101 pixels leave padding bits.
    Page bytes = MakePage(13, 400, 1, c.content, seed++, c.cs);
    Page page = bytes;
    page.header.cupsWidth = 101;
    page.header.cupsBitsPerColor = 1;
    page.header.cupsBitsPerPixel = 1;
    const std::string expected = wholeBand(page);
    ASSERT_GT(expected.size(), 0u);
    for (size_t lines : {1, 5, 64}) {
      SCOPED_TRACE("slices of " + std::to_string(lines) + " lines");
      unsigned rawFrom = 0;
      EXPECT_TRUE(streamed(page, lines * page.header.cupsBytesPerLine, &rawFrom) == expected);
    }
    FreeOptions();
  }
}

// Lines padded past their pixels (cupsBytesPerLine larger than the pixels
// need) are compared and encoded on their pixels only, as in the whole band.
TEST(StreamedBand, PaddedLines) {
  Page page = MakePage(40, 300, 3, PageContent::Blocks, 5, CUPS_CSPACE_SRGB);
  page.header.cupsWidth = 38;
  for (size_t y = 0; y < 300; y++)
    page.pixels[y * 120 + 119] = static_cast<unsigned char>(y);
  const std::string expected = wholeBand(page);
  unsigned rawFrom = 0;
  EXPECT_TRUE(streamed(page, 2 * 120, &rawFrom) == expected);
}

// The whole job in-process, once through each path.
std::string runJob(const std::vector<Page> &pages, const std::string &options, bool streaming) {
  static std::string ppdPath = WriteTempFile(FixturePpd("*DefaultColorSpace: RGB\n"), ".ppd");
  std::string rasterPath = WriteTempFile(MakeRaster(pages));
  static char user[] = "user", title[] = "title";
  SetJobNames(user, title);
  ppd_file_t *ppd = ppdOpenFile(ppdPath.c_str());
  EXPECT_NE(nullptr, ppd);
  ParseOptions(options.c_str());
  SetThisPPD(ppd);
  int fd = open(rasterPath.c_str(), O_RDONLY);
  cups_raster_t *raster = OpenRasterInput(fd);
  SetBandStreaming(streaming);
  // Small slices: every page crosses many slice boundaries.
  PwgStreamSetSliceBytes(5 * pages[0].header.cupsBytesPerLine);
  std::string err;
  std::string out = CaptureDeviceData(
      [&] { err = CaptureStderr([&] { EXPECT_EQ(0, SendRasterDoc(raster, ppd)); }); });
  PwgStreamSetSliceBytes(0);
  SetBandStreaming(true);
  cupsRasterClose(raster);
  close(fd);
  unlink(rasterPath.c_str());
  FreeOptions();
  ppdClose(ppd);
  signal(SIGTERM, SIG_DFL);
  return out;
}

struct JobCase {
  const char *name;
  std::vector<Page> pages;
  const char *options;
};

TEST(StreamedJob, SameBytesAsTheWholeBandFlow) {
  const JobCase cases[] = {
      {"colour pages taller and shorter than the first",
       {MakePage(64, 120, 3, PageContent::Text, 1, CUPS_CSPACE_SRGB),
        MakePage(64, 300, 3, PageContent::Mixed, 2, CUPS_CSPACE_SRGB),
        MakePage(64, 50, 3, PageContent::Noise, 3, CUPS_CSPACE_SRGB),
        MakePage(64, 120, 3, PageContent::Blocks, 4, CUPS_CSPACE_SRGB)},
       ""},
      {"gray pages taller and shorter than the first",
       {MakePage(80, 100, 1, PageContent::Blocks, 5, CUPS_CSPACE_SW),
        MakePage(80, 250, 1, PageContent::Text, 6, CUPS_CSPACE_SW),
        MakePage(80, 7, 1, PageContent::Noise, 7, CUPS_CSPACE_SW)},
       "KVMonoColor=Mono"},
      {"gray raster printed in colour",
       {MakePage(50, 90, 1, PageContent::Mixed, 8, CUPS_CSPACE_SW),
        MakePage(50, 200, 1, PageContent::Text, 9, CUPS_CSPACE_SW)},
       ""},
      {"colour raster printed in gray",
       {MakePage(50, 90, 3, PageContent::Blocks, 10, CUPS_CSPACE_RGB),
        MakePage(50, 95, 3, PageContent::Noise, 11, CUPS_CSPACE_RGB)},
       "KVMonoColor=Mono"},
      {"black raster printed in colour",
       {MakePage(70, 60, 1, PageContent::Text, 12, CUPS_CSPACE_K),
        MakePage(70, 61, 1, PageContent::Noise, 13, CUPS_CSPACE_K)},
       ""},
      {"black raster printed in gray",
       {MakePage(70, 60, 1, PageContent::Mixed, 14, CUPS_CSPACE_K)},
       "KVMonoColor=Mono"},
  };
  for (const JobCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = runJob(c.pages, c.options, false);
    const std::string stream = runJob(c.pages, c.options, true);
    ASSERT_NE(std::string::npos, whole.find("RaS2"));
    EXPECT_TRUE(whole == stream) << whole.size() << " vs " << stream.size() << " bytes";
  }
}

// The filter as the scheduler runs it, on pages large enough for many
// slices of the default size.
RunOptions filterJob(std::string input) {
  static std::string ppdPath = WriteTempFile(FixturePpd("*DefaultColorSpace: RGB\n"), ".ppd");
  RunOptions o;
  o.input = std::move(input);
  o.env["PPD"] = ppdPath;
  return o;
}

const std::string kUEL = "\x1b%-12345X";
const std::string kEpilogue = kUEL + "@PJL\n@PJL EOJ NAME=\"title\"\n" + kUEL;
const std::string kEnter = "@PJL ENTER LANGUAGE = PWGRASTER\nRaS2";

// A band that ends early sends nothing of itself, even when most of it had
// already been encoded; the pages before it are sent in full.
TEST(StreamedJob, BandThatEndsEarlySendsNothingOfIt) {
  Page first = MakePage(1200, 1000, 3, PageContent::Text, 20, CUPS_CSPACE_SRGB);
  Page cut = MakePage(1200, 1000, 3, PageContent::Text, 21, CUPS_CSPACE_SRGB);
  std::string onePage = MakeRaster({first});
  std::string raster = MakeRaster({first, cut});
  raster.resize(raster.size() - 3600 * 10);
  RunResult whole = RunFilter(filterJob(onePage));
  RunResult r = RunFilter(filterJob(raster));
  EXPECT_EQ(1, r.status);
  // The last slice (lines 936 on, 72 lines a slice) is the one that failed.
  EXPECT_EQ(
      "PAGE: 1 1\nPAGE: 2 1\nDEBUG: Page 2 ended early: its raster data stopped after 936 to "
      "999 of its 1000 lines; lines 0 to 999 are not printed.\nERROR: The print data of page 2 "
      "ended early.\nSTATE: \n",
      r.err);
  std::vector<Page> pages;
  ASSERT_TRUE(DecodePwg(PwgPart(r.out), &pages));
  ASSERT_EQ(1u, pages.size());
  EXPECT_TRUE(pages[0].pixels == first.pixels);
  // Byte for byte the job of the first page alone.
  EXPECT_TRUE(whole.out == r.out);
}

// A cancel while the band is read gives the cancel sequence right behind
// the data sent before the band, with none of the band's held records.
TEST(StreamedJob, CancelDuringTheReadSendsNothingOfTheBand) {
  Page page = MakePage(1500, 1500, 3, PageContent::Text, 22, CUPS_CSPACE_SRGB);
  std::string raster = MakeRaster({page});
  RunOptions o = filterJob(raster);
  o.holdInputAt = raster.size() * 3 / 4;
  o.releaseHeldInput = false;
  o.watch = [](int pid, const std::string &err, const std::string &) {
    if (err.find("PAGE: 1 1\n") == std::string::npos) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGTERM);
    return true;
  };
  RunResult r = RunFilter(o);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("PAGE: 1 1\nSTATE: \n", r.err);
  size_t end = r.out.find(kEnter);
  ASSERT_NE(std::string::npos, end);
  EXPECT_TRUE(std::string(16384, '\0') + kEpilogue == r.out.substr(end + kEnter.size()));
}

} // namespace
