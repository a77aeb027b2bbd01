// How a page's CUPS raster pixels become the PWG pixels of a print job.
#pragma once

#include <cups/raster.h>

#include "printer/pwg.h"

enum class PixelConversion {
  None,       // the raster already has the output layout
  GrayToRGB,  // 8-bit gray (0 = black) expanded to sRGB
  BlackToRGB, // 8-bit black (0 = white) inverted and expanded
  BlackToGray,
  RGBToGray,
};

struct PageLayout {
  PwgLayout out;
  PixelConversion conversion;
  unsigned inBytesPerPixel;
  unsigned pixels; // pixels per line
};

// Works out the conversion for a page. Returns false, after an "ERROR: "
// line, for a raster that cannot be printed faithfully (not 8 bits per
// colour, or neither gray nor chunky RGB). With report false the ERROR line
// is left to the caller that will refuse the page.
bool ResolvePageLayout(const cups_page_header2_t *header, PageLayout *layout, bool report = true);

// Converts one line of `pixels` raster pixels into the output layout (not
// called for PixelConversion::None).
void ConvertLine(const unsigned char *in, unsigned char *out, unsigned pixels,
                 PixelConversion conversion);
