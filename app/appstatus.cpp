// The device's supplies in printer-supply, from its agent (the Printer MIB
// over SNMP): after each job, and outside jobs when a client asks for the
// printer's attributes. The filter watches the device during jobs.
#include "app/appstatus.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/appdevio.h"
#include "app/appmodels.h"
#include "app/appsnmp.h"

// Guards the status callback's bookkeeping.
static std::mutex gLock;
static bool gStatusQueryActive = false; // guarded by gLock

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
    // A bounded copy: the agent's text may fill its whole field.
    size_t length = strnlen(f.description, sizeof(f.description));
    if (length >= sizeof(s.description)) length = sizeof(s.description) - 1;
    memcpy(s.description, f.description, length);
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

// A printer whose device has never told its supplies gets the model's,
// with unknown levels: IPP Everywhere clients expect printer-supply, and
// its colorants say what the printer takes. The PPD says which: ink or
// toner (its icon path names the ink family), four colours or black.
static void modelSupplies(pappl_printer_t *printer) {
  if (papplPrinterGetSupplies(printer, 0, nullptr) > 0) return;
  const char *path = AppDriverPpdPath(papplPrinterGetDriverName(printer));
  ppd_file_t *ppd = path ? ppdOpenFile(path) : nullptr;
  if (!ppd) return;
  ppd_attr_t *icon = ppdFindAttr(ppd, "APPrinterIconPath", nullptr);
  const bool ink = icon && icon->value && strstr(icon->value, "Ink");
  const bool color = ppd->color_device != 0;
  ppdClose(ppd);
  static const struct {
    const char *name;
    pappl_supply_color_t color;
  } kColorants[] = {
      {"Black", PAPPL_SUPPLY_COLOR_BLACK},
      {"Cyan", PAPPL_SUPPLY_COLOR_CYAN},
      {"Magenta", PAPPL_SUPPLY_COLOR_MAGENTA},
      {"Yellow", PAPPL_SUPPLY_COLOR_YELLOW},
  };
  pappl_supply_t supplies[4];
  const int n = color ? 4 : 1;
  for (int i = 0; i < n; i++) {
    pappl_supply_t &s = supplies[i];
    memset(&s, 0, sizeof(s));
    snprintf(s.description, sizeof(s.description), "%s %s", kColorants[i].name,
             ink ? "Ink" : "Toner");
    s.color = kColorants[i].color;
    s.type = ink ? PAPPL_SUPPLY_TYPE_INK_CARTRIDGE : PAPPL_SUPPLY_TYPE_TONER_CARTRIDGE;
    s.is_consumed = true;
    s.level = -1;
  }
  papplPrinterSetSupplies(printer, n, supplies);
}

void AppStatusAfterJob(pappl_printer_t *printer, pappl_device_t *device, bool dropped) {
  const char *uri = papplPrinterGetDeviceURI(printer);
  const std::string host = AppDeviceNetworkHost(device, uri);
  // The connection itself cannot tell any more: every job's ends shut.
  if (!host.empty() && dropped) AppSnmpForgetSilent(host.c_str());
  if (host.empty() || updateSupplies(printer, host.c_str(), 1.0)) return;
  modelSupplies(printer);
  if (AppSnmpAgentSilent(host.c_str()))
    papplLogPrinter(printer, PAPPL_LOGLEVEL_DEBUG,
                    "The device's SNMP agent at %s does not answer: asked again in %d minutes "
                    "at most, meanwhile jobs do not wait for it.",
                    host.c_str(), static_cast<int>(kAppSnmpSilentRecheck / 60));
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
    if (!answered) modelSupplies(printer);
    papplLogPrinter(printer, PAPPL_LOGLEVEL_DEBUG, "Supplies from the device's agent: %s",
                    answered ? "updated" : "no answer");
  }
  {
    std::lock_guard<std::mutex> hold(gLock);
    gStatusQueryActive = false;
  }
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
  {
    std::lock_guard<std::mutex> hold(gLock);
    time_t now = time(nullptr);
    auto asked = lastAsked.find(printer);
    if (gStatusQueryActive || (asked != lastAsked.end() && now - asked->second < 30)) return true;
    gStatusQueryActive = true;
    lastAsked[printer] = now;
  }

  // The answer is waited for (so that this request shows it), but only
  // for a bounded time: the query thread may wait for the printer's lock.
  // At start (PAPPL asks each printer it loads) nothing is served yet, and
  // no one waits for the answer.
  const bool wait = papplSystemIsRunning(papplPrinterGetSystem(printer));
  auto query = std::make_shared<SupplyQuery>();
  try {
    std::thread(querySupplies, query, papplPrinterGetSystem(printer), papplPrinterGetID(printer),
                host)
        .detach();
  } catch (const std::system_error &) {
    std::lock_guard<std::mutex> hold(gLock);
    gStatusQueryActive = false;
    return true;
  }
  if (!wait) return true;
  std::unique_lock<std::mutex> hold(query->mutex);
  query->finished.wait_for(hold, kIdleSupplyBound, [&] { return query->done; });
  return true;
}
