// PWG Raster page header (PWG 5102.4).
#include <cstdio>
#include <cstring>

#include "platform/outstream.h"
#include "printer/layout.h"
#include "printer/printer.h"
#include "printer/pwg.h"
#include "raster/bandbuf.h"

// Stores the value most significant byte first whatever the host's byte order, so 300 (0x12C)
// becomes 00 00 01 2C.
static void putWord(unsigned char *p, unsigned value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

// Picks the output format from the printer's mode first, then the conversion that leads from the
// raster to it. The layout is filled in as the checks proceed, so after a false return its
// contents must not be used. PwgStreamBegin passes false for report to keep a refusal quiet.
bool ResolvePageLayout(const cups_page_header2_t *header, PageLayout *layout, bool report) {
  const bool mono = IsMonoOutput();
  layout->out = mono ? PwgLayout{1, CUPS_CSPACE_SW} : PwgLayout{3, CUPS_CSPACE_SRGB};
  layout->conversion = PixelConversion::None;
  // Zero survives only for 1-bit input, where it selects the eight-pixels-per-byte limit below.
  layout->inBytesPerPixel = 0;
  layout->pixels = header->cupsWidth;

  const unsigned cs = RasterColorSpace(header);
  const bool gray = cs == CUPS_CSPACE_W || cs == CUPS_CSPACE_SW;
  const bool black = cs == CUPS_CSPACE_K;
  const bool rgb = cs == CUPS_CSPACE_RGB || cs == CUPS_CSPACE_SRGB || cs == CUPS_CSPACE_ADOBERGB;
  // Black input counts ink, so 0 is paper and must be inverted (255 - value) for either output.
  // Gray input already has the output's polarity and at most needs tripling to RGB.
  if (header->cupsBitsPerColor == 8 && header->cupsBitsPerPixel == 8 && (gray || black)) {
    layout->inBytesPerPixel = 1;
    if (mono)
      layout->conversion = black ? PixelConversion::BlackToGray : PixelConversion::None;
    else
      layout->conversion = black ? PixelConversion::BlackToRGB : PixelConversion::GrayToRGB;
  } else if (header->cupsBitsPerColor == 8 && header->cupsBitsPerPixel == 24 && rgb &&
             RasterColorOrder(header) == CUPS_ORDER_CHUNKED) {
    // Chunked order is required because ConvertLine and the encoder take a pixel's three bytes as
    // neighbours.
    layout->inBytesPerPixel = 3;
    layout->conversion = mono ? PixelConversion::RGBToGray : PixelConversion::None;
  } else if (header->cupsBitsPerColor == 1 && header->cupsBitsPerPixel == 1 && (gray || black)) {
    if (mono)
      layout->conversion =
          black ? PixelConversion::Bit1BlackToGray : PixelConversion::Bit1WhiteToGray;
    else
      layout->conversion =
          black ? PixelConversion::Bit1BlackToRGB : PixelConversion::Bit1WhiteToRGB;
  } else {
    if (!report) return false;
    fprintf(stderr,
            "ERROR: Unsupported raster format: %u bits per colour, %u bits per pixel, colour "
            "space %u, colour order %u.\n",
            header->cupsBitsPerColor, header->cupsBitsPerPixel, cs, RasterColorOrder(header));
    return false;
  }
  // Never read past a line, whatever cupsWidth claims.
  const unsigned long long most = layout->inBytesPerPixel
                                      ? header->cupsBytesPerLine / layout->inBytesPerPixel
                                      : 8ull * header->cupsBytesPerLine;
  // With 7200 bytes per line, 24-bit input allows 7200 / 3 = 2400 pixels, so a width of 2500 is
  // cut to 2400.
  if (layout->pixels > most) layout->pixels = static_cast<unsigned>(most);
  // Also reached when a line is shorter than one pixel: 2 bytes at 3 bytes per pixel give 0.
  if (layout->pixels == 0) {
    // A page header without a line of pixels would misdescribe the job.
    if (report)
      fprintf(stderr,
              "ERROR: Unsupported raster format: the page has no pixels (width %u, %u bytes per "
              "line).\n",
              header->cupsWidth, header->cupsBytesPerLine);
    return false;
  }
  return true;
}

void BuildPwgHeader(const cups_page_header2_t *header, const PwgLayout &layout, unsigned width,
                    unsigned char out[kPwgHeaderSize]) {
  // Every field not written below stays zero, including the padding after the strings.
  memset(out, 0, kPwgHeaderSize);
  strcpy(reinterpret_cast<char *>(out), "PwgRaster");
  strcpy(reinterpret_cast<char *>(out + 128), "auto");
  putWord(out + 276, 300);
  putWord(out + 280, 300);
  putWord(out + 352, header->PageSize[0]);
  putWord(out + 356, header->PageSize[1]);
  putWord(out + 372, width);
  putWord(out + 376, header->cupsHeight);
  putWord(out + 384, 8);
  putWord(out + 388, 8 * layout.bytesPerPixel);
  // Length of a line after conversion, not the raster's cupsBytesPerLine: 2400 pixels in sRGB give
  // 7200.
  putWord(out + 392, width * layout.bytesPerPixel);
  putWord(out + 400, layout.colorSpace);
  putWord(out + 420, layout.bytesPerPixel);
}

short MBeginPage(cups_page_header2_t *header, JobData *, int) {
  PageLayout layout;
  if (!ResolvePageLayout(header, &layout)) return 1;
  unsigned char block[kPwgHeaderSize];
  // The clipped width goes in, because MSendBandData resolves the same layout and encodes that
  // many pixels per line.
  BuildPwgHeader(header, layout.out, layout.pixels, block);
  // A short write means the device connection failed: say so, so that the
  // job stops here instead of encoding pages nobody receives.
  return OutWrite(block, sizeof(block)) == static_cast<long>(sizeof(block)) ? 0 : 1;
}

// Nothing is left to flush, since the band functions write their last pending line before they
// return.
short MEndPage(cups_page_header2_t *, JobData *) {
  return 0;
}
