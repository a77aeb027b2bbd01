// What the fuzz targets share: files in memory, the captured standard
// error, and how a broken check is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <sys/time.h>
#include <string>

// A memory file holding data, positioned at its start; -1 on failure.
int MemoryFile(const char *name, const void *data, size_t n);
// Everything in fd from its start.
std::string ReadAll(int fd);
// "/proc/self/fd/N": a path the filter can open.
std::string FdPath(int fd);

// Keeps descriptor fd taken (by /dev/null) so that no memory file or
// socket of the harness lands on it; false when it was in use already.
bool ReserveFd(int fd);
// Puts /dev/null back on a reserved descriptor.
void ReleaseFd(int fd);

// A path under the source tree.
std::string SourcePath(const std::string &relative);

// Captures what the code under test writes through stdio's stderr (the
// scheduler messages) until Finish; sanitizer reports still reach the real
// standard error.
class StderrCapture {
public:
  StderrCapture();
  ~StderrCapture();
  // Restores stderr and returns what was written.
  std::string Finish();

private:
  FILE *saved_ = nullptr;
  FILE *memory_ = nullptr;
};

// Keeps libFuzzer's SIGALRM and SIGTERM handling and its interval timer
// (its per-input time-out) across a run of the filter, which installs its
// own handlers and arms and disarms the same timer.
class SignalGuard {
public:
  SignalGuard();
  ~SignalGuard();

private:
  struct sigaction alarm_, term_;
  struct itimerval timer_;
};

// Reports a broken check on the real standard error and aborts, which
// libFuzzer takes for a crash and saves the input.
[[noreturn]] void CheckFailed(const char *target, const std::string &what,
                              const std::string &detail = "");

// Leak checks on every input for as long as the run lasts. libFuzzer asks
// LeakSanitizer about an input that ends with more allocations than frees,
// but stops asking for the rest of the run after a thousand such inputs,
// and leaks that the suppressions hide count towards those. A target whose
// libraries lose memory calls TakeOverLeakChecks from LLVMFuzzerInitialize,
// which turns libFuzzer's own checks off (-detect_leaks=0, before any flag
// given) and counts allocations itself, and runs each input through
// RunCheckingLeaks: an input that ends with more allocations than frees
// gets a leak check (suppressions apply), and a leak it reports fails the
// input with a broken check. KV_FUZZ_PLANT_LEAK=1 makes each input that
// holds the bytes "KV_FUZZ_PLANT_LEAK" lose a block, to show that checks
// still catch a leak late in a run.
void TakeOverLeakChecks(int *argc, char ***argv);
int RunCheckingLeaks(const char *target, int (*run)(const uint8_t *, size_t), const uint8_t *data,
                     size_t size);
