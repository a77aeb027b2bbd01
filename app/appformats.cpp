// Raster pages against what the printer announces (see appformats.h).
#include "app/appformats.h"

#include <cstdio>
#include <cstring>

namespace {

// The raster type of a page header, as PAPPL's driver data names them; 0
// for one that has none. Apple raster's DEVW8 comes as device gray.
unsigned rasterType(const cups_page_header2_t &h) {
  const unsigned bits = h.cupsBitsPerColor;
  switch (h.cupsColorSpace) {
  case CUPS_CSPACE_SW:
    return bits == 8    ? PAPPL_PWG_RASTER_TYPE_SGRAY_8
           : bits == 16 ? PAPPL_PWG_RASTER_TYPE_SGRAY_16
                        : 0;
  case CUPS_CSPACE_SRGB:
    return bits == 8    ? PAPPL_PWG_RASTER_TYPE_SRGB_8
           : bits == 16 ? PAPPL_PWG_RASTER_TYPE_SRGB_16
                        : 0;
  case CUPS_CSPACE_ADOBERGB:
    return bits == 8    ? PAPPL_PWG_RASTER_TYPE_ADOBE_RGB_8
           : bits == 16 ? PAPPL_PWG_RASTER_TYPE_ADOBE_RGB_16
                        : 0;
  case CUPS_CSPACE_RGB:
    return bits == 8 ? PAPPL_PWG_RASTER_TYPE_RGB_8 : bits == 16 ? PAPPL_PWG_RASTER_TYPE_RGB_16 : 0;
  case CUPS_CSPACE_K:
  case CUPS_CSPACE_W:
    return bits == 1    ? PAPPL_PWG_RASTER_TYPE_BLACK_1
           : bits == 8  ? PAPPL_PWG_RASTER_TYPE_BLACK_8
           : bits == 16 ? PAPPL_PWG_RASTER_TYPE_BLACK_16
                        : 0;
  case CUPS_CSPACE_CMYK:
    return bits == 8    ? PAPPL_PWG_RASTER_TYPE_CMYK_8
           : bits == 16 ? PAPPL_PWG_RASTER_TYPE_CMYK_16
                        : 0;
  default:
    return 0;
  }
}

// Apple raster types PAPPL announces in urf-supported: W8 always, the rest
// from the driver's PWG types, and none of one bit.
bool urfAnnounced(unsigned type, unsigned types) {
  if (type == PAPPL_PWG_RASTER_TYPE_SGRAY_8) return true;
  return type != PAPPL_PWG_RASTER_TYPE_BLACK_1 && (types & type);
}

} // namespace

std::string AppUnannouncedPage(const cups_page_header2_t &h, const char *format,
                               const pappl_pr_driver_data_t &data) {
  const bool urf = format && strcmp(format, "image/urf") == 0;
  const unsigned type = rasterType(h);
  char why[160];
  if (!type || !(urf ? urfAnnounced(type, data.raster_types) : (data.raster_types & type) != 0)) {
    snprintf(why, sizeof(why),
             "%u bits per pixel in colour space %u, which the printer does not take",
             h.cupsBitsPerPixel, static_cast<unsigned>(h.cupsColorSpace));
    return why;
  }
  return std::string();
}
