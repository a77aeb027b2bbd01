#include "app/appdevio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"

std::string AppSocketHost(const char *uri) {
  if (!uri || strncmp(uri, "socket://", 9) != 0) return std::string();
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof(scheme), user, sizeof(user), host,
                      sizeof(host), &port, resource, sizeof(resource)) < HTTP_URI_STATUS_OK)
    return std::string();
  return host;
}

static bool hasScheme(const char *uri, const char *scheme) {
  size_t n = strlen(scheme);
  return uri && strncmp(uri, scheme, n) == 0 && strncmp(uri + n, "://", 3) == 0;
}

static bool isNetwork(const char *uri) {
  return hasScheme(uri, "socket") || hasScheme(uri, "snmp") || hasScheme(uri, "dnssd");
}

// PAPPL's network device data begins with the connection's descriptor (as
// in every PAPPL release so far); it is taken only when it really is a
// stream socket.
static int socketDescriptor(pappl_device_t *device, const char *uri) {
  if (!device || !isNetwork(uri)) return -1;
  const int *data = static_cast<const int *>(papplDeviceGetData(device));
  if (!data || *data < 0) return -1;
  int type = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(*data, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return -1;
  return *data;
}

// The address the connection went to, numeric: what the SNMP agent listens
// on, whatever name (or DNS-SD service) the URI gave.
static std::string peerHost(int fd) {
  struct sockaddr_storage addr;
  socklen_t length = sizeof(addr);
  if (fd < 0 || getpeername(fd, reinterpret_cast<struct sockaddr *>(&addr), &length) != 0)
    return std::string();
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&addr)->sin_addr, text,
              sizeof(text));
  else if (addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(&addr)->sin6_addr, text,
              sizeof(text));
  return text;
}

std::string AppDeviceNetworkHost(pappl_device_t *device, const char *deviceUri) {
  if (!isNetwork(deviceUri)) return std::string();
  std::string host = peerHost(socketDescriptor(device, deviceUri));
  return host.empty() ? AppSocketHost(deviceUri) : host;
}

bool AppDeviceConnectionLost(pappl_device_t *device, const char *deviceUri) {
  const int fd = socketDescriptor(device, deviceUri);
  if (fd < 0) return false;
  // A reset leaves the socket closed (POLLHUP) even after the write that
  // met it took the error; a device that only stopped sending is fine.
  struct pollfd p = {fd, 0, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) return true;
  int error = 0;
  socklen_t length = sizeof(error);
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0;
}

// Where each device's connection went, taken while it was open: a
// connection that has ended no longer tells (getpeername fails), and the
// next job's connection goes there again. Keyed by PAPPL's device, which
// lives as long as its connection; a new device at the same address
// starts with an open connection and replaces the entry before it counts.
namespace {
std::mutex gPeerMutex;
std::map<const pappl_device_t *, sockaddr_storage> gPeers; // guarded by gPeerMutex
} // namespace

static void rememberPeer(const pappl_device_t *device, int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof(addr);
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) return;
  std::lock_guard<std::mutex> hold(gPeerMutex);
  gPeers[device] = addr;
}

void AppDeviceShutdown(pappl_device_t *device, const char *deviceUri) {
  const int fd = socketDescriptor(device, deviceUri);
  if (fd < 0) return;
  rememberPeer(device, fd);
  shutdown(fd, SHUT_RDWR);
}

double AppDeviceTimeout() {
  const char *env = getenv("KORVANE_DEVICE_TIMEOUT");
  if (env && *env) {
    char *end = nullptr;
    const double value = strtod(env, &end);
    if (end != env && *end == '\0' && value > 0 && value <= 86400) return value;
  }
  return 90.0;
}

