// Who may do what on the server. PAPPL 1.3.1 takes every client on the
// domain socket or a loopback address for an administrator, lets anyone
// who may print cancel, hold or release any job (it compares the job's
// owner with the name of an authenticated user, which is empty without
// one, and then lets the "non-owner" through), disable, enable and
// identify a printer, acts on the printer page's buttons (pause, hold new
// jobs, test page, identify) without asking who presses them, lists every
// job with its name and owner, and takes any Host: that starts with a
// digit or ends in .local. Its functions named below are replaced from
// here: the dynamic linker finds these first.
#include "app/appaccess.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The job attributes other users do not see: cupsd's JobPrivateValues
// (job-name, job-originating-host-name, job-originating-user-name, phone)
// with the fax numbers as IPP names them.
const char *const kPrivateJobAttrs[] = {"job-name",
                                        "job-originating-host-name",
                                        "job-originating-user-name",
                                        "job-originating-user-uri",
                                        "phone-number",
                                        "destination-uris"};

// The printer operations for administrators only (cupsd's default policy:
// @SYSTEM). Cancel-Current-Job is among them: PAPPL does not look at whose
// job is printing.
const ipp_op_t kAdminPrinterOps[] = {
    IPP_OP_PAUSE_PRINTER,
    IPP_OP_PAUSE_PRINTER_AFTER_CURRENT_JOB,
    IPP_OP_RESUME_PRINTER,
    IPP_OP_ENABLE_PRINTER,
    IPP_OP_DISABLE_PRINTER,
    IPP_OP_HOLD_NEW_JOBS,
    IPP_OP_RELEASE_HELD_NEW_JOBS,
    IPP_OP_IDENTIFY_PRINTER,
    IPP_OP_SET_PRINTER_ATTRIBUTES,
    IPP_OP_CANCEL_JOBS,
    IPP_OP_CANCEL_CURRENT_JOB,
    IPP_OP_RESTART_PRINTER,
    IPP_OP_SHUTDOWN_PRINTER,
    IPP_OP_STARTUP_PRINTER,
    IPP_OP_DEACTIVATE_PRINTER,
    IPP_OP_ACTIVATE_PRINTER,
    IPP_OP_PURGE_JOBS,
    IPP_OP_CUPS_ACCEPT_JOBS,
    IPP_OP_CUPS_REJECT_JOBS,
};

// The job operations for the job's owner or an administrator (@OWNER
// @SYSTEM).
const ipp_op_t kOwnerJobOps[] = {
    IPP_OP_CANCEL_JOB,
    IPP_OP_HOLD_JOB,
    IPP_OP_RELEASE_JOB,
    IPP_OP_SEND_DOCUMENT,
    IPP_OP_SEND_URI,
    IPP_OP_CLOSE_JOB,
    IPP_OP_RESTART_JOB,
    IPP_OP_SET_JOB_ATTRIBUTES,
    IPP_OP_CANCEL_DOCUMENT,
    IPP_OP_RESUME_JOB,
    IPP_OP_SUSPEND_CURRENT_JOB,
    IPP_OP_REPROCESS_JOB,
};

bool gHaveAdminGroup = false;
gid_t gAdminGid = 0;
bool gAnyHost = false;
std::vector<std::string> gAliases;

// Set while PAPPL writes the printer page for a client that is no
// administrator: the jobs' names and owners are withheld.
thread_local bool tHideNames = false;
// The client whose requests this thread serves.
thread_local pappl_client_t *tClient = nullptr;

template <size_t N> bool isOneOf(ipp_op_t op, const ipp_op_t (&ops)[N]) {
  for (ipp_op_t one : ops)
    if (one == op) return true;
  return false;
}

