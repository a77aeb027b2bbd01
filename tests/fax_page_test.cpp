// Fax pages as a real peer reads them: what the coder and the page pipeline
// send is decoded with netpbm's g3topbm and compared, pixel for pixel, with
// the fax page that should have been placed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fax/fax.h"
#include "fax/mh.h"
#include "job/options.h"
#include "platform/outstream.h"
#include "platform/safepoint.h"
#include "raster/bandbuf.h"
#include "testutil.h"

namespace {

// One-bit image, lines of (width + 7) / 8 bytes, bit 1 black, MSB first.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bits;
  size_t lineBytes() const { return (width + 7) / 8; }
  unsigned char *line(int y) { return bits.data() + y * lineBytes(); }
  const unsigned char *line(int y) const { return bits.data() + y * lineBytes(); }
};

Bitmap blank(int width, int height) {
  Bitmap b;
  b.width = width;
  b.height = height;
  b.bits.assign(b.lineBytes() * height, 0);
  return b;
}

// Decodes MH data with g3topbm (bits most significant first, its default),
// insisting on valid input and on lines of exactly `width` pixels.
bool g3topbm(const std::string &data, int width, Bitmap *out, std::string *why) {
  const std::string in = kvtest::WriteTempFile(data, ".g3");
  const std::string pbm = in + ".pbm", err = in + ".err";
  const std::string cmd =
      "g3topbm -width=" + std::to_string(width) + " -stop_error " + in + " > " + pbm + " 2> " + err;
  const int rc = system(cmd.c_str());
  const std::string image = kvtest::ReadFile(pbm);
  *why = kvtest::ReadFile(err);
  unlink(in.c_str());
  unlink(pbm.c_str());
  unlink(err.c_str());
  if (rc != 0) return false;
  // P4 header: magic, width, height, one whitespace byte, then the rows.
  std::istringstream header(image);
  std::string magic;
  header >> magic >> out->width >> out->height;
  if (magic != "P4" || !header) return false;
  const size_t start = static_cast<size_t>(header.tellg()) + 1;
  out->bits.assign(image.begin() + static_cast<long>(start), image.end());
  return out->bits.size() == out->lineBytes() * out->height;
}

// Empty when equal; else where they first differ.
std::string difference(const Bitmap &expected, const Bitmap &actual) {
  if (expected.width != actual.width || expected.height != actual.height)
    return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) +
           ", expected " + std::to_string(expected.width) + "x" + std::to_string(expected.height);
  for (int y = 0; y < expected.height; y++)
    for (size_t i = 0; i < expected.lineBytes(); i++)
      if (expected.line(y)[i] != actual.line(y)[i])
        return "line " + std::to_string(y) + " byte " + std::to_string(i);
  return "";
}

void expectDecodesTo(const std::string &data, const Bitmap &expected) {
  Bitmap decoded;
  std::string why;
  ASSERT_TRUE(g3topbm(data, expected.width, &decoded, &why)) << why;
  EXPECT_EQ("", difference(expected, decoded));
}

// Page contents.
enum class Content { Text, Random, Alternating, EveryByte, Black, EdgePixels };

Bitmap makeContent(Content c, int width, int height, unsigned seed = 1) {
  Bitmap b = blank(width, height);
  std::mt19937 rng(seed);
  switch (c) {
  case Content::Text:
    // Rows of glyph-like boxes with word gaps, as a typed page has.
    for (int top = 20; top + 24 < height; top += 40)
      for (int x = 60 + static_cast<int>(rng() % 40); x + 14 < width - 60;) {
        const int w = 3 + static_cast<int>(rng() % 12), h = 10 + static_cast<int>(rng() % 14);
        for (int y = top; y < top + h; y++)
          for (int i = x; i < x + w; i++)
            b.line(y)[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
        x += w + 2 + (rng() % 7 == 0 ? 25 : static_cast<int>(rng() % 4));
      }
    break;
  case Content::Random:
    for (auto &byte : b.bits)
      byte = static_cast<unsigned char>(rng());
    break;
  case Content::Alternating:
    for (int y = 0; y < height; y++)
      memset(b.line(y), y % 2 ? 0xAA : 0x55, b.lineBytes());
    break;
  case Content::EveryByte:
    // All 256 byte patterns at every byte position.
    for (int y = 0; y < height; y++)
      for (size_t i = 0; i < b.lineBytes(); i++)
        b.line(y)[i] = static_cast<unsigned char>(y + i);
    break;
  case Content::Black:
    std::fill(b.bits.begin(), b.bits.end(), 0xFF);
    break;
  case Content::EdgePixels:
    for (int y = 0; y < height; y++) {
      b.line(y)[0] = 0x80;
      b.line(y)[b.lineBytes() - 1] = 0x01;
    }
    break;
  }
  return b;
}

const char *contentName(Content c) {
  static const char *names[] = {"text",       "random", "alternating",
                                "every byte", "black",  "edge pixels"};
  return names[static_cast<int>(c)];
}

const Content kAllContents[] = {Content::Text,      Content::Random, Content::Alternating,
                                Content::EveryByte, Content::Black,  Content::EdgePixels};

// netpbm's own coder, for the same page: its code is ours followed by one
// more EOL (it ends a page with seven), padded to a whole byte.
bool pbmtog3(const Bitmap &page, std::string *coded) {
  std::string pbm = "P4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
  pbm.append(page.bits.begin(), page.bits.end());
  const std::string in = kvtest::WriteTempFile(pbm, ".pbm");
  const std::string out = in + ".g3";
  const int rc = system(("pbmtog3 -nofixedwidth " + in + " > " + out + " 2>/dev/null").c_str());
  *coded = kvtest::ReadFile(out);
  unlink(in.c_str());
  unlink(out.c_str());
  return rc == 0;
}

std::string withOneMoreEol(const std::string &coded, int64_t count) {
  std::string bits;
  for (int64_t i = 0; i < count; i++)
    for (int b = 7; b >= 0; b--)
      bits += (static_cast<unsigned char>(coded[i]) >> b) & 1 ? '1' : '0';
  // Our last byte's padding, then the extra EOL.
  while (bits.size() > 12 && bits.compare(bits.size() - 12, 12, "000000000001") != 0)
    bits.pop_back();
  bits += "000000000001";
  while (bits.size() % 8)
    bits += '0';
  std::string bytes;
  for (size_t i = 0; i < bits.size(); i += 8)
    bytes += static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2));
  return bytes;
}

TEST(FaxRoundTrip, CoderOutputDecodesToThePage) {
  for (int width : {1728, 2048, 2432}) {
    for (Content c : kAllContents) {
      SCOPED_TRACE(std::to_string(width) + " " + contentName(c));
      Bitmap page = makeContent(c, width, 300);
      std::vector<unsigned char> out(MhMaxCodedSize(width, page.height));
      int64_t count = 0;
      RawToG3(width, page.height, page.bits.data(), out.data(), &count, 1);
      const std::string coded(out.begin(), out.begin() + count);
      expectDecodesTo(coded, page);
      std::string theirs;
      ASSERT_TRUE(pbmtog3(page, &theirs));
      EXPECT_TRUE(withOneMoreEol(coded, count) == theirs) << "differs from pbmtog3's code";
    }
  }
}

// --- The page pipeline in-process -----------------------------------------

// A raster band: header and pixels as the job loop hands them over.
struct Band {
  cups_page_header2_t header;
  std::vector<unsigned char> pixels;
};

// A page of `pointsW` x `pointsH` points at 200 dpi with the given margins
// (points from the page's edges to the imaging box).
cups_page_header2_t faxHeader(unsigned pointsW, unsigned pointsH, unsigned pixels, unsigned lines,
                              unsigned bits = 1, unsigned top = 12, unsigned bottom = 12) {
  cups_page_header2_t h;
  memset(&h, 0, sizeof(h));
  h.HWResolution[0] = h.HWResolution[1] = 200;
  h.PageSize[0] = pointsW;
  h.PageSize[1] = pointsH;
  h.ImagingBoundingBox[0] = 12;
  h.ImagingBoundingBox[1] = bottom;
  h.ImagingBoundingBox[2] = pointsW - 12;
  h.ImagingBoundingBox[3] = pointsH - top;
  h.cupsWidth = pixels;
  h.cupsHeight = lines;
  h.cupsBitsPerColor = bits;
  h.cupsBitsPerPixel = bits;
  h.cupsBytesPerLine = (pixels * bits + 7) / 8;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = CUPS_CSPACE_K;
  h.cupsNumColors = 1;
  h.NumCopies = 1;
  strcpy(h.cupsPageSizeName, "A4");
  return h;
}

