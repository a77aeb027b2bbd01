// A job's IPP attributes mapped onto the PPD's options and page sizes.
#include "app/appoptions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

bool AppIsFullbleed(const char *name) {
  const size_t n = strlen(name), m = sizeof(kAppFullbleed) - 1;
  return n > m && strcmp(name + n - m, kAppFullbleed) == 0;
}

ppd_size_t *AppFindPageSize(ppd_file_t *ppd, double width, double length, bool borderless) {
  ppd_size_t *plain = nullptr, *bleed = nullptr;
  for (int i = 0; i < ppd->num_sizes; i++) {
    ppd_size_t *size = ppd->sizes + i;
    // Raster producers round the size to whole points either way.
    if (fabs(size->width - width) > 1.5 || fabs(size->length - length) > 1.5) continue;
    if (AppIsFullbleed(size->name)) {
      if (!bleed) bleed = size;
    } else if (!plain) {
      plain = size;
    }
  }
  if (borderless && bleed) return bleed;
  return plain ? plain : bleed;
}

const char *AppDefaultChoice(ppd_file_t *ppd, const char *option) {
  ppd_option_t *o = ppdFindOption(ppd, option);
  return o && o->num_choices > 0 ? o->defchoice : nullptr;
}

bool AppHasChoice(ppd_file_t *ppd, const char *option, const char *choice) {
  return ppdFindChoice(ppdFindOption(ppd, option), choice) != nullptr;
}

bool AppDensityRange(ppd_file_t *ppd, int *minimum, int *maximum) {
  if (!ppdFindOption(ppd, "KVDensityAdjustment")) return false;
  ppd_coption_t *custom = ppdFindCustomOption(ppd, "KVDensityAdjustment");
  if (!custom) return false;
  ppd_cparam_t *param = ppdFindCustomParam(custom, "Density");
  if (!param || param->type != PPD_CUSTOM_INT) {
    *minimum = -6;
    *maximum = 6;
  } else {
    *minimum = param->minimum.custom_int;
    *maximum = param->maximum.custom_int;
  }
  return *maximum > *minimum;
}

// The darkness a job prints at (-100..100): its print-darkness (or the
// printer's print-darkness-default) on top of printer-darkness-configured,
// whose 0..100 has the device's own density at 50.
static int effectiveDarkness(const pappl_pr_options_t *options) {
  const int configured = std::max(0, std::min(100, options->darkness_configured));
  return std::max(-100, std::min(100, options->print_darkness +
                                          2 * (configured - kAppNeutralConfiguredDarkness)));
}

// print-darkness (-100..100) scaled onto the PPD's density range, rounded
// to the nearest step.
static int densityFor(int darkness, int minimum, int maximum) {
  darkness = std::max(-100, std::min(100, darkness));
  const double half = darkness < 0 ? -minimum : maximum;
  return static_cast<int>(lround(darkness * half / 100.0));
}

std::string AppJobOptions(ppd_file_t *ppd, const pappl_pr_options_t *options,
                          bool explicitDarkness) {
  std::string text;
  auto add = [&text](const char *name, const char *value) {
    if (!text.empty()) text += ' ';
    text += name;
    text += '=';
    text += value;
  };
  const char *mode = options->print_color_mode == PAPPL_COLOR_MODE_COLOR ? "FullColor" : "Mono";
  if (AppHasChoice(ppd, "KVMonoColor", mode)) add("KVMonoColor", mode);
  for (const AppQualityRow &row : kAppQualities)
    if (row.quality == options->print_quality && AppHasChoice(ppd, "KVResolution", row.choice))
      add("KVResolution", row.choice);
  for (const AppMediaTypeRow &row : kAppMediaTypes)
    if (strcmp(options->media.type, row.pwg) == 0 && AppHasChoice(ppd, "KVMediaType", row.choice))
      add("KVMediaType", row.choice);
  int dmin, dmax;
  // With neither the job nor the printer's settings asking for a darkness
  // the PPD's "Printer Default" stands, as in the filter without options.
  const bool printerDarkness =
      options->print_darkness != 0 || options->darkness_configured != kAppNeutralConfiguredDarkness;
  if ((explicitDarkness || printerDarkness) && AppDensityRange(ppd, &dmin, &dmax)) {
    char value[16];
    snprintf(value, sizeof(value), "%d", densityFor(effectiveDarkness(options), dmin, dmax));
    add("com.korvane.print.PrintSettings.densitymode", value);
  }
  return text;
}
