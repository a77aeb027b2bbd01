// Fax page pipeline: places a raster band, clipped and centred, on a blank
// fax page of the job's line width, codes it with the Modified Huffman
// coder and writes it in a PUTDATA command.
#include "fax/fax.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "fax/dither.h"
#include "fax/faxwidth.h"
#include "fax/mh.h"
#include "platform/outstream.h"
#include "raster/bandbuf.h"

static FaxComp faxcomp;
// The page block, kept from page to page (pages of a job are mostly of one
// size): the coder and the placement overwrite most of it, so only what
// they leave is cleared.
static unsigned char *gBlock = nullptr;
static size_t gBlockSize = 0;
static unsigned char *pFaxLine; // the fax page line being filled

// Fax pages go out at the fine resolution, 200 pixels per inch both ways,
// 25 bytes of one-bit pixels per inch. Raster of another resolution is
// scaled to it first (scaleBand).
enum : int { kFaxDpi = 200, kPointsPerInch = 72, kBytesPerInch = kFaxDpi / 8 };
// Raster lines closer than this to the top or bottom edge are not sent.
enum : int { kEdgePoints = 12 };
// On the 1728-pixel line at most 8 inches of the page are placed.
enum : int { kNarrowLimitBytes = 200 };
// Room in front of the coded data for the page's commands, so that the
// commands, the data and the closing "]\n" go out as one write: a cancel
// must never leave the device waiting for data that PUTDATA announced.
// "\x1bWIDTH[2432]\n" (13) and "\x1bPUTDATA[" with 20 digits and "," (30).
enum : size_t { kCommandRoom = 48, kCloseBytes = 2 };

// A placed band whose fax page is not coded yet. Only the next band of the
// same page, or the end of the page, tells whether it holds the page's
// last lines, whose bottom margin is dropped.
struct HeldBand {
  bool held;
  unsigned char *faxPage;
  int64_t lines;  // fax page lines: the band's cupsHeight
  int64_t source; // source lines the band offers
  int64_t first;  // the first placed source line (the top margin drop)
  int64_t placed; // fax lines that hold source lines
  int bottom;     // the page's bottom margin in lines
};
static HeldBand gHeld;
// Source lines of the current page in its earlier bands.
static int64_t gPageLinesDone = 0;

static void releasePage() {
  faxcomp = FaxComp{};
  pFaxLine = nullptr;
}

void ResetPages_FAX() {
  gHeld = HeldBand{};
  gPageLinesDone = 0;
  releasePage();
}

// Raster lines to drop for a margin of `points` at the page's edge.
static int edgeLines(int16_t points) {
  return points < kEdgePoints ? (kEdgePoints - points) * kFaxDpi / kPointsPerInch : 0;
}

// How a page's samples become one-bit fax pixels.
enum class Source {
  None,
  Bits,         // one-bit black: the raster itself
  InvertedBits, // one-bit gray: 0 is black
  Black8,       // 8-bit black: 128 or more is black
  Gray8,        // 8-bit gray (luminance): below 128 is black
  RgbChunked,   // 24-bit RGB, R G B per pixel: luma below 128 is black
  RgbBanded,    // 8-bit RGB, a line of R, then of G, then of B
};

static bool isRgb(unsigned space) {
  return space == CUPS_CSPACE_RGB || space == CUPS_CSPACE_SRGB || space == CUPS_CSPACE_ADOBERGB;
}

static Source sourceOf(const cups_page_header2_t *h) {
  const unsigned bits = h->cupsBitsPerColor, pixelBits = h->cupsBitsPerPixel;
  // The stream may hold any number in these enum fields.
  const unsigned space = RasterColorSpace(h), order = RasterColorOrder(h);
  if (space == CUPS_CSPACE_K || space == CUPS_CSPACE_W || space == CUPS_CSPACE_SW) {
    // With one colour the order makes no difference, but a pixel is one
    // sample: other pixel sizes are lines this page cannot be read from.
    if (pixelBits != bits) return Source::None;
    const bool black = space == CUPS_CSPACE_K;
    if (bits == 1) return black ? Source::Bits : Source::InvertedBits;
    if (bits == 8) return black ? Source::Black8 : Source::Gray8;
  } else if (isRgb(space) && bits == 8) {
    if (order == CUPS_ORDER_CHUNKED && pixelBits == 24) return Source::RgbChunked;
    // A banded line is three planes of equal length.
    if (order == CUPS_ORDER_BANDED && pixelBits == 8 && h->cupsBytesPerLine % 3 == 0)
      return Source::RgbBanded;
  }
  return Source::None;
}