// 8-bit samples whose threshold (128 or more is black) gives `bits`.
std::vector<unsigned char> toSamples(const Bitmap &bits, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> samples;
  for (int y = 0; y < bits.height; y++)
    for (int x = 0; x < bits.width; x++) {
      const bool black = bits.line(y)[x / 8] & (0x80 >> (x % 8));
      // Full black and full white: gray levels are dithered, and only these
      // two are sure to come out as the pixel itself.
      (void)rng;
      samples.push_back(static_cast<unsigned char>(black ? 255 : 0));
    }
  return samples;
}

// 24-bit RGB samples (R G B per pixel) whose luma gives `bits`.
std::vector<unsigned char> toRgbSamples(const Bitmap &bits, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> samples;
  for (int y = 0; y < bits.height; y++)
    for (int x = 0; x < bits.width; x++) {
      const bool black = bits.line(y)[x / 8] & (0x80 >> (x % 8));
      // Full black and white (see toSamples); the channels' order is
      // checked by the tone of named colours.
      (void)rng;
      const unsigned r = black ? 0 : 255, g = r, b = r;
      samples.insert(samples.end(), {static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                                     static_cast<unsigned char>(b)});
    }
  return samples;
}

// The same page as 24-bit RGB, chunked.
cups_page_header2_t asRgb(cups_page_header2_t h) {
  h.cupsColorSpace = CUPS_CSPACE_RGB;
  h.cupsBitsPerColor = 8;
  h.cupsBitsPerPixel = 24;
  h.cupsBytesPerLine = 3 * h.cupsWidth;
  h.cupsNumColors = 3;
  return h;
}

// The pieces of a fax job after its prologue.
struct SentPage {
  long width = 0; // from the WIDTH command; 0 when there is none
  std::string data;
};

// Parses WIDTH and PUTDATA commands from `pos` on, up to the end or the
// closing UEL.
bool parsePages(const std::string &out, size_t pos, std::vector<SentPage> *pages,
                std::string *rest) {
  pages->clear();
  const std::string width = "\x1bWIDTH[", put = "\x1bPUTDATA[";
  while (pos < out.size() && out.compare(pos, 9, "\x1b%-12345X") != 0) {
    SentPage page;
    if (out.compare(pos, width.size(), width) == 0) {
      size_t end = out.find("]\n", pos);
      if (end == std::string::npos) return false;
      page.width = std::stol(out.substr(pos + width.size(), end - pos - width.size()));
      pos = end + 2;
    }
    if (out.compare(pos, put.size(), put) != 0) return false;
    size_t comma = out.find(',', pos);
    if (comma == std::string::npos) return false;
    const size_t count = std::stoul(out.substr(pos + put.size(), comma - pos - put.size()));
    if (comma + 1 + count + 2 > out.size() || out.compare(comma + 1 + count, 2, "]\n") != 0)
      return false;
    page.data = out.substr(comma + 1, count);
    pages->push_back(page);
    pos = comma + 1 + count + 2;
  }
  *rest = out.substr(pos);
  return true;
}

// Starts an in-process fax job on the A3 ink device, whose first page
// fixes the fax line width; returns the job state.
JobData beginJob(unsigned pointsW, unsigned pointsH, unsigned lines) {
  static ppd_file_t *ppd = ppdOpenFile(kvtest::PpdPath("korvane-mfp-fax-a3.ppd").c_str());
  EXPECT_NE(nullptr, ppd);
  ParseOptions("");
  SetThisPPD(ppd);
  cups_page_header2_t first = faxHeader(pointsW, pointsH, pointsW * 200 / 72, lines);
  JobData sdata = {};
  kvtest::CaptureDeviceData([&] { EXPECT_EQ(0, MBeginJob_FAX(&first, ppd, &sdata)); });
  FreeOptions();
  return sdata;
}

// Sends one band through the pipeline; `bufferLines` is the size of the band
// buffer in lines.
std::string sendBand(const Band &band, JobData *sdata, unsigned bufferLines) {
  EXPECT_EQ(0, CreateBandBuf(band.header.cupsBytesPerLine, static_cast<short>(bufferLines)));
  memcpy(Planes(), band.pixels.data(), std::min(band.pixels.size(), PlanesSize()));
  cups_page_header2_t h = band.header;
  std::string out = kvtest::CaptureDeviceData([&] {
    EXPECT_EQ(0, MBeginPage_FAX(&h, sdata, 1));
    EXPECT_EQ(0, MSendBandData_FAX(&h, sdata));
    EXPECT_EQ(0, MEndPage_FAX(&h, sdata));
  });
  DestroyBandBuf();
  return out;
}

// What the fax page must hold: `copy` bytes from byte `left` of source lines
// first .. first + n - 1, at byte `offset` of fax lines 0 .. n - 1.
Bitmap placed(const Bitmap &source, int faxWidth, int faxLines, int left, int copy, int offset,
              int first, int n) {
  Bitmap fax = blank(faxWidth, faxLines);
  for (int y = 0; y < n; y++)
    memcpy(fax.line(y) + offset, source.line(first + y) + left, copy);
  return fax;
}

struct PlaceCase {
  const char *edge;
  unsigned firstW, firstH; // first page of the job, in points
  unsigned pointsW, pointsH, pixels, lines, bits, top, bottom;
  int bandHeight;       // as the job loop keeps it
  unsigned bufferLines; // lines the band buffer holds
  bool black;           // colour space K (else 24-bit RGB)
  int faxWidth, left, copy, offset, first, n;
};

