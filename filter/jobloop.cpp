#include "filter/jobloop.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "job/jobinfo.h"
#include "filter/funtable.h"
#include "job/model.h"
#include "job/options.h"
#include "platform/language.h"
#include "platform/outstream.h"
#include "platform/pipesize.h"
#include "platform/safepoint.h"
#include "printer/paper.h"
#include "printer/printer.h"
#include "printer/pwgstream.h"
#include "raster/bandbuf.h"
#include "status/channel.h"
#include "status/jobppd.h"
#include "status/poll.h"
#include "status/record.h"
#include "status/report.h"

static void onSigterm(int) {
  SafePointRequestCancel();
}

static void cancelNow() {
  CancelJob(SIGTERM);
}

// Runs at a safe point: whatever the handlers asked for. A cancel comes
// first: it ends the job, so a poll that is due would only delay it.
static void runPendingSignals() {
  if (SafePointCancelPending()) CancelJob(SIGTERM);
  RunDueStatusPoll();
}

// No SA_RESTART: a blocked read or write returns EINTR, and its safe point
// acts on the request without waiting for more data.
static void setSigterm(void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
}

static void ignoreSigterm() {
  setSigterm(SIG_IGN);
  SafePointClearCancel();
}

void SetJobSafePoints() {
  SafePointSetAction(runPendingSignals);
  SafePointSetCancelAction(cancelNow);
}

static ssize_t readRaster(void *ctx, unsigned char *buffer, size_t length) {
  int fd = *static_cast<int *>(ctx);
  for (;;) {
    SafePoint();
    ssize_t n = read(fd, buffer, length);
    if (n >= 0 || errno != EINTR) return n;
  }
}

cups_raster_t *OpenRasterInput(int fd) {
  static int rasterFd;
  rasterFd = fd;
  return cupsRasterOpenIO(readRaster, &rasterFd, CUPS_RASTER_READ);
}

namespace {
struct MemoryInput {
  const unsigned char *data;
  size_t size, pos;
};
} // namespace

static ssize_t readMemory(void *ctx, unsigned char *buffer, size_t length) {
  SafePoint();
  MemoryInput *in = static_cast<MemoryInput *>(ctx);
  size_t n = std::min(length, in->size - in->pos);
  memcpy(buffer, in->data + in->pos, n);
  in->pos += n;
  return static_cast<ssize_t>(n);
}

cups_raster_t *OpenRasterMemory(const void *data, size_t size) {
  static MemoryInput input;
  input = {static_cast<const unsigned char *>(data), size, 0};
  return cupsRasterOpenIO(readMemory, &input, CUPS_RASTER_READ);
}

ppd_file_t *OpenJobPpd(const char *options) {
  const char *path = getenv("PPD");
  ppd_file_t *ppd = path ? ppdOpenFile(path) : nullptr;
  if (!ppd) return nullptr;
  sortPaperResult(ppd);
  ParseOptions(options);
  SetThisPPD(ppd);
  // Parsed once: the status modules read this one too.
  SetJobPpd(ppd);
  return ppd;
}

void CloseJobPpd(ppd_file_t *ppd) {
  SetJobPpd(nullptr);
  FreeOptions();
  ppdClose(ppd);
}

short FinishJobOutput(short status) {
  // The back-ends cannot see a write that fails after their data was
  // queued; a job whose data never reached the device has not succeeded.
  if (OutFlush() == 0) return status;
  fprintf(stderr, "DEBUG:  Writing device data failed: %s\n", strerror(OutError()));
  fputs("ERROR: Unable to send the print data to the printer.\n", stderr);
  return 1;
}

void setupLanguage() {
  const char *language = getenv("APPLE_LANGUAGE");
  if (!language) language = getenv("LANG");
  if (!language) return;
  PlatformSetPreferredLanguages(language);
  setlocale(LC_MESSAGES, "");
}

[[noreturn]] void CancelJob(int) {
  sendNULLData();
  int mode = GetStatusMode();
  if (mode > 0) {
    SetStatusCode(kStatusCodeReady);
    SetStatusMode(kStatusModeOff);
    resetDeviceStatusTimer();
  }
  ignoreSigterm();
  // After ResetFunctionTable the slot is empty and there is no job to end.
  if (FunctionTable().EndJob) FunctionTable().EndJob();
  EndBackChannel(mode);
  OutFlush();
  DestroyBandBuf();
  exit(0);
}

short BeginPageData(ppd_file_t *ppd, cups_page_header2_t *header, int page, JobData *sdata) {
  setSigterm(onSigterm);
  if (page == 1) {
    short status = FunctionTable().BeginJob(header, ppd, sdata);
    if (status) {
      fputs("ERROR: Initializing printer for new job failed.\n", stderr);
      return status;
    }
  }
  return 0;
}

