// The whole filter, in-process, on a fuzzed job. The input is
//   SELECT OPTIONS \0 TITLE \0 USER \0 [N ANSWERS] RASTER
// SELECT's low three bits pick the PPD, bit 3 switches the streaming band
// path off, bit 4 makes the device a network printer watched over SNMP:
// then N bytes of SNMP answers (sidechannel.h) come before the raster. The device job and the
// scheduler lines are checked, and the PWG pages are compared with the raster's pixels.
#include <cups/raster.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "devcheck.h"
#include "filter/jobloop.h"
#include "harness.h"
#include "sidechannel.h"
#include "platform/outstream.h"
#include "status/record.h"
#include "status/report.h"

static const char *const kPpds[] = {"korvane-color-laser.ppd", "korvane-mono-laser.ppd",
                                    "korvane-color-ink.ppd",   "korvane-sink.ppd",
                                    "korvane-mfp-fax.ppd",     "korvane-mfp-fax-a3.ppd"};
static const size_t kPpdCount = sizeof(kPpds) / sizeof(kPpds[0]);

// Work a job may cost: raster bytes the band buffers and fax pages hold.
enum : uint64_t { kMaxWork = 12u << 20, kMaxPages = 24 };

struct Source {
  const unsigned char *data;
  size_t n, pos;
};

static ssize_t readMemory(void *ctx, unsigned char *buf, size_t len) {
  Source *s = static_cast<Source *>(ctx);
  size_t k = std::min(len, s->n - s->pos);
  memcpy(buf, s->data + s->pos, k);
  s->pos += k;
  return static_cast<ssize_t>(k);
}

struct RasterPage {
  cups_page_header2_t header;
  std::vector<unsigned char> lines; // the lines that could be read
  unsigned linesRead = 0;
};

// Reads the raster as the filter will, without running it. False when the
// job would cost more than the fuzzer should spend on one input.
static bool scanRaster(const unsigned char *data, size_t n, std::vector<RasterPage> *pages) {
  Source src{data, n, 0};
  cups_raster_t *r = cupsRasterOpenIO(readMemory, &src, CUPS_RASTER_READ);
  if (!r) return true;
  uint64_t work = 0;
  unsigned firstHeight = 0;
  bool ok = true;
  RasterPage page;
  while (cupsRasterReadHeader2(r, &page.header)) {
    const cups_page_header2_t &h = page.header;
    if (pages->empty()) {
      firstHeight = h.cupsHeight;
      // A first page taller than a band can count ends the job at once.
      if (firstHeight > 32767) {
        pages->push_back(page);
        break;
      }
    }
    const uint64_t band = std::max<uint64_t>(firstHeight, 1);
    const uint64_t bpl = std::max<uint64_t>(h.cupsBytesPerLine, 2432 / 8);
    work += bpl * (uint64_t(h.cupsHeight) + band);
    if (work > kMaxWork || pages->size() >= kMaxPages) {
      ok = false;
      break;
    }
    page.lines.assign(size_t(h.cupsBytesPerLine) * h.cupsHeight, 0);
    page.linesRead = 0;
    for (; page.linesRead < h.cupsHeight && h.cupsBytesPerLine; page.linesRead++)
      if (cupsRasterReadPixels(r, page.lines.data() + size_t(page.linesRead) * h.cupsBytesPerLine,
                               h.cupsBytesPerLine) != h.cupsBytesPerLine)
        break;
    pages->push_back(page);
    if (page.linesRead < h.cupsHeight) break;
  }
  cupsRasterClose(r);
  return ok;
}

// Enum fields of a page header hold whatever number the raster brought:
// read them as numbers.
static unsigned colorSpace(const cups_page_header2_t &h) {
  unsigned v;
  memcpy(&v, &h.cupsColorSpace, sizeof(v));
  return v;
}

static unsigned colorOrder(const cups_page_header2_t &h) {
  unsigned v;
  memcpy(&v, &h.cupsColorOrder, sizeof(v));
  return v;
}

