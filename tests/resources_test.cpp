// Status message resources and the keyword conversion, in-process, on a
// fixture command filter bundle under a temporary data root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/language.h"
#include "status/reasons.h"
#include "status/record.h"
#include "status/report.h"
#include "status/resources.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// Null becomes "(null)", because building a std::string from a null pointer is undefined and many
// results here may be null. A real text "(null)" would compare equal to it.
std::string Str(const char *text) {
  return text ? text : "(null)";
}

void writeFile(const std::string &path, const std::string &data) {
  std::filesystem::create_directories(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << data;
}

// Begins with a slash, so it can be appended to the temporary root when files are written and also
// stand as an absolute path in a filter entry.
const char kBundleDir[] = "/Library/Printers/Korvane/Filter/commandtotest.bundle";

// A data root holding one command filter bundle:
// - StandardStatus: the tray-1 jam by name, the cover by device kind;
// - StatusMessage: model groups "2-5" (prefix by kind for kinds 0..2 only),
//   "2" (the scan-unable form) and "1-7";
// - strings: English and German for some keys, one 600-byte text.
class Resources : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/kvresXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    root_ = dir;
    std::string contents = root_ + kBundleDir + "/Contents";
    writeFile(contents + "/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.korvane.test.CommandToTest</string>"
              "<key>CFBundleDevelopmentRegion</key><string>en</string></dict></plist>\n");
    writeFile(contents + "/Resources/StandardStatus.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>com.korvane.tray1-jam-warning</key><string>media-jam-warning</string>"
              "<key>com.korvane.back-cover-open-warning</key><array>"
              "<string>k0</string><string>k1</string><string>cover-open-warning</string>"
              "</array>"
              "<key>com.korvane.wait-report</key><integer>3</integer>"
              "<key>com.korvane.generic-warning</key><string>caf\xc3\xa9</string>"
              "<key>com.korvane.comma</key><string>media-jam-warning,paused</string>"
              "<key>com.korvane.blank</key><string>media-jam-warning paused</string>"
              "<key>com.korvane.tab</key><string>media-jam-warning\tpaused</string>"
              "<key>com.korvane.upper</key><string>Media-Jam-Warning</string>"
              "<key>com.korvane.underscore</key><string>media_jam</string>"
              "<key>com.korvane.sign</key><string>+paused</string>"
              "<key>com.korvane.empty</key><string></string>"
              "<key>com.korvane.dotted</key><string>com.example.tray-2.jam-warning</string>"
              "</dict></plist>\n");
    std::string group = "<key>com.korvane.tray1-jam-warning</key><string>Jam1</string>"
                        "<key>com.korvane.back-cover-open-warning</key><array>"
                        "<string>C0</string><string>C1</string><string>Cover</string></array>"
                        "<key>com.korvane.wait-report</key><string>Long</string>";
    writeFile(contents + "/Resources/StatusMessage.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>2-5</key><dict><key>model</key><array><string>A_</string>"
              "<string>B_</string><string>CL_</string></array>" +
                  group +
                  "</dict>"
                  "<key>2</key><dict><key>model</key><string>SCAN_</string>" +
                  group +
                  "</dict>"
                  "<key>1-7</key><dict><key>model</key><string>M_</string>"
                  "<key>com.korvane.tray1-jam-warning</key><string>Missing</string></dict>"
                  "</dict></plist>\n");
    writeFile(contents + "/Resources/en.lproj/Localizable.strings",
              "/* fixture */\n\"CL_Jam1\" = \"Paper jam in tray 1.\";\n"
              "\"CL_Cover\" = \"Close the back cover.\";\n"
              "\"SCAN_Jam1\" = \"Scanner model: paper jam in tray 1.\";\n"
              "\"CL_Long\" = \"" +
                  std::string(600, 'w') + "\";\n");
    writeFile(contents + "/Resources/de.lproj/Localizable.strings",
              "\"CL_Jam1\" = \"Papierstau in Fach 1.\";\n");
    // A localization folder without the strings table.
    writeFile(contents + "/Resources/fr.lproj/InfoPlist.strings", "\"CFBundleName\" = \"x\";\n");
    setenv("KORVANE_ROOT", root_.c_str(), 1);
    PlatformSetPreferredLanguages("en_US.UTF-8");
    ResetStatusRecord();
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    unsetenv("KORVANE_ROOT");
    unsetenv("PPD");
    ResetStatusRecord();
  }
  // A PPD with these filter entries and every reason the tests ask for
  // declared, plus `extra`.
  void UsePpd(const std::string &filters, const std::string &extra = "") {
    std::string reasons;
    for (const char *k : {"com.korvane.tray1-jam-warning", "com.korvane.back-cover-open-warning",
                          "com.korvane.wait-report", "com.korvane.generic-warning"})
      reasons += std::string("*cupsIPPReason ") + k + "/Reason: \"\"\n";
    setenv(
        "PPD",
        WriteTempFile(FixturePpd("*DefaultColorSpace: RGB\n" + filters + reasons + extra), ".ppd")
            .c_str(),
        1);
  }
  std::string root_;
};

