/*
 * Sizes the band to hold a whole page.
 */
#include "job/jobdata.h"

#include <cstdio>
#include <cups/raster.h>

short SetBandHeight(JobData *sdata, const cups_page_header2_t *header) {
  // 32767 is the int16_t maximum; 32768 would be cast to -32768.
  if (header->cupsHeight > 32767) {
    fprintf(stderr, "ERROR: The page is too tall: %u lines, at most 32767 are supported.\n",
            header->cupsHeight);
    return 1;
  }
  sdata->bandHeight = static_cast<int16_t>(header->cupsHeight);
  return 0;
}
