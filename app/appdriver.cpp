// Drivers built from the family's PPDs.
#include "app/appdriver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <vector>

#include "app/appjob.h"
#include "app/appsecurity.h"
#include "app/appstatus.h"
#include "job/model.h"

namespace {

// What one PPD gives the driver callback. The driver data points into
// these strings, so records are never freed or moved.
struct DriverRecord {
  std::string name;               // file name without ".ppd"
  std::string path;               // the PPD file
  std::string model;              // *ModelName
  std::string deviceId;           // IEEE 1284 device ID for auto-detection
  std::vector<std::string> media; // PWG names of the page sizes
  std::vector<std::string> types; // PWG media types of KVMediaType
};

// KVMediaType choices and the PWG media types they stand for.
struct TypeRow {
  const char *choice;
  const char *pwg;
};
const TypeRow kMediaTypes[] = {
    {"Plain", "stationery"},
    {"Glossy", "photographic-glossy"},
    {"Inkjet", "stationery-inkjet"},
};

// KVResolution choices by print-quality.
struct QualityRow {
  ipp_quality_t quality;
  const char *choice;
};
const QualityRow kQualities[] = {
    {IPP_QUALITY_DRAFT, "Draft"},
    {IPP_QUALITY_NORMAL, "Normal"},
    {IPP_QUALITY_HIGH, "Fine"},
};

const char kFullbleed[] = ".Fullbleed";

// printer-darkness-configured that leaves the device's density alone.
const int kNeutralConfiguredDarkness = 50;

} // namespace

static std::vector<std::unique_ptr<DriverRecord>> gRecords;
static std::vector<pappl_pr_driver_t> gDrivers;

const char *AppPpdDir() {
  const char *dir = getenv("KORVANE_PPD_DIR");
  return dir && *dir ? dir : KV_APP_PPD_DIR;
}

static bool isFullbleed(const char *name) {
  const size_t n = strlen(name), m = sizeof(kFullbleed) - 1;
  return n > m && strcmp(name + n - m, kFullbleed) == 0;
}

static int hundredthsMm(double points) {
  return static_cast<int>(lround(points * 2540.0 / 72.0));
}

// The PWG name of a PPD page size.
static std::string pwgName(const ppd_size_t &size) {
  std::string base = size.name;
  if (isFullbleed(size.name)) base.resize(base.size() - (sizeof(kFullbleed) - 1));
  const int width = hundredthsMm(size.width), length = hundredthsMm(size.length);
  // A name can stand for another size than the PPD's ("B4" is ISO B4 by
  // name, the PPD's B4 is JIS B4): the name counts only when the sizes agree
  // to within a point.
  pwg_media_t *pwg = pwgMediaForPPD(base.c_str());
  if (pwg && abs(pwg->width - width) <= 35 && abs(pwg->length - length) <= 35) return pwg->pwg;
  if ((pwg = pwgMediaForSize(width, length)) != nullptr) return pwg->pwg;
  return std::string();
}

static const char *attrValue(ppd_file_t *ppd, const char *name) {
  ppd_attr_t *attr = ppdFindAttr(ppd, name, nullptr);
  return attr && attr->value ? attr->value : nullptr;
}

static bool readRecord(const std::string &path, const std::string &name, DriverRecord *record) {
  ppd_file_t *ppd = ppdOpenFile(path.c_str());
  if (!ppd) return false;
  record->name = name;
  record->path = path;
  record->model = ppd->modelname ? ppd->modelname : name;
  // The model name is the PPD's own text: keep it out of the device ID's
  // field separators.
  std::string mdl = record->model;
  std::replace_if(
      mdl.begin(), mdl.end(), [](char c) { return c == ';' || c == ':'; }, ' ');
  record->deviceId = "MFG:Korvane;MDL:" + mdl + ";CMD:PJL,PWGRASTER;";
  // The PPD's own IEEE 1284 ID, as cupsd lists it, when it has one: the
  // same printer is then matched the same way by both.
  if (const char *id = attrValue(ppd, "1284DeviceID"))
    if (*id && !strpbrk(id, "\r\n")) record->deviceId = id;
  for (int i = 0; i < ppd->num_sizes; i++) {
    std::string pwg = pwgName(ppd->sizes[i]);
    if (!pwg.empty() &&
        std::find(record->media.begin(), record->media.end(), pwg) == record->media.end() &&
        record->media.size() < PAPPL_MAX_MEDIA)
      record->media.push_back(pwg);
  }
  if (ppd_option_t *option = ppdFindOption(ppd, "KVMediaType")) {
    for (int i = 0; i < option->num_choices; i++)
      for (const TypeRow &row : kMediaTypes)
        if (strcmp(option->choices[i].choice, row.choice) == 0 &&
            record->types.size() < PAPPL_MAX_TYPE)
          record->types.push_back(row.pwg);
  }
  ppdClose(ppd);
  return !record->media.empty();
}

