#include "app/appstatus.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "app/appdevio.h"
#include "app/appdriver.h"
#include "app/appsnmp.h"
#include "status/channel.h"
#include "status/devio.h"
#include "status/poll.h"
#include "status/record.h"
#include "status/report.h"
#include "status/snmp.h"

// Where the application differs from the filter:
// - The channel. The filter asks the scheduler's side channel; the
//   application knows its device connection. Its rule, in this order:
//   a PPD without "cupsCommands" (determineModel) or a fax job: not watched,
//   as in the filter; a usb:// device: PJL on the connection's back channel
//   (PAPPL reads from USB printers); a network device (socket://, or PAPPL's
//   snmp:// and dnssd://) that answers the PJL status inquiry on the
//   connection: PJL as well; a network device whose agent answers the
//   maker's status object over UDP: SNMP; anything else: not watched.
// - No timer polls. SIGALRM is process-wide and would interrupt whichever
//   PAPPL thread it lands on, so the device is asked at the end of every page
//   only (status/poll.h switched off).
// - The scheduler's lines become printer attributes: the standard reasons
//   set their PAPPL bits in printer-state-reasons; PAPPL 1.3 has no way to
//   add other keywords, so the maker's own keywords (and standard ones PAPPL
//   has no bit for) show as "other" and go to the printer's log by name.
//   PAPPL 1.3 fixes printer-state-message to "Idle."/"Printing."/"Stopped.",
//   so the localized message goes to the job's job-state-message.

// One job at a time reaches the status code; the printer status callback
// runs on PAPPL's client threads and stays out while a job is watched.
static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gIdle = PTHREAD_COND_INITIALIZER;
static bool gJobActive = false;
static bool gStatusQueryActive = false;

static pappl_printer_t *gPrinter = nullptr;
static pappl_job_t *gJob = nullptr;
static int gBeginMode = kStatusModeOff;
static std::string gDeviceUri;
// The keywords the job's reports added and have not withdrawn.
static std::set<std::string> gActive;
// The printer-state-reasons bits those keywords set.
static pappl_preason_t gOurBits = PAPPL_PREASON_NONE;

namespace {
struct ReasonBit {
  const char *keyword; // without its severity suffix
  pappl_preason_t bit;
};
} // namespace

