/*
 * Makes the self-test page in three steps that share one page header. SelfTestHeader turns the PPD
 * size into pixel dimensions and a sample format, DrawSelfTestPage draws to those dimensions, and
 * SelfTestRaster writes the same header and pixels once per copy. The drawing is done in RGB even
 * for a gray page and reduced to one sample per pixel at the end. Header and pixels must therefore
 * stay a pair, since the writer steps through the pixels by the header's line size.
 */
#include "cmdfilter/selftest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cmdfilter/draw.h"

static const Rgb kBlack = {0, 0, 0};

struct Bar {
  const char *label;
  Rgb color;
};

// The primaries of both ink sets, then black.
static const Bar kBars[] = {
    {"C", {0, 255, 255}}, {"M", {255, 0, 255}}, {"Y", {255, 255, 0}}, {"R", {255, 0, 0}},
    {"G", {0, 255, 0}},   {"B", {0, 0, 255}},   {"K", {0, 0, 0}},
};

// Line-pair periods of the resolution chart in device pixels, coarse to
// fine; at 300 dpi the finest is 150 line pairs per inch.
static const unsigned kPeriods[] = {16, 12, 8, 6, 4, 2};

// Eleven steps, because both 0 % and 100 % are shown.
enum : unsigned { kWedgeSteps = 11 };

// There are 72 points to the inch, so a width of 612 points gives 612 * 300 / 72 = 2550 pixels.
static unsigned toPixels(double points) {
  return static_cast<unsigned>(lround(points * kSelfTestDpi / 72.0));
}

cups_page_header2_t SelfTestHeader(const ppd_size_t &size, bool gray) {
  cups_page_header2_t h;
  // Fields not set below stay zero instead of holding stack contents.
  memset(&h, 0, sizeof(h));
  const unsigned colors = gray ? 1 : 3;
  h.HWResolution[0] = h.HWResolution[1] = kSelfTestDpi;
  h.PageSize[0] = static_cast<unsigned>(lround(size.width));
  h.PageSize[1] = static_cast<unsigned>(lround(size.length));
  h.Margins[0] = static_cast<unsigned>(lround(size.left));
  h.Margins[1] = static_cast<unsigned>(lround(size.bottom));
  h.ImagingBoundingBox[0] = h.Margins[0];
  h.ImagingBoundingBox[1] = h.Margins[1];
  h.ImagingBoundingBox[2] = static_cast<unsigned>(lround(size.right));
  h.ImagingBoundingBox[3] = static_cast<unsigned>(lround(size.top));
  h.NumCopies = 1;
  h.cupsWidth = toPixels(size.width);
  h.cupsHeight = toPixels(size.length);
  h.cupsBitsPerColor = 8;
  h.cupsBitsPerPixel = 8 * colors;
  // One byte per sample and no padding at the end of a line. The pixel buffers are packed the same
  // way, so padding added here would put the two out of step.
  h.cupsBytesPerLine = h.cupsWidth * colors;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = gray ? CUPS_CSPACE_SW : CUPS_CSPACE_SRGB;
  h.cupsNumColors = colors;
  h.cupsBorderlessScalingFactor = 1.0f;
  // These keep fractions of a point that the integer fields above round away; drawPage takes its
  // margins from the cupsImagingBBox values.
  h.cupsPageSize[0] = size.width;
  h.cupsPageSize[1] = size.length;
  h.cupsImagingBBox[0] = size.left;
  h.cupsImagingBBox[1] = size.bottom;
  h.cupsImagingBBox[2] = size.right;
  h.cupsImagingBBox[3] = size.top;
  snprintf(h.cupsPageSizeName, sizeof(h.cupsPageSizeName), "%s", size.name);
  return h;
}

// Text cut to what fits in `width` pixels at `scale`.
static std::string fitText(const std::string &text, unsigned scale, unsigned width) {
  // Each character is one cell wide, so at scale 2 a width of 100 pixels keeps 8 characters of 12
  // pixels.
  std::string t = text;
  while (!t.empty() && TextWidth(t, scale) > width)
    t.pop_back();
  return t;
}

