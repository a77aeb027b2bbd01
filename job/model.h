// The job's model record: the language code that decides between a print
// job (mono or colour) and a fax job.
#pragma once

#include <cups/ppd.h>

// Language codes.
enum : int {
  kLanguageNone = 0,
  kLanguageMono = 3,  // print job, monochrome device
  kLanguageColor = 4, // print job, colour device
  kLanguageFax = 10,  // fax job
};

// 3 monochrome ("DefaultColorSpace" contains "Gray"), 4 colour, 0 none.
short GetModelType(ppd_file_t *ppd);
// Sets the language code; 0 when the PPD gives no usable model, else 1.
short GetModel(ppd_file_t *ppd);
int ModelLanguage();
