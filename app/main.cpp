// korvane-printer-app: an IPP Everywhere printer application for the
// Korvane family, on PAPPL's main loop (server, add, drivers, printers,
// submit, status, shutdown and the rest of PAPPL's sub-commands).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <pappl/pappl.h>

#include "app/appaccess.h"
#include "app/appdnssd.h"
#include "app/appdriver.h"
#include "app/appguard.h"
#include "app/appinput.h"
#include "app/appjob.h"
#include "app/applang.h"
#include "app/appmodels.h"
#include "app/apprecover.h"
#include "app/appsecurity.h"
#include "app/appsocket.h"
#include "app/appsubmit.h"
#include "app/appstate.h"
#include "app/appweb.h"

static const char kName[] = "korvane-printer-app";
// PAPPL 1.3 dereferences the footer on every web page: it must not be null
// (app/appweb.h).
static const char *const kFooter = AppFooterHTML();

static pappl_pr_driver_t *gDrivers;
static int gNumDrivers;
static std::string gStateFile;

static pappl_loglevel_t logLevel(const char *value) {
  static const struct {
    const char *name;
    pappl_loglevel_t level;
  } kLevels[] = {
      {"fatal", PAPPL_LOGLEVEL_FATAL}, {"error", PAPPL_LOGLEVEL_ERROR},
      {"warn", PAPPL_LOGLEVEL_WARN},   {"info", PAPPL_LOGLEVEL_INFO},
      {"debug", PAPPL_LOGLEVEL_DEBUG},
  };
  for (const auto &row : kLevels)
    if (value && strcmp(value, row.name) == 0) return row.level;
  return PAPPL_LOGLEVEL_WARN;
}

// The state file: -o state-file, else next to the spool folder, else the
// system's or the user's default place.
static std::string stateFile(const char *given, const char *spool) {
  if (given && *given) return given;
  if (spool && *spool) return std::string(spool) + "/" + kName + ".state";
  if (getuid() == 0) return std::string("/var/lib/") + kName + ".state";
  const char *home = getenv("HOME");
  return std::string(home ? home : "/tmp") + "/." + kName + ".state";
}

static pappl_system_t *systemCallback(int num_options, cups_option_t *options, void *) {
  const char *spool = cupsGetOption("spool-directory", num_options, options);
  const char *logfile = cupsGetOption("log-file", num_options, options);
  const char *hostname = cupsGetOption("server-hostname", num_options, options);
  const char *listen = cupsGetOption("listen-hostname", num_options, options);
  const char *name = cupsGetOption("system-name", num_options, options);
  const char *value;
  int port = 0;
  if ((value = cupsGetOption("server-port", num_options, options)) != nullptr) {
    char *end;
    long n = strtol(value, &end, 10);
    if (*end || n < 0 || n > 65535) {
      fprintf(stderr, "%s: Bad server-port value '%s'.\n", kName, value);
      return nullptr;
    }
    port = static_cast<int>(n);
  }
  bool valid;
  const bool allowRaw =
      AppRawDataOption(cupsGetOption("allow-raw-data", num_options, options), &valid);
  if (!valid) {
    fprintf(stderr, "%s: Bad allow-raw-data value (yes or no).\n", kName);
    return nullptr;
  }
  if (spool) mkdir(spool, 0700);

  const pappl_soptions_t soptions = PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE |
                                    PAPPL_SOPTIONS_WEB_LOG | PAPPL_SOPTIONS_WEB_NETWORK |
                                    PAPPL_SOPTIONS_WEB_SECURITY | PAPPL_SOPTIONS_WEB_TLS;
  pappl_system_t *system = papplSystemCreate(
      soptions, name ? name : "Korvane Printer Application", port, "_print,_universal", spool,
      logfile ? logfile : "-", logLevel(cupsGetOption("log-level", num_options, options)),
      cupsGetOption("auth-service", num_options, options), false);
  if (!system) return nullptr;

  // A private server (started by a sub-command) answers on its domain
  // socket only. A server that cannot listen where it was asked to fails
  // at once: it would look healthy while another program takes its clients.
  // domain-socket adds a socket at a fixed place (the systemd unit's run
  // folder), for sub-commands of users other than the server's.
  const char *domainSocket = cupsGetOption("domain-socket", num_options, options);
  if (domainSocket && domainSocket[0] != '/') {
    fprintf(stderr, "%s: Bad domain-socket value (an absolute path).\n", kName);
    papplSystemDelete(system);
    return nullptr;
  }
  // Before the printers load (which takes a while): a sub-command that
  // finds no server yet starts one, which must leave this one's socket be.
  if (!AppClaimDomainSocket(kName, AppMainloopSocketPath(kName)) ||
      (domainSocket && !AppClaimDomainSocket(kName, domainSocket))) {
    papplSystemDelete(system);
    return nullptr;
  }
  if ((!cupsGetOption("private-server", num_options, options) &&
       !AppAddListeners(system, listen)) ||
      (domainSocket && !AppAddListeners(system, domainSocket))) {
    papplSystemDelete(system);
    return nullptr;
  }
  if (hostname) papplSystemSetHostName(system, hostname);
  if (!AppSetAccess(system, cupsGetOption("admin-group", num_options, options),
                    cupsGetOption("server-alias", num_options, options))) {
    papplSystemDelete(system);
    return nullptr;
  }
  AppGuardConnections(system);
  AppLoadStrings(system);
  AppAddWebResources(system);
  papplSystemSetFooterHTML(system, kFooter);
  papplSystemSetPrinterDrivers(system, gNumDrivers, gDrivers, nullptr, nullptr, AppDriverCallback,
                               nullptr);
  if (!AppAddImageChecks(system, kAppDeviceFormat))
    papplLog(system, PAPPL_LOGLEVEL_WARN,
             "PNG and JPEG headers go unchecked: PAPPL's decoders not found.");
  AppWatchIncomingJobs(system, AppOperationTimeout());
  AppAddRawDataFilters(system, kAppDeviceFormat, allowRaw);
  static pappl_version_t versions[1] = {{"korvane-printer-app", "", KV_APP_VERSION, {1, 0, 0, 0}}};
  papplSystemSetVersions(system, 1, versions);
  AppSetSpoolDir(spool ? spool : "/tmp");

  gStateFile = stateFile(cupsGetOption("state-file", num_options, options), spool);
  AppRecoverBeforeLoad(gStateFile.c_str(), spool);
  papplSystemLoadState(system, gStateFile.c_str());
  AppRecoverAfterLoad(system);
  papplSystemSetSaveCallback(system, AppSaveState, const_cast<char *>(gStateFile.c_str()));
  return system;
}

