// The print job: PAPPL's raster callbacks feed the job's own filter
// process (app/appfilter.h) with CUPS raster, as the scheduler's raster
// filters feed it under cupsd.
#include "app/appjob.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <png.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <cups/raster.h>

#include "app/appdevio.h"
#include "app/appfilter.h"
#include "app/appguard.h"
#include "app/applang.h"
#include "app/appmodels.h"
#include "app/appoptions.h"
#include "app/appstate.h"
#include "app/appstatus.h"
#include "cmdfilter/selftest.h"
#include "job/model.h"

extern char **environ;

const char kAppDeviceFormat[] = "application/vnd.korvane-pjl";

namespace {

// One job's state from its start to its end.
struct JobRun {
  pappl_job_t *job = nullptr;
  std::string ppdPath;
  ppd_file_t *ppd = nullptr;
  std::string options; // the job's settings in the scheduler's syntax
  bool fax = false;
  AppFilterRun *filter = nullptr;
  cups_raster_t *raster = nullptr;
  cups_page_header2_t page{};
  unsigned lines = 0;  // of this page, taken from PAPPL
  bool failed = false; // a page could not go to the filter
  std::string failure; // why, for the job's message
};

// Ended jobs and what their end returned: PAPPL ends an image job a second
// time when the first end failed, and that end must give the same answer.
// Only the last few are kept; a job's second end follows its first at once.
struct Ended {
  int id;
  bool ok;
};
std::mutex gEndedMutex;
std::deque<Ended> gEnded; // guarded by gEndedMutex
constexpr size_t kEndedKept = 64;

} // namespace

static std::string gSpoolDir = "/tmp";

static void rememberEnd(pappl_job_t *job, bool ok) {
  std::lock_guard<std::mutex> hold(gEndedMutex);
  gEnded.push_back(Ended{papplJobGetID(job), ok});
  if (gEnded.size() > kEndedKept) gEnded.pop_front();
}

static bool endedBefore(pappl_job_t *job, bool *ok) {
  std::lock_guard<std::mutex> hold(gEndedMutex);
  const int id = papplJobGetID(job);
  for (const Ended &e : gEnded)
    if (e.id == id) {
      *ok = e.ok;
      return true;
    }
  return false;
}

static JobRun *runOf(pappl_job_t *job) {
  return static_cast<JobRun *>(papplJobGetData(job));
}

// A keyword the scheduler's option syntax carries as it is.
static bool plainWord(const char *text) {
  if (!*text) return false;
  for (const char *p = text; *p; p++)
    if (!(isalnum(static_cast<unsigned char>(*p)) || strchr("._-", *p))) return false;
  return true;
}

bool AppFaxNumber(const char *text, std::string *number) {
  number->clear();
  if (!text) return false;
  for (const char *p = text; *p; p++) {
    const char c = *p;
    if (isdigit(static_cast<unsigned char>(c)) || strchr("+*#,pw", c))
      number->push_back(c);
    else if (!strchr(" -().", c))
      return false;
  }
  return !number->empty() && number->size() <= 64;
}

cups_page_header2_t AppPageHeader(ppd_file_t *ppd, const pappl_pr_options_t *options) {
  cups_page_header2_t h = options->header;
  const pappl_media_col_t &m = options->media;
  const bool borderless =
      m.left_margin == 0 && m.right_margin == 0 && m.top_margin == 0 && m.bottom_margin == 0;
  // PWG raster from a client describes its own page; PAPPL's own raster
  // (images) has the job's media in it. Both give the size in points.
  if (ppd_size_t *size = AppFindPageSize(ppd, h.PageSize[0], h.PageSize[1], borderless)) {
    memset(h.cupsPageSizeName, 0, sizeof(h.cupsPageSizeName));
    strncpy(h.cupsPageSizeName, size->name, sizeof(h.cupsPageSizeName) - 1);
    h.PageSize[0] = static_cast<unsigned>(lround(size->width));
    h.PageSize[1] = static_cast<unsigned>(lround(size->length));
  }
  h.Duplex = options->sides != PAPPL_SIDES_ONE_SIDED ? CUPS_TRUE : CUPS_FALSE;
  h.Tumble = options->sides == PAPPL_SIDES_TWO_SIDED_SHORT_EDGE ? CUPS_TRUE : CUPS_FALSE;
  return h;
}

// --- the filter ----------------------------------------------------------------

