#include "cmdfilter/command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cmdfilter/cmdfile.h"
#include "cmdfilter/selftest.h"
#include "filter/jobloop.h"
#include "job/model.h"
#include "job/options.h"

static int printSelfTestPage(const char *options, unsigned times);

// A command runs once per file, with the number of lines that ask for it:
// the device gets one job, not one per line.
struct CommandEntry {
  const char *name;
  int (*run)(const char *options, unsigned times);
};

// Only commands the device really answers: there is no cleaning command
// and no supply level data to report, so Clean and ReportLevels are absent.
static const CommandEntry kCommands[] = {
    {"PrintSelfTestPage", printSelfTestPage},
};

static const CommandEntry *findCommand(const std::string &name) {
  for (const CommandEntry &c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Draws the page (`pages` copies) and sends it through the raster filter's print path: the
// device gets an ordinary print job on standard output.
static int printSelfTestPage(const char *options, unsigned pages) {
  // The page is printed even when the queue's default output is the fax.
  std::string text = std::string(options) + " com.korvane.print.PrintSettings.outputmenu=Printer";
  ppd_file_t *ppd = OpenJobPpd(text.c_str());
  if (!ppd) {
    fputs("ERROR: Unable to open the PPD file.\n", stderr);
    return 1;
  }
  // The page's size falls back to the PPD's marked default.
  ppdMarkDefaults(ppd);

  const char *sizeName = GetOption("PageSize");
  ppd_size_t *size = sizeName ? ppdPageSize(ppd, sizeName) : nullptr;
  if (!size) size = ppdPageSize(ppd, nullptr);
  if (!size || size->width <= 0 || size->length <= 0) {
    fputs("ERROR: The PPD file has no usable page size.\n", stderr);
    CloseJobPpd(ppd);
    return 1;
  }
  const bool gray = GetModelType(ppd) == kLanguageMono;
  cups_page_header2_t header = SelfTestHeader(*size, gray);
  std::string raster;
  {
    std::vector<unsigned char> pixels =
        DrawSelfTestPage(header, ppd->nickname ? ppd->nickname : "Korvane", SelfTestDate());
    raster = SelfTestRaster(header, pixels, pages);
  }
  if (raster.empty()) {
    fprintf(stderr, "DEBUG:  Raster stream: %s\n", cupsRasterErrorString());
    fputs("ERROR: Unable to make the self-test page.\n", stderr);
    CloseJobPpd(ppd);
    return 1;
  }

  SetJobSafePoints();
  cups_raster_t *input = OpenRasterMemory(raster.data(), raster.size());
  short status = input ? SendRasterDoc(input, ppd) : 1;
  if (input) cupsRasterClose(input);
  CloseJobPpd(ppd);
  return FinishJobOutput(status);
}

static bool readCommandFile(const char *path, std::string *text) {
  int fd = path ? open(path, O_RDONLY) : 0;
  if (fd < 0) {
    fprintf(stderr, "DEBUG:  %s: %s\n", path, strerror(errno));
    return false;
  }
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "DEBUG:  Reading the command file: %s\n", strerror(errno));
      ok = false;
    }
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > kMaxCommandFile) {
      fputs("DEBUG:  The command file is too large.\n", stderr);
      ok = false;
      break;
    }
  }
  if (fd != 0) close(fd);
  return ok;
}

int CommandFilterMain(int argc, char *argv[]) {
  if (!FilterStartup(argc, argv)) return 1;

  std::string text;
  if (!readCommandFile(argc == 7 ? argv[6] : nullptr, &text)) {
    fputs("ERROR: Unable to read the command file.\n", stderr);
    return 1;
  }
  std::vector<CupsCommand> commands;
  if (!ParseCommandFile(text, &commands)) {
    fputs("ERROR: Not a CUPS command file (no #CUPS-COMMAND line).\n", stderr);
    return 1;
  }
  // Check every line first: a misspelt command must not leave half a job.
  for (const CupsCommand &c : commands) {
    if (!findCommand(c.name)) {
      fprintf(stderr, "ERROR: Unknown command: %s\n", SanitizeCommandName(c.name).c_str());
      return 1;
    }
  }
  if (commands.empty()) fputs("DEBUG:  The command file holds no commands.\n", stderr);
  for (const CommandEntry &entry : kCommands) {
    unsigned times = 0;
    for (const CupsCommand &c : commands)
      times += c.name == entry.name;
    if (times == 0) continue;
    fprintf(stderr, "DEBUG:  Running %s (%u times)\n", entry.name, times);
    int status = entry.run(argv[5], times);
    if (status != 0) return status;
  }
  return 0;
}
