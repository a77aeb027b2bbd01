// The state file. PAPPL 1.3.1's papplSystemSaveState truncates the file
// and then writes it under its locks: a server that hung or died in
// between left an empty file, and every printer was gone after a restart.
#include "app/appstate.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// PAPPL 1.3.1 aborts a job it cannot take in (a printer busy with another
// streamed raster job, new jobs held, a spool file that cannot be written)
// holding the printer's lock, then the job's, then the system's; saving the
// state holds the system's lock, then each printer's. Both at once deadlock
// the whole server. So the state is saved only while no document is being
// taken in up to the point past which PAPPL no longer aborts it: each
// intake holds this shared, a save takes it exclusively or waits for the
// next round of PAPPL's main loop.
static std::shared_mutex gIntake;
static thread_local bool tIntake; // this thread holds gIntake shared

void AppIntakePassed() {
  if (!tIntake) return;
  tIntake = false;
  gIntake.unlock_shared();
}

extern "C" void _papplJobCopyDocumentData(pappl_client_t *client, pappl_job_t *job) {
  using CopyFn = void (*)(pappl_client_t *, pappl_job_t *);
  static const CopyFn papplCopy =
      reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, "_papplJobCopyDocumentData"));
  if (!papplCopy) return;
  gIntake.lock_shared();
  tIntake = true;
  // A streamed raster job prints inside this call; its start (AppStartJob,
  // on this thread) is past the abort and lets saving go on.
  papplCopy(client, job);
  AppIntakePassed();
}

// Marks the configuration changed, so that PAPPL's main loop calls the save
// callback again (PAPPL 1.3.1 has no public call for it). Called from the
// save callback only, which runs without any of PAPPL's locks.
static void saveLater(pappl_system_t *system) {
  using ChangedFn = void (*)(pappl_system_t *);
  static const ChangedFn changed =
      reinterpret_cast<ChangedFn>(dlsym(RTLD_DEFAULT, "_papplSystemConfigChanged"));
  if (changed) changed(system);
}

// fsync of a file or folder by name; false when it fails.
static bool syncPath(const char *path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool AppSaveState(pappl_system_t *system, void *data) {
  std::unique_lock<std::shared_mutex> quiet(gIntake, std::try_to_lock);
  // At shutdown there is no next round: the intakes get 10 s to pass.
  for (int i = 0; !quiet.owns_lock() && !papplSystemIsRunning(system) && i < 100; i++) {
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    (void)quiet.try_lock(); // owns_lock() above says how it went
  }
  if (!quiet.owns_lock()) {
    papplLog(system, PAPPL_LOGLEVEL_DEBUG, "State saved later: a document is being taken in.");
    if (papplSystemIsRunning(system)) saveLater(system);
    return false;
  }
  const std::string path = static_cast<const char *>(data);
  const std::string temp = path + ".tmp";
  // A fresh file of our own: never one left by someone else or a link.
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to create '%s': %s", temp.c_str(),
             strerror(errno));
    return false;
  }
  close(fd);
  struct stat info;
  // PAPPL reports only a file it cannot open; an empty result is a failed
  // write too.
  bool ok = papplSystemSaveState(system, temp.c_str()) && stat(temp.c_str(), &info) == 0 &&
            info.st_size > 0 && syncPath(temp.c_str(), O_RDONLY);
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to replace '%s': %s", path.c_str(),
             strerror(errno));
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "State not saved; '%s' keeps the last state.",
             path.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  syncPath(folder.c_str(), O_RDONLY | O_DIRECTORY);
  return true;
}