static bool passedOn(const char *name) {
  static const char *const kPrefixes[] = {"KORVANE_", "KV_", "ASAN_", "UBSAN_", "LSAN_"};
  for (const char *prefix : kPrefixes)
    if (strncmp(name, prefix, strlen(prefix)) == 0) return true;
  return false;
}

// The filter's environment, as cupsd gives it: the queue's PPD and device,
// the language and a folder for temporary files, and the variables of our
// own family (bundle root, test knobs) and the sanitizers'.
static std::vector<std::string> filterEnvironment(JobRun *run, pappl_printer_t *printer) {
  std::vector<std::string> env;
  const char *uri = papplPrinterGetDeviceURI(printer);
  env.push_back("PPD=" + run->ppdPath);
  env.push_back(std::string("DEVICE_URI=") + (uri ? uri : ""));
  env.push_back(std::string("PRINTER=") + papplPrinterGetName(printer));
  env.push_back("CONTENT_TYPE=application/vnd.cups-raster");
  env.push_back("FINAL_CONTENT_TYPE=application/vnd.cups-raster");
  env.push_back("CHARSET=utf-8");
  env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  char software[64];
  snprintf(software, sizeof(software), "SOFTWARE=CUPS/%d.%d", CUPS_VERSION_MAJOR,
           CUPS_VERSION_MINOR);
  env.push_back(software);
  const char *lang = getenv("LANG");
  env.push_back(std::string("LANG=") + (lang && *lang ? lang : "C"));
  const char *tmp = getenv("TMPDIR");
  env.push_back(std::string("TMPDIR=") + (tmp && *tmp ? tmp : "/tmp"));
  for (char **e = environ; *e; e++)
    if (passedOn(*e) && strchr(*e, '=')) env.push_back(*e);
  return env;
}

static AppBackendDevice backendDevice(pappl_printer_t *printer, pappl_device_t *device) {
  AppBackendDevice d;
  const char *uri = papplPrinterGetDeviceURI(printer);
  const bool usb = uri && strncmp(uri, "usb://", 6) == 0;
  // PAPPL reads from USB printers; network devices are asked over SNMP, as
  // CUPS's network back ends do.
  d.bidi = usb;
  if (!usb) d.snmpHost = AppDeviceNetworkHost(device, uri);
  const char *id = papplPrinterGetDeviceID(printer);
  if (id && *id) {
    d.deviceId = id;
  } else if (usb) {
    char buffer[1024];
    if (papplDeviceGetID(device, buffer, sizeof(buffer))) d.deviceId = buffer;
  }
  return d;
}

static bool startFilter(JobRun *run, pappl_device_t *device) {
  pappl_job_t *job = run->job;
  pappl_printer_t *printer = papplJobGetPrinter(job);
  AppFilterCommand command;
  command.program = AppFilterProgram();
  std::string options = run->options;
  // "media" as the scheduler passes it: the PPD's size name.
  if (plainWord(run->page.cupsPageSizeName))
    options += std::string(options.empty() ? "" : " ") + "media=" + run->page.cupsPageSizeName;
  const char *user = papplJobGetUsername(job), *title = papplJobGetName(job);
  command.args = {papplPrinterGetName(printer),
                  std::to_string(papplJobGetID(job)),
                  user ? user : "",
                  title ? title : "",
                  "1",
                  options};
  command.env = filterEnvironment(run, printer);
  command.device = backendDevice(printer, device);
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Job settings: %s", options.c_str());
  std::string error;
  run->filter = AppFilterStart(job, device, command, &error);
  if (!run->filter) {
    run->failure = AppText("Unable to start the printer driver %s: %s", command.program.c_str(),
                           error.c_str());
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", run->failure.c_str());
    return false;
  }
  run->raster = cupsRasterOpen(AppFilterInput(run->filter), CUPS_RASTER_WRITE);
  if (!run->raster) {
    run->failure = AppText("Unable to send the pages to the printer driver.");
    return false;
  }
  return true;
}

static void releaseRun(JobRun *run) {
  if (run->raster) cupsRasterClose(run->raster);
  run->raster = nullptr;
  if (run->ppd) ppdClose(run->ppd);
  run->ppd = nullptr;
  delete run;
}

