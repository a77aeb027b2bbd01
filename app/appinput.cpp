// Hostile input at the door of the printer application.
//
// - Formats: PAPPL 1.3.1 looks for document-format-supported among the
//   printer's own attributes, where it never is (it lives with the driver's
//   attributes), so any document-format was accepted and aborted later.
//   PAPPL offers no hook before its checks, so the application supplies the
//   exported function PAPPL calls for them, runs PAPPL's own and then
//   checks the format against the driver's list.
// - Images: PAPPL's PNG and JPEG filters trust the header's size; a
//   77-byte PNG that claims 100000x100000 pixels kept a printer busy in
//   libpng and deaf to Cancel-Job. The filters here read the header first.
// - Create-Job: PAPPL 1.3.1 announces multiple-operation-time-out but never
//   acts on it, so documentless jobs piled up held.
#include "app/appinput.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <thread>
#include <vector>

#include "app/applang.h"
#include "app/appjob.h"
#include "app/appsecurity.h"

namespace {

using FilterFn = bool (*)(pappl_job_t *, pappl_device_t *, void *);
using SetStateFn = void (*)(pappl_job_t *, ipp_jstate_t);
using ValidateFn = bool (*)(pappl_client_t *);

// One image format: its MIME type and PAPPL's decoder for it.
struct ImageFilter {
  const char *format;
  const char *papplFilter; // exported by libpappl, not in its headers
  FilterFn decode;
};
ImageFilter gImageFilters[] = {
    {"image/png", "_papplJobFilterPNG", nullptr},
    {"image/jpeg", "_papplJobFilterJPEG", nullptr},
};

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// PNG bit depths allowed for each colour type (ISO/IEC 15948, 11.2.2),
// as a bit mask of depths 1, 2, 4, 8, 16.
struct PngColorType {
  unsigned type;
  unsigned depths;
};
const PngColorType kPngColorTypes[] = {
    {0, 1u << 1 | 1u << 2 | 1u << 4 | 1u << 8 | 1u << 16}, // greyscale
    {2, 1u << 8 | 1u << 16},                               // truecolour
    {3, 1u << 1 | 1u << 2 | 1u << 4 | 1u << 8},            // indexed
    {4, 1u << 8 | 1u << 16},                               // greyscale with alpha
    {6, 1u << 8 | 1u << 16},                               // truecolour with alpha
};

int gTimeout = 60;
std::atomic<bool> gSweeping{false};

} // namespace

static uint32_t be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

static unsigned be16(const unsigned char *p) {
  return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// CRC-32 as PNG uses it (ISO 3309), bytewise.
static uint32_t crc32Png(const unsigned char *data, size_t n) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++)
        c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; i++)
    c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Reads n bytes at offset; false when the file ends first.
static bool readAt(FILE *f, long offset, unsigned char *buffer, size_t n) {
  return fseek(f, offset, SEEK_SET) == 0 && fread(buffer, 1, n, f) == n;
}

static long fileSize(FILE *f) {
  if (fseek(f, 0, SEEK_END) != 0) return -1;
  return ftell(f);
}

static AppImageVerdict damaged(std::string *message, const char *what) {
  *message = AppTextOf(what);
  return kAppImageDamaged;
}

