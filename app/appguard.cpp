// What one client may cost the server. PAPPL 1.3.1 gives each connection a
// thread with no limit per address, waits 30 s for an idle client and up to
// 60 s per read while a request header trickles in (so a request has no
// deadline at all), hands the IPP request to libcups's recursive reader
// unchecked, and trusts the line count of a streamed raster page. The hooks
// here bound each of these; PAPPL calls them in place of its own.
#include "app/appguard.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <cups/raster.h>

#include "app/appaccess.h"
#include "app/appformats.h"

namespace {

// Connections: all at once (PAPPL stops accepting at this many) and from
// one address. cupsd's MaxClients default is 100; a printer application
// serves fewer clients, but a CUPS queue opens several at a time.
constexpr int kMaxClients = 256;
constexpr int kMaxClientsPerAddress = 64;
// Seconds: an open connection without a request; a request's line, header
// and IPP attributes; no progress while document data or an answer moves.
constexpr int kIdleSeconds = 10;
constexpr int kRequestSeconds = 10;
constexpr int kStallSeconds = 30;
// An IPP request's attributes: no real collection nests deeper than a few
// levels (media-col in a preset is three), no client asks for more than a
// few hundred attributes, and attributes past 1 MiB are no print job's.
constexpr int kMaxDepth = 16;
constexpr size_t kMaxRequested = 1024;
constexpr size_t kMaxAttributeBytes = 1 << 20;
// What is read (and dropped) of a refused request, so that the client sees
// the answer instead of a reset connection.
constexpr size_t kDrainBytes = 256 * 1024;
// Raster pages: the resolutions a page may claim.
constexpr unsigned kMinDpi = 36, kMaxDpi = 2400;

// One connection, on its own thread.
struct Connection {
  pappl_client_t *client = nullptr;
  http_t *http = nullptr;
  std::string address;
  int fd = -1;
  std::atomic<time_t> deadline{0}; // the request must be in by then; 0: document data
  bool cut = false;                // the watchdog shut the socket; guarded by gAddressMutex
  time_t lastWait = 0;             // the last time a read or write waited a second
  time_t stallSince = 0;           // since when reads and writes wait without progress
};

// Set by SIGTERM and SIGINT (besides PAPPL's own flag): every connection
// ends, so that no stalled client holds up the shutdown.
volatile sig_atomic_t gTerminating = 0;
void (*gPapplTerm)(int) = nullptr; // PAPPL's handler, set before ours is

thread_local Connection *tConnection = nullptr;
thread_local pappl_job_t *tRasterJob = nullptr;

std::mutex gAddressMutex;
std::map<std::string, int> gPerAddress; // open connections; guarded by gAddressMutex
std::set<Connection *> gOpen;           // guarded by gAddressMutex
time_t gLastRefusalLog = 0;             // guarded by gAddressMutex

template <typename Fn> Fn papplSymbol(void *where, const char *name) {
  return reinterpret_cast<Fn>(dlsym(where, name));
}

// libcups calls this each second a read or write of the connection waits;
// false ends the wait with a time-out.
int keepWaiting(http_t *, void *data) {
  Connection *c = static_cast<Connection *>(data);
  // At SIGTERM nothing waits; a cancelled streamed job stops waiting for
  // its client's data.
  if (gTerminating || (tRasterJob && papplJobIsCanceled(tRasterJob))) return 0;
  const time_t now = time(nullptr);
  if (c->deadline) return now < c->deadline;
  // Calls more than a second apart had data in between.
  if (now - c->lastWait > 2) c->stallSince = now - 1;
  c->lastWait = now;
  return now - c->stallSince < kStallSeconds;
}

// libcups's waits call keepWaiting only after a second without data, so a
// header that comes one byte a second never reaches it: once a second this
// shuts the socket of each request past its deadline.
void watchDeadlines() {
  for (;;) {
    sleep(1);
    std::lock_guard<std::mutex> hold(gAddressMutex);
    const time_t now = time(nullptr);
    for (Connection *c : gOpen) {
      const time_t deadline = c->deadline;
      if ((gTerminating || (deadline && now >= deadline)) && !c->cut) {
        shutdown(c->fd, SHUT_RDWR);
        c->cut = true;
      }
    }
  }
}

bool admit(Connection *c) {
  std::lock_guard<std::mutex> hold(gAddressMutex);
  int &count = gPerAddress[c->address];
  if (count < kMaxClientsPerAddress) {
    count++;
    gOpen.insert(c);
    return true;
  }
  const time_t now = time(nullptr);
  if (now - gLastRefusalLog >= 10) {
    gLastRefusalLog = now;
    papplLog(papplClientGetSystem(c->client), PAPPL_LOGLEVEL_WARN,
             "More than %d connections from %s: further ones are closed at once.",
             kMaxClientsPerAddress, c->address.c_str());
  }
  return false;
}

// Whether the watchdog cut the connection; it is no longer watched.
bool release(Connection *c) {
  std::lock_guard<std::mutex> hold(gAddressMutex);
  gOpen.erase(c);
  auto it = gPerAddress.find(c->address);
  if (it != gPerAddress.end() && --it->second <= 0) gPerAddress.erase(it);
  return c->cut;
}

// --- the IPP request, read before libcups parses it ---------------------------

// Reads exactly n more bytes of the request into buffer; false at its end
// and past kMaxAttributeBytes (which sets *tooLong).
bool readMore(http_t *http, std::string *buffer, size_t n, bool *tooLong) {
  if (buffer->size() + n > kMaxAttributeBytes) {
    *tooLong = true;
    return false;
  }
  const size_t start = buffer->size();
  buffer->resize(start + n);
  size_t got = 0;
  while (got < n) {
    const ssize_t bytes = httpRead2(http, &(*buffer)[start + got], n - got);
    if (bytes <= 0) return false;
    got += static_cast<size_t>(bytes);
  }
  return true;
}

unsigned bigEndian(const std::string &b, size_t at, size_t len) {
  unsigned v = 0;
  for (size_t i = 0; i < len; i++)
    v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Reads the request's header and attributes (RFC 8010 section 3.1) into
// buffer and says why it is refused, or nothing.
std::string readAttributes(http_t *http, std::string *buffer) {
  bool tooLong = false;
  const auto more = [&](size_t n) { return readMore(http, buffer, n, &tooLong); };
  const auto cut = [&] {
    return std::string(tooLong ? "attributes over 1 MiB"
                               : "the request ends before its attributes do");
  };
  if (!more(8)) return cut();
  int depth = 0;
  size_t requested = 0;
  std::string name; // the attribute whose values come, at the outer level
  for (;;) {
    if (!more(1)) return cut();
    const unsigned tag = static_cast<unsigned char>(buffer->back());
    if (tag == IPP_TAG_END) return std::string();
    if (tag < IPP_TAG_UNSUPPORTED_VALUE) continue; // a group starts
    if (tag == IPP_TAG_EXTENSION && !more(4)) return cut();
    if (!more(2)) return cut();
    const unsigned nameLength = bigEndian(*buffer, buffer->size() - 2, 2);
    if (!more(nameLength + 2)) return cut();
    const size_t nameAt = buffer->size() - 2 - nameLength;
    const unsigned valueLength = bigEndian(*buffer, buffer->size() - 2, 2);
    if (!more(valueLength)) return cut();
    if (depth == 0 && nameLength) name.assign(*buffer, nameAt, nameLength);
    if (tag == IPP_TAG_BEGIN_COLLECTION) {
      if (++depth > kMaxDepth) return "collections nested deeper than " + std::to_string(kMaxDepth);
    } else if (tag == IPP_TAG_END_COLLECTION) {
      if (depth > 0) depth--;
    } else if (depth == 0 && name == "requested-attributes" && ++requested > kMaxRequested) {
      return "more than " + std::to_string(kMaxRequested) + " requested-attributes";
    }
  }
}

struct Memory {
  const std::string *data;
  size_t at;
};

ssize_t readMemory(void *context, ipp_uchar_t *buffer, size_t length) {
  Memory *m = static_cast<Memory *>(context);
  const size_t n = std::min(length, m->data->size() - m->at);
  memcpy(buffer, m->data->data() + m->at, n);
  m->at += n;
  return static_cast<ssize_t>(n);
}

// libcups builds the requested-attributes list by inserting each value into
// a sorted array, and each "all" inserts some hundreds of names: a request
// that repeats it costs the square of its length. A value once is enough.
// (ippDeleteValues refuses to delete a range that ends with the last
// value, so the last distinct value goes into the last place first.)
void dropRepeatedValues(ipp_t *request) {
  ipp_attribute_t *attr = ippFindAttribute(request, "requested-attributes", IPP_TAG_ZERO);
  const int count = attr ? ippGetCount(attr) : 0;
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (int i = 0; i < count; i++)
    if (const char *value = ippGetString(attr, i, nullptr))
      if (seen.insert(value).second) distinct.push_back(value);
  const int kept = static_cast<int>(distinct.size());
  if (kept == 0 || kept == count) return;
  for (int i = 0; i < kept - 1; i++)
    ippSetString(request, &attr, i, distinct[i].c_str());
  ippSetString(request, &attr, count - 1, distinct.back().c_str());
  ippDeleteValues(request, &attr, kept - 1, count - kept);
}

// --- raster pages ---------------------------------------------------------------

// The longest side of the printer's largest medium, in points (PWG sizes
// are in hundredths of millimetres).
double largestMedium(pappl_printer_t *printer) {
  auto data = std::make_unique<pappl_pr_driver_data_t>();
  double largest = 0;
  if (printer && papplPrinterGetDriverData(printer, data.get()))
    for (int i = 0; i < data->num_media; i++)
      if (pwg_media_t *m = data->media[i] ? pwgMediaForPWG(data->media[i]) : nullptr)
        largest = std::max(largest, std::max(m->width, m->length) * 72.0 / 2540.0);
  return largest > 0 ? largest : 22 * 72.0; // Tabloid's long side, when none is known
}

// Why a page header cannot be printed, or nothing: its lines and width must
// fit its page size at its resolution (PageSize is in whole points, so
// half a point of rounding each side), and the page must fit the printer.
std::string pageRefusal(const cups_page_header2_t &h, double largest) {
  char why[256];
  for (int i = 0; i < 2; i++) {
    if (h.HWResolution[i] < kMinDpi || h.HWResolution[i] > kMaxDpi) {
      snprintf(why, sizeof(why), "a resolution of %ux%u dpi", h.HWResolution[0], h.HWResolution[1]);
      return why;
    }
    if (h.PageSize[i] == 0 || h.PageSize[i] > largest + 1) {
      snprintf(why, sizeof(why), "a page of %ux%u points (the largest is %.0f)", h.PageSize[0],
               h.PageSize[1], largest);
      return why;
    }
  }
  const auto most = [](unsigned points, unsigned dpi) {
    return (static_cast<uint64_t>(points) + 1) * dpi / 72 + 1;
  };
  if (h.cupsWidth > most(h.PageSize[0], h.HWResolution[0]) ||
      h.cupsHeight > most(h.PageSize[1], h.HWResolution[1])) {
    snprintf(why, sizeof(why), "%u x %u pixels on a page of %ux%u points at %ux%u dpi", h.cupsWidth,
             h.cupsHeight, h.PageSize[0], h.PageSize[1], h.HWResolution[0], h.HWResolution[1]);
    return why;
  }
  return std::string();
}

void onTerminate(int sig) {
  gTerminating = 1;
  if (gPapplTerm) gPapplTerm(sig);
}

// PAPPL 1.3.1 sets its SIGTERM handler when its loop starts, and then waits
// up to 60 s for active jobs, a streamed one included, whose client may
// have stopped sending (system.c): its loop's first timer puts ours before
// it.
bool chainTerminate(pappl_system_t *, void *) {
  struct sigaction old = {};
  sigaction(SIGTERM, nullptr, &old);
  if (old.sa_handler == onTerminate) return false;
  if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) gPapplTerm = old.sa_handler;
  struct sigaction ours = {};
  ours.sa_handler = onTerminate;
  sigemptyset(&ours.sa_mask);
  sigaction(SIGTERM, &ours, nullptr);
  sigaction(SIGINT, &ours, nullptr);
  return false;
}

} // namespace

