// The printer application on a network. PAPPL 1.3.1 by itself listens on
// every address, serves its administrative web pages to anyone while no
// password is set (it never looks at its "remote web" option), accepts its
// file:// device scheme from the Add Printer form, and sends documents in
// the driver's format to the device unchanged. Together these let a
// stranger append data to any file the server may write.
#include "app/appsecurity.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/appaccess.h"
#include "app/applang.h"

namespace {

// The schemes of PAPPL's network and USB devices: what the family's
// printers are reached by.
const char *const kDeviceSchemes[] = {"socket", "usb", "snmp", "dnssd"};

const char kOctetStream[] = "application/octet-stream";

} // namespace

// A socket URI's host and port: socket://host:port, the port 1 to
// 65535. Without a host PAPPL would take the path for a host name.
static bool socketHostPort(const char *authority) {
  const size_t length = strcspn(authority, "/?#");
  const char *end = authority + length;
  const char *colon = nullptr;
  for (const char *p = authority; p < end; p++)
    if (*p == ':') colon = p;
  if (authority[0] == '[') {
    const char *close = static_cast<const char *>(memchr(authority, ']', length));
    if (!close || close + 1 != colon) return false;
  } else if (colon && memchr(authority, ':', static_cast<size_t>(colon - authority))) {
    return false;
  }
  if (!colon || colon == authority || colon + 1 == end) return false;
  long port = 0;
  for (const char *p = colon + 1; p < end; p++) {
    if (*p < '0' || *p > '9' || (port = port * 10 + (*p - '0')) > 65535) return false;
  }
  return port > 0;
}

bool AppDeviceUriAllowed(const char *uri) {
  if (!uri) return false;
  const char *colon = strchr(uri, ':');
  if (!colon || colon[1] != '/' || colon[2] != '/') return false;
  const size_t length = static_cast<size_t>(colon - uri);
  for (const char *scheme : kDeviceSchemes)
    if (strlen(scheme) == length && strncasecmp(uri, scheme, length) == 0)
      return strcmp(scheme, "socket") != 0 || socketHostPort(colon + 3);
  return false;
}

// Whether the machine has an IPv6 loopback address to listen on.
static bool haveIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr = {};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

static bool addListener(pappl_system_t *system, const char *name) {
  if (papplSystemAddListeners(system, name)) return true;
  const int port = papplSystemGetHostPort(system);
  if (name[0] == '/')
    fprintf(stderr, "korvane-printer-app: Unable to listen on %s.\n", name);
  else if (port > 0)
    fprintf(stderr,
            "korvane-printer-app: Unable to listen on %s port %d: the port is in use or the "
            "address is not one of this machine's.\n",
            name, port);
  else
    fprintf(stderr, "korvane-printer-app: Unable to listen on %s: no free port.\n", name);
  return false;
}

bool AppAddListeners(pappl_system_t *system, const char *hostname) {
  if (hostname && *hostname) return addListener(system, hostname);
  // As cupsd's "Listen localhost:631": printing and administration from
  // elsewhere only when the administrator asks for it.
  if (!addListener(system, "127.0.0.1")) return false;
  return !haveIpv6Loopback() || addListener(system, "[::1]");
}

bool AppClientMayAdminister(pappl_client_t *client) {
  if (AppClientIsAdministrator(client)) return true;
  pappl_system_t *system = papplClientGetSystem(client);
  const char *service = papplSystemGetAuthService(system);
  if (service && *service) return true;
  char hash[100] = "";
  papplSystemGetPassword(system, hash, sizeof(hash));
  return hash[0] != '\0';
}

// Every administrative web page of PAPPL 1.3.1 (Add Printer, the system's
// and the printers' settings, security, logs, TLS, deleting printers and
// cancelling jobs) asks this function first, through the dynamic linker,
// so defining it here puts the check in front of all of them. Without a
// password PAPPL answers true for every client.
bool papplClientHTMLAuthorize(pappl_client_t *client) {
  using AuthorizeFn = bool (*)(pappl_client_t *);
  static const AuthorizeFn next =
      reinterpret_cast<AuthorizeFn>(dlsym(RTLD_NEXT, "papplClientHTMLAuthorize"));
  if (!client) return false;
  if (!AppClientMayAdminister(client)) {
    papplLogClient(client, PAPPL_LOGLEVEL_WARN,
                   "Administrative page refused: the client is no administrator of this "
                   "machine; an administrator password or an auth-service lets others log in.");
    // The form data of a refused POST is read, so that it is not taken for
    // the next request.
    cups_option_t *form = nullptr;
    if (papplClientGetMethod(client) == HTTP_STATE_POST)
      cupsFreeOptions(papplClientGetForm(client, &form), form);
    papplClientRespond(client, HTTP_STATUS_FORBIDDEN, nullptr, nullptr, 0, 0);
    return false;
  }
  // Refuse rather than open everything if the library's own is missing.
  return next && next(client);
}

bool AppRawDataOption(const char *value, bool *valid) {
  *valid = true;
  if (!value) return false;
  static const char *const kYes[] = {"yes", "true", "on"};
  static const char *const kNo[] = {"no", "false", "off"};
  for (const char *word : kYes)
    if (strcasecmp(value, word) == 0) return true;
  for (const char *word : kNo)
    if (strcasecmp(value, word) == 0) return false;
  *valid = false;
  return false;
}

// A raw job when raw data is refused: aborted before the device sees a
// byte. A raw PJL job can change the device's settings.
static bool refuseRaw(pappl_job_t *job, pappl_device_t *, void *) {
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
              "Raw device data (%s) refused: start the server with -o allow-raw-data=yes to "
              "accept it.",
              papplJobGetFormat(job));
  papplJobSetMessage(job, "%s", AppText("Raw device data is not accepted by this server.").c_str());
  papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
  return false;
}

// The job's file to the device unchanged, for sites that allow raw data.
static bool sendRaw(pappl_job_t *job, pappl_device_t *device, void *) {
  const char *name = papplJobGetFilename(job);
  const int fd = name ? open(name, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the job file: %s", strerror(errno));
    return false;
  }
  char buffer[65536];
  bool ok = true;
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    ok = papplDeviceWrite(device, buffer, static_cast<size_t>(n)) == n;
  }
  close(fd);
  papplDeviceFlush(device);
  return ok;
}

static bool gRawDataAllowed = false;

bool AppRawDataAllowed() {
  return gRawDataAllowed;
}

void AppAddRawDataFilters(pappl_system_t *system, const char *deviceFormat, bool allowed) {
  gRawDataAllowed = allowed;
  // PAPPL looks for a filter to the driver's format before it copies a
  // document of that format to the device itself, and it types an
  // unrecognized application/octet-stream document no further.
  papplSystemAddMIMEFilter(system, deviceFormat, deviceFormat, allowed ? sendRaw : refuseRaw,
                           nullptr);
  papplSystemAddMIMEFilter(system, kOctetStream, deviceFormat, allowed ? sendRaw : refuseRaw,
                           nullptr);
}
