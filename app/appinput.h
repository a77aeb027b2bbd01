// What the printer application takes in: document formats checked at
// submit, image headers checked before PAPPL decodes them, and jobs that
// never get a document ended after the printer's announced time-out.
#pragma once

#include <pappl/pappl.h>

#include <string>

// What an image's header says, checked against the largest image a page
// can take.
enum AppImageVerdict {
  kAppImageOk,
  kAppImageDamaged,  // not the format, truncated, or impossible values
  kAppImageTooLarge, // more pixels than the largest page at the highest resolution
};

// Checks the PNG or JPEG file at path (format "image/png" or "image/jpeg")
// without decoding its pixels: the signature, the header fields, and that
// the file holds the chunks or segments up to the image data. An image
// fits when it is at most maxWidth x maxHeight pixels either way round.
// *message says why, for the job's state message.
AppImageVerdict AppCheckImageFile(const char *path, const char *format, long maxWidth,
                                  long maxHeight, std::string *message);

// Replaces PAPPL's PNG and JPEG filters for the printers' device format by
// ones that check the image first: a damaged image aborts its job with
// document-format-error, one too large for any page with
// document-unprintable-error; others go on to PAPPL's decoder. Call before
// the system runs. False when PAPPL's decoders cannot be found.
bool AppAddImageChecks(pappl_system_t *system, const char *deviceFormat);

// A job created without a document (Create-Job) that has none after
// seconds (the printer announces multiple-operation-time-out=60 with the
// action abort-job) is aborted. Call before the system runs.
void AppWatchIncomingJobs(pappl_system_t *system, int seconds);

// The time-out: 60 s, the announced one, or a shorter one for tests from
// KORVANE_TEST_OPERATION_TIMEOUT (1..60).
int AppOperationTimeout();
