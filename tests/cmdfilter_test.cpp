// The command filter commandtokorvane run as CUPS runs it: the self-test
// page comes out as a print job whose PWG Raster libcups decodes into one
// page of the PPD's size and colour space, with the colour bars, the grey
// wedge and the line pairs in its pixels; bad command files fail with one
// ERROR line and no device data.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cups/ppd.h>
#include <map>
#include <string>
#include <vector>

#include "cmdfilter/cmdfile.h"
#include "testutil.h"

using kvtest::Page;

namespace {

// Starts the built filter binary in a child process for most tests and judges its exit status,
// standard output and standard error; the last group calls the command file parser in-process
// instead. Printed output goes through libcups into pages, and each page is reduced to runs of
// equal pixels along its rows and columns. The bars, the wedge and the line pairs are then looked
// for as run patterns, so their exact place on the page does not matter. Expected colours are
// packed the same way as the pixels read back, which lets one list of colours serve both sRGB and
// grey pages.
const char kSelfTest[] = "#CUPS-COMMAND\nPrintSelfTestPage\n";

// The status is the filter's exit code, or 128 plus the signal number if a signal ended it.
struct FilterRun {
  int status = -1;
  std::string out, err;
};

// Runs build/commandtokorvane with a clean environment plus `env`; the
// command file comes on standard input, or as argv[6] when `asFile`. The
// device data goes to `device` when given (run.out is then empty).
FilterRun runCommandFilter(const std::string &input, const std::map<std::string, std::string> &env,
                           const std::string &options = "", bool asFile = false,
                           const char *device = nullptr) {
  FilterRun run;
  const std::string inPath = kvtest::WriteTempFile(input);
  const std::string outPath = kvtest::WriteTempFile("");
  const std::string errPath = kvtest::WriteTempFile("");
  const std::string program = std::string(KV_BINARY_DIR) + "/commandtokorvane";
  std::vector<std::string> args = {program, "7", "user", "title", "1", options};
  if (asFile) args.push_back(inPath);
  std::vector<std::string> envs = {"KORVANE_ROOT=" + std::string(KV_SOURCE_DIR) + "/bundle"};
  for (const auto &kv : env)
    envs.push_back(kv.first + "=" + kv.second);
  pid_t pid = fork();
  if (pid == 0) {
    int in = asFile ? open("/dev/null", O_RDONLY) : open(inPath.c_str(), O_RDONLY);
    int out = open(device ? device : outPath.c_str(), O_WRONLY | O_TRUNC);
    int err = open(errPath.c_str(), O_WRONLY | O_TRUNC);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : envs)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    alarm(60); // a hung filter fails the test, not the run
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = kvtest::ReadFile(outPath);
  run.err = kvtest::ReadFile(errPath);
  for (const std::string &p : {inPath, outPath, errPath})
    unlink(p.c_str());
  return run;
}

std::vector<std::string> errorLines(const std::string &err) {
  std::vector<std::string> lines;
  for (const std::string &l : kvtest::Lines(err))
    if (l.compare(0, 6, "ERROR:") == 0) lines.push_back(l);
  return lines;
}

// One pixel, its samples packed into one number (first sample lowest).
uint32_t pixelAt(const Page &p, unsigned x, unsigned y) {
  // The sample count doubles as the bytes per pixel, which holds only for 8-bit samples stored
  // pixel by pixel. The caller keeps x and y inside the page; there is no bounds check here.
  const unsigned n = p.header.cupsNumColors;
  // Rows are stepped by cupsBytesPerLine. The casts make the products size_t before they are added
  // up, so the offset is not limited to 32 bits.
  const unsigned char *s = p.pixels.data() + static_cast<size_t>(y) * p.header.cupsBytesPerLine +
                           static_cast<size_t>(x) * n;
  // Pure red, samples 255, 0, 0, becomes 0x0000FF and pure blue becomes 0xFF0000. Up to four
  // samples fit.
  uint32_t v = 0;
  for (unsigned i = 0; i < n; i++)
    v |= static_cast<uint32_t>(s[i]) << (8 * i);
  return v;
}

// A stretch of neighbouring pixels with exactly the same packed value. Neighbouring runs on a line
// always differ in value, and the lengths on a line add up to its pixel count.
struct PixelRun {
  uint32_t value;
  unsigned length;
};

// The runs of equal pixels along each row, or along each column.
std::vector<std::vector<PixelRun>> runsOf(const Page &p, bool alongColumns) {
  // The outer index is the column when going along columns, otherwise the row; n is the number of
  // pixels on one such line.
  const unsigned lines = alongColumns ? p.header.cupsWidth : p.header.cupsHeight;
  const unsigned n = alongColumns ? p.header.cupsHeight : p.header.cupsWidth;
  std::vector<std::vector<PixelRun>> all(lines);
  for (unsigned line = 0; line < lines; line++) {
    std::vector<PixelRun> &runs = all[line];
    for (unsigned i = 0; i < n; i++) {
      uint32_t v = alongColumns ? pixelAt(p, line, i) : pixelAt(p, i, line);
      if (!runs.empty() && runs.back().value == v)
        runs.back().length++;
      else
        runs.push_back({v, 1});
    }
  }
  return all;
}

// The colour as the page's samples: sRGB itself, or its Rec. 601 luma.
uint32_t expected(const Page &p, int r, int g, int b) {
  // The packing must match pixelAt: first sample in the lowest byte.
  if (p.header.cupsNumColors == 3)
    return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 |
           static_cast<uint32_t>(b) << 16;
  // Adding 0.5 before the cast rounds to the nearest value. Red gives 76.245 + 0.5, cut to 76;
  // cyan gives 178.755 + 0.5, cut to 179.
  return static_cast<uint32_t>(0.299 * r + 0.587 * g + 0.114 * b + 0.5);
}

// Each sample within 1 of the expected one (rounding of the grey).
bool near(uint32_t a, uint32_t b) {
  // Samples are compared one by one, since packed numbers can be close while colours are not:
  // 0x0100 and 0x00FF differ by 1, but their first samples are 0 and 255. For a grey page the two
  // upper bytes are zero on both sides.
  for (unsigned i = 0; i < 3; i++)
    if (abs(static_cast<int>((a >> (8 * i)) & 255) - static_cast<int>((b >> (8 * i)) & 255)) > 1)
      return false;
  return true;
}

// True when some line holds runs of at least minLength pixels in these
// colours, one after the other.
bool showsSequence(const std::vector<std::vector<PixelRun>> &lines,
                   const std::vector<uint32_t> &colors, unsigned minLength) {
  for (const std::vector<PixelRun> &runs : lines) {
    // Each run is tried as the first colour, so margins or other marks before and after the
    // sequence do no harm. Adding on the left avoids the unsigned wraparound that runs.size() -
    // colors.size() would give on a line with few runs.
    for (size_t start = 0; start + colors.size() <= runs.size(); start++) {
      // The runs must follow each other directly. A single stray pixel inside a bar splits it into
      // shorter runs and puts a foreign run between the colours, so the match fails there.
      size_t k = 0;
      while (k < colors.size() && runs[start + k].length >= minLength &&
             near(runs[start + k].value, colors[k]))
        k++;
      if (k == colors.size()) return true;
    }
  }
  return false;
}

// True when some line alternates black and white in runs of exactly half
// the period, for at least `cycles` periods.
bool showsLinePairs(const std::vector<std::vector<PixelRun>> &lines, uint32_t black, uint32_t white,
                    unsigned period, unsigned cycles) {
  for (const std::vector<PixelRun> &runs : lines) {
    unsigned streak = 0;
    // Written as i + 1 so that an empty line gives no iterations instead of wrapping around.
    for (size_t i = 0; i + 1 < runs.size(); i++) {
      // For period 12 this is 6 black pixels and then 6 white ones, with no tolerance in length or
      // colour. The period must be even. The last pair before a white margin does not count,
      // because its white run merges with the margin and gets too long.
      bool pair = runs[i].value == black && runs[i].length == period / 2 &&
                  runs[i + 1].value == white && runs[i + 1].length == period / 2;
      if (pair) {
        if (++streak >= cycles) return true;
        // Together with the loop's own step this skips the white run just used, so the next pair
        // starts at the next black run.
        i++;
      } else {
        // After a mismatch the search moves on by one run only, so it falls into step again when a
        // white margin comes before the first black line.
        streak = 0;
      }
    }
  }
  return false;
}

// One PPD and option string with the page expected from them. Pixels are points times 300 / 72, to
// the nearest whole pixel: 612 points give 2550, and 595 points give 2479.17, so 2479.
struct SelfTestCase {
  const char *name;
  const char *ppd;
  const char *options;
  cups_cspace_t space;
  unsigned colors;
  const char *pjlPaper; // the PJL PAPER name of the page size
  unsigned width, height, pointsW, pointsH;
};

// A4 is 595 x 842 points, 2479 x 3508 pixels at 300 dpi.
const SelfTestCase kSelfTestCases[] = {
    {"colour laser: sRGB A4", "korvane-color-laser.ppd", "", CUPS_CSPACE_SRGB, 3, "A4", 2479, 3508,
     595, 842},
    {"colour ink: sRGB A4", "korvane-color-ink.ppd", "", CUPS_CSPACE_SRGB, 3, "A4", 2479, 3508, 595,
     842},
    {"mono laser (DefaultColorSpace Gray): sGray A4", "korvane-mono-laser.ppd", "", CUPS_CSPACE_SW,
     1, "A4", 2479, 3508, 595, 842},
    {"mono MFP: sGray A4", "korvane-mfp-fax.ppd", "", CUPS_CSPACE_SW, 1, "A4", 2479, 3508, 595,
     842},
    {"the job's PageSize=Letter wins over the default", "korvane-color-laser.ppd",
     "PageSize=Letter", CUPS_CSPACE_SRGB, 3, "LETTER", 2550, 3300, 612, 792},
    {"a queue set to fax still prints the page", "korvane-mfp-fax.ppd",
     "com.korvane.print.PrintSettings.outputmenu=Facsimile "
     "com.korvane.print.PrintSettings.faxnum=0123456",
     CUPS_CSPACE_SW, 1, "A4", 2479, 3508, 595, 842},
};

TEST(CommandFilterSelfTest, OnePageOfThePpdsSizeAndColourSpaceWithBarsWedgeAndLinePairs) {
  for (const SelfTestCase &c : kSelfTestCases) {
    SCOPED_TRACE(c.name);
    FilterRun run = runCommandFilter(kSelfTest, {{"PPD", kvtest::PpdPath(c.ppd)}}, c.options);
    // A fatal check ends the whole test, so the cases after a failing one do not run; the EXPECT
    // checks below let the case go on.
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(errorLines(run.err).empty()) << run.err;
    // The line end in the search string keeps a longer paper name that merely begins with this one
    // from matching.
    EXPECT_NE(std::string::npos, run.out.find("@PJL SET PAPER=" + std::string(c.pjlPaper) + "\n"));
    std::vector<Page> pages;
    ASSERT_TRUE(kvtest::DecodePwg(kvtest::PwgPart(run.out), &pages)) << "libcups rejects the job";
    ASSERT_EQ(1u, pages.size());
    const Page &p = pages[0];
    EXPECT_EQ(c.space, p.header.cupsColorSpace);
    EXPECT_EQ(c.colors, p.header.cupsNumColors);
    // pixelAt depends on this depth, so if this check fails, the pixel checks below mean nothing.
    EXPECT_EQ(8u, p.header.cupsBitsPerColor);
    EXPECT_EQ(300u, p.header.HWResolution[0]);
    EXPECT_EQ(300u, p.header.HWResolution[1]);
    EXPECT_EQ(c.width, p.header.cupsWidth);
    EXPECT_EQ(c.height, p.header.cupsHeight);
    EXPECT_EQ(c.pointsW, p.header.PageSize[0]);
    EXPECT_EQ(c.pointsH, p.header.PageSize[1]);

    const std::vector<std::vector<PixelRun>> rows = runsOf(p, false), columns = runsOf(p, true);
    const uint32_t black = expected(p, 0, 0, 0), white = expected(p, 255, 255, 255);
    // Colour bars C M Y R G B K, each wide on the page.
    const std::vector<uint32_t> bars = {expected(p, 0, 255, 255),
                                        expected(p, 255, 0, 255),
                                        expected(p, 255, 255, 0),
                                        expected(p, 255, 0, 0),
                                        expected(p, 0, 255, 0),
                                        expected(p, 0, 0, 255),
                                        black};
    // On A4 each bar must be at least 247 pixels wide. On a grey page the seven bars are looked
    // for as 179, 105, 226, 76, 150, 29 and 0.
    EXPECT_TRUE(showsSequence(rows, bars, p.header.cupsWidth / 10)) << "no row shows the bars";
    // The grey wedge: 10 % to 100 % black in steps of 10 %.
    std::vector<uint32_t> wedge;
    for (int i = 1; i <= 10; i++) {
      // Integer arithmetic that rounds the black share to the nearest level: step 1 gives 255 - 26
      // = 229, step 5 gives 255 - 128 = 127, and step 10 gives 0.
      int v = 255 - (255 * i + 5) / 10;
      wedge.push_back(expected(p, v, v, v));
    }
    EXPECT_TRUE(showsSequence(rows, wedge, p.header.cupsWidth / 15)) << "no row shows the wedge";
    // Line pairs of 2 to 16 pixels, across and along the feed.
    for (unsigned period : {2u, 4u, 6u, 8u, 12u, 16u}) {
      // Lines running down the page show as alternation along a row, and lines running across it
      // as alternation along a column. Period 2 means single-pixel lines, so any scaling or
      // smoothing of the page would break it.
      EXPECT_TRUE(showsLinePairs(rows, black, white, period, 20)) << "vertical, period " << period;
      EXPECT_TRUE(showsLinePairs(columns, black, white, period, 8))
          << "horizontal, period " << period;
    }
    // Text (model name, date) in black above the bars, inside the margins.
    unsigned darkTop = 0;
    // The top eighth is 438 rows on A4. Each comparison adds 0 or 1, so darkTop counts the exactly
    // black pixels.
    for (unsigned y = 0; y < p.header.cupsHeight / 8; y++)
      for (unsigned x = 0; x < p.header.cupsWidth; x++)
        darkTop += pixelAt(p, x, y) == black;
    EXPECT_GT(darkTop, 10000u);
    EXPECT_EQ(white, pixelAt(p, 10, 10)) << "ink in the top margin";
  }
}

TEST(CommandFilterSelfTest, CommandFileAsArgumentOrOnStandardInput) {
  const std::string ppd = kvtest::PpdPath("korvane-mono-laser.ppd");
  for (bool asFile : {false, true}) {
    SCOPED_TRACE(asFile ? "file argument" : "standard input");
    // The input also mixes CRLF line ends, a comment, a blank line and spaces around the command,
    // so both ways of input go through the same parsing.
    FilterRun run =
        runCommandFilter("#CUPS-COMMAND\r\n# a comment\r\n\r\n  PrintSelfTestPage  \r\n",
                         {{"PPD", ppd}}, "", asFile);
    ASSERT_EQ(0, run.status) << run.err;
    std::vector<Page> pages;
    ASSERT_TRUE(kvtest::DecodePwg(kvtest::PwgPart(run.out), &pages));
    EXPECT_EQ(1u, pages.size());
  }
}

TEST(CommandFilterSelfTest, RepeatedCommandIsOneJobWithAPagePerLine) {
  FilterRun run = runCommandFilter("#CUPS-COMMAND\nPrintSelfTestPage\n# again\nPrintSelfTestPage\n",
                                   {{"PPD", kvtest::PpdPath("korvane-mono-laser.ppd")}});
  ASSERT_EQ(0, run.status) << run.err;
  size_t jobs = 0;
  for (size_t at = run.out.find("@PJL JOB "); at != std::string::npos;
       at = run.out.find("@PJL JOB ", at + 1))
    jobs++;
  EXPECT_EQ(1u, jobs);
  std::vector<Page> pages;
  ASSERT_TRUE(kvtest::DecodePwg(kvtest::PwgPart(run.out), &pages));
  ASSERT_EQ(2u, pages.size());
  EXPECT_EQ(pages[0].pixels, pages[1].pixels);
  std::vector<std::string> pageLines;
  for (const std::string &l : kvtest::Lines(run.err))
    if (l.compare(0, 5, "PAGE:") == 0) pageLines.push_back(l);
  EXPECT_EQ((std::vector<std::string>{"PAGE: 1 1", "PAGE: 2 1"}), pageLines);
}

// The input is a std::string because the raster case holds zero bytes, which would cut a C string
// short.
struct FailureCase {
  const char *name;
  std::string input;
  const char *errorLine; // the one ERROR line expected
};

// The PPDs list only commands the command filter serves: each one runs and
// sends a job, none is refused as unknown.
TEST(CommandFilterSelfTest, EveryCommandThePpdsListIsServed) {
  for (const char *name :
       {"korvane-color-laser.ppd", "korvane-mono-laser.ppd", "korvane-color-ink.ppd",
        "korvane-sink.ppd", "korvane-mfp-fax.ppd", "korvane-mfp-fax-a3.ppd"}) {
    SCOPED_TRACE(name);
    ppd_file_t *ppd = ppdOpenFile(kvtest::PpdPath(name).c_str());
    ASSERT_NE(nullptr, ppd);
    ppd_attr_t *attr = ppdFindAttr(ppd, "cupsCommands", nullptr);
    std::string list = attr && attr->value ? attr->value : "";
    ppdClose(ppd);
    ASSERT_NE("", list);
    size_t start = 0;
    while ((start = list.find_first_not_of(' ', start)) != std::string::npos) {
      size_t end = list.find(' ', start);
      std::string command = list.substr(start, end - start);
      SCOPED_TRACE(command);
      FilterRun run =
          runCommandFilter("#CUPS-COMMAND\n" + command + "\n", {{"PPD", kvtest::PpdPath(name)}});
      EXPECT_EQ(0, run.status) << run.err;
      EXPECT_EQ(std::string::npos, run.err.find("Unknown command")) << run.err;
      EXPECT_NE("", run.out);
      start = end;
    }
  }
}

TEST(CommandFilterFailures, OneErrorLineExitStatusOneAndNoDeviceData) {
  const FailureCase cases[] = {
      {"a command no PPD offers", "#CUPS-COMMAND\nClean\n", "ERROR: Unknown command: Clean"},
      {"supply levels are not served", "#CUPS-COMMAND\nReportLevels\n",
       "ERROR: Unknown command: ReportLevels"},
      {"a bad command after a good one fails before anything prints",
       "#CUPS-COMMAND\nPrintSelfTestPage\nAutoConfigure\n",
       "ERROR: Unknown command: AutoConfigure"},
      {"commands are case-sensitive", "#CUPS-COMMAND\nprintselftestpage\n",
       "ERROR: Unknown command: printselftestpage"},
      {"control bytes in the name are not passed to the log",
       std::string("#CUPS-COMMAND\nBad\x1b[2J\x01Name arg\n"),
       "ERROR: Unknown command: Bad?[2J?Name"},
      {"PostScript is not a command file", "%!PS-Adobe-3.0\n(x) show\n",
       "ERROR: Not a CUPS command file (no #CUPS-COMMAND line)."},
      {"an empty file", "", "ERROR: Not a CUPS command file (no #CUPS-COMMAND line)."},
      {"a look-alike header", "#CUPS-COMMANDS\nPrintSelfTestPage\n",
       "ERROR: Not a CUPS command file (no #CUPS-COMMAND line)."},
      {"the header not on the first line", "\n#CUPS-COMMAND\nPrintSelfTestPage\n",
       "ERROR: Not a CUPS command file (no #CUPS-COMMAND line)."},
      {"CUPS raster",
       kvtest::MakeRaster({{kvtest::PageHeader(8, 8, 1), std::vector<unsigned char>(64, 255)}}),
       "ERROR: Not a CUPS command file (no #CUPS-COMMAND line)."},
  };
  const std::string ppd = kvtest::PpdPath("korvane-color-laser.ppd");
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    FilterRun run = runCommandFilter(c.input, {{"PPD", ppd}});
    EXPECT_EQ(1, run.status);
    // Comparing whole lists checks the text and the count at once: a second ERROR line fails as
    // surely as a missing one.
    EXPECT_EQ(std::vector<std::string>{c.errorLine}, errorLines(run.err)) << run.err;
    // In the case with a good command first, this shows that the whole command file is checked
    // before any output is written.
    EXPECT_EQ("", run.out);
  }
}

