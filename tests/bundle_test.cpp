// Bundles, property lists and strings tables, built in temporary folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/language.h"
#include "platform/strings.h"

namespace {

// nftw calls this for each entry. A nonzero result from a failed remove stops the walk, and what
// has not been visited yet stays on disk.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

// A temporary folder, removed with everything in it afterwards.
class TempDir : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array.
    char templ[] = "/tmp/kvbundletestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ));
    root_ = templ;
  }
  void TearDown() override {
    // The preferred languages outlive a test object, so they are reset here to keep one test's
    // language out of the next.
    PlatformSetPreferredLanguages("");
    // FTW_DEPTH delivers a folder's contents before the folder, since remove fails on one that is
    // not empty. FTW_PHYS reports symbolic links themselves instead of following them, which the
    // link loops made by some tests need. The walk keeps at most 16 folders open.
    nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  // Makes the folder `rel` (and its parents) under the root.
  std::string dir(const std::string &rel) {
    std::string path = root_;
    size_t start = 0;
    // Handles one path component per turn. For "A/B" the first turn makes A and sets start to 2;
    // the second finds no slash, takes the end at 3, makes A/B and sets start to 4, which ends the
    // loop. A mkdir on a folder that already exists fails without effect, so calls may share
    // parents.
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      path += "/" + rel.substr(start, slash - start);
      mkdir(path.c_str(), 0755);
      start = slash + 1;
    }
    return path;
  }

  // Writes bytes to the file rel, making its parent folders first, and returns the full path. The
  // counted write in binary mode keeps NUL bytes, which binary property lists and UTF-16 text
  // contain. A failed open marks the test as failed, but the path is still returned.
  std::string file(const std::string &rel, const std::string &bytes) {
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos) dir(rel.substr(0, slash));
    std::string path = root_ + "/" + rel;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(nullptr, f) << path;
    if (f) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
    return path;
  }

  std::string path(const std::string &rel) const { return root_ + "/" + rel; }

  std::string root_;
};

// libplist allocates the buffer and reports its length. The copy lets the buffer be freed here,
// while node stays the caller's to free.
std::string toXml(plist_t node) {
  char *xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  std::string out(xml, len);
  free(xml);
  return out;
}

std::string toBin(plist_t node) {
  char *bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(node, &bin, &len);
  // The explicit length matters: binary property lists contain NUL bytes, at which a plain
  // C-string copy would stop.
  std::string out(bin, len);
  free(bin);
  return out;
}

// An Info.plist dictionary with the given development region (none when empty).
std::string infoPlist(const std::string &region, bool binary = false) {
  plist_t dict = plist_new_dict();
  // The dictionary takes over the value nodes it is given, so freeing dict frees them as well.
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("com.korvane.test"));
  if (!region.empty())
    plist_dict_set_item(dict, "CFBundleDevelopmentRegion", plist_new_string(region.c_str()));
  std::string out = binary ? toBin(dict) : toXml(dict);
  plist_free(dict);
  return out;
}

// UTF-16 bytes with a byte-order mark; the compiler does the encoding.
std::string utf16(const std::u16string &text, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : text) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    // Each 16-bit unit becomes two bytes: U+7D19 gives 7D 19 in big-endian order and 19 7D in
    // little-endian order. Characters above U+FFFF are already surrogate pairs in text, so each
    // half is written on its own.
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

// The language stays set after the call, until the next change or TearDown.
std::string localizedIn(const std::string &language, const PlatformBundle &b, const char *key,
                        const char *table = nullptr) {
  PlatformSetPreferredLanguages(language.c_str());
  return PlatformBundleLocalizedString(b, key, table);
}

// ---------------------------------------------------------------------------

using BundleOpen = TempDir;

// BundleOpen is another name for TempDir, which gives these tests a suite name of their own on the
// same fixture. One dictionary is written as XML and as binary, and both must fill the same
// fields. The resources path is filled in although no Resources folder is made here.
TEST_F(BundleOpen, ReadsInfoPlistInBothForms) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary Info.plist" : "XML Info.plist");
    std::string name = binary ? "B.bundle" : "X.bundle";
    file(name + "/Contents/Info.plist", infoPlist("German", binary));
    PlatformBundle b;
    ASSERT_TRUE(PlatformBundleOpen(path(name), &b));
    EXPECT_EQ(path(name), b.path);
    EXPECT_EQ(path(name + "/Contents/Resources"), b.resources);
    EXPECT_EQ("com.korvane.test", b.identifier);
    EXPECT_EQ("German", b.developmentRegion);
    // The dictionary handed back is the test's own and has to be freed here, after the string has
    // been copied out.
    plist_t info = PlatformBundleCopyInfoDictionary(b);
    std::string id;
    EXPECT_TRUE(PlatformPlistString(PlatformPlistDictValue(info, "CFBundleIdentifier"), &id));
    EXPECT_EQ("com.korvane.test", id);
    plist_free(info);
  }
}

