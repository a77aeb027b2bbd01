// Fax page pipeline: places a raster band, clipped and centred, on a blank
// fax page of the job's line width, codes it with the Modified Huffman
// coder and writes it in a PUTDATA command.
#include "fax/fax.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
static int64_t lFAXDataCnt;     // coded bytes of the page

// The raster is taken at the fax fine resolution, 200 pixels per inch both
// ways, 25 bytes of one-bit pixels per inch.
enum : int { kFaxDpi = 200, kPointsPerInch = 72, kBytesPerInch = kFaxDpi / 8 };
// Raster lines closer than this to the top or bottom edge are not sent.
enum : int { kEdgePoints = 12 };
// On the 1728-pixel line at most 8 inches of the page are placed.
enum : int { kNarrowLimitBytes = 200 };

static bool put(const char *text) {
  size_t n = strlen(text);
  return OutWrite(text, n) == static_cast<long>(n);
}

static void releasePage() {
  faxcomp = FaxComp{};
  pFaxLine = nullptr;
}

// Raster lines to drop for a margin of `points` at the page's edge.
static int edgeLines(int16_t points) {
  return points < kEdgePoints ? (kEdgePoints - points) * kFaxDpi / kPointsPerInch : 0;
}

// 8-bit black samples to one-bit pixels: a sample of 128 or more is black.
static void thresholdLine(const unsigned char *samples, unsigned count, unsigned char *bits) {
  unsigned i = 0;
  for (; i + 8 <= count; i += 8) {
    unsigned b = 0;
    for (unsigned k = 0; k < 8; k++)
      b = (b << 1) | (samples[i + k] >> 7);
    *bits++ = static_cast<unsigned char>(b);
  }
  if (i < count) {
    unsigned b = 0;
    for (unsigned k = 0; i < count; i++, k++)
      b |= static_cast<unsigned>(samples[i] >> 7) << (7 - k);
    *bits = static_cast<unsigned char>(b);
  }
}

// Copies the band's black pixels onto the fax page. Every copy stays inside
// the band buffer, the fax page (the band's cupsHeight lines) and the fax
// line, whatever the sizes of this page and of the job's first page.
static void placeBand(const cups_page_header2_t *header, const JobData *sdata,
                      unsigned char *faxPage) {
  const unsigned bytesPerLine = header->cupsBytesPerLine;
  const int faxBytes = FaxLineBytes();
  const unsigned char *planes = Planes();

  int64_t n = sdata ? sdata->bandHeight : 0;
  if (n > static_cast<int64_t>(header->cupsHeight)) n = header->cupsHeight;
  const int64_t held =
      planes && bytesPerLine ? static_cast<int64_t>(PlanesSize() / bytesPerLine) : 0;
  if (n > held) n = held;

  const int top =
      edgeLines(static_cast<int16_t>(header->PageSize[1] - header->ImagingBoundingBox[3]));
  const int bottom = edgeLines(static_cast<int16_t>(header->ImagingBoundingBox[1]));
  const int64_t first = top;
  n -= top + bottom;

  pFaxLine = faxPage;
  const size_t pageBytes = static_cast<size_t>(header->cupsHeight) * static_cast<size_t>(faxBytes);
  if (header->cupsColorSpace != CUPS_CSPACE_K || n <= 0) {
    memset(faxPage, 0, pageBytes);
    return;
  }

  // The source as a one-bit line: the raster itself, or each 8-bit line
  // thresholded into the line buffer first.
  const bool threshold = header->cupsBitsPerColor == 8;
  int sourceBytes;
  if (header->cupsBitsPerColor == 1) {
    sourceBytes = static_cast<int>(bytesPerLine);
  } else if (threshold) {
    sourceBytes = static_cast<int>((header->cupsWidth + 7) / 8);
  } else {
    fprintf(stderr, "DEBUG:  %u bits per colour are not faxed; the page stays white\n",
            header->cupsBitsPerColor);
    memset(faxPage, 0, pageBytes);
    return;
  }
  const unsigned samples = header->cupsWidth < bytesPerLine ? header->cupsWidth : bytesPerLine;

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

  // The thresholded bytes may stop short of the copy (a line shorter than
  // cupsWidth): the rest of the line buffer reads as white.
  if (threshold) memset(faxcomp.pLineBuf, 0, faxcomp.lLineBufSize);
  // White around the placed bytes of each line, and below the placed lines.
  const size_t right = static_cast<size_t>(faxBytes - offset - copy);
  const unsigned char *source = planes + static_cast<size_t>(first) * bytesPerLine;
  for (int64_t y = 0; y < n; y++, source += bytesPerLine, pFaxLine += faxBytes) {
    const unsigned char *line = source;
    if (threshold) {
      thresholdLine(source, samples, faxcomp.pLineBuf);
      line = faxcomp.pLineBuf;
    }
    memset(pFaxLine, 0, static_cast<size_t>(offset));
    copyData(line + left, pFaxLine + offset, faxcomp.nCopyBytes);
    memset(pFaxLine + offset + copy, 0, right);
  }
  memset(pFaxLine, 0, pageBytes - static_cast<size_t>(pFaxLine - faxPage));
}

short MBeginPage_FAX(cups_page_header2_t *, JobData *, int) {
  return 0;
}

short MEndPage_FAX(cups_page_header2_t *, JobData *) {
  releasePage();
  return 0;
}

short MSendBandData_FAX(cups_page_header2_t *header, JobData *sdata) {
  // Each band of a page taller than the first is a fax page of its own, and
  // only the page's last band reaches MEndPage_FAX.
  releasePage();
  if (header->cupsWidth == 0) {
    fputs("ERROR: Invalid Parameter(s).\n", stderr);
    return 0;
  }
  const int width = FaxLineWidth();
  const uint64_t lines = header->cupsHeight;
  const uint64_t pageBytes = lines * static_cast<uint64_t>(FaxLineBytes());
  // Room for the worst page (alternating pixels on every line).
  const uint64_t codedBytes = MhMaxCodedSize(width, lines);
  const uint64_t lineBufSize = ((static_cast<uint64_t>(header->cupsWidth) + 7) / 8 + 3) & ~3ull;
  const uint64_t total = codedBytes + lineBufSize + pageBytes;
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
    return 0;
  }
  faxcomp.pPageBuf = static_cast<unsigned char *>(block);
  faxcomp.lLineBufSize = lineBufSize;
  faxcomp.pLineBuf = faxcomp.pPageBuf + codedBytes;
  faxcomp.nCopyBytes = 0;
  unsigned char *faxPage = faxcomp.pLineBuf + lineBufSize;

  placeBand(header, sdata, faxPage);

  lFAXDataCnt = 0;
  RawToG3(width, static_cast<int64_t>(lines), faxPage, faxcomp.pPageBuf, &lFAXDataCnt, 1);
  SendPage_FAX(&faxcomp);
  return 0;
}

short SendPage_FAX(const FaxComp *record) {
  if (!record || !record->pPageBuf) return 1;
  const long width = FaxLineWidth();
  if (width > 1728) {
    if (OutPrintf("\x1bWIDTH[%ld", width) < 7 + NumericLength(width)) return 1;
    if (!put("]\n")) return 1;
  }
  const long count = static_cast<long>(lFAXDataCnt);
  if (OutPrintf("\x1bPUTDATA[%ld,", count) < 10 + NumericLength(count)) return 1;
  if (count > 0 && OutWrite(record->pPageBuf, static_cast<size_t>(count)) != count) return 1;
  return put("]\n") ? 0 : 1;
}