static AppImageVerdict checkPng(FILE *f, long *width, long *height, std::string *message) {
  const long size = fileSize(f);
  unsigned char head[8 + 8 + 13 + 4];
  if (size < 0 || !readAt(f, 0, head, sizeof(head)))
    return damaged(message, "The PNG file ends inside its header.");
  if (memcmp(head, kPngSignature, 8) != 0) return damaged(message, "The file is not a PNG image.");
  const unsigned char *ihdr = head + 8;
  if (be32(ihdr) != 13 || memcmp(ihdr + 4, "IHDR", 4) != 0)
    return damaged(message, "The PNG file does not start with its image header.");
  if (crc32Png(ihdr + 4, 4 + 13) != be32(ihdr + 8 + 13))
    return damaged(message, "The PNG image header is damaged (checksum).");
  const unsigned char *field = ihdr + 8;
  const uint32_t w = be32(field), h = be32(field + 4);
  const unsigned depth = field[8], type = field[9];
  if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu)
    return damaged(message, "The PNG image header gives an impossible size.");
  bool known = false;
  for (const PngColorType &row : kPngColorTypes)
    if (row.type == type && depth <= 16 && (row.depths >> depth & 1)) known = true;
  if (!known || field[10] != 0 || field[11] != 0 || field[12] > 1)
    return damaged(message, "The PNG image header has values no decoder takes.");
  // The chunks up to IEND must lie inside the file, with image data among
  // them: a truncated file is refused before a decoder waits for the rest.
  bool data = false;
  for (long at = 8 + 8 + 13 + 4;;) {
    unsigned char chunk[8];
    if (!readAt(f, at, chunk, 8)) return damaged(message, "The PNG file is truncated.");
    const uint32_t length = be32(chunk);
    if (length > 0x7fffffffu || at + 12 + static_cast<long>(length) > size)
      return damaged(message, "The PNG file is truncated.");
    if (memcmp(chunk + 4, "IDAT", 4) == 0) data = true;
    if (memcmp(chunk + 4, "IEND", 4) == 0) break;
    at += 12 + static_cast<long>(length);
  }
  if (!data) return damaged(message, "The PNG file holds no image data.");
  *width = w;
  *height = h;
  return kAppImageOk;
}

// JPEG start-of-frame markers: C0..CF but DHT (C4), JPG (C8) and DAC (CC)
// (ITU-T T.81, table B.1).
static bool isStartOfFrame(unsigned marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

static AppImageVerdict checkJpeg(FILE *f, long *width, long *height, std::string *message) {
  const long size = fileSize(f);
  unsigned char soi[2];
  if (size < 0 || !readAt(f, 0, soi, 2) || soi[0] != 0xff || soi[1] != 0xd8)
    return damaged(message, "The file is not a JPEG image.");
  bool frame = false;
  for (long at = 2;;) {
    unsigned char marker[2];
    if (!readAt(f, at, marker, 2)) return damaged(message, "The JPEG file is truncated.");
    if (marker[0] != 0xff) return damaged(message, "The JPEG file is damaged (marker).");
    if (marker[1] == 0xff) { // fill byte
      at++;
      continue;
    }
    at += 2;
    if (marker[1] == 0x01 || (marker[1] >= 0xd0 && marker[1] <= 0xd7)) continue;
    if (marker[1] == 0xd9 || marker[1] == 0xd8)
      return damaged(message, "The JPEG file has no image data.");
    unsigned char lengthBytes[2];
    if (!readAt(f, at, lengthBytes, 2)) return damaged(message, "The JPEG file is truncated.");
    const unsigned length = be16(lengthBytes);
    if (length < 2 || at + static_cast<long>(length) > size)
      return damaged(message, "The JPEG file is truncated.");
    if (isStartOfFrame(marker[1])) {
      unsigned char sof[6];
      if (length < 8 || !readAt(f, at + 2, sof, 6))
        return damaged(message, "The JPEG frame header is damaged.");
      const unsigned precision = sof[0], h = be16(sof + 1), w = be16(sof + 3), components = sof[5];
      // A height of 0 (given later in a DNL segment) is not decoded here.
      if (w == 0 || h == 0 || precision != 8 ||
          (components != 1 && components != 3 && components != 4) || length < 8 + 3 * components)
        return damaged(message, "The JPEG frame header has values no decoder takes.");
      *width = w;
      *height = h;
      frame = true;
    } else if (marker[1] == 0xda) { // start of scan: the image data follows
      if (!frame) return damaged(message, "The JPEG file has no frame header.");
      // The image data ends with EOI, which the entropy-coded data cannot
      // hold: a file cut short lacks it (PAPPL's decoder prints the rest
      // grey). Looked for in the file's last 64 KB (writers may append).
      const long from = std::max(at + static_cast<long>(length), size - 65536L);
      const size_t n = from < size ? static_cast<size_t>(size - from) : 0;
      std::vector<unsigned char> tail(n);
      bool eoi = false;
      if (n >= 2 && readAt(f, from, tail.data(), n))
        for (size_t i = 0; i + 1 < n && !eoi; i++)
          eoi = tail[i] == 0xff && tail[i + 1] == 0xd9;
      if (!eoi) return damaged(message, "The JPEG file is truncated.");
      return kAppImageOk;
    }
    at += length;
  }
}

AppImageVerdict AppCheckImageFile(const char *path, const char *format, long maxWidth,
                                  long maxHeight, std::string *message) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "rb"), fclose);
  if (!f) return damaged(message, "The document cannot be read.");
  long width = 0, height = 0;
  AppImageVerdict verdict = strcmp(format, "image/png") == 0
                                ? checkPng(f.get(), &width, &height, message)
                                : checkJpeg(f.get(), &width, &height, message);
  if (verdict != kAppImageOk) return verdict;
  const bool fits =
      (width <= maxWidth && height <= maxHeight) || (width <= maxHeight && height <= maxWidth);
  if (fits) return kAppImageOk;
  *message = AppText("The image is %ldx%ld pixels: more than the largest page takes at the "
                     "highest resolution (%ldx%ld).",
                     width, height, maxWidth, maxHeight);
  return kAppImageTooLarge;
}