// Opening through a symbolic link with a slash after it must give the path of the real folder,
// with neither the link's name nor the slash left in it.
TEST_F(BundleOpen, ResolvesLinksToTheBundle) {
  file("Real.bundle/Contents/Info.plist", infoPlist("en"));
  ASSERT_EQ(0, symlink(path("Real.bundle").c_str(), path("Link.bundle").c_str()));
  PlatformBundle b;
  ASSERT_TRUE(PlatformBundleOpen(path("Link.bundle") + "/", &b));
  EXPECT_EQ(path("Real.bundle"), b.path);
  EXPECT_EQ("en", b.developmentRegion);
}

// A folder with Contents counts as a bundle whatever state its Info.plist is in; the fields that
// would come from it are then empty. Each row gets a folder of its own, I0.bundle, I1.bundle and
// so on, so no Info.plist carries over.
TEST_F(BundleOpen, OpensWithoutAUsableInfoPlist) {
  struct Case {
    const char *what;
    const char *info; // null: no Info.plist
  } cases[] = {
      {"no Info.plist", nullptr},
      {"garbage Info.plist", "not a property list"},
      {"Info.plist holding an array", "<plist><array><string>en</string></array></plist>"},
      {"region of the wrong type",
       "<plist><dict><key>CFBundleDevelopmentRegion</key><integer>7</integer></dict></plist>"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "I" + std::to_string(n++) + ".bundle";
    // Making Resources also makes Contents, which the row without an Info.plist depends on.
    dir(name + "/Contents/Resources");
    if (c.info) file(name + "/Contents/Info.plist", c.info);
    PlatformBundle b;
    ASSERT_TRUE(PlatformBundleOpen(path(name), &b));
    EXPECT_EQ("", b.identifier);
    EXPECT_EQ("", b.developmentRegion);
  }
}

TEST_F(BundleOpen, FailsOnWhatIsNoBundle) {
  file("plain.txt", "x");
  dir("NoContents.bundle");
  file("FileContents.bundle/Contents", "x");
  ASSERT_EQ(0, symlink(path("LoopA").c_str(), path("LoopB").c_str()));
  ASSERT_EQ(0, symlink(path("LoopB").c_str(), path("LoopA").c_str()));
  dir("ContentsLoop.bundle");
  ASSERT_EQ(0, symlink(path("ContentsLoop.bundle/Contents").c_str(),
                       path("ContentsLoop.bundle/Contents").c_str()));
  const char *cases[] = {"missing.bundle",     "plain.txt",           "plain.txt/Contents",
                         "NoContents.bundle",  "FileContents.bundle", "LoopA",
                         "ContentsLoop.bundle"};
  for (const char *rel : cases) {
    SCOPED_TRACE(rel);
    PlatformBundle b;
    b.path = "untouched";
    EXPECT_FALSE(PlatformBundleOpen(path(rel), &b));
    EXPECT_EQ("untouched", b.path);
  }
  PlatformBundle b;
  EXPECT_FALSE(PlatformBundleOpen("", &b));
}

// Without search permission on Locked nothing below it can be reached, so opening must fail
// although the bundle exists. Root passes permission checks, so the test would prove nothing there
// and is skipped.
TEST_F(BundleOpen, FailsOnAnUnsearchableParent) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  file("Locked/X.bundle/Contents/Info.plist", infoPlist("en"));
  chmod(path("Locked").c_str(), 0);
  PlatformBundle b;
  EXPECT_FALSE(PlatformBundleOpen(path("Locked/X.bundle"), &b));
  // TearDown could not enter Locked without this and would leave the folder behind. The check
  // above is an EXPECT, which lets the test go on to this line even when it fails.
  chmod(path("Locked").c_str(), 0755);
}

// ---------------------------------------------------------------------------

using Localization = TempDir;

