#include "status/reasons.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <cups/ppd.h>

#include "status/record.h"
#include "status/jobppd.h"

// The text of a keyword is its identity: it is looked up in the PPD and printed in the "STATE:"
// lines, so a changed spelling no longer matches the queue's entry. It must hold no comma or
// blank, since noteReasons splits a line there. The ending counts as well: getDeviceStatus ends
// its report at once on a reason with neither "-error" nor "-warning" in it, while a "-warning"
// reason can hold the job.
const char kWasteFullMsg[] = "marker-waste-full-warning";
const char kWasteNearFullMsg[] = "marker-waste-almost-full-report";
const char kCoverOpenMsg[] = "cover-open-warning";
const char kMediaLowMsg[] = "media-low-report";
// One of the four coarse reasons that isRefinable lets the second stage replace. For kinds other
// than 0, getDeviceStatus also withdraws it after a fresh poll when the raster filter is the
// caller.
const char kPaperOutMsg[] = "media-empty-warning";
const char kPaperJamMsg[] = "media-jam-warning";
const char kBeltOutMsg[] = "opc-life-over-report";
const char kNoTrayMsg[] = "input-tray-missing-warning";
const char kOutputBinFullMsg[] = "output-area-full-warning";
const char kServiceCallMsg[] = "service-needed-warning";
// The fallback for a code that has no row, but only where the PPD declares it. getDeviceStatus
// does not hold the job on it, although it ends in "-warning".
const char kGenericMsg[] = "com.korvane.generic-warning";
const char kTonerLowMsg[] = "com.korvane.toner-low-report";
// Together with kTonerMissMsg this gets a branch of its own in getDeviceStatus, where some models
// may go on printing in black instead of being held.
const char kTonerOutMsg[] = "com.korvane.marker-supply-empty-warning";
const char kDrumLowMsg[] = "com.korvane.drum-low-report";
// Given for code 10003. As a "-report" reason it is added and left standing when the report ends,
// so the next report that starts with a poll withdraws it.
const char kWaitMsg[] = "com.korvane.wait-report";
const char kDeviceMsg[] = "com.korvane.device-report";
const char kResolutionMsg[] = "com.korvane.resolution-report";
const char kInsideHotMsg[] = "com.korvane.inside-hot-report";
const char kUnitHotMsg[] = "com.korvane.unit-hot-report";
const char kLserUnitOutMsg[] = "com.korvane.laser-unit-empty-report";
const char kUnitOutMsg[] = "com.korvane.unit-empty-report";
const char kKitOutMsg[] = "com.korvane.kit-empty-report";
const char kKit1OutMsg[] = "com.korvane.kit1-empty-report";
const char kKit2OutMsg[] = "com.korvane.kit2-empty-report";
const char kKit3OutMsg[] = "com.korvane.kit3-empty-report";
const char kKit4OutMsg[] = "com.korvane.kit4-empty-report";
const char kKitMPOutMsg[] = "com.korvane.kitmp-empty-report";
const char kBeltUnitLowMsg[] = "com.korvane.beltunit-low-report";
const char kBeltUnitOutMsg[] = "com.korvane.beltunit-empty-report";
// No table yields this keyword or the next one. getDeviceStatus tests whether this one is declared
// and then withdraws both.
const char kBlackPrintMsg[] = "com.korvane.print-black-report";
const char kNoBlackPrintMsg[] = "com.korvane.print-noblack-warning";
const char kNoDXTrayMsg[] = "com.korvane.duplex-missing-warning";
const char kMemoryOutMsg[] = "com.korvane.memory-out-warning";
const char kOverrunMsg[] = "com.korvane.overrun-warning";
const char kA1JamMsg[] = "com.korvane.A1-jam-warning";
const char kA2JamMsg[] = "com.korvane.A2-jam-warning";
const char kBJamMsg[] = "com.korvane.B-jam-warning";
const char kCJamMsg[] = "com.korvane.C-jam-warning";
const char kCalibrateMsg[] = "com.korvane.calibrate-warning";
const char kUnitCoolMsg[] = "com.korvane.unit-cool-warning";
const char kTrayManyMsg[] = "com.korvane.tray-many-warning";
const char kDrumMsg[] = "com.korvane.drum-warning";
const char kDrumDustMsg[] = "com.korvane.drum-dust-warning";
// Differs from kDrumOutMsg only in its ending, and so in its effect: code 60160 gives this one and
// can hold the job, 10305 gives the other and cannot. kTonerEndMsg and kTonerEnd2Msg form the same
// kind of pair.
const char kDrumOut2Msg[] = "com.korvane.drum-empty-warning";
const char kTonerMsg[] = "com.korvane.toner-warning";
const char kTonerEndMsg[] = "com.korvane.toner-empty-report";
const char kTonerEnd2Msg[] = "com.korvane.toner-empty-warning";
const char kCartridgeMsg[] = "com.korvane.cartridge-warning";
const char kCartridge2Msg[] = "com.korvane.cartridge-report";
const char kCartridge3Msg[] = "com.korvane.cartridge-3rd-report";
const char kCartridgeOldMsg[] = "com.korvane.cartridge-old-report";
const char kCartridgeColorMsg[] = "com.korvane.cartridge-color-warning";
const char kCartridgeStrMsg[] = "com.korvane.cartridge-starter-warning";
const char kVersionMsg[] = "com.korvane.version-report";
const char kPrintMsg[] = "com.korvane.print-warning";
const char kWasteMissMsg[] = "com.korvane.waste-toner-missing-warning";
const char kBeltMissMsg[] = "com.korvane.belt-missing-warning";
const char kUnitMissMsg[] = "com.korvane.unit-missing-warning";
const char kUnitMsg[] = "com.korvane.unit-warning";
const char kBeltUnitMissMsg[] = "com.korvane.beltunit-missing-warning";
const char kBeltUnitOut2Msg[] = "com.korvane.beltunit-empty-warning";
const char kRollerMissMsg[] = "com.korvane.roller-missing-warning";
const char kDrumMissMsg[] = "com.korvane.drum-missing-warning";
const char kDrumOutMsg[] = "com.korvane.drum-empty-report";
const char kOutputTrayMsg[] = "com.korvane.output-tray-full-warning";
const char kDuplexMsg[] = "com.korvane.duplex-warning";
const char kSizeMsg[] = "com.korvane.size-warning";
const char kT1SizeMsg[] = "com.korvane.T1-size-warning";
const char kT2SizeMsg[] = "com.korvane.T2-size-warning";
const char kMPSizeMsg[] = "com.korvane.MP-size-warning";
const char kManualSizeMsg[] = "com.korvane.manual-size-warning";
const char kTray1SizeMsg[] = "com.korvane.tray1-size-warning";
const char kTray2SizeMsg[] = "com.korvane.tray2-size-warning";
const char kTray3SizeMsg[] = "com.korvane.tray3-size-warning";
const char kTray4SizeMsg[] = "com.korvane.tray4-size-warning";
const char kWrongSizeMsg[] = "com.korvane.wrong-size-warning";
const char kOptionalOutputFullMsg[] = "com.korvane.output-optional-full-warning";
const char kAutoSizeMsg[] = "com.korvane.auto-size-warning";
const char kTonerMissMsg[] = "com.korvane.toner-missing-warning";
const char kTray1MissMsg[] = "com.korvane.tray1-missing-warning";
const char kTray2MissMsg[] = "com.korvane.tray2-missing-warning";
const char kTray3MissMsg[] = "com.korvane.tray3-missing-warning";
const char kTray4MissMsg[] = "com.korvane.tray4-missing-warning";
const char kTrayID1MissMsg[] = "com.korvane.trayid1-missing-warning";
const char kTrayID2MissMsg[] = "com.korvane.trayid2-missing-warning";
const char kTrayID3MissMsg[] = "com.korvane.trayid3-missing-warning";
const char kTrayID4MissMsg[] = "com.korvane.trayid4-missing-warning";
const char kELMsg[] = "com.korvane.EL-warning";
const char kRegistMsg[] = "com.korvane.regist-warning";
const char kBackCoverMsg[] = "com.korvane.backcover-open-warning";
const char kFrontCoverMsg[] = "com.korvane.frontcover-open-warning";
const char kDiscGuideMsg[] = "com.korvane.discguide-open-warning";
const char kMPJamMsg[] = "com.korvane.MP-jam-warning";
const char kTray1JamMsg[] = "com.korvane.tray1-jam-warning";
const char kTray2JamMsg[] = "com.korvane.tray2-jam-warning";
const char kTray3JamMsg[] = "com.korvane.tray3-jam-warning";
const char kTray4JamMsg[] = "com.korvane.tray4-jam-warning";
const char kInsideJamMsg[] = "com.korvane.inside-jam-warning";
const char kRearJamMsg[] = "com.korvane.rear-jam-warning";
const char kDuplexJamMsg[] = "com.korvane.duplex-jam-warning";
const char kDuplexLeverMsg[] = "com.korvane.duplex-lever-warning";
const char kOptionJamMsg[] = "com.korvane.option-jam-warning";
const char kMachineHotMsg[] = "com.korvane.machine-hot-warning";
const char kPrintUnableMsg[] = "com.korvane.print-unable-warning";
const char kInitUnableMsg[] = "com.korvane.init-unable-warning";
const char kShortPaperMsg[] = "com.korvane.short-paper-warning";
const char kSmallPaperMsg[] = "com.korvane.small-paper-warning";
const char kCondensationMsg[] = "com.korvane.condensation-warning";
const char kHighTemperMsg[] = "com.korvane.high-temperature-warning";
const char kLowTemperMsg[] = "com.korvane.low-temperature-warning";
const char kStorageFullMsg[] = "com.korvane.storage-full-warning";
const char kE49Msg[] = "com.korvane.E49-warning";
const char kE50Msg[] = "com.korvane.E50-warning";
const char kE51Msg[] = "com.korvane.E51-warning";
const char kE52Msg[] = "com.korvane.E52-warning";
const char kE54Msg[] = "com.korvane.E54-warning";
const char kE55Msg[] = "com.korvane.E55-warning";
const char kE60Msg[] = "com.korvane.E60-warning";
const char kH61Msg[] = "com.korvane.H61-warning";
const char kH63Msg[] = "com.korvane.H63-warning";
const char kLogAccessMsg[] = "com.korvane.log-access-report";
const char kStorageMsg[] = "com.korvane.storage-report";
const char kJournalFullMsg[] = "com.korvane.journal-full-report";
const char kDocumentJamMsg[] = "com.korvane.document-jam-report";
const char kWrongPaperMsg[] = "com.korvane.wrong-paper-report";
const char kScanCoverOpenMsg[] = "com.korvane.scan-cover-open-report";
const char kScanLockMsg[] = "com.korvane.scan-lock-report";
// Also serves as a marker: pickOutcome takes its presence in the PPD as the sign of a device with
// a scanner. Declaring it for a queue therefore changes the outcome of codes such as 41000 and
// 50010.
const char kScanUnableMsg[] = "com.korvane.scan-unable-report";
const char kCommErrorMsg[] = "com.korvane.comm-report";
const char kPrinterLockMsg[] = "com.korvane.printer-lock-report";