// The number of a job's first "tel:" destination-uris (PWG 5100.15): what
// CUPS's ipp back end sends for "phone" to a queue made with a PPD, with
// its "faxPrefix" as the collection's pre-dial-string, dialled first. The
// URI's %XX escapes are decoded (it sends "#" as %23) and its parameters
// (";...") left out; empty when there is none.
static std::string telNumber(pappl_job_t *job) {
  ipp_attribute_t *uris = papplJobGetAttribute(job, "destination-uris");
  if (!uris || ippGetValueTag(uris) != IPP_TAG_BEGIN_COLLECTION) return std::string();
  ipp_t *destination = ippGetCollection(uris, 0);
  ipp_attribute_t *uri = ippFindAttribute(destination, "destination-uri", IPP_TAG_URI);
  const char *value = uri ? ippGetString(uri, 0, nullptr) : nullptr;
  if (!value || strncasecmp(value, "tel:", 4) != 0) return std::string();
  std::string number;
  for (const char *p = value + 4; *p && *p != ';'; p++) {
    const char hex[3] = {p[1], p[1] ? p[2] : '\0', '\0'};
    // %00 stays as it is, and the number is refused for its "%".
    const long code =
        isxdigit(static_cast<unsigned char>(hex[0])) && isxdigit(static_cast<unsigned char>(hex[1]))
            ? strtol(hex, nullptr, 16)
            : 0;
    if (p[0] == '%' && code > 0) {
      number += static_cast<char>(code);
      p += 2;
    } else {
      number += *p;
    }
  }
  if (number.empty()) return number;
  ipp_attribute_t *predial = ippFindAttribute(destination, "pre-dial-string", IPP_TAG_ZERO);
  const char *prefix = predial ? ippGetString(predial, 0, nullptr) : nullptr;
  return (prefix ? prefix : "") + number;
}

// --- PAPPL's job threads -------------------------------------------------------

// PAPPL 1.3.1 looks for a pending job without the printer's lock, and a
// job it starts counts as started only once the job's thread runs. Two
// looks at once (two documents taken in together, a job's end and another
// job's arrival) start two threads: for the same job, or for two jobs of
// the same printer. Either way both print at once on one connection, and
// the first to end closes it under the other. It also starts the newest
// pending job first, so that jobs sent while the printer was busy came
// out in reverse order. So here each job runs once, one job at a time on
// a printer, the oldest pending one first; a thread that comes while its
// printer prints leaves its job pending, and the printer looks again once
// its job is done. Ids where a pointer could be stale: a late thread's
// printer may have been deleted meanwhile. Job ids count per printer; the
// jobs started are kept for the server's life (8 bytes a job).
namespace {
std::mutex gRunMutex;
std::condition_variable gRunDone;
std::unordered_set<uint64_t>
    gStarted;                      // printer and job ids of the jobs started; guarded by gRunMutex
std::unordered_set<int> gPrinting; // printers printing a job; guarded by gRunMutex
} // namespace

// A streamed raster job has no file: the request that brings its data
// prints it.
static bool streamed(pappl_job_t *job) {
  const char *format = papplJobGetFormat(job);
  return !papplJobGetFilename(job) && format &&
         (!strcmp(format, "image/pwg-raster") || !strcmp(format, "image/urf"));
}

// The printer's oldest pending spooled job (PAPPL lists the newest first).
static void notePending(pappl_job_t *job, void *data) {
  if (papplJobGetState(job) == IPP_JSTATE_PENDING && !streamed(job))
    *static_cast<pappl_job_t **>(data) = job;
}

// The printer's job is done: the next one may start. PAPPL looked for it
// at the job's end already, but a thread it started then came while the
// printer was still marked as printing here.
static void printerDone(pappl_system_t *system, int printerId) {
  {
    std::lock_guard<std::mutex> hold(gRunMutex);
    gPrinting.erase(printerId);
  }
  gRunDone.notify_all();
  using CheckFn = void (*)(pappl_printer_t *);
  static const CheckFn checkJobs =
      reinterpret_cast<CheckFn>(dlsym(RTLD_DEFAULT, "_papplPrinterCheckJobs"));
  // The job's end frees a printer that was deleted while it printed.
  pappl_printer_t *printer = papplSystemFindPrinter(system, nullptr, printerId, nullptr);
  if (printer && checkJobs) checkJobs(printer);
}