int AppLoadDrivers(const char *dir, pappl_pr_driver_t **drivers) {
  if (gDrivers.empty()) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir)) {
      while (dirent *entry = readdir(d)) {
        std::string file = entry->d_name;
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".ppd") == 0)
          names.push_back(file.substr(0, file.size() - 4));
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      auto record = std::make_unique<DriverRecord>();
      if (readRecord(std::string(dir) + "/" + name + ".ppd", name, record.get()))
        gRecords.push_back(std::move(record));
    }
    for (const auto &record : gRecords)
      gDrivers.push_back(pappl_pr_driver_t{record->name.c_str(), record->model.c_str(),
                                           record->deviceId.c_str(), record.get()});
  }
  *drivers = gDrivers.data();
  return static_cast<int>(gDrivers.size());
}

static const DriverRecord *findRecord(const char *driverName) {
  for (const auto &record : gRecords)
    if (driverName && record->name == driverName) return record.get();
  return nullptr;
}

const char *AppDriverPpdPath(const char *driverName) {
  const DriverRecord *record = findRecord(driverName);
  return record ? record->path.c_str() : nullptr;
}

ppd_size_t *AppFindPageSize(ppd_file_t *ppd, double width, double length, bool borderless) {
  ppd_size_t *plain = nullptr, *bleed = nullptr;
  for (int i = 0; i < ppd->num_sizes; i++) {
    ppd_size_t *size = ppd->sizes + i;
    // Raster producers round the size to whole points either way.
    if (fabs(size->width - width) > 1.5 || fabs(size->length - length) > 1.5) continue;
    if (isFullbleed(size->name)) {
      if (!bleed) bleed = size;
    } else if (!plain) {
      plain = size;
    }
  }
  if (borderless && bleed) return bleed;
  return plain ? plain : bleed;
}

static const char *defaultChoice(ppd_file_t *ppd, const char *option) {
  ppd_option_t *o = ppdFindOption(ppd, option);
  return o && o->num_choices > 0 ? o->defchoice : nullptr;
}

static bool hasChoice(ppd_file_t *ppd, const char *option, const char *choice) {
  return ppdFindChoice(ppdFindOption(ppd, option), choice) != nullptr;
}

// The PPD's resolutions in dpi, ascending, and its default.
static void resolutions(ppd_file_t *ppd, std::vector<int> *list, int *byDefault) {
  if (ppd_option_t *option = ppdFindOption(ppd, "Resolution")) {
    for (int i = 0; i < option->num_choices; i++)
      if (int dpi = atoi(option->choices[i].choice)) list->push_back(dpi);
  }
  const char *def = defaultChoice(ppd, "Resolution");
  if (!def) def = attrValue(ppd, "DefaultResolution");
  *byDefault = def ? atoi(def) : 0;
  if (*byDefault <= 0) *byDefault = 600;
  if (std::find(list->begin(), list->end(), *byDefault) == list->end()) list->push_back(*byDefault);
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
  if (list->size() > PAPPL_MAX_RESOLUTION) list->resize(PAPPL_MAX_RESOLUTION);
}

