// Model detection and the back-end table.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include "filter/jobdata.h"

// Language codes.
enum : int {
  kLanguageNone = 0,
  kLanguageMono = 3,  // print job, monochrome device
  kLanguageColor = 4, // print job, colour device
  kLanguageFax = 10,  // fax job
};

struct FunTable {
  short (*BeginJob)(cups_page_header2_t *header, ppd_file_t *ppd, JobData *sdata);
  short (*EndJob)();
  short (*BeginPage)(cups_page_header2_t *header, JobData *sdata, int page);
  short (*EndPage)(cups_page_header2_t *header, JobData *sdata);
  short (*SendBandData)(cups_page_header2_t *header, JobData *sdata);
};

// 3 monochrome ("DefaultColorSpace" contains "Gray"), 4 colour, 0 none.
short GetModelType(ppd_file_t *ppd);
// Sets the language code; 0 when the PPD gives no usable model, else 1.
short GetModel(ppd_file_t *ppd);
int ModelLanguage();
// Fills the table from the language code; 1 when the code names no
// back-end.
short SetFunctionTable();
void ResetFunctionTable();
// The table; slots are null until SetFunctionTable and after
// ResetFunctionTable.
const FunTable &FunctionTable();