// Reads `lines` lines into the band buffer. libcups counts bytes in 32 bits,
// so large bands are read in pieces. Returns false when the data ends early,
// with *got the lines of the reads that completed and *lost those of the
// read that failed.
static bool readBand(cups_raster_t *raster, unsigned bytesPerLine, unsigned lines, unsigned *got,
                     unsigned *lost) {
  const unsigned chunkLines = bytesPerLine >= (1u << 30) ? 1 : (1u << 30) / bytesPerLine;
  unsigned char *p = Planes();
  for (*got = 0; *got < lines;) {
    unsigned n = lines - *got < chunkLines ? lines - *got : chunkLines;
    *lost = n;
    if (cupsRasterReadPixels(raster, p, n * bytesPerLine) == 0) return false;
    p += static_cast<size_t>(n) * bytesPerLine;
    *got += n;
  }
  return true;
}

// Set when a page's raster data ended before the page did: the job ends
// there and fails.
static bool gEndedEarly = false;

// A page whose data ends early is dropped rather than printed with its end
// missing, but support must be able to see that it happened and where.
// libcups reports a read that could not be filled without saying how much
// of it came, so the place is the range of lines that read asked for.
// The job is a failure, as with CUPS's own raster filters: what was sent
// before stays sent, and the device still gets the end of the job.
static void reportEarlyEnd(int page, unsigned sent, unsigned got, unsigned lost, unsigned height) {
  // On a cancel the scheduler also ends the filters before us, so the data
  // may end just before SIGTERM is handled: that is a cancel, not a page
  // ending early.
  SafePoint();
  gEndedEarly = true;
  fprintf(stderr,
          "DEBUG: Page %d ended early: its raster data stopped after %u to %u of its %u lines; "
          "lines %u to %u are not printed.\n",
          page, sent + got, sent + got + lost - 1, height, sent, height - 1);
  fprintf(stderr, "ERROR: The print data of page %d ended early.\n", page);
}

static bool gStreamBands = true;

void SetBandStreaming(bool on) {
  gStreamBands = on;
}

// Reads a band through the print back-end's streaming path, which encodes
// each slice as it comes in. False when the data ends early.
static bool streamBand(cups_raster_t *raster, unsigned bytesPerLine, unsigned *got,
                       unsigned *lost) {
  unsigned lines;
  *got = 0;
  while (unsigned char *slice = PwgStreamSlice(&lines)) {
    *lost = lines;
    if (cupsRasterReadPixels(raster, slice, lines * bytesPerLine) == 0) return false;
    PwgStreamTake(lines);
    *got += lines;
  }
  return true;
}

short SendPageData(cups_raster_t *raster, ppd_file_t *, cups_page_header2_t *header, int page,
                   JobData *sdata) {
  short status = 0;
  const FunTable &table = FunctionTable();
  const bool watched = GetStatusMode() > 0;
  // Only the print back-end encodes as it reads; fax pages are small.
  const bool stream =
      gStreamBands && table.BeginPage == MBeginPage && table.SendBandData == MSendBandData;
  if (watched) startDeviceStatusTimer();
  unsigned sent = 0;
  while (sent < header->cupsHeight) {
    if (sdata->bandHeight <= 0) {
      fprintf(stderr, "DEBUG:  No band height for page %d\n", page);
      status = 1;
      break;
    }
    // A band never holds more lines than the page has left, so the raster
    // stream is not asked for lines of the next page.
    unsigned lines = header->cupsHeight - sent;
    if (lines > static_cast<unsigned>(sdata->bandHeight)) lines = sdata->bandHeight;
    // The back-ends treat a band as a page of cupsHeight lines: hand them a
    // header that says how many lines this band really holds.
    cups_page_header2_t band = *header;
    band.cupsHeight = lines;
    if (stream && PwgStreamBegin(&band, static_cast<unsigned>(sdata->bandHeight))) {
      // The held records go out only behind BeginPage's page header.
      unsigned got = 0, lost = 0;
      if (!streamBand(raster, header->cupsBytesPerLine, &got, &lost)) {
        reportEarlyEnd(page, sent, got, lost, header->cupsHeight);
        break;
      }
      if ((status = table.BeginPage(&band, sdata, page)) != 0) {
        fputs("ERROR: Initializing the printer for new page failed.\n", stderr);
        break;
      }
      if ((status = PwgStreamSend()) != 0) {
        fprintf(stderr, "ERROR: Sending line No.%d failed!\n", static_cast<int>(sent));
        break;
      }
      sent += lines;
      continue;
    }
    if (CreateBandBufToFill(header->cupsBytesPerLine, sdata->bandHeight,
                            static_cast<short>(lines))) {
      status = 1;
      break;
    }
    unsigned got = 0, lost = 0;
    if (!readBand(raster, header->cupsBytesPerLine, lines, &got, &lost)) {
      reportEarlyEnd(page, sent, got, lost, header->cupsHeight);
      DestroyBandBuf();
      break;
    }
    if ((status = table.BeginPage(&band, sdata, page)) != 0) {
      fputs("ERROR: Initializing the printer for new page failed.\n", stderr);
      break;
    }
    if ((status = table.SendBandData(&band, sdata)) != 0) {
      fprintf(stderr, "ERROR: Sending line No.%d failed!\n", static_cast<int>(sent));
      break;
    }
    DestroyBandBuf();
    sent += lines;
  }
  if (watched) resetDeviceStatusTimer();
  return status;
}

