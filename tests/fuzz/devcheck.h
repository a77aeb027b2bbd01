// Checks of what the filter wrote: the device job on standard output and
// the scheduler message lines on standard error. Each returns an empty
// string when all is well, else what is wrong (with a byte offset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One PWG Raster page of the device job, decoded.
struct PwgPage {
  unsigned width = 0, height = 0, bytesPerPixel = 0, colorSpace = 0;
  std::vector<unsigned char> pixels; // height lines of width * bytesPerPixel
};

// One fax page: the Modified Huffman data of a PUTDATA command.
struct FaxPage {
  unsigned lineWidth = 1728; // pixels, from the WIDTH command before it
  std::vector<unsigned char> data;
};

// The job values as the scheduler passed them; pjlStatus when the device
// is watched over the PJL back channel, whose status blocks (USTATUS on and
// off, the black-print inquiry) may stand before, between and after the
// job's parts.
struct JobValues {
  std::string user, title;
  bool pjlStatus = false;
};

struct DeviceJob {
  std::string language;         // "PWGRASTER", "FCL" or "FCLEX"; empty for no output
  std::vector<std::string> pjl; // the PJL lines, without UELs and line ends
  std::vector<PwgPage> pwgPages;
  std::vector<FaxPage> faxPages;
};

// Parses the device job strictly: UEL, PJL lines up to the language switch,
// then PWG Raster pages (each line record exactly fills its line, repeats
// stay inside the page) or fax commands with PUTDATA blocks, then the PJL
// epilogue ending in a UEL. Job values must sit in their quoted fields or
// brackets, cut and with their closers and control bytes blanked. Empty
// output is a job that never started and passes; so does, when the job
// failed, a prologue that stops before the language switch and is closed
// by the epilogue (EndJob runs after a failed BeginJob).
std::string CheckDeviceJob(const unsigned char *data, size_t n, const JobValues &values,
                           bool failed, DeviceJob *job);

// A job whose data stopped on the way (the device connection failed): a
// prefix of a job that CheckDeviceJob would pass; its complete PWG and fax
// pages in job.
std::string CheckJobPrefix(const unsigned char *data, size_t n, const JobValues &values,
                           DeviceJob *job);

// A job cancelled at a safe point: a prefix of a job that CheckDeviceJob
// would pass (its complete PWG pages in job), then the cancel's block of
// 16384 zero bytes, then only PJL lines and UELs (the job's end).
std::string CheckCancelledJob(const unsigned char *data, size_t n, const JobValues &values,
                              DeviceJob *job);

// Every line of text is a scheduler message line: a known prefix, no
// control bytes, ending in a newline.
std::string CheckSchedulerLines(const std::string &text);

// The field value a job value becomes: cut to `cut` bytes, bytes below 32
// and those in `closers` blanked.
std::string FieldValue(const std::string &value, size_t cut, const char *closers);
