// The job state record handed to every back-end operation.
#pragma once

#include <cstdint>

struct JobData {
  // Raster lines in one band: the first page's cupsHeight, set by BeginJob.
  int16_t bandHeight;
};

struct cups_page_header2_s;

// BeginJob's first step: the band height is the first page's height. A page
// taller than a band can count (32767 lines) is refused with an "ERROR: "
// line; returns 0 or 1.
short SetBandHeight(JobData *sdata, const cups_page_header2_s *header);
