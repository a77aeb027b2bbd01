#include "app/appdevio.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "app/appsnmp.h"
#include "platform/clock.h"
#include "platform/outstream.h"
#include "status/devio.h"

static pappl_job_t *gIoJob = nullptr;
static pappl_device_t *gIoDevice = nullptr;
static std::string gIoHost;
static bool gIoSocket = false;
static bool gIoUsb = false;

// The SNMP wait when the status code asks with a time-out of 0: an agent on
// the network answers within this.
constexpr double kSnmpDefaultWait = 1.0;
// The shortest wait for PJL replies. The status code polls with 0 s right
// after a page's data went out; the scheduler's back end has been reading
// the device all along, but here the reply to the job's status inquiry (or
// the device's report on the page) is still on its way: without a moment's
// wait, a one-page job ends before the device's answer is read.
constexpr double kBackChannelMinWait = 0.25;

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

static int socketDescriptor();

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

void AppDevIoOpen(pappl_job_t *job, pappl_device_t *device, const char *deviceUri) {
  gIoJob = job;
  gIoDevice = device;
  // PAPPL's network devices: raw sockets, and those found by SNMP or DNS-SD.
  gIoSocket = hasScheme(deviceUri, "socket") || hasScheme(deviceUri, "snmp") ||
              hasScheme(deviceUri, "dnssd");
  gIoUsb = hasScheme(deviceUri, "usb");
  gIoHost = gIoSocket ? peerHost(socketDescriptor()) : std::string();
  if (gIoHost.empty()) gIoHost = AppSocketHost(deviceUri);
  static const DeviceIo kIo = {AppBackChannelRead, AppGetBidi, AppSnmpGetChannel};
  SetDeviceIo(&kIo);
}

void AppDevIoClose() {
  SetDeviceIo(nullptr);
  gIoJob = nullptr;
  gIoDevice = nullptr;
  gIoHost.clear();
  gIoSocket = gIoUsb = false;
}

const char *AppDevIoHost() {
  return gIoHost.empty() ? nullptr : gIoHost.c_str();
}

bool AppDevIoCancelled() {
  return gIoJob && papplJobIsCanceled(gIoJob);
}

// PAPPL's socket device waits up to 10 s for data whatever the caller's
// time-out. Its device data begins with the connection's descriptor (as in
// every PAPPL release so far); the descriptor is taken only when it really is
// a stream socket, and then the wait below honours the time-out and the
// read that follows finds its data waiting. Other devices (USB) read with
// PAPPL's own wait.
static int socketDescriptor() {
  if (!gIoSocket || !gIoDevice) return -1;
  const int *data = static_cast<const int *>(papplDeviceGetData(gIoDevice));
  if (!data || *data < 0) return -1;
  int type = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(*data, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return -1;
  return *data;
}

bool AppDeviceConnectionLost(pappl_device_t *device, const char *deviceUri) {
  if (!device || !(hasScheme(deviceUri, "socket") || hasScheme(deviceUri, "snmp") ||
                   hasScheme(deviceUri, "dnssd")))
    return false;
  const int *data = static_cast<const int *>(papplDeviceGetData(device));
  int type = 0;
  socklen_t length = sizeof(type);
  if (!data || *data < 0 || getsockopt(*data, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
      type != SOCK_STREAM)
    return false;
  // A reset leaves the socket closed (POLLHUP) even after the write that
  // met it took the error; a device that only stopped sending is fine.
  struct pollfd p = {*data, 0, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) return true;
  int error = 0;
  length = sizeof(error);
  return getsockopt(*data, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0;
}

ssize_t AppBackChannelRead(char *buffer, size_t n, double timeout) {
  if (!gIoDevice || n == 0) return -1;
  // What the job queued in PAPPL's buffer (a status inquiry among it) goes
  // out before the wait for the answer.
  papplDeviceFlush(gIoDevice);
  int fd = socketDescriptor();
  if (fd >= 0) {
    double deadline = PlatformMonotonicSeconds() +
                      (timeout > kBackChannelMinWait ? timeout : kBackChannelMinWait);
    for (;;) {
      if (AppDevIoCancelled()) return -1;
      double left = deadline - PlatformMonotonicSeconds();
      // Slices of 100 ms, so a cancel ends the wait at once.
      int ms = left <= 0 ? 0 : left > 0.1 ? 100 : static_cast<int>(left * 1000.0 + 0.999);
      struct pollfd p = {fd, POLLIN, 0};
      int r = poll(&p, 1, ms);
      if (r > 0) {
        if (p.revents & (POLLNVAL | POLLERR)) return -1;
        break;
      }
      if (r < 0 && errno != EINTR) return -1;
      if (r == 0 && left <= 0) return -1;
    }
  }
  return papplDeviceRead(gIoDevice, buffer, n);
}

cups_sc_status_t AppGetBidi(char *reply, int *length, double) {
  if (!reply || !length || *length < 1) return CUPS_SC_STATUS_BAD_MESSAGE;
  // PAPPL reads from USB and socket connections alike.
  *reply =
      (gIoUsb || socketDescriptor() >= 0) ? CUPS_SC_BIDI_SUPPORTED : CUPS_SC_BIDI_NOT_SUPPORTED;
  *length = 1;
  return CUPS_SC_STATUS_OK;
}

static bool cancelledCallback(void *) {
  return AppDevIoCancelled();
}

cups_sc_status_t AppSnmpGetChannel(const char *oid, char *data, int *length, double timeout) {
  int size = *length;
  *length = 0;
  if (gIoHost.empty()) return CUPS_SC_STATUS_NOT_IMPLEMENTED;
  if (!oid || size < 0) return CUPS_SC_STATUS_BAD_MESSAGE;
  int got = size;
  switch (AppSnmpGet(gIoHost.c_str(), oid, data, &got, timeout > 0 ? timeout : kSnmpDefaultWait,
                     cancelledCallback, nullptr)) {
  case kAppSnmpOk:
    *length = got;
    return CUPS_SC_STATUS_OK;
  case kAppSnmpTimeout:
    return CUPS_SC_STATUS_TIMEOUT;
  case kAppSnmpNoObject:
    // The back ends answer a missing object with an empty value.
    return CUPS_SC_STATUS_OK;
  default:
    return CUPS_SC_STATUS_BAD_MESSAGE;
  }
}

bool AppDevIoAnswersPjl(double timeout) {
  if (!gIoDevice) return false;
  static const char kInquiry[] = "\x1b%-12345X@PJL\n@PJL INFO STATUS\n\x1b%-12345X";
  OutWrite(kInquiry, sizeof(kInquiry) - 1);
  if (OutFlush() != 0) return false;
  double deadline = PlatformMonotonicSeconds() + timeout;
  std::string reply;
  char buffer[1024];
  // The reply may come in pieces; "CODE=" is what a status reply holds.
  while (reply.find("CODE=") == std::string::npos) {
    double left = deadline - PlatformMonotonicSeconds();
    if (left <= 0 || AppDevIoCancelled()) return false;
    ssize_t n = AppBackChannelRead(buffer, sizeof(buffer), left);
    if (n <= 0) return false;
    reply.append(buffer, static_cast<size_t>(n));
    if (reply.size() > 8192) return false;
  }
  return true;
}