// Indexed by code - 50000, so the order is part of the meaning: 50003 is entry 3, kE50Msg, and
// 50008 is the last, kUnitCoolMsg. The size has to match the row 50000 to 50008 in kSecondTable;
// widening that row alone would read past the end.
const char *const kServiceCallMsgTable[9] = {
    kE55Msg, kH61Msg, kH63Msg, kE50Msg, kE51Msg, kE52Msg, kE60Msg, kCalibrateMsg, kUnitCoolMsg,
};

namespace {

// How a table row picks its outcome.
enum Pick {
  kFixed,        // `reason` (null: no reason)
  kOnKind3,      // `reason` on device kind 3, else `other`
  kOnKind2,      // `reason` on device kind 2, else `other`
  kWithScanner,  // `reason` when kScanUnableMsg is declared (a device with a scanner), else `other`
  kWhenDeclared, // `reason` when it is declared, else `other`
  kServiceEntry, // kServiceCallMsgTable[code - 50000] when declared, else `other`
  kUnitHot,      // `reason` on kind 2 or with a scanner; else `other` when declared;
                 // else kServiceCallMsg
  kHighTemper,   // `reason` on kind 2; else kGenericMsg when declared; else no reason
};

// Codes first to last (inclusive) give the row's outcome.
struct ReasonRow {
  long long first, last;
  const char *reason;
  // The defaults let a row of three values stand for a fixed outcome.
  Pick pick = kFixed;
  // Returned without a null check, so a row whose pick falls back on it must set it. The
  // kHighTemper row leaves it null because that pick falls back on kGenericMsg instead.
  const char *other = nullptr;
};

} // namespace

