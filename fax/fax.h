// Fax back-end: a PJL job in the device's fax command language with
// ITU-T T.4 Modified Huffman pages.
#pragma once

#include <cstdint>
#include <ctime>

#include <cups/ppd.h>
#include <cups/raster.h>

#include "filter/jobdata.h"

short MBeginJob_FAX(cups_page_header2_t *header, ppd_file_t *ppd, JobData *sdata);
short MEndJob_FAX();
short MBeginPage_FAX(cups_page_header2_t *header, JobData *sdata, int page);
short MEndPage_FAX(cups_page_header2_t *header, JobData *sdata);
short MSendBandData_FAX(cups_page_header2_t *header, JobData *sdata);

// "%02d/%02d/%04d(%02d:%02d:%02d)" of t in local time (static buffer).
const char *GetDateTime_FAX(time_t t);
