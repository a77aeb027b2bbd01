// The PPDs of ppd/, read with libcups as the filter and the scheduler read
// them: the entries the filter looks up, the job options it reads, the page
// sizes, the raster that the PPDs set up for cups-filters (which the filter
// must accept), and the status reasons they declare, whose messages the
// sample command filter bundle in bundle/ must hold.
#include <gtest/gtest.h>

#include <cups/ppd.h>
#include <cups/raster.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/language.h"
#include "platform/strings.h"
#include "printer/printer.h"
#include "status/channel.h"
#include "status/reasons.h"
#include "status/record.h"
#include "status/resources.h"
#include "testutil.h"

using namespace kvtest;

namespace {

struct PpdCloser {
  void operator()(ppd_file_t *p) const { ppdClose(p); }
};
using Ppd = std::unique_ptr<ppd_file_t, PpdCloser>;

Ppd openPpd(const std::string &path) {
  return Ppd(ppdOpenFile(path.c_str()));
}

std::string attrValue(ppd_file_t *ppd, const char *name) {
  ppd_attr_t *a = ppdFindAttr(ppd, name, nullptr);
  return a && a->value ? a->value : "";
}

std::set<std::string> choices(ppd_option_t *o) {
  std::set<std::string> s;
  for (int i = 0; o && i < o->num_choices; i++)
    s.insert(o->choices[i].choice);
  return s;
}

// Ink is the ink family of device kind 0, SInk the "SInk" ink family of
// device kind 3; both print borderless sizes.
enum class Family { MonoLaser, ColorLaser, Ink, SInk };

bool inkFamily(Family f) {
  return f == Family::Ink || f == Family::SInk;
}

struct Model {
  const char *file;
  int modelNumber;
  int deviceKind;         // as the status channel derives it from the PPD
  const char *modelKey;   // its group in the sample bundle's StatusMessage.plist
  const char *colorSpace; // *DefaultColorSpace
  Family family;
  std::set<std::string> monoColor; // KVMonoColor choices
  const char *monoColorDefault;
  std::set<std::string> mediaTypes;
  std::vector<unsigned> dpis; // *Resolution choices, "<n>dpi"
  bool duplex;
  std::vector<std::string> sizes; // must all be offered; ".Fullbleed" ones borderless
};

const std::vector<std::string> kLaserSizes = {
    "A4",    "Letter", "Legal",      "Executive", "A5",        "A6",      "EnvDL",
    "EnvC5", "Env10",  "EnvMonarch", "Folio",     "195x270mm", "Postcard"};
const std::vector<std::string> kInkSizes = {"A4",
                                            "A4.Fullbleed",
                                            "Letter",
                                            "Letter.Fullbleed",
                                            "Legal",
                                            "Executive",
                                            "A5",
                                            "A6",
                                            "A6.Fullbleed",
                                            "EnvDL",
                                            "EnvC5",
                                            "Env10",
                                            "EnvMonarch",
                                            "195x270mm",
                                            "Postcard",
                                            "4x6",
                                            "4x6.Fullbleed",
                                            "5x7",
                                            "5x7.Fullbleed",
                                            "5x8",
                                            "5x8.Fullbleed",
                                            "3.5x5",
                                            "3.5x5.Fullbleed"};

const Model kModels[] = {
    {"korvane-mono-laser.ppd",
     1,
     1,
     "1-1",
     "Gray",
     Family::MonoLaser,
     {"Mono"},
     "Mono",
     {"Plain"},
     {600},
     false,
     kLaserSizes},
    {"korvane-color-laser.ppd",
     2,
     2,
     "2-2",
     "RGB",
     Family::ColorLaser,
     {"FullColor", "Mono"},
     "FullColor",
     {"Plain"},
     {600},
     false,
     kLaserSizes},
    {"korvane-color-ink.ppd",
     10,
     0,
     "0-10",
     "RGB",
     Family::Ink,
     {"FullColor", "Mono"},
     "FullColor",
     {"Plain", "Glossy", "Inkjet"},
     {600, 1200},
     true,
     kInkSizes},
    // Not model 10: the filter would never send its duplex jobs back side
    // first, so it has no Duplex option.
    {"korvane-sink.ppd",
     5,
     3,
     "3-5",
     "RGB",
     Family::SInk,
     {"FullColor", "Mono"},
     "FullColor",
     {"Plain", "Glossy", "Inkjet"},
     {600, 1200},
     false,
     kInkSizes},
};

void PrintTo(const Model &m, std::ostream *os) {
  *os << m.file;
}

bool isFullbleed(const std::string &size) {
  return size.find(".Fullbleed") != std::string::npos;
}

// Every PPD of ppd/, also those of models that are not in the table.
std::vector<std::string> allPpds() {
  return kvtest::AllPpds();
}

TEST(AllPpds, CarryWhatTheFilterLooksUp) {
  std::vector<std::string> names = allPpds();
  for (const Model &m : kModels)
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), m.file)) << m.file;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    Ppd ppd = openPpd(PpdPath(name));
    ASSERT_TRUE(ppd) << ppdErrorString(ppdLastError(nullptr));
    // The status channel keys the model family off the manufacturer, and
    // picks a channel at all only when the PPD lists printer commands.
    ASSERT_TRUE(ppd->manufacturer);
    EXPECT_EQ(0, strncmp(ppd->manufacturer, "Korvane", 7)) << ppd->manufacturer;
    EXPECT_NE("", attrValue(ppd.get(), "APPrinterIconPath"));
    EXPECT_NE("", attrValue(ppd.get(), "cupsCommands"));
    // Without it the filter stops with "Unknown printer model."
    EXPECT_NE("", attrValue(ppd.get(), "DefaultColorSpace"));
    bool filter = false;
    for (ppd_attr_t *a = ppdFindAttr(ppd.get(), "cupsFilter2", nullptr); a;
         a = ppdFindNextAttr(ppd.get(), "cupsFilter2", nullptr)) {
      std::string v = a->value ? a->value : "";
      const std::string tail = " rastertokorvane";
      if (v.rfind("application/vnd.cups-raster ", 0) == 0 && v.size() > tail.size() &&
          v.compare(v.size() - tail.size(), tail.size(), tail) == 0)
        filter = true;
    }
    EXPECT_TRUE(filter) << "no *cupsFilter2 from CUPS raster to rastertokorvane";
  }
}

