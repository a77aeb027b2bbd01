#include "app/appsocket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <pappl/pappl.h>

std::string AppMainloopSocketPath(const char *name) {
  const uid_t uid = getuid();
  if (uid != 0) return std::string(papplGetTempDir()) + "/" + name + std::to_string(uid) + ".sock";
  const char *snap = getenv("SNAP_COMMON");
  if (snap) return std::string(snap) + "/" + name + ".sock";
  return std::string("/run/") + name + ".sock";
}

// True when a server accepts connections on the socket at path.
static bool answers(const std::string &path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int r;
  do {
    r = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
  } while (r < 0 && errno == EINTR);
  close(fd);
  return r == 0;
}

// The lock files this process holds, removed when it exits (by then no
// socket of ours is served any more): a stopped server leaves nothing in
// /run or the temporary folder.
namespace {
struct HeldLock {
  std::string path;
  int fd;
};
std::vector<HeldLock> gHeld;
pid_t gHolder = 0;
} // namespace

static void removeLocks() {
  // A forked child that exits through exit() holds nothing of ours.
  if (getpid() != gHolder) return;
  for (const HeldLock &held : gHeld) {
    // Still holding the lock: a process that opened this file and waits
    // finds it gone once it gets the lock, and starts again on a new one.
    unlink(held.path.c_str());
    close(held.fd);
  }
  gHeld.clear();
}

// The lock file at lockPath, locked: -1 with errno EWOULDBLOCK when another
// process holds it. Each attempt checks that the locked file is still the
// one at the path, as the exiting holder removes it.
static int lockFile(const std::string &lockPath) {
  for (int attempt = 0; attempt < 10; attempt++) {
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    struct stat locked, named;
    if (fstat(fd, &locked) == 0 && stat(lockPath.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
      return fd;
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

bool AppClaimDomainSocket(const char *program, const std::string &path) {
  const std::string lockPath = path + ".lock";
  // Close-on-exec: a filter child must not hold the lock after its server.
  // The descriptor stays open (the lock with it) until the process ends.
  int fd = lockFile(lockPath);
  const int error = errno;
  if (fd < 0 && error == EWOULDBLOCK) {
    fprintf(stderr, "%s: Another server runs on %s: not starting a second one.\n", program,
            path.c_str());
    return false;
  }
  if (fd < 0)
    fprintf(stderr, "%s: No lock for %s (%s); checking the socket only.\n", program, path.c_str(),
            strerror(error));
  if (answers(path)) {
    fprintf(stderr, "%s: A server answers on %s: not starting a second one.\n", program,
            path.c_str());
    if (fd >= 0) {
      unlink(lockPath.c_str());
      close(fd);
    }
    return false;
  }
  if (fd >= 0) {
    if (gHeld.empty()) {
      gHolder = getpid();
      atexit(removeLocks);
    }
    gHeld.push_back({lockPath, fd});
  }
  return true;
}