void AppGuardConnections(pappl_system_t *system) {
  papplSystemSetMaxClients(system, kMaxClients);
  papplSystemAddTimerCallback(system, 0, 0, chainTerminate, nullptr);
  static std::once_flag started;
  std::call_once(started, [] { std::thread(watchDeadlines).detach(); });
}

AppGuardRasterJob::AppGuardRasterJob(pappl_job_t *job) {
  tRasterJob = job;
}
AppGuardRasterJob::~AppGuardRasterJob() {
  tRasterJob = nullptr;
}

// PAPPL 1.3.1's connection thread (client.c): it has no limit per address,
// waits 30 s for each request, and its reads wait 60 s for each byte of a
// request header (a client that sends one byte a minute holds a thread for
// good). This one closes connections over the address's limit at once,
// waits kIdleSeconds for a request, gives the request line, header and IPP
// attributes kRequestSeconds together, and ends a transfer that makes no
// progress for kStallSeconds; the rest is PAPPL's loop.
extern "C" void *_papplClientRun(pappl_client_t *client) {
  using ClientFn = bool (*)(pappl_client_t *);
  using CleanFn = void (*)(pappl_client_t *);
  using RunFn = void *(*)(pappl_client_t *);
  static const ClientFn processHTTP =
      papplSymbol<ClientFn>(RTLD_DEFAULT, "_papplClientProcessHTTP");
  static const CleanFn cleanFiles =
      papplSymbol<CleanFn>(RTLD_DEFAULT, "_papplClientCleanTempFiles");
  static const CleanFn deleteClient = papplSymbol<CleanFn>(RTLD_DEFAULT, "_papplClientDelete");
  if (!processHTTP || !cleanFiles || !deleteClient) {
    static const RunFn papplRun = papplSymbol<RunFn>(RTLD_NEXT, "_papplClientRun");
    AppAccessSetThreadClient(client);
    void *result = papplRun ? papplRun(client) : nullptr;
    AppAccessSetThreadClient(nullptr);
    return result;
  }
  Connection c;
  c.client = client;
  c.http = papplClientGetHTTP(client);
  c.fd = httpGetFd(c.http);
  char address[256];
  c.address = httpAddrString(httpGetAddress(c.http), address, sizeof(address));
  if (!admit(&c)) {
    deleteClient(client);
    return nullptr;
  }
  tConnection = &c;
  AppAccessSetThreadClient(client);
  httpSetTimeout(c.http, 1.0, keepWaiting, &c);
  const bool tls = !(papplSystemGetOptions(papplClientGetSystem(client)) & PAPPL_SOPTIONS_NO_TLS);
  bool first = true;
  while (httpWait(c.http, kIdleSeconds * 1000)) {
    c.deadline = time(nullptr) + kRequestSeconds;
    // As PAPPL: a first byte that starts no HTTP method starts TLS.
    char byte;
    if (first && tls && recv(httpGetFd(c.http), &byte, 1, MSG_PEEK) == 1 &&
        (!byte || !strchr("DGHOPT", byte))) {
      papplLogClient(client, PAPPL_LOGLEVEL_INFO, "Starting HTTPS session.");
      if (httpEncryption(c.http, HTTP_ENCRYPTION_ALWAYS) < 0) {
        papplLogClient(client, PAPPL_LOGLEVEL_ERROR, "Unable to encrypt connection: %s",
                       cupsLastErrorString());
        break;
      }
    }
    first = false;
    if (!processHTTP(client)) break;
    c.deadline = 0; // the next request's deadline starts with its first byte
    cleanFiles(client);
  }
  tConnection = nullptr;
  AppAccessSetThreadClient(nullptr);
  if (release(&c) && !gTerminating)
    papplLogClient(client, PAPPL_LOGLEVEL_WARN,
                   "No request within %d s from %s: connection closed.", kRequestSeconds,
                   c.address.c_str());
  deleteClient(client);
  return nullptr;
}