// First table, for every device kind. One row per code or code range, in
// the order of the reason table's lines.
static const ReasonRow kFirstTable[] = {
    {7004, 7004, kDocumentJamMsg},
    {70004, 70004, kDocumentJamMsg},
    {7014, 7014, kScanCoverOpenMsg},
    {70014, 70014, kScanCoverOpenMsg},
    {7020, 7020, kMachineHotMsg},
    {70020, 70020, kMachineHotMsg},
    {7100, 7100, kScanLockMsg},
    {70100, 70100, kScanLockMsg},
    {7200, 7200, kCommErrorMsg},
    {70200, 70200, kCommErrorMsg},
    {7300, 7300, kPrintUnableMsg},
    {70300, 70300, kPrintUnableMsg},
    {7400, 7400, kScanUnableMsg},
    {7420, 7420, kScanUnableMsg},
    {70400, 70400, kScanUnableMsg},
    {70420, 70420, kScanUnableMsg},
    {70504, 70504, kScanUnableMsg},
    {7500, 7500, kWasteFullMsg, kOnKind3, kInitUnableMsg},
    {70500, 70500, kWasteFullMsg, kOnKind3, kInitUnableMsg},
    {7900, 7900, kPrinterLockMsg},
    {70900, 70900, kPrinterLockMsg},
    {10001, 10001, nullptr},
    {10023, 10023, nullptr},
    {40000, 40000, nullptr},
    {10003, 10003, kWaitMsg},
    {10006, 10006, kTonerLowMsg},
    {12201, 12201, kNoTrayMsg},
    {41201, 41201, kNoTrayMsg},
    {41301, 41301, kNoTrayMsg},
    {30016, 30016, kMemoryOutMsg},
    {30035, 30035, kServiceCallMsg},
    {40057, 40057, kServiceCallMsg},
    {50030, 50030, kServiceCallMsg},
    {60004, 60004, kServiceCallMsg},
    {40010, 40010, kTonerMissMsg},
    {40409, 40412, kTonerMissMsg},
    {40021, 40021, kFrontCoverMsg},
    {40022, 40022, kPaperJamMsg},
    {65001, 65001, kPaperJamMsg},
    {65002, 65002, kPaperJamMsg},
    {65004, 65004, kPaperJamMsg},
    {65008, 65008, kPaperJamMsg},
    {65016, 65016, kPaperJamMsg},
    {65032, 65032, kPaperJamMsg},
    {65064, 65064, kPaperJamMsg},
    {40038, 40038, kTonerOutMsg},
    {40309, 40312, kTonerOutMsg},
    {45038, 45038, kTonerOutMsg},
    {40121, 40121, kDuplexMsg},
    {41000, 41000, kPaperOutMsg},
    {41200, 41200, kPaperOutMsg},
    {41300, 41300, kPaperOutMsg},
    {60148, 60148, kPaperOutMsg},
    {60030, 60030, kPrintMsg},
    {60142, 60142, kSizeMsg},
    {70005, 70005, kSizeMsg},
    {60152, 60152, kDeviceMsg},
    {60153, 60153, kRegistMsg},
    {60157, 60157, kShortPaperMsg},
    {60158, 60158, kSmallPaperMsg},
    {60159, 60159, kCondensationMsg},
    {60170, 60170, kStorageMsg},
    {64002, 64002, kCoverOpenMsg},
    {64004, 64004, kBackCoverMsg, kOnKind2, kCoverOpenMsg},
    {70001, 70001, kJournalFullMsg},
    {70007, 70007, kWrongPaperMsg},
    {70050, 70050, kWasteNearFullMsg},
    {70051, 70051, kHighTemperMsg},
    {70052, 70052, kLowTemperMsg},
    {70053, 70053, kCartridgeMsg},
    {70054, 70054, kDiscGuideMsg},
    {70055, 70055, kCartridge2Msg},
    {70060, 70060, kCartridge2Msg},
    {70056, 70056, kVersionMsg},
    {70057, 70057, kCartridge3Msg},
    {70058, 70058, kCartridgeColorMsg},
    {70059, 70059, kCartridgeStrMsg},
    {70061, 70061, kCartridgeOldMsg},
    {70501, 70501, kE51Msg},
    {70502, 70502, kE52Msg},
    {70503, 70503, kE54Msg},
};

