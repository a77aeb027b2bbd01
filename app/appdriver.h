// Drivers of the printer application: one per PPD of the model family,
// read at start from the PPD folder, and the mapping from a job's IPP
// attributes onto the job settings the print back-end reads.
#pragma once

#include <cups/ppd.h>
#include <pappl/pappl.h>

#include <string>

// The PPD folder: $KORVANE_PPD_DIR, else the build's default.
const char *AppPpdDir();

// Reads every *.ppd of the folder; returns how many drivers there are.
// *drivers stays valid for the life of the process.
int AppLoadDrivers(const char *dir, pappl_pr_driver_t **drivers);

// The PPD file of a driver, or null for an unknown name.
const char *AppDriverPpdPath(const char *driverName);

// The driver callback (pappl_pr_driver_cb_t): fills the driver data from
// the PPD and adds the attributes PAPPL does not make itself.
bool AppDriverCallback(pappl_system_t *system, const char *driverName, const char *deviceUri,
                       const char *deviceId, pappl_pr_driver_data_t *data, ipp_t **attrs,
                       void *context);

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

// The identify callback (pappl_pr_identify_cb_t): "display" writes the
// message to the device's panel as its ready message (PJL RDYMSG), which
// stays until the device is reset or another job sets its own.
void AppIdentify(pappl_printer_t *printer, pappl_identify_actions_t actions, const char *message);

// The panel text of an identify message: printable ASCII without quotes or
// backslashes, cut to 32 characters; "Identify" when nothing is left.
std::string AppPanelText(const char *message);