TEST(FaxPipeline, PagesArePlacedClippedAndCentred) {
  const PlaceCase cases[] = {
      {"Letter, 1700 pixels: bytes 6..205 at 8..207", 612, 792, 612, 792, 1700, 120, 1, 12, 12, 120,
       120, true, 1728, 6, 200, 8, 0, 120},
      {"1600 pixels are placed whole", 612, 792, 576, 792, 1600, 60, 1, 12, 12, 60, 60, true, 1728,
       0, 200, 8, 0, 60},
      {"1200 pixels are centred", 612, 792, 432, 792, 1200, 60, 1, 12, 12, 60, 60, true, 1728, 0,
       150, 33, 0, 60},
      {"A3, 2339 pixels: 275 bytes from 9 at 14", 842, 1191, 842, 1191, 2339, 80, 1, 12, 12, 80, 80,
       true, 2432, 9, 275, 14, 0, 80},
      {"B4, 2025 pixels: 225 bytes from 14 at 15", 729, 1032, 729, 1032, 2025, 80, 1, 12, 12, 80,
       80, true, 2048, 14, 225, 15, 0, 80},
      {"top margin 0: 33 lines dropped, the rest moves up", 612, 792, 612, 792, 1700, 120, 1, 0, 12,
       120, 120, true, 1728, 6, 200, 8, 33, 87},
      {"bottom margin 0: the last 33 lines are not placed", 612, 792, 612, 792, 1700, 120, 1, 12, 0,
       120, 120, true, 1728, 6, 200, 8, 0, 87},
      {"margins of 11 points drop 2 lines each", 612, 792, 612, 792, 1700, 120, 1, 11, 11, 120, 120,
       true, 1728, 6, 200, 8, 2, 116},
      {"margins larger than the page: nothing placed", 612, 792, 612, 792, 1700, 50, 1, 0, 0, 50,
       50, true, 1728, 0, 0, 0, 0, 0},
      {"24-bit RGB page: its luma thresholded, then placed", 612, 792, 612, 792, 1700, 50, 8, 12,
       12, 50, 50, false, 1728, 6, 200, 8, 0, 50},
      {"8-bit black Letter: thresholded, then placed as one-bit", 612, 792, 612, 792, 1700, 60, 8,
       12, 12, 60, 60, true, 1728, 6, 200, 8, 0, 60},
      {"8-bit black A3", 842, 1191, 842, 1191, 2339, 40, 8, 12, 12, 40, 40, true, 2432, 9, 275, 14,
       0, 40},
      {"8-bit black, 1000 pixels, centred", 612, 792, 360, 792, 1000, 40, 8, 12, 12, 40, 40, true,
       1728, 0, 125, 45, 0, 40},
      {"later page wider than the B4 first page: cut to the 2048 line", 729, 1032, 842, 1191, 2339,
       40, 1, 12, 12, 40, 40, true, 2048, 18, 256, 0, 0, 40},
      {"later A3 page on a Letter job: the middle 200 bytes", 612, 792, 842, 1191, 2339, 40, 1, 12,
       12, 40, 40, true, 1728, 46, 200, 8, 0, 40},
      {"last band shorter than the band height", 612, 792, 612, 792, 1700, 30, 1, 12, 12, 100, 100,
       true, 1728, 6, 200, 8, 0, 30},
      {"band buffer smaller than the band: nothing read past it", 612, 792, 612, 792, 1700, 40, 1,
       12, 12, 40, 25, true, 1728, 6, 200, 8, 0, 25},
  };
  for (const PlaceCase &c : cases) {
    SCOPED_TRACE(c.edge);
    JobData sdata = beginJob(c.firstW, c.firstH, 100);
    ASSERT_EQ(c.faxWidth, FaxLineWidth());
    sdata.bandHeight = static_cast<int16_t>(c.bandHeight);

    const Bitmap source = makeContent(Content::Random, c.pixels, c.lines, c.lines);
    Band band;
    band.header = faxHeader(c.pointsW, c.pointsH, c.pixels, c.lines, c.bits, c.top, c.bottom);
    band.pixels = c.bits == 8 ? toSamples(source, c.lines) : source.bits;
    if (!c.black) {
      band.header = asRgb(band.header);
      band.pixels = toRgbSamples(source, c.lines);
    }

    std::vector<SentPage> pages;
    std::string rest;
    ASSERT_TRUE(parsePages(sendBand(band, &sdata, c.bufferLines), 0, &pages, &rest));
    ASSERT_EQ(1u, pages.size());
    EXPECT_EQ("", rest);
    EXPECT_EQ(c.faxWidth > 1728 ? c.faxWidth : 0, pages[0].width);
    expectDecodesTo(pages[0].data, placed(source, c.faxWidth, static_cast<int>(c.lines), c.left,
                                          c.copy, c.offset, c.first, c.n));
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// A cupsWidth that libcups's 32-bit line check lets wrap (4294967140 pixels
// on 104-pixel lines of 13 bytes), in a child limited to 256 MiB of address
// space: the page is read as its lines hold it, in the same bytes as with
// the true width, without a block sized for the claimed width.
[[noreturn]] void sendWrappedWidthPage() {
  JobData sdata = beginJob(612, 792, 10);
  Band band;
  band.header = faxHeader(612, 792, 104, 10, 8);
  band.pixels.assign(band.header.cupsBytesPerLine * 10, 0x20);
  std::string expected = sendBand(band, &sdata, 10);
  const struct rlimit limit = {256u << 20, 256u << 20};
  setrlimit(RLIMIT_AS, &limit);
  sdata = beginJob(612, 792, 10);
  band.header.cupsWidth = 4294967140u;
  std::string out = sendBand(band, &sdata, 10);
  fprintf(stderr, "same=%d\n", out == expected && !out.empty() ? 1 : 0);
  exit(0);
}
#endif

TEST(FaxPipeline, WidthLargerThanTheLineIsCutToTheLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be used under AddressSanitizer";
#else
  EXPECT_EXIT(sendWrappedWidthPage(), ::testing::ExitedWithCode(0), "^same=1\n$");
#endif
}

TEST(FaxPipeline, WidthZeroFailsThePageAndSendsNothing) {
  JobData sdata = beginJob(612, 792, 10);
  cups_page_header2_t h = faxHeader(612, 792, 1700, 10);
  ASSERT_EQ(0, CreateBandBuf(h.cupsBytesPerLine, 10));
  memset(Planes(), 0xFF, PlanesSize());
  h.cupsWidth = 0;
  short status = 0;
  std::string out;
  std::string err = kvtest::CaptureStderr([&] {
    out = kvtest::CaptureDeviceData([&] {
      status = MSendBandData_FAX(&h, &sdata);
      MEndPage_FAX(&h, &sdata);
    });
  });
  DestroyBandBuf();
  EXPECT_NE(0, status) << "a page that is not sent must fail the job";
  EXPECT_EQ(0u, err.find("ERROR: Invalid Parameter(s).\n")) << err;
  EXPECT_EQ("", out);
}

// A fax page that cannot be written fails the call that sends it: the end
// of the page for its last band, the next band for an earlier band of a
// page taller than the job's band height.
TEST(FaxPipeline, APageThatCannotBeWrittenFailsItsCall) {
  struct FailCase {
    const char *what;
    bool nextBand; // another band of the page follows the held one
  };
  const FailCase cases[] = {
      {"last band: the end of the page fails", false},
      {"earlier band: the next band fails", true},
  };
  signal(SIGPIPE, SIG_IGN);
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.what);
    JobData sdata = beginJob(612, 792, 20);
    sdata.bandHeight = 20;
    cups_page_header2_t h = faxHeader(612, 792, 1700, 20);
    ASSERT_EQ(0, CreateBandBuf(h.cupsBytesPerLine, 20));
    memset(Planes(), 0xAA, PlanesSize());
    ASSERT_EQ(0, MBeginPage_FAX(&h, &sdata, 1));
    ASSERT_EQ(0, MSendBandData_FAX(&h, &sdata)) << "a band is held, not written yet";
    // From here on every write fails: the device connection is gone.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    const int old = OutFd();
    OutReset();
    OutSetFd(fds[1]);
    OutWrite("x", 1);
    OutFlush();
    EXPECT_TRUE(OutFailed());
    short status = 0;
    if (c.nextBand) {
      status = MSendBandData_FAX(&h, &sdata);
      MEndPage_FAX(&h, &sdata);
    } else {
      status = MEndPage_FAX(&h, &sdata);
    }
    EXPECT_EQ(1, status);
    OutReset();
    OutSetFd(old);
    close(fds[1]);
    DestroyBandBuf();
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs in a child limited to 512 MiB of address space: a 2432-pixel fax page
// of a million lines (about 2 GiB of block) cannot be had there.
[[noreturn]] void sendHugePage() {
  JobData sdata = beginJob(842, 1191, 100);
  const struct rlimit limit = {512u << 20, 512u << 20};
  setrlimit(RLIMIT_AS, &limit);
  Band band;
  band.header = faxHeader(842, 1191, 2339, 1000000);
  band.pixels.assign(band.header.cupsBytesPerLine * 10, 0xFF);
  std::string out = sendBand(band, &sdata, 10);
  fprintf(stderr, "out=%zu\n", out.size());
  exit(0);
}
#endif

TEST(FaxPipeline, PageBlockThatCannotBeAllocatedIsReportedAndSendsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be used under AddressSanitizer";
#else
  EXPECT_EXIT(sendHugePage(), ::testing::ExitedWithCode(0),
              "^ERROR: Insufficient memory!\nDEBUG: [^\n]*\nout=0\n$");
#endif
}

#if !defined(__SANITIZE_ADDRESS__)
// The address space this process uses now, in bytes.
size_t addressSpaceNow() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kb = 0;
  while (status >> key)
    if (key == "VmSize:" && status >> kb) break;
  return kb << 10;
}

// A 200 x 200 pixel one-bit page at `dpi`, sent in a child that may take
// 64 MiB more address space than it has; prints the status, the first
// ERROR line and the bytes sent.
[[noreturn]] void sendCoarsePage(unsigned dpi) {
  JobData sdata = beginJob(612, 792, 200);
  const rlim_t most = addressSpaceNow() + (64u << 20);
  const struct rlimit limit = {most, most};
  setrlimit(RLIMIT_AS, &limit);
  Band band;
  band.header = faxHeader(612, 792, 200, 200);
  band.header.HWResolution[0] = band.header.HWResolution[1] = dpi;
  band.pixels.assign(band.header.cupsBytesPerLine * 200, 0x0F);
  CreateBandBuf(band.header.cupsBytesPerLine, 200);
  memcpy(Planes(), band.pixels.data(), band.pixels.size());
  short status = 0;
  std::string out;
  std::string err = kvtest::CaptureStderr([&] {
    out = kvtest::CaptureDeviceData([&] {
      status = MSendBandData_FAX(&band.header, &sdata);
      if (status == 0) status = MEndPage_FAX(&band.header, &sdata);
    });
  });
  const size_t error = err.find("ERROR: ");
  fprintf(stderr, "status=%d %s out=%s\n", status,
          error == std::string::npos ? "-"
                                     : err.substr(error, err.find('\n', error) - error).c_str(),
          out.empty() ? "none" : "sent");
  exit(0);
}
#endif

// A page far coarser than the fax line is scaled within 64 MiB: only what
// the fax line takes is made, a line at a time. At 1 dpi it is 40,000 fax
// lines long, more than a page may have, and refused.
TEST(FaxPipeline, CoarsePagesAreScaledInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be used under AddressSanitizer";
#else
  const struct {
    unsigned dpi;
    const char *expected;
  } cases[] = {
      {1, "^status=1 ERROR: The page is too tall: 40000 lines, at most 32767 are supported. "
          "out=none\n$"},
      {2, "^status=0 - out=sent\n$"},
      {8, "^status=0 - out=sent\n$"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.dpi) + " dpi");
    EXPECT_EXIT(sendCoarsePage(c.dpi), ::testing::ExitedWithCode(0), c.expected);
  }
#endif
}