class ModelPpd : public ::testing::TestWithParam<Model> {
protected:
  void SetUp() override {
    ppd_ = openPpd(PpdPath(GetParam().file));
    ASSERT_TRUE(ppd_) << GetParam().file << ": " << ppdErrorString(ppdLastError(nullptr));
  }
  ppd_file_t *ppd() { return ppd_.get(); }
  Ppd ppd_;
};

TEST_P(ModelPpd, IdentifiesTheModel) {
  const Model &m = GetParam();
  EXPECT_EQ(m.modelNumber, ppd()->model_number);
  EXPECT_EQ(m.colorSpace, attrValue(ppd(), "DefaultColorSpace"));
  EXPECT_EQ(m.family != Family::MonoLaser, ppd()->color_device != 0);
  // The family is read from the icon path: "Ink" for ink models, "SInk"
  // among them for the SInk family, else "CL" for colour lasers.
  std::string icon = attrValue(ppd(), "APPrinterIconPath");
  bool ink = icon.find("Ink") != std::string::npos;
  EXPECT_EQ(inkFamily(m.family), ink) << icon;
  EXPECT_EQ(m.family == Family::SInk, icon.find("SInk") != std::string::npos) << icon;
  if (!ink) {
    EXPECT_EQ(m.family == Family::ColorLaser, icon.find("CL") != std::string::npos) << icon;
  }
  // The status channel's own reading of the PPD.
  setenv("PPD", PpdPath(m.file).c_str(), 1);
  ::Model().deviceKind = -1;
  ::Model().modelNumber = -1;
  EXPECT_EQ(1, determineModel()) << "no *cupsCommands";
  EXPECT_EQ(m.deviceKind, ::Model().deviceKind);
  EXPECT_EQ(m.modelNumber, ::Model().modelNumber);
  unsetenv("PPD");
}

TEST_P(ModelPpd, OffersTheJobOptionsTheFilterReads) {
  const Model &m = GetParam();
  struct Expect {
    const char *keyword;
    std::set<std::string> choices;
    const char *defchoice;
  } table[] = {
      {"KVMonoColor", m.monoColor, m.monoColorDefault},
      {"KVResolution", {"Draft", "Normal", "Fine"}, "Normal"},
      {"KVMediaType", m.mediaTypes, "Plain"},
      {"KVDensityAdjustment", {"Default", "Custom"}, "Default"},
  };
  for (const Expect &e : table) {
    SCOPED_TRACE(e.keyword);
    ppd_option_t *o = ppdFindOption(ppd(), e.keyword);
    ASSERT_TRUE(o);
    EXPECT_EQ(e.choices, choices(o));
    EXPECT_STREQ(e.defchoice, o->defchoice);
  }
  // The density range comes from the custom option's "Density" parameter.
  ppd_coption_t *custom = ppdFindCustomOption(ppd(), "KVDensityAdjustment");
  ASSERT_TRUE(custom);
  ppd_cparam_t *density = ppdFindCustomParam(custom, "Density");
  ASSERT_TRUE(density);
  EXPECT_EQ(PPD_CUSTOM_INT, density->type);
  EXPECT_EQ(-6, density->minimum.custom_int);
  EXPECT_EQ(6, density->maximum.custom_int);

  std::set<std::string> dpis;
  for (unsigned d : m.dpis)
    dpis.insert(std::to_string(d) + "dpi");
  EXPECT_EQ(dpis, choices(ppdFindOption(ppd(), "Resolution")));
  ppd_option_t *duplex = ppdFindOption(ppd(), "Duplex");
  if (m.duplex) {
    ASSERT_TRUE(duplex);
    EXPECT_EQ((std::set<std::string>{"None", "DuplexNoTumble", "DuplexTumble"}), choices(duplex));
    EXPECT_STREQ("None", duplex->defchoice);
  } else {
    EXPECT_FALSE(duplex);
  }
}

TEST_P(ModelPpd, PageSizesHaveTheirDimensionsAndMargins) {
  const Model &m = GetParam();
  for (const std::string &name : m.sizes) {
    SCOPED_TRACE(name);
    ppd_size_t *size = ppdPageSize(ppd(), name.c_str());
    ASSERT_TRUE(size);
    const std::string suffix = ".Fullbleed";
    std::string base = isFullbleed(name) ? name.substr(0, name.size() - suffix.size()) : name;
    pwg_media_t *pwg = pwgMediaForPPD(base.c_str());
    ASSERT_TRUE(pwg) << base;
    // Within a point: PPDs give most sizes in whole points (A6 is 297x420).
    EXPECT_NEAR(pwg->width * 72.0 / 2540.0, size->width, 1.0);
    EXPECT_NEAR(pwg->length * 72.0 / 2540.0, size->length, 1.0);
    if (isFullbleed(name)) {
      EXPECT_EQ(0, size->left);
      EXPECT_EQ(0, size->bottom);
      EXPECT_EQ(size->width, size->right);
      EXPECT_EQ(size->length, size->top);
    } else {
      EXPECT_GT(size->left, 0);
      EXPECT_GT(size->bottom, 0);
      EXPECT_LT(size->right, size->width);
      EXPECT_LT(size->top, size->length);
    }
  }
  EXPECT_STREQ("A4", ppdFindOption(ppd(), "PageSize")->defchoice);
  // Lasers print with margins only.
  if (!inkFamily(m.family)) {
    for (int i = 0; i < ppd()->num_sizes; i++)
      EXPECT_FALSE(isFullbleed(ppd()->sizes[i].name)) << ppd()->sizes[i].name;
  }
}

struct RasterCase {
  std::string options;
  bool gray;
  unsigned dpi;
  bool duplex;
};

