// PWG Raster output: line records, page headers, and the whole stream read
// back by libcups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "printer/pwg.h"
#include "testutil.h"

using namespace kvtest;
using Bytes = std::vector<unsigned char>;

namespace {

// Encodes one line of pixels and returns exactly the bytes written, the line-repeat byte first.
// The size of pixels has to be a multiple of bpp, since the pixel count is a plain division.
Bytes encode(const Bytes &pixels, unsigned bpp, unsigned char repeat = 0) {
  size_t n = pixels.size() / bpp;
  // The encoder writes through a bare pointer, so the buffer needs its largest possible size up
  // front and is shrunk to the returned length afterwards.
  Bytes out(PwgMaxRecordSize(n, bpp));
  out.resize(PwgEncodeLine(pixels.data(), n, bpp, repeat, out.data()));
  return out;
}

Bytes repeatByte(size_t n, unsigned char v) {
  return Bytes(n, v);
}

// Gives bytes of which no two neighbours are equal: the values run from 0 to 250 and then start
// again at 0. At one byte per pixel such a line contains no run.
Bytes distinct(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = static_cast<unsigned char>(i % 251);
  return b;
}

struct LineCase {
  const char *what;
  // The number of pixels follows from the size divided by bpp; for colour the bytes are
  // interleaved, three to a pixel.
  Bytes pixels;
  unsigned bpp;
  // The full record, so it starts with the line-repeat byte, which is 0 in these rows.
  Bytes expected;
};

class LineRecords : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRecords, Encode) {
  const LineCase &c = GetParam();
  EXPECT_EQ(c.expected, encode(c.pixels, c.bpp)) << c.what;
}

// The expected record for 129 pixels without a run. A literal of n pixels has the count byte 257 -
// n, so the longest one used, 128 pixels, starts with 129. The pixel left over is written as a
// repeat of one, with count byte 0.
Bytes literalOf129() {
  Bytes d = distinct(129);
  Bytes e = {0, 129};
  e.insert(e.end(), d.begin(), d.begin() + 128);
  e.push_back(0);
  e.push_back(d[128]);
  return e;
}

// After the line-repeat byte, a count byte below 128 repeats the next pixel count + 1 times, and a
// larger one announces 257 - count literal pixels. In the first row 2, 5 is three fives, 255, 7, 8
// is a literal of two and 1, 9 is two nines. The 300 equal pixels split into 128 + 128 + 44,
// giving counts 127, 127 and 43. A literal of one would need 256, which no byte holds, so a lone
// pixel becomes a repeat of one. Colour pixels are compared whole: one differing byte ends a run.
INSTANTIATE_TEST_SUITE_P(
    Vectors, LineRecords,
    ::testing::Values(
        LineCase{"run, literal of two, run", {5, 5, 5, 7, 8, 9, 9}, 1, {0, 2, 5, 255, 7, 8, 1, 9}},
        LineCase{"lone pixel is a repeat of one", {1, 2, 2}, 1, {0, 0, 1, 1, 2}},
        LineCase{"last pixel joins the literal", {1, 2, 3}, 1, {0, 254, 1, 2, 3}},
        LineCase{"single pixel line", {42}, 1, {0, 0, 42}},
        LineCase{"two different pixels", {1, 2}, 1, {0, 255, 1, 2}},
        LineCase{"literal of 128 then the last pixel alone", distinct(129), 1, literalOf129()},
        LineCase{"300 equal pixels", repeatByte(300, 7), 1, {0, 127, 7, 127, 7, 43, 7}},
        LineCase{"run of exactly 128", repeatByte(128, 3), 1, {0, 127, 3}},
        LineCase{"run of 129 leaves a lone pixel", repeatByte(129, 3), 1, {0, 127, 3, 0, 3}},
        LineCase{"colour run", {10, 20, 30, 10, 20, 30}, 3, {0, 1, 10, 20, 30}},
        LineCase{"colour pixels differing in one byte",
                 {10, 20, 30, 10, 20, 31},
                 3,
                 {0, 255, 10, 20, 30, 10, 20, 31}},
        LineCase{"colour lone pixel then run",
                 {1, 1, 1, 2, 2, 2, 2, 2, 2},
                 3,
                 {0, 0, 1, 1, 1, 1, 2, 2, 2}}));

