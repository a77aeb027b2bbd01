// The printer application's driver callback, which makes a printer of a
// driver record (app/appmodels.h) with the job callbacks of app/appjob.h,
// and its identify callback, which writes to the device's panel.
#pragma once

#include <pappl/pappl.h>

#include <string>

// The driver callback (pappl_pr_driver_cb_t): fills the driver data from
// the PPD and adds the attributes PAPPL does not make itself.
bool AppDriverCallback(pappl_system_t *system, const char *driverName, const char *deviceUri,
                       const char *deviceId, pappl_pr_driver_data_t *data, ipp_t **attrs,
                       void *context);

// The identify callback (pappl_pr_identify_cb_t): "display" writes the
// message to the device's panel as its ready message (PJL RDYMSG), which
// stays until the device is reset or another job sets its own.
void AppIdentify(pappl_printer_t *printer, pappl_identify_actions_t actions, const char *message);

// The panel text of an identify message: printable ASCII without quotes or
// backslashes, cut to 32 characters; "Identify" when nothing is left.
std::string AppPanelText(const char *message);
