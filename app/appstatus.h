// Device watching for the printer application: the filter's status logic
// (status/), run on the application's own connection to the device instead
// of the scheduler's back and side channels.
//
// The job code calls these from the job's thread, around and between the
// pages it sends; jobs run one at a time, because the status logic keeps
// its state per process.
#pragma once

#include <cups/ppd.h>
#include <pappl/pappl.h>

// Chooses the channel for the job (PJL on the device connection's back
// channel where the device answers it, SNMP over UDP for network devices,
// or none) and opens it. Any data that opening writes (PJL status on) goes
// through the output writer (platform/outstream.h), which the job code has
// already aimed at the device. ppd is the model's PPD: its reasons are the
// ones the printer supports. Returns the channel mode (status/record.h).
int AppStatusBeginJob(pappl_job_t *job, pappl_device_t *device, ppd_file_t *ppd);

// After each page has gone out: the end-of-page report, and the hold loop
// while the device needs attention. What it finds reaches the printer's
// printer-state-reasons and state message.
void AppStatusEndPage(pappl_job_t *job);

// After the last page (and after a cancelled job): closes the channel and
// withdraws every reason the job added.
void AppStatusEndJob(pappl_job_t *job);

// The driver's status callback (pappl_pr_status_cb_t): device state and
// supplies outside jobs.
bool AppStatusPrinterStatus(pappl_printer_t *printer);