// The sample of pixel x of a raster line that the PWG page must carry, as
// a gray value or an sRGB triple.
static bool expectedPixel(const cups_page_header2_t &h, const unsigned char *line, unsigned x,
                          bool rgbOut, unsigned char out[3]) {
  const bool black = colorSpace(h) == CUPS_CSPACE_K;
  unsigned char v;
  if (h.cupsBitsPerColor == 1) {
    bool set = (line[x / 8] >> (7 - x % 8)) & 1;
    v = (set == black) ? 0 : 255;
  } else if (h.cupsBitsPerPixel == 8) {
    v = black ? static_cast<unsigned char>(255 - line[x]) : line[x];
  } else {
    const unsigned char *p = line + 3 * x;
    if (rgbOut) {
      memcpy(out, p, 3);
      return true;
    }
    // Luma (ITU-R BT.601); the coder's fixed point may round either way.
    out[0] = static_cast<unsigned char>(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2] + 0.5);
    return false;
  }
  out[0] = out[1] = out[2] = v;
  return true;
}

static bool printable(const cups_page_header2_t &h) {
  const unsigned cs = colorSpace(h);
  const bool grayOrBlack = cs == CUPS_CSPACE_W || cs == CUPS_CSPACE_SW || cs == CUPS_CSPACE_K;
  const bool rgb = cs == CUPS_CSPACE_RGB || cs == CUPS_CSPACE_SRGB || cs == CUPS_CSPACE_ADOBERGB;
  if (h.cupsBitsPerColor == 8 && h.cupsBitsPerPixel == 8) return grayOrBlack;
  if (h.cupsBitsPerColor == 8 && h.cupsBitsPerPixel == 24)
    return rgb && colorOrder(h) == CUPS_ORDER_CHUNKED;
  return h.cupsBitsPerColor == 1 && h.cupsBitsPerPixel == 1 && grayOrBlack;
}

// A printable layout with at least one pixel on a line: the print path
// refuses a page without pixels (cupsWidth 0, or lines too short for one).
static bool printablePixels(const cups_page_header2_t &h) {
  if (!printable(h)) return false;
  const uint64_t most = h.cupsBitsPerColor == 1 ? 8ull * h.cupsBytesPerLine
                                                : h.cupsBytesPerLine / (h.cupsBitsPerPixel / 8);
  return std::min<uint64_t>(h.cupsWidth, most) > 0;
}

// A band the filter sends as a page of its own.
struct Band {
  size_t page;
  unsigned first, lines;
};

// The bands of the raster that reach the device: each page cut into bands
// of the first page's height, up to the first band that cannot be sent.
static std::vector<Band> expectedBands(const std::vector<RasterPage> &pages, bool fax) {
  std::vector<Band> bands;
  if (pages.empty() || pages[0].header.cupsHeight > 32767) return bands;
  const unsigned bandHeight = pages[0].header.cupsHeight;
  for (size_t i = 0; i < pages.size(); i++) {
    const cups_page_header2_t &h = pages[i].header;
    for (unsigned first = 0; first < h.cupsHeight; first += bandHeight) {
      if (bandHeight == 0 || (!fax && !printablePixels(h))) return bands;
      unsigned lines = std::min(bandHeight, h.cupsHeight - first);
      if (first + lines > pages[i].linesRead) return bands;
      if (!fax || h.cupsWidth != 0) bands.push_back({i, first, lines});
    }
  }
  return bands;
}

static void comparePwg(const std::vector<RasterPage> &pages, const std::vector<Band> &bands,
                       const DeviceJob &job) {
  if (job.pwgPages.size() != bands.size())
    CheckFailed("fuzz_filter", "PWG page count " + std::to_string(job.pwgPages.size()) +
                                   ", the raster has " + std::to_string(bands.size()) +
                                   " complete bands");
  for (size_t b = 0; b < bands.size(); b++) {
    const cups_page_header2_t &h = pages[bands[b].page].header;
    const PwgPage &out = job.pwgPages[b];
    const uint64_t most = h.cupsBitsPerColor == 1 ? 8ull * h.cupsBytesPerLine
                                                  : h.cupsBytesPerLine / (h.cupsBitsPerPixel / 8);
    const unsigned pixels = static_cast<unsigned>(std::min<uint64_t>(h.cupsWidth, most));
    if (out.width != pixels || out.height != bands[b].lines)
      CheckFailed("fuzz_filter", "PWG page " + std::to_string(b + 1) + " is " +
                                     std::to_string(out.width) + "x" + std::to_string(out.height) +
                                     ", the band is " + std::to_string(pixels) + "x" +
                                     std::to_string(bands[b].lines));
    const bool rgbOut = out.bytesPerPixel == 3;
    for (unsigned y = 0; y < out.height; y++) {
      const unsigned char *in =
          pages[bands[b].page].lines.data() + size_t(bands[b].first + y) * h.cupsBytesPerLine;
      const unsigned char *got = out.pixels.data() + size_t(y) * out.width * out.bytesPerPixel;
      for (unsigned x = 0; x < out.width; x++) {
        unsigned char want[3];
        bool exact = expectedPixel(h, in, x, rgbOut, want);
        const unsigned char *g = got + size_t(x) * out.bytesPerPixel;
        bool same = exact ? memcmp(g, want, out.bytesPerPixel) == 0 : std::abs(g[0] - want[0]) <= 1;
        if (!same)
          CheckFailed("fuzz_filter", "PWG page " + std::to_string(b + 1) + " pixel " +
                                         std::to_string(x) + "," + std::to_string(y) +
                                         " differs from the raster");
      }
    }
  }
}

