#include "app/appdevio.h"

#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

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

void AppDeviceShutdown(pappl_device_t *device, const char *deviceUri) {
  const int fd = socketDescriptor(device, deviceUri);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}