// Second table, for every device kind but 0 when the first gave no reason
// or one of the four reasons that it refines.
static const ReasonRow kSecondTable[] = {
    {10001, 10001, nullptr},
    {10023, 10023, nullptr},
    {40000, 40000, nullptr},
    {10205, 10208, kDrumLowMsg},
    {62003, 62003, kDrumLowMsg},
    {10209, 10212, kTonerLowMsg},
    {10215, 10215, kBeltUnitLowMsg},
    {62120, 62120, kBeltUnitLowMsg},
    {10305, 10308, kDrumOutMsg},
    {62119, 62119, kDrumOutMsg},
    {10315, 10315, kBeltUnitOutMsg},
    {62117, 62117, kBeltUnitOutMsg},
    {10316, 10316, kUnitOutMsg},
    {62104, 62104, kUnitOutMsg},
    {12201, 12201, kNoTrayMsg},
    {15001, 15001, kOutputBinFullMsg},
    {15011, 15011, kOutputBinFullMsg},
    {15021, 15021, kOutputBinFullMsg},
    {15022, 15022, kOptionalOutputFullMsg},
    {30017, 30017, kOverrunMsg},
    {35040, 35049, kResolutionMsg},
    {40026, 40026, kWasteMissMsg},
    {40141, 40141, kWasteFullMsg},
    {60102, 60102, kWasteFullMsg},
    {40305, 40308, kDrumMsg},
    {60156, 60156, kDrumMsg},
    {40415, 40415, kBeltUnitMissMsg},
    {60149, 60149, kBeltUnitMissMsg},
    {41000, 41000, kPaperOutMsg, kWithScanner, kMPSizeMsg},
    {41001, 41009, kMPSizeMsg},
    {41100, 41199, kManualSizeMsg},
    {41200, 41200, kPaperOutMsg, kWithScanner, kTray1SizeMsg},
    {41201, 41299, kTray1SizeMsg},
    {41300, 41300, kPaperOutMsg, kWithScanner, kTray2SizeMsg},
    {41301, 41399, kTray2SizeMsg},
    {41400, 41499, kTray3SizeMsg},
    {41500, 41599, kTray4SizeMsg},
    {42101, 42101, kA1JamMsg},
    {42102, 42102, kA2JamMsg},
    {42103, 42103, kBJamMsg},
    {42104, 42104, kCJamMsg},
    {42107, 42107, kDuplexJamMsg},
    {44116, 44116, kDuplexJamMsg},
    {44101, 44101, kMPJamMsg},
    {65001, 65001, kMPJamMsg},
    {44102, 44102, kRearJamMsg},
    {44114, 44114, kTray1JamMsg},
    {44115, 44115, kInsideJamMsg},
    {50000, 50008, nullptr, kServiceEntry, kServiceCallMsg},
    {50009, 50009, kServiceCallMsg},
    {50010, 50010, kUnitHotMsg, kUnitHot, kE49Msg},
    {50076, 50076, kUnitMsg},
    {60000, 60000, kStorageFullMsg, kWhenDeclared, kTrayManyMsg},
    {60003, 60003, kInsideHotMsg},
    {60005, 60005, kDrumDustMsg, kWhenDeclared, kDrumMsg},
    {60009, 60009, kTonerMsg},
    {60151, 60151, kTonerMsg},
    {60021, 60021, kBackCoverMsg},
    {60029, 60029, kBackCoverMsg},
    {60023, 60023, kAutoSizeMsg},
    {60026, 60026, kNoDXTrayMsg},
    {60027, 60027, kDuplexLeverMsg},
    {60103, 60103, kBeltMissMsg},
    {60104, 60104, kUnitMissMsg},
    {60112, 60112, kRollerMissMsg},
    {60114, 60114, kOutputTrayMsg},
    {60120, 60120, kDuplexMsg},
    {60122, 60122, kDrumMissMsg},
    {60131, 60131, kT1SizeMsg},
    {60132, 60132, kT2SizeMsg},
    {60144, 60144, kCartridgeMsg},
    {60146, 60146, kTray1MissMsg},
    {60147, 60147, kTray2MissMsg},
    {60148, 60148, kPaperOutMsg},
    {60150, 60150, kELMsg},
    {60160, 60160, kDrumOut2Msg},
    {60161, 60161, kBeltUnitOut2Msg},
    {60162, 60162, kHighTemperMsg, kHighTemper},
    {60163, 60163, kTonerEnd2Msg},
    {60164, 60167, kLogAccessMsg},
    {60168, 60168, kTray3MissMsg},
    {60169, 60169, kTray4MissMsg},
    {60171, 60171, kTrayID1MissMsg},
    {60172, 60172, kTrayID2MissMsg},
    {60173, 60173, kTrayID3MissMsg},
    {60174, 60174, kTrayID4MissMsg},
    {60175, 60178, kWrongSizeMsg},
    {60179, 60179, kTrayManyMsg},
    {62002, 62002, kLserUnitOutMsg},
    {62102, 62102, kWasteNearFullMsg},
    {62103, 62103, kBeltOutMsg},
    {62105, 62105, kKitOutMsg},
    {62109, 62109, kKit1OutMsg},
    {62110, 62110, kKit2OutMsg},
    {62111, 62111, kKit3OutMsg},
    {62112, 62112, kKit4OutMsg},
    {62116, 62116, kKitMPOutMsg},
    {62121, 62121, kTonerEndMsg},
    {62122, 62125, kMediaLowMsg},
};

