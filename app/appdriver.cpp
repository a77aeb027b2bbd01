// Drivers built from the family's PPDs.
#include "app/appdriver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/appicons.h"
#include "app/appjob.h"
#include "app/appmodels.h"
#include "app/appoptions.h"
#include "app/appsecurity.h"
#include "app/appstatus.h"
#include "job/model.h"

// The PPD's resolutions in dpi, ascending, and its default.
static void resolutions(ppd_file_t *ppd, std::vector<int> *list, int *byDefault) {
  if (ppd_option_t *option = ppdFindOption(ppd, "Resolution")) {
    for (int i = 0; i < option->num_choices; i++)
      if (int dpi = atoi(option->choices[i].choice)) list->push_back(dpi);
  }
  const char *def = AppDefaultChoice(ppd, "Resolution");
  if (!def) def = AppPpdAttrValue(ppd, "DefaultResolution");
  *byDefault = def ? atoi(def) : 0;
  if (*byDefault <= 0) *byDefault = 600;
  if (std::find(list->begin(), list->end(), *byDefault) == list->end()) list->push_back(*byDefault);
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
  if (list->size() > PAPPL_MAX_RESOLUTION) list->resize(PAPPL_MAX_RESOLUTION);
}

static void fillMediaCol(ppd_size_t *size, const pappl_pr_driver_data_t *data, const char *type,
                         pappl_media_col_t *col) {
  memset(col, 0, sizeof(*col));
  std::string pwg = AppPwgSizeName(*size);
  strncpy(col->size_name, pwg.c_str(), sizeof(col->size_name) - 1);
  // PAPPL matches ready media against its size table by the PWG sizes.
  pwg_media_t *media = pwgMediaForPWG(pwg.c_str());
  col->size_width = media ? media->width : AppHundredthsMm(size->width);
  col->size_length = media ? media->length : AppHundredthsMm(size->length);
  if (!AppIsFullbleed(size->name)) {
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
  const AppDriverRecord *record = AppFindDriver(driverName);
  if (!record) return false;
  ppd_file_t *ppd = ppdOpenFile(record->path.c_str());
  if (!ppd) return false;

  data->extension = const_cast<AppDriverRecord *>(record);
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
  const char *throughput = AppPpdAttrValue(ppd, "Throughput");
  data->ppm = throughput ? std::max(1, atoi(throughput)) : 10;
  data->kind = PAPPL_KIND_DOCUMENT | PAPPL_KIND_ENVELOPE | PAPPL_KIND_PHOTO | PAPPL_KIND_POSTCARD;

  // Colour: the device kind decides what can be asked for; the PPD's
  // KVMonoColor default is the printer's default.
  const bool color = GetModelType(ppd) == 4 && AppHasChoice(ppd, "KVMonoColor", "FullColor");
  if (color) {
    data->color_supported =
        PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
    const char *def = AppDefaultChoice(ppd, "KVMonoColor");
    data->color_default =
        def && strcmp(def, "Mono") == 0 ? PAPPL_COLOR_MODE_MONOCHROME : PAPPL_COLOR_MODE_COLOR;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SRGB_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    data->ppm_color = data->ppm;
  } else {
    data->color_supported = PAPPL_COLOR_MODE_MONOCHROME;
    data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  }
  AppSetPrinterIcons(data, color);
  data->content_default = PAPPL_CONTENT_AUTO;
  data->scaling_default = PAPPL_SCALING_AUTO;
  data->orient_default = IPP_ORIENT_PORTRAIT;

  data->quality_default = IPP_QUALITY_NORMAL;
  if (const char *def = AppDefaultChoice(ppd, "KVResolution"))
    for (const AppQualityRow &row : kAppQualities)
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
  data->left_right = AppHundredthsMm(std::max(defSize->left, defSize->width - defSize->right));
  data->bottom_top = AppHundredthsMm(std::max(defSize->bottom, defSize->length - defSize->top));
  data->borderless = false;
  for (int i = 0; i < ppd->num_sizes; i++)
    if (AppIsFullbleed(ppd->sizes[i].name)) data->borderless = true;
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
  if (const char *def = AppDefaultChoice(ppd, "KVMediaType"))
    for (const AppMediaTypeRow &row : kAppMediaTypes)
      if (strcmp(def, row.choice) == 0) typeDefault = row.pwg;

  static const char kAuto[] = "auto";
  data->num_source = 1;
  data->source[0] = kAuto;
  fillMediaCol(defSize, data, typeDefault, &data->media_default);
  data->media_ready[0] = data->media_default;

  int dmin, dmax;
  if (AppDensityRange(ppd, &dmin, &dmax)) {
    data->darkness_supported = dmax - dmin + 1;
    data->darkness_default = 0;
    data->darkness_configured = kAppNeutralConfiguredDarkness;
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
