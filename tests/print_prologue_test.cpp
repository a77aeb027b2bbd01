// The PJL job around a print job: every setting line the job's options and
// the first page select, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testutil.h"

using namespace kvtest;

namespace {

// The escape sequence that opens the job and both opens and closes the epilogue. The hex escape
// \x1b ends at the percent sign because that is not a hex digit, so the string starts with a
// single ESC byte.
const std::string kUEL = "\x1b%-12345X";
// Ends with the RaS2 sync word on purpose: finding this text shows that the raster stream starts
// right after the ENTER LANGUAGE line, with no byte in between.
const std::string kEnter = "@PJL ENTER LANGUAGE = PWGRASTER\nRaS2";
// Setting lines that these tests expect unchanged for every job, whatever its options, page or
// PPD. settings() uses them as the end marker of the variable part, so a new variable line has to
// come before DUPLEX=OFF, or settings() reports a malformed prologue.
const std::string kFixed = "@PJL SET DUPLEX=OFF\n@PJL SET SOURCETRY=AUTO\n@PJL SET FIDELITY=TRUE\n"
                           "@PJL SET JTTOPMARGIN=0\n@PJL SET JTBOTMARGIN=0\n"
                           "@PJL SET JTLEFTMARGIN=0\n@PJL SET JTRIGHTMARGIN=0\n";

// Declares the density option with None as its one choice and no custom range. A case that uses
// this text without a custom parameter expects 0 as the sole accepted density, so a job value of 3
// comes out as 0.
const std::string kDensityPpd = "*OpenUI *KVDensityAdjustment: PickOne\n"
                                "*DefaultKVDensityAdjustment: None\n"
                                "*KVDensityAdjustment None: \"\"\n"
                                "*CloseUI: *KVDensityAdjustment\n";
// Adds the range -6 to 6 that a job's density is checked against; a value outside it is sent as 0,
// not clamped to the nearer edge, so 7 and -7 both give 0 while 6 and -6 pass. The density cases
// also use 65539, which is 65536 + 3: cut to 16 bits it would be 3 and pass, so the expected 0
// shows that the check sees the whole number. With a range of -70000 to 70000 the same 65539 is
// sent as it is.
const std::string kDensityCustom = "*CustomKVDensityAdjustment True: \"\"\n"
                                   "*ParamCustomKVDensityAdjustment Density: 1 int -6 6\n";

// Describes one single-page job for runJob(). The defaults alone give a valid A4 colour job that
// produces kDefaults followed by kA4, so a test sets just the members it is about.
struct JobSetup {
  // Text added to the fixture PPD. Setting it replaces the default instead of extending it, which
  // is why the cases that pass their own text repeat the DefaultColorSpace line.
  std::string ppdExtra = "*DefaultColorSpace: RGB\n";
  // Space-separated name=value pairs, passed on as the last of the five filter arguments.
  std::string options;
  // User and title go to the filter raw. settings() has to be given the form expected in the
  // output, which differs when quotes or control characters are replaced or the text is cut.
  std::string user = "user";
  std::string title = "title";
  std::string sizeName = "A4";
  unsigned dpi = 300;
  // Any nonzero value turns the header's Duplex flag on.
  unsigned duplex = 0;
  std::string ppdText; // replaces the fixture PPD when set
};

// Runs the filter on one tiny page, 4 by 2 pixels in three colours, since the prologue depends on
// the page's header and not on its pixels. The result holds the exit status, the output and the
// error text, and the caller has to check the status before it looks at the output.
RunResult runJob(const JobSetup &s) {
  Page p{PageHeader(4, 2, 3, s.dpi, s.sizeName.c_str()), {}};
  p.header.Duplex = s.duplex ? CUPS_TRUE : CUPS_FALSE;
  // One byte per colour, 4 * 2 * 3 = 24 in all, which has to agree with the size that the header
  // announces.
  p.pixels.assign(4 * 2 * 3, 200);
  RunOptions o;
  // The order of a CUPS filter's arguments: job id, user, title, copies, options.
  o.args = {"7", s.user, s.title, "1", s.options};
  o.input = MakeRaster({p});
  // A full PPD text wins over the fixture, and ppdExtra is then ignored.
  o.env["PPD"] = WriteTempFile(s.ppdText.empty() ? FixturePpd(s.ppdExtra) : s.ppdText, ".ppd");
  return RunFilter(o);
}

// The prologue's setting lines between LOGINUSER and the fixed block.
std::string settings(const RunResult &r, const std::string &user = "user",
                     const std::string &title = "title") {
  // Everything up to the end of the LOGINUSER line, rebuilt from the names that the caller expects
  // after cleaning. A wrongly quoted or cut name therefore shows up here and not in the setting
  // lines.
  std::string head =
      kUEL + "@PJL\n@PJL JOB NAME=\"" + title + "\"\n@PJL SET LOGINUSER=\"" + user + "\"\n";
  // The fixed block is searched together with kEnter, so that it counts only when it is complete,
  // in order and directly followed by the raster stream.
  size_t fixed = r.out.find(kFixed + kEnter);
  // Returns a text that no expected value equals, so the calling EXPECT_EQ fails and prints it.
  // Without this check a missing end marker would turn npos into a huge length, and the result
  // would be the rest of the whole output.
  if (r.out.compare(0, head.size(), head) != 0 || fixed == std::string::npos)
    return "<malformed prologue>";
  // The end marker's offset less the head's length is exactly the length of the lines in between;
  // with no such lines the result is empty.
  return r.out.substr(head.size(), fixed - head.size());
}

// Lines for a job that chooses neither colour, quality nor media. They are plain character
// pointers, so an expected text has to start with std::string(kDefaults): two pointers or literals
// cannot be joined with +.
const char *const kDefaults = "@PJL SET RENDERMODE=COLOR\n@PJL SET PRINTQUALITY=NORMAL\n"
                              "@PJL SET MEDIATYPE=REGULAR\n";
// Kept apart from kDefaults because the density lines go between the two, while the postcard,
// manual duplex and back-side-first lines follow this one.
const char *const kA4 = "@PJL SET PAPER=A4\n@PJL SET BORDERLESS=OFF\n";

// One row of the tables below: a job and the exact lines it must produce. The comparison covers
// the whole text, so an extra line, a missing line or another order fails too.
struct SettingsCase {
  // Printed when the row fails, since the parameter index alone would not tell which case it was.
  const char *what;
  JobSetup setup;
  std::string expected;
};

// Has no state of its own. It ties the one test body to the Options, Density and Paper tables, so
// a new case needs a table row and no further code.
class PrologueSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(PrologueSettings, Lines) {
  const SettingsCase &c = GetParam();
  RunResult r = runJob(c.setup);
  // Stops here when the filter failed, and shows its error text, because the output of a failed
  // run would just add a confusing second mismatch.
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(c.expected, settings(r)) << c.what;
}

// Builds a job from options and PPD text, leaving the page at A4. An empty options string is valid
// and is used for cases where the PPD alone decides.
JobSetup with(std::string options, std::string ppdExtra = "*DefaultColorSpace: RGB\n") {
  JobSetup s;
  s.options = std::move(options);
  s.ppdExtra = std::move(ppdExtra);
  return s;
}

// Builds a job that differs from the default in the first page's size name alone, so the paper
// table tests the name and not the dimensions, which stay the same for all its rows.
JobSetup size(std::string name) {
  JobSetup s;
  s.sizeName = std::move(name);
  return s;
}

// Makes Mono the PPD's default while listing FullColor as well, so that one case can show the
// default taking effect and another the job's own choice overriding it.
const std::string kMonoDefaultPpd = "*DefaultColorSpace: RGB\n*OpenUI *KVMonoColor: PickOne\n"
                                    "*DefaultKVMonoColor: Mono\n*KVMonoColor Mono: \"\"\n"
                                    "*KVMonoColor FullColor: \"\"\n*CloseUI: *KVMonoColor\n";

// Values that are not listed, such as Sepia or Ultra, fall back to the default line instead of
// failing the job. A postcard does not change the first MEDIATYPE line but adds a second one after
// the paper: Glossy with Postcard gives GLOSSY in the usual place, then THICK after BORDERLESS.
// Manual duplex comes last, with BACK for even pages, FACE for odd ones and no line for all.
INSTANTIATE_TEST_SUITE_P(
    Options, PrologueSettings,
    ::testing::Values(
        SettingsCase{"no options at all", JobSetup{}, std::string(kDefaults) + kA4},
        SettingsCase{"mono", with("KVMonoColor=Mono"),
                     "@PJL SET RENDERMODE=GRAYSCALE\n@PJL SET PRINTQUALITY=NORMAL\n"
                     "@PJL SET MEDIATYPE=REGULAR\n" +
                         std::string(kA4)},
        SettingsCase{"unlisted colour value", with("KVMonoColor=Sepia"),
                     std::string(kDefaults) + kA4},
        SettingsCase{"PPD default Mono", with("", kMonoDefaultPpd),
                     "@PJL SET RENDERMODE=GRAYSCALE\n@PJL SET PRINTQUALITY=NORMAL\n"
                     "@PJL SET MEDIATYPE=REGULAR\n" +
                         std::string(kA4)},
        SettingsCase{"job value beats PPD default", with("KVMonoColor=FullColor", kMonoDefaultPpd),
                     std::string(kDefaults) + kA4},
        SettingsCase{"draft", with("KVResolution=Draft"),
                     "@PJL SET RENDERMODE=COLOR\n@PJL SET PRINTQUALITY=DRAFT\n"
                     "@PJL SET MEDIATYPE=REGULAR\n" +
                         std::string(kA4)},
        SettingsCase{"fine", with("KVResolution=Fine"),
                     "@PJL SET RENDERMODE=COLOR\n@PJL SET PRINTQUALITY=HIGH\n"
                     "@PJL SET MEDIATYPE=REGULAR\n" +
                         std::string(kA4)},
        SettingsCase{"unlisted quality", with("KVResolution=Ultra"), std::string(kDefaults) + kA4},
        SettingsCase{"glossy", with("KVMediaType=Glossy"),
                     "@PJL SET RENDERMODE=COLOR\n@PJL SET PRINTQUALITY=NORMAL\n"
                     "@PJL SET MEDIATYPE=GLOSSY\n" +
                         std::string(kA4)},
        SettingsCase{"inkjet paper", with("KVMediaType=Inkjet"),
                     "@PJL SET RENDERMODE=COLOR\n@PJL SET PRINTQUALITY=NORMAL\n"
                     "@PJL SET MEDIATYPE=INKJET\n" +
                         std::string(kA4)},
        SettingsCase{"postcard after glossy", with("KVMediaType=Glossy media=Postcard"),
                     "@PJL SET RENDERMODE=COLOR\n@PJL SET PRINTQUALITY=NORMAL\n"
                     "@PJL SET MEDIATYPE=GLOSSY\n" +
                         std::string(kA4) + "@PJL SET MEDIATYPE=THICK\n"},
        SettingsCase{"even pages", with("page-set=even"),
                     std::string(kDefaults) + kA4 + "@PJL SET MANUALDPX=BACK\n"},
        SettingsCase{"odd pages", with("page-set=odd"),
                     std::string(kDefaults) + kA4 + "@PJL SET MANUALDPX=FACE\n"},
        SettingsCase{"all pages", with("page-set=all"), std::string(kDefaults) + kA4},
        SettingsCase{"postcard then manual duplex", with("media=Postcard page-set=odd"),
                     std::string(kDefaults) + kA4 +
                         "@PJL SET MEDIATYPE=THICK\n@PJL SET MANUALDPX=FACE\n"}));

// Density lines: the value, the PPD's range and the two keys that gate them.
INSTANTIATE_TEST_SUITE_P(
    Density, PrologueSettings,
    ::testing::Values(
        SettingsCase{"3 within -6..6",
                     with("com.korvane.print.PrintSettings.densitymode=3",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd + kDensityCustom),
                     std::string(kDefaults) + "@PJL SET DENSITY = 3\n@PJL SET DEVBIASADJUST = 3\n" +
                         kA4},
        SettingsCase{"9 out of range becomes 0",
                     with("com.korvane.print.PrintSettings.densitymode=9",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd + kDensityCustom),
                     std::string(kDefaults) + "@PJL SET DENSITY = 0\n@PJL SET DEVBIASADJUST = 0\n" +
                         kA4},
        SettingsCase{"-6 at the edge",
                     with("com.korvane.print.PrintSettings.densitymode=-6",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd + kDensityCustom),
                     std::string(kDefaults) +
                         "@PJL SET DENSITY = -6\n@PJL SET DEVBIASADJUST = -6\n" + kA4},
        SettingsCase{"Default writes nothing",
                     with("com.korvane.print.PrintSettings.densitymode=Default",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd + kDensityCustom),
                     std::string(kDefaults) + kA4},
        SettingsCase{"no density key", with("", "*DefaultColorSpace: RGB\n" + kDensityPpd),
                     std::string(kDefaults) + kA4},
        SettingsCase{"no custom option allows only 0",
                     with("com.korvane.print.PrintSettings.densitymode=3",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd),
                     std::string(kDefaults) + "@PJL SET DENSITY = 0\n@PJL SET DEVBIASADJUST = 0\n" +
                         kA4},
        SettingsCase{"custom option without Density parameter is -6..6",
                     with("com.korvane.print.PrintSettings.densitymode=5",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd +
                              "*CustomKVDensityAdjustment True: \"\"\n"
                              "*ParamCustomKVDensityAdjustment Level: 1 int 0 9\n"),
                     std::string(kDefaults) + "@PJL SET DENSITY = 5\n@PJL SET DEVBIASADJUST = 5\n" +
                         kA4},
        SettingsCase{"narrower custom range",
                     with("com.korvane.print.PrintSettings.densitymode=-4",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd +
                              "*CustomKVDensityAdjustment True: \"\"\n"
                              "*ParamCustomKVDensityAdjustment Density: 1 int -3 3\n"),
                     std::string(kDefaults) + "@PJL SET DENSITY = 0\n@PJL SET DEVBIASADJUST = 0\n" +
                         kA4},
        SettingsCase{"density mode but no density option",
                     with("com.korvane.print.PrintSettings.densitymode=3"),
                     std::string(kDefaults) + kA4},
        SettingsCase{"density option given by the job only",
                     with("KVDensityAdjustment=Custom.2 "
                          "com.korvane.print.PrintSettings.densitymode=2"),
                     std::string(kDefaults) + "@PJL SET DENSITY = 0\n@PJL SET DEVBIASADJUST = 0\n" +
                         kA4},
        // The range is checked on the whole value, not on 16 bits of it.
        SettingsCase{"65539, which 16 bits read as 3",
                     with("com.korvane.print.PrintSettings.densitymode=65539",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd + kDensityCustom),
                     std::string(kDefaults) + "@PJL SET DENSITY = 0\n@PJL SET DEVBIASADJUST = 0\n" +
                         kA4},
        SettingsCase{"-65533, which 16 bits read as 3",
                     with("com.korvane.print.PrintSettings.densitymode=-65533",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd + kDensityCustom),
                     std::string(kDefaults) + "@PJL SET DENSITY = 0\n@PJL SET DEVBIASADJUST = 0\n" +
                         kA4},
        SettingsCase{"65537, which 16 bits read as 1, inside the range 1..5",
                     with("com.korvane.print.PrintSettings.densitymode=65537",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd +
                              "*CustomKVDensityAdjustment True: \"\"\n"
                              "*ParamCustomKVDensityAdjustment Density: 1 int 1 5\n"),
                     std::string(kDefaults) + "@PJL SET DENSITY = 0\n@PJL SET DEVBIASADJUST = 0\n" +
                         kA4},
        SettingsCase{"beyond what a long holds",
                     with("com.korvane.print.PrintSettings.densitymode=99999999999999999999",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd + kDensityCustom),
                     std::string(kDefaults) + "@PJL SET DENSITY = 0\n@PJL SET DEVBIASADJUST = 0\n" +
                         kA4},
        SettingsCase{"the maximum itself",
                     with("com.korvane.print.PrintSettings.densitymode=6",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd + kDensityCustom),
                     std::string(kDefaults) + "@PJL SET DENSITY = 6\n@PJL SET DEVBIASADJUST = 6\n" +
                         kA4},
        SettingsCase{"one above the maximum",
                     with("com.korvane.print.PrintSettings.densitymode=7",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd + kDensityCustom),
                     std::string(kDefaults) + "@PJL SET DENSITY = 0\n@PJL SET DEVBIASADJUST = 0\n" +
                         kA4},
        SettingsCase{"one below the minimum",
                     with("com.korvane.print.PrintSettings.densitymode=-7",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd + kDensityCustom),
                     std::string(kDefaults) + "@PJL SET DENSITY = 0\n@PJL SET DEVBIASADJUST = 0\n" +
                         kA4},
        SettingsCase{"a PPD range beyond 16 bits is taken whole",
                     with("com.korvane.print.PrintSettings.densitymode=65539",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd +
                              "*CustomKVDensityAdjustment True: \"\"\n"
                              "*ParamCustomKVDensityAdjustment Density: 1 int -70000 70000\n"),
                     std::string(kDefaults) +
                         "@PJL SET DENSITY = 65539\n@PJL SET DEVBIASADJUST = 65539\n" + kA4},
        SettingsCase{"leading number text",
                     with("com.korvane.print.PrintSettings.densitymode=2abc",
                          "*DefaultColorSpace: RGB\n" + kDensityPpd + kDensityCustom),
                     std::string(kDefaults) + "@PJL SET DENSITY = 2\n@PJL SET DEVBIASADJUST = 2\n" +
                         kA4}));

std::string densityLines(int value) {
  return "@PJL SET DENSITY = " + std::to_string(value) +
         "\n@PJL SET DEVBIASADJUST = " + std::to_string(value) + "\n";
}

JobSetup customDensity(std::string options, std::string custom = kDensityCustom) {
  return with(std::move(options), "*DefaultColorSpace: RGB\n" + kDensityPpd + custom);
}

// The PPD's custom density choice, as lp -o KVDensityAdjustment=Custom.N
// gives it: N held to the PPD's range, where the job gives no density print
// setting (which decides when it is there).
INSTANTIATE_TEST_SUITE_P(
    CustomDensity, PrologueSettings,
    ::testing::Values(
        SettingsCase{"Custom.3", customDensity("KVDensityAdjustment=Custom.3"),
                     std::string(kDefaults) + densityLines(3) + kA4},
        SettingsCase{"Custom.-6 at the edge", customDensity("KVDensityAdjustment=Custom.-6"),
                     std::string(kDefaults) + densityLines(-6) + kA4},
        SettingsCase{"Custom.9 held to the maximum", customDensity("KVDensityAdjustment=Custom.9"),
                     std::string(kDefaults) + densityLines(6) + kA4},
        SettingsCase{"Custom.-7 held to the minimum",
                     customDensity("KVDensityAdjustment=Custom.-7"),
                     std::string(kDefaults) + densityLines(-6) + kA4},
        SettingsCase{"beyond what a long holds, held to the maximum",
                     customDensity("KVDensityAdjustment=Custom.99999999999999999999"),
                     std::string(kDefaults) + densityLines(6) + kA4},
        SettingsCase{"held to a narrower PPD range",
                     customDensity("KVDensityAdjustment=Custom.-5",
                                   "*CustomKVDensityAdjustment True: \"\"\n"
                                   "*ParamCustomKVDensityAdjustment Density: 1 int -3 3\n"),
                     std::string(kDefaults) + densityLines(-3) + kA4},
        SettingsCase{"the print setting beats the custom value",
                     customDensity("KVDensityAdjustment=Custom.2 "
                                   "com.korvane.print.PrintSettings.densitymode=-4"),
                     std::string(kDefaults) + densityLines(-4) + kA4},
        SettingsCase{"the print setting's Default beats the custom value: no lines",
                     customDensity("KVDensityAdjustment=Custom.2 "
                                   "com.korvane.print.PrintSettings.densitymode=Default"),
                     std::string(kDefaults) + kA4},
        SettingsCase{"an out-of-range print setting beats the custom value: 0",
                     customDensity("KVDensityAdjustment=Custom.2 "
                                   "com.korvane.print.PrintSettings.densitymode=9"),
                     std::string(kDefaults) + densityLines(0) + kA4},
        SettingsCase{"no number after Custom.: the print setting counts",
                     customDensity("KVDensityAdjustment=Custom.abc "
                                   "com.korvane.print.PrintSettings.densitymode=-4"),
                     std::string(kDefaults) + densityLines(-4) + kA4},
        SettingsCase{"text after the number: printer default",
                     customDensity("KVDensityAdjustment=Custom.3x"), std::string(kDefaults) + kA4},
        SettingsCase{"the printer-default choice writes nothing",
                     customDensity("KVDensityAdjustment=None"), std::string(kDefaults) + kA4}));

const std::string kMediaTypesPpd = "*DefaultColorSpace: RGB\n*OpenUI *KVMediaType: PickOne\n"
                                   "*DefaultKVMediaType: Plain\n*KVMediaType Plain: \"\"\n"
                                   "*KVMediaType Glossy: \"\"\n*KVMediaType Inkjet: \"\"\n"
                                   "*CloseUI: *KVMediaType\n";
const std::string kPlainOnlyPpd = "*DefaultColorSpace: RGB\n*OpenUI *KVMediaType: PickOne\n"
                                  "*DefaultKVMediaType: Plain\n*KVMediaType Plain: \"\"\n"
                                  "*CloseUI: *KVMediaType\n";

std::string mediaTypeLines(const char *type) {
  return std::string(
             "@PJL SET RENDERMODE=COLOR\n@PJL SET PRINTQUALITY=NORMAL\n@PJL SET MEDIATYPE=") +
         type + "\n" + kA4;
}

// The standard media-type, which cupsd passes on as it came: the choice it
// stands for, where the PPD offers one.
INSTANTIATE_TEST_SUITE_P(
    StandardMediaType, PrologueSettings,
    ::testing::Values(
        SettingsCase{"photographic-glossy", with("media-type=photographic-glossy", kMediaTypesPpd),
                     mediaTypeLines("GLOSSY")},
        SettingsCase{"stationery-inkjet", with("media-type=stationery-inkjet", kMediaTypesPpd),
                     mediaTypeLines("INKJET")},
        SettingsCase{"stationery", with("media-type=stationery", kMediaTypesPpd),
                     mediaTypeLines("REGULAR")},
        SettingsCase{"glossy on a PPD without Glossy",
                     with("media-type=photographic-glossy", kPlainOnlyPpd),
                     mediaTypeLines("REGULAR")},
        SettingsCase{"a type no choice stands for", with("media-type=transparency", kMediaTypesPpd),
                     mediaTypeLines("REGULAR")},
        SettingsCase{"the job's own choice beats media-type",
                     with("KVMediaType=Inkjet media-type=photographic-glossy", kMediaTypesPpd),
                     mediaTypeLines("INKJET")},
        SettingsCase{"without a KVMediaType option media-type is not read",
                     with("media-type=photographic-glossy"), mediaTypeLines("REGULAR")}));

// Paper names from the first page's size name.
INSTANTIATE_TEST_SUITE_P(
    Paper, PrologueSettings,
    ::testing::Values(
        SettingsCase{"A4", size("A4"), std::string(kDefaults) + kA4},
        SettingsCase{"A4 full bleed", size("A4.Fullbleed"),
                     std::string(kDefaults) + "@PJL SET PAPER=A4\n@PJL SET BORDERLESS=ON\n"},
        SettingsCase{"Letter", size("Letter"),
                     std::string(kDefaults) + "@PJL SET PAPER=LETTER\n@PJL SET BORDERLESS=OFF\n"},
        SettingsCase{"EnvDL", size("EnvDL"),
                     std::string(kDefaults) + "@PJL SET PAPER=DL\n@PJL SET BORDERLESS=OFF\n"},
        SettingsCase{"16K", size("195x270mm"),
                     std::string(kDefaults) +
                         "@PJL SET PAPER=SIXTEENK195X270\n@PJL SET BORDERLESS=OFF\n"},
        SettingsCase{"3.5x5 full bleed", size("3.5x5.Fullbleed"),
                     std::string(kDefaults) + "@PJL SET PAPER=LBAN\n@PJL SET BORDERLESS=ON\n"},
        SettingsCase{"5x7", size("5x7"),
                     std::string(kDefaults) + "@PJL SET PAPER=2LBAN\n@PJL SET BORDERLESS=OFF\n"},
        SettingsCase{"case matters", size("a4"),
                     std::string(kDefaults) + "@PJL SET PAPER=a4\n@PJL SET BORDERLESS=OFF\n"},
        SettingsCase{"unknown size is sent as it is", size("Tabloid"),
                     std::string(kDefaults) + "@PJL SET PAPER=Tabloid\n@PJL SET BORDERLESS=OFF\n"},
        SettingsCase{"control characters stay off the line", size("Odd\nSize\r"),
                     std::string(kDefaults) +
                         "@PJL SET PAPER=Odd_Size_\n@PJL SET BORDERLESS=OFF\n"},
        // The value is unquoted: a quote, a blank or '=' would start a
        // string or another token of the command.
        SettingsCase{"quotes, blanks and = stay out of the value", size("My \"Size\" X=1"),
                     std::string(kDefaults) +
                         "@PJL SET PAPER=My__Size__X_1\n@PJL SET BORDERLESS=OFF\n"},
        SettingsCase{"bytes past ASCII stay out of the value", size("A4\xc3\xa9"),
                     std::string(kDefaults) + "@PJL SET PAPER=A4__\n@PJL SET BORDERLESS=OFF\n"}));

// The counterpart of the full-bleed row in the paper table. There the fixture PPD turns the name
// A4.Fullbleed into PAPER=A4 with BORDERLESS=ON; with a PPD that defines no page sizes the suffix
// stays in the name and BORDERLESS is OFF.
TEST(Prologue, PpdWithoutPageSizesSendsTheNameAsItIs) {
  JobSetup s;
  s.sizeName = "A4.Fullbleed";
  // A complete PPD header with nothing about page sizes. It has to stand on its own, because
  // ppdText takes the place of the fixture, including the DefaultColorSpace line.
  s.ppdText = "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
              "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n"
              "*PCFileName: \"KVNOSIZE.PPD\"\n*Manufacturer: \"Korvane\"\n"
              "*Product: \"(X)\"\n*ModelName: \"X\"\n*NickName: \"X\"\n"
              "*DefaultColorSpace: RGB\n";
  RunResult r = runJob(s);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string(kDefaults) + "@PJL SET PAPER=A4.Fullbleed\n@PJL SET BORDERLESS=OFF\n",
            settings(r));
}

