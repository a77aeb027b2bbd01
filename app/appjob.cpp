// The print job: the filter's job loop (filter/jobloop.cpp), driven by
// PAPPL's raster callbacks instead of a raster stream.
#include "app/appjob.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <condition_variable>
#include <mutex>
#include <png.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/appdevio.h"
#include "app/appdriver.h"
#include "app/appstatus.h"
#include "cmdfilter/selftest.h"
#include "filter/funtable.h"
#include "job/jobdata.h"
#include "job/jobinfo.h"
#include "job/model.h"
#include "job/options.h"
#include "platform/outstream.h"
#include "platform/safepoint.h"
#include "printer/paper.h"
#include "raster/bandbuf.h"

const char kAppDeviceFormat[] = "application/vnd.korvane-pjl";

// One job at a time: the back-end's and the status code's module state
// belong to the job in the slot. The slot is taken when a job starts and
// given back when it ends; PAPPL may end a job on another thread than it
// started it, and ends it twice when the first end fails, so the slot is a
// plain owner under a mutex rather than a lock held across the callbacks.
static std::mutex gSlotMutex;
static std::condition_variable gSlotFree;
static pappl_job_t *gSlotOwner; // guarded by gSlotMutex
static pappl_job_t *gLastEnded; // the job that gave the slot back last,
static bool gLastEndedResult;   // and what its end returned

static void takeSlot(pappl_job_t *job) {
  std::unique_lock<std::mutex> hold(gSlotMutex);
  gSlotFree.wait(hold, [] { return gSlotOwner == nullptr; });
  gSlotOwner = job;
  if (gLastEnded == job) gLastEnded = nullptr;
}

static void giveSlot(pappl_job_t *job, bool result) {
  std::lock_guard<std::mutex> hold(gSlotMutex);
  if (gSlotOwner != job) return;
  gSlotOwner = nullptr;
  gLastEnded = job;
  gLastEndedResult = result;
  gSlotFree.notify_all();
}

static bool ownsSlot(pappl_job_t *job) {
  std::lock_guard<std::mutex> hold(gSlotMutex);
  return job && gSlotOwner == job;
}

// The running job (valid between AppStartJob and AppEndJob).
static ppd_file_t *gPpd;
static char gUser[256], gTitle[256];
static JobData gSdata;
static cups_page_header2_t gPage; // the current page, as the filter reads it
static cups_page_header2_t gBand; // the current band of it
static unsigned gSent;            // lines of the page sent in earlier bands
static unsigned gFilled;          // lines of the current band received
static int gPageNo;
static bool gBandOpen;
static bool gHeaderRead; // a page reached the back-end: EndJob is due
static bool gCanceled;
static short gStatus;
static std::string gOptionText; // the job's settings (AppJobOptions)
static std::string gSpoolDir = "/tmp";

static pappl_job_t *gJob;
static bool gCancelSent; // the cancel sequence went out during a page