// Jams of codes the second table does not list, matched with the code's
// lowest bit cleared (65003 is the tray 1 jam like 65002).
static const ReasonRow kTrayJamTable[] = {
    {65002, 65002, kTray1JamMsg}, {65004, 65004, kTray2JamMsg},  {65008, 65008, kTray3JamMsg},
    {65012, 65012, kTray4JamMsg}, {65014, 65014, kInsideJamMsg},
};

// Then these, matched with the code as it is.
static const ReasonRow kOtherJamTable[] = {
    {65016, 65016, kCJamMsg},
    {65032, 65032, kRearJamMsg},
    {65048, 65048, kOptionJamMsg},
    {65064, 65064, kDuplexJamMsg},
};

// Returns the row and not its reason, because the two kinds of null differ: 10001 has a row whose
// reason is null and means "nothing to report", while a code without a row goes on to the next
// table or to the generic reason. The first match wins; the ranges within a table do not overlap
// now, and a new row that overlapped an earlier one would be hidden by it. N comes from the array
// itself, so the tables need no end marker.
template <size_t N> static const ReasonRow *findRow(const ReasonRow (&rows)[N], long long code) {
  for (const ReasonRow &row : rows)
    if (code >= row.first && code <= row.last) return &row;
  return nullptr;
}

// Keeps an undeclared generic reason from being chosen: on such a queue an unlisted code ends as
// null, and getDeviceStatus closes its report without a message.
static const char *genericOrNone() {
  return isMessageAvailable(kGenericMsg) ? kGenericMsg : nullptr;
}

