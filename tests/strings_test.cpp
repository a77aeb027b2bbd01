// The translations: the bundle's status messages, the PPDs' option, choice
// and reason texts, and the printer application's own texts exist in every
// language, with the same printf arguments as the English text.
#include <gtest/gtest.h>

#include <cups/ppd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/language.h"
#include "platform/strings.h"
#include "testutil.h"

namespace {

const std::string kSource = KV_SOURCE_DIR;
const std::string kBundleRoot = kSource + "/bundle";
const std::string kBundle =
    kBundleRoot + "/Library/Printers/Korvane/Filter/commandtokorvane.bundle";
const std::string kResources = kBundle + "/Contents/Resources";

// The translated languages, as the bundle's folders and the PPDs name them.
const std::vector<std::string> kLanguages = {"de",    "fr", "es", "it",   "nl",
                                             "pt_BR", "pl", "ja", "zh_CN"};

// The printf conversions of a text: in order, or sorted when positional
// ("%2$s"), so that a translation may reorder positional arguments only.
std::vector<std::string> conversions(const std::string &s) {
  static const std::regex kConversion(
      R"(%(\d+\$)?[-+ #0']*(\*|\d+)?(\.(\*|\d+))?(hh|h|ll|l|j|z|t|L)?([diouxXeEfFgGaAcspn@%]))");
  std::vector<std::string> out;
  bool positional = false;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kConversion);
       it != std::sregex_iterator(); ++it) {
    const std::smatch &m = *it;
    if (m[6] == "%") continue;
    positional = positional || m[1].matched;
    out.push_back(m[1].str() + m[5].str() + m[6].str());
  }
  if (positional) std::sort(out.begin(), out.end());
  return out;
}

TEST(Conversions, FindThePrintfArguments) {
  struct Case {
    const char *name, *text;
    std::vector<std::string> want;
  } cases[] = {
      {"none", "Paper is jammed.", {}},
      {"a literal percent", "100%% done", {}},
      {"in order", "tray %d of %s", {"d", "s"}},
      {"flags, width, precision, length", "%-5.2f and %ld", {"f", "ld"}},
      {"positional, sorted", "%2$s then %1$d", {"1$d", "2$s"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, conversions(c.text));
  }
  // A translation that swaps plain arguments does not agree.
  EXPECT_NE(conversions("%s %d"), conversions("%d %s"));
  EXPECT_EQ(conversions("%1$s %2$d"), conversions("%2$d %1$s"));
}

TEST(Utf8, TellsValidFromBroken) {
  EXPECT_TRUE(kvtest::ValidUtf8("Fach 1 fehlt"));
  EXPECT_TRUE(kvtest::ValidUtf8("用紙切れ"));
  EXPECT_FALSE(kvtest::ValidUtf8("\xe7\x94"));     // cut in the middle of a character
  EXPECT_FALSE(kvtest::ValidUtf8("Aufl\xf6sung")); // Latin-1
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> table(const std::string &path) {
  PlatformStringsTable t;
  PlatformStringsTableFromFile(path, &t);
  return t.entries;
}

// --- the bundle's status messages ------------------------------------------------

// The names in dir that end in suffix, without it.
std::set<std::string> namesEndingIn(const std::string &dir, const std::string &suffix) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > suffix.size() &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.insert(n.substr(0, n.size() - suffix.size()));
    }
    closedir(d);
  }
  return names;
}

TEST(BundleStrings, HaveALocalizationFolderForEachLanguageAndNoOther) {
  std::set<std::string> want(kLanguages.begin(), kLanguages.end());
  want.insert("en");
  EXPECT_EQ(want, namesEndingIn(kResources, ".lproj"));
}

TEST(BundleStrings, EveryLanguageHasEveryMessageWithTheSameArguments) {
  const auto english = table(kResources + "/en.lproj/Localizable.strings");
  ASSERT_FALSE(english.empty());
  for (const std::string &lang : kLanguages) {
    SCOPED_TRACE(lang);
    const std::string path = kResources + "/" + lang + ".lproj/Localizable.strings";
    const auto texts = table(path);
    ASSERT_FALSE(texts.empty()) << path;
    for (const auto &e : english) {
      auto t = texts.find(e.first);
      if (t == texts.end()) {
        ADD_FAILURE() << "no " << lang << " text for " << e.first;
        continue;
      }
      EXPECT_NE("", t->second) << e.first;
      EXPECT_TRUE(kvtest::ValidUtf8(t->second)) << e.first;
      EXPECT_EQ(conversions(e.second), conversions(t->second)) << e.first << ": " << t->second;
      // A sentence left in English was not translated.
      EXPECT_NE(e.second, t->second) << e.first;
    }
    for (const auto &t : texts)
      EXPECT_TRUE(english.count(t.first)) << "not an English key: " << t.first;
  }
}

