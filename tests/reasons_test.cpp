// determineStatus checked against the reason tables, row by row: the first
// table on an ink device (kind 0), the refinement by the second table and by
// the jam codes on the other kinds, the rows that depend on the device kind
// or on what the queue's PPD declares, and the codes no row lists.
// Expected keywords are written out as text so that a misspelt global shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "status/reasons.h"
#include "status/record.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// The queue's PPD: none, or a PPD that declares some reasons.
enum Ppd {
  // Value 0, so its slot in gPpdPaths is never filled. usePpd tests for this value and removes the
  // variable instead of reading the slot.
  kUnset,    // PPD not in the environment
  // Tests a PPD that cannot be opened. No file belongs to it, so the cleanup in TearDownTestSuite
  // has to start after this value.
  kMissing,  // PPD names a file that does not exist
  // The first value with a real file behind it. TearDownTestSuite deletes from here to the end, so
  // values without a file must stay above this one.
  kBroken,   // PPD names a file that is not a PPD
  // The fixture loop in SetUpTestSuite starts here, so every set from this one on gets a
  // well-formed PPD. Rows with it show what is left when no declaration helps: code 50003 on kind
  // 1 gives the service-needed reason instead of E50.
  kPlain,    // declares no reason
  // Separates a code that is meant to have no reason from one that is merely unlisted: 10023 gives
  // null even here, while 99999 gives the generic reason here and null with kPlain.
  kGeneric,  // declares the generic reason
  // Decides the paper-out codes on kinds other than 0: 41000 on kind 1 stays media-empty with this
  // set but becomes MP-size with kPlain.
  kScanner,  // declares scan-unable: a device with a scanner
  // Matters for code 50010, which gives E49 on kinds 1 and -1 with this set. Kind 2 gives unit-hot
  // regardless, and so does a PPD that declares scan-unable as well, as kAll does.
  kE49,      // declares E49
  // Each of the two reasons replaces a fallback on kinds other than 0: 60000 gives storage-full
  // instead of tray-many, and 60005 gives drum-dust instead of drum.
  kOptional, // declares storage-full and drum-dust
  // With this set 50003 on kind 1 gives E50. Without it the same code falls back to
  // service-needed, and on kind 0 the declaration changes nothing.
  kService,  // declares the nine reasons of the service-call codes 50000 to 50008
  // Holds only because declaredBy names kAll in every condition, so a new set needs the same
  // there. Many rows use it to show that a fixed reason is not disturbed by declarations.
  kAll,      // everything above
  // Must stay last: it sizes kPpdNames and gPpdPaths and ends the loops over the sets.
  kPpdCount
};

// Indexed by Ppd, so the order must follow the enum. The size is fixed by kPpdCount, so a
// forgotten name still compiles but leaves a null pointer, which the traces below would turn into
// a std::string, and that is undefined.
const char *const kPpdNames[kPpdCount] = {
    "PPD unset",   "missing PPD", "broken PPD",       "PPD without reasons", "generic PPD",
    "scanner PPD", "E49 PPD",     "storage/dust PPD", "service PPD",         "PPD with all",
};

// The fallback for a code that no row lists, returned only if the PPD declares it. It also
// replaces the plain jam of 40022 on kinds other than 0, under the same condition.
const char kGen[] = "com.korvane.generic-warning";
// Plays two parts: as a declaration it marks a device with a scanner, and as a result it is what
// codes such as 7400 give whether or not the PPD declares it.
const char kScanUnableText[] = "com.korvane.scan-unable-report";
const char kE49Text[] = "com.korvane.E49-warning";
// declaredBy adds the two together, but they serve different codes: the first belongs to 60000,
// the second to 60005.
const char *const kOptionalTexts[] = {"com.korvane.storage-full-warning",
                                      "com.korvane.drum-dust-warning"};
// Kept in the order of the codes, so 50000 goes with the first entry (E55), 50003 with the fourth
// (E50) and 50008 with the last (unit-cool). The rows spell the keywords out again, so nothing
// looks them up here by position.
const char *const kServiceTexts[] = {
    "com.korvane.E55-warning", "com.korvane.H61-warning",       "com.korvane.H63-warning",
    "com.korvane.E50-warning", "com.korvane.E51-warning",       "com.korvane.E52-warning",
    "com.korvane.E60-warning", "com.korvane.calibrate-warning", "com.korvane.unit-cool-warning",
};

// Single source for what each set contains: SetUpTestSuite writes the PPD files from it and
// FixturePpdsDeclareTheirReasons derives its expectations from it. The three sets without a
// readable PPD and kPlain match no condition and yield an empty list.
std::vector<std::string> declaredBy(Ppd ppd) {
  std::vector<std::string> k;
  // The conditions are separate ifs, not an else chain, so that kAll passes through all of them
  // and collects 1 + 1 + 1 + 2 + 9 = 14 keywords.
  if (ppd == kGeneric || ppd == kAll) k.push_back(kGen);
  if (ppd == kScanner || ppd == kAll) k.push_back(kScanUnableText);
  if (ppd == kE49 || ppd == kAll) k.push_back(kE49Text);
  if (ppd == kOptional || ppd == kAll)
    k.insert(k.end(), std::begin(kOptionalTexts), std::end(kOptionalTexts));
  if (ppd == kService || ppd == kAll)
    k.insert(k.end(), std::begin(kServiceTexts), std::end(kServiceTexts));
  return k;
}

// Builds one PPD attribute line per keyword, each with its own newline so that the lines can be
// placed in a PPD as a block. An empty list gives an empty string, which is how kPlain becomes a
// PPD without reasons.
std::string reasonLines(const std::vector<std::string> &keywords) {
  std::string lines;
  for (const std::string &k : keywords)
    lines += "*cupsIPPReason " + k + "/Reason: \"\"\n";
  return lines;
}

// Filled by SetUpTestSuite and indexed by Ppd. Until then all entries are empty strings, so usePpd
// is of use only inside the ReasonsTest suite.
std::string gPpdPaths[kPpdCount];