// Each row makes a set of localization folders and names the one that must be chosen. Together
// they fix the order: the value as given, the value without code set or modifier, its language
// part, the classic name or code for it, the development region, en, and last English. So
// "de_DE.UTF-8" picks German ahead of the region en when no de folder exists. When nothing fits,
// the result is empty.
TEST_F(Localization, FallbackOrder) {
  struct Case {
    const char *what;
    std::vector<const char *> folders; // *.lproj under Resources
    const char *region;                // CFBundleDevelopmentRegion
    const char *language;
    const char *expected;
  } cases[] = {
      {"the value itself",
       {"de_DE.UTF-8", "de_DE", "de", "en"},
       "en",
       "de_DE.UTF-8",
       "de_DE.UTF-8"},
      {"without the code set", {"de_DE", "de", "en"}, "en", "de_DE.UTF-8", "de_DE"},
      {"without a modifier", {"de_DE", "de", "en"}, "en", "de_DE@euro", "de_DE"},
      {"the language part", {"de", "en"}, "en", "de_DE.UTF-8", "de"},
      {"language part of a tag", {"pt", "en"}, "en", "pt-BR", "pt"},
      {"classic name of the language", {"German", "English"}, "en", "de_DE.UTF-8", "German"},
      {"code for a classic value", {"ja", "en"}, "en", "Japanese", "ja"},
      {"development region", {"fr", "en"}, "fr", "sv_SE.UTF-8", "fr"},
      {"classic development region", {"fr", "en"}, "French", "sv_SE", "fr"},
      {"region before en", {"it", "en", "English"}, "it", "ko_KR", "it"},
      {"en", {"en", "English"}, "nl", "ko_KR", "en"},
      {"English last", {"English", "Spanish"}, "", "ko_KR", "English"},
      {"no language set", {"de", "fr"}, "fr", "", "fr"},
      {"no folder fits", {"de", "fr"}, "", "ja_JP", ""},
      {"no folders", {}, "en", "de_DE", ""},
      {"a path is not a language", {"en"}, "en", "../evil", "en"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "L" + std::to_string(n++) + ".bundle";
    // An empty region leaves the key out of Info.plist, so those rows have no development region
    // to fall back on.
    file(name + "/Contents/Info.plist", infoPlist(c.region));
    dir(name + "/Contents/Resources");
    dir(name + "/Contents/evil.lproj"); // what "../evil" would reach
    for (const char *f : c.folders)
      dir(name + "/Contents/Resources/" + f + ".lproj");
    PlatformBundle b;
    ASSERT_TRUE(PlatformBundleOpen(path(name), &b));
    EXPECT_EQ(c.expected, PlatformBundleLocalization(b, c.language));
  }
}

// Without a language the development region decides, and its classic name English must still find
// the folder en.lproj.
TEST_F(Localization, NullLanguageUsesTheRegion) {
  file("N.bundle/Contents/Info.plist", infoPlist("English"));
  dir("N.bundle/Contents/Resources/en.lproj");
  PlatformBundle b;
  ASSERT_TRUE(PlatformBundleOpen(path("N.bundle"), &b));
  EXPECT_EQ("en", PlatformBundleLocalization(b, nullptr));
}

// The name de.lproj exists but is a plain file, so the search must pass over it and go on to the
// region's folder.
TEST_F(Localization, AFileIsNoLocalizationFolder) {
  file("F.bundle/Contents/Info.plist", infoPlist("en"));
  file("F.bundle/Contents/Resources/de.lproj", "not a folder");
  dir("F.bundle/Contents/Resources/en.lproj");
  PlatformBundle b;
  ASSERT_TRUE(PlatformBundleOpen(path("F.bundle"), &b));
  EXPECT_EQ("en", PlatformBundleLocalization(b, "de_DE"));
}

// ---------------------------------------------------------------------------

using Resources = TempDir;

// As CoreFoundation looks: Resources/ itself first, then every candidate
// localization in turn, each for the file itself.
TEST_F(Resources, ResourcesFirstThenEachLocalizationThatHoldsTheFile) {
  // Each file is placed so that its lookup shows one step of the search. devregion.txt, for
  // example, lies in fr and en only: with de_DE preferred, both German folders lack it, and the
  // copy in fr must win because fr is the development region.
  const std::string res = "R.bundle/Contents/Resources/";
  file("R.bundle/Contents/Info.plist", infoPlist("fr"));
  file(res + "de.lproj/both.txt", "de");
  file(res + "both.txt", "base");
  file(res + "de_DE.lproj/region.txt", "de_DE");
  file(res + "de.lproj/region.txt", "de");
  file(res + "de.lproj/deonly.txt", "de");
  file(res + "fr.lproj/devregion.txt", "fr");
  file(res + "en.lproj/devregion.txt", "en");
  file(res + "en.lproj/enonly.txt", "en");
  file(res + "English.lproj/classic.txt", "en");
  file(res + "noext", "x");
  // Since this file does exist in Contents, the empty result for "../Info" can only come from
  // refusing a name that leads out of Resources.
  file("R.bundle/Contents/Info.txt", "outside Resources");
  // A folder can be a resource too, and is found by name and type just as a file is.
  dir(res + "de.lproj/folder.bundle");
  PlatformBundle b;
  ASSERT_TRUE(PlatformBundleOpen(path("R.bundle"), &b));
  PlatformSetPreferredLanguages("de_DE.UTF-8");

  struct Case {
    const char *name;
    const char *type;
    const char *expected; // under Resources/, or "" for none
  } cases[] = {
      {"both", "txt", "both.txt"},                 // the resource that is not localized wins
      {"region", "txt", "de_DE.lproj/region.txt"}, // the language before its language part
      {"deonly", "txt", "de.lproj/deonly.txt"},
      {"devregion", "txt", "fr.lproj/devregion.txt"}, // German folders lack it: the region's
      {"enonly", "txt", "en.lproj/enonly.txt"},       // ... and then English
      {"classic", "txt", "English.lproj/classic.txt"},
      {"missing", "txt", ""},
      {"noext", nullptr, "noext"},
      {"noext", "", "noext"},
      {"folder", "bundle", "de.lproj/folder.bundle"},
      {"../Info", "txt", ""},
      {"both", "txt/../../Info.txt", ""},
      {"", "txt", ""},
      {nullptr, "txt", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + "." + (c.type ? c.type : "(null)"));
    // An empty expectation stays empty, because a failed lookup gives an empty string and not the
    // resources folder.
    std::string expected = *c.expected ? b.resources + "/" + c.expected : "";
    EXPECT_EQ(expected, PlatformBundleCopyResourcePath(b, c.name, c.type));
  }

  // Another language moves the lookup to its folders.
  PlatformSetPreferredLanguages("en_GB");
  // With en_GB the search reaches en.lproj before the region's fr.lproj. deonly.txt lies only in a
  // German folder, so it is no longer found, while both.txt, which lies in Resources itself, does
  // not depend on the language.
  EXPECT_EQ(b.resources + "/en.lproj/devregion.txt",
            PlatformBundleCopyResourcePath(b, "devregion", "txt"));
  EXPECT_EQ("", PlatformBundleCopyResourcePath(b, "deonly", "txt"));
  EXPECT_EQ(b.resources + "/both.txt", PlatformBundleCopyResourcePath(b, "both", "txt"));
}

// ---------------------------------------------------------------------------

using PropertyList = TempDir;

// {name: "Korvane", list: ["x", 3], count: 5}
plist_t sampleDict() {
  // The list mixes a string and an integer so that typed access can be tried on both. Each
  // container takes over the nodes put into it, so the caller frees only the dictionary.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "name", plist_new_string("Korvane"));
  plist_t list = plist_new_array();
  plist_array_append_item(list, plist_new_string("x"));
  plist_array_append_item(list, plist_new_uint(3));
  plist_dict_set_item(dict, "list", list);
  plist_dict_set_item(dict, "count", plist_new_uint(5));
  return dict;
}

// One dictionary in both serial forms must load from memory and from a file, and the accessors
// must answer alike for both forms.
TEST_F(PropertyList, XmlAndBinaryWithTypedAccess) {
  plist_t sample = sampleDict();
  std::string forms[2] = {toXml(sample), toBin(sample)};
  plist_free(sample);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "XML" : "binary");
    std::string p = file(i == 0 ? "s.xml" : "s.bin", forms[i]);
    plist_t fromData = PlatformPropertyListFromData(forms[i].data(), forms[i].size());
    plist_t root = PlatformPropertyListFromFile(p);
    ASSERT_NE(nullptr, fromData);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(PLIST_DICT, plist_get_node_type(fromData));
    // The tree read from memory is checked only for its type; the accessors below run on the one
    // read from the file.
    plist_free(fromData);

    std::string s;
    EXPECT_TRUE(PlatformPlistString(PlatformPlistDictValue(root, "name"), &s));
    EXPECT_EQ("Korvane", s);
    plist_t list = PlatformPlistDictValue(root, "list");
    ASSERT_EQ(2u, PlatformPlistArrayCount(list));
    EXPECT_TRUE(PlatformPlistString(PlatformPlistArrayItem(list, 0), &s));
    EXPECT_EQ("x", s);

    // Wrong types and absent entries.
    s = "kept";
    // On a wrong type PlatformPlistString must return false and leave its output alone, which the
    // marker "kept" proves after three such calls.
    EXPECT_FALSE(PlatformPlistString(PlatformPlistArrayItem(list, 1), &s)); // an integer
    EXPECT_FALSE(PlatformPlistString(PlatformPlistDictValue(root, "count"), &s));
    EXPECT_FALSE(PlatformPlistString(root, &s));
    EXPECT_EQ("kept", s);
    // The list has items 0 and 1, so 2 is the first index past the end.
    EXPECT_EQ(nullptr, PlatformPlistArrayItem(list, 2));
    EXPECT_EQ(nullptr, PlatformPlistDictValue(root, "absent"));
    EXPECT_EQ(nullptr, PlatformPlistDictValue(list, "name")); // an array is no dictionary
    EXPECT_EQ(0u, PlatformPlistArrayCount(root));             // a dictionary is no array
    EXPECT_EQ(nullptr, PlatformPlistArrayItem(root, 0));
    EXPECT_EQ(0u, PlatformPlistArrayCount(PlatformPlistDictValue(root, "name")));
    // The accessors take null as an absent value. Lookups can therefore be nested without a check
    // after each step: an entry that is not there ends as null, zero or false.
    EXPECT_EQ(nullptr, PlatformPlistDictValue(nullptr, "name"));
    EXPECT_EQ(0u, PlatformPlistArrayCount(nullptr));
    EXPECT_FALSE(PlatformPlistString(nullptr, &s));
    plist_free(root);
  }
}

