// The printer application's drivers: one per PPD of the model family, read
// once at start from the PPD folder. The driver callback makes printers of
// these records; a job finds its PPD through its printer's driver name.
#pragma once

#include <cups/ppd.h>
#include <pappl/pappl.h>

#include <string>
#include <vector>

// What one PPD gives the driver callback. The driver data points into
// these strings, so records are never freed or moved.
struct AppDriverRecord {
  std::string name;               // file name without ".ppd"
  std::string path;               // the PPD file
  std::string model;              // *ModelName
  std::string deviceId;           // IEEE 1284 device ID for auto-detection
  std::vector<std::string> media; // PWG names of the page sizes
  std::vector<std::string> types; // PWG media types of KVMediaType
};

// The PPD folder: $KORVANE_PPD_DIR, else the build's default.
const char *AppPpdDir();

// Reads every *.ppd of the folder; returns how many drivers there are.
// *drivers stays valid for the life of the process.
int AppLoadDrivers(const char *dir, pappl_pr_driver_t **drivers);

// The record of a driver, or null for an unknown name.
const AppDriverRecord *AppFindDriver(const char *driverName);

// The PPD file of a driver, or null for an unknown name.
const char *AppDriverPpdPath(const char *driverName);

// The PWG name of a PPD page size (a borderless size has its plain size's
// name); empty when PWG has no size for it.
std::string AppPwgSizeName(const ppd_size_t &size);

// Points in the hundredths of millimetres IPP gives sizes in.
int AppHundredthsMm(double points);

// The value of a PPD's main keyword, or null.
const char *AppPpdAttrValue(ppd_file_t *ppd, const char *name);