// The thread PAPPL starts for a spooled job.
extern "C" void *_papplJobProcess(pappl_job_t *job) {
  using ProcessFn = void *(*)(pappl_job_t *);
  static const ProcessFn papplProcess =
      reinterpret_cast<ProcessFn>(dlsym(RTLD_NEXT, "_papplJobProcess"));
  if (!papplProcess || streamed(job)) return nullptr;
  pappl_printer_t *printer = papplJobGetPrinter(job);
  pappl_system_t *system = papplPrinterGetSystem(printer);
  const int printerId = papplPrinterGetID(printer);
  pappl_job_t *next = nullptr;
  papplPrinterIterateActiveJobs(printer, notePending, &next, 1, 0);
  {
    std::lock_guard<std::mutex> hold(gRunMutex);
    if (gPrinting.count(printerId)) {
      papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "The printer prints another job: this one waits.");
      return nullptr;
    }
    // None pending: another thread took it. Started already: it took it
    // and ended it between the look above and here.
    const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(printerId)) << 32 |
                         static_cast<uint32_t>(next ? papplJobGetID(next) : 0);
    if (!next || !gStarted.insert(key).second) return nullptr;
    gPrinting.insert(printerId);
  }
  if (next != job)
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Job %d came first: it prints before this one.",
                papplJobGetID(next));
  papplProcess(next);
  printerDone(system, printerId);
  return nullptr;
}

// A streamed raster job, printed by the request that brings it: it waits
// for a spooled job that got past PAPPL's busy check at the same moment.
extern "C" void _papplJobProcessRaster(pappl_job_t *job, pappl_client_t *client) {
  using RasterFn = void (*)(pappl_job_t *, pappl_client_t *);
  static const RasterFn papplRaster =
      reinterpret_cast<RasterFn>(dlsym(RTLD_NEXT, "_papplJobProcessRaster"));
  if (!papplRaster) return;
  pappl_printer_t *printer = papplJobGetPrinter(job);
  pappl_system_t *system = papplPrinterGetSystem(printer);
  const int printerId = papplPrinterGetID(printer);
  {
    std::unique_lock<std::mutex> hold(gRunMutex);
    gRunDone.wait(hold, [&] { return gPrinting.count(printerId) == 0; });
    gPrinting.insert(printerId);
  }
  {
    AppGuardRasterJob guard(job);
    papplRaster(job, client);
  }
  printerDone(system, printerId);
}

// --- PAPPL's callbacks ---------------------------------------------------------

// The job's own connection to its device (see AppDeviceReconnect).
static bool connectJob(pappl_job_t *job, pappl_device_t *device) {
  std::string error;
  if (AppDeviceReconnect(device, papplPrinterGetDeviceURI(papplJobGetPrinter(job)), &error))
    return true;
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to connect to the printer: %s", error.c_str());
  papplJobSetMessage(job, "%s", AppText("Unable to connect to the printer.").c_str());
  return false;
}

static bool jobCancelled(void *job) {
  return papplJobIsCanceled(static_cast<pappl_job_t *>(job));
}

bool AppStartJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device) {
  AppIntakePassed();
  // Started already: a second start changes nothing.
  if (runOf(job)) return true;
  if (!connectJob(job, device)) return false;
  const char *path = AppDriverPpdPath(papplPrinterGetDriverName(papplJobGetPrinter(job)));
  ppd_file_t *ppd = path ? ppdOpenFile(path) : nullptr;
  if (!ppd) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the PPD file %s.", path ? path : "-");
    return false;
  }
  JobRun *run = new JobRun;
  run->job = job;
  run->ppdPath = path;
  run->ppd = ppd;
  run->options =
      AppJobOptions(ppd, options, papplJobGetAttribute(job, "print-darkness") != nullptr);
  // A job with a destination number on a fax driver goes out as a fax.
  const char *phone = cupsGetOption("phone", options->num_vendor, options->vendor);
  const std::string tel = telNumber(job);
  if ((!phone || !*phone) && !tel.empty()) phone = tel.c_str();
  if (phone && *phone && ppdFindChoice(ppdFindOption(ppd, "KVOutput"), "Facsimile")) {
    std::string number;
    if (!AppFaxNumber(phone, &number)) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                  "Fax number refused: only digits, +, *, #, ',', p and w.");
      papplJobSetMessage(job, "%s", AppText("The fax number is not valid.").c_str());
      releaseRun(run);
      return false;
    }
    run->fax = true;
    run->options += " KVOutput=Facsimile com.korvane.print.PrintSettings.outputmenu=Facsimile "
                    "com.korvane.print.PrintSettings.faxnum=" +
                    number;
  }
  papplJobSetData(job, run);
  return true;
}