// Hands the PPD over through the process environment, since determineStatus and isMessageAvailable
// take no path. The setting lasts until the next call or TearDown, and the overwrite flag of 1 is
// needed because the previous row usually left its own path there.
void usePpd(Ppd ppd) {
  // An unset variable cannot be imitated by setenv with the empty slot: that would leave PPD
  // present with an empty value, which is a different case.
  if (ppd == kUnset)
    unsetenv("PPD");
  else
    setenv("PPD", gPpdPaths[ppd].c_str(), 1);
}

// Turns a keyword pointer into text, so that EXPECT_EQ compares contents instead of addresses and
// a null result can be compared and printed. Quotes go around real keywords only, so an empty
// string shows as two quotes and cannot pass for a null.
std::string shown(const char *reason) {
  // The null test has to come first, because constructing a std::string from a null pointer is
  // undefined.
  return reason ? "\"" + std::string(reason) + "\"" : "no reason";
}

// One call of determineStatus with everything it depends on. Rows are filled by position, so the
// field order is part of the table's format. Names may repeat, since the trace adds the code, the
// kind and the PPD.
struct Case {
  const char *name;
  // 64 bits wide because the rows reach LLONG_MIN and LLONG_MAX, and because 10003 + 2^32 =
  // 4294977299 must arrive unshortened.
  long long code;
  // The rows use 0 to 3 and -1. Kind 0 gets no refinement. Kinds 2 and 3 have results of their
  // own: 64004 is a back cover only on 2, and 7500 is waste-full only on 3. Kind -1 is refined
  // like other non-zero kinds, as when 41301 becomes tray 2 size.
  int kind; // Model().deviceKind
  // Chosen to bring out one rule per row. Where a code should give nothing, kGeneric is the
  // stricter choice for listed codes, and for unlisted ones it shows the fallback.
  Ppd ppd;
  const char *expected; // keyword text; null: no reason
};

// Short names for the texts that many rows expect.
const char kJam[] = "media-jam-warning";
// On kinds other than 0, codes 41000, 41200 and 41300 keep this reason only if the PPD declares
// scan-unable. Code 60148 keeps it without that declaration.
const char kEmpty[] = "media-empty-warning";
// Code 12201 keeps this reason on the refined kinds too, while 41201 and 41301 exchange it there
// for the tray 1 and tray 2 size reasons.
const char kNoTray[] = "input-tray-missing-warning";
// Expected in two situations: as the fixed reason of codes such as 30035 and 50009, and as the
// fallback of 50000 to 50008 and 50010 when the PPD does not declare the more specific reason.
const char kSvc[] = "service-needed-warning";
// A null pointer, not an empty string; shown keeps the two apart.
const char *const kNone = nullptr;
// Adding this leaves the low 32 bits unchanged: 10003 + 2^32 cut to 32 bits is 10003 again. A
// lookup that narrowed the code would answer with the wait reason where the row expects none. The
// LL suffix is needed because shifting a 32-bit int by 32 is undefined.
const long long k2To32 = 1LL << 32;

