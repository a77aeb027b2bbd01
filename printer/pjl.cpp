// PJL job prologue and epilogue of a print job.
#include "printer/printer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "job/jobinfo.h"
#include "job/options.h"
#include "platform/outstream.h"
#include "printer/paper.h"
#include "raster/bandbuf.h"
#include "status/pjlstatus.h"

// One checked write of a fixed text: false when it fell short.
static bool put(const char *text) {
  size_t n = strlen(text);
  return OutWrite(text, n) == static_cast<long>(n);
}

// A formatted line, written as one block and checked against its length.
static bool putLine(char *buf, size_t size, const char *format, const char *value) {
  int n = snprintf(buf, size, format, value);
  // snprintf returns the length it wanted to write, so a line that would be cut is refused instead
  // of sent.
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  return OutWrite(buf, static_cast<size_t>(n)) == n;
}

// A job without the option counts as colour.
bool IsMonoOutput() {
  const char *value = GetOption("KVMonoColor");
  return value && strcmp(value, "Mono") == 0;
}

// user must be present but is not part of the line; FunctionLock sends the login name.
short StartJobLogFunc(const char *user, const char *title) {
  if (!user || !title) return 1;
  // A full safe holds 80 characters; with the 17 fixed ones the line has 97, well within 128.
  char safe[81], line[128];
  SanitizeField(title, "\"", safe, sizeof(safe));
  return putLine(line, sizeof(line), "@PJL JOB NAME=\"%s\"\n", safe) ? 0 : 1;
}

// Unlike the start line, a missing title is sent as an empty name.
short EndJobLogFunc(const char *title) {
  char safe[81], line[128];
  SanitizeField(title ? title : "", "\"", safe, sizeof(safe));
  return putLine(line, sizeof(line), "@PJL EOJ NAME=\"%s\"\n", safe) ? 0 : 1;
}

short FunctionLock(ppd_file_t *) {
  char safe[81], line[128];
  SanitizeField(LoginUserName() ? LoginUserName() : "", "\"", safe, sizeof(safe));
  return putLine(line, sizeof(line), "@PJL SET LOGINUSER=\"%s\"\n", safe) ? 0 : 1;
}

// A PPD bound as a whole number, kept inside what a long holds.
static long realBound(float value) {
  // Written as a negated test so that NaN, which fails every comparison, ends here and not in the
  // cast, where it would be undefined.
  if (!(value > static_cast<float>(LONG_MIN))) return LONG_MIN;
  // Where long has 64 bits, LONG_MAX rounds up to 2^63 as a float, a value that no longer fits; so
  // the bound itself must be caught too.
  if (!(value < static_cast<float>(LONG_MAX))) return LONG_MAX;
  return static_cast<long>(value);
}

// The range of the density parameter.
static void densityRange(ppd_file_t *ppd, long *minimum, long *maximum) {
  *minimum = *maximum = 0;
  // Without the custom option the range stays 0 to 0, and only density 0 passes.
  ppd_coption_t *custom = ppdFindCustomOption(ppd, "KVDensityAdjustment");
  if (!custom) return;
  ppd_cparam_t *param = ppdFindCustomParam(custom, "Density");
  if (!param) {
    *minimum = -6;
    *maximum = 6;
    return;
  }
  switch (param->type) {
  case PPD_CUSTOM_REAL:
  case PPD_CUSTOM_POINTS:
  case PPD_CUSTOM_CURVE:
  case PPD_CUSTOM_INVCURVE:
    *minimum = realBound(param->minimum.custom_real);
    *maximum = realBound(param->maximum.custom_real);
    break;
  default:
    *minimum = param->minimum.custom_int;
    *maximum = param->maximum.custom_int;
    break;
  }
}

// A "Custom.N" choice of the density option: N as a whole number (a value
// beyond what a long holds comes back as LONG_MIN or LONG_MAX).
static bool customDensity(const char *choice, long *value) {
  static const char kCustom[] = "Custom.";
  if (!choice || strncasecmp(choice, kCustom, sizeof(kCustom) - 1) != 0) return false;
  const char *number = choice + sizeof(kCustom) - 1;
  char *end = nullptr;
  long parsed = strtol(number, &end, 10);
  if (end == number || *end != '\0') return false;
  *value = parsed;
  return true;
}

