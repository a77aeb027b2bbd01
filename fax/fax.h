// Fax back-end: a PJL job in the device's fax command language with
// ITU-T T.4 Modified Huffman pages.
#pragma once

#include <cstdint>
#include <ctime>

#include <cups/ppd.h>
#include <cups/raster.h>

#include "fax/faxwidth.h"
#include "job/jobdata.h"

// Back-end table entries.
short MBeginJob_FAX(cups_page_header2_t *header, ppd_file_t *ppd, JobData *sdata);
short MEndJob_FAX();
short MBeginPage_FAX(cups_page_header2_t *header, JobData *sdata, int page);
short MEndPage_FAX(cups_page_header2_t *header, JobData *sdata);
short MSendBandData_FAX(cups_page_header2_t *header, JobData *sdata);

// "%02d/%02d/%04d(%02d:%02d:%02d)" of t in local time (static buffer).
const char *GetDateTime_FAX(time_t t);

// 0 when the fax pages can be made from the raster of `header`: one-bit or
// 8-bit black or gray with pixels of one sample, 24-bit RGB chunked or 8-bit
// RGB banded, and lines that hold at least one pixel of a non-zero width.
// Else 1, after an "ERROR: " line.
short CheckRaster_FAX(const cups_page_header2_t *header);

// Forgets a band still waiting to be sent and the page it belongs to (a job
// starts or ends).
void ResetPages_FAX();

// The page record of the page being sent: its one block holds the coded
// data, the line buffer and the fax page.
struct FaxComp {
  uint64_t lLineBufSize;   // bytes of a one-bit line of the page, rounded up to 4
  unsigned char *pLineBuf; // the line buffer, inside the block
  int16_t nCopyBytes;      // bytes placed on each fax line
  unsigned char *pPageBuf; // the coded data, inside the block
  int64_t lDataCnt;        // bytes of coded data at pPageBuf, set by the coder
};

// Writes the coded page of `record` (lDataCnt bytes at pPageBuf) in one
// write: the WIDTH command for wide faxes, then PUTDATA with the data and
// its closing bracket. The block holds 48 bytes in front of pPageBuf and 2
// behind the data, where the commands are put. 0, or 1 when the write fell
// short.
short SendPage_FAX(const FaxComp *record);