// Rows do not depend on each other or on their order. Ranges are tested at both ends and often
// just outside: 40409 and 40412 are toner-missing, 40408 and 40413 are not. A neighbour expects
// null or the generic reason depending on its PPD. In the jam codes 65002 and 65003 are both tray
// 1, 65012 and 65013 both tray 4 and 65014 and 65015 both inside, but 65016 is a C jam while 65017
// is nothing, and 65006 matches no tray although 65004 does.
const Case kCases[] = {
    // First table. Its rows give their reason on every PPD; only the four
    // refinable reasons (jam, paper out, missing tray, generic) change on
    // kinds other than 0.
    {"document jam", 7004, 0, kPlain, "com.korvane.document-jam-report"},
    {"document jam", 70004, 1, kAll, "com.korvane.document-jam-report"},
    {"scan cover open", 7014, 0, kPlain, "com.korvane.scan-cover-open-report"},
    {"scan cover open", 70014, 2, kAll, "com.korvane.scan-cover-open-report"},
    {"machine hot", 7020, 0, kPlain, "com.korvane.machine-hot-warning"},
    {"machine hot", 70020, 3, kAll, "com.korvane.machine-hot-warning"},
    {"scan lock", 7100, 0, kPlain, "com.korvane.scan-lock-report"},
    {"scan lock", 70100, -1, kAll, "com.korvane.scan-lock-report"},
    {"comm error", 7200, 0, kPlain, "com.korvane.comm-report"},
    {"comm error", 70200, 1, kAll, "com.korvane.comm-report"},
    {"print unable", 7300, 0, kPlain, "com.korvane.print-unable-warning"},
    {"print unable", 70300, 2, kAll, "com.korvane.print-unable-warning"},
    {"scan unable", 7400, 0, kPlain, "com.korvane.scan-unable-report"},
    {"scan unable", 7420, 1, kAll, "com.korvane.scan-unable-report"},
    {"scan unable", 70400, 3, kAll, "com.korvane.scan-unable-report"},
    {"scan unable", 70420, -1, kPlain, "com.korvane.scan-unable-report"},
    {"scan unable", 70504, 2, kGeneric, "com.korvane.scan-unable-report"},
    {"init unable on kind 0", 7500, 0, kAll, "com.korvane.init-unable-warning"},
    {"init unable on kind 1", 7500, 1, kAll, "com.korvane.init-unable-warning"},
    {"init unable on kind 2", 7500, 2, kPlain, "com.korvane.init-unable-warning"},
    {"waste full on kind 3", 7500, 3, kPlain, "marker-waste-full-warning"},
    {"init unable on kind -1", 7500, -1, kGeneric, "com.korvane.init-unable-warning"},
    {"init unable on kind 0", 70500, 0, kPlain, "com.korvane.init-unable-warning"},
    {"init unable on kind 2", 70500, 2, kAll, "com.korvane.init-unable-warning"},
    {"waste full on kind 3", 70500, 3, kAll, "marker-waste-full-warning"},
    {"init unable on kind -1", 70500, -1, kPlain, "com.korvane.init-unable-warning"},
    {"printer lock", 7900, 0, kPlain, "com.korvane.printer-lock-report"},
    {"printer lock", 70900, 1, kAll, "com.korvane.printer-lock-report"},
    {"ready", 10001, 0, kAll, kNone},
    {"ready", 10001, 1, kAll, kNone},
    {"ready", 10001, 2, kGeneric, kNone},
    {"ready", 10001, 3, kAll, kNone},
    {"ready", 10001, -1, kGeneric, kNone},
    {"no reason", 10023, 0, kGeneric, kNone},
    {"no reason", 10023, 1, kGeneric, kNone},
    {"no reason", 10023, 2, kAll, kNone},
    {"no reason", 10023, 3, kGeneric, kNone},
    {"no reason", 10023, -1, kAll, kNone},
    {"no reason", 40000, 0, kAll, kNone},
    {"no reason", 40000, 1, kGeneric, kNone},
    {"no reason", 40000, 2, kGeneric, kNone},
    {"no reason", 40000, 3, kAll, kNone},
    {"no reason", 40000, -1, kGeneric, kNone},
    {"wait", 10003, 0, kPlain, "com.korvane.wait-report"},
    {"wait", 10003, 1, kAll, "com.korvane.wait-report"},
    {"toner low", 10006, 0, kPlain, "com.korvane.toner-low-report"},
    {"toner low", 10006, 2, kAll, "com.korvane.toner-low-report"},
    {"missing tray on kind 0", 12201, 0, kPlain, kNoTray},
    {"missing tray on kind 0", 41201, 0, kGeneric, kNoTray},
    {"missing tray on kind 0", 41301, 0, kPlain, kNoTray},
    {"missing tray kept by second table", 12201, 1, kPlain, kNoTray},
    {"missing tray kept by second table", 12201, 2, kGeneric, kNoTray},
    {"missing tray refined to tray 1 size", 41201, 1, kPlain, "com.korvane.tray1-size-warning"},
    {"missing tray refined to tray 1 size", 41201, 3, kGeneric, "com.korvane.tray1-size-warning"},
    {"missing tray refined to tray 2 size", 41301, -1, kPlain, "com.korvane.tray2-size-warning"},
    {"memory out", 30016, 0, kPlain, "com.korvane.memory-out-warning"},
    {"memory out", 30016, 1, kAll, "com.korvane.memory-out-warning"},
    {"service call", 30035, 0, kPlain, kSvc},
    {"service call", 40057, 1, kAll, kSvc},
    {"service call", 50030, 2, kAll, kSvc},
    {"service call", 60004, 3, kAll, kSvc},
    {"toner missing", 40010, 0, kPlain, "com.korvane.toner-missing-warning"},
    {"toner missing, range start", 40409, 1, kAll, "com.korvane.toner-missing-warning"},
    {"toner missing, range end", 40412, 0, kPlain, "com.korvane.toner-missing-warning"},
    {"below toner missing range", 40408, 0, kPlain, kNone},
    {"above toner missing range", 40413, 0, kGeneric, kGen},
    {"front cover", 40021, 0, kPlain, "com.korvane.frontcover-open-warning"},
    {"front cover", 40021, 2, kAll, "com.korvane.frontcover-open-warning"},
    {"jam 40022 on kind 0", 40022, 0, kPlain, kJam},
    {"jam 40022 on kind 0 with generic", 40022, 0, kGeneric, kJam},
    {"jam 40022 becomes generic", 40022, 2, kGeneric, kGen},
    {"jam 40022 stays jam without generic", 40022, 2, kPlain, kJam},
    {"jam 40022 becomes generic", 40022, 1, kAll, kGen},
    {"jam 40022 becomes generic", 40022, 3, kGeneric, kGen},
    {"jam 40022 stays jam without generic", 40022, -1, kPlain, kJam},
    {"jam 65001 on kind 0", 65001, 0, kPlain, kJam},
    {"jam 65001 refined to MP jam", 65001, 1, kGeneric, "com.korvane.MP-jam-warning"},
    {"jam 65002 on kind 0", 65002, 0, kGeneric, kJam},
    {"jam 65002 refined to tray 1 jam", 65002, 1, kPlain, "com.korvane.tray1-jam-warning"},
    {"jam 65004 on kind 0", 65004, 0, kPlain, kJam},
    {"jam 65004 refined to tray 2 jam", 65004, 2, kGeneric, "com.korvane.tray2-jam-warning"},
    {"jam 65008 on kind 0", 65008, 0, kPlain, kJam},
    {"jam 65008 refined to tray 3 jam", 65008, 3, kPlain, "com.korvane.tray3-jam-warning"},
    {"jam 65016 on kind 0", 65016, 0, kPlain, kJam},
    {"jam 65016 refined to C jam", 65016, 1, kPlain, "com.korvane.C-jam-warning"},
    {"jam 65016 refined to C jam", 65016, 2, kGeneric, "com.korvane.C-jam-warning"},
    {"jam 65032 on kind 0", 65032, 0, kGeneric, kJam},
    {"jam 65032 refined to rear jam", 65032, 2, kPlain, "com.korvane.rear-jam-warning"},
    {"jam 65064 on kind 0", 65064, 0, kPlain, kJam},
    {"jam 65064 refined to duplex jam", 65064, -1, kGeneric, "com.korvane.duplex-jam-warning"},
    {"toner out", 40038, 0, kPlain, "com.korvane.marker-supply-empty-warning"},
    {"toner out, range start", 40309, 1, kAll, "com.korvane.marker-supply-empty-warning"},
    {"toner out, range end", 40312, 0, kPlain, "com.korvane.marker-supply-empty-warning"},
    {"above toner out range", 40313, 0, kPlain, kNone},
    {"toner out", 45038, 2, kAll, "com.korvane.marker-supply-empty-warning"},
    {"duplex", 40121, 0, kPlain, "com.korvane.duplex-warning"},
    {"duplex", 40121, 1, kAll, "com.korvane.duplex-warning"},
    {"paper out on kind 0", 41000, 0, kPlain, kEmpty},
    {"paper out on kind 0", 41000, 0, kScanner, kEmpty},
    {"paper out kept with scanner", 41000, 1, kScanner, kEmpty},
    {"paper out becomes MP size", 41000, 1, kPlain, "com.korvane.MP-size-warning"},
    {"paper out becomes MP size", 41000, 1, kGeneric, "com.korvane.MP-size-warning"},
    {"paper out on kind 0", 41200, 0, kPlain, kEmpty},
    {"paper out kept with scanner", 41200, 2, kScanner, kEmpty},
    {"paper out becomes tray 1 size", 41200, 2, kGeneric, "com.korvane.tray1-size-warning"},
    {"paper out on kind 0", 41300, 0, kGeneric, kEmpty},
    {"paper out kept with scanner", 41300, 3, kAll, kEmpty},
    {"paper out becomes tray 2 size", 41300, -1, kPlain, "com.korvane.tray2-size-warning"},
    {"paper out on kind 0", 60148, 0, kPlain, kEmpty},
    {"paper out kept by second table", 60148, 1, kPlain, kEmpty},
    {"paper out kept by second table", 60148, 2, kGeneric, kEmpty},
    {"print", 60030, 0, kPlain, "com.korvane.print-warning"},
    {"print", 60030, 1, kAll, "com.korvane.print-warning"},
    {"size", 60142, 0, kPlain, "com.korvane.size-warning"},
    {"size", 70005, 2, kAll, "com.korvane.size-warning"},
    {"device", 60152, 0, kPlain, "com.korvane.device-report"},
    {"device", 60152, 3, kAll, "com.korvane.device-report"},
    {"regist", 60153, 0, kPlain, "com.korvane.regist-warning"},
    {"regist", 60153, -1, kAll, "com.korvane.regist-warning"},
    {"short paper", 60157, 0, kPlain, "com.korvane.short-paper-warning"},
    {"short paper", 60157, 1, kAll, "com.korvane.short-paper-warning"},
    {"small paper", 60158, 0, kPlain, "com.korvane.small-paper-warning"},
    {"small paper", 60158, 2, kAll, "com.korvane.small-paper-warning"},
    {"condensation", 60159, 0, kPlain, "com.korvane.condensation-warning"},
    {"condensation", 60159, 3, kAll, "com.korvane.condensation-warning"},
    {"storage", 60170, 0, kPlain, "com.korvane.storage-report"},
    {"storage", 60170, 1, kAll, "com.korvane.storage-report"},
    {"cover open", 64002, 0, kPlain, "cover-open-warning"},
    {"cover open", 64002, 2, kAll, "cover-open-warning"},
    {"cover open on kind 0", 64004, 0, kAll, "cover-open-warning"},
    {"cover open on kind 1", 64004, 1, kPlain, "cover-open-warning"},
    {"back cover on kind 2", 64004, 2, kPlain, "com.korvane.backcover-open-warning"},
    {"cover open on kind 3", 64004, 3, kAll, "cover-open-warning"},
    {"cover open on kind -1", 64004, -1, kPlain, "cover-open-warning"},
    {"journal full", 70001, 0, kPlain, "com.korvane.journal-full-report"},
    {"wrong paper", 70007, 1, kAll, "com.korvane.wrong-paper-report"},
    {"waste almost full", 70050, 0, kPlain, "marker-waste-almost-full-report"},
    {"high temperature", 70051, 2, kAll, "com.korvane.high-temperature-warning"},
    {"low temperature", 70052, 0, kPlain, "com.korvane.low-temperature-warning"},
    {"cartridge", 70053, 3, kAll, "com.korvane.cartridge-warning"},
    {"disc guide", 70054, 0, kPlain, "com.korvane.discguide-open-warning"},
    {"cartridge 2", 70055, -1, kAll, "com.korvane.cartridge-report"},
    {"cartridge 2", 70060, 0, kPlain, "com.korvane.cartridge-report"},
    {"version", 70056, 1, kAll, "com.korvane.version-report"},
    {"cartridge 3rd", 70057, 0, kPlain, "com.korvane.cartridge-3rd-report"},
    {"cartridge color", 70058, 2, kAll, "com.korvane.cartridge-color-warning"},
    {"cartridge starter", 70059, 0, kPlain, "com.korvane.cartridge-starter-warning"},
    {"cartridge old", 70061, 3, kAll, "com.korvane.cartridge-old-report"},
    {"E51", 70501, 0, kPlain, "com.korvane.E51-warning"},
    {"E52", 70502, -1, kAll, "com.korvane.E52-warning"},
    {"E54", 70503, 0, kPlain, "com.korvane.E54-warning"},

    // Second table: kinds other than 0 only.
    {"drum low, range start", 10205, 1, kPlain, "com.korvane.drum-low-report"},
    {"drum low, range end", 10208, 2, kAll, "com.korvane.drum-low-report"},
    {"drum low", 62003, 3, kPlain, "com.korvane.drum-low-report"},
    {"drum low not on kind 0", 10205, 0, kGeneric, kGen},
    {"drum low not on kind 0", 62003, 0, kPlain, kNone},
    {"below drum low range", 10204, 1, kPlain, kNone},
    {"toner low, range start", 10209, 1, kPlain, "com.korvane.toner-low-report"},
    {"toner low, range end", 10212, -1, kAll, "com.korvane.toner-low-report"},
    {"above toner low range", 10213, 1, kPlain, kNone},
    {"belt unit low", 10215, 1, kPlain, "com.korvane.beltunit-low-report"},
    {"belt unit low", 62120, 2, kAll, "com.korvane.beltunit-low-report"},
    {"drum out, range start", 10305, 1, kPlain, "com.korvane.drum-empty-report"},
    {"drum out, range end", 10308, 3, kAll, "com.korvane.drum-empty-report"},
    {"drum out", 62119, 1, kGeneric, "com.korvane.drum-empty-report"},
    {"belt unit out", 10315, 1, kPlain, "com.korvane.beltunit-empty-report"},
    {"belt unit out", 62117, -1, kAll, "com.korvane.beltunit-empty-report"},
    {"unit out", 10316, 2, kPlain, "com.korvane.unit-empty-report"},
    {"unit out", 62104, 1, kAll, "com.korvane.unit-empty-report"},
    {"output bin full", 15001, 1, kPlain, "output-area-full-warning"},
    {"output bin full", 15011, 2, kAll, "output-area-full-warning"},
    {"output bin full", 15021, 3, kPlain, "output-area-full-warning"},
    {"output bin full not on kind 0", 15001, 0, kPlain, kNone},
    {"optional output full", 15022, 1, kAll, "com.korvane.output-optional-full-warning"},
    {"overrun", 30017, -1, kPlain, "com.korvane.overrun-warning"},
    {"resolution, range start", 35040, 1, kPlain, "com.korvane.resolution-report"},
    {"resolution, range end", 35049, 2, kAll, "com.korvane.resolution-report"},
    {"below resolution range", 35039, 1, kGeneric, kGen},
    {"above resolution range", 35050, 1, kPlain, kNone},
    {"waste toner missing", 40026, 1, kPlain, "com.korvane.waste-toner-missing-warning"},
    {"waste full", 40141, 2, kPlain, "marker-waste-full-warning"},
    {"waste full", 60102, 1, kAll, "marker-waste-full-warning"},
    {"drum, range start", 40305, 1, kPlain, "com.korvane.drum-warning"},
    {"drum, range end", 40308, 3, kAll, "com.korvane.drum-warning"},
    {"below drum range", 40304, 1, kPlain, kNone},
    {"drum", 60156, 1, kPlain, "com.korvane.drum-warning"},
    {"belt unit missing", 40415, 2, kPlain, "com.korvane.beltunit-missing-warning"},
    {"belt unit missing", 60149, 1, kAll, "com.korvane.beltunit-missing-warning"},
    {"MP size, range start", 41001, 1, kPlain, "com.korvane.MP-size-warning"},
    {"MP size, range end", 41009, 2, kAll, "com.korvane.MP-size-warning"},
    {"above MP size range", 41010, 1, kPlain, kNone},
    {"manual size, range start", 41100, 1, kPlain, "com.korvane.manual-size-warning"},
    {"manual size, range end", 41199, -1, kAll, "com.korvane.manual-size-warning"},
    {"tray 1 size", 41202, 1, kPlain, "com.korvane.tray1-size-warning"},
    {"tray 1 size, range end", 41299, 3, kAll, "com.korvane.tray1-size-warning"},
    {"tray 1 size not on kind 0", 41202, 0, kPlain, kNone},
    {"tray 2 size", 41302, 2, kPlain, "com.korvane.tray2-size-warning"},
    {"tray 2 size, range end", 41399, 1, kAll, "com.korvane.tray2-size-warning"},
    {"tray 3 size, range start", 41400, 1, kPlain, "com.korvane.tray3-size-warning"},
    {"tray 3 size, range end", 41499, 2, kAll, "com.korvane.tray3-size-warning"},
    {"tray 4 size, range start", 41500, 3, kPlain, "com.korvane.tray4-size-warning"},
    {"tray 4 size, range end", 41599, 1, kAll, "com.korvane.tray4-size-warning"},
    {"above tray 4 size range", 41600, 1, kPlain, kNone},
    {"above tray 4 size range", 41600, 1, kGeneric, kGen},
    {"A1 jam", 42101, 1, kPlain, "com.korvane.A1-jam-warning"},
    {"A2 jam", 42102, 2, kAll, "com.korvane.A2-jam-warning"},
    {"B jam", 42103, 3, kPlain, "com.korvane.B-jam-warning"},
    {"C jam", 42104, -1, kAll, "com.korvane.C-jam-warning"},
    {"duplex jam", 42107, 1, kPlain, "com.korvane.duplex-jam-warning"},
    {"duplex jam", 44116, 2, kAll, "com.korvane.duplex-jam-warning"},
    {"MP jam", 44101, 1, kPlain, "com.korvane.MP-jam-warning"},
    {"rear jam", 44102, 3, kAll, "com.korvane.rear-jam-warning"},
    {"tray 1 jam", 44114, 1, kPlain, "com.korvane.tray1-jam-warning"},
    {"inside jam", 44115, 2, kAll, "com.korvane.inside-jam-warning"},
    {"service E55", 50000, 1, kService, "com.korvane.E55-warning"},
    {"service H61", 50001, 2, kService, "com.korvane.H61-warning"},
    {"service H63", 50002, 3, kService, "com.korvane.H63-warning"},
    {"service E50", 50003, 1, kService, "com.korvane.E50-warning"},
    {"service E51", 50004, -1, kService, "com.korvane.E51-warning"},
    {"service E52", 50005, 1, kAll, "com.korvane.E52-warning"},
    {"service E60", 50006, 2, kService, "com.korvane.E60-warning"},
    {"service calibrate", 50007, 1, kService, "com.korvane.calibrate-warning"},
    {"service unit cool", 50008, 3, kService, "com.korvane.unit-cool-warning"},
    {"service E55 undeclared", 50000, 1, kPlain, kSvc},
    {"service E50 undeclared", 50003, 1, kGeneric, kSvc},
    {"service unit cool undeclared", 50008, 2, kPlain, kSvc},
    {"service E50 not on kind 0", 50003, 0, kService, kNone},
    {"service E50 not on kind 0", 50003, 0, kAll, kGen},
    {"service call", 50009, 1, kAll, kSvc},
    {"unit hot on kind 2", 50010, 2, kPlain, "com.korvane.unit-hot-report"},
    {"unit hot on kind 2", 50010, 2, kE49, "com.korvane.unit-hot-report"},
    {"unit hot on kind 2", 50010, 2, kAll, "com.korvane.unit-hot-report"},
    {"unit hot with scanner", 50010, 1, kScanner, "com.korvane.unit-hot-report"},
    {"unit hot with scanner", 50010, 3, kAll, "com.korvane.unit-hot-report"},
    {"E49 without scanner", 50010, 1, kE49, "com.korvane.E49-warning"},
    {"E49 without scanner", 50010, -1, kE49, "com.korvane.E49-warning"},
    {"service call without E49", 50010, 1, kPlain, kSvc},
    {"service call without E49", 50010, 3, kGeneric, kSvc},
    {"unit hot not on kind 0", 50010, 0, kAll, kGen},
    {"unit hot not on kind 0", 50010, 0, kE49, kNone},
    {"unit", 50076, 1, kPlain, "com.korvane.unit-warning"},
    {"storage full declared", 60000, 1, kOptional, "com.korvane.storage-full-warning"},
    {"tray many without storage full", 60000, 2, kPlain, "com.korvane.tray-many-warning"},
    {"tray many without storage full", 60000, 3, kGeneric, "com.korvane.tray-many-warning"},
    {"inside hot", 60003, 1, kAll, "com.korvane.inside-hot-report"},
    {"drum dust declared", 60005, 1, kOptional, "com.korvane.drum-dust-warning"},
    {"drum without drum dust", 60005, -1, kPlain, "com.korvane.drum-warning"},
    {"drum dust not on kind 0", 60005, 0, kOptional, kNone},
    {"toner", 60009, 1, kPlain, "com.korvane.toner-warning"},
    {"toner", 60151, 2, kAll, "com.korvane.toner-warning"},
    {"back cover", 60021, 1, kPlain, "com.korvane.backcover-open-warning"},
    {"back cover", 60029, 3, kAll, "com.korvane.backcover-open-warning"},
    {"auto size", 60023, 1, kPlain, "com.korvane.auto-size-warning"},
    {"duplex tray missing", 60026, 2, kAll, "com.korvane.duplex-missing-warning"},
    {"duplex lever", 60027, 1, kPlain, "com.korvane.duplex-lever-warning"},
    {"belt missing", 60103, -1, kAll, "com.korvane.belt-missing-warning"},
    {"unit missing", 60104, 1, kPlain, "com.korvane.unit-missing-warning"},
    {"roller missing", 60112, 2, kAll, "com.korvane.roller-missing-warning"},
    {"output tray full", 60114, 3, kPlain, "com.korvane.output-tray-full-warning"},
    {"duplex", 60120, 1, kAll, "com.korvane.duplex-warning"},
    {"drum missing", 60122, 1, kPlain, "com.korvane.drum-missing-warning"},
    {"T1 size", 60131, 2, kAll, "com.korvane.T1-size-warning"},
    {"T2 size", 60132, 1, kPlain, "com.korvane.T2-size-warning"},
    {"cartridge", 60144, 3, kAll, "com.korvane.cartridge-warning"},
    {"tray 1 missing", 60146, 1, kPlain, "com.korvane.tray1-missing-warning"},
    {"tray 2 missing", 60147, -1, kAll, "com.korvane.tray2-missing-warning"},
    {"EL", 60150, 1, kPlain, "com.korvane.EL-warning"},
    {"drum empty", 60160, 2, kAll, "com.korvane.drum-empty-warning"},
    {"belt unit empty", 60161, 1, kPlain, "com.korvane.beltunit-empty-warning"},
    {"high temperature on kind 2", 60162, 2, kPlain, "com.korvane.high-temperature-warning"},
    {"high temperature on kind 2", 60162, 2, kGeneric, "com.korvane.high-temperature-warning"},
    {"generic instead of high temperature", 60162, 1, kGeneric, kGen},
    {"generic instead of high temperature", 60162, 3, kAll, kGen},
    {"nothing instead of high temperature", 60162, 1, kPlain, kNone},
    {"nothing instead of high temperature", 60162, -1, kScanner, kNone},
    {"high temperature not on kind 0", 60162, 0, kPlain, kNone},
    {"toner empty", 60163, 1, kAll, "com.korvane.toner-empty-warning"},
    {"log access, range start", 60164, 1, kPlain, "com.korvane.log-access-report"},
    {"log access, range end", 60167, 2, kAll, "com.korvane.log-access-report"},
    {"tray 3 missing", 60168, 1, kPlain, "com.korvane.tray3-missing-warning"},
    {"tray 4 missing", 60169, 3, kAll, "com.korvane.tray4-missing-warning"},
    {"tray ID 1 missing", 60171, 1, kPlain, "com.korvane.trayid1-missing-warning"},
    {"tray ID 2 missing", 60172, 2, kAll, "com.korvane.trayid2-missing-warning"},
    {"tray ID 3 missing", 60173, -1, kPlain, "com.korvane.trayid3-missing-warning"},
    {"tray ID 4 missing", 60174, 1, kAll, "com.korvane.trayid4-missing-warning"},
    {"wrong size, range start", 60175, 1, kPlain, "com.korvane.wrong-size-warning"},
    {"wrong size, range end", 60178, 2, kAll, "com.korvane.wrong-size-warning"},
    {"tray many", 60179, 1, kPlain, "com.korvane.tray-many-warning"},
    {"laser unit out", 62002, 3, kAll, "com.korvane.laser-unit-empty-report"},
    {"waste almost full", 62102, 1, kPlain, "marker-waste-almost-full-report"},
    {"belt out", 62103, 2, kAll, "opc-life-over-report"},
    {"kit out", 62105, 1, kPlain, "com.korvane.kit-empty-report"},
    {"kit 1 out", 62109, -1, kAll, "com.korvane.kit1-empty-report"},
    {"kit 2 out", 62110, 1, kPlain, "com.korvane.kit2-empty-report"},
    {"kit 3 out", 62111, 2, kAll, "com.korvane.kit3-empty-report"},
    {"kit 4 out", 62112, 3, kPlain, "com.korvane.kit4-empty-report"},
    {"kit MP out", 62116, 1, kAll, "com.korvane.kitmp-empty-report"},
    {"toner end", 62121, 1, kPlain, "com.korvane.toner-empty-report"},
    {"media low, range start", 62122, 2, kPlain, "media-low-report"},
    {"media low, range end", 62125, 1, kAll, "media-low-report"},
    {"media low not on kind 0", 62122, 0, kGeneric, kGen},
    {"above media low range", 62126, 1, kPlain, kNone},

    // Jam codes the second table does not list: the lowest bit does not
    // count for the tray and inside jams, and does for the others.
    {"65003 on kind 0", 65003, 0, kPlain, kNone},
    {"65003 on kind 0", 65003, 0, kGeneric, kGen},
    {"65003 is tray 1 jam", 65003, 1, kPlain, "com.korvane.tray1-jam-warning"},
    {"65003 is tray 1 jam", 65003, 2, kGeneric, "com.korvane.tray1-jam-warning"},
    {"65003 is tray 1 jam", 65003, 3, kAll, "com.korvane.tray1-jam-warning"},
    {"65003 is tray 1 jam", 65003, -1, kPlain, "com.korvane.tray1-jam-warning"},
    {"65005 is tray 2 jam", 65005, 1, kGeneric, "com.korvane.tray2-jam-warning"},
    {"65009 is tray 3 jam", 65009, -1, kPlain, "com.korvane.tray3-jam-warning"},
    {"65012 is tray 4 jam", 65012, 1, kPlain, "com.korvane.tray4-jam-warning"},
    {"65013 is tray 4 jam", 65013, 2, kGeneric, "com.korvane.tray4-jam-warning"},
    {"65012 not on kind 0", 65012, 0, kPlain, kNone},
    {"65014 is inside jam", 65014, 3, kPlain, "com.korvane.inside-jam-warning"},
    {"65015 is inside jam", 65015, 1, kGeneric, "com.korvane.inside-jam-warning"},
    {"65006 is no tray jam", 65006, 1, kPlain, kNone},
    {"65010 is no tray jam", 65010, 2, kGeneric, kGen},
    {"65017 is not C jam", 65017, 1, kPlain, kNone},
    {"65017 is not C jam", 65017, 1, kGeneric, kGen},
    {"65048 on kind 0", 65048, 0, kPlain, kNone},
    {"65048 is option jam", 65048, 3, kPlain, "com.korvane.option-jam-warning"},
    {"65049 is not option jam", 65049, 3, kPlain, kNone},
    {"65033 is not rear jam", 65033, 2, kGeneric, kGen},

    // Codes no row lists, and the whole 64-bit value.
    {"unlisted", 99999, 0, kGeneric, kGen},
    {"unlisted", 99999, 1, kPlain, kNone},
    {"unlisted", 99999, 2, kAll, kGen},
    {"wait plus 2^32", 10003 + k2To32, 0, kGeneric, kGen},
    {"wait plus 2^32", 10003 + k2To32, 0, kPlain, kNone},
    {"wait plus 2^32", 10003 + k2To32, 1, kPlain, kNone},
    {"ready plus 2^32 is no ready code", 10001 + k2To32, 1, kGeneric, kGen},
    {"toner out plus 2^32", 40038 + k2To32, 0, kPlain, kNone},
    {"jam 40022 plus 2^32", 40022 + k2To32, 2, kPlain, kNone},
    {"drum low plus 2^32", 10205 + k2To32, 1, kPlain, kNone},
    {"tray 1 jam plus 2^32", 65003 + k2To32, 1, kPlain, kNone},
    {"C jam plus 2^32", 65016 + k2To32, 1, kGeneric, kGen},
    {"service E50 plus 2^32", 50003 + k2To32, 1, kService, kNone},
    {"wait minus 2^32", 10003 - k2To32, 1, kPlain, kNone},
    {"negative", -1, 1, kGeneric, kGen},
    {"negative tray 1 jam", -65002, 1, kPlain, kNone},
    {"largest code", LLONG_MAX, 1, kPlain, kNone},
    {"smallest code", LLONG_MIN, 2, kGeneric, kGen},

    // No readable PPD: nothing is declared.
    {"unlisted without PPD", 99999, 1, kUnset, kNone},
    {"unlisted without PPD", 99999, 0, kMissing, kNone},
    {"unlisted without PPD", 99999, 2, kBroken, kNone},
    {"toner out without PPD", 40038, 1, kUnset, "com.korvane.marker-supply-empty-warning"},
    {"toner out without PPD", 40038, 0, kMissing, "com.korvane.marker-supply-empty-warning"},
    {"jam 40022 without PPD", 40022, 2, kUnset, kJam},
    {"paper out without PPD", 41000, 1, kMissing, "com.korvane.MP-size-warning"},
    {"paper out without PPD", 41200, 1, kBroken, "com.korvane.tray1-size-warning"},
    {"service E50 without PPD", 50003, 1, kUnset, kSvc},
    {"unit hot without PPD", 50010, 1, kMissing, kSvc},
    {"unit hot without PPD", 50010, 2, kUnset, "com.korvane.unit-hot-report"},
    {"tray many without PPD", 60000, 1, kUnset, "com.korvane.tray-many-warning"},
    {"drum without PPD", 60005, 3, kBroken, "com.korvane.drum-warning"},
    {"high temperature without PPD", 60162, 1, kMissing, kNone},
    {"65003 without PPD", 65003, 1, kUnset, "com.korvane.tray1-jam-warning"},
    {"waste full without PPD", 7500, 3, kMissing, "marker-waste-full-warning"},
};