std::vector<RasterCase> rasterCases(const Model &m) {
  bool grayModel = m.family == Family::MonoLaser;
  std::vector<RasterCase> cases = {{"", grayModel, 600, false},
                                   {"KVMonoColor=Mono", true, 600, false},
                                   {"KVResolution=Fine KVMediaType=Glossy", grayModel, 600, false}};
  for (unsigned d : m.dpis)
    cases.push_back({"Resolution=" + std::to_string(d) + "dpi", grayModel, d, false});
  if (m.duplex) {
    cases.push_back({"Duplex=DuplexNoTumble Resolution=1200dpi", false, 1200, true});
    cases.push_back({"Duplex=DuplexTumble KVMonoColor=Mono", true, 1200, true});
  }
  if (inkFamily(m.family)) cases.push_back({"PageSize=4x6.Fullbleed", false, 600, false});
  return cases;
}

TEST_P(ModelPpd, SetsUpRasterTheFilterAccepts) {
  const Model &m = GetParam();
  for (const RasterCase &c : rasterCases(m)) {
    SCOPED_TRACE("options: " + c.options);
    cups_page_header2_t h;
    ASSERT_TRUE(RasterHeaderFromPpd(PpdPath(m.file), c.options, &h)) << cupsRasterErrorString();
    EXPECT_EQ(8u, h.cupsBitsPerColor);
    EXPECT_EQ(CUPS_ORDER_CHUNKED, h.cupsColorOrder);
    EXPECT_EQ(c.gray ? CUPS_CSPACE_SW : CUPS_CSPACE_SRGB, h.cupsColorSpace);
    EXPECT_EQ(c.gray ? 8u : 24u, h.cupsBitsPerPixel);
    EXPECT_EQ(c.dpi, h.HWResolution[0]);
    EXPECT_EQ(c.dpi, h.HWResolution[1]);
    EXPECT_EQ(c.duplex, h.Duplex != 0);
  }
  cups_page_header2_t h;
  ASSERT_TRUE(RasterHeaderFromPpd(PpdPath(m.file), "", &h));
  EXPECT_STREQ("A4", h.cupsPageSizeName);
  EXPECT_EQ(595u, h.PageSize[0]);
  EXPECT_EQ(842u, h.PageSize[1]);
}

// cupsd announces media-type-supported only from an option named MediaType
// (and turns Plain, Glossy and Inkjet into stationery, photographic-glossy
// and stationery-inkjet): every PPD whose filter reads KVMediaType offers the
// same choices, with the same default, as MediaType.
TEST(AllPpds, OfferTheirMediaTypesAsMediaType) {
  for (const std::string &file : allPpds()) {
    SCOPED_TRACE(file);
    Ppd ppd = openPpd(PpdPath(file));
    ASSERT_TRUE(ppd);
    ppd_option_t *kv = ppdFindOption(ppd.get(), "KVMediaType");
    if (!kv) continue;
    ppd_option_t *standard = ppdFindOption(ppd.get(), "MediaType");
    ASSERT_TRUE(standard) << "no MediaType: the queue announces no media-type-supported";
    EXPECT_EQ(choices(kv), choices(standard));
    EXPECT_STREQ(kv->defchoice, standard->defchoice);
  }
}

// A queue offers two-sided printing only where the filter prints it: every
// two-sided choice, at the default and at every resolution the job may ask
// for, gives a page header on which the filter takes the two-sided path.
TEST(AllPpds, PrintTwoSidedWheneverTheyOfferIt) {
  for (const std::string &file : allPpds()) {
    const std::string path = PpdPath(file);
    Ppd ppd = openPpd(path);
    ASSERT_TRUE(ppd) << path;
    ppd_option_t *duplex = ppdFindOption(ppd.get(), "Duplex");
    if (!duplex) continue;
    std::vector<std::string> resolutions = {""};
    for (const std::string &r : choices(ppdFindOption(ppd.get(), "Resolution")))
      resolutions.push_back(" Resolution=" + r);
    for (const std::string &side : choices(duplex)) {
      if (side == "None") continue;
      for (const std::string &res : resolutions) {
        const std::string options = "Duplex=" + side + res;
        SCOPED_TRACE(file + ": " + options);
        cups_page_header2_t h;
        ASSERT_TRUE(RasterHeaderFromPpd(path, options, &h));
        EXPECT_NE(0u, h.Duplex);
        EXPECT_TRUE(driverDuplexModelFlag(ppd.get(), &h, nullptr))
            << "prints one-sided at " << h.HWResolution[0] << " dpi";
      }
    }
  }
}

// The filter run on the raster each PPD sets up, with the same options:
// the render mode follows the PPD's KVMonoColor, and the PWG pages are in
// the layout that the mode announces.
TEST_P(ModelPpd, FilterPrintsTheRasterThePpdSetsUp) {
  const Model &m = GetParam();
  struct Case {
    std::string options;
    bool gray;
  };
  std::vector<Case> cases = {{"", m.family == Family::MonoLaser}};
  if (m.monoColor.count("FullColor")) cases.push_back({"KVMonoColor=Mono", true});
  if (inkFamily(m.family)) cases.push_back({"PageSize=A4.Fullbleed", false});
  for (const Case &c : cases) {
    SCOPED_TRACE("options: " + c.options);
    cups_page_header2_t h;
    ASSERT_TRUE(RasterHeaderFromPpd(PpdPath(m.file), c.options, &h));
    // Small page, same pixel layout and names.
    h.cupsWidth = 16;
    h.cupsHeight = 4;
    h.cupsBytesPerLine = h.cupsWidth * h.cupsBitsPerPixel / 8;
    Page page{h, std::vector<unsigned char>(h.cupsBytesPerLine * h.cupsHeight, 0x80)};
    RunOptions o;
    o.args = {"1", "user", "title", "1", c.options};
    o.env["PPD"] = PpdPath(m.file);
    o.input = MakeRaster({page});
    RunResult r = RunFilter(o);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("ERROR:")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.gray ? "@PJL SET RENDERMODE=GRAYSCALE\n"
                                                   : "@PJL SET RENDERMODE=COLOR\n"));
    bool borderless = isFullbleed(h.cupsPageSizeName);
    EXPECT_NE(std::string::npos, r.out.find("@PJL SET PAPER=A4\n"));
    EXPECT_NE(std::string::npos,
              r.out.find(borderless ? "@PJL SET BORDERLESS=ON\n" : "@PJL SET BORDERLESS=OFF\n"));
    std::vector<Page> pages;
    ASSERT_TRUE(DecodePwg(PwgPart(r.out), &pages));
    ASSERT_EQ(1u, pages.size());
    EXPECT_EQ(c.gray ? CUPS_CSPACE_SW : CUPS_CSPACE_SRGB, pages[0].header.cupsColorSpace);
    EXPECT_EQ(16u, pages[0].header.cupsWidth);
    EXPECT_EQ(std::vector<unsigned char>(16 * (c.gray ? 1 : 3) * 4, 0x80), pages[0].pixels);
  }
}