// The repeat count is the caller's to choose; the encoder copies it to the front of the record
// without looking at it.
TEST(LineRecords, RepeatByteIsKept) {
  EXPECT_EQ(Bytes({200, 0, 9}), encode({9}, 1, 200));
}

// Callers size their buffers with PwgMaxRecordSize(), so a record longer than that would be
// written past their end.
TEST(LineRecords, WorstCaseFitsTheBound) {
  // Patterns that maximise groups per pixel.
  for (unsigned bpp : {1u, 3u}) {
    // The lengths sit around the limit of 128 pixels per group, where one more pixel opens another
    // group: 257 is twice the limit plus one.
    for (size_t n : {1u, 2u, 3u, 4u, 127u, 128u, 129u, 257u, 1000u}) {
      std::vector<Bytes> patterns(3, Bytes(n * bpp));
      for (size_t i = 0; i < n * bpp; i++) {
        // A lone pixel and a run of two take two groups for three pixels; at one byte per pixel
        // that is 4 bytes for 3.
        patterns[0][i] = static_cast<unsigned char>((i / bpp) % 3 == 0 ? 1 : 2); // a b b a b b
        // The cast wraps after 256 pixels, but neighbours still differ, so no run appears.
        patterns[1][i] = static_cast<unsigned char>(i / bpp);                    // all distinct
        patterns[2][i] = static_cast<unsigned char>((i / bpp) & 1);              // a b a b
      }
      for (const Bytes &p : patterns) {
        // 64 bytes more than the bound, filled with a marker, so that an overrun lands inside the
        // vector and can be noticed.
        Bytes out(PwgMaxRecordSize(n, bpp) + 64, 0xEE);
        size_t len = PwgEncodeLine(p.data(), n, bpp, 0, out.data());
        EXPECT_LE(len, PwgMaxRecordSize(n, bpp)) << "n=" << n << " bpp=" << bpp;
        // The first byte past the bound must still hold the marker. The returned length alone
        // would not reveal a write beyond it.
        EXPECT_EQ(0xEE, out[PwgMaxRecordSize(n, bpp)]);
      }
    }
  }
}

// The static path is set on the first call, so all tests here share one PPD file instead of
// writing one per job.
std::string ppd() {
  static std::string path = WriteTempFile(FixturePpd("*DefaultColorSpace: RGB\n"), ".ppd");
  return path;
}

// Runs the whole filter over the given pages. The status is left to the caller, because some tests
// expect the job to fail.
RunResult print(const std::vector<Page> &pages, const std::string &options = "") {
  RunOptions o;
  o.args = {"1", "user", "title", "1", options};
  o.input = MakeRaster(pages);
  o.env["PPD"] = ppd();
  return RunFilter(o);
}

// Sends pages through the filter, reads the result back with libcups and compares header and
// pixels. The input must already have the layout that the job produces, 8 bits per colour and the
// given number of colours, because the pixels are compared without conversion. No page may be
// taller than the first, or it would come back as several pages.
void expectRoundTrip(const std::vector<Page> &in, const std::string &options, unsigned colors) {
  RunResult r = print(in, options);
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<Page> out;
  ASSERT_TRUE(DecodePwg(PwgPart(r.out), &out)) << "libcups rejected the stream";
  // Has to hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(in.size(), out.size());
  for (size_t i = 0; i < in.size(); i++) {
    const cups_page_header2_t &h = out[i].header;
    EXPECT_EQ(in[i].header.cupsWidth, h.cupsWidth);
    EXPECT_EQ(in[i].header.cupsHeight, h.cupsHeight);
    EXPECT_EQ(8u, h.cupsBitsPerColor);
    EXPECT_EQ(8 * colors, h.cupsBitsPerPixel);
    EXPECT_EQ(colors == 3 ? CUPS_CSPACE_SRGB : CUPS_CSPACE_SW, h.cupsColorSpace);
    EXPECT_TRUE(in[i].pixels == out[i].pixels) << "page " << i + 1 << " pixels differ";
  }
}