TEST(CommandFilterFailures, MissingPpdOrUnreadableFile) {
  FilterRun noPpd = runCommandFilter(kSelfTest, {});
  EXPECT_EQ(1, noPpd.status);
  EXPECT_EQ(std::vector<std::string>{"ERROR: Unable to open the PPD file."}, errorLines(noPpd.err));
  EXPECT_EQ("", noPpd.out);
  // Here PPD is set but names no file. Only the exit status and the empty output are checked, not
  // the message.
  FilterRun badPpd = runCommandFilter(kSelfTest, {{"PPD", "/nonexistent/x.ppd"}});
  EXPECT_EQ(1, badPpd.status);
  EXPECT_EQ("", badPpd.out);
}

// A device that takes no data: the job fails and says why, as a print job
// does.
TEST(CommandFilterFailures, DataThatNeverReachesTheDevice) {
  FilterRun run = runCommandFilter(kSelfTest, {{"PPD", kvtest::PpdPath("korvane-mono-laser.ppd")}},
                                   "", false, "/dev/full");
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos,
            run.err.find("DEBUG:  Writing device data failed: No space left on device\n"))
      << run.err;
  std::vector<std::string> errors = errorLines(run.err);
  ASSERT_FALSE(errors.empty()) << run.err;
  EXPECT_EQ("ERROR: Unable to send the print data to the printer.", errors.back());
}