// Data that is not a complete property list must give null and no partial tree. The "text" row is
// valid as a strings table, yet the property-list reader has to refuse it.
TEST_F(PropertyList, RejectsMalformedData) {
  plist_t sample = sampleDict();
  std::string bin = toBin(sample);
  plist_free(sample);
  struct Case {
    const char *what;
    // A std::string carries its length, which the cut binary form needs because of its NUL bytes.
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"text", "\"a\" = \"b\";"},
      {"unclosed XML", "<?xml version=\"1.0\"?><plist><dict><key>a</key>"},
      {"truncated binary", bin.substr(0, bin.size() / 2)},
      {"binary magic only", "bplist00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    plist_t p = PlatformPropertyListFromData(c.data.data(), c.data.size());
    EXPECT_EQ(nullptr, p);
    plist_free(p);
  }
  // A null pointer must be refused whatever size comes with it; nothing may be read through it.
  EXPECT_EQ(nullptr, PlatformPropertyListFromData(nullptr, 10));
}

TEST_F(PropertyList, SizeCap) {
  const std::string doc = "<plist><string>x</string></plist>";
  // The padding makes big exactly one byte longer than kPlatformMaxPropertyList, the smallest size
  // that must be refused.
  std::string big = doc + std::string(kPlatformMaxPropertyList + 1 - doc.size(), ' ');
  plist_t small = PlatformPropertyListFromData(doc.data(), doc.size());
  EXPECT_NE(nullptr, small); // the same document parses when it is small
  plist_free(small);
  EXPECT_EQ(nullptr, PlatformPropertyListFromData(big.data(), big.size()));
  // The cap must hold for files as well as for data in memory.
  std::string p = file("big.plist", big);
  EXPECT_EQ(nullptr, PlatformPropertyListFromFile(p));
}