// Pages of one height (each page is one band), of other widths.
TEST(RoundTrip, ColourPagesOfEveryFlavour) {
  expectRoundTrip({MakePage(257, 700, 3, PageContent::Noise, 1),
                   MakePage(1500, 700, 3, PageContent::Runs, 2),
                   MakePage(64, 700, 3, PageContent::Blocks, 3)},
                  "", 3);
}

TEST(RoundTrip, MonoPagesOfEveryFlavour) {
  expectRoundTrip({MakePage(300, 900, 1, PageContent::Noise, 4),
                   MakePage(2000, 900, 1, PageContent::Runs, 5),
                   MakePage(33, 900, 1, PageContent::Blocks, 6)},
                  "KVMonoColor=Mono", 1);
}

TEST(RoundTrip, LiteralsAndRunsOfEveryLength) {
  // Line L holds a literal of L pixels, then a run of L pixels.
  const unsigned maxLen = 300, width = 2 * maxLen;
  // The buffer is one byte per pixel, 600 by 300, and every byte of it is overwritten below.
  Page p{PageHeader(width, maxLen, 1), Bytes(static_cast<size_t>(width) * maxLen, 0)};
  for (unsigned len = 1; len <= maxLen; len++) {
    unsigned char *line = p.pixels.data() + (len - 1) * width;
    for (unsigned x = 0; x < len; x++)
      line[x] = static_cast<unsigned char>(1 + x % 200);
    for (unsigned x = len; x < width; x++)
      line[x] = x < 2 * len ? 250 : 251;
  }
  expectRoundTrip({p}, "KVMonoColor=Mono", 1);
}

// Walks the records of the first page of a PWG stream: the line-repeat bytes.
std::vector<unsigned> repeatBytes(const std::string &pwg, unsigned width, unsigned bpp) {
  std::vector<unsigned> repeats;
  // Skips the four-byte sync word and the page header.
  size_t pos = 4 + kPwgHeaderSize;
  // The height is read from the stream, most significant byte first, so the walk ends where the
  // page itself says it does.
  unsigned height = (static_cast<unsigned char>(pwg[4 + 376]) << 24) |
                    (static_cast<unsigned char>(pwg[4 + 377]) << 16) |
                    (static_cast<unsigned char>(pwg[4 + 378]) << 8) |
                    static_cast<unsigned char>(pwg[4 + 379]);
  // Counts picture lines, not records. Both loops also stop at the end of the data, so a truncated
  // stream gives a short list instead of a read past the end.
  for (unsigned lines = 0; lines < height && pos < pwg.size();) {
    unsigned r = static_cast<unsigned char>(pwg[pos++]);
    repeats.push_back(r);
    // A repeat byte of r stands for r + 1 equal lines.
    lines += r + 1;
    for (unsigned x = 0; x < width && pos < pwg.size();) {
      unsigned c = static_cast<unsigned char>(pwg[pos++]);
      unsigned n = c < 128 ? c + 1 : 257 - c;
      // A repeat group carries one pixel however long it is, a literal group carries all n of
      // them.
      pos += c < 128 ? bpp : n * bpp;
      x += n;
    }
  }
  return repeats;
}

// The repeat byte holds the number of lines less one, so 255 means 256 lines, the most one record
// can cover. 300 lines therefore need 256 + 44, written as 255 and 43, while 257 lines leave a
// second record with repeat 0.
TEST(LineRepeats, MergedUpTo256PerRecord) {
  struct Case {
    unsigned lines;
    std::vector<unsigned> repeats;
  } cases[] = {{300, {255, 43}}, {256, {255}}, {257, {255, 0}}, {512, {255, 255}}, {1, {0}}};
  for (const Case &c : cases) {
    Page p{PageHeader(10, c.lines, 1), Bytes(10 * c.lines, 77)};
    RunResult r = print({p}, "KVMonoColor=Mono");
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(c.repeats, repeatBytes(PwgPart(r.out), 10, 1)) << c.lines << " lines";
  }
}