struct ParseCase {
  const char *name;
  const char *text;
  std::vector<std::pair<std::string, std::string>> commands; // name, arguments
};

// Calls ParseCommandFile directly, so it also covers names such as Clean that the filter itself
// refuses: the parser splits lines and leaves the judgement of names to its caller.
TEST(CommandFile, LinesCommentsBlanksAndArguments) {
  const ParseCase cases[] = {
      {"header only", "#CUPS-COMMAND\n", {}},
      {"header without a line end", "#CUPS-COMMAND", {}},
      {"one command, no final line end",
       "#CUPS-COMMAND\nPrintSelfTestPage",
       {{"PrintSelfTestPage", ""}}},
      {"comments and blank lines skipped",
       "#CUPS-COMMAND\n# note\n\n   \nClean\n#x\n",
       {{"Clean", ""}}},
      {"CRLF line ends",
       "#CUPS-COMMAND\r\nClean\r\nPrintSelfTestPage\r\n",
       {{"Clean", ""}, {"PrintSelfTestPage", ""}}},
      {"arguments: the rest of the line, trimmed",
       "#CUPS-COMMAND\n\tSetAlignment  1 2\t\n",
       {{"SetAlignment", "1 2"}}},
      {"text after the header word", "#CUPS-COMMAND job 12\nClean\n", {{"Clean", ""}}},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CupsCommand> commands;
    ASSERT_TRUE(ParseCommandFile(c.text, &commands));
    // The commands are turned into pairs so that the whole list, order included, can be compared
    // in one check.
    std::vector<std::pair<std::string, std::string>> got;
    for (const CupsCommand &cmd : commands)
      got.push_back({cmd.name, cmd.args});
    EXPECT_EQ(c.commands, got);
  }
}

TEST(CommandFile, SanitizedNamesStayOnOneBoundedLine) {
  // The literal is split because C is a hex digit: written together, the escape would take it in
  // as part of the number.
  EXPECT_EQ("A?B?C", SanitizeCommandName(std::string("A\nB\x7f"
                                                     "C")));
  // Names are cut to 64 characters, which bounds the length of the log line whatever the command
  // file holds.
  EXPECT_EQ(std::string(64, 'x'), SanitizeCommandName(std::string(300, 'x')));
}

} // namespace