TEST_F(PropertyList, FilesThatAreNoPlainFiles) {
  dir("folder.plist");
  ASSERT_EQ(0, mkfifo(path("fifo.plist").c_str(), 0644));
  ASSERT_EQ(0, symlink(path("loop.plist").c_str(), path("loop.plist").c_str()));
  alarm(10); // opening the FIFO must not wait for a writer; a hang ends the run here
  for (const char *rel : {"folder.plist", "fifo.plist", "loop.plist", "missing.plist"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(nullptr, PlatformPropertyListFromFile(path(rel)));
  }
  alarm(0);
}

// ---------------------------------------------------------------------------

struct StringsCase {
  const char *what;
  std::string data;
  std::vector<std::pair<std::string, std::string>> expected; // the whole table
};

// Loads one row's data and compares the table as a whole, so an extra entry fails as surely as a
// lost one. The pairs are compared in the table's own order, which is why the rows list them
// sorted by key: Accents comes before Ready.
void checkTable(const StringsCase &c) {
  SCOPED_TRACE(c.what);
  PlatformStringsTable table;
  // The ASSERT leaves only this function, so the caller's loop still runs the remaining rows.
  ASSERT_TRUE(PlatformStringsTableFromData(c.data.data(), c.data.size(), &table));
  std::vector<std::pair<std::string, std::string>> got(table.entries.begin(), table.entries.end());
  EXPECT_EQ(c.expected, got);
}

TEST(StringsTable, TextForm) {
  const StringsCase cases[] = {
      {"one entry", "\"Ready\" = \"Bereit\";", {{"Ready", "Bereit"}}},
      {"empty file", "", {}},
      {"only comments", "/* a */ // b\n  \n", {}},
      {"comments and white space everywhere",
       "// header\n/* block\n \"x\" = \"y\"; */\n\t\"a\"/*k*/=  // after\n\"b\"  /* v */ ;\r\n"
       "\"c\"=\"d\";",
       {{"a", "b"}, {"c", "d"}}},
      {"escapes", R"("k" = "q\" bs\\ n\n t\t r\r a\'z";)", {{"k", "q\" bs\\ n\n t\t r\r a'z"}}},
      {"unicode escapes",
       R"("e" = "caf\U00E9 \u00e9 \U20AC";)",
       {{"e", "caf\xC3\xA9 \xC3\xA9 \xE2\x82\xAC"}}},
      {"surrogate pair escape", R"("s" = "\UD83D\uDE00";)", {{"s", "\xF0\x9F\x98\x80"}}},
      {"unquoted key and value",
       "key.name-1_x = value.2;\nother=\"q\";",
       {{"key.name-1_x", "value.2"}, {"other", "q"}}},
      {"key alone maps to itself", "\"Alone\";", {{"Alone", "Alone"}}},
      {"semicolon and equals inside quotes", "\"a=b;\" = \"c;d=\";", {{"a=b;", "c;d="}}},
      {"comment markers inside quotes", "\"/*x*/\" = \"//y\";", {{"/*x*/", "//y"}}},
      {"raw new line in a value", "\"m\" = \"one\ntwo\";", {{"m", "one\ntwo"}}},
      {"empty value", "\"k\" = \"\";", {{"k", ""}}},
      {"later duplicate wins", "\"k\" = \"1\"; \"k\" = \"2\";", {{"k", "2"}}},
      {"UTF-8 text and BOM",
       "\xEF\xBB\xBF\"Gr\xC3\xBC\xC3\x9F"
       "e\" = \"\xE6\x97\xA5\";",
       {{"Gr\xC3\xBC\xC3\x9F"
         "e",
         "\xE6\x97\xA5"}}},
      {"UTF-16LE with BOM",
       utf16(u"/* c */ \"Paper\" = \"Papier \u00E9\U0001F600\";\n", false),
       {{"Paper", "Papier \xC3\xA9\xF0\x9F\x98\x80"}}},
      {"UTF-16BE with BOM",
       utf16(u"\"Paper\" = \"\u7D19\"; // end", true),
       {{"Paper", "\xE7\xB4\x99"}}},
  };
  for (const StringsCase &c : cases)
    checkTable(c);
}