std::string lower(std::string text) {
  for (char &c : text)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  while (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

} // namespace

bool AppSetAccess(pappl_system_t *system, const char *adminGroup, const char *aliases) {
  const bool given = adminGroup && *adminGroup;
  const char *name = given ? adminGroup : "lpadmin";
  gHaveAdminGroup = false;
  if (strcmp(name, "none") != 0) {
    group grp, *found = nullptr;
    char buffer[16384];
    if (getgrnam_r(name, &grp, buffer, sizeof(buffer), &found) == 0 && found) {
      gHaveAdminGroup = true;
      gAdminGid = grp.gr_gid;
      // PAPPL then asks the auth-service's users for the same group.
      papplSystemSetAdminGroup(system, name);
    } else if (given) {
      fprintf(stderr, "korvane-printer-app: Bad admin-group value '%s': no such group.\n", name);
      return false;
    }
  }
  gAliases.clear();
  gAnyHost = false;
  std::string list = aliases ? aliases : "";
  for (char &c : list)
    if (c == ',') c = ' ';
  size_t at = 0;
  while ((at = list.find_first_not_of(' ', at)) != std::string::npos) {
    const size_t end = list.find(' ', at);
    const std::string alias = lower(list.substr(at, end - at));
    if (alias == "*") gAnyHost = true;
    if (!alias.empty()) gAliases.push_back(alias);
    at = end;
  }
  return true;
}

// Root, the server's own user and the administrators' group.
static bool adminUid(uid_t uid) {
  if (uid == 0 || uid == geteuid()) return true;
  if (!gHaveAdminGroup) return false;
  passwd pw, *found = nullptr;
  char buffer[16384];
  if (getpwuid_r(uid, &pw, buffer, sizeof(buffer), &found) != 0 || !found) return false;
  if (pw.pw_gid == gAdminGid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; i++)
    if (groups[static_cast<size_t>(i)] == gAdminGid) return true;
  return false;
}

// The owner of the loopback TCP socket that connected from PEER to SELF,
// as the kernel lists it in /proc/net/tcp or tcp6 (the client's end has
// local = PEER, remote = SELF).
static bool tcpOwner(const http_addr_t *peer, const sockaddr_storage &self, uid_t *uid) {
  const bool v6 = peer->addr.sa_family == AF_INET6;
  FILE *table = fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
  if (!table) return false;
  // The addresses as the kernel prints them: each 32-bit word of the
  // address as stored, in hex, then the port in host order.
  auto words = [](const std::string &hex, uint32_t *out, size_t n) {
    if (hex.size() != 8 * n) return false;
    for (size_t i = 0; i < n; i++)
      out[i] = static_cast<uint32_t>(strtoul(hex.substr(8 * i, 8).c_str(), nullptr, 16));
    return true;
  };
  uint32_t peerWords[4] = {}, selfWords[4] = {};
  unsigned peerPort, selfPort;
  const size_t n = v6 ? 4 : 1;
  if (v6) {
    memcpy(peerWords, &peer->ipv6.sin6_addr, 16);
    memcpy(selfWords, &reinterpret_cast<const sockaddr_in6 &>(self).sin6_addr, 16);
    peerPort = ntohs(peer->ipv6.sin6_port);
    selfPort = ntohs(reinterpret_cast<const sockaddr_in6 &>(self).sin6_port);
  } else {
    peerWords[0] = peer->ipv4.sin_addr.s_addr;
    selfWords[0] = reinterpret_cast<const sockaddr_in &>(self).sin_addr.s_addr;
    peerPort = ntohs(peer->ipv4.sin_port);
    selfPort = ntohs(reinterpret_cast<const sockaddr_in &>(self).sin_port);
  }
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof(line), table)) {
    char local[40], remote[40];
    unsigned localPort, remotePort, state, owner;
    if (sscanf(line, " %*d: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*s %*s %*s %u", local,
               &localPort, remote, &remotePort, &state, &owner) != 6)
      continue;
    uint32_t localWords[4], remoteWords[4];
    if (localPort != peerPort || remotePort != selfPort || !words(local, localWords, n) ||
        !words(remote, remoteWords, n) || memcmp(localWords, peerWords, 4 * n) != 0 ||
        memcmp(remoteWords, selfWords, 4 * n) != 0)
      continue;
    *uid = static_cast<uid_t>(owner);
    found = true;
  }
  fclose(table);
  return found;
}

// Who is on the other end, where this machine knows: the domain socket's
// peer credentials, or the owner of a loopback connection.
static bool peerUid(pappl_client_t *client, uid_t *uid) {
  http_t *http = papplClientGetHTTP(client);
  http_addr_t *peer = http ? httpGetAddress(http) : nullptr;
  if (!peer) return false;
  const int fd = httpGetFd(http);
  if (httpAddrFamily(peer) == AF_LOCAL) {
    ucred cred = {};
    socklen_t length = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    *uid = cred.uid;
    return true;
  }
  if (!httpAddrLocalhost(peer)) return false;
  sockaddr_storage self = {};
  socklen_t length = sizeof(self);
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length) != 0 ||
      self.ss_family != peer->addr.sa_family)
    return false;
  return tcpOwner(peer, self, uid);
}