// Bytes written to the connection that the device has not acknowledged.
static size_t unacknowledged(int fd) {
  int queued = 0;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

AppDeviceEnd AppDeviceFinishJob(pappl_device_t *device, const char *deviceUri, bool wait,
                                bool (*cancelled)(void *), void *data, size_t *unsent) {
  *unsent = 0;
  const int fd = socketDescriptor(device, deviceUri);
  if (fd < 0) return AppDeviceEnd::kTaken;
  rememberPeer(device, fd);
  shutdown(fd, SHUT_WR);
  if (!wait) return AppDeviceEnd::kTaken;
  const double limit = AppDeviceTimeout();
  size_t left = unacknowledged(fd);
  double moved = PlatformMonotonicSeconds();
  for (;;) {
    // What the device sends now is no job's any more; its end (0) says it
    // has read everything.
    struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 200) > 0) {
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n == 0) return AppDeviceEnd::kTaken;
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        *unsent = unacknowledged(fd);
        return *unsent ? AppDeviceEnd::kLost : AppDeviceEnd::kTaken;
      }
    }
    const size_t now = unacknowledged(fd);
    // Nothing unacknowledged: the data, and the end of it, are the device's.
    if (now == 0) return AppDeviceEnd::kTaken;
    if (now < left) {
      left = now;
      moved = PlatformMonotonicSeconds();
    }
    if (cancelled && cancelled(data)) return AppDeviceEnd::kCancelled;
    if (PlatformMonotonicSeconds() - moved >= limit) {
      *unsent = now;
      return AppDeviceEnd::kStalled;
    }
  }
}

// The first address of a socket:// URI's host and port (9100 unless given).
static bool uriAddress(const char *uri, sockaddr_storage *addr) {
  const std::string host = AppSocketHost(uri);
  if (host.empty()) return false;
  char scheme[32], user[256], name[256], resource[1024];
  int port = 0;
  httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof(scheme), user, sizeof(user), name,
                  sizeof(name), &port, resource, sizeof(resource));
  const std::string service = std::to_string(port > 0 ? port : 9100);
  http_addrlist_t *list = httpAddrGetList(host.c_str(), AF_UNSPEC, service.c_str());
  bool ok = false;
  for (http_addrlist_t *a = list; a && !ok; a = a->next) {
    const int family = a->addr.addr.sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    memcpy(addr, &a->addr, family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    ok = true;
  }
  httpAddrFreeList(list);
  return ok;
}

// A new connection to addr within 30 s (PAPPL's own connect time-out), or -1.
static int connectTo(const sockaddr_storage &addr, std::string *error) {
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = strerror(errno);
    return -1;
  }
  const socklen_t length = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), length);
  if (rc != 0 && errno == EINPROGRESS) {
    struct pollfd p = {fd, POLLOUT, 0};
    int err = ETIMEDOUT;
    socklen_t size = sizeof(err);
    if (poll(&p, 1, 30000) > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size);
    rc = err ? -1 : 0;
    errno = err;
  }
  if (rc != 0) {
    *error = strerror(errno);
    close(fd);
    return -1;
  }
  // PAPPL's writes block.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool AppDeviceReconnect(pappl_device_t *device, const char *deviceUri, std::string *error) {
  const int fd = socketDescriptor(device, deviceUri);
  if (fd < 0) return true;
  struct tcp_info info {};
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      info.tcpi_state == TCP_ESTABLISHED) {
    // Open, and not closed by the device meanwhile (its end would be
    // waiting to be read).
    struct pollfd p = {fd, POLLRDHUP, 0};
    if (!(poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
      rememberPeer(device, fd);
      return true;
    }
  }
  sockaddr_storage addr{};
  {
    std::lock_guard<std::mutex> hold(gPeerMutex);
    auto it = gPeers.find(device);
    if (it != gPeers.end()) addr = it->second;
  }
  if (addr.ss_family == AF_UNSPEC && !uriAddress(deviceUri, &addr)) {
    *error = "the device's address is not known";
    return false;
  }
  const int fresh = connectTo(addr, error);
  if (fresh < 0) return false;
  // The new connection takes the old one's descriptor, which PAPPL goes on
  // using (and closes with the device).
  const bool ok = dup3(fresh, fd, O_CLOEXEC) == fd;
  if (!ok) *error = strerror(errno);
  close(fresh);
  return ok;
}