// Gives the outcome of a row that findRow matched for this same code; kServiceEntry relies on that
// for its index. The result can be null, and it need not be declared in the PPD: a fixed reason is
// returned untested, and getDeviceStatus tests it before adding it.
static const char *pickOutcome(const ReasonRow &row, long long code, int kind) {
  switch (row.pick) {
  case kFixed:
    return row.reason;
  case kOnKind3:
    // For 7500, kind 3 gets kWasteFullMsg, and the other kinds, the unknown -1 included, get
    // kInitUnableMsg. Neither is refinable, so the first stage settles the code.
    return kind == 3 ? row.reason : row.other;
  case kOnKind2:
    return kind == 2 ? row.reason : row.other;
  case kWithScanner:
    // With a scanner 41200 stays kPaperOutMsg, as the first stage had it; without one it becomes
    // kTray1SizeMsg.
    return isMessageAvailable(kScanUnableMsg) ? row.reason : row.other;
  case kWhenDeclared:
    // For 60000 this is kStorageFullMsg where declared, else kTrayManyMsg, which is not tested
    // itself.
    return isMessageAvailable(row.reason) ? row.reason : row.other;
  case kServiceEntry: {
    // The index stays within 0 to 8 because the row covers 50000 to 50008: 50007 gives entry 7,
    // kCalibrateMsg, or kServiceCallMsg if the PPD lacks it.
    const char *entry = kServiceCallMsgTable[code - row.first];
    return isMessageAvailable(entry) ? entry : row.other;
  }
  case kUnitHot:
    // The kind is tested first, which spares a colour laser the reading of the PPD.
    if (kind == 2 || isMessageAvailable(kScanUnableMsg)) return row.reason;
    return isMessageAvailable(row.other) ? row.other : kServiceCallMsg;
  case kHighTemper:
    // For 60162 on other kinds the result is kGenericMsg or null, and that null is final:
    // determineStatus returns it without trying the jam tables.
    return kind == 2 ? row.reason : genericOrNone();
  }
  return nullptr;
}

