// The whole filter, in-process, on a fuzzed job. The input is
//   SELECT [PLAY] OPTIONS \0 TITLE \0 USER \0 [N ANSWERS] RASTER
// SELECT's low three bits pick the PPD, bit 3 switches the streaming band
// path off, bit 4 makes the device a watched one: then N bytes of answers
// come before the raster, SNMP answers (sidechannel.h) for a network device,
// PJL replies (LENGTH REPLY)... on the back channel for a USB device. Bit 5:
// four PLAY bytes follow SELECT (see Play). The device job and the scheduler
// lines are checked, and the PWG pages are compared with the raster's pixels.
#include <cups/raster.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/g3pieces.h"

#include <clocale>
#include <csignal>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <link.h>
#include <sanitizer/lsan_interface.h>
#include <sys/prctl.h>
#include <sys/socket.h>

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

// The layouts the fax path reads: one-bit or 8-bit black or gray with one
// sample a pixel, 8-bit RGB chunked (24 bits a pixel) or banded. A page in
// any other layout ends the fax job there.
static bool faxable(const cups_page_header2_t &h) {
  const unsigned cs = colorSpace(h);
  const unsigned bpc = h.cupsBitsPerColor, bpp = h.cupsBitsPerPixel;
  if (cs == CUPS_CSPACE_W || cs == CUPS_CSPACE_SW || cs == CUPS_CSPACE_K)
    return (bpc == 1 || bpc == 8) && bpp == bpc;
  const bool rgb = cs == CUPS_CSPACE_RGB || cs == CUPS_CSPACE_SRGB || cs == CUPS_CSPACE_ADOBERGB;
  if (!rgb || bpc != 8) return false;
  return (colorOrder(h) == CUPS_ORDER_CHUNKED && bpp == 24) ||
         (colorOrder(h) == CUPS_ORDER_BANDED && bpp == 8);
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
    // A fax page at another resolution than 200 dpi is scaled to it, band
    // by band; one without a resolution cannot be.
    const unsigned xres = h.HWResolution[0], yres = h.HWResolution[1];
    const bool scaled = fax && (xres != 200 || yres != 200);
    for (unsigned first = 0; first < h.cupsHeight; first += bandHeight) {
      if (bandHeight == 0 || (fax ? !faxable(h) : !printablePixels(h))) return bands;
      if (scaled && (xres == 0 || yres == 0)) return bands;
      unsigned lines = std::min(bandHeight, h.cupsHeight - first);
      if (first + lines > pages[i].linesRead) return bands;
      const unsigned sent = scaled ? static_cast<unsigned>(std::max<uint64_t>(
                                         1, (uint64_t(lines) * 200 + yres / 2) / yres))
                                   : lines;
      if (!fax || h.cupsWidth != 0) bands.push_back({i, first, sent});
    }
  }
  return bands;
}