// g3topbm (netpbm) decodes each fax page, as the inspector does; skipped
// when it is not installed.
static bool gHaveG3topbm = false;

static void decodeFaxPage(const FaxPage &page, unsigned lines, size_t index) {
  int in = MemoryFile("g3", page.data.data(), page.data.size());
  int out = MemoryFile("pbm", "", 0);
  // posix_spawn (a vfork) instead of fork: copying the sanitizers' address
  // space for each page would cost more than the rest of the run.
  std::string width = "-width=" + std::to_string(page.lineWidth);
  char name[] = "g3topbm", quiet[] = "-quiet", stop[] = "-stop_error";
  char *args[] = {name, quiet, stop, &width[0], nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = posix_spawnp(&pid, "g3topbm", &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) CheckFailed("fuzz_filter", "cannot run g3topbm");
  int status = 0;
  // The filter's poll timer may still be armed: a SIGALRM must not cut
  // the wait short and leave the image half written.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string pbm = ReadAll(out);
  close(in);
  close(out);
  const std::string what = "fax page " + std::to_string(index + 1);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    CheckFailed("fuzz_filter", what + ": g3topbm cannot decode it");
  unsigned w = 0, h = 0;
  if (sscanf(pbm.c_str(), "P4 %u %u", &w, &h) != 2 && sscanf(pbm.c_str(), "P4\n%u %u", &w, &h) != 2)
    CheckFailed("fuzz_filter", what + ": g3topbm wrote no image");
  if (w != page.lineWidth || h != lines)
    CheckFailed("fuzz_filter", what + " decodes to " + std::to_string(w) + "x" + std::to_string(h) +
                                   ", expected " + std::to_string(page.lineWidth) + "x" +
                                   std::to_string(lines));
}

// libcups allocates a line buffer of whatever size a page header claims;
// above 256 MB the allocation fails, as it may on a real system, instead of
// counting as the fuzzer's out-of-memory.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

static void noPause() {}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!ReserveFd(4)) {
    fprintf(stderr, "fuzz_filter: descriptor 4 is in use\n");
    abort();
  }
  // A held job polls again at once instead of every 3 s.
  SetStatusPause(noPause);
  unsetenv("DEVICE_URI");
  unsetenv("SOFTWARE");
  unsetenv("APPLE_LANGUAGE");
  unsetenv("LANG");
  setenv("KORVANE_ROOT", SourcePath("bundle").c_str(), 1);
  gHaveG3topbm = system("g3topbm -version >/dev/null 2>&1") == 0 && !getenv("KV_FUZZ_NO_G3");
  return 0;
}

