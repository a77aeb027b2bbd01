// Fax page pipeline: places a raster band, clipped and centred, on a blank
// fax page of the job's line width, codes it with the Modified Huffman
// coder and writes it in a PUTDATA command.
#include "fax/fax.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// --- Other resolutions -----------------------------------------------------------

// A page at another resolution than the fax line's (a fax queue's job that
// left the fax set-up out renders at the printing resolution) would be cut
// to the middle of its lines and stretched down the page. Such a band is
// scaled to 200 dpi first, as 8-bit gray: each fax pixel is the mean
// luminance of the source pixels it covers (the nearest one when the source
// is coarser), so the usual threshold then makes it black or white.
static unsigned char *gScaled = nullptr; // the scaled band, kept from band to band
static size_t gScaledSize = 0;

// Pixels of a source line as luminance, 0 black to 255 white.
static void grayLine(Source kind, const cups_page_header2_t *h, const unsigned char *line,
                     unsigned width, unsigned char *gray) {
  const unsigned plane = h->cupsBytesPerLine / 3;
  for (unsigned x = 0; x < width; x++) {
    switch (kind) {
    case Source::Bits:
      gray[x] = (line[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
      break;
    case Source::InvertedBits:
      gray[x] = (line[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
      break;
    case Source::Black8:
      gray[x] = static_cast<unsigned char>(255 - line[x]);
      break;
    case Source::Gray8:
      gray[x] = line[x];
      break;
    case Source::RgbChunked:
      gray[x] = static_cast<unsigned char>(luma(line[3 * x], line[3 * x + 1], line[3 * x + 2]));
      break;
    case Source::RgbBanded:
      gray[x] = static_cast<unsigned char>(luma(line[x], line[plane + x], line[2 * plane + x]));
      break;
    case Source::None:
      gray[x] = 255;
      break;
    }
  }
}

// The first source pixel of output pixel i of n, out of `source` pixels.
static unsigned boxStart(uint64_t i, uint64_t n, uint64_t source) {
  return static_cast<unsigned>(i * source / n);
}

// Scales the band's `lines` source lines in `planes` to 200 dpi: *header
// becomes the scaled band's (8-bit gray), *planes and *planesSize its data.
// False, after an "ERROR: " line, when there is no memory for it.
static bool scaleBand(cups_page_header2_t *header, int64_t lines, const unsigned char **planes,
                      size_t *planesSize) {
  const unsigned xres = header->HWResolution[0], yres = header->HWResolution[1];
  const uint64_t width = header->cupsWidth;
  const uint64_t outWidth = std::max<uint64_t>(1, (width * kFaxDpi + xres / 2) / xres);
  const uint64_t outLines =
      lines > 0 ? std::max<uint64_t>(1, (static_cast<uint64_t>(lines) * kFaxDpi + yres / 2) / yres)
                : 0;
  // One block: the column sums and the first source column of each output
  // column (and its end), the scaled band, one source line as luminance.
  const uint64_t need = 8 * outWidth + 4 * (outWidth + 1) + outWidth * outLines + width;
  if (need > gScaledSize) {
    free(gScaled);
    gScaledSize = 0;
    gScaled = need <= SIZE_MAX ? static_cast<unsigned char *>(malloc(static_cast<size_t>(need)))
                               : nullptr;
    if (!gScaled) {
      fputs("ERROR: Insufficient memory!\n", stderr);
      fprintf(stderr, "DEBUG:  No room of %llu bytes to scale the fax page\n",
              static_cast<unsigned long long>(need));
      return false;
    }
    gScaledSize = static_cast<size_t>(need);
  }
  // (64-bit sums: a coarse box of a huge page holds billions of levels.)
  uint64_t *sums = reinterpret_cast<uint64_t *>(gScaled);
  uint32_t *columns = reinterpret_cast<uint32_t *>(sums + outWidth);
  unsigned char *out = reinterpret_cast<unsigned char *>(columns + outWidth + 1);
  unsigned char *gray = out + outWidth * outLines;
  for (uint64_t x = 0; x <= outWidth; x++)
    columns[x] = boxStart(x, outWidth, width);
  const Source kind = sourceOf(header);
  for (uint64_t y = 0; y < outLines; y++) {
    const unsigned y0 = boxStart(y, outLines, static_cast<uint64_t>(lines));
    const unsigned y1 = std::max(y0 + 1, boxStart(y + 1, outLines, static_cast<uint64_t>(lines)));
    memset(sums, 0, 8 * outWidth);
    for (unsigned sy = y0; sy < y1; sy++) {
      grayLine(kind, header, *planes + static_cast<size_t>(sy) * header->cupsBytesPerLine,
               static_cast<unsigned>(width), gray);
      for (uint64_t x = 0; x < outWidth; x++) {
        const unsigned x1 = std::max(columns[x] + 1, columns[x + 1]);
        for (unsigned sx = columns[x]; sx < x1; sx++)
          sums[x] += gray[sx];
      }
    }
    for (uint64_t x = 0; x < outWidth; x++) {
      const uint64_t count =
          static_cast<uint64_t>(y1 - y0) * (std::max(columns[x] + 1, columns[x + 1]) - columns[x]);
      out[y * outWidth + x] = static_cast<unsigned char>(sums[x] / count);
    }
  }
  header->HWResolution[0] = header->HWResolution[1] = kFaxDpi;
  header->cupsWidth = static_cast<unsigned>(outWidth);
  header->cupsHeight = static_cast<unsigned>(outLines);
  header->cupsBytesPerLine = static_cast<unsigned>(outWidth);
  header->cupsBitsPerColor = header->cupsBitsPerPixel = 8;
  header->cupsColorSpace = CUPS_CSPACE_SW;
  header->cupsColorOrder = CUPS_ORDER_CHUNKED;
  header->cupsNumColors = 1;
  *planes = out;
  *planesSize = static_cast<size_t>(outWidth * outLines);
  return true;
}

// Copies the band's black pixels onto the fax page. Every copy stays inside
// the band buffer, the fax page (the band's cupsHeight lines) and the fax
// line, whatever the sizes of this page and of the job's first page. The
// top margin is dropped only from the page's first lines; the bottom margin
// waits for the end of the page (finishBand).
static void placeBand(const cups_page_header2_t *header, const JobData *sdata, int64_t linesBefore,
                      const unsigned char *planes, size_t planesSize, unsigned char *faxPage) {
  const unsigned bytesPerLine = header->cupsBytesPerLine;
  const int faxBytes = FaxLineBytes();

  int64_t n = sdata ? sdata->bandHeight : 0;
  if (n > static_cast<int64_t>(header->cupsHeight)) n = header->cupsHeight;
  const int64_t held = planes && bytesPerLine ? static_cast<int64_t>(planesSize / bytesPerLine) : 0;
  if (n > held) n = held;

  const int64_t top =
      edgeLines(static_cast<int16_t>(header->PageSize[1] - header->ImagingBoundingBox[3]));
  int64_t first = top > linesBefore ? top - linesBefore : 0;
  gHeld = HeldBand{};
  gHeld.held = true;
  gHeld.faxPage = faxPage;
  gHeld.lines = header->cupsHeight;
  gHeld.source = n;
  gHeld.bottom = edgeLines(static_cast<int16_t>(header->ImagingBoundingBox[1]));
  if (first > n) first = n;
  gHeld.first = first;
  n -= first;

  pFaxLine = faxPage;
  const size_t pageBytes = static_cast<size_t>(header->cupsHeight) * static_cast<size_t>(faxBytes);
  const Source kind = sourceOf(header);
  if (kind == Source::None || n <= 0) {
    memset(faxPage, 0, pageBytes);
    return;
  }
  gHeld.placed = n;

  // The source as a one-bit line of the page's width: the raster itself, or
  // each line converted into the line buffer first. Bytes of a line beyond
  // its width are no pixels of the page.
  const bool convert = kind != Source::Bits;
  const int sourceBytes = static_cast<int>((static_cast<uint64_t>(header->cupsWidth) + 7) / 8);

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
  faxcomp.nCopyBytes = static_cast<int16_t>(copy);
  const int offset = (faxBytes - copy) / 2;

  // The converted bytes may stop short of the copy (a line shorter than
  // cupsWidth): the rest of the line buffer reads as white.
  if (convert) memset(faxcomp.pLineBuf, 0, faxcomp.lLineBufSize);
  // White around the placed bytes of each line, and below the placed lines.
  const size_t right = static_cast<size_t>(faxBytes - offset - copy);
  const unsigned char *source = planes + static_cast<size_t>(first) * bytesPerLine;
  for (int64_t y = 0; y < n; y++, source += bytesPerLine, pFaxLine += faxBytes) {
    const unsigned char *line = source;
    if (convert) {
      convertLine(kind, header, source, faxcomp.pLineBuf);
      line = faxcomp.pLineBuf;
    }
    memset(pFaxLine, 0, static_cast<size_t>(offset));
    copyData(line + left, pFaxLine + offset, faxcomp.nCopyBytes);
    memset(pFaxLine + offset + copy, 0, right);
  }
  memset(pFaxLine, 0, pageBytes - static_cast<size_t>(pFaxLine - faxPage));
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
  // Never size or read a line by more pixels than the line holds.
  const uint64_t most = linePixels(sourceOf(header), header);
  if (header->cupsWidth > most) header->cupsWidth = static_cast<unsigned>(most);
  const unsigned char *planes = Planes();
  size_t planesSize = PlanesSize();
  // The rest sees the band at 200 dpi: its header, its data and the band
  // height in fax lines.
  cups_page_header2_t scaled;
  JobData scaledData = sdata ? *sdata : JobData{};
  if (header->HWResolution[0] != kFaxDpi || header->HWResolution[1] != kFaxDpi) {
    if (header->HWResolution[0] == 0 || header->HWResolution[1] == 0) {
      fputs("ERROR: Invalid Parameter(s).\n", stderr);
      fputs("DEBUG:  The fax page has no resolution\n", stderr);
      ResetPages_FAX();
      return 1;
    }
    int64_t lines = sdata ? sdata->bandHeight : 0;
    if (lines > static_cast<int64_t>(header->cupsHeight)) lines = header->cupsHeight;
    const int64_t held = planes && header->cupsBytesPerLine
                             ? static_cast<int64_t>(planesSize / header->cupsBytesPerLine)
                             : 0;
    if (lines > held) lines = held;
    scaled = *header;
    fprintf(stderr, "DEBUG: Fax page at %ux%u dpi: scaled to %d dpi\n", header->HWResolution[0],
            header->HWResolution[1], kFaxDpi);
    if (!scaleBand(&scaled, lines, &planes, &planesSize)) {
      ResetPages_FAX();
      return 1;
    }
    const int64_t band = sdata ? sdata->bandHeight : 0;
    const int64_t yres = header->HWResolution[1];
    scaledData.bandHeight = static_cast<int16_t>(
        std::min<int64_t>(INT16_MAX, std::max<int64_t>(1, (band * kFaxDpi + yres / 2) / yres)));
    header = &scaled;
    sdata = &scaledData;
  }
  // Each band of a page taller than the first is a fax page of its own. The
  // band before this one is sent now; when this band is the page's last
  // (shorter than a full band) and shorter than the bottom margin, the
  // margin reaches into the one before.
  if (gHeld.held) {
    const int64_t lines = header->cupsHeight;
    const bool last = sdata && lines < sdata->bandHeight;
    if (finishBand(last && lines < gHeld.bottom ? gHeld.bottom - lines : 0) != 0) {
      ResetPages_FAX();
      return 1;
    }
  }
  releasePage();
  const int64_t linesBefore = gPageLinesDone;
  gPageLinesDone += static_cast<int64_t>(header->cupsHeight);
  const int width = FaxLineWidth();
  const uint64_t lines = header->cupsHeight;
  const uint64_t pageBytes = lines * static_cast<uint64_t>(FaxLineBytes());
  // Room for the worst page (alternating pixels on every line).
  const uint64_t codedBytes = MhMaxCodedSize(width, lines) + kCloseBytes;
  const uint64_t lineBufSize = ((static_cast<uint64_t>(header->cupsWidth) + 7) / 8 + 3) & ~3ull;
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

  placeBand(header, sdata, linesBefore, planes, planesSize, faxPage);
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
