// Filter entry and job loop.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>
#include <cstddef>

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

// Installs the job's safe-point action (pending cancel, due status poll)
// and its cancel action, so the reads and writes of a job act on SIGTERM.
void SetJobSafePoints();

// Opens a raster stream on fd whose reads pass the safe point, so that a
// cancel request is acted on while the filter waits for raster data.
cups_raster_t *OpenRasterInput(int fd);

// The same for raster made in memory (the command filter's pages): reads
// pass the safe point too. The data must outlive the stream; one memory
// stream is open at a time.
cups_raster_t *OpenRasterMemory(const void *data, size_t size);

// Opens $PPD and sets up the job on it: the paper list, the job's options,
// the PPD GetOption falls back to. Null when $PPD cannot be opened; the
// caller says so in its own words.
ppd_file_t *OpenJobPpd(const char *options);

// Undoes OpenJobPpd.
void CloseJobPpd(ppd_file_t *ppd);

// The last check of a job: flushes the output and, when the data did not all
// reach the device, says so and returns 1; else returns status.
short FinishJobOutput(short status);
