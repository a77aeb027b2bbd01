// The state file. PAPPL 1.3.1's papplSystemSaveState truncates the file
// and then writes it under its locks: a server that hung or died in
// between left an empty file, and every printer was gone after a restart.
#include "app/appstate.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// fsync of a file or folder by name; false when it fails.
static bool syncPath(const char *path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool AppSaveState(pappl_system_t *system, void *data) {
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