// cut: the job stopped on the way (a cancel, a failed write), so its
// complete pages are the first of the bands.
static void comparePwg(const std::vector<RasterPage> &pages, std::vector<Band> bands,
                       const DeviceJob &job, bool cut) {
  if (cut && job.pwgPages.size() < bands.size()) bands.resize(job.pwgPages.size());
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

// One page, or a piece of it, through g3topbm: false when it cannot decode
// it; else its size.
static bool g3topbmSize(const std::string &g3, unsigned lineWidth, unsigned *w, unsigned *h) {
  int in = MemoryFile("g3", g3.data(), g3.size());
  int out = MemoryFile("pbm", "", 0);
  // posix_spawn (a vfork) instead of fork: copying the sanitizers' address
  // space for each page would cost more than the rest of the run.
  std::string width = "-width=" + std::to_string(lineWidth);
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  *w = *h = 0;
  if (sscanf(pbm.c_str(), "P4 %u %u", w, h) != 2 && sscanf(pbm.c_str(), "P4\n%u %u", w, h) != 2)
    *w = *h = 0;
  return true;
}

// g3topbm stops at 14,400 lines without a word: a taller page is decoded
// in pieces (tools/g3pieces.h), each of which must give all its lines.
static void decodeFaxPage(const FaxPage &page, unsigned lines, size_t index) {
  const std::string what = "fax page " + std::to_string(index + 1);
  G3Pieces pieces;
  std::vector<std::string> parts;
  if (SplitG3(page.data.data(), page.data.size(), 10000, &pieces) && pieces.data.size() > 1)
    parts = pieces.data;
  else
    parts.emplace_back(reinterpret_cast<const char *>(page.data.data()), page.data.size());
  uint64_t height = 0;
  for (size_t i = 0; i < parts.size(); i++) {
    unsigned w = 0, h = 0;
    if (!g3topbmSize(parts[i], page.lineWidth, &w, &h))
      CheckFailed("fuzz_filter", what + ": g3topbm cannot decode it");
    if (w == 0) CheckFailed("fuzz_filter", what + ": g3topbm wrote no image");
    if (parts.size() > 1 && h != pieces.lines[i])
      CheckFailed("fuzz_filter", what + ": g3topbm decoded " + std::to_string(h) + " of the " +
                                     std::to_string(pieces.lines[i]) + " lines of a piece");
    if (w != page.lineWidth)
      CheckFailed("fuzz_filter", what + " decodes to " + std::to_string(w) + " pixels a line, " +
                                     "expected " + std::to_string(page.lineWidth));
    height += h;
  }
  if (height != lines)
    CheckFailed("fuzz_filter", what + " decodes to " + std::to_string(page.lineWidth) + "x" +
                                   std::to_string(height) + ", expected " +
                                   std::to_string(page.lineWidth) + "x" + std::to_string(lines));
}

// libcups allocates a line buffer of whatever size a page header claims;
// above 256 MB the allocation fails, as it may on a real system, instead of
// counting as the fuzzer's out-of-memory.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

static void noPause() {}

// How the job's surroundings play along, from the four PLAY bytes:
//   ENV  bits 0-1 the language (C, de_DE, en_GB, fr_FR), bit 2 given as
//        APPLE_LANGUAGE instead of LANG, bits 3-4 the device of a watched
//        job (socket, usb, a USB printer shared over DNS-SD, ipp);
//   OUT  bits 0-2 what the device connection does at byte AT (Sink), bits
//        3-4 the signals raised there: SIGALRM (the poll timer), SIGTERM
//        (a cancel);
//   AT   two bytes, big-endian.
struct Play {
  unsigned language = 0, device = 0, sink = 0, signals = 0;
  uint64_t at = 0;
  bool appleLanguage = false;
};

// What the connection does at byte AT: nothing (the plain descriptor, or a
// sink that takes everything), fail with EIO or EPIPE, take at most 7 bytes
// a call from there on, fail once with EINTR or EAGAIN (the writer goes on),
// or take nothing (a failure).
enum Sink : unsigned { kPlain, kTakes, kEio, kEpipe, kShort, kEintr, kEagain, kZero };
enum : unsigned { kAlarm = 1, kTerm = 2 };

static const char *const kLanguages[] = {"C", "de_DE.UTF-8", "en_GB.UTF-8", "fr_FR.UTF-8"};
static const char *const kDevices[] = {"socket://192.0.2.1:9100", "usb://Korvane/Printer?serial=1",
                                       "dnssd://Korvane%20Printer._riousbprint._tcp.local/",
                                       "ipp://192.0.2.1/ipp/print"};

static bool pjlDevice(unsigned device) {
  return device == 1 || device == 2;
}

struct Connection {
  int fd;
  Play play;
  uint64_t written = 0;
  bool reached = false; // byte AT came
  bool failed = false;  // and the connection failed there
  struct sigaction alarmAtStart = {}, termAtStart = {};
};

// Raises a signal only where the filter handles it (or ignores it): the
// handlers libFuzzer had at the start of the run would end the fuzzing.
static void raiseHandled(int signal, const struct sigaction &atStart) {
  struct sigaction now;
  sigaction(signal, nullptr, &now);
  if (now.sa_handler != atStart.sa_handler) raise(signal);
}

static long connectionWrite(void *context, const void *data, size_t n) {
  Connection *c = static_cast<Connection *>(context);
  if (c->failed) {
    errno = EIO;
    return -1;
  }
  if (!c->reached && c->written + n > c->play.at) {
    // Up to byte AT first, so that what happens there happens at that byte.
    if (c->written < c->play.at)
      n = static_cast<size_t>(c->play.at - c->written);
    else {
      c->reached = true;
      if (c->play.signals & kAlarm) raiseHandled(SIGALRM, c->alarmAtStart);
      if (c->play.signals & kTerm) raiseHandled(SIGTERM, c->termAtStart);
      switch (c->play.sink) {
      case kEio:
      case kEpipe:
        c->failed = true;
        errno = c->play.sink == kEio ? EIO : EPIPE;
        return -1;
      case kZero:
        c->failed = true;
        return 0;
      case kEintr:
        errno = EINTR;
        return -1;
      case kEagain:
        errno = EAGAIN;
        return -1;
      default:
        break;
      }
    }
  }
  if (c->reached && c->play.sink == kShort) n = std::min<size_t>(n, 7);
  ssize_t w = write(c->fd, data, n);
  if (w > 0) c->written += static_cast<uint64_t>(w);
  return w;
}

// The coverage counters of this program (its __sancov_cntrs section): a
// forked job hands its own back. Found through the section headers, as the
// section's start and stop symbols would clash with the instrumentation's.
static uint8_t *gCounters = nullptr;
static size_t gCounterCount = 0;

static int mainBias(struct dl_phdr_info *info, size_t, void *bias) {
  *static_cast<uintptr_t *>(bias) = info->dlpi_addr;
  return 1; // the first entry is the program itself
}

static void findCounters() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr eh;
  if (elf.size() < sizeof(eh)) return;
  memcpy(&eh, elf.data(), sizeof(eh));
  if (eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shoff + uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr) > elf.size() ||
      eh.e_shstrndx >= eh.e_shnum)
    return;
  auto section = [&](unsigned i) {
    Elf64_Shdr sh;
    memcpy(&sh, elf.data() + eh.e_shoff + size_t(i) * sizeof(sh), sizeof(sh));
    return sh;
  };
  const Elf64_Shdr names = section(eh.e_shstrndx);
  for (unsigned i = 0; i < eh.e_shnum; i++) {
    const Elf64_Shdr sh = section(i);
    if (names.sh_offset + sh.sh_name >= elf.size()) continue;
    if (strcmp(elf.c_str() + names.sh_offset + sh.sh_name, "__sancov_cntrs") != 0) continue;
    uintptr_t bias = 0;
    dl_iterate_phdr(mainBias, &bias);
    gCounters = reinterpret_cast<uint8_t *>(bias + sh.sh_addr);
    gCounterCount = sh.sh_size;
    return;
  }
}

