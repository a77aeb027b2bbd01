// A job's IPP attributes in the PPD's terms: the option string the job's
// filter gets and the PPD page size of a page. The tables and PPD lookups
// here are shared with the driver callback (app/appdriver.h), which offers
// the same choices as printer attributes.
#pragma once

#include <cups/ppd.h>
#include <pappl/pappl.h>

#include <string>

// KVMediaType choices and the PWG media types they stand for.
struct AppMediaTypeRow {
  const char *choice;
  const char *pwg;
};
inline constexpr AppMediaTypeRow kAppMediaTypes[] = {
    {"Plain", "stationery"},
    {"Glossy", "photographic-glossy"},
    {"Inkjet", "stationery-inkjet"},
};

// KVResolution choices by print-quality.
struct AppQualityRow {
  ipp_quality_t quality;
  const char *choice;
};
inline constexpr AppQualityRow kAppQualities[] = {
    {IPP_QUALITY_DRAFT, "Draft"},
    {IPP_QUALITY_NORMAL, "Normal"},
    {IPP_QUALITY_HIGH, "Fine"},
};

// The suffix of the PPD's borderless page sizes.
inline constexpr char kAppFullbleed[] = ".Fullbleed";

// printer-darkness-configured that leaves the device's density alone.
constexpr int kAppNeutralConfiguredDarkness = 50;

// Whether a PPD page size name is a borderless one.
bool AppIsFullbleed(const char *name);

// The default choice of a PPD option; null when the PPD has no such option
// or it has no choices.
const char *AppDefaultChoice(ppd_file_t *ppd, const char *option);

// Whether the PPD has the option with that choice.
bool AppHasChoice(ppd_file_t *ppd, const char *option, const char *choice);

// The density range of the PPD's custom density option; false without one.
bool AppDensityRange(ppd_file_t *ppd, int *minimum, int *maximum);

// The job's settings in the scheduler's option syntax, for ParseOptions:
// only PPD option names and choices the PPD has, never text from the job.
// explicitDarkness is false when the job gave no print-darkness; the
// printer's print-darkness-default and printer-darkness-configured (in
// options) still count when they are not the neutral 0 and 50.
std::string AppJobOptions(ppd_file_t *ppd, const pappl_pr_options_t *options,
                          bool explicitDarkness);

// The PPD page size for a page of width x length points: the borderless
// variant when borderless is asked and the PPD has one. Null when no size
// of the PPD matches.
ppd_size_t *AppFindPageSize(ppd_file_t *ppd, double width, double length, bool borderless);
