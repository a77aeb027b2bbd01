// The printers' icons (printer-icons, the web pages): drawn by the
// application at 48, 128 and 512 pixels, one set for colour models and one
// for the others, and handed to PAPPL as PNG data that lives as long as
// the process.
#pragma once

#include <pappl/pappl.h>

#include <string>

// The PNG icon, size pixels square, of a colour or a black-only model.
const std::string &AppPrinterIcon(int size, bool color);

// Sets the driver data's three icons (PAPPL's small, medium and large).
void AppSetPrinterIcons(pappl_pr_driver_data_t *data, bool color);