short EndPageData(cups_page_header2_t *header, JobData *sdata) {
  short status = FunctionTable().EndPage(header, sdata);
  if (status) return status;
  OutFlush();
  if (GetStatusMode() > 0) getDeviceStatus(0.0);
  // A request that came in since the last safe point still belongs to this
  // page.
  SafePoint();
  ignoreSigterm();
  return 0;
}

short SendRasterDoc(cups_raster_t *raster, ppd_file_t *ppd) {
  if (GetModel(ppd) == 0) {
    fputs("ERROR: Unknown printer model.\n", stderr);
    return 1;
  }
  short status = SetFunctionTable();
  if (status) {
    fputs("ERROR: Setting function table failed!\n", stderr);
    return status;
  }
  SetStatusMode(BeginBackChannel());

  JobData sdata = {};
  cups_page_header2_t header;
  status = 0;
  gEndedEarly = false;
  if (cupsRasterReadHeader2(raster, &header)) {
    for (int page = 1;; page++) {
      // cupsd reads the second number as the copies printed, for the page
      // log, job-impressions-completed and page quotas; copies come as pages
      // of their own, so each page goes out once.
      fprintf(stderr, "PAGE: %d 1\n", page);
      if ((status = BeginPageData(ppd, &header, page, &sdata)) != 0) break;
      if ((status = SendPageData(raster, ppd, &header, page, &sdata)) != 0) break;
      EndPageData(&header, &sdata);
      status = 0;
      // Data that cannot reach the device: stop reading the job instead of
      // encoding pages nobody receives (FinishJobOutput says why). A page
      // whose data ended early ends the job too: nothing follows it.
      if (OutFailed() || gEndedEarly) {
        status = 1;
        break;
      }
      if (!cupsRasterReadHeader2(raster, &header)) break;
    }
    FunctionTable().EndJob();
    OutFlush();
  }
  ResetFunctionTable();
  EndBackChannel(GetStatusMode());
  return status;
}

bool FilterStartup(int argc, char *argv[]) {
  setbuf(stderr, nullptr);
  // A closed device connection must show up as a failed write, not kill
  // the filter before it can end the job.
  signal(SIGPIPE, SIG_IGN);
  // Under cupsd the input is a pipe: the rasterizer before us fills it with
  // fewer waits. Not the output: what waits there cannot be taken back, and
  // a cancel's sequence would queue behind up to a megabyte of the page.
  EnlargePipe(0, kFilterPipeBytes);
  setupLanguage();
  if (argc != 6 && argc != 7) {
    fputs("ERROR: Need arguments: job-id user title copies options [file]\n", stderr);
    return false;
  }
  SetJobNames(argv[2], argv[3]);
  return true;
}

int FilterMain(int argc, char *argv[]) {
  if (!FilterStartup(argc, argv)) return 1;

  int fd = 0;
  if (argc == 7 && (fd = open(argv[6], O_RDONLY)) < 0) {
    perror("ERROR: Unable to open raster file - ");
    sleep(1);
    return 1;
  }
  SetJobSafePoints();

  cups_raster_t *raster = OpenRasterInput(fd);
  if (!raster) {
    fputs("ERROR: Opening raster file failed!\n", stderr);
    return 1;
  }
  ppd_file_t *ppd = OpenJobPpd(argv[5]);
  if (!ppd) {
    fputs("ERROR: Open PPD file Failed!\n", stderr);
    cupsRasterClose(raster);
    if (fd != 0) close(fd);
    return 1;
  }

  short status = SendRasterDoc(raster, ppd);

  CloseJobPpd(ppd);
  cupsRasterClose(raster);
  if (fd != 0) close(fd);
  return FinishJobOutput(status);
}
