// The resolution of PAPPL's own raster (images): at normal quality the
// printer's printer-resolution-default (the PPD's default resolution until
// an administrator changes it), where PAPPL 1.3 takes the middle of the
// supported list (1200 dpi on the ink models, whose PPDs default to 600).
#pragma once

#include <pappl/pappl.h>

// Sets the options' resolution to x by y dpi and makes their raster header
// describe the same page at it. False, changing nothing, for an unusable
// resolution or a raster type the header cannot be made for.
bool AppSetJobResolution(pappl_pr_options_t *options, int x, int y);