// --- Status reasons and the sample command filter bundle ---------------------

// Every reason keyword the filter can report.
const char *const kFilterReasons[] = {
    kWasteFullMsg,
    kWasteNearFullMsg,
    kCoverOpenMsg,
    kMediaLowMsg,
    kPaperOutMsg,
    kPaperJamMsg,
    kBeltOutMsg,
    kNoTrayMsg,
    kOutputBinFullMsg,
    kServiceCallMsg,
    kGenericMsg,
    kTonerLowMsg,
    kTonerOutMsg,
    kDrumLowMsg,
    kWaitMsg,
    kDeviceMsg,
    kResolutionMsg,
    kInsideHotMsg,
    kUnitHotMsg,
    kLserUnitOutMsg,
    kUnitOutMsg,
    kKitOutMsg,
    kKit1OutMsg,
    kKit2OutMsg,
    kKit3OutMsg,
    kKit4OutMsg,
    kKitMPOutMsg,
    kBeltUnitLowMsg,
    kBeltUnitOutMsg,
    kBlackPrintMsg,
    kNoBlackPrintMsg,
    kNoDXTrayMsg,
    kMemoryOutMsg,
    kOverrunMsg,
    kA1JamMsg,
    kA2JamMsg,
    kBJamMsg,
    kCJamMsg,
    kCalibrateMsg,
    kUnitCoolMsg,
    kTrayManyMsg,
    kDrumMsg,
    kDrumDustMsg,
    kDrumOut2Msg,
    kTonerMsg,
    kTonerEndMsg,
    kTonerEnd2Msg,
    kCartridgeMsg,
    kCartridge2Msg,
    kCartridge3Msg,
    kCartridgeOldMsg,
    kCartridgeColorMsg,
    kCartridgeStrMsg,
    kVersionMsg,
    kPrintMsg,
    kWasteMissMsg,
    kBeltMissMsg,
    kUnitMissMsg,
    kUnitMsg,
    kBeltUnitMissMsg,
    kBeltUnitOut2Msg,
    kRollerMissMsg,
    kDrumMissMsg,
    kDrumOutMsg,
    kOutputTrayMsg,
    kDuplexMsg,
    kSizeMsg,
    kT1SizeMsg,
    kT2SizeMsg,
    kMPSizeMsg,
    kManualSizeMsg,
    kTray1SizeMsg,
    kTray2SizeMsg,
    kTray3SizeMsg,
    kTray4SizeMsg,
    kWrongSizeMsg,
    kOptionalOutputFullMsg,
    kAutoSizeMsg,
    kTonerMissMsg,
    kTray1MissMsg,
    kTray2MissMsg,
    kTray3MissMsg,
    kTray4MissMsg,
    kTrayID1MissMsg,
    kTrayID2MissMsg,
    kTrayID3MissMsg,
    kTrayID4MissMsg,
    kELMsg,
    kRegistMsg,
    kBackCoverMsg,
    kFrontCoverMsg,
    kDiscGuideMsg,
    kMPJamMsg,
    kTray1JamMsg,
    kTray2JamMsg,
    kTray3JamMsg,
    kTray4JamMsg,
    kInsideJamMsg,
    kRearJamMsg,
    kDuplexJamMsg,
    kDuplexLeverMsg,
    kOptionJamMsg,
    kMachineHotMsg,
    kPrintUnableMsg,
    kInitUnableMsg,
    kShortPaperMsg,
    kSmallPaperMsg,
    kCondensationMsg,
    kHighTemperMsg,
    kLowTemperMsg,
    kStorageFullMsg,
    kE49Msg,
    kE50Msg,
    kE51Msg,
    kE52Msg,
    kE54Msg,
    kE55Msg,
    kE60Msg,
    kH61Msg,
    kH63Msg,
    kLogAccessMsg,
    kStorageMsg,
    kJournalFullMsg,
    kDocumentJamMsg,
    kWrongPaperMsg,
    kScanCoverOpenMsg,
    kScanLockMsg,
    kScanUnableMsg,
    kCommErrorMsg,
    kPrinterLockMsg,
};

// The sample bundle lives in the source tree as it would under the data root.
const std::string kSampleRoot = std::string(KV_SOURCE_DIR) + "/bundle";

// The PPD's declared reasons (the keywords of its cupsIPPReason entries), in
// file order, with their texts.
std::vector<std::pair<std::string, std::string>> declaredReasons(ppd_file_t *ppd) {
  std::vector<std::pair<std::string, std::string>> reasons;
  for (ppd_attr_t *a = ppdFindAttr(ppd, "cupsIPPReason", nullptr); a;
       a = ppdFindNextAttr(ppd, "cupsIPPReason", nullptr))
    reasons.emplace_back(a->spec, a->text);
  return reasons;
}

bool declares(ppd_file_t *ppd, const char *keyword) {
  return ppdFindAttr(ppd, "cupsIPPReason", keyword) != nullptr;
}

// The device kind the filter derives from the icon path.
int deviceKindOf(const std::string &icon) {
  if (icon.find("Ink") != std::string::npos) return icon.find("SInk") != std::string::npos ? 3 : 0;
  return icon.find("CL") != std::string::npos ? 2 : 1;
}