// One PPD filter entry: source type, destination type, cost 0 and the program. The program path is
// what leads to the bundle.
std::string filterLine(const std::string &program) {
  return "*cupsFilter2: \"application/vnd.cups-command application/vnd.korvane-pjl 0 " + program +
         "\"\n";
}

// The fixture creates no such executable. Finding the bundle depends on the path's text and on the
// bundle folder, not on the program being there.
const std::string kProgram = std::string(kBundleDir) + "/Contents/MacOS/commandtotest";

// The bundle is found through the filter entry's program path. With the prefix /usr/share/korvane
// in front, the same bundle under the test root must be found. The first commandto entry decides
// alone: when it names a bundle that does not exist, a good entry after it does not help.
TEST_F(Resources, BundleFromTheFilterEntries) {
  struct Case {
    const char *name;
    std::string filters;
    bool found;
  } cases[] = {
      {"entry under a prefix", filterLine("/usr/share/korvane" + kProgram), true},
      {"entry starting with /Library", filterLine(kProgram), true},
      {"raster entry first, then the command filter",
       "*cupsFilter2: \"application/vnd.cups-raster application/vnd.korvane-pjl 0 "
       "rastertokorvane\"\n" +
           filterLine(kProgram),
       true},
      {"only the first commandto entry counts",
       filterLine("/Library/Printers/Korvane/Filter/commandtonone.bundle/Contents/MacOS/x") +
           filterLine(kProgram),
       false},
      {"no commandto entry", "", false},
      {"entry without a bundle behind it", filterLine("/Library/Nothing/Contents/MacOS/commandto"),
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UsePpd(c.filters);
    PlatformBundle bundle;
    EXPECT_EQ(c.found, copyCommandFilterBundle(&bundle));
    if (c.found) {
      EXPECT_EQ("com.korvane.test.CommandToTest", bundle.identifier);
    }
  }
  // With no PPD named at all there are no filter entries to search, and the answer is again false.
  unsetenv("PPD");
  PlatformBundle bundle;
  EXPECT_FALSE(copyCommandFilterBundle(&bundle));
}

// The PPD is needed just for its filter entry, which leads to the bundle holding
// StandardStatus.plist.
TEST_F(Resources, StandardKeywords) {
  UsePpd(filterLine(kProgram));
  const char *standard = "media-jam-warning";
  // Both sides are char pointers, so this compares addresses: the argument itself comes back, not
  // a copy of it.
  EXPECT_EQ(standard, getStandardStatus(standard)) << "standard keywords stand for themselves";
  struct Case {
    const char *name, *reason;
    int kind;
    const char *expected;
  } cases[] = {
      {"by name", "com.korvane.tray1-jam-warning", 1, "media-jam-warning"},
      {"array, kind 2", "com.korvane.back-cover-open-warning", 2, "cover-open-warning"},
      {"array, kind 0", "com.korvane.back-cover-open-warning", 0, "k0"},
      {"array too short for kind 3", "com.korvane.back-cover-open-warning", 3, nullptr},
      {"array and an unknown kind", "com.korvane.back-cover-open-warning", -1, nullptr},
      {"not a string", "com.korvane.wait-report", 1, nullptr},
      {"not ASCII", "com.korvane.generic-warning", 1, nullptr},
      {"no entry", "com.korvane.toner-low-report", 1, nullptr},
      // The scheduler splits a state line at commas and white space: a
      // standard keyword is one keyword of [a-z0-9.-], or none at all.
      {"a comma", "com.korvane.comma", 1, nullptr},
      {"a blank", "com.korvane.blank", 1, nullptr},
      {"a tab", "com.korvane.tab", 1, nullptr},
      {"capitals", "com.korvane.upper", 1, nullptr},
      {"an underscore", "com.korvane.underscore", 1, nullptr},
      {"a plus sign", "com.korvane.sign", 1, nullptr},
      {"empty", "com.korvane.empty", 1, nullptr},
      {"dots, digits and hyphens", "com.korvane.dotted", 1, "com.example.tray-2.jam-warning"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Matters for the array entries alone, where it is the index. Kinds -1 and 3 fall outside the
    // three strings and must give null, not a neighbouring element.
    Model().deviceKind = c.kind;
    EXPECT_EQ(Str(c.expected), Str(getStandardStatus(c.reason)));
  }
}

TEST_F(Resources, Messages) {
  const std::string scan = "*cupsIPPReason com.korvane.scan-unable-report/Scanner: \"\"\n";
  struct Case {
    const char *name;
    std::string extra;
    const char *language, *reason;
    int kind, model;
    const char *panel; // displayText before the lookup
    int result;
    const char *expected;
  } cases[] = {
      {"model key kind-model, prefix by kind", "", "en_US.UTF-8", "com.korvane.tray1-jam-warning",
       2, 5, nullptr, 0, "Paper jam in tray 1."},
      {"German by LANG-style value", "", "de_DE.UTF-8", "com.korvane.tray1-jam-warning", 2, 5,
       nullptr, 0, "Papierstau in Fach 1."},
      {"French folder without the table: the English text", "", "fr_FR.UTF-8",
       "com.korvane.tray1-jam-warning", 2, 5, nullptr, 0, "Paper jam in tray 1."},
      {"German text missing: the key is no message", "", "de",
       "com.korvane.back-cover-open-warning", 2, 5, nullptr, -1, nullptr},
      {"message name by kind", "", "en", "com.korvane.back-cover-open-warning", 2, 5, nullptr, 0,
       "Close the back cover."},
      {"scan-unable form of the model key", scan, "en", "com.korvane.tray1-jam-warning", 2, 5,
       nullptr, 0, "Scanner model: paper jam in tray 1."},
      {"prefix array too short for kind 3", "", "en", "com.korvane.tray1-jam-warning", 3, 5,
       nullptr, -1, nullptr},
      {"...but the device's panel text stays", "", "en", "com.korvane.tray1-jam-warning", 3, 5,
       "PAPER JAM", 0, "PAPER JAM"},
      {"no group for the model", "", "en", "com.korvane.tray1-jam-warning", 1, 1, nullptr, -1,
       nullptr},
      {"lookup key without a text", "", "en", "com.korvane.tray1-jam-warning", 1, 7, nullptr, -1,
       nullptr},
      {"a 600-byte message does not fit", "", "en", "com.korvane.wait-report", 2, 5, nullptr, -1,
       nullptr},
      {"undeclared reason drops the panel text", "", "en", "com.korvane.toner-low-report", 2, 5,
       "TONER LOW", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UsePpd(filterLine(kProgram), c.extra);
    PlatformSetPreferredLanguages(c.language);
    ResetStatusRecord();
    Model().deviceKind = c.kind;
    Model().modelNumber = c.model;
    SetDisplayText(c.panel);
    EXPECT_EQ(c.result, getStatusMessageFromResource(c.reason));
    EXPECT_EQ(Str(c.expected), Str(Status().displayText));
  }
}

// A resource that libplist cannot hold (nested 200,000 deep, a string
// whose NUL only a 16-byte offset cell hides) ends the lookup with nothing
// found; read in a child, so that a crash fails its own case.
TEST_F(Resources, HostileResourcesGiveNothing) {
  // 300,000 opening tags with none closed, about 2.1 million bytes. A parser that recurses per
  // level would run out of stack on it.
  std::string deep = "<plist>";
  for (int i = 0; i < 300000; i++)
    deep += "<array>";
  // {"CL_Jam1": "a\0b" in UTF-16}, its offset table of 16-byte cells.
  const auto cell = [](char last) { return std::string(15, '\0') + last; };
  // Byte 8 starts a dictionary of one pair, byte 11 the key and byte 19 the three UTF-16 units, 26
  // bytes in all. The three cells give those offsets as 16-byte big-endian numbers. The 32-byte
  // trailer follows: cell size 16, reference size 1, three objects, root 0 and the table at 26
  // (0x1a). The explicit length keeps the NULs, and the literal is split after \x57 because the C
  // would be read as another hex digit.
  const std::string wide = std::string("bplist00\xd1\x01\x02\x57"
                                       "CL_Jam1\x63\x00\x61\x00\x00\x00\x62",
                                       26) +
                           cell('\x08') + cell('\x0b') + cell('\x13') + std::string(6, '\0') +
                           "\x10\x01" + cell('\x03').substr(8) + std::string(8, '\0') +
                           cell('\x1a').substr(8);
  // 26 bytes of objects, 48 of offsets and 32 of trailer; a miscounted literal would stop here
  // instead of testing some other damage.
  ASSERT_EQ(106u, wide.size());
  // Bits of the child's exit status. With nothing damaged both would be set, giving 3; each case
  // expects the one lookup that its damaged file does not serve.
  enum { kStandard = 1, kMessage = 2 }; // what the child found
  const std::string res = root_ + kBundleDir + "/Contents/Resources/";
  struct Case {
    const char *name, *file;
    std::string data;
    int found;
  } cases[] = {
      {"deep StandardStatus", "StandardStatus.plist", deep, kMessage},
      {"deep StatusMessage", "StatusMessage.plist", deep, kStandard},
      {"deep strings table", "en.lproj/Localizable.strings", deep, kStandard},
      {"strings table with wide offsets", "en.lproj/Localizable.strings", wide, kStandard},
  };
  UsePpd(filterLine(kProgram));
  // Kind 2 and model 5 lead to "CL_Jam1", the key that the damaged strings table with wide offsets
  // also contains.
  Model().deviceKind = 2;
  Model().modelNumber = 5;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = res + c.file;
    // Kept to restore the file after the case, so that just one resource is damaged at a time.
    const std::string saved = ReadFile(path);
    writeFile(path, c.data);
    // The child inherits the model and environment set above, and its changes to the status record
    // do not reach this process. The alarm kills a child that hangs; death by a signal is no exit
    // code, so the case fails instead of blocking the run.
    EXPECT_EXIT(
        {
          alarm(20);
          int found = getStandardStatus("com.korvane.tray1-jam-warning") ? kStandard : 0;
          getStatusMessageFromResource("com.korvane.tray1-jam-warning");
          if (Status().displayText) found |= kMessage;
          _exit(found);
        },
        ::testing::ExitedWithCode(c.found), "");
    writeFile(path, saved);
  }
}

// The suffix at the end picks the direction, then every occurrence of that word is replaced.
// "x-warning-y-report" ends in "-report", so its "-report" becomes "-warning" while the earlier
// "-warning" stays.
TEST(ConvertKeyword, SeverityIsSwapped) {
  // 12 + 108 + 7 = 127 characters. "-warning" is one longer than "-report", so the converted
  // keyword would have 128, and the expected result is null, not a cut keyword.
  const std::string longKeyword = "com.korvane." + std::string(108, 'x') + "-report";
  struct Case {
    const char *name, *keyword, *expected;
  } cases[] = {
      {"warning to report", "media-empty-warning", "media-empty-report"},
      {"report to warning", "com.korvane.toner-low-report", "com.korvane.toner-low-warning"},
      {"every occurrence", "a-report-b-report", "a-warning-b-warning"},
      {"only the final suffix decides", "x-warning-y-report", "x-warning-y-warning"},
      {"no suffix: unchanged", "cover-open", "cover-open"},
      {"null", nullptr, nullptr},
      {"not ASCII", "caf\xc3\xa9-report", nullptr},
      {"too long once converted", longKeyword.c_str(), nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Str(c.expected), Str(convertWarningErrorStatusMessage(c.keyword)));
  }
}

} // namespace
