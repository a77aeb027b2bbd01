// The device's supplies for the printer application: printer-supply from
// the device's agent (the Printer MIB over SNMP), outside jobs and after
// each one. During a job its filter watches the device.
#pragma once

#include <pappl/pappl.h>

// After a job has ended (on the job's thread, which holds none of PAPPL's
// locks): the supplies of a network device. dropped: the device dropped
// the job's connection (it may have been restarted or replaced, so its
// agent is asked again even when it was silent before).
void AppStatusAfterJob(pappl_printer_t *printer, pappl_device_t *device, bool dropped);

// The driver's status callback (pappl_pr_status_cb_t): supplies outside
// jobs, each printer's agent asked at most every 30 s.
bool AppStatusPrinterStatus(pappl_printer_t *printer);