// --- The whole filter -------------------------------------------------------

const std::string kFaxOptions = "com.korvane.print.PrintSettings.outputmenu=Facsimile "
                                "com.korvane.print.PrintSettings.faxnum=0123456";

struct JobPage {
  cups_page_header2_t header;
  Bitmap source; // one-bit content (8-bit pages carry its samples)
};

kvtest::RunResult runJob(const std::vector<JobPage> &pages, const std::string &ppd) {
  std::vector<kvtest::Page> raster;
  for (const JobPage &p : pages) {
    kvtest::Page r;
    r.header = p.header;
    r.pixels = p.header.cupsBitsPerColor == 8 ? toSamples(p.source, 7) : p.source.bits;
    if (p.header.cupsColorSpace == CUPS_CSPACE_RGB) r.pixels = toRgbSamples(p.source, 7);
    raster.push_back(r);
  }
  kvtest::RunOptions o;
  o.args = {"12", "alice", "Fax", "1", kFaxOptions};
  o.env["PPD"] = kvtest::PpdPath(ppd);
  o.input = kvtest::MakeRaster(raster);
  return kvtest::RunFilter(o);
}

std::vector<SentPage> sentPages(const kvtest::RunResult &r) {
  std::vector<SentPage> pages;
  std::string rest;
  size_t start = r.out.find("\x1bSENDFAX[]\n");
  EXPECT_NE(std::string::npos, start);
  if (start == std::string::npos) return pages;
  EXPECT_TRUE(parsePages(r.out, start + 11, &pages, &rest));
  EXPECT_EQ("\x1b%-12345X", rest);
  return pages;
}

struct FilterCase {
  const char *what;
  unsigned pointsW, pointsH, pixels, lines, bits;
  Content content;
  int faxWidth, left, copy, offset;
};

TEST(FaxFilter, EveryFaxWidthDecodesToThePlacedPage) {
  const FilterCase cases[] = {
      {"Letter text", 612, 792, 1700, 2200, 1, Content::Text, 1728, 6, 200, 8},
      {"Letter random pixels", 612, 792, 1700, 400, 1, Content::Random, 1728, 6, 200, 8},
      {"B4 alternating pixels", 729, 1032, 2025, 300, 1, Content::Alternating, 2048, 14, 225, 15},
      {"A3 random pixels", 842, 1191, 2339, 400, 1, Content::Random, 2432, 9, 275, 14},
      {"A3 text", 842, 1191, 2339, 3308, 1, Content::Text, 2432, 9, 275, 14},
      {"A4 8-bit black", 595, 842, 1653, 300, 8, Content::Random, 1728, 3, 200, 8},
  };
  for (const FilterCase &c : cases) {
    SCOPED_TRACE(c.what);
    JobPage page{faxHeader(c.pointsW, c.pointsH, c.pixels, c.lines, c.bits),
                 makeContent(c.content, c.pixels, c.lines)};
    kvtest::RunResult r = runJob({page, page}, "korvane-mfp-fax-a3.ppd");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("PAGE: 1 1\nPAGE: 2 1\n", r.err.substr(0, 20));
    std::vector<SentPage> pages = sentPages(r);
    ASSERT_EQ(2u, pages.size());
    const Bitmap expected = placed(page.source, c.faxWidth, static_cast<int>(c.lines), c.left,
                                   c.copy, c.offset, 0, static_cast<int>(c.lines));
    for (const SentPage &p : pages) {
      EXPECT_EQ(c.faxWidth > 1728 ? c.faxWidth : 0, p.width);
      expectDecodesTo(p.data, expected);
    }
  }
}

// Pages of other sizes than the first: a taller page arrives as bands, each
// a fax page of its own; a shorter or wider one stays within its fax page.
TEST(FaxFilter, PagesOfOtherSizesStayInsideTheirFaxPages) {
  const int width = 2048;
  JobPage first{faxHeader(729, 1032, 2025, 200), makeContent(Content::Random, 2025, 200, 1)};
  JobPage taller{faxHeader(729, 1032, 2025, 450), makeContent(Content::Random, 2025, 450, 2)};
  JobPage shorter{faxHeader(729, 1032, 2025, 60), makeContent(Content::Text, 2025, 60, 3)};
  JobPage wider{faxHeader(842, 1191, 2339, 100), makeContent(Content::Random, 2339, 100, 4)};
  JobPage narrower{faxHeader(612, 792, 1700, 100), makeContent(Content::Random, 1700, 100, 5)};
  kvtest::RunResult r = runJob({first, taller, shorter, wider, narrower}, "korvane-mfp-fax-a3.ppd");
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<SentPage> pages = sentPages(r);
  ASSERT_EQ(7u, pages.size());

  auto band = [](const Bitmap &b, int first, int n) {
    Bitmap part = blank(b.width, n);
    memcpy(part.bits.data(), b.line(first), b.lineBytes() * n);
    return part;
  };
  // B4 rows: 225 bytes from byte 14 at offset 15.
  const struct {
    Bitmap source;
    int left, copy, offset;
  } expected[] = {
      {first.source, 14, 225, 15},
      {band(taller.source, 0, 200), 14, 225, 15},
      {band(taller.source, 200, 200), 14, 225, 15},
      {band(taller.source, 400, 50), 14, 225, 15},
      {shorter.source, 14, 225, 15},
      // A3 limit 275 bytes, cut to the 256-byte line: 256 from byte 18.
      {wider.source, 18, 256, 0},
      // Letter limit 25 * 8 = 200 bytes of 213: from byte 6, at offset 28.
      {narrower.source, 6, 200, 28},
  };
  for (size_t i = 0; i < pages.size(); i++) {
    SCOPED_TRACE("fax page " + std::to_string(i + 1));
    const auto &e = expected[i];
    EXPECT_EQ(width, pages[i].width);
    expectDecodesTo(pages[i].data, placed(e.source, width, e.source.height, e.left, e.copy,
                                          e.offset, 0, e.source.height));
  }
}

// The page block is kept from page to page: whatever a dense page left in
// it must not show on the pages after it, where they place less or nothing.
TEST(FaxFilter, NothingOfAnEarlierPageShowsOnTheNext) {
  const int width = 1728;
  JobPage dense{faxHeader(612, 792, 1700, 300), makeContent(Content::Random, 1700, 300, 6)};
  JobPage rgb{asRgb(dense.header), blank(1700, 300)};
  // Top margin 0: the first 33 lines are dropped, the last 33 stay white.
  JobPage edge{faxHeader(612, 792, 1700, 300, 1, 0, 12), makeContent(Content::Text, 1700, 300, 7)};
  JobPage narrow{faxHeader(288, 792, 800, 300), makeContent(Content::Random, 800, 300, 8)};
  kvtest::RunResult r = runJob({dense, rgb, dense, edge, dense, narrow}, "korvane-mfp-fax.ppd");
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<SentPage> pages = sentPages(r);
  ASSERT_EQ(6u, pages.size());
  const Bitmap densePlaced = placed(dense.source, width, 300, 6, 200, 8, 0, 300);
  const struct {
    const char *what;
    Bitmap expected;
  } expected[] = {
      {"dense", densePlaced},
      {"RGB page of white only: white", blank(width, 300)},
      {"dense again", densePlaced},
      {"top margin 0", placed(edge.source, width, 300, 6, 200, 8, 33, 300 - 33)},
      {"dense once more", densePlaced},
      // 100 bytes placed whole, centred at byte 58.
      {"narrow", placed(narrow.source, width, 300, 0, 100, 58, 0, 300)},
  };
  for (size_t i = 0; i < pages.size(); i++) {
    SCOPED_TRACE(expected[i].what);
    expectDecodesTo(pages[i].data, expected[i].expected);
  }
}

// --- Other resolutions ----------------------------------------------------------

