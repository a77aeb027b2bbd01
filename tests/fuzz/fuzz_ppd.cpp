// The PPD-driven look-ups on fuzzed PPD text: options and their defaults,
// model detection, paper names, the density range, the print and fax
// prologues, the reason table and the message resources. The input is
//   SELECT OPTIONS \0 PPD-TEXT
// SELECT picks the page size the prologues get (the PPD's size of that
// index) and the status codes asked.
#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/raster.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "devcheck.h"
#include "fax/fax.h"
#include "harness.h"
#include "job/jobdata.h"
#include "job/jobinfo.h"
#include "job/model.h"
#include "job/options.h"
#include "platform/outstream.h"
#include "printer/paper.h"
#include "printer/printer.h"
#include "status/channel.h"
#include "status/reasons.h"
#include "status/record.h"
#include "status/resources.h"

// Job values that try to leave their fields.
static char gUser[] = "us\"er]\n@PJL SET X=1";
static char gTitle[] = "ti\"tle\r\n\x1b%-12345X@PJL";

// Codes of every table region: ready, the first and second stage, the
// service calls, the tray jams, out of range.
static const long long kCodes[] = {10001, 10002, 10003, 10006, 10023, 11000,    12000,
                                   20001, 30000, 40000, 40010, 41000, 42000,    50000,
                                   50004, 50008, 60000, 0,     -1,    1LL << 40};

// libcups (2.4) copies the values of these keywords and loses the copy of
// an earlier line when the keyword comes again
// (findings/libcups-ppd-nickname-leak.txt). Each repetition is renamed
// before libcups reads the text: a suppressed leak still leaves more
// allocations than frees behind, and each such input costs a leak check
// (a scan of the whole heap).
static const char *const kCopiedKeywords[] = {"*NickName", "*LanguageEncoding", "*JCLBegin",
                                              "*JCLEnd", "*JCLToPSInterpreter"};

// The PPD text with every occurrence but the first of each copied keyword
// renamed ("*NickName" becomes "*nickName", which libcups keeps as a
// plain attribute), and so is each repeated custom option and each custom
// option whose option is opened again after it.
static std::string withoutRepeatedCopies(const uint8_t *p, size_t n) {
  std::string text(reinterpret_cast<const char *>(p), n);
  for (const char *keyword : kCopiedKeywords) {
    const size_t first = text.find(keyword);
    if (first == std::string::npos) continue;
    for (size_t at = text.find(keyword, first + 1); at != std::string::npos;
         at = text.find(keyword, at + 1))
      text[at + 1] = static_cast<char>(text[at + 1] - 'A' + 'a');
  }
  // A second "*CustomOption True" of one option loses the first one's code.
  std::set<std::string> custom;
  for (size_t at = text.find("*Custom"); at != std::string::npos;
       at = text.find("*Custom", at + 1)) {
    const size_t end = text.find_first_of(" \t:\r\n", at);
    if (end == std::string::npos) break;
    if (!custom.insert(text.substr(at, end - at)).second) {
      text[at + 1] = 'c';
      continue;
    }
    // An option opened again after its "*CustomOption True" loses the
    // custom choice's code.
    const std::string name = text.substr(at + 7, end - at - 7);
    for (const char *open : {"*OpenUI *", "*JCLOpenUI *"}) {
      const std::string opening = open + name;
      for (size_t o = text.find(opening, end); o != std::string::npos;
           o = text.find(opening, o + 1)) {
        const size_t after = o + opening.size();
        if (after == text.size() || strchr("/: \t\r\n", text[after])) {
          text[at + 1] = 'c';
          break;
        }
      }
    }
  }
  return text;
}

// What libcups allocates and loses on paths not renamed above is suppressed
// by its library, which holds without llvm-symbolizer too; only this target
// opens fuzzed PPDs.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libcups.so\n";
}

// A leak check scans every chunk of the heap, the quarantine's too: with
// ASan's 256 MB one a check takes about a tenth of a second, with 16 MB a
// fiftieth. An input frees far less than that, so a use after a free
// within it is still caught.
extern "C" const char *__asan_default_options() {
  return "quarantine_size_mb=16";
}

// libcups's losses would switch libFuzzer's own leak checks off early in a
// run; the harness checks each input instead.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  TakeOverLeakChecks(argc, argv);
  setenv("KORVANE_ROOT", SourcePath("bundle").c_str(), 1);
  unsetenv("LANG");
  unsetenv("APPLE_LANGUAGE");
  SetJobNames(gUser, gTitle);
  return 0;
}

static void checkJob(const std::string &out, bool failed, const char *what) {
  DeviceJob job;
  std::string why = CheckDeviceJob(reinterpret_cast<const unsigned char *>(out.data()), out.size(),
                                   JobValues{gUser, gTitle, false}, failed, &job);
  if (!why.empty()) CheckFailed("fuzz_ppd", std::string(what) + ": " + why);
}

