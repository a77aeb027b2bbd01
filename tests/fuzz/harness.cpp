#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

int MemoryFile(const char *name, const void *data, size_t n) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  const char *p = static_cast<const char *>(data);
  for (size_t done = 0; done < n;) {
    ssize_t w = write(fd, p + done, n - done);
    if (w <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

std::string FdPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool ReserveFd(int fd) {
  if (fcntl(fd, F_GETFD) != -1) return false;
  ReleaseFd(fd);
  return true;
}

// Close-on-exec: libFuzzer's -jobs, -fork, -merge and -minimize_crash run
// the target again in child processes, whose own reservation would find the
// descriptor taken.
void ReleaseFd(int fd) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || (null != fd && dup3(null, fd, O_CLOEXEC) < 0)) abort();
  if (null != fd) close(null);
}

std::string SourcePath(const std::string &relative) {
  return std::string(KV_SOURCE_DIR) + "/" + relative;
}

// A stdio stream on a memory file: the filter makes stderr unbuffered,
// which a memory stream of stdio does not survive.
StderrCapture::StderrCapture() {
  fflush(stderr);
  int fd = MemoryFile("stderr", "", 0);
  memory_ = fd < 0 ? nullptr : fdopen(fd, "w+");
  if (!memory_) abort();
  saved_ = stderr;
  stderr = memory_;
}

std::string StderrCapture::Finish() {
  if (!memory_) return "";
  stderr = saved_;
  fflush(memory_);
  std::string text = ReadAll(fileno(memory_));
  fclose(memory_);
  memory_ = nullptr;
  return text;
}

StderrCapture::~StderrCapture() {
  Finish();
}

SignalGuard::SignalGuard() {
  sigaction(SIGALRM, nullptr, &alarm_);
  sigaction(SIGTERM, nullptr, &term_);
  getitimer(ITIMER_REAL, &timer_);
}

SignalGuard::~SignalGuard() {
  sigaction(SIGALRM, &alarm_, nullptr);
  sigaction(SIGTERM, &term_, nullptr);
  setitimer(ITIMER_REAL, &timer_, nullptr);
}

// Straight to descriptor 2: stdio's stderr may be a capture just now.
void CheckFailed(const char *target, const std::string &what, const std::string &detail) {
  dprintf(2, "\n%s: CHECK FAILED: %s\n", target, what.c_str());
  if (!detail.empty()) dprintf(2, "%s\n", detail.c_str());
  abort();
}