bool AppStartPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device,
                  unsigned page) {
  JobRun *run = runOf(job);
  if (!run || run->failed) return false;
  if (papplJobIsCanceled(job)) return false;
  run->page = AppPageHeader(run->ppd, options);
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Page %u: %ux%u, %u bytes per line, size %s", page,
              run->page.cupsWidth, run->page.cupsHeight, run->page.cupsBytesPerLine,
              run->page.cupsPageSizeName);
  // The filter starts with the first page, which names the media; a job
  // cancelled before it sends nothing, as under the scheduler.
  if (!run->filter && !startFilter(run, device)) {
    run->failed = true;
    return false;
  }
  // Fax pages go at PAPPL's resolution: the filter scales them to the fax
  // line's 200 dpi.
  cups_page_header2_t header = run->page;
  run->lines = 0;
  if (!cupsRasterWriteHeader2(run->raster, &header)) {
    run->failed = true;
    return false;
  }
  return true;
}

bool AppWriteLine(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *, unsigned,
                  const unsigned char *line) {
  JobRun *run = runOf(job);
  if (!run || run->failed || !run->raster) return false;
  // PAPPL pads a cancelled streamed page to its end: those lines go nowhere.
  if (papplJobIsCanceled(job)) return false;
  const bool ok = cupsRasterWritePixels(run->raster, const_cast<unsigned char *>(line),
                                        run->page.cupsBytesPerLine) == run->page.cupsBytesPerLine;
  // A filter that is gone (a crash, a failed device, a cancel) takes no more.
  if (!ok) run->failed = true;
  run->lines++;
  return ok;
}

bool AppEndPage(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *, unsigned page) {
  JobRun *run = runOf(job);
  if (!run) return false;
  if (papplJobIsCanceled(job)) return true;
  // PAPPL 1.3.1 reads past a raster page that ends early (a stream cut
  // short) and ends the job completed: the lines it handed over tell.
  if (!run->failed && run->lines < run->page.cupsHeight) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u ends after %u of %u lines.", page, run->lines,
                run->page.cupsHeight);
    papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
    run->failure = AppText("The document is damaged: a page ends early.");
    run->failed = true;
  }
  return !run->failed;
}

bool AppEndJob(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
  JobRun *run = runOf(job);
  if (!run) {
    bool ok = false;
    return endedBefore(job, &ok) && ok;
  }
  papplJobSetData(job, nullptr);
  if (run->raster) cupsRasterClose(run->raster);
  run->raster = nullptr;
  bool ok = true;
  if (run->filter) {
    const AppFilterOutcome outcome = AppFilterFinish(run->filter);
    run->filter = nullptr;
    std::string message;
    if (outcome.cancelled) {
      // The cancel sequence went to the device; the job is cancelled.
    } else if (!outcome.exited) {
      message = AppText("The printer driver stopped unexpectedly (%s).", strsignal(outcome.signal));
    } else if (!outcome.error.empty()) {
      message = outcome.error;
    } else if (outcome.exitStatus != 0) {
      message = AppText("The printer driver failed (exit status %d).", outcome.exitStatus);
    } else if (outcome.deviceFailed) {
      message = AppText("Unable to send the print data to the printer.");
    } else if (run->failed && !run->failure.empty()) {
      message = run->failure;
    }
    papplDeviceFlush(device);
    // PAPPL keeps the last small writes in its buffer and does not report
    // when sending them fails: a device that dropped the connection after
    // the last page shows only on the connection itself.
    bool dropped = false;
    if (message.empty() && !outcome.cancelled &&
        AppDeviceConnectionLost(device, papplPrinterGetDeviceURI(papplJobGetPrinter(job)))) {
      dropped = true;
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                  "Unable to send the print data to the printer: the connection was dropped.");
      message = AppText("Unable to send the print data to the printer.");
    }
    // Complete only once the device has the data, not while it sits in the
    // connection's buffers; the next job gets a connection of its own.
    size_t unsent = 0;
    const AppDeviceEnd end =
        AppDeviceFinishJob(device, papplPrinterGetDeviceURI(papplJobGetPrinter(job)),
                           message.empty() && !outcome.cancelled, jobCancelled, job, &unsent);
    if (end == AppDeviceEnd::kStalled || end == AppDeviceEnd::kLost) {
      // (PAPPL's log knows no %zu.)
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The printer did not take the last %lu bytes%s.",
                  static_cast<unsigned long>(unsent),
                  end == AppDeviceEnd::kLost ? ": the connection was dropped" : "");
      message = AppText("The printer did not take the print data.");
      if (end == AppDeviceEnd::kLost) dropped = true;
    }
    if (!message.empty()) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
      papplJobSetMessage(job, "%s", message.c_str());
      ok = false;
    }
    if (!outcome.cancelled)
      AppStatusAfterJob(papplJobGetPrinter(job), device, dropped || outcome.deviceFailed);
  } else if (!run->failure.empty()) {
    papplJobSetMessage(job, "%s", run->failure.c_str());
    ok = false;
  } else if (run->failed) {
    ok = false;
  }
  releaseRun(run);
  rememberEnd(job, ok);
  return ok;
}

