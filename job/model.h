// The job's model record: the language code that decides between a print
// job (mono or colour) and a fax job.
#pragma once

#include <string>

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
// A device with the KVOutput option takes a fax job when the print
// dialog's output is "Facsimile" with a number of its own, or when
// StandardFaxNumber gives a number.
short GetModel(ppd_file_t *ppd);
// On a fax queue (the PPD's *cupsFax: True) whose job carries none of the
// print dialog's numbers: faxPrefix, then phone, as the scheduler passes
// them (also for a destination-uris tel: URI and its pre-dial-string),
// cleaned to dialable characters. Empty when there is no such number.
std::string StandardFaxNumber(ppd_file_t *ppd);
// True when that phone (or its faxPrefix) is given but is no dial string:
// it holds a letter, a bracket or a control character. Such a job is a fax
// job that the fax prologue refuses ("The fax number is not valid.").
bool StandardFaxNumberRefused(ppd_file_t *ppd);
// A usable fax destination from the print dialog: present, not empty and
// not the placeholder "NULL". GetModel and the fax prologue share it, so
// that a number that makes the job a fax job is also one the prologue
// dials.
bool IsFaxNumber(const char *value);
int ModelLanguage();
