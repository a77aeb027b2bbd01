#include "app/appsocket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

bool AppClaimDomainSocket(const char *program, const std::string &path) {
  const std::string lockPath = path + ".lock";
  // Close-on-exec: a filter child must not hold the lock after its server.
  // The descriptor stays open (the lock with it) until the process ends.
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  int error = errno;
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    close(fd);
    fd = -1;
    if (error == EWOULDBLOCK) {
      fprintf(stderr, "%s: Another server runs on %s: not starting a second one.\n", program,
              path.c_str());
      return false;
    }
  }
  if (fd < 0)
    fprintf(stderr, "%s: No lock for %s (%s); checking the socket only.\n", program, path.c_str(),
            strerror(error));
  if (answers(path)) {
    fprintf(stderr, "%s: A server answers on %s: not starting a second one.\n", program,
            path.c_str());
    if (fd >= 0) close(fd);
    return false;
  }
  return true;
}