// libcups 2.4's IPP reader, as PAPPL 1.3.1 calls it for each request
// (client.c): it recurses once per nested collection, and some thousands of
// levels in a request of 200 KB overflow the thread's stack. On a client
// connection the request's attributes are read here first and refused when
// they nest too deep, ask for too many attributes or are too long; the
// reader then parses them from memory.
extern "C" ipp_state_t ippRead(http_t *http, ipp_t *ipp) {
  using ReadFn = ipp_state_t (*)(http_t *, ipp_t *);
  static const ReadFn cupsRead = papplSymbol<ReadFn>(RTLD_NEXT, "ippRead");
  Connection *c = tConnection;
  if (!c || c->http != http || ippGetState(ipp) != IPP_STATE_IDLE)
    return cupsRead ? cupsRead(http, ipp) : IPP_STATE_ERROR;
  std::string buffer;
  const std::string refusal = readAttributes(http, &buffer);
  if (!refusal.empty()) {
    papplLogClient(c->client, PAPPL_LOGLEVEL_WARN, "IPP request from %s refused: %s.",
                   c->address.c_str(), refusal.c_str());
    char drop[8192];
    for (size_t dropped = 0; dropped < kDrainBytes;) {
      const ssize_t n = httpRead2(http, drop, sizeof(drop));
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
    return IPP_STATE_ERROR;
  }
  Memory memory{&buffer, 0};
  const ipp_state_t state = ippReadIO(&memory, readMemory, 1, nullptr, ipp);
  if (state == IPP_STATE_DATA) dropRepeatedValues(ipp);
  // The request is in: document data follows, with its own time-out.
  c->deadline = 0;
  c->lastWait = c->stallSince = time(nullptr);
  return state;
}

// libcups's page header reader, as PAPPL 1.3.1's streamed raster path calls
// it (job-process.c; its cupsRasterReadHeader is this one with CUPS 2.4):
// PAPPL reads, and after a cancel or a short page pads, as many lines as
// the header claims, so a header of 4,294,967,295 lines in a 2 KB request
// keeps the printer busy for hours and ignores Cancel-Job. A page its size
// and resolution cannot hold, or of a type the printer does not announce,
// is given to PAPPL as zero lines wide, which it refuses with
// document-format-error.
extern "C" unsigned cupsRasterReadHeader2(cups_raster_t *r, cups_page_header2_t *h) {
  using HeaderFn = unsigned (*)(cups_raster_t *, cups_page_header2_t *);
  static const HeaderFn cupsHeader = papplSymbol<HeaderFn>(RTLD_NEXT, "cupsRasterReadHeader2");
  if (!cupsHeader) return 0;
  const unsigned ok = cupsHeader(r, h);
  pappl_job_t *job = tRasterJob;
  if (!ok || !job) return ok;
  const std::string refusal = pageRefusal(*h, largestMedium(papplJobGetPrinter(job)));
  if (!refusal.empty()) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page refused: %s.", refusal.c_str());
    papplJobSetMessage(job, "The page does not fit its page size.");
    h->cupsWidth = h->cupsHeight = 0;
    return ok;
  }
  // A page of a type the printer does not announce.
  auto data = std::make_unique<pappl_pr_driver_data_t>();
  if (papplPrinterGetDriverData(papplJobGetPrinter(job), data.get())) {
    const std::string why = AppUnannouncedPage(*h, papplJobGetFormat(job), *data);
    if (!why.empty()) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page refused: %s.", why.c_str());
      papplJobSetMessage(job, "The printer does not take this kind of raster page.");
      h->cupsWidth = h->cupsHeight = 0;
    }
  }
  return ok;
}
