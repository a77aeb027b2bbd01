// Faults the fuzz targets found, each with the input that showed it.
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <string>

#include "platform/bundle.h"
#include "platform/strings.h"

// Property lists of one dictionary entry: binary ones (bplist00) as
// Python's plistlib writes them, and XML ones.
struct ListCase {
  const char *name;
  std::string data;
  bool parses;
  // As a strings table: the text form refuses any NUL, trailing ones too.
  bool tableReads;
};

static std::string xmlList(const std::string &value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>k</key>\n\t<string>" +
         value + "</string>\n</dict>\n</plist>\n";
}

static const ListCase kLists[] = {
    // libplist aborts on these in plist_get_key_val / plist_get_string_val
    // (its stored length is not strlen): fuzz_plist, fuzz_strings.
    {"KeyWithNul",
     std::string("bplist00\xd1\x01\x02\x53\x61\x00\x62\x51\x78\x08\x0b\x0f\x00\x00\x00\x00\x00\x00"
                 "\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                 "\x00\x00\x00\x00\x00\x11",
                 52),
     false, false},
    {"Utf16ValueWithNul",
     std::string("bplist00\xd1\x01\x02\x51\x6b\x65\x00\x63\x00\x61\x00\x66\x00\xe9\x00\x00\x08\x0b"
                 "\x0d\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00"
                 "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x18",
                 59),
     false, false},
    // An offset table entry may point into the header: here the key is a
    // 9-unit UTF-16 string at byte 3 ("st00..."), one of its units 0
    // (fuzz_strings).
    {"KeyObjectInsideHeader",
     std::string("bplist00\xd1\x01\x02\x03\x04\x51\x6b\x51\x67\xf1\x00\x00\x00\x06\x10\x01"
                 "\x12\x78\x08\x03\x00\x0d\x73\x74\x61\x3b\x0a\x2f\x42\x6c\x74\x45\x6e\x64"
                 "\x01\x01\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00"
                 "\x00\x00\x00\x00\x00\x00\x00\x1a",
                 68),
     false, false},
    // The same lists without the NUL still read.
    {"Key",
     std::string("bplist00\xd1\x01\x02\x52\x61\x62\x51\x78\x08\x0b\x0e\x00\x00\x00\x00\x00\x00\x01"
                 "\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                 "\x00\x00\x00\x00\x10",
                 51),
     true, true},
    {"Utf16Value",
     std::string("bplist00\xd1\x01\x02\x51\x6b\x64\x00\x63\x00\x61\x00\x66\x00\xe9\x08\x0b\x0d\x00"
                 "\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00"
                 "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x16",
                 57),
     true, true},
    // libplist's XML reader keeps a raw NUL in a string the same way.
    {"XmlValueWithNul", xmlList(std::string("a\0b", 3)), false, false},
    {"XmlValue", xmlList("x"), true, true},
    // NUL bytes behind the list are no part of it.
    {"XmlTrailingNul", xmlList("x") + std::string(2, '\0'), true, false},
};

class ListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTest, ReadsOrRefusesWithoutAborting) {
  const ListCase &c = GetParam();
  plist_t root = PlatformPropertyListFromData(c.data.data(), c.data.size());
  EXPECT_EQ(root != nullptr, c.parses);
  plist_free(root);

  PlatformStringsTable table;
  EXPECT_EQ(PlatformStringsTableFromData(c.data.data(), c.data.size(), &table), c.tableReads);
  if (c.tableReads) {
    ASSERT_EQ(table.entries.size(), 1u);
    const std::string value = table.entries.begin()->second;
    EXPECT_TRUE(value == "x" || value == "caf\xc3\xa9") << value;
  } else {
    EXPECT_TRUE(table.entries.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzzed, ListTest, ::testing::ValuesIn(kLists),
                         [](const ::testing::TestParamInfo<ListCase> &info) {
                           return std::string(info.param.name);
                         });

// A binary list's 8-bit strings come through libplist byte for byte; the
// table keeps UTF-8 only (fuzz_strings). "ab" = "x" with one byte changed.
TEST(StringsTableFromPlist, LeavesOutEntriesThatAreNotUtf8) {
  const std::string good("bplist00\xd1\x01\x02\x52\x61\x62\x51\x78\x08\x0b\x0e\x00\x00\x00"
                         "\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00"
                         "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10",
                         51);
  struct Change {
    const char *name;
    size_t at;
    char byte;
  };
  const Change changes[] = {{"key byte 0xa2", 13, '\xa2'}, {"value byte 0xff", 15, '\xff'}};
  for (const Change &c : changes) {
    std::string data = good;
    data[c.at] = c.byte;
    PlatformStringsTable table;
    EXPECT_TRUE(PlatformStringsTableFromData(data.data(), data.size(), &table)) << c.name;
    EXPECT_TRUE(table.entries.empty()) << c.name;
  }
  PlatformStringsTable table;
  ASSERT_TRUE(PlatformStringsTableFromData(good.data(), good.size(), &table));
  EXPECT_EQ(PlatformStringsTableLookup(table, "ab"), "x");
}