// The largest image a page of the printer takes, in pixels: the largest
// media width and length at the highest resolution the driver announces.
static void largestImage(pappl_printer_t *printer, long *maxWidth, long *maxHeight) {
  auto data = std::make_unique<pappl_pr_driver_data_t>();
  papplPrinterGetDriverData(printer, data.get());
  int width = 0, length = 0; // hundredths of mm
  for (int i = 0; i < data->num_media; i++)
    if (pwg_media_t *pwg = pwgMediaForPWG(data->media[i])) {
      width = std::max(width, pwg->width);
      length = std::max(length, pwg->length);
    }
  int xdpi = data->x_default, ydpi = data->y_default;
  for (int i = 0; i < data->num_resolution; i++) {
    xdpi = std::max(xdpi, data->x_resolution[i]);
    ydpi = std::max(ydpi, data->y_resolution[i]);
  }
  *maxWidth = static_cast<long>(ceil(width / 2540.0 * xdpi));
  *maxHeight = static_cast<long>(ceil(length / 2540.0 * ydpi));
}

static bool checkedImageFilter(pappl_job_t *job, pappl_device_t *device, void *data) {
  const ImageFilter *filter = static_cast<const ImageFilter *>(data);
  long maxWidth, maxHeight;
  largestImage(papplJobGetPrinter(job), &maxWidth, &maxHeight);
  std::string message;
  const AppImageVerdict verdict =
      AppCheckImageFile(papplJobGetFilename(job), filter->format, maxWidth, maxHeight, &message);
  if (verdict == kAppImageOk) return filter->decode(job, device, nullptr);
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
  papplJobSetMessage(job, "%s", message.c_str());
  papplJobSetReasons(job,
                     verdict == kAppImageTooLarge ? PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR
                                                  : PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                     PAPPL_JREASON_NONE);
  return false;
}

bool AppAddImageChecks(pappl_system_t *system, const char *deviceFormat) {
  bool all = true;
  for (ImageFilter &filter : gImageFilters) {
    filter.decode = reinterpret_cast<FilterFn>(dlsym(RTLD_DEFAULT, filter.papplFilter));
    // PAPPL looks for a filter to the driver's format before its own to
    // PWG raster, so this one is found first.
    if (filter.decode)
      papplSystemAddMIMEFilter(system, filter.format, deviceFormat, checkedImageFilter, &filter);
    else
      all = false;
  }
  return all;
}

// The format a request's document is in: what PAPPL detected from the
// data, else what the client said.
static ipp_attribute_t *documentFormat(ipp_t *request) {
  ipp_attribute_t *attr = ippFindAttribute(request, "document-format-detected", IPP_TAG_MIMETYPE);
  return attr ? attr : ippFindAttribute(request, "document-format", IPP_TAG_ZERO);
}

// Called by PAPPL for Print-Job, Validate-Job, Create-Job and
// Send-Document with a document, before it reads any document data.
static bool refuse(ipp_t *request) {
  // PAPPL 1.3.1 turns any refusal into acceptance when the request asks
  // for ipp-attribute-fidelity; without the attribute the refusal stands.
  if (ipp_attribute_t *fidelity = ippFindAttribute(request, "ipp-attribute-fidelity", IPP_TAG_ZERO))
    ippDeleteAttribute(request, fidelity);
  return false;
}