bool AppPrintFile(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
  const char *name = papplJobGetFilename(job);
  if (!connectJob(job, device)) return false;
  int fd = name ? open(name, O_RDONLY) : -1;
  if (fd < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the job file: %s", strerror(errno));
    return false;
  }
  char buffer[65536];
  ssize_t n;
  bool ok = true;
  while (ok && (n = read(fd, buffer, sizeof(buffer))) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      ok = papplDeviceWrite(device, buffer, static_cast<size_t>(n)) == n;
    }
  }
  close(fd);
  papplDeviceFlush(device);
  size_t unsent = 0;
  return AppDeviceFinishJob(device, papplPrinterGetDeviceURI(papplJobGetPrinter(job)), ok,
                            jobCancelled, job, &unsent) == AppDeviceEnd::kTaken &&
         ok;
}

void AppSetSpoolDir(const char *dir) {
  if (dir && *dir) gSpoolDir = dir;
}

// The page as a PNG file: PAPPL 1.3 prints PNG and JPEG files, but PWG
// raster only as it streams in with a request (a PWG raster file fails, and
// a file it cannot recognize goes to the device unchanged).
static bool writePng(const char *path, const cups_page_header2_t &header,
                     const std::vector<unsigned char> &pixels) {
  FILE *fp = fopen(path, "wbx");
  if (!fp) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, fp);
    const bool gray = header.cupsColorSpace == CUPS_CSPACE_SW || header.cupsNumColors == 1;
    png_set_IHDR(png, info, header.cupsWidth, header.cupsHeight, 8,
                 gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The page's own resolution, so that it prints at its size.
    const unsigned dpm = static_cast<unsigned>(lround(header.HWResolution[0] / 0.0254));
    png_set_pHYs(png, info, dpm, dpm, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    for (unsigned y = 0; y < header.cupsHeight; y++)
      png_write_row(png, pixels.data() + static_cast<size_t>(y) * header.cupsBytesPerLine);
    png_write_end(png, info);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  return fclose(fp) == 0 && ok;
}

const char *AppTestPage(pappl_printer_t *printer, char *buffer, size_t bufsize) {
  const char *path = AppDriverPpdPath(papplPrinterGetDriverName(printer));
  ppd_file_t *ppd = path ? ppdOpenFile(path) : nullptr;
  if (!ppd) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to open the PPD file %s.",
                    path ? path : "-");
    return nullptr;
  }
  // The default page size is the marked one.
  ppdMarkDefaults(ppd);
  ppd_size_t *size = ppdPageSize(ppd, nullptr);
  cups_page_header2_t header = {};
  std::vector<unsigned char> pixels;
  if (size && size->width > 0 && size->length > 0) {
    header = SelfTestHeader(*size, GetModelType(ppd) == kLanguageMono);
    pixels = DrawSelfTestPage(header, ppd->nickname ? ppd->nickname : "Korvane", SelfTestDate());
  }
  ppdClose(ppd);
  if (pixels.empty()) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to make the self-test page.");
    return nullptr;
  }
  snprintf(buffer, bufsize, "%s/korvane-testpage-%d.png", gSpoolDir.c_str(),
           papplPrinterGetID(printer));
  unlink(buffer);
  if (!writePng(buffer, header, pixels)) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to write %s: %s", buffer,
                    strerror(errno));
    unlink(buffer);
    return nullptr;
  }
  return buffer;
}