// The tables ship as UTF-16LE with a byte-order mark, made by
// bundle/make-strings.sh from their UTF-8 sources; a stale one differs.
TEST(BundleStrings, TablesAreMadeFromTheirSources) {
  for (const std::string &lang : kLanguages) {
    SCOPED_TRACE(lang);
    const std::string path = kResources + "/" + lang + ".lproj/Localizable.strings";
    EXPECT_EQ(0, readFile(path).compare(0, 2, "\xff\xfe", 2));
    const auto source = table(kBundleRoot + "/" + lang + ".strings.utf8");
    EXPECT_FALSE(source.empty());
    EXPECT_EQ(source, table(path));
  }
}

// The language the filter gets (cupsd's LANG, "ll.UTF-8" or "ll_CC.UTF-8",
// or APPLE_LANGUAGE) picks the folder; the text it shows is that table's.
TEST(BundleStrings, TheFilterPicksTheJobsLanguage) {
  PlatformBundle bundle;
  ASSERT_TRUE(PlatformBundleOpen(kBundle, &bundle));
  struct Case {
    const char *language, *folder;
  } cases[] = {
      {"de_DE.UTF-8", "de"},
      {"fr.UTF-8", "fr"},
      {"fr_CA.UTF-8", "fr"},
      {"es_ES.UTF-8", "es"},
      {"it_IT.UTF-8", "it"},
      {"nl_BE.UTF-8", "nl"},
      {"pl_PL.UTF-8", "pl"},
      {"pt_BR.UTF-8", "pt_BR"},
      {"ja_JP.UTF-8", "ja"},
      {"ja", "ja"},
      {"zh_CN.UTF-8", "zh_CN"},
      // Traditional Chinese and European Portuguese have no table of their own.
      {"zh_TW.UTF-8", "en"},
      {"pt_PT.UTF-8", "en"},
      {"C", "en"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(c.folder, PlatformBundleLocalization(bundle, c.language));
    PlatformSetPreferredLanguages(c.language);
    const auto texts = table(kResources + "/" + c.folder + ".lproj/Localizable.strings");
    ASSERT_TRUE(texts.count("KVML_PaperOut"));
    EXPECT_EQ(texts.at("KVML_PaperOut"), PlatformBundleLocalizedString(bundle, "KVML_PaperOut"));
  }
  PlatformSetPreferredLanguages(nullptr);
}

// --- the PPDs' texts ---------------------------------------------------------------

// cupstestppd wants a base language for each ll_CC: "pt" (Brazilian wording)
// comes with "pt_BR".
const char kPpdLanguages[] = "de fr es it nl pt pt_BR pl ja zh_CN";

struct PpdCloser {
  void operator()(ppd_file_t *p) const { ppdClose(p); }
};
using Ppd = std::unique_ptr<ppd_file_t, PpdCloser>;

// The localized lines of a PPD: language -> "Keyword selector" -> text.
std::map<std::string, std::map<std::string, std::string>> localizedLines(const std::string &text) {
  static const std::regex kLine(R"(^\*([a-z][a-z](_[A-Z][A-Z])?)\.(\S+ [^/:]+)/([^:]*): ""\s*$)");
  std::map<std::string, std::map<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, kLine)) out[m[1]][m[3]] = m[4];
  return out;
}

TEST(LocalizedLines, AreReadFromThePpdText) {
  auto lines = localizedLines("*de.Translation PageSize/Papierformat: \"\"\n"
                              "*pt_BR.PageSize A4/A4: \"\"\n"
                              "*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
                              "*de.cupsIPPReason media-jam-warning/Papierstau: \"\"\n");
  EXPECT_EQ(2u, lines.size());
  EXPECT_EQ("Papierformat", lines["de"]["Translation PageSize"]);
  EXPECT_EQ("Papierstau", lines["de"]["cupsIPPReason media-jam-warning"]);
  EXPECT_EQ("A4", lines["pt_BR"]["PageSize A4"]);
}