static int gResultFd = -1;

struct ChildResult {
  int status;
  int exited; // the job ended the process (the cancel's exit)
  int leaked; // LeakSanitizer found blocks the job lost
};

// The child's exit skips libFuzzer's leak check: the child checks itself,
// with the job's frames (a cancel exits from inside the job) still there to
// hold what it keeps. The report goes to the real standard error.
static void sendResult(int status, bool exited) {
  fflush(nullptr);
  ChildResult r{status, exited, __lsan_do_recoverable_leak_check()};
  if (pwrite(gResultFd, &r, sizeof(r), 0) != sizeof(r)) _exit(70);
  if (gCounters &&
      pwrite(gResultFd, gCounters, gCounterCount, sizeof(r)) != static_cast<ssize_t>(gCounterCount))
    _exit(70);
}

// Registered last, so it runs before libFuzzer's and LeakSanitizer's exit
// handlers, which would take the exit for a crash or report what a process
// that exits leaves allocated.
static void childExit() {
  sendResult(0, true);
  _exit(0);
}

// The cancel ends the process: such a job runs in a child, and its coverage
// is merged into ours so that the fuzzer sees the paths it took.
// The child plays the back end's side of the side channel itself: a thread
// of ours that runs while we fork could leave a lock taken in the child.
static ChildResult runForked(int argc, char **argv, std::vector<SnmpAnswer> *answers) {
  int result = MemoryFile("result", "", 0);
  if (result < 0) abort();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    gResultFd = result;
    atexit(childExit);
    int status;
    {
      SideChannelPeer peer(std::move(*answers));
      status = FilterMain(argc, argv);
    }
    sendResult(status, false);
    _exit(0);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  std::string got = ReadAll(result);
  close(result);
  if (got.size() < sizeof(ChildResult))
    CheckFailed("fuzz_filter", "the job's process died (status " + std::to_string(wstatus) + ")");
  ChildResult r;
  memcpy(&r, got.data(), sizeof(r));
  if (r.leaked)
    CheckFailed("fuzz_filter", std::string(r.exited ? "the cancelled" : "the forked") +
                                   " job leaks memory (LeakSanitizer's report above)");
  const size_t n = got.size() - sizeof(r);
  if (gCounters && n == gCounterCount)
    for (size_t i = 0; i < n; i++)
      gCounters[i] = std::max<uint8_t>(gCounters[i], static_cast<uint8_t>(got[sizeof(r) + i]));
  return r;
}