// The density range of the PPD's custom density option; false without one.
static bool densityRange(ppd_file_t *ppd, int *minimum, int *maximum) {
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

static void fillMediaCol(ppd_size_t *size, const pappl_pr_driver_data_t *data, const char *type,
                         pappl_media_col_t *col) {
  memset(col, 0, sizeof(*col));
  std::string pwg = pwgName(*size);
  strncpy(col->size_name, pwg.c_str(), sizeof(col->size_name) - 1);
  // PAPPL matches ready media against its size table by the PWG sizes.
  pwg_media_t *media = pwgMediaForPWG(pwg.c_str());
  col->size_width = media ? media->width : hundredthsMm(size->width);
  col->size_length = media ? media->length : hundredthsMm(size->length);
  if (!isFullbleed(size->name)) {
    col->left_margin = col->right_margin = data->left_right;
    col->top_margin = col->bottom_margin = data->bottom_top;
  }
  strncpy(col->source, "auto", sizeof(col->source) - 1);
  strncpy(col->type, type, sizeof(col->type) - 1);
}

bool AppDriverCallback(pappl_system_t *system, const char *driverName, const char *deviceUri,
                       const char *, pappl_pr_driver_data_t *data, ipp_t **attrs, void *) {
  // Every way to make a printer (Create-Printer, the Add Printer form, the
  // add sub-command, the state file at start) comes through here with the
  // device URI; PAPPL's file:// scheme would write wherever the server may.
  if (!AppDeviceUriAllowed(deviceUri)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR,
             "Device URI '%s' refused: only socket, usb, snmp and dnssd devices are allowed.",
             deviceUri ? deviceUri : "");
    return false;
  }
  const DriverRecord *record = findRecord(driverName);
  if (!record) return false;
  ppd_file_t *ppd = ppdOpenFile(record->path.c_str());
  if (!ppd) return false;

  data->extension = const_cast<DriverRecord *>(record);
  data->rstartjob_cb = AppStartJob;
  data->rstartpage_cb = AppStartPage;
  data->rwriteline_cb = AppWriteLine;
  data->rendpage_cb = AppEndPage;
  data->rendjob_cb = AppEndJob;
  data->printfile_cb = AppPrintFile;
  data->testpage_cb = AppTestPage;
  data->status_cb = AppStatusPrinterStatus;
  // The devices have a panel that PJL can write to.
  data->identify_cb = AppIdentify;
  data->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  data->identify_default = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  data->format = kAppDeviceFormat;

  strncpy(data->make_and_model, record->model.c_str(), sizeof(data->make_and_model) - 1);
  const char *throughput = attrValue(ppd, "Throughput");
  data->ppm = throughput ? std::max(1, atoi(throughput)) : 10;
  data->kind = PAPPL_KIND_DOCUMENT | PAPPL_KIND_ENVELOPE | PAPPL_KIND_PHOTO | PAPPL_KIND_POSTCARD;

  // Colour: the device kind decides what can be asked for; the PPD's
  // KVMonoColor default is the printer's default.
  const bool color = GetModelType(ppd) == 4 && hasChoice(ppd, "KVMonoColor", "FullColor");
  if (color) {
    data->color_supported =
        PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
    const char *def = defaultChoice(ppd, "KVMonoColor");
    data->color_default =
        def && strcmp(def, "Mono") == 0 ? PAPPL_COLOR_MODE_MONOCHROME : PAPPL_COLOR_MODE_COLOR;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SRGB_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    data->ppm_color = data->ppm;
  } else {
    data->color_supported = PAPPL_COLOR_MODE_MONOCHROME;
    data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  }
  data->content_default = PAPPL_CONTENT_AUTO;
  data->scaling_default = PAPPL_SCALING_AUTO;
  data->orient_default = IPP_ORIENT_PORTRAIT;

  data->quality_default = IPP_QUALITY_NORMAL;
  if (const char *def = defaultChoice(ppd, "KVResolution"))
    for (const QualityRow &row : kQualities)
      if (strcmp(def, row.choice) == 0) data->quality_default = row.quality;

  std::vector<int> dpis;
  int dpiDefault;
  resolutions(ppd, &dpis, &dpiDefault);
  data->num_resolution = static_cast<int>(dpis.size());
  for (size_t i = 0; i < dpis.size(); i++)
    data->x_resolution[i] = data->y_resolution[i] = dpis[i];
  data->x_default = data->y_default = dpiDefault;

  // One-sided only, for every model: the print back-end always sets the
  // device's DUPLEX=OFF (a PPD's Duplex choice only changes the order in
  // which an ink model takes the sides), so two-sided would be a promise
  // the paper does not keep.
  data->duplex = PAPPL_DUPLEX_NONE;
  data->sides_supported = PAPPL_SIDES_ONE_SIDED;
  data->sides_default = PAPPL_SIDES_ONE_SIDED;

  // Margins: PAPPL has one pair for all sizes; the PPD's default size
  // gives them. Its ".Fullbleed" sizes are the borderless forms.
  ppdMarkDefaults(ppd);
  ppd_size_t *defSize = ppdPageSize(ppd, nullptr);
  if (!defSize) defSize = ppd->sizes;
  data->left_right = hundredthsMm(std::max(defSize->left, defSize->width - defSize->right));
  data->bottom_top = hundredthsMm(std::max(defSize->bottom, defSize->length - defSize->top));
  data->borderless = false;
  for (int i = 0; i < ppd->num_sizes; i++)
    if (isFullbleed(ppd->sizes[i].name)) data->borderless = true;
  data->num_media = static_cast<int>(record->media.size());
  for (size_t i = 0; i < record->media.size(); i++)
    data->media[i] = record->media[i].c_str();

  // PAPPL 1.3 leaves the printer's attributes incomplete with an empty
  // default media type, so a PPD without KVMediaType still gets one.
  static const char kStationery[] = "stationery";
  if (record->types.empty()) {
    data->num_type = 1;
    data->type[0] = kStationery;
  } else {
    data->num_type = static_cast<int>(record->types.size());
    for (size_t i = 0; i < record->types.size(); i++)
      data->type[i] = record->types[i].c_str();
  }
  const char *typeDefault = data->type[0];
  if (const char *def = defaultChoice(ppd, "KVMediaType"))
    for (const TypeRow &row : kMediaTypes)
      if (strcmp(def, row.choice) == 0) typeDefault = row.pwg;

  static const char kAuto[] = "auto";
  data->num_source = 1;
  data->source[0] = kAuto;
  fillMediaCol(defSize, data, typeDefault, &data->media_default);
  data->media_ready[0] = data->media_default;

  int dmin, dmax;
  if (densityRange(ppd, &dmin, &dmax)) {
    data->darkness_supported = dmax - dmin + 1;
    data->darkness_default = 0;
    data->darkness_configured = kNeutralConfiguredDarkness;
  }
  // The device reports its supplies (Printer MIB): PAPPL serves their web
  // page only when the driver says so.
  data->has_supplies = true;

  // PWG 5100.14 attributes PAPPL 1.3 does not make.
  ipp_t *extra = ippNew();
  // The fax models take the destination of a fax job in "phone", the job
  // attribute CUPS's fax queues use; a job without one prints.
  const bool fax = ppdFindChoice(ppdFindOption(ppd, "KVOutput"), "Facsimile") != nullptr;
  if (fax) {
    static const char kPhone[] = "phone";
    data->num_vendor = 1;
    data->vendor[0] = kPhone;
    ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_TEXT, "phone-default", nullptr, "");
  }
  ippAddBoolean(extra, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
  static const char *const kOverrides[] = {"document-number", "pages"};
  ippAddStrings(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "overrides-supported", 2, nullptr,
                kOverrides);
  ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr,
               "auto");
  ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr,
               "auto");
  // PAPPL names the back side's orientation only for duplex printers; IPP
  // Everywhere wants it from every PWG raster printer.
  ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "pwg-raster-document-sheet-back", nullptr,
               "normal");
  *attrs = extra;

  ppdClose(ppd);
  return true;
}

