// PAPPL's job options with the printer's default resolution.
#include "app/appresolution.h"

#include <dlfcn.h>

static const char *rasterType(const cups_page_header2_t &h) {
  if (h.cupsBitsPerColor != 8) return nullptr;
  switch (h.cupsColorSpace) {
  case CUPS_CSPACE_SRGB:
    return "srgb_8";
  case CUPS_CSPACE_SW:
    return "sgray_8";
  case CUPS_CSPACE_RGB:
    return "rgb_8";
  case CUPS_CSPACE_ADOBERGB:
    return "adobe-rgb_8";
  case CUPS_CSPACE_K:
    return "black_8";
  default:
    return nullptr;
  }
}

bool AppSetJobResolution(pappl_pr_options_t *options, int x, int y) {
  if (x <= 0 || y <= 0 || x > 9600 || y > 9600) return false;
  const char *type = rasterType(options->header);
  pwg_media_t *media = pwgMediaForPWG(options->media.size_name);
  if (!type || !media) return false;
  cups_page_header2_t fresh;
  const char *sides = options->sides == PAPPL_SIDES_TWO_SIDED_LONG_EDGE    ? "two-sided-long-edge"
                      : options->sides == PAPPL_SIDES_TWO_SIDED_SHORT_EDGE ? "two-sided-short-edge"
                                                                           : "one-sided";
  if (!cupsRasterInitPWGHeader(&fresh, media, type, x, y, sides, nullptr)) return false;
  // Only what depends on the resolution changes: PAPPL's other settings
  // (media position and type, orientation, page count) stay.
  cups_page_header2_t &h = options->header;
  h.HWResolution[0] = fresh.HWResolution[0];
  h.HWResolution[1] = fresh.HWResolution[1];
  h.cupsWidth = fresh.cupsWidth;
  h.cupsHeight = fresh.cupsHeight;
  h.cupsBytesPerLine = fresh.cupsBytesPerLine;
  const pappl_media_col_t &m = options->media;
  h.cupsInteger[CUPS_RASTER_PWG_ImageBoxLeft] =
      static_cast<unsigned>(m.left_margin) * h.HWResolution[0] / 2540;
  h.cupsInteger[CUPS_RASTER_PWG_ImageBoxTop] =
      h.cupsHeight - static_cast<unsigned>(m.top_margin) * h.HWResolution[1] / 2540;
  h.cupsInteger[CUPS_RASTER_PWG_ImageBoxRight] =
      h.cupsWidth - static_cast<unsigned>(m.right_margin) * h.HWResolution[0] / 2540;
  h.cupsInteger[CUPS_RASTER_PWG_ImageBoxBottom] =
      static_cast<unsigned>(m.bottom_margin) * h.HWResolution[1] / 2540;
  options->printer_resolution[0] = x;
  options->printer_resolution[1] = y;
  return true;
}

// PAPPL makes every job's options here (its image filters and the PWG
// raster stream) before the driver sees them; the image filters size the
// page from them before the job's first callback, so the default has to be
// set here.
extern "C" pappl_pr_options_t *papplJobCreatePrintOptions(pappl_job_t *job, unsigned numPages,
                                                          bool color) {
  using CreateFn = pappl_pr_options_t *(*)(pappl_job_t *, unsigned, bool);
  static const CreateFn papplCreate =
      reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "papplJobCreatePrintOptions"));
  if (!papplCreate) return nullptr;
  pappl_pr_options_t *options = papplCreate(job, numPages, color);
  // A job's own printer-resolution, and draft or high quality (the lowest
  // and the highest resolution), stay as PAPPL chose them.
  if (!options || options->print_quality != IPP_QUALITY_NORMAL ||
      papplJobGetAttribute(job, "printer-resolution"))
    return options;
  pappl_pr_driver_data_t data;
  if (!papplPrinterGetDriverData(papplJobGetPrinter(job), &data)) return options;
  if (data.x_default != options->printer_resolution[0] ||
      data.y_default != options->printer_resolution[1]) {
    if (AppSetJobResolution(options, data.x_default, data.y_default))
      papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "printer-resolution-default %dx%ddpi", data.x_default,
                  data.y_default);
  }
  return options;
}
