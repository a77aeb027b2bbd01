// The back-end table: the print or fax operations the job loop calls.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include "job/jobdata.h"

struct FunTable {
  short (*BeginJob)(cups_page_header2_t *header, ppd_file_t *ppd, JobData *sdata);
  short (*EndJob)();
  short (*BeginPage)(cups_page_header2_t *header, JobData *sdata, int page);
  short (*EndPage)(cups_page_header2_t *header, JobData *sdata);
  short (*SendBandData)(cups_page_header2_t *header, JobData *sdata);
};

// Fills the table from the language code (job/model.h); 1 when the code
// names no back-end.
short SetFunctionTable();
void ResetFunctionTable();
// The table; slots are null until SetFunctionTable and after
// ResetFunctionTable.
const FunTable &FunctionTable();