// The pixels one line of the page holds in its layout.
static uint64_t linePixels(Source kind, const cups_page_header2_t *h) {
  const uint64_t bytes = h->cupsBytesPerLine;
  switch (kind) {
  case Source::Bits:
  case Source::InvertedBits:
    return 8 * bytes;
  case Source::Black8:
  case Source::Gray8:
    return bytes;
  case Source::RgbChunked:
  case Source::RgbBanded:
    return bytes / 3;
  case Source::None:
    break;
  }
  return 0;
}

short CheckRaster_FAX(const cups_page_header2_t *header) {
  const Source kind = sourceOf(header);
  if (kind == Source::None) {
    fputs("ERROR: The pages cannot be faxed: their raster format is not supported.\n", stderr);
    fprintf(stderr,
            "DEBUG:  Fax pages are one-bit or 8-bit black or gray, 24-bit RGB or 8-bit RGB in "
            "bands; this page has colour space %u, %u bits per colour, %u bits per pixel, colour "
            "order %u, %u bytes per line\n",
            RasterColorSpace(header), header->cupsBitsPerColor, header->cupsBitsPerPixel,
            RasterColorOrder(header), header->cupsBytesPerLine);
    return 1;
  }
  // libcups does not hold cupsWidth to the line length: the page is no
  // wider than its lines hold (MSendBandData_FAX cuts it), and a page
  // without a pixel cannot be sent.
  if (header->cupsWidth == 0 || linePixels(kind, header) == 0) {
    fputs("ERROR: Invalid Parameter(s).\n", stderr);
    fprintf(stderr, "DEBUG:  The fax page has no pixels: width %u, %u bytes per line\n",
            header->cupsWidth, header->cupsBytesPerLine);
    return 1;
  }
  return 0;
}

// Packs `count` pixels into one-bit bytes, first pixel in the most
// significant bit; black(i) is 1 for a black pixel.
template <typename Black> static void packLine(unsigned count, Black black, unsigned char *bits) {
  unsigned i = 0;
  for (; i + 8 <= count; i += 8) {
    unsigned b = 0;
    for (unsigned k = 0; k < 8; k++)
      b = (b << 1) | black(i + k);
    *bits++ = static_cast<unsigned char>(b);
  }
  if (i < count) {
    unsigned b = 0;
    for (unsigned k = 0; i < count; i++, k++)
      b |= black(i) << (7 - k);
    *bits = static_cast<unsigned char>(b);
  }
}

// Luma with the ITU-R BT.601 weights in 256ths (0.299, 0.587, 0.114).
static unsigned luma(unsigned r, unsigned g, unsigned b) {
  return (77 * r + 150 * g + 29 * b) >> 8;
}

// One source line as one-bit black pixels in `bits`; `width` pixels at
// most, fewer when the line is shorter than cupsWidth (the rest of `bits`
// is left as it is).
static void convertLine(Source kind, const cups_page_header2_t *h, const unsigned char *line,
                        unsigned char *bits) {
  const unsigned bytesPerLine = h->cupsBytesPerLine;
  const unsigned width = h->cupsWidth;
  auto atMost = [width](unsigned n) { return n < width ? n : width; };
  switch (kind) {
  case Source::Black8:
    packLine(
        atMost(bytesPerLine), [line](unsigned i) { return unsigned(line[i] >> 7); }, bits);
    break;
  case Source::Gray8:
    packLine(
        atMost(bytesPerLine), [line](unsigned i) { return unsigned(line[i] < 128); }, bits);
    break;
  case Source::RgbChunked:
    packLine(
        atMost(bytesPerLine / 3),
        [line](unsigned i) {
          const unsigned char *p = line + 3 * i;
          return unsigned(luma(p[0], p[1], p[2]) < 128);
        },
        bits);
    break;
  case Source::RgbBanded: {
    const unsigned plane = bytesPerLine / 3;
    packLine(
        atMost(plane),
        [line, plane](unsigned i) {
          return unsigned(luma(line[i], line[plane + i], line[2 * plane + i]) < 128);
        },
        bits);
    break;
  }
  case Source::InvertedBits: {
    const unsigned whole = (width + 7) / 8;
    const unsigned n = bytesPerLine < whole ? bytesPerLine : whole;
    for (unsigned i = 0; i < n; i++)
      bits[i] = static_cast<unsigned char>(~line[i]);
    // The padding behind the last pixel is no black pixel.
    if (n == whole && width % 8) bits[n - 1] &= static_cast<unsigned char>(0xFF00 >> (width % 8));
    break;
  }
  case Source::Bits:
  case Source::None:
    break;
  }
}

