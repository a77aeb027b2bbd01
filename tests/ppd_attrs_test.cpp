// The PPDs of ppd/, read with libcups as the filter and the scheduler read
// them: the entries the filter looks up, the job options it reads, the page
// sizes, and the raster that the PPDs set up for cups-filters (which the
// filter must accept).
#include <gtest/gtest.h>

#include <cups/ppd.h>
#include <cups/raster.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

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

enum class Family { MonoLaser, ColorLaser, Ink };

struct Model {
  const char *file;
  int modelNumber;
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
     "Gray",
     Family::MonoLaser,
     {"Mono"},
     "Mono",
     {"Plain", "Glossy"},
     {600},
     false,
     kLaserSizes},
    {"korvane-color-laser.ppd",
     2,
     "RGB",
     Family::ColorLaser,
     {"FullColor", "Mono"},
     "FullColor",
     {"Plain", "Glossy"},
     {600},
     false,
     kLaserSizes},
    {"korvane-color-ink.ppd",
     10,
     "RGB",
     Family::Ink,
     {"FullColor", "Mono"},
     "FullColor",
     {"Plain", "Glossy", "Inkjet"},
     {600, 1200},
     true,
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
  std::vector<std::string> names;
  if (DIR *d = opendir(PpdPath("").c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ppd") == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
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
  // The family is read from the icon path: "Ink" for ink models ("SInk"
  // would be another ink family), else "CL" for colour lasers.
  std::string icon = attrValue(ppd(), "APPrinterIconPath");
  bool ink = icon.find("Ink") != std::string::npos;
  EXPECT_EQ(m.family == Family::Ink, ink) << icon;
  EXPECT_EQ(std::string::npos, icon.find("SInk")) << icon;
  if (!ink) {
    EXPECT_EQ(m.family == Family::ColorLaser, icon.find("CL") != std::string::npos) << icon;
  }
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
  if (m.family != Family::Ink) {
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
    cases.push_back({"Duplex=DuplexTumble KVMonoColor=Mono", true, 600, true});
  }
  if (m.family == Family::Ink) cases.push_back({"PageSize=4x6.Fullbleed", false, 600, false});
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
  if (m.family == Family::Ink) cases.push_back({"PageSize=A4.Fullbleed", false});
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

INSTANTIATE_TEST_SUITE_P(Ppds, ModelPpd, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model> &info) {
                           std::string n = info.param.file;
                           n = n.substr(0, n.find('.'));
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

} // namespace
