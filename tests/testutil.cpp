#include "testutil.h"

#include <cups/cups.h>
#include <cups/ppd.h>

#include <cerrno>
#include <dirent.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sys/socket.h>

#include "platform/outstream.h"
#include "status/pjlstatus.h"
#include "status/record.h"
#include "scframe.h"

namespace kvtest {

cups_page_header2_t PageHeader(unsigned width, unsigned height, unsigned colors, unsigned dpi,
                               const char *sizeName, unsigned pointsW, unsigned pointsH) {
  cups_page_header2_t h;
  memset(&h, 0, sizeof(h));
  h.HWResolution[0] = h.HWResolution[1] = dpi;
  h.PageSize[0] = pointsW;
  h.PageSize[1] = pointsH;
  h.ImagingBoundingBox[2] = pointsW;
  h.ImagingBoundingBox[3] = pointsH;
  h.cupsWidth = width;
  h.cupsHeight = height;
  h.cupsBitsPerColor = 8;
  // Chunked colour keeps a pixel's samples together, so a line is width times colors bytes: 100
  // pixels in sRGB give 24 bits per pixel and 300 bytes per line, with no padding.
  h.cupsBitsPerPixel = 8 * colors;
  h.cupsBytesPerLine = width * colors;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = colors == 3 ? CUPS_CSPACE_SRGB : CUPS_CSPACE_SW;
  h.cupsNumColors = colors;
  h.NumCopies = 1;
  strncpy(h.cupsPageSizeName, sizeName, sizeof(h.cupsPageSizeName) - 1);
  return h;
}

Page MakePage(unsigned w, unsigned h, unsigned colors, PageContent content, unsigned seed) {
  Page p{PageHeader(w, h, colors), std::vector<unsigned char>(static_cast<size_t>(w) * h * colors)};
  std::mt19937 rng(seed);
  const size_t bpl = static_cast<size_t>(w) * colors;
  for (unsigned y = 0; y < h; y++) {
    unsigned char *line = p.pixels.data() + y * bpl;
    PageContent c = content == PageContent::Mixed
                        ? (y < h / 200 + 1 ? PageContent::Text : PageContent::Noise)
                        : content;
    switch (c) {
    case PageContent::Text:
      memset(line, 255, bpl);
      if (y % 7 < 3)
        for (unsigned x = rng() % 9; x + 4 < w; x += 9 + rng() % 40)
          memset(line + x * colors, static_cast<int>(rng() % 3), 4 * colors);
      break;
    case PageContent::Noise:
      for (size_t i = 0; i < bpl; i++)
        line[i] = static_cast<unsigned char>(rng());
      break;
    case PageContent::Runs:
      for (size_t x = 0; x < w;) {
        size_t len = 1 + rng() % (rng() % 4 == 0 ? 600 : 5);
        unsigned char v[3] = {static_cast<unsigned char>(rng() % 4 * 60),
                              static_cast<unsigned char>(rng() % 2 * 100), 7};
        for (size_t k = 0; k < len && x < w; k++, x++)
          memcpy(line + x * colors, v, colors);
      }
      break;
    case PageContent::Blocks:
    case PageContent::Mixed:
      if (y % 300 == 0 || y == 5 || y == 640)
        for (size_t i = 0; i < bpl; i++)
          line[i] = static_cast<unsigned char>(rng() % 3);
      else
        memcpy(line, line - bpl, bpl);
      break;
    }
  }
  return p;
}

Page MakePage(unsigned w, unsigned h, unsigned colors, PageContent content, unsigned seed,
              cups_cspace_t cs) {
  Page p = MakePage(w, h, colors, content, seed);
  p.header.cupsColorSpace = cs;
  return p;
}

static ssize_t appendString(void *ctx, unsigned char *buf, size_t len) {
  static_cast<std::string *>(ctx)->append(reinterpret_cast<char *>(buf), len);
  return static_cast<ssize_t>(len);
}

std::string MakeRaster(const std::vector<Page> &pages, cups_mode_t mode) {
  std::string out;
  cups_raster_t *r = cupsRasterOpenIO(appendString, &out, mode);
  for (const Page &p : pages) {
    cups_page_header2_t h = p.header;
    cupsRasterWriteHeader2(r, &h);
    if (!p.pixels.empty())
      cupsRasterWritePixels(r, const_cast<unsigned char *>(p.pixels.data()),
                            static_cast<unsigned>(p.pixels.size()));
  }
  cupsRasterClose(r);
  return out;
}

std::string FixturePpd(const std::string &extra) {
  return "*PPD-Adobe: \"4.3\"\n"
         "*FormatVersion: \"4.3\"\n"
         "*FileVersion: \"1.0\"\n"
         "*LanguageVersion: English\n"
         "*LanguageEncoding: ISOLatin1\n"
         "*PCFileName: \"KVTEST.PPD\"\n"
         "*Manufacturer: \"Korvane\"\n"
         "*Product: \"(Korvane Test)\"\n"
         "*ModelName: \"Korvane Test\"\n"
         "*ShortNickName: \"Korvane Test\"\n"
         "*NickName: \"Korvane Test\"\n"
         "*PSVersion: \"(3010.000) 0\"\n"
         "*ColorDevice: True\n"
         "*OpenUI *PageSize: PickOne\n"
         "*DefaultPageSize: A4\n"
         "*PageSize A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
         "*PageSize A4.Fullbleed: \"<</PageSize[595 842]>>setpagedevice\"\n"
         "*PageSize Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
         "*CloseUI: *PageSize\n"
         "*DefaultImageableArea: A4\n"
         "*ImageableArea A4: \"12 12 583 830\"\n"
         "*ImageableArea A4.Fullbleed: \"0 0 595 842\"\n"
         "*ImageableArea Letter: \"12 12 600 780\"\n"
         "*DefaultPaperDimension: A4\n"
         "*PaperDimension A4: \"595 842\"\n"
         "*PaperDimension A4.Fullbleed: \"595 842\"\n"
         "*PaperDimension Letter: \"612 792\"\n" +
         extra;
}

ppd_file_t *OpenFixturePpd(const std::string &extra) {
  return ppdOpenFile(WriteTempFile(FixturePpd(extra), ".ppd").c_str());
}

std::string FilterPath() {
  return std::string(KV_BINARY_DIR) + "/rastertokorvane";
}

std::string PpdPath(const std::string &name) {
  return std::string(KV_SOURCE_DIR) + "/ppd/" + name;
}

std::vector<std::string> AllPpds() {
  std::vector<std::string> names;
  if (DIR *d = opendir(PpdPath("").c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ppd") == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

static int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0; // go on with the rest
}

TempDir::TempDir(const std::string &prefix) : owner_(getpid()) {
  std::string templ = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X in place, so templ holds the real name afterwards; on failure path_
  // stays empty and the destructor does nothing.
  if (mkdtemp(templ.data())) path_ = templ;
}

// FTW_DEPTH hands over a folder after its contents, by which time it is empty and can be removed.
// The pid test keeps a forked child's copy of the object from deleting the folder under its
// parent.
TempDir::~TempDir() {
  // FTW_PHYS: links are removed, never followed out of the folder.
  if (!path_.empty() && getpid() == owner_)
    nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ProgramTempDir(const std::string &prefix) {
  // Destroyed at the program's exit, after every test.
  static std::vector<std::unique_ptr<TempDir>> dirs;
  dirs.push_back(std::make_unique<TempDir>(prefix));
  return dirs.back()->path();
}

std::string WriteTempFile(const std::string &contents, const std::string &suffix) {
  static const std::string dir = ProgramTempDir();
  std::string templ = dir + "/kvtestXXXXXX" + suffix;
  std::vector<char> path(templ.begin(), templ.end());
  path.push_back('\0');
  int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return {};
  size_t off = 0;
  while (off < contents.size()) {
    ssize_t w = write(fd, contents.data() + off, contents.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(fd);
  return path.data();
}

static void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

RunResult RunFilter(const RunOptions &options) {
  RunResult result;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return result;
  std::vector<std::string> args = options.args;
  if (args.empty()) args = {"1", "user", "title", "1", ""};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    if (options.stdoutPath.empty()) {
      dup2(out[1], 1);
    } else {
      // With a file as standard output the child closes both ends of the out pipe, so the parent
      // reads end of file there and result.out stays empty.
      int fd = open(options.stdoutPath.c_str(), O_WRONLY);
      dup2(fd, 1);
      close(fd);
    }
    dup2(err[1], 2);
    // The child must drop its copy of in[1] in particular, or it would hold its own standard input
    // open and wait for an end of file that cannot come.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      close(fd);
    std::vector<std::string> envs;
    for (const auto &kv : options.env)
      envs.push_back(kv.first + "=" + kv.second);
    // Pointers are taken after envs is complete, since a growing vector moves its strings.
    std::vector<char *> envp;
    for (auto &e : envs)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = FilterPath();
    std::vector<char *> argv;
    argv.push_back(path.data());
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // An ignored signal stays ignored across exec, and the parent ignores SIGPIPE from its first
    // run on, so the default is restored here.
    signal(SIGPIPE, SIG_DFL);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent kept its copies of the write ends, reads from out and err would not report
  // end of file after the child is gone.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  setNonBlocking(in[1]);
  setNonBlocking(out[0]);
  setNonBlocking(err[0]);
  size_t inOff = 0;
  bool inOpen = true, outOpen = true, errOpen = true, watching = bool(options.watch);
  if (options.input.empty()) {
    close(in[1]);
    inOpen = false;
  }
  char buf[65536];
  // npos is larger than any size, so the default limit is the whole input; with 10 bytes of input
  // and holdInputAt 4, the first 4 are sent.
  size_t limit = std::min(options.holdInputAt, options.input.size());
  // A filter that exits with input unread then makes write fail with EPIPE instead of ending the
  // test program.
  signal(SIGPIPE, SIG_IGN);
  const time_t deadline = time(nullptr) + 60; // a hung filter fails the test, not the run
  while (outOpen || errOpen) {
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      result.err += "\n[killed: no exit within 60 s]\n";
      break;
    }
    struct pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen && !(options.holdOutputUntilWatch && watching))
      fds[outIdx = n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[errIdx = n++] = {err[0], POLLIN, 0};
    if (inOpen && inOff < limit) fds[inIdx = n++] = {in[1], POLLOUT, 0};
    // The 50 ms limit lets watch and the deadline be checked even when no descriptor is ready.
    if (poll(fds, n, 50) < 0 && errno != EINTR) break;
    if (outIdx >= 0 && fds[outIdx].revents) {
      ssize_t r = read(out[0], buf, sizeof(buf));
      if (r > 0)
        result.out.append(buf, r);
      else if (r == 0 || errno != EAGAIN) {
        close(out[0]);
        outOpen = false;
      }
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      ssize_t r = read(err[0], buf, sizeof(buf));
      if (r > 0)
        result.err.append(buf, r);
      else if (r == 0 || errno != EAGAIN) {
        close(err[0]);
        errOpen = false;
      }
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t w = write(in[1], options.input.data() + inOff, limit - inOff);
      if (w > 0) inOff += static_cast<size_t>(w);
      // The comparison is with the whole input, not with limit, so reaching the hold point does
      // not close the pipe here.
      if ((w < 0 && errno != EAGAIN) || inOff == options.input.size()) {
        close(in[1]);
        inOpen = false;
      }
    }
    // watch comes after the reads and sees what this pass collected. Once it returns true, held
    // standard output joins the poll set on the next pass.
    if (watching && options.watch(pid, result.err, result.out)) {
      watching = false;
      if (options.releaseHeldInput) limit = options.input.size();
      if (inOpen && inOff == limit) {
        close(in[1]);
        inOpen = false;
      }
    }
  }
  if (inOpen) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit status 3 gives 3; a filter killed with SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool RasterHeaderFromPpd(const std::string &path, const std::string &options,
                         cups_page_header2_t *header) {
  ppd_file_t *ppd = ppdOpenFile(path.c_str());
  if (!ppd) return false;
  cups_option_t *opts = nullptr;
  int n = cupsParseOptions(options.c_str(), 0, &opts);
  // Defaults are marked first so that the job's options replace them.
  ppdMarkDefaults(ppd);
  cupsMarkOptions(ppd, n, opts);
  bool ok = cupsRasterInterpretPPD(header, ppd, n, opts, nullptr) == 0;
  cupsFreeOptions(n, opts);
  ppdClose(ppd);
  return ok;
}

// A read position in a string the caller keeps alive; pos stays at or below the string's size, so
// the subtraction in readString cannot wrap.
struct StringReader {
  const std::string *data;
  size_t pos;
};

static ssize_t readString(void *ctx, unsigned char *buf, size_t len) {
  StringReader *r = static_cast<StringReader *>(ctx);
  size_t n = std::min(len, r->data->size() - r->pos);
  memcpy(buf, r->data->data() + r->pos, n);
  r->pos += n;
  return static_cast<ssize_t>(n);
}

bool DecodePwg(const std::string &stream, std::vector<Page> *pages) {
  pages->clear();
  // libcups also reads other raster versions, so the sync word is checked here; a stream shorter
  // than four bytes fails the comparison too.
  if (stream.compare(0, 4, "RaS2") != 0) return false;
  StringReader reader{&stream, 0};
  cups_raster_t *r = cupsRasterOpenIO(readString, &reader, CUPS_RASTER_READ);
  if (!r) return false;
  bool ok = true;
  Page page;
  while (cupsRasterReadHeader2(r, &page.header)) {
    page.pixels.assign(static_cast<size_t>(page.header.cupsBytesPerLine) * page.header.cupsHeight,
                       0);
    for (unsigned y = 0; y < page.header.cupsHeight; y++) {
      // A short line ends the decoding: the unfinished page is left out, while the pages before it
      // stay in *pages.
      if (cupsRasterReadPixels(r, page.pixels.data() + y * page.header.cupsBytesPerLine,
                               page.header.cupsBytesPerLine) != page.header.cupsBytesPerLine) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    pages->push_back(page);
  }
  cupsRasterClose(r);
  return ok;
}

std::string PwgPart(const std::string &job) {
  static const std::string enter = "@PJL ENTER LANGUAGE = PWGRASTER\n";
  size_t start = job.find(enter);
  if (start == std::string::npos) return {};
  start += enter.size();
  // Searched from the end, so the same bytes inside the raster data do not cut it short. With no
  // epilogue after the switch the rest of the job is returned.
  size_t end = job.rfind("\x1b%-12345X@PJL\n@PJL EOJ");
  if (end == std::string::npos || end < start) end = job.size();
  return job.substr(start, end - start);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string CaptureDeviceData(const std::function<void()> &f) {
  std::string path = WriteTempFile("");
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  int old = OutFd();
  OutReset();
  OutSetFd(fd);
  f();
  // Flushed while fd is still the target; bytes queued by f would otherwise miss the file.
  OutFlush();
  OutSetFd(old);
  close(fd);
  std::string data = ReadFile(path);
  unlink(path.c_str());
  return data;
}

std::string CaptureStderr(const std::function<void()> &f) {
  std::string path = WriteTempFile("");
  // Text buffered earlier is pushed out first so that it does not land in the capture.
  fflush(stderr);
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  // Redirecting the descriptor rather than the stream also catches direct writes to descriptor 2
  // and the output of child processes.
  dup2(fd, 2);
  close(fd);
  f();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string err = ReadFile(path);
  unlink(path.c_str());
  return err;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a line end still counts, and a final line end adds no empty line:
    // "a\n\nb" and "a\n\nb\n" both give a, an empty line and b.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool ValidUtf8(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t follow;
    if (c < 0x80)
      follow = 0;
    else if (c >= 0xc2 && c <= 0xdf)
      follow = 1;
    else if ((c & 0xf0) == 0xe0)
      follow = 2;
    else if (c >= 0xf0 && c <= 0xf4)
      follow = 3;
    else
      return false;
    if (i + follow >= s.size() && follow) return false;
    for (size_t k = 1; k <= follow; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += follow + 1;
  }
  return true;
}

// Moves fd above the descriptors under test, so that putting one end on 3
// or 4 cannot close another.
static int high(int fd) {
  int h = fcntl(fd, F_DUPFD, 20);
  close(fd);
  return h;
}

static void moveTo(int fd, int target) {
  dup2(fd, target);
  close(fd);
}

FakeBackEnd::FakeBackEnd(int fd) : fd_(fd), thread_([this] { serve(); }) {}

FakeBackEnd::~FakeBackEnd() {
  stop_ = true;
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

void FakeBackEnd::Answer(const std::string &oid, SnmpAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[oid] = answer;
}

void FakeBackEnd::Bidi(cups_sc_status_t status, std::string reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  bidiStatus_ = status;
  bidiReply_ = reply;
}

std::vector<std::string> FakeBackEnd::Asked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return asked_;
}

void FakeBackEnd::send(int command, int status, const std::string &data) {
  const std::string msg = SideChannelFrame(command, status, data);
  (void)!::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
}

void FakeBackEnd::serve() {
  for (;;) {
    unsigned char head[4];
    if (read(fd_, head, 4) != 4) return;
    size_t len = (static_cast<size_t>(head[2]) << 8) | head[3];
    std::string data(len, '\0');
    if (len && read(fd_, &data[0], len) != static_cast<ssize_t>(len)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (head[0] == CUPS_SC_CMD_GET_BIDI) {
      send(head[0], bidiStatus_, bidiReply_);
    } else if (head[0] == CUPS_SC_CMD_SNMP_GET) {
      std::string oid(data.c_str());
      asked_.push_back(oid);
      auto it = answers_.find(oid);
      if (it == answers_.end()) {
        send(head[0], CUPS_SC_STATUS_NOT_IMPLEMENTED, "");
        continue;
      }
      SnmpAnswer a = it->second;
      lock.unlock();
      for (double waited = 0; waited < a.delay && !stop_; waited += 0.01)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string named = a.nameOid.empty() ? oid : a.nameOid;
      send(head[0], a.status, a.status == CUPS_SC_STATUS_OK ? named + '\0' + a.value : "");
    } else {
      send(head[0], CUPS_SC_STATUS_NOT_IMPLEMENTED, "");
    }
  }
}

void StatusChannel::SetUp() {
  ResetStatusRecord();
  UsePpd("");
  int bc[2], sc[2];
  ASSERT_EQ(0, pipe(bc));
  ASSERT_EQ(0, socketpair(AF_LOCAL, SOCK_STREAM, 0, sc));
  for (int *fd : {&bc[0], &bc[1], &sc[0], &sc[1]})
    *fd = high(*fd);
  moveTo(bc[0], 3);
  backWrite_ = bc[1];
  moveTo(sc[0], 4);
  backend_.reset(new FakeBackEnd(sc[1]));
}

void StatusChannel::TearDown() {
  close(4);
  backend_.reset();
  if (backWrite_ >= 0) close(backWrite_);
  close(3);
  unsetenv("PPD");
  ResetStatusRecord();
  ResetBackChannelReader();
}

void StatusChannel::UsePpd(const std::string &extra) {
  setenv("PPD", WriteTempFile(FixturePpd("*DefaultColorSpace: RGB\n" + extra), ".ppd").c_str(), 1);
}

void StatusChannel::DeviceSends(const std::string &data) {
  ASSERT_EQ(static_cast<ssize_t>(data.size()), write(backWrite_, data.data(), data.size()));
}

void StatusChannel::CloseBackChannel() {
  close(backWrite_);
  backWrite_ = -1;
}

std::string Str(const char *text) {
  return text ? text : "(null)";
}

double Seconds(const std::function<void()> &f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace kvtest