// The bitmap with each pixel made kx pixels wide and ky lines high.
Bitmap replicated(const Bitmap &b, int kx, int ky) {
  Bitmap r = blank(b.width * kx, b.height * ky);
  for (int y = 0; y < r.height; y++)
    for (int x = 0; x < r.width; x++)
      if (b.line(y / ky)[(x / kx) / 8] & (0x80 >> ((x / kx) % 8)))
        r.line(y)[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
  return r;
}

// A fax queue's job that leaves the fax set-up out comes at the printing
// resolution: its pages are scaled to the fax line's 200 dpi, not cut to
// the middle of their lines and stretched. Pages whose pixels are whole
// blocks of the 200-dpi page (or of which it is whole blocks) give that
// page exactly.
TEST(FaxFilter, PagesAtOtherResolutionsAreScaledTo200Dpi) {
  const Bitmap page200 = makeContent(Content::Random, 1700, 300, 9);
  const Bitmap page100 = makeContent(Content::Random, 850, 150, 10);
  struct Case {
    const char *what;
    unsigned xres, yres, bits;
    bool rgb;
    Bitmap source, expected; // expected at 200 dpi
  } cases[] = {
      {"600 dpi 8-bit black", 600, 600, 8, false, replicated(page200, 3, 3), page200},
      {"400 dpi one-bit", 400, 400, 1, false, replicated(page200, 2, 2), page200},
      {"400x200 dpi RGB", 400, 200, 8, true, replicated(page200, 2, 1), page200},
      {"1200x600 dpi one-bit", 1200, 600, 1, false, replicated(page200, 6, 3), page200},
      {"100 dpi one-bit, made larger", 100, 100, 1, false, page100, replicated(page100, 2, 2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    cups_page_header2_t h = faxHeader(612, 792, static_cast<unsigned>(c.source.width),
                                      static_cast<unsigned>(c.source.height), c.bits);
    h.HWResolution[0] = c.xres;
    h.HWResolution[1] = c.yres;
    if (c.rgb) h = asRgb(h);
    JobPage page{h, c.source};
    kvtest::RunResult r = runJob({page, page}, "korvane-mfp-fax.ppd");
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<SentPage> pages = sentPages(r);
    ASSERT_EQ(2u, pages.size());
    // Letter at 200 dpi: bytes 6..205 at 8..207 of the 1728-pixel line.
    const Bitmap expected = placed(c.expected, 1728, 300, 6, 200, 8, 0, 300);
    for (const SentPage &p : pages)
      expectDecodesTo(p.data, expected);
  }
}

// A resolution that is no whole multiple: the page keeps its size on the
// fax (Letter, 2/3 of its 300-dpi lines), and a half-black page stays half
// black.
TEST(FaxFilter, APageAt300DpiKeepsItsSize) {
  Bitmap source = blank(2550, 600);
  for (int y = 0; y < source.height; y++)
    memset(source.line(y), 0xff, source.lineBytes() / 2);
  cups_page_header2_t h = faxHeader(612, 792, 2550, 600, 1);
  h.HWResolution[0] = h.HWResolution[1] = 300;
  kvtest::RunResult r = runJob({JobPage{h, source}}, "korvane-mfp-fax.ppd");
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<SentPage> pages = sentPages(r);
  ASSERT_EQ(1u, pages.size());
  Bitmap fax;
  std::string why;
  ASSERT_TRUE(g3topbm(pages[0].data, 1728, &fax, &why)) << why;
  EXPECT_EQ(400, fax.height);
  // 1700 pixels, 850 black: the placed 1600 from pixel 50 hold 800 black
  // ones from fax pixel 64 on.
  auto black = [&](int y, int x) { return (fax.line(y)[x / 8] & (0x80 >> (x % 8))) != 0; };
  for (int y : {0, 199, 399}) {
    SCOPED_TRACE("line " + std::to_string(y));
    EXPECT_FALSE(black(y, 63));
    EXPECT_TRUE(black(y, 64));
    EXPECT_TRUE(black(y, 863));
    EXPECT_FALSE(black(y, 864));
  }
}

// --- Raster formats --------------------------------------------------------

// Lines of `width` pixels whose padding bits (behind the last pixel) are 0.
Bitmap withoutPadding(Bitmap b) {
  if (b.width % 8)
    for (int y = 0; y < b.height; y++)
      b.line(y)[b.lineBytes() - 1] &= static_cast<unsigned char>(0xFF00 >> (b.width % 8));
  return b;
}

// 8-bit luminance samples: a black pixel below 128, a white one 128 or more.
std::vector<unsigned char> toGraySamples(const Bitmap &bits, unsigned seed) {
  std::vector<unsigned char> k = toSamples(bits, seed);
  for (unsigned char &v : k)
    v = static_cast<unsigned char>(255 - v);
  return k;
}

// Chunked RGB lines rearranged as banded: all R, then all G, then all B.
std::vector<unsigned char> toBanded(const std::vector<unsigned char> &rgb, int width, int lines) {
  std::vector<unsigned char> out(rgb.size());
  for (int y = 0; y < lines; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++)
        out[(static_cast<size_t>(y) * 3 + c) * width + x] =
            rgb[(static_cast<size_t>(y) * width + x) * 3 + c];
  return out;
}

// One-bit gray lines: 0 is black, and the padding bits are 0 (they must not
// turn black).
std::vector<unsigned char> toWhiteBits(const Bitmap &bits) {
  std::vector<unsigned char> out(bits.bits);
  for (int y = 0; y < bits.height; y++) {
    unsigned char *line = out.data() + y * bits.lineBytes();
    for (size_t i = 0; i < bits.lineBytes(); i++)
      line[i] = static_cast<unsigned char>(~line[i]);
    if (bits.width % 8)
      line[bits.lineBytes() - 1] &= static_cast<unsigned char>(0xFF00 >> (bits.width % 8));
  }
  return out;
}

enum class Format { Gray8, SGray8, Rgb, SRgb, AdobeRgb, RgbBanded, Gray1 };

struct FormatCase {
  const char *what;
  Format format;
};

Band bandIn(Format f, const Bitmap &source) {
  Band band;
  band.header = faxHeader(362, 792, static_cast<unsigned>(source.width),
                          static_cast<unsigned>(source.height), 8);
  cups_page_header2_t &h = band.header;
  switch (f) {
  case Format::Gray8:
  case Format::SGray8:
    h.cupsColorSpace = f == Format::Gray8 ? CUPS_CSPACE_W : CUPS_CSPACE_SW;
    band.pixels = toGraySamples(source, 3);
    break;
  case Format::Rgb:
  case Format::SRgb:
  case Format::AdobeRgb:
    h = asRgb(h);
    if (f == Format::SRgb) h.cupsColorSpace = CUPS_CSPACE_SRGB;
    if (f == Format::AdobeRgb) h.cupsColorSpace = CUPS_CSPACE_ADOBERGB;
    band.pixels = toRgbSamples(source, 4);
    break;
  case Format::RgbBanded:
    h = asRgb(h);
    h.cupsColorOrder = CUPS_ORDER_BANDED;
    h.cupsBitsPerPixel = 8;
    band.pixels = toBanded(toRgbSamples(source, 5), source.width, source.height);
    break;
  case Format::Gray1:
    h = faxHeader(362, 792, static_cast<unsigned>(source.width),
                  static_cast<unsigned>(source.height), 1);
    h.cupsColorSpace = CUPS_CSPACE_W;
    band.pixels = toWhiteBits(source);
    break;
  }
  return band;
}

// Gray and RGB pages, which come when the print dialog leaves out the fax
// raster set-up, are thresholded like 8-bit black ones, not sent white.
TEST(FaxFormats, GrayAndRgbPagesBecomeBlackAndWhiteFaxPages) {
  const FormatCase cases[] = {
      {"8-bit gray", Format::Gray8},
      {"8-bit sGray", Format::SGray8},
      {"24-bit RGB", Format::Rgb},
      {"24-bit sRGB", Format::SRgb},
      {"24-bit Adobe RGB", Format::AdobeRgb},
      {"8-bit RGB, banded", Format::RgbBanded},
      {"one-bit gray, padding bits not black", Format::Gray1},
  };
  // 1004 pixels: placed whole (126 bytes at byte 45), the last byte half a
  // byte of pixels.
  const Bitmap source = withoutPadding(makeContent(Content::Random, 1004, 30, 9));
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(c.what);
    JobData sdata = beginJob(612, 792, 30);
    std::vector<SentPage> pages;
    std::string rest;
    ASSERT_TRUE(parsePages(sendBand(bandIn(c.format, source), &sdata, 30), 0, &pages, &rest));
    ASSERT_EQ(1u, pages.size());
    expectDecodesTo(pages[0].data, placed(source, 1728, 30, 0, 126, 45, 0, 30));
  }
}

// The share of black pixels in fax pixels x0 .. x1 - 1 of lines y0 .. y1 - 1.
double blackShare(const Bitmap &fax, int x0, int x1, int y0, int y1) {
  long black = 0;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++)
      black += (fax.line(y)[x / 8] >> (7 - x % 8)) & 1;
  return static_cast<double>(black) / ((x1 - x0) * (y1 - y0));
}

// Faxes one 8-bit page of `width` x `lines` pixels (gray samples, or RGB
// when `rgb`) at `dpi` through the whole filter and decodes it.
Bitmap faxedTone(const std::vector<unsigned char> &samples, unsigned width, unsigned lines,
                 unsigned dpi, bool rgb) {
  cups_page_header2_t h = faxHeader(612, 792, width, lines, 8);
  h.HWResolution[0] = h.HWResolution[1] = dpi;
  h.cupsColorSpace = CUPS_CSPACE_SW;
  if (rgb) h = asRgb(h);
  kvtest::Page page;
  page.header = h;
  page.pixels = samples;
  kvtest::RunOptions o;
  o.args = {"12", "alice", "Fax", "1", kFaxOptions};
  o.env["PPD"] = kvtest::PpdPath("korvane-mfp-fax.ppd");
  o.input = kvtest::MakeRaster({page});
  kvtest::RunResult r = kvtest::RunFilter(o);
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<SentPage> pages = sentPages(r);
  Bitmap fax;
  std::string why;
  EXPECT_EQ(1u, pages.size());
  if (pages.size() == 1) {
    EXPECT_TRUE(g3topbm(pages[0].data, 1728, &fax, &why)) << why;
  }
  return fax;
}

// A gray ramp keeps its tones: each step comes out as a pattern whose share
// of black pixels is the step's darkness, at the fax resolution and when the
// page is scaled to it (a threshold made each step all black or all white).
TEST(FaxTone, GrayRampStepsKeepTheirMeanGray) {
  const int steps = 16, stepPixels = 96, lines200 = 192;
  for (unsigned dpi : {200u, 300u, 600u}) {
    SCOPED_TRACE(std::to_string(dpi) + " dpi");
    const unsigned width = steps * stepPixels * dpi / 200, lines = lines200 * dpi / 200;
    std::vector<unsigned char> samples;
    for (unsigned y = 0; y < lines; y++)
      for (unsigned x = 0; x < width; x++)
        samples.push_back(static_cast<unsigned char>(255 * (x * steps / width) / (steps - 1)));
    const Bitmap fax = faxedTone(samples, width, lines, dpi, false);
    ASSERT_EQ(1728, fax.width);
    // 1536 pixels, placed whole from fax pixel 96 on.
    for (int i = 0; i < steps; i++) {
      SCOPED_TRACE("step " + std::to_string(i));
      const double level = 255.0 * i / (steps - 1);
      // Two pixels off each side of a step: the edges between steps.
      const int x0 = 96 + i * stepPixels + 2, x1 = 96 + (i + 1) * stepPixels - 2;
      EXPECT_NEAR(1.0 - level / 255.0, blackShare(fax, x0, x1, 40, lines200 - 40), 0.03);
    }
  }
}

// A 50 % gray area is a fine pattern: about half its pixels black, and
// black and white in every 4 x 4 cell; named colours keep their luma's
// tone (with the channels swapped, orange and azure would trade theirs).
TEST(FaxTone, AreasOfOneColourBecomePatternsOfTheirTone) {
  const struct {
    const char *what;
    unsigned char r, g, b;
  } colours[] = {
      {"gray 50 %", 128, 128, 128},
      {"gray 25 %", 191, 191, 191},
      {"red", 255, 0, 0},
      {"green", 0, 255, 0},
      {"blue", 0, 0, 255},
      {"yellow", 255, 255, 0},
      {"cyan", 0, 255, 255},
      {"orange 255,100,0", 255, 100, 0},
      {"azure 0,100,255", 0, 100, 255},
  };
  const unsigned width = 800, lines = 200;
  for (const auto &c : colours) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> samples;
    for (unsigned i = 0; i < width * lines; i++)
      samples.insert(samples.end(), {c.r, c.g, c.b});
    const Bitmap fax = faxedTone(samples, width, lines, 200, true);
    ASSERT_EQ(1728, fax.width);
    const double luma = (77 * c.r + 150 * c.g + 29 * c.b) / 256 / 255.0;
    // 800 pixels from fax pixel 464 on; the margins' lines left out.
    EXPECT_NEAR(1.0 - luma, blackShare(fax, 464, 1264, 40, 160), 0.02);
    if (c.r == 128) {
      for (int y = 40; y < 160; y += 4)
        for (int x = 464; x < 1264; x += 4) {
          const double cell = blackShare(fax, x, x + 4, y, y + 4);
          ASSERT_TRUE(cell > 0 && cell < 1) << "cell at " << x << "," << y;
        }
    }
  }
}

