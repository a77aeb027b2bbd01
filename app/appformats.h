// The raster pages a printer takes: those of the types it announces
// (pwg-raster-document-type-supported for PWG raster, urf-supported for
// Apple raster). PAPPL 1.3.1 prints any 1- or 8-bit page it is sent, so a
// one-bit page came out as garbage and the job still completed.
#ifndef KV_APP_APPFORMATS_H
#define KV_APP_APPFORMATS_H

#include <string>

#include <cups/raster.h>
#include <pappl/pappl.h>

// Why the page header h, in format ("image/pwg-raster" or "image/urf"),
// is not one the printer with driver data announces; empty when it is.
std::string AppUnannouncedPage(const cups_page_header2_t &h, const char *format,
                               const pappl_pr_driver_data_t &data);

#endif