static bool holdIn(ipp_attribute_t *until, ipp_attribute_t *untilTime) {
  const char *keyword = until ? ippGetString(until, 0, nullptr) : nullptr;
  return (keyword && strcmp(keyword, "no-hold") != 0) || untilTime;
}

// A hold asked for in the request (Print-Job, Create-Job), or by the job
// a Send-Document is for. (A job made by Create-Job waits for its document
// in the held state whether or not it asked for a hold.)
static bool holdAsked(ipp_t *request, pappl_printer_t *printer) {
  if (holdIn(ippFindAttribute(request, "job-hold-until", IPP_TAG_KEYWORD),
             ippFindAttribute(request, "job-hold-until-time", IPP_TAG_DATE)))
    return true;
  ipp_attribute_t *id = ippFindAttribute(request, "job-id", IPP_TAG_INTEGER);
  pappl_job_t *job = id ? papplPrinterFindJob(printer, ippGetInteger(id, 0)) : nullptr;
  return job && holdIn(papplJobGetAttribute(job, "job-hold-until"),
                       papplJobGetAttribute(job, "job-hold-until-time"));
}

extern "C" bool _papplJobValidateDocumentAttributes(pappl_client_t *client) {
  static const ValidateFn papplValidate =
      reinterpret_cast<ValidateFn>(dlsym(RTLD_NEXT, "_papplJobValidateDocumentAttributes"));
  ipp_t *request = papplClientGetRequest(client);
  if (papplValidate && !papplValidate(client)) return refuse(request);
  pappl_printer_t *printer = papplClientGetPrinter(client);
  ipp_attribute_t *format = documentFormat(request);
  if (!request || !printer || !format) return true;
  const char *value = ippGetValueTag(format) == IPP_TAG_MIMETYPE && ippGetCount(format) == 1
                          ? ippGetString(format, 0, nullptr)
                          : nullptr;
  ipp_t *driverAttrs = papplPrinterGetDriverAttributes(printer);
  ipp_attribute_t *supported =
      ippFindAttribute(driverAttrs, "document-format-supported", IPP_TAG_MIMETYPE);
  const bool ok = !supported || (value && ippContainsString(supported, value));
  ippDelete(driverAttrs);
  // Raw device data that the server does not take is refused before any
  // of it is read (the raw filter would abort the job later anyway).
  const bool raw = value && strcmp(value, kAppDeviceFormat) == 0 && !AppRawDataAllowed();
  // PAPPL 1.3 prints PWG and Apple raster as they stream in with the
  // request, whatever job-hold-until says: a job that asks to be held is
  // refused rather than printed at once.
  const bool streamed =
      value && (strcmp(value, "image/pwg-raster") == 0 || strcmp(value, "image/urf") == 0);
  if (ok && !raw && streamed && holdAsked(request, printer)) {
    ipp_t *response = papplClientRespondIPP(
        client, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, "%s",
        AppClientText(client, "Jobs in %s cannot be held: they print as they are sent.", value)
            .c_str());
    if (ipp_attribute_t *hold = ippFindAttribute(request, "job-hold-until", IPP_TAG_ZERO)) {
      ipp_attribute_t *copy = ippCopyAttribute(response, hold, 0);
      ippSetGroupTag(response, &copy, IPP_TAG_UNSUPPORTED_GROUP);
    }
    return refuse(request);
  }
  if (ok && !raw) return true;
  const std::string text =
      raw ? AppClientText(client, "Raw device data is not accepted by this server.")
          : std::string(papplClientGetLocString(client, "Unsupported document-format."));
  ipp_t *response = papplClientRespondIPP(client, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED,
                                          "%s", text.c_str());
  ipp_attribute_t *copy = ippCopyAttribute(response, format, 0);
  ippSetGroupTag(response, &copy, IPP_TAG_UNSUPPORTED_GROUP);
  return refuse(request);
}

int AppOperationTimeout() {
  const char *value = getenv("KORVANE_TEST_OPERATION_TIMEOUT");
  if (value && *value) {
    char *end;
    const long n = strtol(value, &end, 10);
    if (!*end && n >= 1 && n <= 60) return static_cast<int>(n);
  }
  return 60;
}

namespace {

struct Incoming {
  int printer;
  int job;
};

struct Scan {
  time_t before;
  int printer;
  std::vector<Incoming> *found;
};

} // namespace