// --- Gray pages and other resolutions ---------------------------------------------

// 8-bit and RGB pages are dithered (fax/dither.h): the fax line has no gray,
// and a threshold would turn every light colour white and every dark one
// black. One-bit pages keep their pixels.
static bool dithered(Source kind) {
  return kind != Source::Bits && kind != Source::InvertedBits;
}

// Pixels first .. end - 1 of a source line as luminance, 0 black to 255
// white, into gray[0 ..].
static void grayLine(Source kind, const cups_page_header2_t *h, const unsigned char *line,
                     unsigned first, unsigned end, unsigned char *gray) {
  const unsigned plane = h->cupsBytesPerLine / 3;
  unsigned char *out = gray - first;
  switch (kind) {
  case Source::Bits:
    for (unsigned x = first; x < end; x++)
      out[x] = (line[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
    break;
  case Source::InvertedBits:
    for (unsigned x = first; x < end; x++)
      out[x] = (line[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
    break;
  case Source::Black8:
    for (unsigned x = first; x < end; x++)
      out[x] = static_cast<unsigned char>(255 - line[x]);
    break;
  case Source::Gray8:
    memcpy(gray, line + first, end - first);
    break;
  case Source::RgbChunked:
    for (unsigned x = first; x < end; x++)
      out[x] = static_cast<unsigned char>(luma(line[3 * x], line[3 * x + 1], line[3 * x + 2]));
    break;
  case Source::RgbBanded:
    for (unsigned x = first; x < end; x++)
      out[x] = static_cast<unsigned char>(luma(line[x], line[plane + x], line[2 * plane + x]));
    break;
  case Source::None:
    memset(gray, 255, end - first);
    break;
  }
}

// The first source pixel of output pixel i of n, out of `source` pixels.
static uint64_t boxStart(uint64_t i, uint64_t n, uint64_t source) {
  return i * source / n;
}

// Fax pixels (or lines) for `count` source pixels at `res` dpi.
static uint64_t faxPixels(uint64_t count, unsigned res) {
  return std::max<uint64_t>(1, (count * kFaxDpi + res / 2) / res);
}

// How one band becomes fax lines. A page at another resolution than the
// fax line's (a fax queue's job that left the fax set-up out renders at the
// printing resolution) would be cut to the middle of its lines and
// stretched down the page: it is scaled to 200 dpi, each fax pixel the mean
// luminance of the source pixels it covers (the nearest one when the source
// is coarser). Only the placed part of a fax line is made, one line at a
// time, so the memory taken is a few lines whatever the page's size and
// resolution.
struct BandRows {
  const cups_page_header2_t *header; // the band as it came
  Source kind;
  const unsigned char *planes;
  bool scaled;
  uint64_t width, lines;       // source pixels of a line, source lines held
  uint64_t outWidth, outLines; // the same in fax pixels and lines
  unsigned first, end;         // the placed fax pixels of a line
};

static std::vector<uint32_t> gColumns;    // placed fax pixel -> first source pixel (and the end)
static std::vector<uint32_t> gColumnSums; // source pixels of the placed span, summed down a box
static std::vector<unsigned char> gSourceGray, gRow;
// The source lines of the fax line in gRow, when it was scaled.
static uint64_t gRowY0 = UINT64_MAX, gRowY1 = 0;

// The placed pixels of fax line y as luminance, in gRow. A coarse source
// repeats a line: the last one is kept.
static void makeRow(const BandRows &b, uint64_t y) {
  const unsigned count = b.end - b.first;
  const unsigned bytesPerLine = b.header->cupsBytesPerLine;
  if (!b.scaled) {
    grayLine(b.kind, b.header, b.planes + static_cast<size_t>(y) * bytesPerLine, b.first, b.end,
             gRow.data());
    return;
  }
  const uint64_t y0 = boxStart(y, b.outLines, b.lines);
  const uint64_t y1 = std::max(y0 + 1, boxStart(y + 1, b.outLines, b.lines));
  if (y0 == gRowY0 && y1 == gRowY1) return;
  gRowY0 = y0;
  gRowY1 = y1;
  const uint32_t *columns = gColumns.data();
  const uint32_t s0 = columns[0], s1 = columns[count];
  uint32_t *sums = gColumnSums.data();
  memset(sums, 0, sizeof(uint32_t) * (s1 - s0));
  unsigned char *gray = gSourceGray.data();
  for (uint64_t sy = y0; sy < y1; sy++) {
    grayLine(b.kind, b.header, b.planes + static_cast<size_t>(sy) * bytesPerLine, s0, s1, gray);
    for (uint32_t i = 0; i < s1 - s0; i++)
      sums[i] += gray[i];
  }
  const uint64_t height = y1 - y0;
  for (unsigned x = 0; x < count; x++) {
    const uint32_t c0 = columns[x], c1 = std::max(columns[x] + 1, columns[x + 1]);
    uint64_t sum = 0;
    for (uint32_t c = c0; c < c1; c++)
      sum += sums[c - s0];
    gRow[x] = static_cast<unsigned char>(sum / (height * (c1 - c0)));
  }
}

// Prepares the rows of the placed fax pixels first .. end - 1. False, after
// an "ERROR: " line, when there is no memory for them.
static bool startRows(BandRows *b, unsigned first, unsigned end) {
  b->first = first;
  b->end = end;
  gRowY0 = UINT64_MAX;
  try {
    gRow.resize(end - first);
    if (b->scaled) {
      gColumns.resize(end - first + 1);
      for (unsigned x = first; x <= end; x++)
        gColumns[x - first] =
            static_cast<uint32_t>(std::min<uint64_t>(b->width, boxStart(x, b->outWidth, b->width)));
      // A coarse source: the last placed pixel's source pixel is needed
      // whole even where the next fax pixel starts in it too.
      uint32_t &spanEnd = gColumns[end - first];
      spanEnd = std::max<uint32_t>(spanEnd, gColumns[end - first - 1] + 1);
      const size_t span = gColumns[end - first] - gColumns[0];
      gColumnSums.resize(span);
      gSourceGray.resize(span);
    }
  } catch (const std::bad_alloc &) {
    fputs("ERROR: Insufficient memory!\n", stderr);
    fputs("DEBUG:  No room to scale the fax page\n", stderr);
    return false;
  }
  if (dithered(b->kind)) DitherStart(end - first);
  return true;
}

// One placed fax line as one-bit pixels in `bits` (whole bytes).
static void rowBits(const BandRows &b, uint64_t y, unsigned char *bits) {
  makeRow(b, y);
  const unsigned count = b.end - b.first;
  if (dithered(b.kind)) {
    DitherLine(gRow.data(), count, bits);
    return;
  }
  packLine(
      count, [](unsigned i) { return unsigned(gRow[i] < 128); }, bits);
}

// Copies the band's black pixels onto the fax page. Every copy stays inside
// the band buffer, the fax page (the band's fax lines) and the fax line,
// whatever the sizes of this page and of the job's first page. The top
// margin is dropped only from the page's first lines; the bottom margin
// waits for the end of the page (finishBand). False, after an "ERROR: "
// line, when the page cannot be made.
static bool placeBand(BandRows *rows, int64_t bandLines, int64_t linesBefore,
                      unsigned char *faxPage) {
  const cups_page_header2_t *header = rows->header;
  const int faxBytes = FaxLineBytes();

  int64_t n = bandLines;
  if (n > static_cast<int64_t>(rows->outLines)) n = static_cast<int64_t>(rows->outLines);

  const int64_t top =
      edgeLines(static_cast<int16_t>(header->PageSize[1] - header->ImagingBoundingBox[3]));
  int64_t first = top > linesBefore ? top - linesBefore : 0;
  gHeld = HeldBand{};
  gHeld.held = true;
  gHeld.faxPage = faxPage;
  gHeld.lines = static_cast<int64_t>(rows->outLines);
  gHeld.source = n;
  gHeld.bottom = edgeLines(static_cast<int16_t>(header->ImagingBoundingBox[1]));
  if (first > n) first = n;
  gHeld.first = first;
  n -= first;

  pFaxLine = faxPage;
  const size_t pageBytes = static_cast<size_t>(rows->outLines) * static_cast<size_t>(faxBytes);
  const Source kind = rows->kind;
  if (kind == Source::None || n <= 0) {
    memset(faxPage, 0, pageBytes);
    return true;
  }
  gHeld.placed = n;

  // The page as a one-bit line of its width (in fax pixels): bytes of a
  // line beyond its width are no pixels of the page.
  const int sourceBytes = static_cast<int>((rows->outWidth + 7) / 8);

  int left = 0, copy = sourceBytes;
  if (FaxLineWidth() == 1728) {
    if (copy > kNarrowLimitBytes) {
      left = copy / 2 - kNarrowLimitBytes / 2;
      copy = kNarrowLimitBytes;
    }
  } else {
    int limit = kBytesPerInch * ((static_cast<int16_t>(header->PageSize[0]) - 18) / kPointsPerInch);
    if (limit < 0) limit = 0;
    if (copy > limit) {
      left = (copy - limit) / 2;
      copy = limit;
    }
  }
  // A page wider than the job's first one is cut to the fax line, centred.
  if (copy > faxBytes) {
    left += (copy - faxBytes) / 2;
    copy = faxBytes;
  }
  // One-bit pages at the fax resolution are copied (or inverted) bytes.
  const bool bytes = !rows->scaled && !dithered(kind);
  // The placed fax pixels, when they are made.
  const unsigned firstPixel = 8u * static_cast<unsigned>(left);
  const unsigned end = static_cast<unsigned>(
      std::min<uint64_t>(rows->outWidth, 8ull * static_cast<unsigned>(left + copy)));
  if (!bytes && end <= firstPixel) copy = 0;
  faxcomp.nCopyBytes = static_cast<int16_t>(copy);
  const int offset = (faxBytes - copy) / 2;
  const size_t right = static_cast<size_t>(faxBytes - offset - copy);
  const unsigned bytesPerLine = header->cupsBytesPerLine;

  if (!bytes && copy > 0) {
    if (!startRows(rows, firstPixel, end)) return false;
  }
  // The converted bytes may stop short of the copy (a line shorter than
  // cupsWidth): the rest of the line buffer reads as white.
  if (kind != Source::Bits) memset(faxcomp.pLineBuf, 0, faxcomp.lLineBufSize);
  // White around the placed bytes of each line, and below the placed lines.
  for (int64_t y = 0; y < n; y++, pFaxLine += faxBytes) {
    const uint64_t line = static_cast<uint64_t>(first + y);
    const unsigned char *bits = faxcomp.pLineBuf;
    if (bytes) {
      const unsigned char *source = rows->planes + static_cast<size_t>(line) * bytesPerLine;
      if (kind == Source::Bits)
        bits = source + left;
      else {
        convertLine(kind, header, source, faxcomp.pLineBuf);
        bits += left;
      }
    } else if (copy > 0) {
      rowBits(*rows, line, faxcomp.pLineBuf);
    }
    memset(pFaxLine, 0, static_cast<size_t>(offset));
    copyData(bits, pFaxLine + offset, faxcomp.nCopyBytes);
    memset(pFaxLine + offset + copy, 0, right);
  }
  memset(pFaxLine, 0, pageBytes - static_cast<size_t>(pFaxLine - faxPage));
  return true;
}

// Codes and sends the held band, after whitening what falls into the
// page's bottom margin: its last `drop` source lines. 0 when sent (or none
// was held), 1 when the write fell short.
static short finishBand(int64_t drop) {
  if (!gHeld.held) return 0;
  int64_t keep = gHeld.source - drop - gHeld.first;
  if (keep < 0) keep = 0;
  if (keep < gHeld.placed) {
    const size_t faxBytes = static_cast<size_t>(FaxLineBytes());
    memset(gHeld.faxPage + static_cast<size_t>(keep) * faxBytes, 0,
           static_cast<size_t>(gHeld.placed - keep) * faxBytes);
  }
  faxcomp.lDataCnt = 0;
  RawToG3(FaxLineWidth(), gHeld.lines, gHeld.faxPage, faxcomp.pPageBuf, &faxcomp.lDataCnt, 1);
  gHeld = HeldBand{};
  return SendPage_FAX(&faxcomp);
}

short MBeginPage_FAX(cups_page_header2_t *, JobData *, int) {
  return 0;
}

short MEndPage_FAX(cups_page_header2_t *, JobData *) {
  // The held band holds the page's last lines. A page that did not reach
  // the device fails the job, as a failed write of a print page does.
  const short status = finishBand(gHeld.bottom);
  ResetPages_FAX();
  return status;
}

short MSendBandData_FAX(cups_page_header2_t *header, JobData *sdata) {
  // Every page is checked: a later page may come in another layout.
  if (CheckRaster_FAX(header)) {
    ResetPages_FAX();
    return 1;
  }
  const Source kind = sourceOf(header);
  // Never size or read a line by more pixels than the line holds.
  const uint64_t most = linePixels(kind, header);
  if (header->cupsWidth > most) header->cupsWidth = static_cast<unsigned>(most);
  const unsigned char *planes = Planes();
  const size_t planesSize = PlanesSize();
  int64_t lines = sdata ? sdata->bandHeight : 0;
  if (lines > static_cast<int64_t>(header->cupsHeight)) lines = header->cupsHeight;
  const int64_t held = planes && header->cupsBytesPerLine
                           ? static_cast<int64_t>(planesSize / header->cupsBytesPerLine)
                           : 0;
  if (lines > held) lines = held;
  if (lines < 0) lines = 0;

  // The rest counts the band in fax lines and pixels at 200 dpi.
  BandRows rows{};
  rows.header = header;
  rows.kind = kind;
  rows.planes = planes;
  rows.width = rows.outWidth = header->cupsWidth;
  rows.lines = static_cast<uint64_t>(lines);
  rows.outLines = header->cupsHeight;
  int64_t bandLines = sdata ? sdata->bandHeight : 0;
  int64_t faxLinesHeld = held;
  const unsigned xres = header->HWResolution[0], yres = header->HWResolution[1];
  rows.scaled = xres != kFaxDpi || yres != kFaxDpi;
  if (rows.scaled) {
    if (xres == 0 || yres == 0) {
      fputs("ERROR: Invalid Parameter(s).\n", stderr);
      fputs("DEBUG:  The fax page has no resolution\n", stderr);
      ResetPages_FAX();
      return 1;
    }
    fprintf(stderr, "DEBUG: Fax page at %ux%u dpi: scaled to %d dpi\n", xres, yres, kFaxDpi);
    rows.outWidth = faxPixels(rows.width, xres);
    rows.outLines = lines > 0 ? faxPixels(rows.lines, yres) : 0;
    bandLines =
        bandLines > 0 ? static_cast<int64_t>(faxPixels(static_cast<uint64_t>(bandLines), yres)) : 0;
    faxLinesHeld = static_cast<int64_t>(rows.outLines);
    // A band holds at most as many fax lines as a page at 200 dpi may.
    const uint64_t tallest = std::max<uint64_t>(rows.outLines, static_cast<uint64_t>(bandLines));
    if (tallest > INT16_MAX) {
      fprintf(stderr, "ERROR: The page is too tall: %llu lines, at most 32767 are supported.\n",
              static_cast<unsigned long long>(tallest));
      fprintf(stderr, "DEBUG:  %lld lines at %u dpi make %llu fax lines at %d dpi\n",
              static_cast<long long>(sdata ? sdata->bandHeight : 0), yres,
              static_cast<unsigned long long>(tallest), kFaxDpi);
      ResetPages_FAX();
      return 1;
    }
  }
  if (bandLines > faxLinesHeld) bandLines = faxLinesHeld;
  // Each band of a page taller than the first is a fax page of its own. The
  // band before this one is sent now; when this band is the page's last
  // (shorter than a full band) and shorter than the bottom margin, the
  // margin reaches into the one before.
  if (gHeld.held) {
    const int64_t faxLines = static_cast<int64_t>(rows.outLines);
    const int64_t fullBand =
        rows.scaled && sdata && sdata->bandHeight > 0
            ? static_cast<int64_t>(faxPixels(static_cast<uint64_t>(sdata->bandHeight), yres))
            : (sdata ? sdata->bandHeight : 0);
    const bool last = sdata && faxLines < fullBand;
    if (finishBand(last && faxLines < gHeld.bottom ? gHeld.bottom - faxLines : 0) != 0) {
      ResetPages_FAX();
      return 1;
    }
  }
  releasePage();
  const int64_t linesBefore = gPageLinesDone;
  gPageLinesDone += static_cast<int64_t>(rows.outLines);
  const int width = FaxLineWidth();
  const uint64_t faxLines = rows.outLines;
  const uint64_t pageBytes = faxLines * static_cast<uint64_t>(FaxLineBytes());
  // Room for the worst page (alternating pixels on every line).
  const uint64_t codedBytes = MhMaxCodedSize(width, faxLines) + kCloseBytes;
  // The line buffer holds a one-bit line of the page's own width when its
  // pixels are inverted, else the placed part of a fax line.
  const uint64_t lineBits = rows.scaled || kind != Source::InvertedBits
                                ? static_cast<uint64_t>(FaxLineWidth())
                                : rows.outWidth;
  const uint64_t lineBufSize = ((lineBits + 7) / 8 + 3) & ~3ull;
  const uint64_t total = kCommandRoom + codedBytes + lineBufSize + pageBytes;
  void *block = nullptr;
  if (total <= gBlockSize) {
    block = gBlock;
  } else if (total <= SIZE_MAX) {
    free(gBlock);
    gBlockSize = 0;
    gBlock = static_cast<unsigned char *>(malloc(static_cast<size_t>(total)));
    if (gBlock) gBlockSize = static_cast<size_t>(total);
    block = gBlock;
  }
  if (!block) {
    fputs("ERROR: Insufficient memory!\n", stderr);
    fprintf(stderr, "DEBUG:  No fax page block of %llu bytes\n",
            static_cast<unsigned long long>(total));
    return 1; // the page is lost: the job must not end as a success
  }
  faxcomp.pPageBuf = static_cast<unsigned char *>(block) + kCommandRoom;
  faxcomp.lLineBufSize = lineBufSize;
  faxcomp.pLineBuf = faxcomp.pPageBuf + codedBytes;
  faxcomp.nCopyBytes = 0;
  unsigned char *faxPage = faxcomp.pLineBuf + lineBufSize;

  if (!placeBand(&rows, bandLines, linesBefore, faxPage)) {
    ResetPages_FAX();
    return 1;
  }
  return 0;
}

short SendPage_FAX(const FaxComp *record) {
  if (!record || !record->pPageBuf) return 1;
  char command[kCommandRoom];
  const long width = FaxLineWidth();
  const long count = static_cast<long>(record->lDataCnt);
  int n = width > 1728 ? snprintf(command, sizeof(command), "\x1bWIDTH[%ld]\n", width) : 0;
  n += snprintf(command + n, sizeof(command) - static_cast<size_t>(n), "\x1bPUTDATA[%ld,", count);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(command) || count < 0) return 1;
  // The commands, the data and its end as one write: one unit for the device.
  unsigned char *unit = record->pPageBuf - n;
  memcpy(unit, command, static_cast<size_t>(n));
  memcpy(record->pPageBuf + count, "]\n", kCloseBytes);
  const size_t size = static_cast<size_t>(n) + static_cast<size_t>(count) + kCloseBytes;
  return OutWrite(unit, size) == static_cast<long>(size) ? 0 : 1;
}