// The text for the panel: printable ASCII without quotes (it goes into a
// quoted PJL value), at most kPanelText characters.
std::string AppPanelText(const char *message) {
  constexpr size_t kPanelText = 32;
  std::string text;
  for (const char *p = message ? message : ""; *p && text.size() < kPanelText; p++)
    if (*p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\') text.push_back(*p);
  return text.empty() ? std::string("Identify") : text;
}

void AppIdentify(pappl_printer_t *printer, pappl_identify_actions_t actions, const char *message) {
  if (!(actions & PAPPL_IDENTIFY_ACTIONS_DISPLAY)) return;
  // A printer that is printing keeps its device; its panel shows the job.
  pappl_device_t *device = papplPrinterOpenDevice(printer);
  if (!device) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO,
                    "Identify: the device cannot be opened (printing, or not reachable).");
    return;
  }
  const std::string block =
      "\x1b%-12345X@PJL\r\n@PJL RDYMSG DISPLAY = \"" + AppPanelText(message) + "\"\r\n\x1b%-12345X";
  if (papplDeviceWrite(device, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Identify: unable to write to the device.");
  papplDeviceFlush(device);
  papplPrinterCloseDevice(printer);
}

// The darkness a job prints at (-100..100): its print-darkness (or the
// printer's print-darkness-default) on top of printer-darkness-configured,
// whose 0..100 has the device's own density at 50.
static int effectiveDarkness(const pappl_pr_options_t *options) {
  const int configured = std::max(0, std::min(100, options->darkness_configured));
  return std::max(
      -100, std::min(100, options->print_darkness + 2 * (configured - kNeutralConfiguredDarkness)));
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
  if (hasChoice(ppd, "KVMonoColor", mode)) add("KVMonoColor", mode);
  for (const QualityRow &row : kQualities)
    if (row.quality == options->print_quality && hasChoice(ppd, "KVResolution", row.choice))
      add("KVResolution", row.choice);
  for (const TypeRow &row : kMediaTypes)
    if (strcmp(options->media.type, row.pwg) == 0 && hasChoice(ppd, "KVMediaType", row.choice))
      add("KVMediaType", row.choice);
  int dmin, dmax;
  // With neither the job nor the printer's settings asking for a darkness
  // the PPD's "Printer Default" stands, as in the filter without options.
  const bool printerDarkness =
      options->print_darkness != 0 || options->darkness_configured != kNeutralConfiguredDarkness;
  if ((explicitDarkness || printerDarkness) && densityRange(ppd, &dmin, &dmax)) {
    char value[16];
    snprintf(value, sizeof(value), "%d", densityFor(effectiveDarkness(options), dmin, dmax));
    add("com.korvane.print.PrintSettings.densitymode", value);
  }
  return text;
}
