// The filter's standard error as the application reads it: the line
// splitting, the message kinds, the job's reasons as STATE: lines change
// them, PAGE: lines and the marker attributes of ATTR: lines as supplies.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/appmessages.h"

namespace {

constexpr size_t kMax = AppLineReader::kMaxLine;

std::vector<std::string> readLines(const std::vector<std::string> &feeds, bool finish) {
  AppLineReader reader;
  std::vector<std::string> lines;
  auto collect = [&](const std::string &line) { lines.push_back(line); };
  for (const std::string &f : feeds)
    reader.Feed(f.data(), f.size(), collect);
  if (finish) reader.Finish(collect);
  return lines;
}

TEST(AppLineReader, SplitsLines) {
  const std::string x(kMax, 'x');
  struct Case {
    const char *name;
    std::vector<std::string> feeds;
    bool finish;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one line", {"INFO: a\n"}, false, {"INFO: a"}},
      {"several lines in one feed",
       {"INFO: a\nSTATE: +b\nPAGE: 1 1\n"},
       false,
       {"INFO: a", "STATE: +b", "PAGE: 1 1"}},
      {"line split across feeds",
       {"STA", "TE: +a", "\nINFO: b\n"},
       false,
       {"STATE: +a", "INFO: b"}},
      {"newline alone in a feed", {"INFO: a", "\n"}, false, {"INFO: a"}},
      {"empty lines", {"\n\n"}, false, {"", ""}},
      {"CRLF", {"INFO: a\r\nINFO: b\r", "\n"}, false, {"INFO: a", "INFO: b"}},
      {"CR inside a line stays", {"a\rb\n"}, false, {"a\rb"}},
      {"only the last CR goes", {"a\r\r\n"}, false, {"a\r"}},
      {"partial line waits", {"INFO: a\nINFO: b"}, false, {"INFO: a"}},
      {"last line without newline", {"INFO: a\nINFO: b"}, true, {"INFO: a", "INFO: b"}},
      {"last line CR without newline", {"INFO: b\r"}, true, {"INFO: b"}},
      {"nothing left at the end", {"INFO: a\n"}, true, {"INFO: a"}},
      {"longest line kept whole", {x + "\n" + "INFO: b\n"}, false, {x, "INFO: b"}},
      {"longest line with CRLF kept whole", {x + "\r\nINFO: b\n"}, false, {x, "INFO: b"}},
      {"one byte over cut", {x + "y\nINFO: b\n"}, false, {x, "INFO: b"}},
      {"over-long line cut, rest dropped",
       {x + std::string(10000, 'y') + "\nINFO: b\n"},
       false,
       {x, "INFO: b"}},
      {"over-long line across feeds",
       {std::string(3000, 'x'), std::string(3000, 'x'), "yyy\r", "\nINFO: b\n"},
       false,
       {x, "INFO: b"}},
      {"over-long line cut before its newline comes", {x + "yy"}, false, {x}},
      {"over-long last line given once", {x + "yyyy"}, true, {x}},
      {"over-long CR line cut", {x + "\r\r\n"}, false, {x}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readLines(c.feeds, c.finish), c.lines);
    // The same bytes one at a time: where the feeds split must not matter.
    std::vector<std::string> bytes;
    for (const std::string &f : c.feeds)
      for (char ch : f)
        bytes.push_back(std::string(1, ch));
    EXPECT_EQ(readLines(bytes, c.finish), c.lines);
  }
}

TEST(AppLineReader, GoesOnAfterFinish) {
  AppLineReader reader;
  std::vector<std::string> lines;
  auto collect = [&](const std::string &line) { lines.push_back(line); };
  const std::string cut = std::string(kMax + 5, 'x');
  reader.Feed(cut.data(), cut.size(), collect);
  reader.Finish(collect);
  // A dropped rest does not swallow what the next stream starts with.
  reader.Feed("INFO: a\n", 8, collect);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(kMax, 'x'), "INFO: a"}));
}