// A cancel of the job is noticed where the data meets the device, so that
// it acts while a long band is being sent: the writer's next safe point
// (after the record or command in hand) runs the cancel sequence.
static long deviceSink(void *context, const void *data, size_t n) {
  if (!gCanceled && !gCancelSent && gJob && papplJobIsCanceled(gJob)) {
    gCanceled = true;
    SafePointRequestCancel();
  }
  errno = 0;
  ssize_t done = papplDeviceWrite(static_cast<pappl_device_t *>(context), data, n);
  if (done <= 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  return static_cast<long>(done);
}

// A keyword the scheduler's option syntax carries as it is.
static bool plainWord(const char *text) {
  if (!*text) return false;
  for (const char *p = text; *p; p++)
    if (!(isalnum(static_cast<unsigned char>(*p)) || strchr("._-", *p))) return false;
  return true;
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

// Starts a band of the page: at most the first page's height, as the
// filter's job loop reads it.
static bool beginBand() {
  unsigned lines = gPage.cupsHeight - gSent;
  if (gSdata.bandHeight <= 0) {
    fprintf(stderr, "DEBUG:  No band height for page\n");
    return false;
  }
  if (lines > static_cast<unsigned>(gSdata.bandHeight)) lines = gSdata.bandHeight;
  gBand = gPage;
  gBand.cupsHeight = lines;
  gFilled = 0;
  if (CreateBandBufToFill(gPage.cupsBytesPerLine, gSdata.bandHeight, 0)) return false;
  gBandOpen = true;
  return true;
}

static bool sendBand(int page) {
  gBandOpen = false;
  const FunTable &table = FunctionTable();
  if ((gStatus = table.BeginPage(&gBand, &gSdata, page)) != 0) {
    fputs("ERROR: Initializing the printer for new page failed.\n", stderr);
    return false;
  }
  if ((gStatus = table.SendBandData(&gBand, &gSdata)) != 0) {
    fprintf(stderr, "ERROR: Sending line No.%d failed!\n", static_cast<int>(gSent));
    return false;
  }
  DestroyBandBuf();
  gSent += gBand.cupsHeight;
  return true;
}

// What the rest of a cancelled band encodes goes nowhere.
static long discardSink(void *, const void *, size_t n) {
  return static_cast<long>(n);
}

// The filter's cancel sequence, at a safe point between two units: padding
// and the epilogue go to the device, then the band's remaining data is
// dropped until the page loop sees the cancel.
static void cancelAtSafePoint() {
  SafePointClearCancel();
  gCanceled = true;
  if (gCancelSent) return;
  gCancelSent = true;
  if (gHeaderRead) {
    sendNULLData();
    if (FunctionTable().EndJob) FunctionTable().EndJob();
  }
  OutFlush();
  OutSetSink(discardSink, nullptr);
}

static void runSafePoint() {
  if (SafePointCancelPending()) cancelAtSafePoint();
}

static void releaseJob() {
  DestroyBandBuf();
  OutSetSink(nullptr, nullptr);
  FreeOptions();
  if (gPpd) ppdClose(gPpd);
  gPpd = nullptr;
}

bool AppStartJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device) {
  // Started already: a second start changes nothing.
  if (ownsSlot(job)) return true;
  takeSlot(job);
  gSdata = JobData{};
  gSent = gFilled = 0;
  gBandOpen = gHeaderRead = gCanceled = gCancelSent = false;
  gStatus = 0;

  const char *path = AppDriverPpdPath(papplPrinterGetDriverName(papplJobGetPrinter(job)));
  gPpd = path ? ppdOpenFile(path) : nullptr;
  if (!gPpd) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the PPD file %s.", path ? path : "-");
    giveSlot(job, false);
    return false;
  }
  snprintf(gUser, sizeof(gUser), "%s", papplJobGetUsername(job) ? papplJobGetUsername(job) : "");
  snprintf(gTitle, sizeof(gTitle), "%s", papplJobGetName(job) ? papplJobGetName(job) : "");
  SetJobNames(gUser, gTitle);

  sortPaperResult(gPpd);
  gOptionText =
      AppJobOptions(gPpd, options, papplJobGetAttribute(job, "print-darkness") != nullptr);
  ParseOptions(gOptionText.c_str());
  SetThisPPD(gPpd);
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Job settings: %s", gOptionText.c_str());

  // A failure of an earlier job's connection must not stick to this one.
  OutReset();
  OutSetSink(deviceSink, device);

  if (GetModel(gPpd) == 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unknown printer model.");
    releaseJob();
    giveSlot(job, false);
    return false;
  }
  if (SetFunctionTable()) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Setting function table failed!");
    releaseJob();
    giveSlot(job, false);
    return false;
  }
  gJob = job;
  SafePointClearCancel();
  SafePointSetAction(runSafePoint);
  SafePointSetCancelAction(cancelAtSafePoint);
  // The filter opens the status channel before the first page.
  AppStatusBeginJob(job, device, gPpd);
  return true;
}