// The first record has repeat 1 for the two equal lines and count 3 for four pixels of value 1.
// The second has repeat 0 and count 0xfd, which is 253, for 257 - 253 = 4 literal pixels.
TEST(LineRepeats, TwoEqualLinesThenADifferentOne) {
  Page p{PageHeader(4, 3, 1), {1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4, 5}};
  RunResult r = print({p}, "KVMonoColor=Mono");
  ASSERT_EQ(0, r.status);
  std::string pwg = PwgPart(r.out);
  // The lengths are given explicitly because the second part starts with a zero byte, where a
  // plain C string would end.
  const std::string records =
      std::string("\x01\x03\x01", 3) + std::string("\x00\xfd\x02\x03\x04\x05", 6);
  // Taken to the end of the raster part, so surplus bytes after the last record would fail as
  // well.
  EXPECT_EQ(records, pwg.substr(4 + kPwgHeaderSize));
}

// Reads a 32-bit number stored most significant byte first. The offset counts from the start of
// the page header; the 4 added here skips the sync word. The bytes are read as unsigned, since a
// negative char would spill into the higher bits.
unsigned word(const std::string &pwg, size_t offset) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(pwg.data()) + 4 + offset;
  return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// The input matches the layout the options ask for, three colours or one, so no conversion is
// involved. The page comes in at 600 dpi, while the header must state 300 in both directions.
TEST(PageHeader, Fields) {
  struct Case {
    const char *options;
    unsigned bpp, colorSpace, colors;
  } cases[] = {{"", 24, 19, 3},
               {"KVMonoColor=FullColor", 24, 19, 3},
               {"KVMonoColor=Other", 24, 19, 3},
               {"KVMonoColor=Mono", 8, 18, 1}};
  for (const Case &c : cases) {
    Page p{PageHeader(16, 3, c.colors, 600, "A4"), Bytes(16 * 3 * c.colors, 128)};
    RunResult r = print({p}, c.options);
    ASSERT_EQ(0, r.status) << r.err;
    std::string pwg = PwgPart(r.out);
    ASSERT_GT(pwg.size(), 4 + kPwgHeaderSize);
    SCOPED_TRACE(c.options);
    // The explicit length takes in the terminating zero, so a longer string that merely starts the
    // same way would fail.
    EXPECT_EQ(std::string("PwgRaster\0", 10), pwg.substr(4, 10));
    EXPECT_EQ(std::string("auto\0", 5), pwg.substr(4 + 128, 5));
    EXPECT_EQ(300u, word(pwg, 276));
    EXPECT_EQ(300u, word(pwg, 280));
    EXPECT_EQ(595u, word(pwg, 352));
    EXPECT_EQ(842u, word(pwg, 356));
    EXPECT_EQ(16u, word(pwg, 372));
    EXPECT_EQ(3u, word(pwg, 376));
    EXPECT_EQ(8u, word(pwg, 384));
    EXPECT_EQ(c.bpp, word(pwg, 388));
    // Bytes per line: 16 pixels give 48 in colour and 16 in mono.
    EXPECT_EQ(16 * c.colors, word(pwg, 392));
    EXPECT_EQ(c.colorSpace, word(pwg, 400));
    EXPECT_EQ(c.colors, word(pwg, 420));
    // Everything else stays zero, the page size name included.
    size_t nonzero = 0;
    for (size_t i = 0; i < kPwgHeaderSize; i++) {
      // The byte ranges of the fields checked above. A field added to the header has to be added
      // here too, or its bytes count as unexpected.
      bool field = i < 10 || (i >= 128 && i < 133) || (i >= 276 && i < 284) ||
                   (i >= 352 && i < 360) || (i >= 372 && i < 380) || (i >= 384 && i < 396) ||
                   (i >= 400 && i < 404) || (i >= 420 && i < 424);
      if (!field && pwg[4 + i] != 0) nonzero++;
    }
    EXPECT_EQ(0u, nonzero);
  }
}