static void collectPrinter(pappl_printer_t *printer, void *data) {
  static_cast<std::vector<int> *>(data)->push_back(papplPrinterGetID(printer));
}

// A job still waiting for its first document: held, no file, older than
// the time-out.
static void collectJob(pappl_job_t *job, void *data) {
  Scan *scan = static_cast<Scan *>(data);
  if (papplJobGetState(job) == IPP_JSTATE_HELD && !papplJobGetFilename(job) &&
      papplJobGetTimeCreated(job) <= scan->before)
    scan->found->push_back({scan->printer, papplJobGetID(job)});
}

// Runs on a thread of its own, holding none of PAPPL's locks between
// calls: PAPPL runs timers under the system lock, and cancelling a job
// from there would take the printer lock after it, the reverse of the
// order PAPPL's job threads use.
static void sweep(pappl_system_t *system) {
  static const SetStateFn setState =
      reinterpret_cast<SetStateFn>(dlsym(RTLD_DEFAULT, "_papplJobSetState"));
  std::vector<int> printers;
  papplSystemIteratePrinters(system, collectPrinter, &printers);
  std::vector<Incoming> found;
  const time_t before = time(nullptr) - gTimeout;
  for (int id : printers)
    if (pappl_printer_t *printer = papplSystemFindPrinter(system, nullptr, id, nullptr)) {
      Scan scan{before, id, &found};
      papplPrinterIterateActiveJobs(printer, collectJob, &scan, 1, 0);
    }
  for (const Incoming &entry : found) {
    pappl_printer_t *printer = papplSystemFindPrinter(system, nullptr, entry.printer, nullptr);
    pappl_job_t *job = printer ? papplPrinterFindJob(printer, entry.job) : nullptr;
    if (!job || papplJobGetState(job) != IPP_JSTATE_HELD || papplJobGetFilename(job)) continue;
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "No document within %d seconds: aborting the job.",
                gTimeout);
    papplJobSetMessage(job, "%s",
                       AppText("No document arrived within %d seconds.", gTimeout).c_str());
    papplJobCancel(job);
    // The announced action is abort-job; a document that is arriving right
    // now leaves the job to PAPPL's own cancel.
    if (setState && papplJobGetState(job) == IPP_JSTATE_CANCELED) setState(job, IPP_JSTATE_ABORTED);
  }
}

static bool sweepTimer(pappl_system_t *system, void *) {
  bool idle = false;
  if (gSweeping.compare_exchange_strong(idle, true)) {
    std::thread([system] {
      sweep(system);
      gSweeping = false;
    }).detach();
  }
  return true;
}

void AppWatchIncomingJobs(pappl_system_t *system, int seconds) {
  gTimeout = seconds;
  const int interval = seconds < 10 ? 1 : 5;
  papplSystemAddTimerCallback(system, 0, interval, sweepTimer, nullptr);
}

// PAPPL 1.3.1 lists job-state-reasons only up to "warnings-detected", one
// bit short of "job-hold-until-specified": a job held by job-hold-until,
// whose only reason that is, got no job-state-reasons at all. Where the
// attribute is missing after PAPPL's copy, that reason is the one.
extern "C" void _papplJobCopyStateNoLock(pappl_job_t *job, ipp_tag_t group, ipp_t *ipp,
                                         cups_array_t *ra) {
  using CopyFn = void (*)(pappl_job_t *, ipp_tag_t, ipp_t *, cups_array_t *);
  static const CopyFn papplCopy =
      reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, "_papplJobCopyStateNoLock"));
  if (!papplCopy) return;
  ipp_attribute_t *last = nullptr;
  for (ipp_attribute_t *a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp))
    last = a;
  papplCopy(job, group, ipp, ra);
  if (ra && !cupsArrayFind(ra, const_cast<char *>("job-state-reasons"))) return;
  // Only what this call added: Get-Jobs puts many jobs in one response.
  bool seen = !last;
  for (ipp_attribute_t *a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
    if (!seen) {
      seen = a == last;
      continue;
    }
    const char *name = ippGetName(a);
    if (name && strcmp(name, "job-state-reasons") == 0) return;
  }
  ippAddString(ipp, group, IPP_CONST_TAG(IPP_TAG_KEYWORD), "job-state-reasons", nullptr,
               "job-hold-until-specified");
}