// The back channel of a USB device: each reply one read, then the end.
static int backChannel(const uint8_t *p, size_t n) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) abort();
  for (size_t at = 0; at < n;) {
    size_t k = p[at++];
    if (k == 255 || k > n - at) k = std::min<size_t>(n - at, 1023);
    if (k > 0 && send(sv[1], p + at, k, MSG_NOSIGNAL) < 0) break;
    at += k;
  }
  close(sv[1]);
  if (dup3(sv[0], 3, O_CLOEXEC) < 0) abort();
  close(sv[0]);
  return 3;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!ReserveFd(3) || !ReserveFd(4)) {
    fprintf(stderr, "fuzz_filter: descriptor 3 or 4 is in use\n");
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
  findCounters();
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

// A Connection in a shared anonymous mapping, so that a forked child's
// record of its connection is the parent's too.
struct SharedConnection {
  SharedConnection() {
    void *mem = mmap(nullptr, sizeof(Connection), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) abort();
    connection = new (mem) Connection;
  }
  ~SharedConnection() { munmap(connection, sizeof(Connection)); }
  SharedConnection(const SharedConnection &) = delete;
  SharedConnection &operator=(const SharedConnection &) = delete;
  Connection *connection;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t *p = data + 1, *end = data + size;
  const unsigned select = data[0];
  Play play;
  if (select & 32) {
    uint8_t b[4] = {};
    const size_t k = std::min<size_t>(4, end - p);
    memcpy(b, p, k);
    p += k;
    play.language = b[0] & 3;
    play.appleLanguage = b[0] & 4;
    play.device = (b[0] >> 3) & 3;
    play.sink = b[1] & 7;
    play.signals = (b[1] >> 3) & 3;
    play.at = uint64_t(b[2]) << 8 | b[3];
  }
  std::string options = piece(p, end), title = piece(p, end), user = piece(p, end);
  const bool watched = select & 16;
  const bool pjl = watched && pjlDevice(play.device);
  const uint8_t *answerData = p;
  size_t answerSize = 0;
  if (watched && p < end) {
    const size_t announced = *p++;
    answerData = p;
    answerSize = std::min<size_t>(announced, end - p);
    p += answerSize;
  }
  std::vector<SnmpAnswer> answers;
  if (watched && !pjl) answers = ParseSnmpAnswers(answerData, answerSize);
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
  // The language is set on every run: the filter keeps the last one it saw.
  unsetenv("LANG");
  unsetenv("APPLE_LANGUAGE");
  setenv(play.appleLanguage ? "APPLE_LANGUAGE" : "LANG", kLanguages[play.language], 1);
  if (watched) {
    setenv("DEVICE_URI", kDevices[play.device], 1);
    setenv("SOFTWARE", "CUPS/2.4", 1);
  } else {
    unsetenv("DEVICE_URI");
    unsetenv("SOFTWARE");
  }
  if (pjl) backChannel(answerData, answerSize);
  SetBandStreaming(!(select & 8));
  OutReset();
  // In shared memory: whether a forked filter's connection failed is for
  // the parent to read. (From the data alone a job that stops exactly at
  // byte AT, or sends nothing when AT is 0, looks the same as one whose
  // write failed there.)
  SharedConnection shared;
  Connection &connection = *shared.connection;
  connection.fd = out;
  connection.play = play;
  if (play.sink != kPlain || play.signals)
    OutSetSink(connectionWrite, &connection);
  else
    OutSetFd(out);
  const bool forked = play.signals & kTerm;
  int status;
  bool cancelled = false;
  std::string messages;
  {
    SignalGuard signals;
    sigaction(SIGALRM, nullptr, &connection.alarmAtStart);
    sigaction(SIGTERM, nullptr, &connection.termAtStart);
    StderrCapture capture;
    if (forked) {
      ChildResult r = runForked(7, argv, &answers);
      status = r.status;
      cancelled = r.exited;
    } else {
      SideChannelPeer peer(std::move(answers));
      status = FilterMain(7, argv);
    }
    messages = capture.Finish();
  }
  OutFlush();
  OutSetSink(nullptr, nullptr);
  OutSetFd(1);
  OutReset();
  ReleaseFd(3);
  unsetenv("LANG");
  unsetenv("APPLE_LANGUAGE");
  setlocale(LC_MESSAGES, "C");
  std::string job = ReadAll(out);
  close(out);
  close(in);
  // In the child the connection's record stayed the child's: what the
  // data shows is what counts.
  const bool writeFailed = connection.failed;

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
  JobValues values{user, title, pjl};
  const unsigned char *jobData = reinterpret_cast<const unsigned char *>(job.data());
  if (cancelled && status != 0)
    CheckFailed("fuzz_filter", "a cancelled job exits with " + std::to_string(status));
  if (writeFailed) {
    // The device took the data up to byte AT: the job stops there and
    // fails (a cancel after that ends it with nothing more sent).
    if (status == 0 && !cancelled)
      CheckFailed("fuzz_filter", "the job succeeded although its data could not be sent",
                  messages.substr(0, 2000));
    why = CheckJobPrefix(jobData, job.size(), values, &parsed);
    if (!why.empty()) CheckFailed("fuzz_filter", "device job: " + why);
  } else if (cancelled) {
    why = CheckCancelledJob(jobData, job.size(), values, &parsed);
    if (!why.empty()) CheckFailed("fuzz_filter", "cancelled device job: " + why);
  } else {
    why = CheckDeviceJob(jobData, job.size(), values, status != 0, &parsed);
    if (!why.empty()) CheckFailed("fuzz_filter", "device job: " + why);
    if (status == 0 && job.empty() && !pages.empty() && pages[0].header.cupsHeight <= 32767)
      CheckFailed("fuzz_filter", "the job succeeded without device data");
  }
  if (status != 0 && messages.find("ERROR: ") == std::string::npos)
    CheckFailed("fuzz_filter", "exit status " + std::to_string(status) + " without an ERROR line",
                messages.substr(0, 2000));

  // One "PAGE: n 1" line per page header, numbered from 1, unless the job
  // failed or was cancelled on the way.
  unsigned pageLines = 0;
  for (size_t at = messages.find("PAGE: "); at != std::string::npos;
       at = messages.find("PAGE: ", at + 1)) {
    if (at != 0 && messages[at - 1] != '\n') continue;
    char *end = nullptr;
    if (strtoul(messages.c_str() + at + 6, &end, 10) != ++pageLines)
      CheckFailed("fuzz_filter", "PAGE lines out of order", messages.substr(0, 2000));
    // cupsd takes the second number as the page's copies: one each.
    if (strncmp(end, " 1\n", 3) != 0)
      CheckFailed("fuzz_filter", "a PAGE line without its copy count", messages.substr(0, 2000));
  }
  if (status == 0 && !cancelled && pageLines != pages.size())
    CheckFailed("fuzz_filter", std::to_string(pageLines) + " PAGE lines for " +
                                   std::to_string(pages.size()) + " page headers");

  const bool cut = cancelled || writeFailed;
  if (parsed.language == "PWGRASTER") {
    comparePwg(pages, expectedBands(pages, false), parsed, cut);
  } else if (!parsed.language.empty()) {
    std::vector<Band> bands = expectedBands(pages, true);
    if (cut && parsed.faxPages.size() < bands.size()) bands.resize(parsed.faxPages.size());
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