// Calls the header builder directly, without running the filter, for a page whose values need more
// than one byte: 4960 pixels of three bytes are 14880 bytes per line.
TEST(PageHeader, LargeColourPage) {
  cups_page_header2_t h = PageHeader(4960, 7016, 3, 600);
  unsigned char block[kPwgHeaderSize];
  BuildPwgHeader(&h, PwgLayout{3, 19}, h.cupsWidth, block);
  // The sync word is put in front just so that word() finds its offsets; the builder does not
  // write it.
  std::string pwg = "RaS2" + std::string(reinterpret_cast<char *>(block), sizeof(block));
  EXPECT_EQ(4960u, word(pwg, 372));
  EXPECT_EQ(7016u, word(pwg, 376));
  EXPECT_EQ(14880u, word(pwg, 392));
  EXPECT_EQ(24u, word(pwg, 388));
  EXPECT_EQ(300u, word(pwg, 276));
}

// One-bit pages as a fax PPD's raster set-up gives them: lines
// 1010 0001|01.. and 1111 1111|10.. (padding bits set), cut to `w` pixels.
Page bits1(cups_cspace_t cs, unsigned w = 10, unsigned h = 2) {
  // 0x7F starts with the bits 01 and 0xBF with 10, the two pixels that belong to the page; the six
  // bits after them are padding and all set.
  Page p{PageHeader(w, h, 1), {0xA1, 0x7F, 0xFF, 0xBF}};
  p.header.cupsColorSpace = cs;
  p.header.cupsBitsPerColor = 1;
  p.header.cupsBitsPerPixel = 1;
  // Stays at two even for a page two pixels wide, so a reader has to step by this value and not by
  // the width.
  p.header.cupsBytesPerLine = 2;
  // With one line the second pair of bytes is dropped, to agree with the header.
  p.pixels.resize(2u * h);
  return p;
}

