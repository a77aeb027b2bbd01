// Jobs a server left behind. The state file is PAPPL's: a "<Printer ...>"
// line per printer, then its "Job ..." lines of name="value" pairs (\ before
// \ and "), which is read and written again as PAPPL writes it.
#include "app/apprecover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/applang.h"

namespace {
// Printer name and job id of the jobs aborted at start; guarded by
// gMutex (written before the server runs, read once at its start).
std::mutex gMutex;
std::vector<std::pair<std::string, int>> gAborted;
std::vector<int> gPrinters; // the printers whose pending jobs start
} // namespace

// One name="value" pair as PAPPL writes it.
static void putOption(std::string *line, const char *name, const char *value) {
  *line += ' ';
  *line += name;
  *line += "=\"";
  for (const char *p = value; *p; p++) {
    if (*p == '\\' || *p == '"') *line += '\\';
    *line += *p;
  }
  *line += '"';
}

static std::string optionLine(const char *directive, int count, cups_option_t *options) {
  std::string line = directive;
  for (int i = 0; i < count; i++)
    putOption(&line, options[i].name, options[i].value);
  return line;
}

// A document PAPPL spooled: a file right in the spool folder.
static bool inSpool(const char *file, const char *spool) {
  const size_t n = strlen(spool);
  return spool && *spool && strncmp(file, spool, n) == 0 && file[n] == '/' &&
         !strchr(file + n + 1, '/');
}

// The Job line of a job that was printing when the server ended, as an
// aborted one; the line unchanged for any other job.
static std::string recoverJob(const std::string &line, const std::string &printer,
                              const char *spool) {
  cups_option_t *options = nullptr;
  int count = cupsParseOptions(line.c_str() + 4, 0, &options);
  const char *state = cupsGetOption("state", count, options);
  const char *id = cupsGetOption("id", count, options);
  const int value = state ? atoi(state) : 0;
  if (!id || (value != IPP_JSTATE_PROCESSING && value != IPP_JSTATE_STOPPED)) {
    cupsFreeOptions(count, options);
    return line;
  }
  {
    std::lock_guard<std::mutex> hold(gMutex);
    gAborted.emplace_back(printer, atoi(id));
  }
  // As PAPPL aborts a job itself: aborted-by-system, no longer printing.
  const char *reasons = cupsGetOption("state_reasons", count, options);
  unsigned bits = reasons ? static_cast<unsigned>(strtoul(reasons, nullptr, 10)) : 0;
  bits =
      (bits & ~static_cast<unsigned>(PAPPL_JREASON_JOB_PRINTING)) | PAPPL_JREASON_ABORTED_BY_SYSTEM;
  count = cupsAddIntegerOption("state", IPP_JSTATE_ABORTED, count, &options);
  count = cupsAddOption("state_reasons", std::to_string(bits).c_str(), count, &options);
  count = cupsAddOption("completed", std::to_string(time(nullptr)).c_str(), count, &options);
  if (const char *file = cupsGetOption("filename", count, options)) {
    if (inSpool(file, spool)) unlink(file);
    count = cupsRemoveOption("filename", count, &options);
  }
  std::string result = optionLine("Job", count, options);
  cupsFreeOptions(count, options);
  return result;
}

// The attributes PAPPL 1.3.1 makes for a job it restores, before it reads
// the job's spooled ones, which hold them too.
static void dropMadeAttributes(const std::string &path) {
  static const char *const kMade[] = {"job-id",  "job-name",        "job-originating-user-name",
                                      "job-uri", "job-printer-uri", "job-uuid"};
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  ipp_t *ipp = ippNew();
  const bool read = ippReadFile(in, ipp) == IPP_STATE_DATA;
  close(in);
  bool changed = false;
  for (const char *name : kMade)
    while (ipp_attribute_t *attr = ippFindAttribute(ipp, name, IPP_TAG_ZERO)) {
      ippDeleteAttribute(ipp, attr);
      changed = true;
    }
  const std::string temp = path + ".tmp";
  int out = -1;
  if (read && changed &&
      (out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)) >=
          0) {
    const bool ok = ippWriteFile(out, ipp) == IPP_STATE_DATA;
    if (close(out) == 0 && ok)
      rename(temp.c_str(), path.c_str());
    else
      unlink(temp.c_str());
  }
  ippDelete(ipp);
}

