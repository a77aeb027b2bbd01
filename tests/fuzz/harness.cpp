#include "harness.h"

#include <atomic>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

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

// Every allocation and free of the process; an input's share is the change
// across its run.
static std::atomic<size_t> gMallocs{0};
static std::atomic<size_t> gFrees{0};
static bool gPlantLeak = false;
static size_t gInputs = 0;
static size_t gChecks = 0;
static double gCheckSeconds = 0;

// What the checks cost, for the log of a run that ends normally.
static void printLeakCheckCost() {
  dprintf(2, "INFO: leak checks: %zu of %zu inputs, %.1f s\n", gChecks, gInputs, gCheckSeconds);
}

static void countMalloc(const volatile void *, size_t) {
  gMallocs.fetch_add(1, std::memory_order_relaxed);
}

static void countFree(const volatile void *) {
  gFrees.fetch_add(1, std::memory_order_relaxed);
}

// The flag goes first, so that one given on the command line still wins.
// libFuzzer builds the command lines of its child processes (-fork, -jobs,
// -merge) from these arguments, so they run without its checks too.
void TakeOverLeakChecks(int *argc, char ***argv) {
  static char flag[] = "-detect_leaks=0";
  static auto *args = new std::vector<char *>(*argv, *argv + *argc);
  args->insert(args->begin() + (args->empty() ? 0 : 1), flag);
  args->push_back(nullptr);
  *argv = args->data();
  *argc = static_cast<int>(args->size()) - 1;
  if (!__sanitizer_install_malloc_and_free_hooks(countMalloc, countFree)) abort();
  const char *plant = getenv("KV_FUZZ_PLANT_LEAK");
  gPlantLeak = plant && strcmp(plant, "1") == 0;
  atexit(printLeakCheckCost);
  dprintf(2, "INFO: the target checks each input for leaks itself (-detect_leaks=0)%s\n",
          gPlantLeak ? "; KV_FUZZ_PLANT_LEAK=1 plants a leak" : "");
}

// Out of line and before the input runs, whose calls overwrite the stack
// slot that held the pointer: LeakSanitizer then finds the block unreached.
__attribute__((noinline)) static void plantLeak() {
  void *volatile lost = malloc(24);
  (void)lost;
}

// The check runs after run has returned, so that no frame of the input
// still holds a pointer to what it lost.
int RunCheckingLeaks(const char *target, int (*run)(const uint8_t *, size_t), const uint8_t *data,
                     size_t size) {
  static const char kPlant[] = "KV_FUZZ_PLANT_LEAK";
  const size_t mallocs = gMallocs.load();
  const size_t frees = gFrees.load();
  if (gPlantLeak && memmem(data, size, kPlant, sizeof(kPlant) - 1)) plantLeak();
  const int result = run(data, size);
  gInputs++;
  if (gMallocs.load() - mallocs > gFrees.load() - frees) {
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int leaked = __lsan_do_recoverable_leak_check();
    clock_gettime(CLOCK_MONOTONIC, &end);
    gChecks++;
    gCheckSeconds +=
        static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    if (leaked)
      CheckFailed(target, "the input leaks memory (LeakSanitizer's report above; leak check " +
                              std::to_string(gChecks) + ")");
  }
  return result;
}