bool AppClientIsAdministrator(pappl_client_t *client) {
  uid_t uid;
  return client && peerUid(client, &uid) && adminUid(uid);
}

http_status_t AppAdminStatus(pappl_client_t *client) {
  if (!client) return HTTP_STATUS_BAD_REQUEST;
  if (AppClientIsAdministrator(client)) return HTTP_STATUS_CONTINUE;
  http_t *http = papplClientGetHTTP(client);
  http_addr_t *peer = http ? httpGetAddress(http) : nullptr;
  // PAPPL lets every domain socket client through, whoever it is.
  if (!peer || httpAddrFamily(peer) == AF_LOCAL) return HTTP_STATUS_FORBIDDEN;
  const char *service = papplSystemGetAuthService(papplClientGetSystem(client));
  if (!service || !*service) return HTTP_STATUS_FORBIDDEN;
  // With an auth-service, PAPPL's own check asks for the user's password
  // (Basic, over TLS from elsewhere) and the administrators' group.
  using AuthorizedFn = http_status_t (*)(pappl_client_t *);
  static const AuthorizedFn papplAuthorized =
      reinterpret_cast<AuthorizedFn>(dlsym(RTLD_NEXT, "papplClientIsAuthorized"));
  return papplAuthorized ? papplAuthorized(client) : HTTP_STATUS_FORBIDDEN;
}

// Every administrative IPP operation of PAPPL (the system's, and the
// printers' pause, resume, hold-new-jobs, set attributes...) asks this.
http_status_t papplClientIsAuthorized(pappl_client_t *client) {
  return AppAdminStatus(client);
}

// Whether ADDRESS (of FAMILY) is one of this machine's.
static bool localAddress(int family, const void *address) {
  if (family == AF_INET) {
    // All of 127.0.0.0/8 is this machine's.
    if ((ntohl(static_cast<const in_addr *>(address)->s_addr) >> 24) == 127) return true;
  } else if (IN6_IS_ADDR_LOOPBACK(static_cast<const in6_addr *>(address))) {
    return true;
  }
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs *one = list; one && !found; one = one->ifa_next) {
    if (!one->ifa_addr || one->ifa_addr->sa_family != family) continue;
    if (family == AF_INET)
      found = memcmp(&reinterpret_cast<sockaddr_in *>(one->ifa_addr)->sin_addr, address, 4) == 0;
    else
      found = memcmp(&reinterpret_cast<sockaddr_in6 *>(one->ifa_addr)->sin6_addr, address, 16) == 0;
  }
  freeifaddrs(list);
  return found;
}

bool AppHostAllowed(pappl_system_t *system, const char *field) {
  // HTTP/1.0 may leave Host: out (PAPPL refuses that for HTTP/1.1).
  if (!field || !*field) return true;
  std::string host = field;
  if (host[0] == '[') {
    const size_t end = host.find(']');
    if (end == std::string::npos || (end + 1 < host.size() && host[end + 1] != ':')) return false;
    host = host.substr(1, end - 1);
    in6_addr address;
    return inet_pton(AF_INET6, host.c_str(), &address) == 1 && localAddress(AF_INET6, &address);
  }
  const size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  host = lower(host);
  if (host.empty()) return false;
  in_addr address;
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return localAddress(AF_INET, &address);
  if (gAnyHost || host == "localhost") return true;
  for (const std::string &alias : gAliases)
    if (host == alias) return true;
  char name[256] = "";
  if (papplSystemGetHostName(system, name, sizeof(name)) && host == lower(name)) return true;
  if (gethostname(name, sizeof(name)) == 0) {
    name[sizeof(name) - 1] = '\0';
    const std::string own = lower(name);
    if (host == own || host == own + ".local") return true;
  }
  return false;
}