// Text stays sharp: a black-on-white text page with gray edges (drawn at
// 600 dpi a third of a fax pixel off the fax grid) comes out as its 200-dpi
// shapes but at their edges: no dots on the paper, no holes in the strokes,
// and only some edge pixels moved.
TEST(FaxTone, TextStaysSharp) {
  const Bitmap text = makeContent(Content::Text, 800, 400, 5);
  const Bitmap fine = replicated(text, 3, 3);
  const unsigned width = 2400, lines = 1200;
  std::vector<unsigned char> samples(width * lines, 255);
  for (unsigned y = 1; y < lines; y++)
    for (unsigned x = 1; x < width; x++)
      if (fine.line(static_cast<int>(y - 1))[(x - 1) / 8] & (0x80 >> ((x - 1) % 8)))
        samples[y * width + x] = 0;
  const Bitmap fax = faxedTone(samples, width, lines, 600, false);
  ASSERT_EQ(1728, fax.width);
  auto at = [&](int x, int y) { return (text.line(y)[x / 8] >> (7 - x % 8)) & 1; };
  long blackText = 0, differ = 0, awayFromEdges = 0;
  for (int y = 40; y < 360; y++)
    for (int x = 1; x < 799; x++) {
      const bool want = at(x, y);
      const int fx = 464 + x;
      const bool got = (fax.line(y)[fx / 8] >> (7 - fx % 8)) & 1;
      blackText += want;
      if (want == got) continue;
      differ++;
      bool edge = false;
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
          edge |= at(x + dx, y + dy) != want;
      awayFromEdges += !edge;
    }
  ASSERT_GT(blackText, 10000);
  EXPECT_EQ(0, awayFromEdges);
  EXPECT_LT(static_cast<double>(differ) / blackText, 0.12) << differ << " of " << blackText;
}

struct UnreadableCase {
  const char *what;
  cups_cspace_t space;
  unsigned bitsPerColor, bitsPerPixel, colors;
  cups_order_t order;
};

const UnreadableCase kUnreadable[] = {
    {"CMYK", CUPS_CSPACE_CMYK, 8, 32, 4, CUPS_ORDER_CHUNKED},
    {"16-bit black", CUPS_CSPACE_K, 16, 16, 1, CUPS_ORDER_CHUNKED},
    {"16-bit gray", CUPS_CSPACE_SW, 16, 16, 1, CUPS_ORDER_CHUNKED},
    {"one-bit RGB", CUPS_CSPACE_RGB, 1, 1, 3, CUPS_ORDER_CHUNKED},
    {"16-bit RGB", CUPS_CSPACE_SRGB, 16, 48, 3, CUPS_ORDER_CHUNKED},
    {"RGB, planar", CUPS_CSPACE_RGB, 8, 8, 3, CUPS_ORDER_PLANAR},
    {"RGBA", CUPS_CSPACE_RGBA, 8, 32, 4, CUPS_ORDER_CHUNKED},
};

cups_page_header2_t unreadableHeader(const UnreadableCase &c, unsigned lines) {
  cups_page_header2_t h = faxHeader(612, 792, 1700, lines, c.bitsPerColor);
  h.cupsColorSpace = c.space;
  h.cupsBitsPerPixel = c.bitsPerPixel;
  h.cupsNumColors = c.colors;
  h.cupsColorOrder = c.order;
  h.cupsBytesPerLine =
      (1700 * c.bitsPerPixel + 7) / 8 * (c.order == CUPS_ORDER_BANDED ? c.colors : 1);
  return h;
}