bool AppStartPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *, unsigned page) {
  if (!ownsSlot(job)) return false;
  if (papplJobIsCanceled(job)) gCanceled = true;
  if (gCanceled || gStatus) return false;
  gPageNo = static_cast<int>(page);
  gPage = AppPageHeader(gPpd, options);
  gHeaderRead = true;
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Page %u: %ux%u, %u bytes per line, size %s", page,
              gPage.cupsWidth, gPage.cupsHeight, gPage.cupsBytesPerLine, gPage.cupsPageSizeName);
  if (page == 1) {
    // "media" as the scheduler passes it: the PPD's size name.
    if (plainWord(gPage.cupsPageSizeName)) {
      std::string text = gOptionText + " media=" + gPage.cupsPageSizeName;
      ParseOptions(text.c_str());
    }
    if ((gStatus = FunctionTable().BeginJob(&gPage, gPpd, &gSdata)) != 0) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Initializing printer for new job failed.");
      return false;
    }
  }
  gSent = 0;
  if (gPage.cupsHeight == 0) return true;
  if (!beginBand()) {
    gStatus = 1;
    return false;
  }
  return true;
}

bool AppWriteLine(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *, unsigned,
                  const unsigned char *line) {
  if (!ownsSlot(job) || !gBandOpen || gCanceled) return false;
  if (papplJobIsCanceled(job)) {
    gCanceled = true;
    return false;
  }
  const size_t bpl = gPage.cupsBytesPerLine;
  memcpy(Planes() + gFilled * bpl, line, bpl);
  if (++gFilled < gBand.cupsHeight) return true;
  if (!sendBand(gPageNo)) return false;
  if (gSent < gPage.cupsHeight && !beginBand()) {
    gStatus = 1;
    return false;
  }
  return true;
}

bool AppEndPage(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device, unsigned page) {
  if (!ownsSlot(job)) return false;
  if (papplJobIsCanceled(job)) gCanceled = true;
  // A cancelled page is dropped, as the filter drops the band it was reading.
  if (gCanceled) return true;
  if (gStatus) return false;
  // PAPPL pads a short page with white lines; a band left open here had
  // fewer lines than its header says, and its missing lines stay zero.
  if (gBandOpen && !sendBand(static_cast<int>(page))) return false;
  if (FunctionTable().EndPage(&gPage, &gSdata) == 0) {
    OutFlush();
    papplDeviceFlush(device);
    AppStatusEndPage(job);
  }
  return true;
}

bool AppEndJob(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
  if (!ownsSlot(job)) {
    // PAPPL ends an image job again when its first end failed: the job is
    // over, and the answer stays the first one.
    std::lock_guard<std::mutex> hold(gSlotMutex);
    return gLastEnded == job && gLastEndedResult;
  }
  if (papplJobIsCanceled(job)) gCanceled = true;
  if (gCanceled) {
    // The filter's cancel sequence: padding, the epilogue, the channel. A
    // job cancelled before its first page sends neither, as the filter
    // cannot be cancelled before it. It may have gone out during a page.
    if (gCancelSent) {
      OutSetSink(deviceSink, device);
    } else if (gHeaderRead) {
      sendNULLData();
      if (FunctionTable().EndJob) FunctionTable().EndJob();
    }
    ResetFunctionTable();
    AppStatusEndJob(job);
  } else {
    if (gHeaderRead) FunctionTable().EndJob();
    OutFlush();
    ResetFunctionTable();
    AppStatusEndJob(job);
  }
  bool written = OutFlush() == 0;
  if (!written)
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to send the print data to the printer: %s",
                strerror(OutError()));
  papplDeviceFlush(device);
  // PAPPL keeps the last small writes in its buffer and does not report
  // when sending them fails: a device that dropped the connection after the
  // last page shows only on the connection itself.
  if (written &&
      AppDeviceConnectionLost(device, papplPrinterGetDeviceURI(papplJobGetPrinter(job)))) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                "Unable to send the print data to the printer: the connection was dropped.");
    written = false;
  }
  const bool ok = written && (gCanceled || gStatus == 0);
  SafePointSetAction(nullptr);
  SafePointSetCancelAction(nullptr);
  SafePointClearCancel();
  gJob = nullptr;
  releaseJob();
  giveSlot(job, ok);
  return ok;
}

bool AppPrintFile(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
  const char *name = papplJobGetFilename(job);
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
  return ok;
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