// A strings table may also be a property list. No form is passed in, so the loader must recognize
// it from the bytes, even with white space before the XML. Entries whose value is not a string are
// left out without failing the load.
TEST(StringsTable, PropertyListForm) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "Ready", plist_new_string("Bereit"));
  plist_dict_set_item(dict, "Count", plist_new_uint(3)); // no string: left out
  plist_dict_set_item(dict, "Accents", plist_new_string("\xC3\xA9t\xC3\xA9"));
  std::string xml = toXml(dict), bin = toBin(dict);
  plist_free(dict);
  const StringsCase cases[] = {
      {"XML", xml, {{"Accents", "\xC3\xA9t\xC3\xA9"}, {"Ready", "Bereit"}}},
      {"XML after white space",
       "\n  " + xml,
       {{"Accents", "\xC3\xA9t\xC3\xA9"}, {"Ready", "Bereit"}}},
      {"binary", bin, {{"Accents", "\xC3\xA9t\xC3\xA9"}, {"Ready", "Bereit"}}},
  };
  for (const StringsCase &c : cases)
    checkTable(c);
}

// One error anywhere voids the whole table, including entries read before it. The rows cover
// broken syntax, bad escapes, bad UTF-8 and UTF-16, NUL characters, oversized strings and property
// lists that are broken or hold no dictionary. In "UTF-16 lone surrogate" the bytes 00 D8 41 00
// are the unit D800 followed by the letter A, so the pair is never completed.
TEST(StringsTable, MalformedGivesNoTable) {
  struct Case {
    const char *what;
    // Rows with NUL bytes are built with an explicit length, because a plain literal would end at
    // the first NUL.
    std::string data;
  } cases[] = {
      {"no terminator", "\"ok\" = \"yes\";\n\"a\" = \"b\""},
      {"unbalanced quotes", "\"ok\" = \"yes\"; \"a = \"b\";"},
      {"value never closed", "\"a\" = \"b;\n"},
      {"key never closed", "\"a"},
      {"backslash at the end", "\"a\" = \"b\\"},
      {"comment never closed", "\"a\" = \"b\"; /* open"},
      {"missing value", "\"a\" = ;"},
      {"missing key", "= \"b\";"},
      {"two values", "\"a\" = \"b\" \"c\";"},
      {"stray character", "\"a\" = \"b\"; #"},
      {"bad hex escape", R"("a" = "\U00ZZ";)"},
      {"short hex escape", R"("a" = "\U00)"},
      {"lone low surrogate escape", R"("a" = "\uDC00";)"},
      {"high surrogate without low", R"("a" = "\uD83Dx";)"},
      {"NUL escape", R"("a" = "x\U0000y";)"},
      {"NUL byte", std::string("\"a\" = \"x\0y\";", 12)},
      {"invalid UTF-8", "\"a\" = \"\xC3\x28\";"},
      {"overlong UTF-8", "\"a\" = \"\xC0\xAF\";"},
      {"UTF-8 surrogate", "\"a\" = \"\xED\xA0\x80\";"},
      {"UTF-16 of odd length", utf16(u"\"a\" = \"b\";", false) + "x"},
      {"UTF-16 lone surrogate", utf16(u"\"a\" = \"", false) + std::string("\x00\xD8\x41\x00", 4) +
                                    std::string("\"\0;\0", 4)},
      {"UTF-16BE lone low surrogate",
       utf16(u"\"a\" = \"", true) + std::string("\xDC\x00", 2) + std::string("\0\"\0;", 4)},
      {"UTF-16 NUL character",
       utf16(u"\"a\" = \"x", false) + std::string("\0\0", 2) + std::string("\"\0;\0", 4)},
      {"UTF-16 without BOM", std::string("\"\0a\0\"\0;\0", 8)},
      {"huge value", "\"a\" = \"" + std::string(100000, 'x') + "\";"},
      {"huge bare key", std::string(100000, 'k') + " = \"v\";"},
      {"property list of an array", "<plist><array><string>a</string></array></plist>"},
      {"broken XML property list", "<plist><dict><key>a</key><string>b"},
      {"broken binary property list", "bplist00garbage"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PlatformStringsTable table;
    // Stands for what an earlier load left behind; a failed load must clear it.
    table.entries["stale"] = "entry";
    EXPECT_FALSE(PlatformStringsTableFromData(c.data.data(), c.data.size(), &table));
    EXPECT_TRUE(table.entries.empty());
    // Two rows map "ok" to "yes" before their error. Getting "ok" back shows that the lookup falls
    // back to the key and that the earlier entry was dropped.
    EXPECT_EQ("ok", PlatformStringsTableLookup(table, "ok"));
  }
}

// Together with the row of 100000 characters above, this brackets the limit for one value: 60000
// must be kept whole, 100000 must be refused.
TEST(StringsTable, LongValueBelowTheLimitIsKept) {
  std::string value(60000, 'x');
  std::string data = "\"a\" = \"" + value + "\";";
  PlatformStringsTable table;
  ASSERT_TRUE(PlatformStringsTableFromData(data.data(), data.size(), &table));
  EXPECT_EQ(value, PlatformStringsTableLookup(table, "a"));
}

// ---------------------------------------------------------------------------

class LocalizedString : public TempDir {
protected:
  void SetUp() override {
    TempDir::SetUp();
    const std::string res = "S.bundle/Contents/Resources/";
    file("S.bundle/Contents/Info.plist", infoPlist("en"));
    file(res + "de.lproj/Localizable.strings",
         utf16(u"\"Ready\" = \"Bereit\";\n\"Paper out\" = \"Papier leer\";", false));
    file(res + "en.lproj/Localizable.strings", "\"Ready\" = \"Ready.\";\n\"Only en\" = \"yes\";");
    file(res + "en.lproj/Status.strings", "\"Ready\" = \"Status ready\";");
    file(res + "fr.lproj/Localizable.strings", "\"Ready\" = \"Pr\xC3\xAAt"); // no terminator
    file(res + "ja.lproj/Localizable.strings", "\"Ready\" = \"\xE6\xBA\x96\xE5\x82\x99\";");
    file(res + "it.lproj/InfoPlist.strings", "\"CFBundleName\" = \"x\";"); // no table there
    dir(res + "sv.lproj");
    ASSERT_EQ(0, symlink(path(res + "sv.lproj/Localizable.strings").c_str(),
                         path(res + "sv.lproj/Localizable.strings").c_str()));
    dir(res + "nl.lproj");
    ASSERT_EQ(0, mkfifo(path(res + "nl.lproj/Localizable.strings").c_str(), 0644));
    ASSERT_TRUE(PlatformBundleOpen(path("S.bundle"), &bundle_));
  }
  PlatformBundle bundle_;
};

// The search settles on the first candidate folder that has the table and then stays there, so
// de_DE gets the key back for "Only en". A table that is absent, or a link loop, sends the search
// on to the region's folder. A table that exists but cannot be used, as for fr and nl, ends it,
// and the key is returned. The ko_KR rows show that a null table name reaches the same table as
// "Localizable".
TEST_F(LocalizedString, ByLanguageWithTheKeyAsFallback) {
  struct Case {
    const char *language;
    const char *key;
    const char *table;
    const char *expected;
  } cases[] = {
      {"de_DE.UTF-8", "Ready", nullptr, "Bereit"},
      {"de_AT", "Paper out", nullptr, "Papier leer"},
      {"de_DE", "Only en", nullptr, "Only en"}, // the key, not another language's text
      {"ko_KR", "Ready", nullptr, "Ready."},    // development region
      {"ko_KR", "Only en", "Localizable", "yes"},
      {"ja_JP.UTF-8", "Ready", nullptr, "\xE6\xBA\x96\xE5\x82\x99"},
      {"it_IT", "Ready", nullptr, "Ready."}, // folder without the table: the region's
      {"en_US", "Ready", "Status", "Status ready"},
      {"de_DE", "Ready", "Status", "Status ready"}, // no such table for de: the region's
      {"en_US", "Missing key", nullptr, "Missing key"},
      {"en_US", "", nullptr, ""},
      {"fr_FR", "Ready", nullptr, "Ready"},  // malformed table
      {"sv_SE", "Ready", nullptr, "Ready."}, // a link loop counts as no table there
      {"nl_NL", "Ready", nullptr, "Ready"},  // table is a FIFO: no wait
  };
  alarm(10); // the FIFO table must not make the lookup wait; a hang ends the run here
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.key + " in " + (c.table ? c.table : "default"));
    EXPECT_EQ(c.expected, localizedIn(c.language, bundle_, c.key, c.table));
  }
  // The timer has to be stopped, or it would end the process in a later test.
  alarm(0);
  EXPECT_EQ("", PlatformBundleLocalizedString(bundle_, nullptr));
}

