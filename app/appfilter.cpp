// The filter process of one job and the thread that serves it.
#include "app/appfilter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <system_error>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/socket.h>
#include <sys/wait.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "app/appdevio.h"
#include "app/appmessages.h"
#include "platform/clock.h"

extern char **environ;

namespace {

// How long the pump waits in one poll: the cancel and the kill delay are
// looked at this often.
constexpr int kPollMs = 100;
// The back channel is read only when the filter has been quiet this long:
// a read of a USB device may take PAPPL's whole 10 s.
constexpr double kBackChannelIdle = 0.2;
constexpr size_t kChunk = 65536;

} // namespace

class AppFilterRun {
public:
  pappl_job_t *job = nullptr;
  pappl_printer_t *printer = nullptr;
  pappl_device_t *device = nullptr;
  AppFilterCommand command;
  pid_t pid = -1;
  int input = -1;  // the filter's stdin (ours: the write end)
  int output = -1; // its stdout
  int errors = -1; // its stderr
  int back = -1;   // its descriptor 3 (ours: the write end)
  int side = -1;   // its descriptor 4 (ours: our end of the pair)
  int pidfd = -1;  // the process, for signals that cannot hit another
  std::thread pump;
  std::thread watchdog;
  std::atomic<bool> ended{false};    // the process was reaped
  std::atomic<bool> pumpDone{false}; // the pump has finished
  std::mutex doneMutex;              // with done: wakes the watchdog
  std::condition_variable done;
  AppFilterOutcome outcome;
  AppLineReader lines;
  AppReasonSet reasons;
  pappl_preason_t ourBits = PAPPL_PREASON_NONE;
  AppMarkerSet markers;
  int pagesDone = 0;
  double lastActivity = 0;
  double termAt = 0;
  std::atomic<bool> termSent{false}; // set by the watchdog
  bool killSent = false;             // the watchdog's own
};

const char *AppFilterProgram() {
  const char *env = getenv("KORVANE_FILTER");
  return env && *env ? env : KV_APP_FILTER;
}

double AppFilterKillDelay() {
  const char *env = getenv("KORVANE_FILTER_KILL_DELAY");
  if (env && *env) {
    char *end = nullptr;
    double value = strtod(env, &end);
    if (end != env && *end == '\0' && value >= 0 && value <= 3600) return value;
  }
  return 30.0;
}

static void closeFd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

static void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Sends what the filter wrote to the device. PAPPL writes pieces of its
// buffer size or more straight to the connection and reports their
// failure; smaller ones wait in its buffer until the flush.
static bool toDevice(AppFilterRun *run, const char *data, size_t n) {
  if (run->outcome.deviceFailed) return false;
  errno = 0;
  if (papplDeviceWrite(run->device, data, n) != static_cast<ssize_t>(n)) {
    run->outcome.deviceFailed = true;
    papplLogJob(run->job, PAPPL_LOGLEVEL_ERROR, "Unable to send the print data to the printer: %s",
                errno ? strerror(errno) : "write failed");
    // The filter sees its output closed, as when a back end gives up.
    closeFd(&run->output);
    return false;
  }
  return true;
}

// Reads what the filter's standard output holds now; false at its end.
static bool pumpOutput(AppFilterRun *run) {
  char buffer[kChunk];
  for (;;) {
    if (run->output < 0) return false;
    ssize_t n = read(run->output, buffer, sizeof(buffer));
    if (n > 0) {
      run->lastActivity = PlatformMonotonicSeconds();
      toDevice(run, buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      papplDeviceFlush(run->device);
      return true;
    }
    papplDeviceFlush(run->device);
    closeFd(&run->output);
    return false;
  }
}

static void applyReasons(AppFilterRun *run) {
  const pappl_preason_t bits = run->reasons.Bits();
  const pappl_preason_t add = bits & ~run->ourBits, remove = run->ourBits & ~bits;
  if (add || remove) papplPrinterSetReasons(run->printer, add, remove);
  run->ourBits = bits;
}

static void onLine(AppFilterRun *run, const std::string &raw) {
  const AppFilterLine line = AppParseFilterLine(raw);
  pappl_job_t *job = run->job;
  switch (line.kind) {
  case AppFilterLine::kState: {
    std::vector<std::string> added, removed;
    run->reasons.Apply(line.text, &added, &removed);
    for (const std::string &k : added)
      papplLogPrinter(run->printer, PAPPL_LOGLEVEL_INFO, "Device reports %s%s", k.c_str(),
                      AppReasonBit(k) == PAPPL_PREASON_OTHER ? " (shown as other)" : "");
    for (const std::string &k : removed)
      papplLogPrinter(run->printer, PAPPL_LOGLEVEL_INFO, "Device no longer reports %s", k.c_str());
    applyReasons(run);
    break;
  }
  case AppFilterLine::kInfo:
    // An empty message clears the last one (the device is ready again).
    papplJobSetMessage(job, "%s", line.text.c_str());
    if (!line.text.empty()) papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%s", line.text.c_str());
    break;
  case AppFilterLine::kPage: {
    int page = 0;
    // PAPPL counts each page it hands the filter (a raster page as it
    // starts, an image as it ends), and the filter writes its line as it
    // starts a page: counting the line too would count an image twice.
    if (AppParsePageLine(line.text, &page) && page > run->pagesDone) {
      run->pagesDone = page;
      papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "The filter is at page %d.", page);
    }
    break;
  }
  case AppFilterLine::kError:
    run->outcome.error = line.text;
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", line.text.c_str());
    break;
  case AppFilterLine::kAttr:
    if (run->markers.Apply(line.text)) {
      pappl_supply_t supplies[PAPPL_MAX_SUPPLY];
      const int n = run->markers.Supplies(supplies, PAPPL_MAX_SUPPLY);
      if (n > 0) papplPrinterSetSupplies(run->printer, n, supplies);
    }
    break;
  case AppFilterLine::kWarning:
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "%s", line.text.c_str());
    break;
  case AppFilterLine::kNotice:
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%s", line.text.c_str());
    break;
  case AppFilterLine::kDebug:
  case AppFilterLine::kPlain:
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "%s", line.text.c_str());
    break;
  }
}