TEST(AppParseFilterLine, Prefixes) {
  struct Case {
    const char *line;
    AppFilterLine::Kind kind;
    const char *text;
  };
  const Case cases[] = {
      {"INFO: Printing page 1", AppFilterLine::kInfo, "Printing page 1"},
      {"INFO:no blank", AppFilterLine::kInfo, "no blank"},
      {"INFO: \t  blanks", AppFilterLine::kInfo, "blanks"},
      {"INFO:", AppFilterLine::kInfo, ""},
      {"DEBUG: x", AppFilterLine::kDebug, "x"},
      {"DEBUG2: x", AppFilterLine::kDebug, "x"},
      {"NOTICE: x", AppFilterLine::kNotice, "x"},
      {"WARNING: x", AppFilterLine::kWarning, "x"},
      {"ERROR: x", AppFilterLine::kError, "x"},
      {"CRIT: x", AppFilterLine::kError, "x"},
      {"ALERT: x", AppFilterLine::kError, "x"},
      {"EMERG: x", AppFilterLine::kError, "x"},
      {"STATE: +media-jam-error", AppFilterLine::kState, "+media-jam-error"},
      {"STATE: ", AppFilterLine::kState, ""},
      {"PAGE: 1 1", AppFilterLine::kPage, "1 1"},
      {"ATTR: marker-levels=50", AppFilterLine::kAttr, "marker-levels=50"},
      {"INFO: trailing kept ", AppFilterLine::kInfo, "trailing kept "},
      {"info: lower case", AppFilterLine::kPlain, "info: lower case"},
      {" INFO: leading blank", AppFilterLine::kPlain, " INFO: leading blank"},
      {"INFORMATION: x", AppFilterLine::kPlain, "INFORMATION: x"},
      {"JOBSTATE: x", AppFilterLine::kPlain, "JOBSTATE: x"},
      {"WARN: x", AppFilterLine::kPlain, "WARN: x"},
      {"Printing", AppFilterLine::kPlain, "Printing"},
      {"", AppFilterLine::kPlain, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    AppFilterLine l = AppParseFilterLine(c.line);
    EXPECT_EQ(l.kind, c.kind);
    EXPECT_EQ(l.text, c.text);
  }
}

TEST(AppReasonBit, Keywords) {
  struct Case {
    const char *keyword;
    pappl_preason_t bit;
  };
  const Case cases[] = {
      {"media-jam", PAPPL_PREASON_MEDIA_JAM},
      {"media-jam-error", PAPPL_PREASON_MEDIA_JAM},
      {"toner-low-report", PAPPL_PREASON_TONER_LOW},
      {"door-open-warning", PAPPL_PREASON_DOOR_OPEN},
      {"offline-report", PAPPL_PREASON_OFFLINE},
      {"marker-waste-almost-full-warning", PAPPL_PREASON_MARKER_WASTE_ALMOST_FULL},
      {"marker-waste-full-error", PAPPL_PREASON_MARKER_WASTE_FULL},
      {"input-tray-missing-error", PAPPL_PREASON_INPUT_TRAY_MISSING},
      {"com.korvane.marker-supply-empty-warning", PAPPL_PREASON_OTHER},
      {"service-needed-warning", PAPPL_PREASON_OTHER},
      {"media-jam-report-warning", PAPPL_PREASON_OTHER},
      {"media-jams", PAPPL_PREASON_OTHER},
      {"-error", PAPPL_PREASON_OTHER},
      {"other", PAPPL_PREASON_OTHER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(AppReasonBit(c.keyword), c.bit);
  }
}

using Words = std::vector<std::string>;

// "k0,k1,...": n distinct keywords.
std::string manyKeywords(int n) {
  std::string list;
  for (int i = 0; i < n; i++)
    list += (i ? "," : "") + std::string("k") + std::to_string(i);
  return list;
}

TEST(AppReasonSet, StateLines) {
  struct Step {
    std::string text;
    Words added, removed;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::set<std::string> keywords;
    pappl_preason_t bits;
  };
  const std::string long255(255, 'a'), long256(256, 'b');
  const Case cases[] = {
      {"add one",
       {{"+media-jam-error", {"media-jam-error"}, {}}},
       {"media-jam-error"},
       PAPPL_PREASON_MEDIA_JAM},
      {"add a list split at commas and blanks",
       {{"+toner-low-report, media-low-warning\tcover-open-error,,",
         {"toner-low-report", "media-low-warning", "cover-open-error"},
         {}}},
       {"toner-low-report", "media-low-warning", "cover-open-error"},
       PAPPL_PREASON_TONER_LOW | PAPPL_PREASON_MEDIA_LOW | PAPPL_PREASON_COVER_OPEN},
      {"added twice, reported once",
       {{"+toner-low-report", {"toner-low-report"}, {}},
        {"+toner-low-report,toner-low-report", {}, {}}},
       {"toner-low-report"},
       PAPPL_PREASON_TONER_LOW},
      {"remove",
       {{"+toner-low-report,media-jam-error", {"toner-low-report", "media-jam-error"}, {}},
        {"-toner-low-report", {}, {"toner-low-report"}}},
       {"media-jam-error"},
       PAPPL_PREASON_MEDIA_JAM},
      {"remove what was never added", {{"-media-jam-error", {}, {}}}, {}, PAPPL_PREASON_NONE},
      {"withdraw everything at the end",
       {{"+a-report", {"a-report"}, {}},
        {"+media-jam-error", {"media-jam-error"}, {}},
        {"-a-report,media-jam-error", {}, {"a-report", "media-jam-error"}}},
       {},
       PAPPL_PREASON_NONE},
      {"plain list replaces the job's keywords",
       {{"+a-report,b-report", {"a-report", "b-report"}, {}},
        {"b-report media-jam-error", {"media-jam-error"}, {"a-report"}}},
       {"b-report", "media-jam-error"},
       PAPPL_PREASON_OTHER | PAPPL_PREASON_MEDIA_JAM},
      {"none replaces with nothing",
       {{"+media-jam-error", {"media-jam-error"}, {}}, {"none", {}, {"media-jam-error"}}},
       {},
       PAPPL_PREASON_NONE},
      {"none is no keyword",
       {{"+none,offline-report", {"offline-report"}, {}}, {"-none", {}, {}}},
       {"offline-report"},
       PAPPL_PREASON_OFFLINE},
      {"empty text changes nothing",
       {{"+media-jam-error", {"media-jam-error"}, {}}, {"", {}, {}}, {"  ", {}, {}}},
       {"media-jam-error"},
       PAPPL_PREASON_MEDIA_JAM},
      {"bare signs change nothing",
       {{"+media-jam-error", {"media-jam-error"}, {}},
        {"+", {}, {}},
        {"-", {}, {}},
        {"- ,", {}, {}}},
       {"media-jam-error"},
       PAPPL_PREASON_MEDIA_JAM},
      {"paused leaves the reasons alone",
       {{"+media-jam-error", {"media-jam-error"}, {}}, {"paused", {}, {}}},
       {"media-jam-error"},
       PAPPL_PREASON_MEDIA_JAM},
      {"maker keyword is other",
       {{"+com.korvane.wait-report", {"com.korvane.wait-report"}, {}}},
       {"com.korvane.wait-report"},
       PAPPL_PREASON_OTHER},
      {"one of two keywords of a bit removed keeps the bit",
       {{"+media-jam-report,media-jam-error", {"media-jam-report", "media-jam-error"}, {}},
        {"-media-jam-report", {}, {"media-jam-report"}}},
       {"media-jam-error"},
       PAPPL_PREASON_MEDIA_JAM},
      {"both keywords of a bit removed clear it",
       {{"+media-jam-report,media-jam-error", {"media-jam-report", "media-jam-error"}, {}},
        {"-media-jam-error media-jam-report", {}, {"media-jam-error", "media-jam-report"}}},
       {},
       PAPPL_PREASON_NONE},
      {"hostile keywords dropped",
       {{"+Media-Jam-Error,toner<low,a;b,a\x01z,caf\xc3\xa9,a/b,ok-report," + long256 + "," +
             long255,
         {"ok-report", long255},
         {}}},
       {"ok-report", long255},
       PAPPL_PREASON_OTHER},
      {"hostile keywords in a replacement dropped",
       {{"+media-jam-error", {"media-jam-error"}, {}}, {"X\"y", {}, {"media-jam-error"}}},
       {},
       PAPPL_PREASON_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AppReasonSet set;
    for (const Step &s : c.steps) {
      SCOPED_TRACE(s.text);
      Words added{"before"}, removed{"before"};
      set.Apply(s.text, &added, &removed);
      Words wantAdded{"before"}, wantRemoved{"before"};
      wantAdded.insert(wantAdded.end(), s.added.begin(), s.added.end());
      wantRemoved.insert(wantRemoved.end(), s.removed.begin(), s.removed.end());
      // The lists are appended to, in the line's order (a replacement's
      // withdrawals in the set's order).
      EXPECT_EQ(added, wantAdded);
      EXPECT_EQ(removed, wantRemoved);
    }
    EXPECT_EQ(set.Keywords(), c.keywords);
    EXPECT_EQ(set.Bits(), c.bits);
  }
}

TEST(AppReasonSet, BoundedNumberOfKeywords) {
  struct Case {
    const char *name;
    std::string first, second;
    size_t size;
  };
  const Case cases[] = {
      {"one long addition", "+" + manyKeywords(100), "", 64},
      {"additions line by line", "+" + manyKeywords(60), "+x1,x2,x3,x4,x5,x6", 64},
      {"one long replacement", manyKeywords(100), "", 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AppReasonSet set;
    Words added;
    set.Apply(c.first, &added, nullptr);
    set.Apply(c.second, &added, nullptr);
    EXPECT_EQ(set.Keywords().size(), c.size);
    EXPECT_EQ(added.size(), c.size);
  }
  // A full set still takes withdrawals, and then new keywords again.
  AppReasonSet set;
  set.Apply("+" + manyKeywords(64), nullptr, nullptr);
  set.Apply("+media-jam-error", nullptr, nullptr);
  EXPECT_EQ(set.Bits(), PAPPL_PREASON_OTHER);
  set.Apply("-k0", nullptr, nullptr);
  set.Apply("+media-jam-error", nullptr, nullptr);
  EXPECT_EQ(set.Keywords().size(), 64u);
  EXPECT_EQ(set.Bits(), PAPPL_PREASON_OTHER | PAPPL_PREASON_MEDIA_JAM);
}

TEST(AppParsePageLine, Lines) {
  struct Case {
    const char *text;
    bool page;
    int number;
  };
  const Case cases[] = {
      {"1 1", true, 1},
      {"12 3", true, 12},
      {"3  1", true, 3},
      {"4\t2", true, 4},
      {"5 1 ", true, 5},
      {"2147483647 1", true, INT_MAX},
      {"total 5", false, 0},
      {"total", false, 0},
      {"", false, 0},
      {"1", false, 0},
      {"1 ", false, 0},
      {"0 1", false, 0},
      {"1 0", false, 0},
      {"-1 1", false, 0},
      {"1 -1", false, 0},
      {"+1 1", false, 0},
      {"1x 1", false, 0},
      {"1 1x", false, 0},
      {"1 1 1", false, 0},
      {"abc", false, 0},
      {"2147483648 1", false, 0},
      {"99999999999999999999999 1", false, 0},
      {"1 99999999999999999999999", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int page = -7;
    EXPECT_EQ(AppParsePageLine(c.text, &page), c.page);
    EXPECT_EQ(page, c.page ? c.number : -7);
  }
}

struct Supply {
  std::string description;
  pappl_supply_color_t color;
  int level;
  pappl_supply_type_t type;
  bool consumed;
};

std::vector<Supply> supplies(const AppMarkerSet &set, int max = PAPPL_MAX_SUPPLY) {
  pappl_supply_t out[PAPPL_MAX_SUPPLY + 1];
  memset(out, 0x55, sizeof(out));
  int n = set.Supplies(out, max);
  std::vector<Supply> result;
  for (int i = 0; i < n; i++) {
    EXPECT_LT(strlen(out[i].description), sizeof(out[i].description));
    result.push_back(
        {out[i].description, out[i].color, out[i].level, out[i].type, out[i].is_consumed});
  }
  return result;
}

void expectSupplies(const std::vector<Supply> &got, const std::vector<Supply> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE("supply " + std::to_string(i));
    EXPECT_EQ(got[i].description, want[i].description);
    EXPECT_EQ(got[i].color, want[i].color);
    EXPECT_EQ(got[i].level, want[i].level);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].consumed, want[i].consumed);
  }
}

// The lines CUPS's SNMP back end writes: names quoted twice, so that the
// scheduler's option parser leaves one quoting for the list split.
const char kColors[] = "marker-colors=#000000,#00FFFF,#FF00FF,#FFFF00,none";
const char kNames[] = "marker-names='\"Black Toner\",\"Cyan Toner\",\"Magenta Toner\","
                      "\"Yellow Toner\",\"Waste Toner Box\"'";
const char kTypes[] = "marker-types=toner,toner,toner,toner,waste-toner";
const char kLevels[] = "marker-levels=80,-1,5,100,30";

const std::vector<Supply> kTypical = {
    {"Black Toner", PAPPL_SUPPLY_COLOR_BLACK, 80, PAPPL_SUPPLY_TYPE_TONER, true},
    {"Cyan Toner", PAPPL_SUPPLY_COLOR_CYAN, -1, PAPPL_SUPPLY_TYPE_TONER, true},
    {"Magenta Toner", PAPPL_SUPPLY_COLOR_MAGENTA, 5, PAPPL_SUPPLY_TYPE_TONER, true},
    {"Yellow Toner", PAPPL_SUPPLY_COLOR_YELLOW, 100, PAPPL_SUPPLY_TYPE_TONER, true},
    {"Waste Toner Box", PAPPL_SUPPLY_COLOR_NO_COLOR, 30, PAPPL_SUPPLY_TYPE_WASTE_TONER, false},
};

TEST(AppMarkerSet, AttrLines) {
  struct Line {
    std::string text;
    bool changed;
  };
  struct Case {
    const char *name;
    std::vector<Line> lines;
    std::vector<Supply> supplies;
  };
  const Case cases[] = {
      {"typical line set",
       {{kColors, true}, {kNames, true}, {kTypes, true}, {kLevels, true}},
       kTypical},
      {"all in one line",
       {{std::string(kColors) + " " + kNames + " " + kTypes + " " + kLevels, true}},
       kTypical},
      {"levels updated, the rest kept",
       {{kColors, true},
        {kNames, true},
        {kTypes, true},
        {kLevels, true},
        {"marker-levels=10,20,30,40,50", true},
        {"marker-levels=10,20,30,40,50", false}},
       {{"Black Toner", PAPPL_SUPPLY_COLOR_BLACK, 10, PAPPL_SUPPLY_TYPE_TONER, true},
        {"Cyan Toner", PAPPL_SUPPLY_COLOR_CYAN, 20, PAPPL_SUPPLY_TYPE_TONER, true},
        {"Magenta Toner", PAPPL_SUPPLY_COLOR_MAGENTA, 30, PAPPL_SUPPLY_TYPE_TONER, true},
        {"Yellow Toner", PAPPL_SUPPLY_COLOR_YELLOW, 40, PAPPL_SUPPLY_TYPE_TONER, true},
        {"Waste Toner Box", PAPPL_SUPPLY_COLOR_NO_COLOR, 50, PAPPL_SUPPLY_TYPE_WASTE_TONER,
         false}}},
      {"levels before names",
       {{"marker-levels=60,70", true}, {"marker-names=Black,Drum", true}},
       {{"Black", PAPPL_SUPPLY_COLOR_NO_COLOR, 60, PAPPL_SUPPLY_TYPE_UNKNOWN, true},
        {"Drum", PAPPL_SUPPLY_COLOR_NO_COLOR, 70, PAPPL_SUPPLY_TYPE_UNKNOWN, true}}},
      {"fewer values than names",
       {{"marker-names=a,b,c marker-colors=#000000 marker-levels=1,2 marker-types=opc,waste-ink",
         true}},
       {{"a", PAPPL_SUPPLY_COLOR_BLACK, 1, PAPPL_SUPPLY_TYPE_OPC, true},
        {"b", PAPPL_SUPPLY_COLOR_NO_COLOR, 2, PAPPL_SUPPLY_TYPE_WASTE_INK, false},
        {"c", PAPPL_SUPPLY_COLOR_NO_COLOR, -1, PAPPL_SUPPLY_TYPE_UNKNOWN, true}}},
      {"more values than names",
       {{"marker-names=a marker-levels=1,2,3 marker-types=ink,ink,ink", true}},
       {{"a", PAPPL_SUPPLY_COLOR_NO_COLOR, 1, PAPPL_SUPPLY_TYPE_INK, true}}},
      {"quoted names with commas and quotes",
       {{"marker-names='\"Toner, black\",\"Drum \\\\\\\"A\\\\\\\"\",plain'", true}},
       {{"Toner, black", PAPPL_SUPPLY_COLOR_NO_COLOR, -1, PAPPL_SUPPLY_TYPE_UNKNOWN, true},
        {"Drum \"A\"", PAPPL_SUPPLY_COLOR_NO_COLOR, -1, PAPPL_SUPPLY_TYPE_UNKNOWN, true},
        {"plain", PAPPL_SUPPLY_COLOR_NO_COLOR, -1, PAPPL_SUPPLY_TYPE_UNKNOWN, true}}},
      {"name quoted once",
       {{"marker-names=\"Black Toner\"", true}},
       {{"Black Toner", PAPPL_SUPPLY_COLOR_NO_COLOR, -1, PAPPL_SUPPLY_TYPE_UNKNOWN, true}}},
      {"fewer names later",
       {{kNames, true}, {"marker-names=Only", true}},
       {{"Only", PAPPL_SUPPLY_COLOR_NO_COLOR, -1, PAPPL_SUPPLY_TYPE_UNKNOWN, true}}},
      {"no names, no supplies", {{kColors, true}, {kLevels, true}, {kTypes, true}}, {}},
      {"other attributes ignored",
       {{"printer-alert=x marker-message=low marker-low-levels=10 job-media-progress=5", false}},
       {}},
      {"empty value ignored",
       {{"marker-names=Black", true}, {"marker-names=", false}},
       {{"Black", PAPPL_SUPPLY_COLOR_NO_COLOR, -1, PAPPL_SUPPLY_TYPE_UNKNOWN, true}}},
      {"empty line", {{"", false}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AppMarkerSet set;
    for (const Line &l : c.lines) {
      SCOPED_TRACE(l.text);
      EXPECT_EQ(set.Apply(l.text), l.changed);
    }
    expectSupplies(supplies(set), c.supplies);
  }
}

TEST(AppMarkerSet, Values) {
  struct Case {
    const char *name;
    const char *line; // after "marker-names=x "
    pappl_supply_color_t color;
    int level;
    pappl_supply_type_t type;
    bool consumed;
  };
  const pappl_supply_color_t kNo = PAPPL_SUPPLY_COLOR_NO_COLOR;
  const pappl_supply_type_t kUnknown = PAPPL_SUPPLY_TYPE_UNKNOWN;
  const Case cases[] = {
      {"black", "marker-colors=#000000", PAPPL_SUPPLY_COLOR_BLACK, -1, kUnknown, true},
      {"lower-case hex", "marker-colors=#00ffff", PAPPL_SUPPLY_COLOR_CYAN, -1, kUnknown, true},
      {"near black", "marker-colors=#101010", PAPPL_SUPPLY_COLOR_BLACK, -1, kUnknown, true},
      {"PAPPL's gray", "marker-colors=#777777", PAPPL_SUPPLY_COLOR_GRAY, -1, kUnknown, true},
      {"light gray", "marker-colors=#C0C0C0", PAPPL_SUPPLY_COLOR_LIGHT_GRAY, -1, kUnknown, true},
      {"near yellow", "marker-colors=#EEEE22", PAPPL_SUPPLY_COLOR_YELLOW, -1, kUnknown, true},
      {"light magenta", "marker-colors=#FFCCFF", PAPPL_SUPPLY_COLOR_LIGHT_MAGENTA, -1, kUnknown,
       true},
      {"several colours", "marker-colors=#00FFFF#FF00FF#FFFF00", kNo, -1, kUnknown, true},
      {"none", "marker-colors=none", kNo, -1, kUnknown, true},
      {"a colour name", "marker-colors=black", kNo, -1, kUnknown, true},
      {"not hex", "marker-colors=#GG0000", kNo, -1, kUnknown, true},
      {"short", "marker-colors=#000", kNo, -1, kUnknown, true},
      {"level 0", "marker-levels=0", kNo, 0, kUnknown, true},
      {"level 100", "marker-levels=100", kNo, 100, kUnknown, true},
      {"level with blanks", "marker-levels=' 42 '", kNo, 42, kUnknown, true},
      {"level over 100", "marker-levels=101", kNo, -1, kUnknown, true},
      {"level unavailable", "marker-levels=-1", kNo, -1, kUnknown, true},
      {"level unknown", "marker-levels=-2", kNo, -1, kUnknown, true},
      {"level some left", "marker-levels=-3", kNo, -1, kUnknown, true},
      {"level huge", "marker-levels=99999999999999999999999", kNo, -1, kUnknown, true},
      {"level not a number", "marker-levels=half", kNo, -1, kUnknown, true},
      {"level number and text", "marker-levels=50x", kNo, -1, kUnknown, true},
      {"toner", "marker-types=toner", kNo, -1, PAPPL_SUPPLY_TYPE_TONER, true},
      {"toner cartridge", "marker-types=toner-cartridge", kNo, -1,
       PAPPL_SUPPLY_TYPE_TONER_CARTRIDGE, true},
      {"ink cartridge", "marker-types=ink-cartridge", kNo, -1, PAPPL_SUPPLY_TYPE_INK_CARTRIDGE,
       true},
      {"opc", "marker-types=opc", kNo, -1, PAPPL_SUPPLY_TYPE_OPC, true},
      {"fuser", "marker-types=fuser", kNo, -1, PAPPL_SUPPLY_TYPE_FUSER, true},
      {"other", "marker-types=other", kNo, -1, PAPPL_SUPPLY_TYPE_OTHER, true},
      {"waste toner", "marker-types=waste-toner", kNo, -1, PAPPL_SUPPLY_TYPE_WASTE_TONER, false},
      {"waste ink", "marker-types=waste-ink", kNo, -1, PAPPL_SUPPLY_TYPE_WASTE_INK, false},
      {"waste water", "marker-types=waste-water", kNo, -1, PAPPL_SUPPLY_TYPE_WASTE_WATER, false},
      {"waste wax", "marker-types=waste-wax", kNo, -1, PAPPL_SUPPLY_TYPE_WASTE_WAX, false},
      {"waste paper", "marker-types=waste-paper", kNo, -1, PAPPL_SUPPLY_TYPE_WASTE_PAPER, false},
      {"water is consumed", "marker-types=water", kNo, -1, PAPPL_SUPPLY_TYPE_WATER, true},
      {"type in SNMP spelling", "marker-types=wasteToner", kNo, -1, kUnknown, true},
      {"type in capitals", "marker-types=TONER", kNo, -1, kUnknown, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AppMarkerSet set;
    set.Apply(std::string("marker-names=x ") + c.line);
    expectSupplies(supplies(set), {{"x", c.color, c.level, c.type, c.consumed}});
  }
}

TEST(AppMarkerSet, LongNamesAndCounts) {
  struct Case {
    const char *name;
    std::string names;
    int max;
    std::vector<std::string> descriptions;
  };
  const std::string a255(255, 'a'), a254(254, 'a');
  const Case cases[] = {
      {"longest name kept", a255, PAPPL_MAX_SUPPLY, {a255}},
      {"long name cut", std::string(300, 'a'), PAPPL_MAX_SUPPLY, {a255}},
      {"cut before a character it would split", a254 + "\xc3\xa9" + "b", PAPPL_MAX_SUPPLY, {a254}},
      {"character that fits kept",
       std::string(253, 'a') + "\xc3\xa9",
       PAPPL_MAX_SUPPLY,
       {std::string(253, 'a') + "\xc3\xa9"}},
      {"control characters as blanks",
       "'a\tb\x01"
       "c'",
       PAPPL_MAX_SUPPLY,
       {"a b c"}},
      {"fewer places than markers", "a,b,c", 2, {"a", "b"}},
      {"no places", "a,b,c", 0, {}},
      {"more markers than PAPPL keeps", manyKeywords(40), PAPPL_MAX_SUPPLY + 1,
       Words(PAPPL_MAX_SUPPLY)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AppMarkerSet set;
    set.Apply("marker-names=" + c.names);
    std::vector<Supply> got = supplies(set, c.max);
    ASSERT_EQ(got.size(), c.descriptions.size());
    // An empty expectation checks the count only.
    for (size_t i = 0; i < got.size(); i++) {
      if (!c.descriptions[i].empty()) {
        EXPECT_EQ(got[i].description, c.descriptions[i]);
      }
    }
  }
}

} // namespace