// de_CH has no folder of its own and gets the table of de with its two entries. The same table
// object is then passed in again for fr, whose file is malformed: the call must fail and also
// remove the German entries still in it.
TEST_F(LocalizedString, TableOfThePreferredLocalization) {
  PlatformSetPreferredLanguages("de_CH");
  PlatformStringsTable table;
  ASSERT_TRUE(PlatformBundleStringsTable(bundle_, nullptr, &table));
  EXPECT_EQ(2u, table.entries.size());
  EXPECT_EQ("Bereit", PlatformStringsTableLookup(table, "Ready"));
  PlatformSetPreferredLanguages("fr_FR");
  EXPECT_FALSE(PlatformBundleStringsTable(bundle_, nullptr, &table));
  EXPECT_TRUE(table.entries.empty());
}

// ---------------------------------------------------------------------------

// Restores KORVANE_ROOT after each case.
class DataRoot : public ::testing::Test {
protected:
  // The value is copied because the pointer from getenv may not survive the setenv calls in the
  // tests. had_ tells a variable that was unset from one that was set but empty, so TearDown can
  // restore either state.
  void SetUp() override {
    const char *old = getenv("KORVANE_ROOT");
    had_ = old != nullptr;
    if (old) old_ = old;
  }
  void TearDown() override {
    if (had_)
      setenv("KORVANE_ROOT", old_.c_str(), 1);
    else
      unsetenv("KORVANE_ROOT");
  }
  bool had_ = false;
  std::string old_;
};

