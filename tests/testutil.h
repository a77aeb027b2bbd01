// Helpers shared by the tests: raster streams made with libcups, the filter
// run as the scheduler runs it, PWG Raster read back with libcups, and the
// fake device that the status tests talk to.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>
#include <cups/sidechannel.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

// A CUPS page header for an 8-bit page, as a PPD would set it up.
// colors: 1 (sGray), 3 (sRGB); the page size in points.
cups_page_header2_t PageHeader(unsigned width, unsigned height, unsigned colors, unsigned dpi = 300,
                               const char *sizeName = "A4", unsigned pointsW = 595,
                               unsigned pointsH = 842);

struct Page {
  cups_page_header2_t header;
  std::vector<unsigned char> pixels; // cupsBytesPerLine * cupsHeight bytes
};

// What a test page's lines hold; the bytes come from a generator seeded
// with the page's seed, so a page can be made again.
enum class PageContent {
  Text,   // white lines with a few short black runs: records far smaller than lines
  Noise,  // every pixel random: records larger than lines
  Runs,   // runs of random lengths, including very long ones
  Blocks, // blocks of identical lines, longer than 256 and shorter
  Mixed,  // a few text lines, then noise: the records catch up with the read mid-band
};

// A page of `colors` bytes per pixel, in the colour space PageHeader gives
// it or in cs.
Page MakePage(unsigned w, unsigned h, unsigned colors, PageContent content, unsigned seed);
Page MakePage(unsigned w, unsigned h, unsigned colors, PageContent content, unsigned seed,
              cups_cspace_t cs);

// A CUPS raster stream (CUPS_RASTER_WRITE) holding the pages.
std::string MakeRaster(const std::vector<Page> &pages, cups_mode_t mode = CUPS_RASTER_WRITE);

struct RunResult {
  int status = -1; // exit status, or 128 + signal
  std::string out; // standard output
  std::string err; // standard error
};

struct RunOptions {
  std::vector<std::string> args;          // argv[1..]; default: 1 user title 1 ""
  std::map<std::string, std::string> env; // added to a clean environment
  std::string input;                      // standard input
  // Only this much input is written until `watch` returns true (then the
  // rest follows); by default all of it is written at once.
  size_t holdInputAt = std::string::npos;
  // False: held input is never sent (standard input stays open).
  bool releaseHeldInput = true;
  // True: standard output is not read until `watch` returns true, so the
  // filter blocks in its writes like a stalled device connection.
  bool holdOutputUntilWatch = false;
  // When set, standard output is this file instead of a pipe.
  std::string stdoutPath;
  // Called once the child runs, with its pid and the stderr seen so far;
  // returning true stops further calls (used to send signals mid-job).
  std::function<bool(int pid, const std::string &err, const std::string &out)> watch;
};

// Runs build/rastertokorvane with the options.
RunResult RunFilter(const RunOptions &options);
std::string FilterPath();

// A small PPD for tests: a Korvane model with A4, A4.Fullbleed and Letter
// sizes, plus `extra` lines (DefaultColorSpace, options, ...).
std::string FixturePpd(const std::string &extra);
// That PPD written to a temporary file and opened with libcups.
ppd_file_t *OpenFixturePpd(const std::string &extra);

// A new folder /tmp/<prefix>XXXXXX, removed with everything in it when the
// object goes (only by the process that made it, not by a forked child).
class TempDir {
public:
  explicit TempDir(const std::string &prefix = "kvtest");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  // Empty when the folder could not be made.
  const std::string &path() const { return path_; }

private:
  std::string path_;
  pid_t owner_;
};

// A TempDir that lasts until the test program ends.
std::string ProgramTempDir(const std::string &prefix = "kvtest");

// Path of a PPD in ppd/, and a PPD written to a temporary file (in a folder
// of the test program's own, removed when the program ends).
std::string PpdPath(const std::string &name);
// The names of every PPD in ppd/, sorted.
std::vector<std::string> AllPpds();
std::string WriteTempFile(const std::string &contents, const std::string &suffix = "");

// The page header that cups-filters (gstoraster, pdftoraster) builds from
// the PPD at `path` for a job with these options; false when libcups fails.
bool RasterHeaderFromPpd(const std::string &path, const std::string &options,
                         cups_page_header2_t *header);

// Reads every page of a PWG Raster stream (starting with "RaS2") back with
// libcups. Returns false when libcups rejects it.
bool DecodePwg(const std::string &stream, std::vector<Page> *pages);

// The PWG Raster stream after "@PJL ENTER LANGUAGE = PWGRASTER\n" up to the
// epilogue's UEL; empty when the switch is missing.
std::string PwgPart(const std::string &jobOutput);

// In-process captures: what f queues on the device-data writer (which is
// reset first and flushed after), and what f writes to standard error.
std::string CaptureDeviceData(const std::function<void()> &f);
std::string CaptureStderr(const std::function<void()> &f);
std::string ReadFile(const std::string &path);

// Lines of a text (split at '\n', without the line ends).
std::vector<std::string> Lines(const std::string &text);

// Whether s is well-formed UTF-8 (no overlong two-byte forms, nothing past
// U+10FFFF's lead bytes, no cut character).
bool ValidUtf8(const std::string &s);

// What the fake back end answers to an SNMP GET.
struct SnmpAnswer {
  SnmpAnswer(cups_sc_status_t s = CUPS_SC_STATUS_OK, std::string v = "", double d = 0,
             std::string n = "")
      : status(s), value(std::move(v)), delay(d), nameOid(std::move(n)) {}
  cups_sc_status_t status;
  std::string value;
  double delay;        // seconds before the answer is sent
  std::string nameOid; // OID named in the answer, when not the one asked
};

// Plays the back end on the far end of the side channel.
class FakeBackEnd {
public:
  explicit FakeBackEnd(int fd);
  ~FakeBackEnd();
  void Answer(const std::string &oid, SnmpAnswer answer);
  void Bidi(cups_sc_status_t status, std::string reply);
  std::vector<std::string> Asked();

private:
  void send(int command, int status, const std::string &data);
  void serve();
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, SnmpAnswer> answers_;
  std::vector<std::string> asked_;
  cups_sc_status_t bidiStatus_ = CUPS_SC_STATUS_OK;
  std::string bidiReply_ = "\x01";
  std::thread thread_;
};

// The status code driven in-process against a fake device: the back
// channel is a pipe on descriptor 3, the side channel a socket pair on
// descriptor 4 whose far end a FakeBackEnd serves the way a CUPS back end
// does. PPD names a fixture PPD (colour, plus UsePpd's lines).
class StatusChannel : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  void UsePpd(const std::string &extra);
  void DeviceSends(const std::string &data);
  void CloseBackChannel();
  FakeBackEnd &Backend() { return *backend_; }

private:
  int backWrite_ = -1;
  std::unique_ptr<FakeBackEnd> backend_;
};

// text, or "(null)" for a null pointer.
std::string Str(const char *text);

// How long f takes, in seconds.
double Seconds(const std::function<void()> &f);

} // namespace kvtest