// Keeps two lifetimes apart: the PPD files are written once for the suite and shared, while the
// status record and the PPD variable are put back around each test. A test must therefore not
// alter the shared files.
class ReasonsTest : public ::testing::Test {
protected:
  // Runs once, before the first test of the suite, and must fill every slot that usePpd may hand
  // out; only the one for kUnset stays empty.
  static void SetUpTestSuite() {
    // The directory is meant not to exist either, so opening the path fails. Nothing is created
    // here, and nothing has to be removed.
    gPpdPaths[kMissing] = "/nonexistent/korvane-reasons-test.ppd";
    // This file opens and reads normally, so the failure it provokes lies in parsing, unlike that
    // of kMissing.
    gPpdPaths[kBroken] = WriteTempFile("this is not a PPD\n", ".ppd");
    // Counts in int because a plain enum has no increment operator, and casts back for declaredBy.
    // The seven sets from kPlain to kAll each get a file; for kPlain the inserted block is empty.
    for (int p = kPlain; p < kPpdCount; p++)
      gPpdPaths[p] = WriteTempFile(FixturePpd(reasonLines(declaredBy(Ppd(p)))), ".ppd");
  }
  // Runs once after the last test of the suite, when no test needs the shared files any more.
  static void TearDownTestSuite() {
    // Starts at kBroken, not at kPlain where the loop above starts, because the broken PPD is a
    // temporary file as well. That makes eight files to delete.
    for (int p = kBroken; p < kPpdCount; p++)
      unlink(gPpdPaths[p].c_str());
  }
  // Keeps a test from starting with a device kind or other status left behind by tests that ran
  // earlier in the same process.
  void SetUp() override { ResetStatusRecord(); }
  // Googletest calls this even when an ASSERT has ended the test body early, so the environment
  // and the record are restored after a failure too.
  void TearDown() override {
    // The environment belongs to the whole process; a path left here would reach later tests and
    // point to a file that the suite then deletes.
    unsetenv("PPD");
    ResetStatusRecord();
  }
};