// A page the fax cannot read fails with an "ERROR: " line and sends no
// page: on the first page before any byte of the job, later in its band.
TEST(FaxFormats, UnreadablePagesFailInsteadOfGoingOutWhite) {
  static ppd_file_t *ppd = ppdOpenFile(kvtest::PpdPath("korvane-mfp-fax.ppd").c_str());
  ASSERT_NE(nullptr, ppd);
  for (const UnreadableCase &c : kUnreadable) {
    SCOPED_TRACE(c.what);
    cups_page_header2_t first = unreadableHeader(c, 10);
    JobData sdata = {};
    short status = 0;
    std::string out;
    std::string err = kvtest::CaptureStderr([&] {
      out = kvtest::CaptureDeviceData([&] {
        status = MBeginJob_FAX(&first, ppd, &sdata);
        MEndJob_FAX();
      });
    });
    EXPECT_NE(0, status);
    EXPECT_EQ("", out) << "nothing of the job, not even its UEL";
    EXPECT_EQ(0u, err.find("ERROR: The pages cannot be faxed: their raster format is not "
                           "supported.\n"))
        << err;

    // The same page after a readable first one.
    JobData job = beginJob(612, 792, 10);
    Band band{unreadableHeader(c, 10), {}};
    band.pixels.assign(band.header.cupsBytesPerLine * 10, 0x55);
    ASSERT_EQ(0, CreateBandBuf(band.header.cupsBytesPerLine, 10));
    memcpy(Planes(), band.pixels.data(), band.pixels.size());
    err = kvtest::CaptureStderr([&] {
      out = kvtest::CaptureDeviceData([&] {
        EXPECT_NE(0, MSendBandData_FAX(&band.header, &job));
        EXPECT_EQ(0, MEndPage_FAX(&band.header, &job));
      });
    });
    DestroyBandBuf();
    EXPECT_EQ("", out);
    EXPECT_EQ(0u, err.find("ERROR: The pages cannot be faxed")) << err;
  }
}

// The whole filter: gray and RGB jobs are faxed, a CMYK job fails with
// nothing sent.
TEST(FaxFilter, GrayAndRgbJobsAreFaxedAndOthersFail) {
  const Bitmap source = withoutPadding(makeContent(Content::Text, 1004, 200, 13));
  const struct {
    const char *what;
    Format format;
  } readable[] = {{"sGray", Format::SGray8}, {"sRGB", Format::SRgb}};
  for (const auto &c : readable) {
    SCOPED_TRACE(c.what);
    const Band band = bandIn(c.format, source);
    kvtest::RunOptions o;
    o.args = {"12", "alice", "Fax", "1", kFaxOptions};
    o.env["PPD"] = kvtest::PpdPath("korvane-mfp-fax.ppd");
    o.input = kvtest::MakeRaster({kvtest::Page{band.header, band.pixels}});
    kvtest::RunResult r = kvtest::RunFilter(o);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<SentPage> pages = sentPages(r);
    ASSERT_EQ(1u, pages.size());
    expectDecodesTo(pages[0].data, placed(source, 1728, 200, 0, 126, 45, 0, 200));
  }
  kvtest::Page cmyk{unreadableHeader(kUnreadable[0], 20), {}};
  cmyk.pixels.assign(cmyk.header.cupsBytesPerLine * 20, 0x40);
  kvtest::RunOptions o;
  o.args = {"12", "alice", "Fax", "1", kFaxOptions};
  o.env["PPD"] = kvtest::PpdPath("korvane-mfp-fax.ppd");
  o.input = kvtest::MakeRaster({cmyk});
  kvtest::RunResult r = kvtest::RunFilter(o);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos,
            r.err.find("ERROR: The pages cannot be faxed: their raster format is not supported.\n"))
      << r.err;
}

// --- Page layouts ------------------------------------------------------------

struct LayoutCase {
  const char *what;
  cups_cspace_t space;
  unsigned bitsPerColor, bitsPerPixel;
  cups_order_t order;
  unsigned width, bytesPerLine;
  unsigned pixels;   // pixels of each line that reach the fax page; 0: refused
  const char *error; // the refused page's ERROR line
};

// The page's lines in the case's layout: `source` coded as the layout
// codes its pixels, each line filled up to its length with bytes that read
// as black (they are no pixels of the page).
std::vector<unsigned char> linesIn(const LayoutCase &c, const Bitmap &source) {
  const bool black = c.space == CUPS_CSPACE_K;
  std::vector<unsigned char> coded;
  if (c.space == CUPS_CSPACE_RGB || c.space == CUPS_CSPACE_SRGB) {
    coded = toRgbSamples(source, 21);
    if (c.order == CUPS_ORDER_BANDED) coded = toBanded(coded, source.width, source.height);
  } else if (c.bitsPerColor == 1) {
    coded = black ? source.bits : toWhiteBits(source);
  } else {
    coded = black ? toSamples(source, 22) : toGraySamples(source, 22);
  }
  const size_t stride = coded.size() / static_cast<size_t>(source.height);
  std::vector<unsigned char> lines(static_cast<size_t>(c.bytesPerLine) * source.height,
                                   black ? 0xFF : 0x00);
  for (int y = 0; y < source.height; y++)
    memcpy(&lines[static_cast<size_t>(y) * c.bytesPerLine], &coded[y * stride],
           std::min<size_t>(stride, c.bytesPerLine));
  return lines;
}

// Every page's layout is checked before it is read. A layout the fax reads
// gives exactly the page's pixels (a line's bytes beyond its width are not
// sent, a width beyond the line is cut to it); any other fails the job with
// an ERROR line and sends no data of that page: as the first page nothing at
// all, as a later one nothing after the pages before it.
TEST(FaxFilter, PageLayoutsTheFaxCannotReadFailTheJob) {
  const char *unsupported = "ERROR: The pages cannot be faxed: their raster format is not "
                            "supported.\n";
  const char *noPixels = "ERROR: Invalid Parameter(s).\n";
  const LayoutCase cases[] = {
      {"one-bit black", CUPS_CSPACE_K, 1, 1, CUPS_ORDER_CHUNKED, 100, 13, 100, nullptr},
      {"one-bit gray", CUPS_CSPACE_W, 1, 1, CUPS_ORDER_CHUNKED, 100, 13, 100, nullptr},
      {"8-bit black", CUPS_CSPACE_K, 8, 8, CUPS_ORDER_CHUNKED, 100, 100, 100, nullptr},
      {"8-bit sGray", CUPS_CSPACE_SW, 8, 8, CUPS_ORDER_CHUNKED, 100, 100, 100, nullptr},
      {"24-bit sRGB", CUPS_CSPACE_SRGB, 8, 24, CUPS_ORDER_CHUNKED, 100, 300, 100, nullptr},
      {"8-bit RGB, banded", CUPS_CSPACE_RGB, 8, 8, CUPS_ORDER_BANDED, 100, 300, 100, nullptr},
      {"one-bit black, lines longer than the width", CUPS_CSPACE_K, 1, 1, CUPS_ORDER_CHUNKED, 100,
       40, 100, nullptr},
      {"24-bit sRGB, width beyond the line", CUPS_CSPACE_SRGB, 8, 24, CUPS_ORDER_CHUNKED, 200, 300,
       100, nullptr},
      {"one-bit black, 8 bits per pixel", CUPS_CSPACE_K, 1, 8, CUPS_ORDER_CHUNKED, 100, 100, 0,
       unsupported},
      {"one-bit black, 80 bits per pixel, banded", CUPS_CSPACE_K, 1, 80, CUPS_ORDER_BANDED, 72, 9,
       0, unsupported},
      {"one-bit gray, 2 bits per pixel", CUPS_CSPACE_W, 1, 2, CUPS_ORDER_CHUNKED, 100, 25, 0,
       unsupported},
      {"8-bit black, 1 bit per pixel", CUPS_CSPACE_K, 8, 1, CUPS_ORDER_CHUNKED, 100, 100, 0,
       unsupported},
      {"8-bit sGray, 16 bits per pixel", CUPS_CSPACE_SW, 8, 16, CUPS_ORDER_CHUNKED, 100, 200, 0,
       unsupported},
      {"8-bit RGB, banded, lines not three planes", CUPS_CSPACE_RGB, 8, 8, CUPS_ORDER_BANDED, 100,
       301, 0, unsupported},
      {"one-bit black, width 0", CUPS_CSPACE_K, 1, 1, CUPS_ORDER_CHUNKED, 0, 13, 0, noPixels},
  };
  const unsigned lines = 20;
  const std::string ppd = "korvane-mfp-fax.ppd";
  const JobPage good{faxHeader(612, 792, 1700, lines), makeContent(Content::Text, 1700, lines)};
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(c.what);
    const Bitmap source =
        withoutPadding(makeContent(Content::Random, static_cast<int>(c.pixels ? c.pixels : c.width),
                                   static_cast<int>(lines), 23));
    kvtest::Page page;
    page.header = faxHeader(612, 792, c.width, lines, c.bitsPerColor);
    page.header.cupsColorSpace = c.space;
    page.header.cupsBitsPerPixel = c.bitsPerPixel;
    page.header.cupsColorOrder = c.order;
    page.header.cupsBytesPerLine = c.bytesPerLine;
    page.header.cupsNumColors = c.space == CUPS_CSPACE_RGB || c.space == CUPS_CSPACE_SRGB ? 3 : 1;
    page.pixels = c.pixels ? linesIn(c, source)
                           : std::vector<unsigned char>(size_t(c.bytesPerLine) * lines, 0x55);

    kvtest::RunOptions o;
    o.args = {"12", "alice", "Fax", "1", kFaxOptions};
    o.env["PPD"] = kvtest::PpdPath(ppd);
    o.input = kvtest::MakeRaster({page});
    kvtest::RunResult r = kvtest::RunFilter(o);
    if (c.pixels) {
      ASSERT_EQ(0, r.status) << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("ERROR: ")) << r.err;
      std::vector<SentPage> pages = sentPages(r);
      ASSERT_EQ(1u, pages.size());
      const int copy = static_cast<int>((c.pixels + 7) / 8);
      expectDecodesTo(pages[0].data, placed(source, 1728, static_cast<int>(lines), 0, copy,
                                            (216 - copy) / 2, 0, static_cast<int>(lines)));
      continue;
    }
    EXPECT_NE(0, r.status) << "first page";
    EXPECT_NE(std::string::npos, r.err.find(c.error)) << "first page: " << r.err;
    EXPECT_EQ("", r.out) << "first page: nothing of the job, not even its UEL";

    // After a page that is sent.
    kvtest::Page first{good.header, good.source.bits};
    o.input = kvtest::MakeRaster({first, page});
    r = kvtest::RunFilter(o);
    EXPECT_NE(0, r.status) << "second page";
    EXPECT_NE(std::string::npos, r.err.find(c.error)) << "second page: " << r.err;
    EXPECT_EQ(1u, sentPages(r).size()) << "second page: only the first page is sent";
  }
}

