// The self-test page: the model name, the date, colour bars, a grey wedge
// and a resolution chart of line pairs, drawn as an 8-bit CUPS raster page.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include <string>
#include <vector>

// Resolution of the self-test page.
enum : unsigned { kSelfTestDpi = 300 };

// The page header for `size` (points, as in the PPD) at kSelfTestDpi:
// 8-bit sGray when `gray`, else 8-bit sRGB.
cups_page_header2_t SelfTestHeader(const ppd_size_t &size, bool gray);

// The local date and time as the page prints it ("YYYY-MM-DD HH:MM").
std::string SelfTestDate();

// The page's pixels for `header` (cupsBytesPerLine * cupsHeight bytes).
std::vector<unsigned char> DrawSelfTestPage(const cups_page_header2_t &header,
                                            const std::string &model, const std::string &date);

// `pages` copies of the page as a compressed CUPS raster stream; empty when
// libcups refuses it.
std::string SelfTestRaster(const cups_page_header2_t &header,
                           const std::vector<unsigned char> &pixels, unsigned pages);