// What a PPD shows that needs a text in each language: its groups, options,
// choices, custom values and parameters, and declared reasons.
std::set<std::string> localizable(ppd_file_t *ppd) {
  std::set<std::string> selectors;
  for (int g = 0; g < ppd->num_groups; g++)
    selectors.insert(std::string("Translation ") + ppd->groups[g].name);
  for (ppd_option_t *o = ppdFirstOption(ppd); o; o = ppdNextOption(ppd)) {
    const std::string kw = o->keyword;
    selectors.insert("Translation " + kw);
    ppd_coption_t *custom = ppdFindCustomOption(ppd, o->keyword);
    for (int c = 0; c < o->num_choices; c++) {
      const std::string choice = o->choices[c].choice;
      if (choice == "Custom" && custom) {
        selectors.insert("Custom" + kw + " True");
        for (ppd_cparam_t *p = ppdFirstCustomParam(custom); p; p = ppdNextCustomParam(custom))
          selectors.insert("ParamCustom" + kw + " " + p->name);
      } else {
        selectors.insert(kw + " " + choice);
      }
    }
  }
  for (ppd_attr_t *a = ppdFindAttr(ppd, "cupsIPPReason", nullptr); a;
       a = ppdFindNextAttr(ppd, "cupsIPPReason", nullptr))
    selectors.insert(std::string("cupsIPPReason ") + a->spec);
  return selectors;
}

TEST(PpdStrings, EveryLanguageTranslatesEveryOptionChoiceAndReason) {
  const std::vector<std::string> ppds = kvtest::AllPpds();
  ASSERT_FALSE(ppds.empty());
  for (const std::string &name : ppds) {
    SCOPED_TRACE(name);
    const std::string path = kSource + "/ppd/" + name;
    Ppd ppd(ppdOpenFile(path.c_str()));
    ASSERT_TRUE(ppd);
    ppd_attr_t *languages = ppdFindAttr(ppd.get(), "cupsLanguages", nullptr);
    ASSERT_TRUE(languages && languages->value);
    EXPECT_STREQ(kPpdLanguages, languages->value);

    const std::set<std::string> wanted = localizable(ppd.get());
    auto lines = localizedLines(readFile(path));
    std::istringstream list(kPpdLanguages);
    std::string lang;
    std::set<std::string> listed;
    while (list >> lang) {
      SCOPED_TRACE(lang);
      listed.insert(lang);
      const auto &texts = lines[lang];
      for (const std::string &selector : wanted)
        EXPECT_TRUE(texts.count(selector)) << "no " << lang << " text for " << selector;
      for (const auto &t : texts) {
        // Nothing the PPD does not show; and the same set as German.
        EXPECT_TRUE(wanted.count(t.first)) << "translates what the PPD lacks: " << t.first;
        EXPECT_TRUE(lines["de"].count(t.first)) << "German lacks " << t.first;
        EXPECT_NE("", t.second) << t.first;
        EXPECT_TRUE(kvtest::ValidUtf8(t.second)) << t.first;
        // libcups cuts texts at 80 bytes, which could split a character.
        EXPECT_LE(t.second.size(), 80u) << t.first;
      }
      EXPECT_EQ(lines["de"].size(), texts.size());
    }
    for (const auto &l : lines)
      EXPECT_TRUE(listed.count(l.first)) << "texts of a language not in cupsLanguages: " << l.first;
  }
}

// --- the printer application's own texts --------------------------------------------

// PAPPL names its localizations by language tag: pt-BR, zh-CN.
std::string appLanguage(std::string lang) {
  std::replace(lang.begin(), lang.end(), '_', '-');
  return lang;
}

TEST(AppStrings, EveryLanguageHasEveryTextWithTheSameArgumentsInOrder) {
  const std::string dir = kSource + "/app/strings/";
  const auto english = table(dir + "en.strings");
  ASSERT_TRUE(english.count("phone"));
  std::set<std::string> want = {"en"};
  for (const std::string &lang : kLanguages)
    want.insert(appLanguage(lang));
  EXPECT_EQ(want, namesEndingIn(dir, ".strings"));
  for (const std::string &lang : kLanguages) {
    SCOPED_TRACE(lang);
    const auto texts = table(dir + appLanguage(lang) + ".strings");
    ASSERT_FALSE(texts.empty());
    for (const auto &e : english) {
      auto t = texts.find(e.first);
      if (t == texts.end()) {
        ADD_FAILURE() << "no " << lang << " text for " << e.first;
        continue;
      }
      EXPECT_TRUE(kvtest::ValidUtf8(t->second)) << e.first;
      // The application formats them with vsnprintf: no reordering.
      EXPECT_EQ(conversions(e.first), conversions(t->second)) << e.first << ": " << t->second;
      EXPECT_EQ(std::string::npos, t->second.find('$')) << e.first << ": " << t->second;
      EXPECT_NE(e.second, t->second) << "left in English: " << e.first;
    }
    for (const auto &t : texts)
      EXPECT_TRUE(english.count(t.first)) << "not an English key: " << t.first;
  }
}

} // namespace