static bool pumpErrors(AppFilterRun *run) {
  char buffer[8192];
  for (;;) {
    if (run->errors < 0) return false;
    ssize_t n = read(run->errors, buffer, sizeof(buffer));
    if (n > 0) {
      run->lines.Feed(buffer, static_cast<size_t>(n),
                      [run](const std::string &line) { onLine(run, line); });
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    run->lines.Finish([run](const std::string &line) { onLine(run, line); });
    closeFd(&run->errors);
    return false;
  }
}

// What the device sent back goes to the filter's descriptor 3; what the
// filter does not take in time is dropped, as a full pipe cannot wait.
static void pumpBackChannel(AppFilterRun *run) {
  char buffer[4096];
  ssize_t n = papplDeviceRead(run->device, buffer, sizeof(buffer));
  if (n > 0 && run->back >= 0 && write(run->back, buffer, static_cast<size_t>(n)) < 0 &&
      errno != EAGAIN)
    closeFd(&run->back);
}

static void reap(AppFilterRun *run, bool block) {
  if (run->ended) return;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(run->pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != run->pid) return;
  run->outcome.exited = WIFEXITED(status);
  run->outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  run->outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run->ended = true;
}

// How long the device may keep the pump in a write after the filter was
// killed, before its connection is shut down.
constexpr double kDeviceGrace = 2.0;

static void signalFilter(AppFilterRun *run, int sig) {
  if (run->pidfd >= 0)
    pidfd_send_signal(run->pidfd, sig, nullptr, 0);
  else if (!run->ended)
    kill(run->pid, sig);
}

// Cancel and kill run on a thread of their own: the pump may sit in a
// write to a device that takes nothing (a jam with full buffers), and the
// job's thread in a write to the filter that waits for the pump.
static void watchLoop(AppFilterRun *run) {
  const double killDelay = AppFilterKillDelay();
  double killAt = 0;
  bool shut = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(run->doneMutex);
      if (run->done.wait_for(hold, std::chrono::milliseconds(kPollMs),
                             [run] { return run->pumpDone.load(); }))
        return;
    }
    const double now = PlatformMonotonicSeconds();
    if (!run->termSent && papplJobIsCanceled(run->job)) {
      run->termSent = true;
      run->termAt = now;
      if (!run->ended) {
        papplLogJob(run->job, PAPPL_LOGLEVEL_DEBUG, "Cancelled: SIGTERM to the filter (pid %d).",
                    static_cast<int>(run->pid));
        signalFilter(run, SIGTERM);
      }
    } else if (run->termSent && !run->killSent && !run->ended && now - run->termAt >= killDelay) {
      run->killSent = true;
      killAt = now;
      papplLogJob(run->job, PAPPL_LOGLEVEL_WARN, "The filter did not stop: SIGKILL.");
      signalFilter(run, SIGKILL);
    } else if (run->termSent && !shut && now - run->termAt >= killDelay &&
               now - (killAt ? killAt : run->termAt) >= kDeviceGrace) {
      // The filter is gone and the device still holds the pump.
      shut = true;
      papplLogJob(run->job, PAPPL_LOGLEVEL_WARN,
                  "The device takes no data: its connection is closed.");
      AppDeviceShutdown(run->device, papplPrinterGetDeviceURI(run->printer));
    }
  }
}

