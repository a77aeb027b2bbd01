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
  // One bit per pixel, most significant bit first: black rasters (1 =
  // black) and white rasters (1 = white), as a fax PPD's raster set-up
  // gives them when the job is printed instead of sent.
  Bit1BlackToGray,
  Bit1BlackToRGB,
  Bit1WhiteToGray,
  Bit1WhiteToRGB,
};

struct PageLayout {
  PwgLayout out;
  PixelConversion conversion;
  unsigned inBytesPerPixel; // 0 for one-bit rasters
  unsigned pixels;          // pixels per line
};

// Works out the conversion for a page. Returns false, after an "ERROR: "
// line, for a raster that cannot be printed faithfully (neither 8-bit gray
// or black, chunky 8-bit RGB, nor 1-bit gray or black). With report false the ERROR line
// is left to the caller that will refuse the page.
bool ResolvePageLayout(const cups_page_header2_t *header, PageLayout *layout, bool report = true);

// Converts one line of `pixels` raster pixels into the output layout (not
// called for PixelConversion::None).
void ConvertLine(const unsigned char *in, unsigned char *out, unsigned pixels,
                 PixelConversion conversion);