// The prologue is written once, ahead of the raster data, so a later page of another size cannot
// change the paper. The pages differ in both paper and borderless setting, which would make a
// mix-up visible in either line.
TEST(Prologue, OnlyTheFirstPageChoosesThePaper) {
  // 24 bytes are 4 * 2 pixels in three colours.
  Page a4{PageHeader(4, 2, 3, 300, "A4.Fullbleed"), std::vector<unsigned char>(24, 9)};
  Page letter{PageHeader(4, 2, 3, 300, "Letter", 612, 792), std::vector<unsigned char>(24, 9)};
  // The arguments stay at the defaults of RunOptions, which have to carry the names user and title
  // for settings() to recognise the prologue.
  RunOptions o;
  o.input = MakeRaster({a4, letter});
  o.env["PPD"] = WriteTempFile(FixturePpd("*DefaultColorSpace: RGB\n"), ".ppd");
  RunResult r = RunFilter(o);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string(kDefaults) + "@PJL SET PAPER=A4\n@PJL SET BORDERLESS=ON\n", settings(r));
  // LETTER is what the second page would have selected. The search covers the whole output, so a
  // setting line sent later, between the pages, would be found as well.
  EXPECT_EQ(std::string::npos, r.out.find("LETTER"));
}

// Back-side-first lines: model 10, duplex, 1200 dpi across the feed.
struct DuplexCase {
  // Written to the PPD as cupsModelNumber.
  int model;
  unsigned duplex;
  unsigned dpi;
  // Whether the two extra lines are expected; the other three members are the conditions that must
  // all hold for them.
  bool lines;
};