// PAPPL 1.3.1 then refuses a name unless it starts with a digit or "[", is
// localhost or the server's host name, or ends in .local. A name that
// passed here and not there (an alias, this machine's own host name) is
// given to PAPPL as the server's host name, which is what PAPPL names the
// server by in its answers anyway.
static void passPapplHostCheck(pappl_system_t *system, http_t *http, const char *field) {
  if (!field || !*field || isdigit(static_cast<unsigned char>(field[0])) || field[0] == '[') return;
  std::string host = field, port;
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    port = host.substr(colon);
    host.resize(colon);
  }
  char name[256] = "";
  if (!papplSystemGetHostName(system, name, sizeof(name)) || host == name || host == "localhost")
    return;
  const size_t local = host.find(".local");
  if (local != std::string::npos && (host.compare(local, std::string::npos, ".local") == 0 ||
                                     host.compare(local, std::string::npos, ".local.") == 0))
    return;
  httpSetField(http, HTTP_FIELD_HOST, (std::string(name) + port).c_str());
}

void AppAccessSetThreadClient(pappl_client_t *client) {
  tClient = client;
}

// PAPPL reads a request's header fields with this, then looks at Host:
// too loosely. A request whose Host: is no name of this server ends here:
// PAPPL answers 400 and closes the connection. The domain socket cannot
// be reached by a web page and is not checked.
http_status_t httpUpdate(http_t *http) {
  using UpdateFn = http_status_t (*)(http_t *);
  static const UpdateFn cupsUpdate = reinterpret_cast<UpdateFn>(dlsym(RTLD_NEXT, "httpUpdate"));
  if (!cupsUpdate) return HTTP_STATUS_ERROR;
  const http_status_t status = cupsUpdate(http);
  pappl_client_t *client = tClient;
  if (status != HTTP_STATUS_OK || !client || papplClientGetHTTP(client) != http) return status;
  http_addr_t *peer = httpGetAddress(http);
  if (peer && httpAddrFamily(peer) == AF_LOCAL) return status;
  const char *host = httpGetField(http, HTTP_FIELD_HOST);
  pappl_system_t *system = papplClientGetSystem(client);
  if (AppHostAllowed(system, host)) {
    passPapplHostCheck(system, http, host);
    return status;
  }
  papplLogClient(client, PAPPL_LOGLEVEL_WARN,
                 "Request refused: Host: '%s' is not a name of this server (server-alias adds "
                 "one).",
                 host ? host : "");
  return HTTP_STATUS_BAD_REQUEST;
}

// The user a request comes from, as PAPPL names a job's owner: the
// authenticated user, else requesting-user-name, else "guest".
static const char *requester(pappl_client_t *client) {
  const char *name = papplClientGetUsername(client);
  if (name && *name) return name;
  ipp_attribute_t *attr =
      ippFindAttribute(papplClientGetRequest(client), "requesting-user-name", IPP_TAG_NAME);
  name = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return name ? name : "guest";
}

// On the domain socket the kernel says who the user is (cupsd's PeerCred):
// jobs are theirs, whatever requesting-user-name says.
static void bindPeerUser(pappl_client_t *client) {
  http_t *http = papplClientGetHTTP(client);
  http_addr_t *peer = http ? httpGetAddress(http) : nullptr;
  if (!peer || httpAddrFamily(peer) != AF_LOCAL || papplClientGetUsername(client)) return;
  uid_t uid;
  if (!peerUid(client, &uid)) return;
  passwd pw, *found = nullptr;
  char buffer[16384];
  if (getpwuid_r(uid, &pw, buffer, sizeof(buffer), &found) == 0 && found)
    papplClientSetUsername(client, pw.pw_name);
}

static bool ownsJob(pappl_client_t *client, pappl_job_t *job) {
  using NameFn = const char *(*)(pappl_job_t *);
  static const NameFn jobUser = reinterpret_cast<NameFn>(dlsym(RTLD_NEXT, "papplJobGetUsername"));
  const char *owner = job && jobUser ? jobUser(job) : nullptr;
  return owner && strcmp(owner, requester(client)) == 0;
}

// True when the client was refused (and answered).
static bool refused(pappl_client_t *client) {
  const http_status_t code = AppAdminStatus(client);
  if (code == HTTP_STATUS_CONTINUE) return false;
  const char *op = ippOpString(papplClientGetOperation(client));
  papplLogClient(client, PAPPL_LOGLEVEL_WARN, "%s refused: %s is not an administrator.", op,
                 requester(client));
  if (code == HTTP_STATUS_FORBIDDEN)
    papplClientRespondIPP(client, IPP_STATUS_ERROR_FORBIDDEN, "%s is for administrators.", op);
  else
    papplClientRespond(client, code, nullptr, nullptr, 0, 0);
  return true;
}

