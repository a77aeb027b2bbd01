// Print back-end: one PJL job carrying PWG Raster (PWG 5102.4).
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include "job/jobdata.h"

// Back-end table entries.
short MBeginJob(cups_page_header2_t *header, ppd_file_t *ppd, JobData *sdata);
short MEndJob();
short MBeginPage(cups_page_header2_t *header, JobData *sdata, int page);
short MEndPage(cups_page_header2_t *header, JobData *sdata);
short MSendBandData(cups_page_header2_t *header, JobData *sdata);

// Prologue pieces (each returns 0, or 1 on a short write).
short StartJobLogFunc(const char *user, const char *title);
short EndJobLogFunc(const char *title);
short FunctionLock(ppd_file_t *ppd);
short GetDensityAdjustment(ppd_file_t *ppd);
// The job's KVMediaType choice (null when neither the job nor the PPD has one).
const char *MediaTypeChoice(ppd_file_t *ppd);
bool driverDuplexModelFlag(ppd_file_t *ppd, const cups_page_header2_t *header, JobData *sdata);
short sendDriverDuplexCommad(JobData *sdata);

// True when the job asks for monochrome output (KVMonoColor "Mono").
bool IsMonoOutput();
