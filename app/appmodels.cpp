// The driver records, read from the family's PPDs.
#include "app/appmodels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>

#include "app/appoptions.h"

static std::vector<std::unique_ptr<AppDriverRecord>> gRecords;
static std::vector<pappl_pr_driver_t> gDrivers;

const char *AppPpdDir() {
  const char *dir = getenv("KORVANE_PPD_DIR");
  return dir && *dir ? dir : KV_APP_PPD_DIR;
}

int AppHundredthsMm(double points) {
  return static_cast<int>(lround(points * 2540.0 / 72.0));
}

std::string AppPwgSizeName(const ppd_size_t &size) {
  std::string base = size.name;
  if (AppIsFullbleed(size.name)) base.resize(base.size() - (sizeof(kAppFullbleed) - 1));
  const int width = AppHundredthsMm(size.width), length = AppHundredthsMm(size.length);
  // A name can stand for another size than the PPD's ("B4" is ISO B4 by
  // name, the PPD's B4 is JIS B4): the name counts only when the sizes agree
  // to within a point.
  pwg_media_t *pwg = pwgMediaForPPD(base.c_str());
  if (pwg && abs(pwg->width - width) <= 35 && abs(pwg->length - length) <= 35) return pwg->pwg;
  if ((pwg = pwgMediaForSize(width, length)) != nullptr) return pwg->pwg;
  return std::string();
}

const char *AppPpdAttrValue(ppd_file_t *ppd, const char *name) {
  ppd_attr_t *attr = ppdFindAttr(ppd, name, nullptr);
  return attr && attr->value ? attr->value : nullptr;
}

static bool readRecord(const std::string &path, const std::string &name, AppDriverRecord *record) {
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
  if (const char *id = AppPpdAttrValue(ppd, "1284DeviceID"))
    if (*id && !strpbrk(id, "\r\n")) record->deviceId = id;
  for (int i = 0; i < ppd->num_sizes; i++) {
    std::string pwg = AppPwgSizeName(ppd->sizes[i]);
    if (!pwg.empty() &&
        std::find(record->media.begin(), record->media.end(), pwg) == record->media.end() &&
        record->media.size() < PAPPL_MAX_MEDIA)
      record->media.push_back(pwg);
  }
  if (ppd_option_t *option = ppdFindOption(ppd, "KVMediaType")) {
    for (int i = 0; i < option->num_choices; i++)
      for (const AppMediaTypeRow &row : kAppMediaTypes)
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
      auto record = std::make_unique<AppDriverRecord>();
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

const AppDriverRecord *AppFindDriver(const char *driverName) {
  for (const auto &record : gRecords)
    if (driverName && record->name == driverName) return record.get();
  return nullptr;
}

const char *AppDriverPpdPath(const char *driverName) {
  const AppDriverRecord *record = AppFindDriver(driverName);
  return record ? record->path.c_str() : nullptr;
}