// The next NUL-terminated piece of the input.
static std::string piece(const uint8_t *&p, const uint8_t *end) {
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, end - p));
  const uint8_t *stop = nul ? nul : end;
  std::string s(reinterpret_cast<const char *>(p), stop - p);
  p = nul ? nul + 1 : end;
  return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t *p = data + 1, *end = data + size;
  const unsigned select = data[0];
  std::string options = piece(p, end), title = piece(p, end), user = piece(p, end);
  const bool watched = select & 16;
  std::vector<SnmpAnswer> answers;
  if (watched && p < end) {
    const size_t announced = *p++;
    const size_t n = std::min<size_t>(announced, end - p);
    answers = ParseSnmpAnswers(p, n);
    p += n;
  }
  const unsigned char *raster = p;
  const size_t rasterSize = end - p;

  std::vector<RasterPage> pages;
  if (!scanRaster(raster, rasterSize, &pages)) return -1;

  const std::string ppd = SourcePath("ppd/") + kPpds[(select & 7) % kPpdCount];
  setenv("PPD", ppd.c_str(), 1);
  int in = MemoryFile("raster", raster, rasterSize);
  int out = MemoryFile("job", "", 0);
  if (in < 0 || out < 0) abort();
  std::string inPath = FdPath(in);
  // The filter cuts the names in place, as it may with its argv.
  std::vector<char> userArg(user.begin(), user.end()), titleArg(title.begin(), title.end()),
      optionsArg(options.begin(), options.end());
  userArg.push_back('\0');
  titleArg.push_back('\0');
  optionsArg.push_back('\0');
  char jobId[] = "1", copies[] = "1", name[] = "rastertokorvane";
  char *argv[] = {name,       jobId,  userArg.data(), titleArg.data(), copies, optionsArg.data(),
                  &inPath[0], nullptr};

  ResetStatusRecord();
  if (watched) {
    setenv("DEVICE_URI", "socket://192.0.2.1:9100", 1);
    setenv("SOFTWARE", "CUPS/2.4", 1);
  } else {
    unsetenv("DEVICE_URI");
    unsetenv("SOFTWARE");
  }
  SetBandStreaming(!(select & 8));
  OutReset();
  OutSetFd(out);
  int status;
  std::string messages;
  {
    SignalGuard signals;
    SideChannelPeer peer(std::move(answers));
    StderrCapture capture;
    status = FilterMain(7, argv);
    messages = capture.Finish();
  }
  OutFlush();
  OutSetFd(1);
  OutReset();
  std::string job = ReadAll(out);
  close(out);
  close(in);

  // KV_FUZZ_DUMP=PREFIX keeps the job and the messages for a look at a
  // failed check: PREFIX.job, PREFIX.err.
  if (const char *dump = getenv("KV_FUZZ_DUMP")) {
    for (const auto &f : {std::make_pair(".job", &job), std::make_pair(".err", &messages)}) {
      FILE *o = fopen((std::string(dump) + f.first).c_str(), "wb");
      if (o) fwrite(f.second->data(), 1, f.second->size(), o), fclose(o);
    }
  }

  std::string why = CheckSchedulerLines(messages);
  if (!why.empty()) CheckFailed("fuzz_filter", why, messages.substr(0, 2000));

  DeviceJob parsed;
  JobValues values{user, title};
  why = CheckDeviceJob(reinterpret_cast<const unsigned char *>(job.data()), job.size(), values,
                       status != 0, &parsed);
  if (!why.empty()) CheckFailed("fuzz_filter", "device job: " + why);
  if (status == 0 && job.empty() && !pages.empty() && pages[0].header.cupsHeight <= 32767)
    CheckFailed("fuzz_filter", "the job succeeded without device data");
  if (status != 0 && messages.find("ERROR: ") == std::string::npos)
    CheckFailed("fuzz_filter", "exit status " + std::to_string(status) + " without an ERROR line",
                messages.substr(0, 2000));

  // One "PAGE: n" line per page header, numbered from 1, unless the job
  // failed on the way.
  unsigned pageLines = 0;
  for (size_t at = messages.find("PAGE: "); at != std::string::npos;
       at = messages.find("PAGE: ", at + 1)) {
    if (at != 0 && messages[at - 1] != '\n') continue;
    if (strtoul(messages.c_str() + at + 6, nullptr, 10) != ++pageLines)
      CheckFailed("fuzz_filter", "PAGE lines out of order", messages.substr(0, 2000));
  }
  if (status == 0 && pageLines != pages.size())
    CheckFailed("fuzz_filter", std::to_string(pageLines) + " PAGE lines for " +
                                   std::to_string(pages.size()) + " page headers");

  if (parsed.language == "PWGRASTER") {
    comparePwg(pages, expectedBands(pages, false), parsed);
  } else if (!parsed.language.empty()) {
    std::vector<Band> bands = expectedBands(pages, true);
    // A page whose block cannot be allocated (the fuzz build fails large
    // allocations) is dropped after its ERROR line and fails the job.
    const bool dropped = messages.find("ERROR: Insufficient memory!") != std::string::npos;
    if (!dropped && parsed.faxPages.size() != bands.size())
      CheckFailed("fuzz_filter", "fax page count " + std::to_string(parsed.faxPages.size()) +
                                     ", the raster has " + std::to_string(bands.size()) +
                                     " complete bands");
    if (gHaveG3topbm && !dropped)
      for (size_t i = 0; i < bands.size(); i++)
        decodeFaxPage(parsed.faxPages[i], bands[i].lines, i);
  }
  return 0;
}