// The reasons that the second stage may replace with a more precise one.
static bool isRefinable(const char *reason) {
  // kGenericMsg has to be in this list: with it declared, a code found only in the second table,
  // such as 62105, leaves the first stage as kGenericMsg and would never reach kKitOutMsg. The
  // argument must not be null, since it goes straight to strcmp.
  for (const char *generic : {kGenericMsg, kPaperJamMsg, kPaperOutMsg, kNoTrayMsg})
    if (strcmp(reason, generic) == 0) return true;
  return false;
}

// Null means that there is nothing to report. Example for kind 1 and code 65003: the first table
// has no row, so the first stage gives kGenericMsg or null; the second table has none either; with
// the lowest bit cleared the code is 65002, and the result is kTray1JamMsg.
const char *determineStatus(long long code) {
  const int kind = Model().deviceKind;
  const ReasonRow *row = findRow(kFirstTable, code);
  const char *first = row ? pickOutcome(*row, code, kind) : genericOrNone();
  // Kind 0 keeps the coarse reason: 41201 stays kNoTrayMsg here, while a laser goes on and gets
  // kTray1SizeMsg.
  if (kind == 0) return first;
  // A null goes on as well, because it may only mean that the code has no row and kGenericMsg is
  // not declared.
  if (first && !isRefinable(first)) return first;

  // A row found here is final even when its reason is null. That is why this table repeats 10001,
  // 10023 and 40000: without those rows a ready device would reach the last line and be given
  // kGenericMsg. In the same way the repeated 12201 keeps kNoTrayMsg.
  if ((row = findRow(kSecondTable, code))) return pickOutcome(*row, code, kind);
  // Only even codes can match, so an odd one in kTrayJamTable would never be found. The reason is
  // taken directly, here and in the next step, without pickOutcome: rows of both jam tables have
  // to be fixed ones.
  if ((row = findRow(kTrayJamTable, code & ~1LL))) return row->reason;
  if ((row = findRow(kOtherJamTable, code))) return row->reason;
  // Reached by codes that no later table lists. 40022 came out of the first stage as kPaperJamMsg;
  // it becomes kGenericMsg where that is declared and stays kPaperJamMsg otherwise.
  return isMessageAvailable(kGenericMsg) ? kGenericMsg : first;
}

bool isMessageAvailable(const char *keyword) {
  if (!keyword) return false;
  JobPpdRef ref;
  return ref.get() && ppdFindAttr(ref.get(), "cupsIPPReason", keyword) != nullptr;
}