// Rasters whose layout differs from what the job's header announces.
TEST(Layout, GrayAndRgbAreConverted) {
  Page gray{PageHeader(3, 2, 1), {0, 128, 255, 10, 20, 30}};
  Page black = gray;
  // The same bytes now mean ink, so they are expected inverted: 0 becomes 255, 128 becomes 127 and
  // 10 becomes 245.
  black.header.cupsColorSpace = CUPS_CSPACE_K;
  // The grey values expected for these pixels, 76 and 124, fit the weights 0.299, 0.587 and 0.114
  // with rounding: 0.299 * 255 is 76.2, and 2.99 + 117.4 + 3.42 is 123.8.
  Page rgb{PageHeader(2, 1, 3), {255, 0, 0, 10, 200, 30}};
  struct Case {
    const char *what;
    Page page;
    const char *options;
    Bytes expected;
  } cases[] = {
      {"gray to colour",
       gray,
       "",
       {0, 0, 0, 128, 128, 128, 255, 255, 255, 10, 10, 10, 20, 20, 20, 30, 30, 30}},
      {"black to colour",
       black,
       "",
       {255, 255, 255, 127, 127, 127, 0, 0, 0, 245, 245, 245, 235, 235, 235, 225, 225, 225}},
      {"black to mono", black, "KVMonoColor=Mono", {255, 127, 0, 245, 235, 225}},
      {"rgb to mono", rgb, "KVMonoColor=Mono", {76, 124}},
      // 10 pixels in two bytes per line: the padding bits of the second
      // byte are set and must not show.
      {"one-bit black to mono",
       bits1(CUPS_CSPACE_K),
       "KVMonoColor=Mono",
       {0, 255, 0, 255, 255, 255, 255, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}},
      {"one-bit white to mono",
       bits1(CUPS_CSPACE_W),
       "KVMonoColor=Mono",
       {255, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0}},
      {"one-bit black to colour", bits1(CUPS_CSPACE_K, 2, 1), "", {0, 0, 0, 255, 255, 255}},
      {"one-bit sgray to colour", bits1(CUPS_CSPACE_SW, 2, 1), "", {255, 255, 255, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    RunResult r = print({c.page}, c.options);
    ASSERT_EQ(0, r.status) << c.what << r.err;
    std::vector<Page> out;
    ASSERT_TRUE(DecodePwg(PwgPart(r.out), &out)) << c.what;
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(c.expected, out[0].pixels) << c.what;
  }
}

// Each page announces a layout that the filter does not convert. All of them must fail when the
// page is set up, before any raster header is written.
TEST(Layout, OtherLayoutsAreRefused) {
  Page cmyk{PageHeader(2, 1, 3), Bytes(8, 0)};
  cmyk.header.cupsColorSpace = CUPS_CSPACE_CMYK;
  cmyk.header.cupsBitsPerPixel = 32;
  cmyk.header.cupsBytesPerLine = 8;
  Page deep{PageHeader(2, 1, 1), Bytes(4, 0)};
  deep.header.cupsBitsPerColor = 16;
  deep.header.cupsBitsPerPixel = 16;
  deep.header.cupsBytesPerLine = 4;
  // Eight pixels of three one-bit colours are 24 bits, so the line needs three bytes; the resize
  // below adds the two missing ones as zeros.
  Page bits{PageHeader(8, 1, 3), Bytes(1, 0xAA)};
  bits.header.cupsBitsPerColor = 1;
  bits.header.cupsBitsPerPixel = 3;
  bits.header.cupsBytesPerLine = 3;
  bits.header.cupsColorSpace = CUPS_CSPACE_RGB;
  bits.pixels.resize(3);
  // A colour space that libcups has no name for: set as the number the
  // stream holds (an out-of-range enum value cannot be written in C++).
  Page unknown{PageHeader(2, 1, 3), Bytes(6, 0)};
  const unsigned space99 = 99;
  memcpy(&unknown.header.cupsColorSpace, &space99, sizeof(space99));
  // No pixels on a line: cupsWidth 0 with bytes on the line.
  Page empty{PageHeader(1, 2, 3), Bytes(6, 0)};
  empty.header.cupsWidth = 0;
  // The buffers match the announced line sizes, so the refusal comes from the layout and not from
  // missing data.
  for (const Page &p : {cmyk, deep, bits, unknown, empty}) {
    RunResult r = print({p});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("ERROR: Unsupported raster format"));
    EXPECT_NE(std::string::npos,
              r.err.find("ERROR: Initializing the printer for new page failed.\n"));
    // No page header goes out for pixels it would misdescribe; the job is
    // still ended.
    EXPECT_EQ(std::string::npos, r.out.find("PwgRaster"));
    EXPECT_NE(std::string::npos, r.out.find("@PJL EOJ NAME=\"title\"\n"));
  }
}

// Pages of another height than the first: a taller page goes out in bands
// of the first page's height, each a page of its own; nothing is lost.
TEST(PageHeights, TallerAndShorterPages) {
  Page first = MakePage(20, 10, 3, PageContent::Noise, 7);
  Page taller = MakePage(20, 25, 3, PageContent::Noise, 8);
  Page shorter = MakePage(20, 4, 3, PageContent::Noise, 9);
  RunResult r = print({first, taller, shorter});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<Page> out;
  ASSERT_TRUE(DecodePwg(PwgPart(r.out), &out));
  ASSERT_EQ(5u, out.size());
  std::vector<unsigned> heights;
  for (const Page &p : out)
    heights.push_back(p.header.cupsHeight);
  EXPECT_EQ(std::vector<unsigned>({10, 10, 10, 5, 4}), heights);
  Bytes joined;
  for (int i = 1; i <= 3; i++)
    joined.insert(joined.end(), out[i].pixels.begin(), out[i].pixels.end());
  EXPECT_TRUE(joined == taller.pixels);
  EXPECT_TRUE(out[0].pixels == first.pixels);
  EXPECT_TRUE(out[4].pixels == shorter.pixels);
}

} // namespace