short GetDensityAdjustment(ppd_file_t *ppd) {
  const char *choice = GetOption("KVDensityAdjustment");
  if (!choice) return 0;
  long minimum, maximum;
  densityRange(ppd, &minimum, &maximum);
  long value;
  // The maker's print setting decides whenever the job gives it ("Default":
  // no density lines); the PPD's own custom value (lp -o
  // KVDensityAdjustment=Custom.N) only without it.
  if (const char *mode = GetOption("com.korvane.print.PrintSettings.densitymode")) {
    if (strcmp(mode, "Default") == 0) return 0;
    // The range is checked on the whole number: cut short first, 65539
    // would pass as 3.
    errno = 0;
    value = strtol(mode, nullptr, 10);
    if (errno != 0 || value < minimum || value > maximum || value < INT_MIN || value > INT_MAX)
      value = 0;
  } else if (customDensity(choice, &value)) {
    // Held to the range the PPD gives it.
    if (value < minimum) value = minimum;
    if (value > maximum) value = maximum;
    if (value < INT_MIN) value = INT_MIN;
    if (value > INT_MAX) value = INT_MAX;
  } else {
    return 0;
  }
  const int density = static_cast<int>(value);
  if (OutPrintf("@PJL SET DENSITY = %d\n", density) < 20 + NumericLength(density)) return 1;
  if (OutPrintf("@PJL SET DEVBIASADJUST = %d\n", density) < 26 + NumericLength(density)) return 1;
  return 0;
}

// True only when all three hold: PPD model number 10, duplex reported as 1 and a horizontal
// resolution of 1200.
bool driverDuplexModelFlag(ppd_file_t *ppd, const cups_page_header2_t *header, JobData *) {
  return ppd && ppd->model_number == 10 && RasterDuplex(header) == 1 &&
         header->HWResolution[0] == 1200;
}

short sendDriverDuplexCommad(JobData *) {
  char line[64];
  if (!putLine(line, sizeof(line), "%sON\n", "@PJL SET DXBACKSIDEFIRSTSENDMODE=")) return 1;
  if (!putLine(line, sizeof(line), "%sON\n", "@PJL SET PCLCONPULSORYFFIGNOREMODE=")) return 1;
  return 0;
}

static const char *renderModeLine() {
  return IsMonoOutput() ? "@PJL SET RENDERMODE=GRAYSCALE\n" : "@PJL SET RENDERMODE=COLOR\n";
}

// One row of an option table. The last row's value is null and is never compared, so it must stay
// last.
struct ValueLine {
  const char *value;
  const char *line;
};

// The line for a value; the last row is the default.
static const char *lineForValue(const char *value, const ValueLine *rows, size_t count) {
  for (size_t i = 0; value && i + 1 < count; i++)
    if (strcmp(value, rows[i].value) == 0) return rows[i].line;
  return rows[count - 1].line;
}

// The line for an option value.
static const char *lineFor(const char *keyword, const ValueLine *rows, size_t count) {
  return lineForValue(GetOption(keyword), rows, count);
}

static const ValueLine kQuality[] = {
    {"Draft", "@PJL SET PRINTQUALITY=DRAFT\n"},
    {"Fine", "@PJL SET PRINTQUALITY=HIGH\n"},
    {nullptr, "@PJL SET PRINTQUALITY=NORMAL\n"},
};

static const ValueLine kMediaType[] = {
    {"Glossy", "@PJL SET MEDIATYPE=GLOSSY\n"},
    {"Inkjet", "@PJL SET MEDIATYPE=INKJET\n"},
    {nullptr, "@PJL SET MEDIATYPE=REGULAR\n"},
};

// Standard media types and the KVMediaType choices they stand for.
static const struct {
  const char *ipp;
  const char *choice;
} kStandardMediaTypes[] = {
    {"stationery", "Plain"},
    {"photographic-glossy", "Glossy"},
    {"stationery-inkjet", "Inkjet"},
};