// Separate from PrologueSettings because its rows vary the PPD's model number and the page header
// rather than the job options.
class BackSideFirst : public ::testing::TestWithParam<DuplexCase> {};

TEST_P(BackSideFirst, Lines) {
  const DuplexCase &c = GetParam();
  JobSetup s;
  // Replaces the default PPD text, so the colour space line has to be given again next to the
  // model number.
  s.ppdExtra = "*DefaultColorSpace: RGB\n*cupsModelNumber: " + std::to_string(c.model) + "\n";
  s.duplex = c.duplex;
  s.dpi = c.dpi;
  RunResult r = runJob(s);
  ASSERT_EQ(0, r.status) << r.err;
  std::string expected = std::string(kDefaults) + kA4;
  // The two lines come as a pair and follow the paper lines. When they are not expected, the
  // comparison below also proves that neither of them slipped in.
  if (c.lines)
    expected += "@PJL SET DXBACKSIDEFIRSTSENDMODE=ON\n@PJL SET PCLCONPULSORYFFIGNOREMODE=ON\n";
  EXPECT_EQ(expected, settings(r));
  // The device's own duplexing stays off whatever the job asks for.
  EXPECT_NE(std::string::npos, r.out.find("@PJL SET DUPLEX=OFF\n"));
}

// The first row meets all three conditions; each of the others breaks exactly one of them: 600
// instead of 1200 dpi, no duplex, model 9 instead of 10. A failing row thus points at the
// condition that was not honoured.
INSTANTIATE_TEST_SUITE_P(Cases, BackSideFirst,
                         ::testing::Values(DuplexCase{10, 1, 1200, true},
                                           DuplexCase{10, 1, 600, false},
                                           DuplexCase{10, 0, 1200, false},
                                           DuplexCase{9, 1, 1200, false}));