// The first filter entry naming the command filter, as the filter picks it.
std::string commandFilterEntry(ppd_file_t *ppd) {
  for (int i = 0; i < ppd->num_filters; i++)
    if (ppd->filters[i] && strstr(ppd->filters[i], "commandto")) return ppd->filters[i];
  return "";
}

// The string a plist value stands for on a device of `kind`: the value
// itself or its array element `kind`.
bool valueForKind(plist_t value, int kind, std::string *text) {
  if (value && plist_get_node_type(value) == PLIST_ARRAY)
    value = kind >= 0 ? PlatformPlistArrayItem(value, static_cast<uint32_t>(kind)) : nullptr;
  return PlatformPlistString(value, text);
}

struct PlistFree {
  void operator()(void *p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// The sample bundle and what the filter reads from it, read with the
// platform's own readers.
struct SampleBundle {
  bool opened = false;
  PlatformBundle bundle;
  Plist standardStatus, statusMessage;
  std::map<std::string, PlatformStringsTable> strings; // by localization
};

const char *const kLanguages[] = {"en", "de"};

std::string bundleDirFromEntry(const std::string &entry) {
  std::string path = entry;
  size_t library = path.find("/Library");
  if (library != std::string::npos) path.erase(0, library);
  size_t contents = path.find("/Contents");
  if (contents != std::string::npos) path.erase(contents);
  return path;
}

std::string bundlePath() {
  Ppd ppd = openPpd(PpdPath("korvane-color-laser.ppd"));
  return ppd ? kSampleRoot + bundleDirFromEntry(commandFilterEntry(ppd.get())) : "";
}

const SampleBundle &Sample() {
  static SampleBundle *sample = [] {
    auto *s = new SampleBundle;
    s->opened = PlatformBundleOpen(bundlePath(), &s->bundle);
    if (s->opened) {
      const std::string res = s->bundle.resources;
      s->standardStatus.reset(PlatformPropertyListFromFile(res + "/StandardStatus.plist"));
      s->statusMessage.reset(PlatformPropertyListFromFile(res + "/StatusMessage.plist"));
      for (const char *lang : kLanguages)
        PlatformStringsTableFromFile(res + "/" + lang + ".lproj/Localizable.strings",
                                     &s->strings[lang]);
    }
    return s;
  }();
  return *sample;
}

TEST(SampleBundle, IsTheCommandFilterEveryPpdNames) {
  for (const std::string &name : allPpds()) {
    SCOPED_TRACE(name);
    Ppd ppd = openPpd(PpdPath(name));
    ASSERT_TRUE(ppd);
    std::string entry = commandFilterEntry(ppd.get());
    ASSERT_NE("", entry) << "no filter entry naming the command filter";
    EXPECT_EQ(0u, entry.rfind("application/vnd.cups-command ", 0)) << entry;
    // The filter cuts the entry to the bundle directory below "/Library".
    EXPECT_EQ(kSampleRoot + bundleDirFromEntry(entry), bundlePath()) << entry;
    size_t slash = entry.rfind('/');
    ASSERT_NE(std::string::npos, slash);
    std::string program = entry.substr(slash + 1);
    EXPECT_NE(std::string::npos, entry.find(".bundle/Contents/MacOS/" + program)) << entry;

    ASSERT_TRUE(Sample().opened) << bundlePath();
    Plist info(PlatformBundleCopyInfoDictionary(Sample().bundle));
    std::string executable;
    EXPECT_TRUE(
        PlatformPlistString(PlatformPlistDictValue(info.get(), "CFBundleExecutable"), &executable));
    EXPECT_EQ(program, executable);
  }
  ASSERT_TRUE(Sample().opened);
  // A "raster" identifier would make the filter take the command filter's
  // process for the raster filter (and let it skip holding jobs).
  std::string id = Sample().bundle.identifier;
  EXPECT_EQ("com.korvane.filter.CommandToKorvane", id);
  std::transform(id.begin(), id.end(), id.begin(), ::tolower);
  EXPECT_EQ(std::string::npos, id.find("raster"));
  EXPECT_EQ("en", Sample().bundle.developmentRegion);
  Plist info(PlatformBundleCopyInfoDictionary(Sample().bundle));
  std::string name;
  EXPECT_TRUE(PlatformPlistString(PlatformPlistDictValue(info.get(), "CFBundleName"), &name));
  EXPECT_NE("", name);
}

TEST(AllPpds, DeclareOnlyReasonsTheFilterReports) {
  const std::set<std::string> known(std::begin(kFilterReasons), std::end(kFilterReasons));
  for (const std::string &name : allPpds()) {
    SCOPED_TRACE(name);
    Ppd ppd = openPpd(PpdPath(name));
    ASSERT_TRUE(ppd);
    auto reasons = declaredReasons(ppd.get());
    std::set<std::string> seen;
    for (const auto &reason : reasons) {
      EXPECT_TRUE(known.count(reason.first)) << "not a reason of the filter: " << reason.first;
      EXPECT_TRUE(seen.insert(reason.first).second) << "declared twice: " << reason.first;
      EXPECT_NE("", reason.second) << reason.first << " has no text";
    }
    // Without the generic reason the status report shows no message at all.
    EXPECT_TRUE(declares(ppd.get(), kGenericMsg));
    // The black-print check reports one of the two, so both or neither.
    EXPECT_EQ(declares(ppd.get(), kBlackPrintMsg), declares(ppd.get(), kNoBlackPrintMsg));
    // The two black-print reasons only mean something on ink devices.
    if (declares(ppd.get(), kBlackPrintMsg)) {
      EXPECT_EQ(0, deviceKindOf(attrValue(ppd.get(), "APPrinterIconPath")));
    }
  }
}

// The model key under which the filter looks the PPD's messages up.
std::string modelKey(ppd_file_t *ppd, int kind) {
  if (declares(ppd, kScanUnableMsg)) return std::to_string(kind);
  return std::to_string(kind) + "-" + std::to_string(ppd->model_number);
}

TEST(AllPpds, HaveAMessageForEveryDeclaredReasonInEveryLanguage) {
  const SampleBundle &sample = Sample();
  ASSERT_TRUE(sample.opened);
  ASSERT_TRUE(sample.statusMessage);
  ASSERT_EQ(PLIST_DICT, plist_get_node_type(sample.statusMessage.get()));
  for (const char *lang : kLanguages)
    ASSERT_FALSE(sample.strings.at(lang).entries.empty()) << lang << ".lproj/Localizable.strings";
  for (const std::string &name : allPpds()) {
    SCOPED_TRACE(name);
    Ppd ppd = openPpd(PpdPath(name));
    ASSERT_TRUE(ppd);
    int kind = deviceKindOf(attrValue(ppd.get(), "APPrinterIconPath"));
    std::string key = modelKey(ppd.get(), kind);
    plist_t group = PlatformPlistDictValue(sample.statusMessage.get(), key.c_str());
    ASSERT_TRUE(group && plist_get_node_type(group) == PLIST_DICT) << "no model group " << key;
    std::string prefix;
    ASSERT_TRUE(valueForKind(PlatformPlistDictValue(group, "model"), kind, &prefix))
        << "group " << key << ": no prefix for device kind " << kind;
    for (const auto &reason : declaredReasons(ppd.get())) {
      SCOPED_TRACE(reason.first);
      std::string message;
      EXPECT_TRUE(valueForKind(PlatformPlistDictValue(group, reason.first.c_str()), kind, &message))
          << "group " << key << ": no message name for device kind " << kind;
      if (message.empty()) continue;
      const std::string lookup = prefix + message;
      for (const char *lang : kLanguages) {
        const auto &entries = sample.strings.at(lang).entries;
        auto text = entries.find(lookup);
        EXPECT_NE(entries.end(), text) << lang << ": no text for " << lookup;
        if (text == entries.end()) continue;
        EXPECT_NE("", text->second) << lang << ": " << lookup;
        EXPECT_NE(lookup, text->second) << lang << ": " << lookup;
        // The filter drops a message that does not fit into 512 bytes.
        EXPECT_LT(text->second.size(), 512u) << lang << ": " << lookup;
      }
    }
  }
}

TEST(SampleBundle, StandardStatusMapsMakerReasonsToStandardKeywords) {
  const SampleBundle &sample = Sample();
  ASSERT_TRUE(sample.opened);
  plist_t standard = sample.standardStatus.get();
  ASSERT_TRUE(standard && plist_get_node_type(standard) == PLIST_DICT);
  const std::set<std::string> known(std::begin(kFilterReasons), std::end(kFilterReasons));
  auto isStandardKeyword = [](const std::string &s) {
    auto endsWith = [&](const std::string &t) {
      return s.size() > t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
    };
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    return ascii && s.size() < 512 && s.rfind("com", 0) != 0 &&
           (endsWith("-report") || endsWith("-warning"));
  };
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(standard, &it);
  size_t entries = 0;
  for (;;) {
    char *key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(standard, it, &key, &value);
    if (!key) break;
    std::string reason = key;
    free(key);
    entries++;
    SCOPED_TRACE(reason);
    // Only the maker's reasons are looked up; standard ones stand for themselves.
    EXPECT_EQ(0u, reason.rfind("com", 0));
    EXPECT_TRUE(known.count(reason)) << "not a reason of the filter";
    std::vector<plist_t> values;
    if (plist_get_node_type(value) == PLIST_ARRAY) {
      for (uint32_t i = 0; i < PlatformPlistArrayCount(value); i++)
        values.push_back(PlatformPlistArrayItem(value, i));
    } else {
      values.push_back(value);
    }
    for (plist_t v : values) {
      std::string keyword;
      EXPECT_TRUE(PlatformPlistString(v, &keyword)) << "not a string";
      EXPECT_TRUE(isStandardKeyword(keyword)) << keyword;
    }
  }
  free(it);
  EXPECT_GT(entries, 0u);
  // An array entry too short for a PPD's device kind would silently give
  // that model no standard keyword.
  for (const std::string &name : allPpds()) {
    SCOPED_TRACE(name);
    Ppd ppd = openPpd(PpdPath(name));
    ASSERT_TRUE(ppd);
    int kind = deviceKindOf(attrValue(ppd.get(), "APPrinterIconPath"));
    for (const auto &reason : declaredReasons(ppd.get())) {
      plist_t value = PlatformPlistDictValue(standard, reason.first.c_str());
      std::string keyword;
      if (value) {
        EXPECT_TRUE(valueForKind(value, kind, &keyword)) << reason.first;
      }
    }
  }
}

TEST(SampleBundle, StringsTablesAgreeAndTheGermanOneIsRegenerated) {
  const SampleBundle &sample = Sample();
  ASSERT_TRUE(sample.opened);
  std::set<std::string> en, de;
  for (const auto &e : sample.strings.at("en").entries)
    en.insert(e.first);
  for (const auto &e : sample.strings.at("de").entries)
    de.insert(e.first);
  EXPECT_FALSE(en.empty());
  EXPECT_EQ(en, de);
  // The German table ships as UTF-16LE with a byte-order mark, made from its
  // UTF-8 source by bundle/make-strings.sh; a stale table differs from it.
  std::string utf16;
  const std::string table = sample.bundle.resources + "/de.lproj/Localizable.strings";
  ASSERT_TRUE(PlatformReadFile(table, kPlatformMaxPropertyList, &utf16));
  EXPECT_EQ(0, utf16.compare(0, 2, "\xff\xfe", 2));
  PlatformStringsTable source;
  ASSERT_TRUE(PlatformStringsTableFromFile(kSampleRoot + "/de.strings.utf8", &source));
  EXPECT_EQ(source.entries, sample.strings.at("de").entries);
}

// The filter's own lookups over the sample bundle, in each language: every
// declared reason of every PPD gets its text, and a maker reason with a
// StandardStatus entry its standard keyword.
TEST(AllPpds, FilterFindsTheSampleMessages) {
  const SampleBundle &sample = Sample();
  ASSERT_TRUE(sample.opened);
  setenv("KORVANE_ROOT", kSampleRoot.c_str(), 1);
  for (const std::string &name : allPpds()) {
    SCOPED_TRACE(name);
    Ppd ppd = openPpd(PpdPath(name));
    ASSERT_TRUE(ppd);
    setenv("PPD", PpdPath(name).c_str(), 1);
    ResetStatusRecord();
    ::Model().deviceKind = deviceKindOf(attrValue(ppd.get(), "APPrinterIconPath"));
    ::Model().modelNumber = ppd->model_number;
    plist_t group = PlatformPlistDictValue(sample.statusMessage.get(),
                                           modelKey(ppd.get(), ::Model().deviceKind).c_str());
    std::string prefix;
    valueForKind(PlatformPlistDictValue(group, "model"), ::Model().deviceKind, &prefix);
    for (const char *lang : kLanguages) {
      PlatformSetPreferredLanguages(lang);
      for (const auto &reason : declaredReasons(ppd.get())) {
        SCOPED_TRACE(std::string(lang) + ": " + reason.first);
        std::string message;
        valueForKind(PlatformPlistDictValue(group, reason.first.c_str()), ::Model().deviceKind,
                     &message);
        auto text = sample.strings.at(lang).entries.find(prefix + message);
        ASSERT_NE(sample.strings.at(lang).entries.end(), text);
        SetDisplayText(nullptr);
        EXPECT_EQ(0, getStatusMessageFromResource(reason.first.c_str()));
        ASSERT_TRUE(Status().displayText);
        EXPECT_EQ(text->second, Status().displayText);

        std::string standard;
        plist_t entry = PlatformPlistDictValue(sample.standardStatus.get(), reason.first.c_str());
        const char *got = getStandardStatus(reason.first.c_str());
        if (reason.first.rfind("com", 0) != 0) {
          EXPECT_EQ(reason.first, got ? got : "");
        } else if (valueForKind(entry, ::Model().deviceKind, &standard)) {
          EXPECT_EQ(standard, got ? got : "");
        } else {
          EXPECT_EQ(nullptr, got);
        }
      }
    }
  }
  SetDisplayText(nullptr);
  PlatformSetPreferredLanguages(nullptr);
  unsetenv("PPD");
  unsetenv("KORVANE_ROOT");
}

// The model key is the PPD's device kind and model number ("%d-%d"), or the
// kind alone for a device with a scanner; the sample bundle has that group.
TEST_P(ModelPpd, HasItsModelGroupInTheSampleBundle) {
  const Model &m = GetParam();
  EXPECT_EQ(m.modelKey, modelKey(ppd(), m.deviceKind));
  ASSERT_TRUE(Sample().opened);
  plist_t group = PlatformPlistDictValue(Sample().statusMessage.get(), m.modelKey);
  EXPECT_TRUE(group && plist_get_node_type(group) == PLIST_DICT) << "no model group " << m.modelKey;
}

// Reasons that a PPD's device kind (or its scanner) leads the status codes
// to: the PPD must declare them, or the report shows no message for them.
TEST(AllPpds, DeclareTheReasonsTheirKindLeadsTo) {
  struct Case {
    const char *file;
    long long code;
    const char *reason;
  } cases[] = {
      // Kind 3: a full ink absorber instead of the init-unable reason.
      {"korvane-sink.ppd", 7500, kWasteFullMsg},
      {"korvane-sink.ppd", 70500, kWasteFullMsg},
      {"korvane-sink.ppd", 70050, kWasteNearFullMsg},
      // Kind 3 is refined like the lasers; without a scanner the paper-out
      // codes of the trays become size warnings.
      {"korvane-sink.ppd", 65003, kTray1JamMsg},
      {"korvane-sink.ppd", 65001, kMPJamMsg},
      {"korvane-sink.ppd", 65032, kRearJamMsg},
      {"korvane-sink.ppd", 41000, kMPSizeMsg},
      {"korvane-sink.ppd", 41200, kTray1SizeMsg},
      {"korvane-sink.ppd", 40022, kGenericMsg},
      {"korvane-sink.ppd", 64004, kCoverOpenMsg},
      // Kind 0 is not refined.
      {"korvane-color-ink.ppd", 65016, kPaperJamMsg},
      {"korvane-color-ink.ppd", 41201, kNoTrayMsg},
      {"korvane-color-ink.ppd", 70050, kWasteNearFullMsg},
      {"korvane-mfp-fax-a3.ppd", 41000, kPaperOutMsg},
      // Kind 2: the back cover.
      {"korvane-color-laser.ppd", 64004, kBackCoverMsg},
      {"korvane-color-laser.ppd", 41000, kMPSizeMsg},
      {"korvane-mono-laser.ppd", 64004, kCoverOpenMsg},
      {"korvane-mono-laser.ppd", 65014, kInsideJamMsg},
      // A scanner keeps the paper-out codes as paper out.
      {"korvane-mfp-fax.ppd", 41000, kPaperOutMsg},
      {"korvane-mfp-fax.ppd", 41300, kPaperOutMsg},
      {"korvane-mfp-fax.ppd", 7004, kDocumentJamMsg},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " code " + std::to_string(c.code));
    setenv("PPD", PpdPath(c.file).c_str(), 1);
    ::Model().deviceKind = -1;
    ASSERT_EQ(1, determineModel());
    const char *got = determineStatus(c.code);
    EXPECT_STREQ(c.reason, got);
    EXPECT_TRUE(got && isMessageAvailable(got)) << "not declared: " << (got ? got : "(none)");
  }
  unsetenv("PPD");
}

// --- German texts -------------------------------------------------------------

// Sets the locale variables that libcups reads for its default language,
// and puts the old values back.
class LocaleEnv {
public:
  explicit LocaleEnv(const char *lang) {
    for (const char *name : kNames) {
      const char *v = getenv(name);
      saved_.emplace_back(name, v ? std::make_unique<std::string>(v) : nullptr);
      unsetenv(name);
    }
    setenv("LANG", lang, 1);
  }
  ~LocaleEnv() {
    for (const auto &s : saved_) {
      if (s.second)
        setenv(s.first, s.second->c_str(), 1);
      else
        unsetenv(s.first);
    }
  }

private:
  static constexpr const char *kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char *, std::unique_ptr<std::string>>> saved_;
};

// The German text of a localized attribute ("de.<name> <specifier>/<text>"), or
// "" when there is none. The PPD must be opened in a German locale: libcups
// keeps only the localized attributes of the current language.
std::string germanText(ppd_file_t *ppd, const std::string &name, const char *specifier) {
  ppd_attr_t *a = ppdFindAttr(ppd, ("de." + name).c_str(), specifier);
  return a ? a->text : "";
}

TEST(AllPpds, CarryGermanTextsForEveryOptionChoiceAndReason) {
  LocaleEnv german("de_DE.UTF-8");
  for (const std::string &name : allPpds()) {
    SCOPED_TRACE(name);
    Ppd ppd = openPpd(PpdPath(name));
    ASSERT_TRUE(ppd);
    // Without "de" in *cupsLanguages neither ppdLocalize nor cupstestppd
    // looks at the German texts.
    std::string languages = " " + attrValue(ppd.get(), "cupsLanguages") + " ";
    EXPECT_NE(std::string::npos, languages.find(" de ")) << languages;

    // What CUPS shows: ppdLocalize puts the German texts in place.
    struct Expected {
      std::string what, german;
      const char *shown;
    };
    std::vector<Expected> expected;
    for (int g = 0; g < ppd->num_groups; g++) {
      ppd_group_t *group = ppd->groups + g;
      expected.push_back({"group " + std::string(group->name),
                          germanText(ppd.get(), "Translation", group->name), nullptr});
    }
    for (ppd_option_t *o = ppdFirstOption(ppd.get()); o; o = ppdNextOption(ppd.get())) {
      const std::string kw = o->keyword;
      expected.push_back(
          {"option " + kw, germanText(ppd.get(), "Translation", o->keyword), nullptr});
      for (int c = 0; c < o->num_choices; c++) {
        const std::string choice = o->choices[c].choice;
        ppd_coption_t *custom = ppdFindCustomOption(ppd.get(), o->keyword);
        if (choice == "Custom" && custom) {
          expected.push_back(
              {kw + " Custom", germanText(ppd.get(), "Custom" + kw, "True"), nullptr});
          for (ppd_cparam_t *p = ppdFirstCustomParam(custom); p; p = ppdNextCustomParam(custom))
            expected.push_back({kw + " parameter " + p->name,
                                germanText(ppd.get(), "ParamCustom" + kw, p->name), nullptr});
        } else {
          expected.push_back(
              {kw + " " + choice, germanText(ppd.get(), kw, o->choices[c].choice), nullptr});
        }
      }
    }
    std::vector<std::pair<std::string, std::string>> reasons;
    for (const auto &reason : declaredReasons(ppd.get())) {
      std::string german = germanText(ppd.get(), "cupsIPPReason", reason.first.c_str());
      EXPECT_NE("", german) << "no German text for reason " << reason.first;
      EXPECT_TRUE(kvtest::ValidUtf8(german)) << reason.first;
      reasons.emplace_back(reason.first, german);
    }
    for (const Expected &e : expected) {
      EXPECT_NE("", e.german) << "no German text for " << e.what;
      EXPECT_TRUE(kvtest::ValidUtf8(e.german)) << e.what;
    }

    ASSERT_EQ(0, ppdLocalize(ppd.get()));
    size_t i = 0;
    for (int g = 0; g < ppd->num_groups; g++)
      EXPECT_EQ(expected[i++].german, ppd->groups[g].text);
    for (ppd_option_t *o = ppdFirstOption(ppd.get()); o; o = ppdNextOption(ppd.get())) {
      SCOPED_TRACE(o->keyword);
      EXPECT_EQ(expected[i++].german, o->text);
      ppd_coption_t *custom = ppdFindCustomOption(ppd.get(), o->keyword);
      for (int c = 0; c < o->num_choices; c++) {
        EXPECT_EQ(expected[i++].german, o->choices[c].text) << o->choices[c].choice;
        if (std::string(o->choices[c].choice) == "Custom" && custom) {
          for (ppd_cparam_t *p = ppdFirstCustomParam(custom); p; p = ppdNextCustomParam(custom))
            EXPECT_EQ(expected[i++].german, p->text) << p->name;
        }
      }
    }
    EXPECT_EQ(expected.size(), i);
    for (const auto &reason : reasons) {
      char text[256];
      ASSERT_TRUE(ppdLocalizeIPPReason(ppd.get(), reason.first.c_str(), nullptr, text, sizeof text))
          << reason.first;
      EXPECT_EQ(reason.second, text) << reason.first;
    }
  }
}

// In an English locale the German texts stay out of the way.
TEST(AllPpds, KeepTheirEnglishTextsOutsideGerman) {
  LocaleEnv english("en_US.UTF-8");
  for (const std::string &name : allPpds()) {
    SCOPED_TRACE(name);
    Ppd plain = openPpd(PpdPath(name));
    Ppd localized = openPpd(PpdPath(name));
    ASSERT_TRUE(plain && localized);
    ppdLocalize(localized.get());
    for (ppd_option_t *o = ppdFirstOption(plain.get()); o; o = ppdNextOption(plain.get())) {
      ppd_option_t *l = ppdFindOption(localized.get(), o->keyword);
      ASSERT_TRUE(l);
      EXPECT_STREQ(o->text, l->text);
    }
    for (const auto &reason : declaredReasons(plain.get())) {
      char text[256];
      ASSERT_TRUE(
          ppdLocalizeIPPReason(localized.get(), reason.first.c_str(), nullptr, text, sizeof text));
      EXPECT_EQ(reason.second, text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ppds, ModelPpd, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model> &info) {
                           std::string n = info.param.file;
                           n = n.substr(0, n.find('.'));
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

} // namespace
