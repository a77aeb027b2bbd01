// The job's fax line width: fixed by the job prologue from the first page,
// read by the page pipeline for every page of the job.
#pragma once

#include <cups/raster.h>

// The job's fax line in pixels (1728, 2048 or 2432) and in bytes, fixed by
// MBeginJob_FAX from the first page; 1728 until then.
short FaxLineWidth();
short FaxLineBytes();

// Fixes the line for a job whose first page is `header`: 1728 pixels unless
// the model takes the wide lines (`wideLines`), else the narrowest line
// whose page size holds the page.
void SetFaxLineWidth(const cups_page_header2_t *header, bool wideLines);