// Vertical lines of `period` pixels (half dark) in the box: they resolve
// line pairs across the scan line; horizontal ones along the feed.
static void drawLinePairs(Canvas *c, long x0, long y0, long x1, long y1, unsigned period,
                          bool vertical) {
  // The period must be at least 2: a period of 1 gives no dark part, and 0 would never advance the
  // loops. A dark line is drawn only when it fits whole in the box.
  const unsigned dark = period / 2;
  if (vertical) {
    for (long x = x0; x + static_cast<long>(dark) <= x1; x += period)
      CanvasFill(c, x, y0, x + dark, y1, kBlack);
  } else {
    for (long y = y0; y + static_cast<long>(dark) <= y1; y += period)
      CanvasFill(c, x0, y, x1, y + dark, kBlack);
  }
}

static void drawPage(Canvas *c, const cups_page_header2_t &h, const std::string &model,
                     const std::string &date) {
  // Work inside the imageable area, a little in from its edges.
  const double px = kSelfTestDpi / 72.0;
  const long left = lround(h.cupsImagingBBox[0] * px);
  const long right = lround(h.cupsImagingBBox[2] * px);
  // PPD coordinates run up from the bottom edge and canvas rows run down from the top, hence the
  // subtraction. With 3300 rows, a top margin line at 756 points is 3150 pixels up, which is row
  // 150.
  const long top = static_cast<long>(h.cupsHeight) - lround(h.cupsImagingBBox[3] * px);
  const long bottom = static_cast<long>(h.cupsHeight) - lround(h.cupsImagingBBox[1] * px);
  // Too small for the layout; the canvas stays white and is still sent as a page.
  if (right - left < 200 || bottom - top < 200) return;
  const long frame = 3;
  CanvasFill(c, left, top, right, top + frame, kBlack);
  CanvasFill(c, left, bottom - frame, right, bottom, kBlack);
  CanvasFill(c, left, top, left + frame, bottom, kBlack);
  CanvasFill(c, right - frame, top, right, bottom, kBlack);

  // The area is at least 200 pixels wide here, so after both pads at least 160 remain and the
  // width can't wrap below zero.
  const long pad = std::max(20l, (right - left) / 40);
  const long x0 = left + pad, x1 = right - pad;
  const unsigned width = static_cast<unsigned>(x1 - x0);
  // Sizes follow the page width so that small media get the whole chart.
  const unsigned big = std::max(1u, width / (6 * 24));
  // About 64 characters of small text fill the width, and 24 of the title size. A width of 2280
  // gives scales 5 and 15; the floor of 1 keeps text visible on narrow media.
  const unsigned small = std::max(1u, width / (6 * 64));
  long y = top + pad;

  CanvasText(c, x0, y, big, "Self-test page", kBlack);
  y += TextHeight(big);
  CanvasText(c, x0, y, small, fitText(model, small, width), kBlack);
  y += TextHeight(small);
  CanvasText(c, x0, y, small, fitText("Date: " + date, small, width), kBlack);
  y += TextHeight(small);
  char line[160];
  snprintf(line, sizeof(line), "Paper: %s, %u dpi, %s", h.cupsPageSizeName, h.HWResolution[0],
           h.cupsNumColors == 1 ? "8-bit sGray" : "8-bit sRGB");
  CanvasText(c, x0, y, small, fitText(line, small, width), kBlack);
  y += TextHeight(small) + pad;

  // Colour bars, each labelled below.
  const unsigned nBars = sizeof(kBars) / sizeof(kBars[0]);
  // Whole-pixel division leaves up to 6 pixels unused right of the last bar.
  const long barW = width / nBars, barH = width / 8;
  for (unsigned i = 0; i < nBars; i++) {
    const long bx = x0 + i * barW;
    CanvasFill(c, bx, y, bx + barW, y + barH, kBars[i].color);
    CanvasText(c, bx + barW / 2 - TextWidth(kBars[i].label, small) / 2, y + barH + small, small,
               kBars[i].label, kBlack);
  }
  y += barH + TextHeight(small) + small + pad;

  // Grey wedge from white to black in steps of 10 %.
  const long stepW = width / kWedgeSteps, stepH = width / 16;
  for (unsigned i = 0; i < kWedgeSteps; i++) {
    // The + 5 rounds to nearest: step 0 gives 255, step 5 gives 255 - 128 = 127, and step 10 gives
    // exactly 0.
    const unsigned char v = static_cast<unsigned char>(255 - (255 * i + 5) / 10);
    const long sx = x0 + i * stepW;
    CanvasFill(c, sx, y, sx + stepW, y + stepH, Rgb{v, v, v});
    char pct[8];
    snprintf(pct, sizeof(pct), "%u%%", i * 10);
    CanvasText(c, sx + stepW / 2 - TextWidth(pct, small) / 2, y + stepH + small, small, pct,
               kBlack);
  }
  // The wedge's white end needs an edge to be seen.
  CanvasFill(c, x0, y, x0 + kWedgeSteps * stepW, y + 1, kBlack);
  CanvasFill(c, x0, y + stepH - 1, x0 + kWedgeSteps * stepW, y + stepH, kBlack);
  CanvasFill(c, x0, y, x0 + 1, y + stepH, kBlack);
  y += stepH + TextHeight(small) + small + pad;

  // Resolution chart: per period a label, vertical and horizontal lines.
  const long labelW = TextWidth("000.00 LPI", small) + pad;
  const long patchW = (width - labelW - pad) / 2, patchH = width / 14;
  for (unsigned period : kPeriods) {
    // Periods run from coarse to fine, so on a short page the finest patches are the ones left
    // out.
    if (y + patchH > bottom - pad) break;
    snprintf(line, sizeof(line), "%g LPI", static_cast<double>(h.HWResolution[0]) / period);
    CanvasText(c, x0, y + patchH / 2 - TextHeight(small) / 2, small, line, kBlack);
    drawLinePairs(c, x0 + labelW, y, x0 + labelW + patchW, y + patchH, period, true);
    drawLinePairs(c, x0 + labelW + patchW + pad, y, x0 + labelW + 2 * patchW + pad, y + patchH,
                  period, false);
    y += patchH + pad / 2;
  }
}