// PAPPL 1.3's printer-state-reasons bits (printer.h), by keyword.
static const ReasonBit kReasonBits[] = {
    {"cover-open", PAPPL_PREASON_COVER_OPEN},
    {"input-tray-missing", PAPPL_PREASON_INPUT_TRAY_MISSING},
    {"marker-supply-empty", PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
    {"marker-supply-low", PAPPL_PREASON_MARKER_SUPPLY_LOW},
    {"marker-waste-almost-full", PAPPL_PREASON_MARKER_WASTE_ALMOST_FULL},
    {"marker-waste-full", PAPPL_PREASON_MARKER_WASTE_FULL},
    {"media-empty", PAPPL_PREASON_MEDIA_EMPTY},
    {"media-jam", PAPPL_PREASON_MEDIA_JAM},
    {"media-low", PAPPL_PREASON_MEDIA_LOW},
    {"media-needed", PAPPL_PREASON_MEDIA_NEEDED},
    {"offline", PAPPL_PREASON_OFFLINE},
    {"spool-area-full", PAPPL_PREASON_SPOOL_AREA_FULL},
    {"toner-empty", PAPPL_PREASON_TONER_EMPTY},
    {"toner-low", PAPPL_PREASON_TONER_LOW},
    {"door-open", PAPPL_PREASON_DOOR_OPEN},
};

// The bit a reported keyword sets: its standard keyword without the
// "-report", "-warning" or "-error" suffix, or "other".
static pappl_preason_t reasonBit(const std::string &keyword) {
  std::string base = keyword;
  for (const char *suffix : {"-report", "-warning", "-error"}) {
    size_t n = strlen(suffix);
    if (base.size() > n && base.compare(base.size() - n, n, suffix) == 0) {
      base.erase(base.size() - n);
      break;
    }
  }
  for (const ReasonBit &r : kReasonBits)
    if (base == r.keyword) return r.bit;
  return PAPPL_PREASON_OTHER;
}

static void applyReasons() {
  pappl_preason_t bits = PAPPL_PREASON_NONE;
  for (const std::string &k : gActive)
    bits |= reasonBit(k);
  pappl_preason_t add = bits & ~gOurBits, remove = gOurBits & ~bits;
  if (gPrinter && (add || remove)) papplPrinterSetReasons(gPrinter, add, remove);
  gOurBits = bits;
}

static void setMessage(const char *text) {
  if (gJob) papplJobSetMessage(gJob, "%s", text);
}

// The status code's "STATE: " and "INFO: " lines.
static void onStatusLine(const char *line) {
  static const char kState[] = "STATE: ", kInfo[] = "INFO: ";
  if (strncmp(line, kState, sizeof(kState) - 1) == 0) {
    const char *rest = line + sizeof(kState) - 1;
    if ((*rest == '+' || *rest == '-') && rest[1]) {
      // A list, as cupsd reads it: keywords split at commas and blanks (the
      // job's last withdrawal names every reason it left).
      const bool add = *rest == '+';
      for (const char *p = rest + 1; *p;) {
        size_t n = strcspn(p, ", \t");
        if (n) {
          std::string keyword(p, n);
          if (add ? gActive.insert(keyword).second : gActive.erase(keyword) > 0) {
            if (gPrinter)
              papplLogPrinter(gPrinter, PAPPL_LOGLEVEL_INFO, "Device %s %s",
                              add ? "reports" : "no longer reports", keyword.c_str());
          }
        }
        p += n;
        p += strspn(p, ", \t");
      }
    } else if (*rest == '\0') {
      gActive.clear();
    }
    applyReasons();
  } else if (strncmp(line, kInfo, sizeof(kInfo) - 1) == 0) {
    const char *text = line + sizeof(kInfo) - 1;
    // "INFO:  Timeout": the hold gave up.
    while (*text == ' ')
      text++;
    setMessage(text);
    if (*text && gPrinter)
      papplLogPrinter(gPrinter, PAPPL_LOGLEVEL_INFO, "Device message: %s", text);
  }
}

// The hold loop's pause: 3 s (shorter with KV_STATUS_PAUSE, as in the
// filter), in slices, so that a cancel of the job ends the hold at once: the
// channel is closed as the filter's cancel handler closes it, and the next
// poll finds nothing.
static void holdPause() {
  double seconds = 3.0;
  const char *env = getenv("KV_STATUS_PAUSE");
  if (env && *env) {
    char *end = nullptr;
    double value = strtod(env, &end);
    if (end != env && value >= 0 && value < seconds) seconds = value;
  }
  struct timespec slice = {0, 100 * 1000 * 1000};
  for (double waited = 0;; waited += 0.1) {
    if (AppDevIoCancelled()) {
      SetStatusMode(kStatusModeOff);
      Status().statusCode = kStatusCodeReady;
      return;
    }
    if (waited >= seconds) return;
    if (seconds - waited < 0.1) slice.tv_nsec = static_cast<long>((seconds - waited) * 1e9);
    nanosleep(&slice, nullptr);
  }
}

// How long the channel choice waits for the device's answers.
constexpr double kProbeWait = 2.0;

// A network device's answer to the probes, kept per device URI: asking a
// silent device costs both waits, and it would cost them on every job.
// After kProbeKeep seconds (or a printer that was re-added elsewhere) the
// device is asked again.
constexpr time_t kProbeKeep = 600;
struct ProbeResult {
  int mode;
  time_t when;
};
static std::map<std::string, ProbeResult> gProbes;

static int probeNetworkDevice() {
  if (AppDevIoAnswersPjl(kProbeWait)) return kStatusModePJL;
  char value[64];
  int length = sizeof(value);
  return DeviceSnmpGet(kStatusID, value, &length, kProbeWait) == CUPS_SC_STATUS_OK && length > 0
             ? kStatusModeSNMP
             : kStatusModeNone;
}

static int chooseChannel() {
  if (determineModel() <= 0) return kStatusModeNone;
  const char *uri = gDeviceUri.c_str();
  if (strncmp(uri, "usb://", 6) == 0) return kStatusModePJL;
  // Only network devices have an agent to ask; the PJL probe needs a
  // connection that can be read from.
  if (!AppDevIoHost()) return kStatusModeNone;
  const time_t now = time(nullptr);
  auto known = gProbes.find(gDeviceUri);
  if (known != gProbes.end() && now - known->second.when >= 0 &&
      now - known->second.when < kProbeKeep)
    return known->second.mode;
  const int mode = probeNetworkDevice();
  gProbes[gDeviceUri] = ProbeResult{mode, now};
  return mode;
}

// PAPPL's supply colours by the Printer MIB's colorant names.
static pappl_supply_color_t supplyColor(const char *name) {
  static const struct {
    const char *name;
    pappl_supply_color_t color;
  } kColors[] = {
      {"black", PAPPL_SUPPLY_COLOR_BLACK},
      {"cyan", PAPPL_SUPPLY_COLOR_CYAN},
      {"gray", PAPPL_SUPPLY_COLOR_GRAY},
      {"green", PAPPL_SUPPLY_COLOR_GREEN},
      {"light cyan", PAPPL_SUPPLY_COLOR_LIGHT_CYAN},
      {"light gray", PAPPL_SUPPLY_COLOR_LIGHT_GRAY},
      {"light magenta", PAPPL_SUPPLY_COLOR_LIGHT_MAGENTA},
      {"magenta", PAPPL_SUPPLY_COLOR_MAGENTA},
      {"orange", PAPPL_SUPPLY_COLOR_ORANGE},
      {"violet", PAPPL_SUPPLY_COLOR_VIOLET},
      {"yellow", PAPPL_SUPPLY_COLOR_YELLOW},
  };
  for (const auto &c : kColors)
    if (strcasecmp(name, c.name) == 0) return c.color;
  return PAPPL_SUPPLY_COLOR_NO_COLOR;
}

// prtMarkerSuppliesTypeTC (RFC 3805) to PAPPL's supply types.
static pappl_supply_type_t supplyType(int type) {
  static const pappl_supply_type_t kTypes[] = {
      PAPPL_SUPPLY_TYPE_OTHER,               // 1 other
      PAPPL_SUPPLY_TYPE_UNKNOWN,             // 2 unknown
      PAPPL_SUPPLY_TYPE_TONER,               // 3 toner
      PAPPL_SUPPLY_TYPE_WASTE_TONER,         // 4 wasteToner
      PAPPL_SUPPLY_TYPE_INK,                 // 5 ink
      PAPPL_SUPPLY_TYPE_INK_CARTRIDGE,       // 6 inkCartridge
      PAPPL_SUPPLY_TYPE_INK_RIBBON,          // 7 inkRibbon
      PAPPL_SUPPLY_TYPE_WASTE_INK,           // 8 wasteInk
      PAPPL_SUPPLY_TYPE_OPC,                 // 9 opc
      PAPPL_SUPPLY_TYPE_DEVELOPER,           // 10 developer
      PAPPL_SUPPLY_TYPE_FUSER_OIL,           // 11 fuserOil
      PAPPL_SUPPLY_TYPE_SOLID_WAX,           // 12 solidWax
      PAPPL_SUPPLY_TYPE_RIBBON_WAX,          // 13 ribbonWax
      PAPPL_SUPPLY_TYPE_WASTE_WAX,           // 14 wasteWax
      PAPPL_SUPPLY_TYPE_FUSER,               // 15 fuser
      PAPPL_SUPPLY_TYPE_CORONA_WIRE,         // 16 coronaWire
      PAPPL_SUPPLY_TYPE_FUSER_OIL_WICK,      // 17 fuserOilWick
      PAPPL_SUPPLY_TYPE_CLEANER_UNIT,        // 18 cleanerUnit
      PAPPL_SUPPLY_TYPE_FUSER_CLEANING_PAD,  // 19 fuserCleaningPad
      PAPPL_SUPPLY_TYPE_TRANSFER_UNIT,       // 20 transferUnit
      PAPPL_SUPPLY_TYPE_TONER_CARTRIDGE,     // 21 tonerCartridge
      PAPPL_SUPPLY_TYPE_FUSER_OILER,         // 22 fuserOiler
      PAPPL_SUPPLY_TYPE_WATER,               // 23 water
      PAPPL_SUPPLY_TYPE_WASTE_WATER,         // 24 wasteWater
      PAPPL_SUPPLY_TYPE_GLUE_WATER_ADDITIVE, // 25 glueWaterAdditive
      PAPPL_SUPPLY_TYPE_WASTE_PAPER,         // 26 wastePaper
      PAPPL_SUPPLY_TYPE_BINDING_SUPPLY,      // 27 bindingSupply
      PAPPL_SUPPLY_TYPE_BANDING_SUPPLY,      // 28 bandingSupply
      PAPPL_SUPPLY_TYPE_STITCHING_WIRE,      // 29 stitchingWire
      PAPPL_SUPPLY_TYPE_SHRINK_WRAP,         // 30 shrinkWrap
      PAPPL_SUPPLY_TYPE_PAPER_WRAP,          // 31 paperWrap
      PAPPL_SUPPLY_TYPE_STAPLES,             // 32 staples
      PAPPL_SUPPLY_TYPE_INSERTS,             // 33 inserts
      PAPPL_SUPPLY_TYPE_COVERS,              // 34 covers
  };
  if (type < 1 || type > static_cast<int>(sizeof(kTypes) / sizeof(kTypes[0])))
    return PAPPL_SUPPLY_TYPE_UNKNOWN;
  return kTypes[type - 1];
}

// The device's supplies (Printer MIB over UDP) into printer-supply. False
// when the agent does not answer.
static bool updateSupplies(pappl_printer_t *printer, const char *host, double timeout) {
  enum : int { kMaxSupplies = 16 };
  AppSnmpSupply found[kMaxSupplies];
  int n = AppSnmpSupplies(host, found, kMaxSupplies, timeout);
  if (n <= 0) return false;
  pappl_supply_t supplies[kMaxSupplies];
  for (int i = 0; i < n; i++) {
    const AppSnmpSupply &f = found[i];
    pappl_supply_t &s = supplies[i];
    memset(&s, 0, sizeof(s));
    snprintf(s.description, sizeof(s.description), "%s", f.description);
    s.type = supplyType(f.type);
    s.color = supplyColor(f.color);
    // Waste containers fill up: their level is how much room is left.
    s.is_consumed = !(f.type == 4 || f.type == 8 || f.type == 14 || f.type == 24 || f.type == 26);
    int percent = -1;
    if (f.maxCapacity > 0 && f.level >= 0)
      percent = f.level >= f.maxCapacity ? 100 : 100 * f.level / f.maxCapacity;
    else if (f.maxCapacity == -2 && f.level >= 0 && f.level <= 100)
      percent = f.level;
    s.level = percent < 0 ? -1 : s.is_consumed ? percent : 100 - percent;
  }
  papplPrinterSetSupplies(printer, n, supplies);
  return true;
}

int AppStatusBeginJob(pappl_job_t *job, pappl_device_t *device, ppd_file_t *ppd) {
  pthread_mutex_lock(&gLock);
  while (gStatusQueryActive)
    pthread_cond_wait(&gIdle, &gLock);
  gJobActive = true;
  pthread_mutex_unlock(&gLock);

  gJob = job;
  gPrinter = job ? papplJobGetPrinter(job) : nullptr;
  const char *uri = gPrinter ? papplPrinterGetDeviceURI(gPrinter) : nullptr;
  gDeviceUri = uri ? uri : "";
  gActive.clear();
  gOurBits = PAPPL_PREASON_NONE;
  // Every job starts from a fresh record, as every filter process does.
  ResetStatusRecord();

  // The status code reads the queue's PPD by the name in PPD (its declared
  // reasons, the message bundle). Jobs run one at a time, so the variable
  // names this job's PPD while it runs.
  const char *path = gPrinter ? AppDriverPpdPath(papplPrinterGetDriverName(gPrinter)) : nullptr;
  if (path && ppd) {
    const char *now = getenv("PPD");
    if (!now || strcmp(now, path) != 0) setenv("PPD", path, 1);
  }

  SetDeviceStatusTimerEnabled(false);
  SetStatusLineSink(onStatusLine);
  SetStatusPause(holdPause);
  SetBackChannelChooser(chooseChannel);
  AppDevIoOpen(job, device, gDeviceUri.c_str());
  gBeginMode = BeginBackChannel();
  SetStatusMode(gBeginMode);
  if (gPrinter)
    papplLogPrinter(gPrinter, PAPPL_LOGLEVEL_INFO, "Watching the device: %s",
                    gBeginMode == kStatusModePJL    ? "PJL on the device connection"
                    : gBeginMode == kStatusModeSNMP ? "SNMP"
                                                    : "not watched");
  return gBeginMode;
}

void AppStatusEndPage(pappl_job_t *job) {
  if (job != gJob || GetStatusMode() <= 0 || AppDevIoCancelled()) return;
  getDeviceStatus(0.0);
}

void AppStatusEndJob(pappl_job_t *job) {
  if (job != gJob) return;
  // As the filter's last step: DEVICE=OFF in PJL mode (also after a cancel),
  // the withdrawal of the reasons the job added and an empty "STATE: ".
  EndBackChannel(gBeginMode);
  if (gActive.size() || gOurBits) {
    gActive.clear();
    applyReasons();
  }
  if (gBeginMode == kStatusModeSNMP && gPrinter && AppDevIoHost() && !AppDevIoCancelled())
    updateSupplies(gPrinter, AppDevIoHost(), 1.0);
  SetStatusMode(kStatusModeOff);
  AppDevIoClose();
  SetBackChannelChooser(nullptr);
  SetStatusPause(nullptr);
  SetStatusLineSink(nullptr);
  gJob = nullptr;
  gPrinter = nullptr;
  gBeginMode = kStatusModeOff;

  pthread_mutex_lock(&gLock);
  gJobActive = false;
  pthread_mutex_unlock(&gLock);
}

namespace {
// One query of a printer's supplies outside jobs, shared by the status
// callback that waits for it and the thread that runs it.
struct SupplyQuery {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};
} // namespace

// The query's time-out, and how long the status callback waits for it.
constexpr double kIdleSupplyWait = 0.5;
constexpr auto kIdleSupplyBound = std::chrono::milliseconds(1500);

// Runs on a thread of its own, which holds none of PAPPL's locks when
// papplPrinterSetSupplies takes the printer's: the status callback may be
// called with the system's lock held (the web pages ask for the reasons of
// every printer under it), and taking the printer's there is the order
// that deadlocks against PAPPL's own paths that hold a printer and then
// want the system.
static void querySupplies(std::shared_ptr<SupplyQuery> query, pappl_system_t *system, int id,
                          std::string host) {
  // The printer by its ID: it may have been deleted since the callback.
  pappl_printer_t *printer = papplSystemFindPrinter(system, nullptr, id, nullptr);
  if (printer) {
    bool answered = updateSupplies(printer, host.c_str(), kIdleSupplyWait);
    papplLogPrinter(printer, PAPPL_LOGLEVEL_DEBUG, "Supplies from the device's agent: %s",
                    answered ? "updated" : "no answer");
  }
  pthread_mutex_lock(&gLock);
  gStatusQueryActive = false;
  pthread_cond_broadcast(&gIdle);
  pthread_mutex_unlock(&gLock);
  std::lock_guard<std::mutex> hold(query->mutex);
  query->done = true;
  query->finished.notify_all();
}

bool AppStatusPrinterStatus(pappl_printer_t *printer) {
  // The callback runs on whichever thread asks for the printer's
  // attributes: each printer's agent is asked at most every 30 s, briefly.
  // Printers are only compared, never followed, through this map.
  static std::map<pappl_printer_t *, time_t> lastAsked;
  std::string host = AppSocketHost(papplPrinterGetDeviceURI(printer));
  if (host.empty()) return true;
  pthread_mutex_lock(&gLock);
  time_t now = time(nullptr);
  auto asked = lastAsked.find(printer);
  if (gJobActive || gStatusQueryActive || (asked != lastAsked.end() && now - asked->second < 30)) {
    pthread_mutex_unlock(&gLock);
    return true;
  }
  gStatusQueryActive = true;
  lastAsked[printer] = now;
  pthread_mutex_unlock(&gLock);

  // The answer is waited for (so that this request shows it), but only
  // for a bounded time: the query thread may wait for the printer's lock.
  auto query = std::make_shared<SupplyQuery>();
  try {
    std::thread(querySupplies, query, papplPrinterGetSystem(printer), papplPrinterGetID(printer),
                host)
        .detach();
  } catch (const std::system_error &) {
    pthread_mutex_lock(&gLock);
    gStatusQueryActive = false;
    pthread_cond_broadcast(&gIdle);
    pthread_mutex_unlock(&gLock);
    return true;
  }
  std::unique_lock<std::mutex> hold(query->mutex);
  query->finished.wait_for(hold, kIdleSupplyBound, [&] { return query->done; });
  return true;
}