// Only "/Library" itself and paths that start with "/Library/" move under the root. "/LibraryX/a",
// "/usr/Library/a" and the relative "Library/a" stay as they are. A root that ends in a slash must
// not give a double slash, and the root "/" changes nothing.
TEST_F(DataRoot, LibraryPathsMoveUnderTheRoot) {
  struct Case {
    const char *root;
    const char *path;
    const char *expected;
  } cases[] = {
      {"/opt/x", "/Library/Printers/Korvane/Filter/commandtokv.bundle",
       "/opt/x/Library/Printers/Korvane/Filter/commandtokv.bundle"},
      {"/opt/x/", "/Library/Printers", "/opt/x/Library/Printers"},
      {"/opt/x", "/Library", "/opt/x/Library"},
      {"/", "/Library/Printers", "/Library/Printers"},
      {"/opt/x", "/LibraryX/a", "/LibraryX/a"},
      {"/opt/x", "/usr/Library/a", "/usr/Library/a"},
      {"/opt/x", "Library/a", "Library/a"},
      {"/opt/x", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.path);
    setenv("KORVANE_ROOT", c.root, 1);
    // The root comes back just as it was set, with any slash at its end; the joining in
    // PlatformLibraryPath deals with that slash.
    EXPECT_EQ(c.root, PlatformDataRoot());
    EXPECT_EQ(c.expected, PlatformLibraryPath(c.path));
  }
}

// The build default is not known to the test, so it is read with the variable unset and checked
// only for being an absolute path. An empty variable must count as unset. The last step shows that
// the variable is read anew on later calls and not kept from the first.
TEST_F(DataRoot, UnsetOrEmptyUsesTheBuildDefault) {
  unsetenv("KORVANE_ROOT");
  std::string fallback = PlatformDataRoot();
  ASSERT_FALSE(fallback.empty());
  EXPECT_EQ('/', fallback[0]);
  EXPECT_EQ(fallback + "/Library/Printers", PlatformLibraryPath("/Library/Printers"));
  setenv("KORVANE_ROOT", "", 1);
  EXPECT_EQ(fallback, PlatformDataRoot());
  setenv("KORVANE_ROOT", "/elsewhere", 1);
  EXPECT_EQ("/elsewhere/Library/Printers", PlatformLibraryPath("/Library/Printers"));
}

} // namespace