std::vector<unsigned char> DrawSelfTestPage(const cups_page_header2_t &header,
                                            const std::string &model, const std::string &date) {
  Canvas canvas;
  CanvasInit(&canvas, header.cupsWidth, header.cupsHeight);
  drawPage(&canvas, header, model, date);
  // Three bytes per pixel is already the format the header describes, so the canvas array is
  // handed over without a copy.
  if (header.cupsNumColors == 3) return std::move(canvas.rgb);
  // sGray from sRGB with the Rec. 601 luma weights.
  std::vector<unsigned char> gray(static_cast<size_t>(header.cupsWidth) * header.cupsHeight);
  for (size_t i = 0; i < gray.size(); i++) {
    const unsigned char *p = canvas.rgb.data() + 3 * i;
    // The weights add up to 256, so the shift divides by their sum and 128 rounds. White stays
    // 255, and pure green becomes 38633 >> 8 = 150.
    gray[i] = static_cast<unsigned char>((p[0] * 77 + p[1] * 151 + p[2] * 28 + 128) >> 8);
  }
  return gray;
}

// Write callback for libcups: ctx is the output string, and returning the full length reports that
// nothing was cut short.
static ssize_t appendBytes(void *ctx, unsigned char *buffer, size_t length) {
  static_cast<std::string *>(ctx)->append(reinterpret_cast<char *>(buffer), length);
  return static_cast<ssize_t>(length);
}

std::string SelfTestRaster(const cups_page_header2_t &header,
                           const std::vector<unsigned char> &pixels, unsigned pages) {
  std::string out;
  cups_raster_t *raster = cupsRasterOpenIO(appendBytes, &out, CUPS_RASTER_WRITE_COMPRESSED);
  if (!raster) return {};
  bool ok = true;
  for (unsigned page = 0; page < pages && ok; page++) {
    // libcups takes a non-const header pointer, so each page gets its own copy.
    cups_page_header2_t h = header;
    ok = cupsRasterWriteHeader2(raster, &h) != 0;
    // Line by line: libcups counts the bytes of one call in 32 bits.
    for (unsigned y = 0; ok && y < h.cupsHeight; y++)
      ok = cupsRasterWritePixels(raster,
                                 const_cast<unsigned char *>(pixels.data()) +
                                     static_cast<size_t>(y) * h.cupsBytesPerLine,
                                 h.cupsBytesPerLine) == h.cupsBytesPerLine;
  }
  cupsRasterClose(raster);
  // A failed write discards what was already collected, so the caller never gets a partial stream.
  return ok ? out : std::string();
}

std::string SelfTestDate() {
  char text[64];
  time_t now = time(nullptr);
  struct tm local;
  // strftime returns 0 when the text doesn't fit, and the buffer is then not usable; the page
  // shows "unknown" instead.
  if (!localtime_r(&now, &local) || !strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &local))
    return "unknown";
  return text;
}