// --- Pages taller than the first --------------------------------------------

// A taller page comes in bands of the first page's height. Its margins are
// dropped only at its real top and bottom, not at every band's edges.
TEST(FaxFilter, TallerPagesLoseMarginLinesOnlyAtTheirTopAndBottom) {
  auto band = [](const Bitmap &b, int first, int n) {
    Bitmap part = blank(b.width, n);
    memcpy(part.bits.data(), b.line(first), b.lineBytes() * n);
    return part;
  };
  struct Piece {
    int from, lines; // the band's source lines in the page
    int first, n;    // the placed ones, relative to the band
  };
  const struct {
    const char *what;
    unsigned lines;
    std::vector<Piece> bands;
  } cases[] = {
      // Margins 0: 33 lines at the top and 33 at the bottom.
      {"200 lines: the top from the first band, the bottom from the second",
       200,
       {{0, 100, 33, 67}, {100, 100, 0, 67}}},
      {"250 lines: the middle band whole",
       250,
       {{0, 100, 33, 67}, {100, 100, 0, 100}, {200, 50, 0, 17}}},
      {"110 lines: the bottom margin reaches into the band before",
       110,
       {{0, 100, 33, 44}, {100, 10, 0, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    JobPage first{faxHeader(612, 792, 1700, 100, 1, 0, 0),
                  makeContent(Content::Random, 1700, 100, 11)};
    JobPage tall{faxHeader(612, 792, 1700, c.lines, 1, 0, 0),
                 makeContent(Content::Random, 1700, static_cast<int>(c.lines), 12)};
    kvtest::RunResult r = runJob({first, tall}, "korvane-mfp-fax.ppd");
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<SentPage> pages = sentPages(r);
    ASSERT_EQ(1 + c.bands.size(), pages.size());
    expectDecodesTo(pages[0].data, placed(first.source, 1728, 100, 6, 200, 8, 33, 34));
    for (size_t i = 0; i < c.bands.size(); i++) {
      SCOPED_TRACE("band " + std::to_string(i + 1));
      const Piece &b = c.bands[i];
      expectDecodesTo(pages[i + 1].data, placed(band(tall.source, b.from, b.lines), 1728, b.lines,
                                                6, 200, 8, b.first, b.n));
    }
  }
}

// --- Cancels ----------------------------------------------------------------

// Parses the bytes after the prologue: complete pages, then the UEL of the
// cancel or of the job's end, and nothing else.
bool completePagesThenUel(const std::string &out, size_t *pageCount, std::string *why) {
  std::vector<SentPage> pages;
  std::string rest;
  if (!parsePages(out, 0, &pages, &rest)) {
    *why = "a page's commands or data are cut short";
    return false;
  }
  *pageCount = pages.size();
  if (rest != "\x1b%-12345X") {
    *why = "after the pages: " + std::to_string(rest.size()) + " bytes that are not the UEL";
    return false;
  }
  return true;
}

// A cancel acts at a safe point. In a child that runs two pages (the second
// in two bands) the cancel is made to act at safe point k, as the job loop's
// cancel does (end the job, flush, exit); every k up to the end of the job
// is tried. The device must see only whole pages: a PUTDATA command is never
// left without its data.
TEST(FaxCancel, AtEverySafePointTheDeviceSeesWholePagesOnly) {
  static int target = 0, reached = 0;
  const std::string path = kvtest::WriteTempFile("");
  bool ranToTheEnd = false;
  size_t mostPages = 0;
  for (target = 1; target < 20000 && !ranToTheEnd; target++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      JobData sdata = beginJob(842, 1191, 40); // A3: each page has a WIDTH command
      const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
      OutReset();
      OutSetFd(fd);
      reached = 0;
      SafePointSetAction([] {
        if (++reached == target) {
          MEndJob_FAX();
          OutFlush();
          _exit(0);
        }
        SafePointRequest();
      });
      SafePointRequest();
      for (unsigned lines : {40u, 70u}) {
        cups_page_header2_t h = faxHeader(842, 1191, 2339, lines);
        const Bitmap source = makeContent(Content::Random, 2339, static_cast<int>(lines), lines);
        for (unsigned done = 0; done < lines; done += 40) {
          const unsigned n = std::min(40u, lines - done);
          cups_page_header2_t b = h;
          b.cupsHeight = n;
          CreateBandBuf(b.cupsBytesPerLine, 40);
          memcpy(Planes(), source.line(static_cast<int>(done)), source.lineBytes() * n);
          MBeginPage_FAX(&b, &sdata, 1);
          MSendBandData_FAX(&b, &sdata);
          DestroyBandBuf();
        }
        MEndPage_FAX(&h, &sdata);
        OutFlush();
      }
      // The job loop ignores cancels once the last page is out.
      SafePointSetAction(nullptr);
      MEndJob_FAX();
      OutFlush();
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ranToTheEnd = WEXITSTATUS(status) == 3;
    size_t count = 0;
    std::string why;
    ASSERT_TRUE(completePagesThenUel(kvtest::ReadFile(path), &count, &why))
        << "cancel at safe point " << target << ": " << why;
    mostPages = std::max(mostPages, count);
  }
  unlink(path.c_str());
  EXPECT_TRUE(ranToTheEnd);
  EXPECT_EQ(3u, mostPages) << "the whole job: one page, then a page of two bands";
}

// An all-black page made taller than a fax page may be (25,000 lines at 150
// dpi are 33,333 fax lines) fails as a page too tall at 200 dpi does,
// instead of going out with its bottom white.
TEST(FaxFilter, APageScaledTallerThanAFaxPageFails) {
  Bitmap source = makeContent(Content::Black, 800, 25000);
  cups_page_header2_t h = faxHeader(612, 792, 800, 25000, 1);
  h.HWResolution[0] = h.HWResolution[1] = 150;
  kvtest::RunResult r = runJob({JobPage{h, source}}, "korvane-mfp-fax.ppd");
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos,
            r.err.find("ERROR: The page is too tall: 33333 lines, at most 32767 are supported.\n"))
      << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("\x1bPUTDATA[")) << "no page of it is sent";
}

} // namespace
