// Printing in the printer application: PAPPL's raster callbacks feed each
// job's own filter process (app/appfilter.h), which writes the device data.
//
// Jobs on different printers run side by side: all of a job's state is
// its own (papplJobSetData). Each callback is safe to call again: a job
// that has ended (or never started) gets false from the page callbacks,
// and a second end returns the first end's result.
#pragma once

#include <cups/ppd.h>
#include <pappl/pappl.h>

#include <string>

// The device's own data format: a job in it goes to the device unchanged.
extern const char kAppDeviceFormat[];

bool AppStartJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);
bool AppStartPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device,
                  unsigned page);
bool AppWriteLine(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned y,
                  const unsigned char *line);
bool AppEndPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device,
                unsigned page);
bool AppEndJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);
bool AppPrintFile(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);

// The test page callback: the command filter's self-test page, as a raster
// file in the spool folder. Returns its name, or null.
const char *AppTestPage(pappl_printer_t *printer, char *buffer, size_t bufsize);
// Where AppTestPage writes its file.
void AppSetSpoolDir(const char *dir);

// A fax destination as the filter takes it: the dial characters (digits,
// "+", "*", "#", "," and "p" for a pause, as CUPS's ipp back end writes
// ",", and "w" for a wait) of text, with the blanks, dashes,
// dots and brackets people write numbers with left out. False for any
// other character, no digits or more than 64 of them.
bool AppFaxNumber(const char *text, std::string *number);

// The CUPS page header the filter would read for this page: the PPD's page
// size name and size (its borderless form when the job asks for zero
// margins), the job's duplex setting, and PAPPL's pixels and resolution.
cups_page_header2_t AppPageHeader(ppd_file_t *ppd, const pappl_pr_options_t *options);