// Runs the whole table in one test. The check is an EXPECT, so a failing row is reported and the
// rows after it still run.
TEST_F(ReasonsTest, StatusCodes) {
  for (const Case &c : kCases) {
    // The trace lives for one pass of the loop and is printed only with a failure. It is what
    // identifies the row, because the failing source line is the same for all of them.
    SCOPED_TRACE(std::string(c.name) + ": code " + std::to_string(c.code) + ", kind " +
                 std::to_string(c.kind) + ", " + kPpdNames[c.ppd]);
    // Clears what the previous row may have left. It comes before the kind is set, so that the
    // reset cannot undo the value this row needs.
    ResetStatusRecord();
    // The kind is not an argument of determineStatus; it is passed through the shared model record
    // and so has to be in place before the call.
    Model().deviceKind = c.kind;
    // Needed in every row, including those with kUnset, since the path of the previous row would
    // otherwise still be in force.
    usePpd(c.ppd);
    // Both sides go through shown, so a null is compared as readable text. Code 40022 on kind 2,
    // for example, must give the quoted generic keyword with kGeneric and the quoted jam keyword
    // with kPlain.
    EXPECT_EQ(shown(determineStatus(c.code)), shown(c.expected));
  }
}

// The fixture PPDs declare what the cases assume, and only that.
TEST_F(ReasonsTest, FixturePpdsDeclareTheirReasons) {
  // kAll contains every keyword of the other sets, so probing with its list also finds a fixture
  // that declares too much, not just one that declares too little.
  std::vector<std::string> probes = declaredBy(kAll);
  // Starts at kUnset, so the unset, missing and broken PPDs are checked as well; their list is
  // empty and every probe must come back false. Ten sets times 14 probes make 140 checks.
  for (int p = kUnset; p < kPpdCount; p++) {
    usePpd(Ppd(p));
    std::vector<std::string> declared = declaredBy(Ppd(p));
    for (const std::string &k : probes) {
      SCOPED_TRACE(std::string(kPpdNames[p]) + ", " + k);
      // For an empty list find returns end at once, which gives the false that the sets without
      // declarations need.
      bool expected = std::find(declared.begin(), declared.end(), k) != declared.end();
      // Asks isMessageAvailable directly, without the tables in between. If this fails along with
      // rows of StatusCodes, the fixtures or the PPD lookup are the first place to look, not the
      // tables.
      EXPECT_EQ(isMessageAvailable(k.c_str()), expected);
    }
  }
}