// `modify -o media=…`: PAPPL 1.3.1's client sends media-default in the job
// group, which the server refuses ("Unsupported media-default"), and with
// any printer option after it the request's groups are out of order. A
// media-col-default is sent in the printer group: the media source is
// added (the drivers have the one source "auto"), which makes PAPPL send
// the size in a media-col-default instead.
static std::vector<char *> modifyArguments(int argc, char *argv[]) {
  std::vector<char *> args(argv, argv + argc);
  if (argc < 2 || strcmp(argv[1], "modify") != 0) return args;
  cups_option_t *options = nullptr;
  int count = 0;
  for (int i = 2; i + 1 < argc; i++)
    if (strcmp(argv[i], "-o") == 0) count = cupsParseOptions(argv[++i], count, &options);
  static const char *const kMediaCol[] = {"media-source", "media-type", "media-tracking",
                                          "media-left-offset", "media-top-offset"};
  const char *media = cupsGetOption("media", count, options);
  bool col = false;
  for (const char *name : kMediaCol)
    if (cupsGetOption(name, count, options)) col = true;
  if (media && !col && pwgMediaForPWG(media)) {
    static char dashO[] = "-o", source[] = "media-source=auto";
    args.push_back(dashO);
    args.push_back(source);
  }
  cupsFreeOptions(count, options);
  return args;
}

int main(int argc, char *argv[]) {
  // A closed device connection shows up as a failed write.
  signal(SIGPIPE, SIG_IGN);
  AppGuardDnssd();
  gNumDrivers = AppLoadDrivers(AppPpdDir(), &gDrivers);
  const bool server = argc < 2 || strcmp(argv[1], "server") == 0;
  const bool drivers = argc >= 2 && strcmp(argv[1], "drivers") == 0;
  if (gNumDrivers == 0 && (server || drivers))
    fprintf(stderr, "%s: No usable PPD files in %s (KORVANE_PPD_DIR names another folder).\n",
            kName, AppPpdDir());
  // Listing no driver is a failure: the installation is broken.
  if (gNumDrivers == 0 && drivers) return 1;
  if (argc >= 2 && strcmp(argv[1], "submit") == 0) AppCheckSubmitAnswers();
  std::vector<char *> args = modifyArguments(argc, argv);
  args.push_back(nullptr);
  return papplMainloop(static_cast<int>(args.size()) - 1, args.data(), KV_APP_VERSION, kFooter,
                       gNumDrivers, gDrivers, nullptr, AppDriverCallback, nullptr, nullptr,
                       systemCallback, nullptr, nullptr);
}