// A job's KVMediaType other than the PPD's default decides; else its
// MediaType other than the default (the option cupsd announces as
// media-type-supported, and dialogs set), else a standard media-type as it
// came, each where the PPD's KVMediaType offers the choice.
const char *MediaTypeChoice(ppd_file_t *ppd) {
  const char *value = GetOption("KVMediaType");
  ppd_option_t *option = ppd ? ppdFindOption(ppd, "KVMediaType") : nullptr;
  if (!option || (value && strcmp(value, option->defchoice) != 0)) return value;
  const char *scheduler = GetOption("MediaType");
  ppd_option_t *schedulerOption = ppdFindOption(ppd, "MediaType");
  if (scheduler && schedulerOption && strcmp(scheduler, schedulerOption->defchoice) != 0 &&
      ppdFindChoice(option, scheduler))
    return scheduler;
  const char *standard = GetOption("media-type");
  if (!standard) return value;
  for (const auto &row : kStandardMediaTypes)
    if (strcmp(standard, row.ipp) == 0 && ppdFindChoice(option, row.choice)) return row.choice;
  return value;
}

static const char kFixedSettings[] = "@PJL SET DUPLEX=OFF\n"
                                     "@PJL SET SOURCETRY=AUTO\n"
                                     "@PJL SET FIDELITY=TRUE\n"
                                     "@PJL SET JTTOPMARGIN=0\n"
                                     "@PJL SET JTBOTMARGIN=0\n"
                                     "@PJL SET JTLEFTMARGIN=0\n"
                                     "@PJL SET JTRIGHTMARGIN=0\n";
static_assert(sizeof(kFixedSettings) - 1 == 162, "fixed settings block");

// The language switch and the PWG Raster sync word (PWG 5102.4).
static const char kEnterPwg[] = "@PJL ENTER LANGUAGE = PWGRASTER\nRaS2";
static_assert(sizeof(kEnterPwg) - 1 == 36, "language switch");

short MBeginJob(cups_page_header2_t *header, ppd_file_t *ppd, JobData *sdata) {
  if (SetBandHeight(sdata, header)) return 1;
  if (!put(kUEL) || !put("@PJL\n")) return 1;
  if (StartJobLogFunc(LoginUserName(), LogJobName())) return 1;
  FunctionLock(ppd);
  if (!put(renderModeLine())) return 1;
  if (!put(lineFor("KVResolution", kQuality, sizeof(kQuality) / sizeof(kQuality[0])))) return 1;
  if (!put(lineForValue(MediaTypeChoice(ppd), kMediaType,
                        sizeof(kMediaType) / sizeof(kMediaType[0]))))
    return 1;
  if (GetDensityAdjustment(ppd)) return 1;

  const char *paper = header->cupsPageSizeName;
  char scratch[sizeof(header->cupsPageSizeName)];
  int border = 1;
  checkSendCUPSPaper(header->cupsPageSizeName, &paper, &border, scratch, sizeof(scratch));
  if (OutPrintf("@PJL SET PAPER=%s\n", paper) < static_cast<int>(16 + strlen(paper))) return 1;
  if (!put(border ? "@PJL SET BORDERLESS=OFF\n" : "@PJL SET BORDERLESS=ON\n")) return 1;

  const char *media = GetOption("media");
  if (media && strcmp(media, "Postcard") == 0)
    if (!put("@PJL SET MEDIATYPE=") || !put("THICK\n")) return 1;

  const char *pageSet = GetOption("page-set");
  if (pageSet && strcmp(pageSet, "even") == 0 && !put("@PJL SET MANUALDPX=BACK\n")) return 1;
  if (pageSet && strcmp(pageSet, "odd") == 0 && !put("@PJL SET MANUALDPX=FACE\n")) return 1;

  if (driverDuplexModelFlag(ppd, header, sdata)) sendDriverDuplexCommad(sdata);

  if (!put(kFixedSettings) || !put(kEnterPwg)) return 1;
  return 0;
}

// The first exit sequence ends the raster data so that the EOJ line is read as PJL; the last one
// closes the job.
short MEndJob() {
  if (!put(kUEL) || !put("@PJL\n")) return 1;
  EndJobLogFunc(LogJobName());
  if (!put(kUEL)) return 1;
  return 0;
}