// Every call reads the PPD as it is then: a queue whose PPD gains the
// generic reason turns the plain jam of 40022 into the generic reason.
TEST_F(ReasonsTest, PpdReadAtEveryCall) {
  // Uses a file of its own because the test rewrites it; changing one of the shared fixtures would
  // affect the other tests.
  std::string path = WriteTempFile(FixturePpd(""), ".ppd");
  // Set once and left alone. The path stays the same while the content changes, so a result
  // remembered per path would show up as a failure below.
  setenv("PPD", path.c_str(), 1);
  // Any kind but 0 would do for the rule, but not 0 itself: there 40022 stays a plain jam even
  // when the generic reason is declared.
  Model().deviceKind = 2;
  // The calls before the rewrite fix the starting point and also give any cached PPD the chance to
  // be filled, without which the later checks would prove little.
  EXPECT_EQ(shown(determineStatus(40022)), shown(kJam));
  EXPECT_EQ(shown(determineStatus(99999)), shown(kNone));
  // Mode w empties the existing file and keeps its name, so the PPD variable needs no change.
  FILE *f = fopen(path.c_str(), "w");
  // An ASSERT, because the writes that follow cannot work with a null stream.
  ASSERT_NE(f, nullptr);
  std::string text = FixturePpd(reasonLines({kGen}));
  fwrite(text.data(), 1, text.size(), f);
  // Closing flushes the buffered text to the file. It has to happen before the next
  // determineStatus, which might otherwise read an empty or half-written PPD.
  fclose(f);
  // Between the two pairs of checks neither the record nor the variable was touched, so the
  // changed answer can come only from the new file content. 40022 covers the refinement of a
  // listed reason, 99999 the fallback for an unlisted code.
  EXPECT_EQ(shown(determineStatus(40022)), shown(kGen));
  EXPECT_EQ(shown(determineStatus(99999)), shown(kGen));
  // This path is not in gPpdPaths, so TearDownTestSuite would not delete it.
  unlink(path.c_str());
}

// The two keywords that determineStatus never returns; the black-print
// check writes and probes them.
} // namespace