// PAPPL's name for a job's spooled attributes: pNNNNNjNNNNNNNNN-NAME.ipp.
static bool jobAttributesFile(const char *name) {
  const size_t n = strlen(name);
  if (n < 21 || name[0] != 'p' || name[6] != 'j' || name[16] != '-' ||
      strcmp(name + n - 4, ".ipp") != 0)
    return false;
  for (int i : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15})
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

void AppRecoverBeforeLoad(const char *path, const char *spool) {
  if (spool && *spool)
    if (DIR *dir = opendir(spool)) {
      while (struct dirent *e = readdir(dir))
        if (jobAttributesFile(e->d_name)) dropMadeAttributes(std::string(spool) + "/" + e->d_name);
      closedir(dir);
    }
  std::ifstream in(path);
  if (!in) return;
  std::ostringstream out;
  std::string line, printer;
  bool changed = false;
  while (std::getline(in, line)) {
    if (line.compare(0, 9, "<Printer ") == 0) {
      cups_option_t *options = nullptr;
      std::string values = line.substr(9);
      if (!values.empty() && values.back() == '>') values.pop_back();
      const int count = cupsParseOptions(values.c_str(), 0, &options);
      const char *name = cupsGetOption("name", count, options);
      printer = name ? name : "";
      cupsFreeOptions(count, options);
    } else if (line.compare(0, 4, "Job ") == 0) {
      std::string fixed = recoverJob(line, printer, spool);
      changed = changed || fixed != line;
      line = std::move(fixed);
    }
    out << line << '\n';
  }
  in.close();
  if (!changed) return;
  // A new file renamed over the old one, as the save does.
  const std::string temp = std::string(path) + ".tmp";
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = out.str();
  const bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  if (close(fd) == 0 && ok)
    rename(temp.c_str(), path);
  else
    unlink(temp.c_str());
}

using AbortedJobs = std::vector<std::pair<std::string, int>>;

static void notePrinter(pappl_printer_t *printer, void *data) {
  for (const auto &job : *static_cast<const AbortedJobs *>(data))
    if (job.first == papplPrinterGetName(printer))
      if (pappl_job_t *j = papplPrinterFindJob(printer, job.second))
        papplJobSetMessage(
            j, "%s",
            AppText("The job was interrupted: the server stopped while it printed.").c_str());
  std::lock_guard<std::mutex> hold(gMutex);
  gPrinters.push_back(papplPrinterGetID(printer));
}

// PAPPL 1.3.1 looks for pending jobs only when a job arrives or ends: the
// ones restored from the state file waited for the next job. Runs once, on
// the main loop, once the server runs (a job started before would find no
// device to open and be aborted).
static bool startPending(pappl_system_t *system, void *) {
  using CheckFn = void (*)(pappl_printer_t *);
  static const CheckFn checkJobs =
      reinterpret_cast<CheckFn>(dlsym(RTLD_DEFAULT, "_papplPrinterCheckJobs"));
  std::vector<int> printers;
  {
    std::lock_guard<std::mutex> hold(gMutex);
    printers.swap(gPrinters);
  }
  for (int id : printers) {
    pappl_printer_t *printer = papplSystemFindPrinter(system, nullptr, id, nullptr);
    if (printer && checkJobs && papplPrinterGetNumberOfActiveJobs(printer) > 0) checkJobs(printer);
  }
  if (!checkJobs) papplLog(system, PAPPL_LOGLEVEL_ERROR, "Restored jobs wait for a new job.");
  return false;
}

void AppRecoverAfterLoad(pappl_system_t *system) {
  AbortedJobs aborted;
  {
    std::lock_guard<std::mutex> hold(gMutex);
    aborted.swap(gAborted);
  }
  papplSystemIteratePrinters(system, notePrinter, &aborted);
  papplSystemAddTimerCallback(system, 0, 0, startPending, nullptr);
}