// A quote would end the PJL string early and a line break would end the command, letting the rest
// of a name be read as PJL. The names are therefore expected with such characters replaced by
// blanks.
TEST(Prologue, TitleAndUserStayInsideTheirQuotes) {
  JobSetup s;
  s.title = "My \"report\"\nline2";
  s.user = "bob\"\t";
  RunResult r = runJob(s);
  ASSERT_EQ(0, r.status) << r.err;
  // Replacement is one for one and blanks are not merged. The blank and the quote before report
  // give two blanks, and so do the quote and the line break after it.
  const std::string safeTitle = "My  report  line2";
  // The user's quote and tab become the two blanks after bob.
  EXPECT_EQ(std::string(kDefaults) + kA4, settings(r, "bob  ", safeTitle));
  // The end-of-job line has to carry the same cleaned title as the JOB line.
  const std::string epilogue = kUEL + "@PJL\n@PJL EOJ NAME=\"" + safeTitle + "\"\n" + kUEL;
  // Without this check the subtraction below could wrap around on a short output, and substr would
  // throw instead of giving a readable failure.
  ASSERT_GT(r.out.size(), epilogue.size());
  EXPECT_EQ(epilogue, r.out.substr(r.out.size() - epilogue.size()));
}

// Both names are 100 bytes long and must come out as their first 80. The closing quote is not part
// of the 80: it still follows the cut text, which the exact comparison in settings() confirms.
TEST(Prologue, LongNamesAreCutTo80Bytes) {
  JobSetup s;
  s.title = std::string(100, 't');
  s.user = std::string(100, 'u');
  RunResult r = runJob(s);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string(kDefaults) + kA4, settings(r, std::string(80, 'u'), std::string(80, 't')));
  // The epilogue is checked separately because settings() looks at the prologue alone; the title
  // has to be cut there as well.
  EXPECT_NE(std::string::npos, r.out.find("@PJL EOJ NAME=\"" + std::string(80, 't') + "\"\n"));
}

// Compares both ends of a default job as whole texts. This is stricter than settings(), which
// searches for the end of the prologue instead of fixing its position.
TEST(Prologue, WholeJobFraming) {
  RunResult r = runJob(JobSetup{});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string prologue = kUEL +
                               "@PJL\n@PJL JOB NAME=\"title\"\n@PJL SET LOGINUSER=\"user\"\n" +
                               kDefaults + kA4 + kFixed + kEnter;
  const std::string epilogue = kUEL + "@PJL\n@PJL EOJ NAME=\"title\"\n" + kUEL;
  // Makes sure that the two ends compared below do not overlap and that there is raster data
  // between them.
  ASSERT_GT(r.out.size(), prologue.size() + epilogue.size() + 1796);
  EXPECT_EQ(prologue, r.out.substr(0, prologue.size()));
  EXPECT_EQ(epilogue, r.out.substr(r.out.size() - epilogue.size()));
  // Guards the constant itself: the seven lines are 20 + 24 + 23 + 23 + 23 + 24 + 25 = 162 bytes.
  // An accidental edit of kFixed would otherwise surface as a malformed prologue in every test.
  EXPECT_EQ(162u, kFixed.size());
}

} // namespace
