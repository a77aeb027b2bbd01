// Filter entry and job loop.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include "job/jobdata.h"

// The whole filter: returns the process exit status.
int FilterMain(int argc, char *argv[]);

// The start of every filter process: unbuffered standard error, SIGPIPE
// ignored, the message language, the argument check and the job names.
// False, after the error line, when the arguments are wrong.
bool FilterStartup(int argc, char *argv[]);

void setupLanguage();
short SendRasterDoc(cups_raster_t *raster, ppd_file_t *ppd);
short BeginPageData(ppd_file_t *ppd, cups_page_header2_t *header, int page, JobData *sdata);
short SendPageData(cups_raster_t *raster, ppd_file_t *ppd, cups_page_header2_t *header, int page,
                   JobData *sdata);
short EndPageData(cups_page_header2_t *header, JobData *sdata);

// Print pages are read through the streaming band path (printer/pwgstream.h)
// unless this is switched off; the whole-band path writes the same bytes.
void SetBandStreaming(bool on);

// The cancel sequence. Runs at a safe point after SIGTERM arrived during a
// page; does not return (exit status 0).
[[noreturn]] void CancelJob(int signal);

// Opens a raster stream on fd whose reads pass the safe point, so that a
// cancel request is acted on while the filter waits for raster data.
cups_raster_t *OpenRasterInput(int fd);