static void pumpLoop(AppFilterRun *run) {
  AppSideChannelServer server(
      run->side, run->command.device,
      [run] {
        pumpOutput(run);
        return !run->outcome.deviceFailed;
      },
      [run] { return papplJobIsCanceled(run->job); });
  run->lastActivity = PlatformMonotonicSeconds();
  while (run->output >= 0 || run->errors >= 0 || !run->ended) {
    if (run->termSent) run->outcome.cancelled = true;
    struct pollfd fds[4];
    int n = 0, outAt = -1, errAt = -1, sideAt = -1;
    if (run->output >= 0) fds[outAt = n++] = {run->output, POLLIN, 0};
    if (run->errors >= 0) fds[errAt = n++] = {run->errors, POLLIN, 0};
    if (run->side >= 0) fds[sideAt = n++] = {run->side, POLLIN, 0};
    // The process's end wakes the poll, so that it is reaped at once.
    if (run->pidfd >= 0 && !run->ended) fds[n++] = {run->pidfd, POLLIN, 0};
    int r = poll(fds, static_cast<nfds_t>(n), kPollMs);
    if (r < 0 && errno != EINTR) break;
    // Output first: data the filter wrote before a side channel request
    // (DRAIN_OUTPUT) is already in the pipe and goes out before the answer.
    if (r > 0 && outAt >= 0 && fds[outAt].revents) pumpOutput(run);
    if (r > 0 && errAt >= 0 && fds[errAt].revents) pumpErrors(run);
    if (r > 0 && sideAt >= 0 && fds[sideAt].revents && !server.Service()) closeFd(&run->side);
    reap(run, false);
    if (run->output < 0 && run->errors < 0) continue;
    if (r == 0 && run->command.device.bidi && run->back >= 0 && !run->outcome.deviceFailed &&
        PlatformMonotonicSeconds() - run->lastActivity >= kBackChannelIdle)
      pumpBackChannel(run);
  }
  reap(run, true);
  closeFd(&run->side);
  closeFd(&run->back);
  {
    std::lock_guard<std::mutex> hold(run->doneMutex);
    run->pumpDone = true;
  }
  run->done.notify_all();
}

AppFilterRun *AppFilterStart(pappl_job_t *job, pappl_device_t *device,
                             const AppFilterCommand &command, std::string *error) {
  int in[2], out[2], err[2], back[2], side[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = strerror(errno);
    return nullptr;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = strerror(errno);
    close(in[0]), close(in[1]);
    return nullptr;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    *error = strerror(errno);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return nullptr;
  }
  if (pipe2(back, O_CLOEXEC) != 0) {
    *error = strerror(errno);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    return nullptr;
  }
  if (socketpair(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0, side) != 0) {
    *error = strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], back[0], back[1]})
      close(fd);
    return nullptr;
  }

  std::vector<char *> argv, envp;
  for (const std::string &a : command.args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string &e : command.env)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  // The child gets exactly descriptors 0 to 4; the server's sockets and
  // devices are closed (many of PAPPL's are not close-on-exec), its signals
  // are back to their defaults and none is blocked.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_adddup2(&actions, back[0], 3);
  posix_spawn_file_actions_adddup2(&actions, side[1], 4);
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]), close(out[1]), close(err[1]), close(back[0]), close(side[1]);
  if (rc != 0) {
    *error = strerror(rc);
    close(in[1]), close(out[0]), close(err[0]), close(back[1]), close(side[0]);
    return nullptr;
  }

  AppFilterRun *run = new AppFilterRun;
  run->job = job;
  run->printer = papplJobGetPrinter(job);
  run->device = device;
  run->command = command;
  run->pid = pid;
  run->input = in[1];
  run->output = out[0];
  run->errors = err[0];
  run->back = back[1];
  run->side = side[0];
  run->outcome.started = true;
  run->pidfd = pidfd_open(pid, 0);
  setNonBlocking(run->output);
  setNonBlocking(run->errors);
  setNonBlocking(run->back);
  setNonBlocking(run->side);
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Started %s (pid %d).", command.program.c_str(),
              static_cast<int>(pid));
  try {
    run->pump = std::thread(pumpLoop, run);
    try {
      run->watchdog = std::thread(watchLoop, run);
    } catch (const std::system_error &) {
      // Without its watchdog a cancel would not reach the filter.
      signalFilter(run, SIGKILL);
      closeFd(&run->input);
      run->pump.join();
      throw;
    }
  } catch (const std::system_error &e) {
    // Without its pump the filter would block on its first write.
    signalFilter(run, SIGKILL);
    closeFd(&run->input);
    closeFd(&run->output);
    closeFd(&run->errors);
    closeFd(&run->back);
    closeFd(&run->side);
    reap(run, true);
    if (run->pidfd >= 0) close(run->pidfd);
    delete run;
    *error = e.what();
    return nullptr;
  }
  return run;
}

int AppFilterInput(AppFilterRun *run) {
  return run ? run->input : -1;
}

bool AppFilterEnded(AppFilterRun *run) {
  return !run || run->ended;
}

AppFilterOutcome AppFilterFinish(AppFilterRun *run) {
  if (!run) return AppFilterOutcome{};
  closeFd(&run->input);
  if (run->pump.joinable()) run->pump.join();
  if (run->watchdog.joinable()) run->watchdog.join();
  if (run->pidfd >= 0) close(run->pidfd);
  if (papplJobIsCanceled(run->job)) run->outcome.cancelled = true;
  // A filter that ended without its closing STATE: line (a crash, a kill)
  // leaves nothing behind on the printer.
  run->reasons.Clear();
  applyReasons(run);
  AppFilterOutcome outcome = run->outcome;
  delete run;
  return outcome;
}