// Runs a prologue and its epilogue into a memory file; the bytes written.
template <typename Begin, typename End> static std::string runJob(Begin begin, End end) {
  int fd = MemoryFile("job", "", 0);
  OutReset();
  OutSetFd(fd);
  begin();
  end();
  OutFlush();
  OutSetFd(1);
  OutReset();
  std::string out = ReadAll(fd);
  close(fd);
  return out;
}

static int runOne(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned select = data[0];
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(data + 1, 0, size - 1));
  if (!nul) return 0;
  std::string options(reinterpret_cast<const char *>(data + 1), nul - data - 1);
  const std::string text = withoutRepeatedCopies(nul + 1, data + size - nul - 1);
  int fd = MemoryFile("ppd", text.data(), text.size());
  ppd_file_t *ppd = ppdOpenFd(fd);
  if (!ppd) {
    close(fd);
    return 0;
  }
  const std::string path = FdPath(fd);
  setenv("PPD", path.c_str(), 1);

  std::string messages;
  {
    StderrCapture capture;
    ParseOptions(options.c_str());
    SetThisPPD(ppd);
    cups_option_t *parsed = nullptr;
    int parsedCount = cupsParseOptions(options.c_str(), 0, &parsed);
    // The options first, then the look-ups: ppdFindOption moves the cursor
    // that ppdNextOption walks on.
    std::vector<ppd_option_t *> all;
    for (ppd_option_t *o = ppdFirstOption(ppd); o && all.size() < 256; o = ppdNextOption(ppd))
      all.push_back(o);
    for (ppd_option_t *o : all) {
      const char *value = GetOption(o->keyword);
      const char *job = cupsGetOption(o->keyword, parsedCount, parsed);
      // A repeated keyword: the look-up finds the first option of that name.
      ppd_option_t *first = ppdFindOption(ppd, o->keyword);
      const char *want = job ? job : first && first->num_choices > 0 ? first->defchoice : nullptr;
      if ((value == nullptr) != (want == nullptr) || (value && strcmp(value, want) != 0))
        CheckFailed("fuzz_ppd", "option value is neither the job's nor the PPD default",
                    o->keyword);
    }
    cupsFreeOptions(parsedCount, parsed);
    GetModel(ppd);
    const int type = GetModelType(ppd);
    if (type != kLanguageNone && type != kLanguageMono && type != kLanguageColor)
      CheckFailed("fuzz_ppd", "model type " + std::to_string(type));

    sortPaperResult(ppd);
    cups_page_header2_t header;
    memset(&header, 0, sizeof(header));
    header.cupsHeight = 16;
    header.cupsWidth = 16;
    header.cupsBytesPerLine = 16;
    header.HWResolution[0] = header.HWResolution[1] = (select & 1) ? 1200 : 300;
    header.Duplex = (select >> 1) & 1 ? CUPS_TRUE : CUPS_FALSE;
    if (ppd->num_sizes > 0) {
      const ppd_size_t &s = ppd->sizes[(select >> 2) % ppd->num_sizes];
      strncpy(header.cupsPageSizeName, s.name, sizeof(header.cupsPageSizeName) - 1);
      // Sizes come as floats of any value; a page header holds whole points.
      auto points = [](float v) { return v >= 0 && v < 1e6f ? static_cast<unsigned>(v) : 0u; };
      header.PageSize[0] = points(s.width);
      header.PageSize[1] = points(s.length);
    }
    JobData sdata = {};
    short failed = 0;
    std::string out = runJob([&] { failed = MBeginJob(&header, ppd, &sdata); }, [] { MEndJob(); });
    checkJob(out, failed != 0, "print job");
    out = runJob([&] { failed = MBeginJob_FAX(&header, ppd, &sdata); }, [] { MEndJob_FAX(); });
    checkJob(out, failed != 0, "fax job");

    ResetStatusRecord();
    determineModel();
    const ModelInfo &model = Model();
    if (model.deviceKind < -1 || model.deviceKind > 3)
      CheckFailed("fuzz_ppd", "device kind " + std::to_string(model.deviceKind));
    for (size_t i = 0; i < sizeof(kCodes) / sizeof(kCodes[0]); i++) {
      if (((select >> 4) + i) % 4 != 0) continue;
      const char *reason = determineStatus(kCodes[i]);
      if (!reason) continue;
      size_t n = strlen(reason);
      const bool report = n > 7 && strcmp(reason + n - 7, "-report") == 0;
      const bool warning = n > 8 && strcmp(reason + n - 8, "-warning") == 0;
      if (!report && !warning)
        CheckFailed("fuzz_ppd", std::string("reason without severity: ") + reason);
      getStandardStatus(reason);
      getStatusMessageFromResource(reason);
    }
    FreeOptions();
    messages = capture.Finish();
  }
  ppdClose(ppd);
  close(fd);
  ResetStatusRecord();
  std::string why = CheckSchedulerLines(messages);
  if (!why.empty()) CheckFailed("fuzz_ppd", why, messages.substr(0, 2000));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return RunCheckingLeaks("fuzz_ppd", runOne, data, size);
}