// The response's jobs that are not the client's, without their names,
// unless the client is an administrator.
static void withholdNames(pappl_client_t *client) {
  ipp_t *response = papplClientGetResponse(client);
  pappl_printer_t *printer = papplClientGetPrinter(client);
  if (!response || !printer || AppAdminStatus(client) == HTTP_STATUS_CONTINUE) return;
  std::vector<ipp_attribute_t *> group, drop;
  int jobId = 0;
  auto endGroup = [&] {
    if (!group.empty() && !ownsJob(client, papplPrinterFindJob(printer, jobId)))
      drop.insert(drop.end(), group.begin(), group.end());
    group.clear();
    jobId = 0;
  };
  ipp_tag_t current = IPP_TAG_ZERO;
  for (ipp_attribute_t *attr = ippFirstAttribute(response); attr;
       attr = ippNextAttribute(response)) {
    const ipp_tag_t tag = ippGetGroupTag(attr);
    const char *name = ippGetName(attr);
    if (tag != current || !name) {
      endGroup();
      current = tag;
    }
    if (tag != IPP_TAG_JOB || !name) continue;
    if (strcmp(name, "job-id") == 0) jobId = ippGetInteger(attr, 0);
    for (const char *hidden : kPrivateJobAttrs)
      if (strcmp(name, hidden) == 0) group.push_back(attr);
  }
  endGroup();
  for (ipp_attribute_t *attr : drop)
    ippDeleteAttribute(response, attr);
}

extern "C" void _papplPrinterProcessIPP(pappl_client_t *client) {
  using ProcessFn = void (*)(pappl_client_t *);
  static const ProcessFn papplProcess =
      reinterpret_cast<ProcessFn>(dlsym(RTLD_NEXT, "_papplPrinterProcessIPP"));
  if (!papplProcess) return;
  bindPeerUser(client);
  const ipp_op_t op = papplClientGetOperation(client);
  if (isOneOf(op, kAdminPrinterOps) && refused(client)) return;
  papplProcess(client);
  if (op == IPP_OP_GET_JOBS) withholdNames(client);
}

extern "C" void _papplJobProcessIPP(pappl_client_t *client) {
  using ProcessFn = void (*)(pappl_client_t *);
  static const ProcessFn papplProcess =
      reinterpret_cast<ProcessFn>(dlsym(RTLD_NEXT, "_papplJobProcessIPP"));
  if (!papplProcess) return;
  bindPeerUser(client);
  const ipp_op_t op = papplClientGetOperation(client);
  if (isOneOf(op, kOwnerJobOps) && !ownsJob(client, papplClientGetJob(client)) && refused(client))
    return;
  papplProcess(client);
  if (op == IPP_OP_GET_JOB_ATTRIBUTES) withholdNames(client);
}

// The printer page. Its buttons (pause, resume, hold and release new jobs,
// identify, test page, default printer) are administration: they ask what
// the other administrative pages ask. Its job list withholds names from
// those who are not administrators.
extern "C" void _papplPrinterWebHome(pappl_client_t *client, pappl_printer_t *printer) {
  using HomeFn = void (*)(pappl_client_t *, pappl_printer_t *);
  static const HomeFn papplHome =
      reinterpret_cast<HomeFn>(dlsym(RTLD_NEXT, "_papplPrinterWebHome"));
  if (!papplHome) return;
  if (papplClientGetMethod(client) == HTTP_STATE_POST && !papplClientHTMLAuthorize(client)) return;
  tHideNames = !AppClientIsAdministrator(client);
  papplHome(client, printer);
  tHideNames = false;
}

const char *papplJobGetName(pappl_job_t *job) {
  using NameFn = const char *(*)(pappl_job_t *);
  static const NameFn papplName = reinterpret_cast<NameFn>(dlsym(RTLD_NEXT, "papplJobGetName"));
  if (tHideNames) return "Withheld";
  return papplName ? papplName(job) : nullptr;
}

const char *papplJobGetUsername(pappl_job_t *job) {
  using NameFn = const char *(*)(pappl_job_t *);
  static const NameFn papplUser = reinterpret_cast<NameFn>(dlsym(RTLD_NEXT, "papplJobGetUsername"));
  if (tHideNames) return "Withheld";
  return papplUser ? papplUser(job) : nullptr;
}
