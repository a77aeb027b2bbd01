// What the application adds to PAPPL's web pages: the footer, in the
// browser's language, and each job's message in the pages' job lists.
//
// PAPPL 1.3.1 draws its job lists (a printer's page, its Jobs and Cancel
// All Jobs pages) in a function of its own that shows a job's state and
// time but not its job-state-message, so an aborted job does not say why.
// The footer, which PAPPL puts on every page as it is, carries a small
// script: on a page with a job list it asks /korvane/job-messages for the
// printer's messages and writes each under its job's status. The script
// inserts them as text, never as HTML.
#pragma once

#include <pappl/pappl.h>

#include <string>

// The footer HTML for papplSystemSetFooterHTML and papplMainloop.
const char *AppFooterHTML();

// Registers the script and the messages resource, and the footer's
// translations (after AppLoadStrings). Call once, before the system runs.
void AppAddWebResources(pappl_system_t *system);

// A printer's job messages as JSON: {"ID": "message", ...} for each job
// with a job-state-message, else (an aborted or cancelled job) its
// job-state-reasons. Text is escaped so that it is JSON and cannot end an
// HTML script.
std::string AppJobMessagesJson(pappl_printer_t *printer);
