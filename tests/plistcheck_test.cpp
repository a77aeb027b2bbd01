// Hostile property lists: nesting, shared objects and binary cells that
// libplist mishandles. Each list is read in a child process, so that a
// crash, an abort or a runaway allocation fails its own case.
#include <gtest/gtest.h>

#include <plist/plist.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/identity.h"
#include "platform/strings.h"
#include "testutil.h"

namespace {

// --- binary lists, written object by object ---------------------------------

std::string bigEndian(uint64_t v, size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = bytes; i-- > 0 && v; v >>= 8)
    out[i] = static_cast<char>(v & 0xFF);
  return out;
}

// A marker with its size: in the low nibble, or behind it as an integer
// object of 2^lengthLog2 bytes.
std::string marker(unsigned type, uint64_t size, int lengthLog2 = -1) {
  if (lengthLog2 < 0 && size < 15) return std::string(1, static_cast<char>(type << 4 | size));
  if (lengthLog2 < 0) lengthLog2 = 3;
  return std::string(1, static_cast<char>(type << 4 | 0xF)) + static_cast<char>(0x10 | lengthLog2) +
         bigEndian(size, size_t(1) << lengthLog2);
}

std::string ascii(const std::string &s) {
  return marker(0x5, s.size()) + s;
}

std::string utf16(const std::u16string &s, int lengthLog2 = -1) {
  std::string units;
  for (char16_t u : s)
    units += bigEndian(u, 2);
  return marker(0x6, s.size(), lengthLog2) + units;
}

std::string array(const std::vector<uint64_t> &refs, size_t refSize) {
  std::string out = marker(0xA, refs.size());
  for (uint64_t r : refs)
    out += bigEndian(r, refSize);
  return out;
}

// A dictionary of one entry.
std::string dict1(uint64_t key, uint64_t value, size_t refSize) {
  return marker(0xD, 1) + bigEndian(key, refSize) + bigEndian(value, refSize);
}

// "bplist00", the objects, the offset table and the trailer (root: object 0).
std::string bplist(const std::vector<std::string> &objects, size_t offsetSize, size_t refSize) {
  std::string body = "bplist00";
  std::vector<uint64_t> offsets;
  for (const std::string &o : objects) {
    offsets.push_back(body.size());
    body += o;
  }
  const uint64_t table = body.size();
  for (uint64_t o : offsets)
    body += bigEndian(o, offsetSize);
  body += std::string(6, '\0') + static_cast<char>(offsetSize) + static_cast<char>(refSize);
  return body + bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
}

// Arrays nested `depth` deep, the innermost empty.
std::string nestedBinary(size_t depth) {
  const size_t refSize = depth < 256 ? 1 : depth < 65536 ? 2 : 3;
  std::vector<std::string> objects;
  for (size_t i = 0; i + 1 < depth; i++)
    objects.push_back(array({i + 1}, refSize));
  objects.push_back(array({}, refSize));
  return bplist(objects, 4, refSize);
}

std::string repeat(const std::string &s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  while (n-- > 0)
    out += s;
  return out;
}

std::string nestedXml(size_t depth, const std::string &open = "<array>") {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">" + repeat(open, depth) +
         repeat("</array>", depth) + "</plist>\n";
}

// Arrays of two references to the next one, `levels` deep: each level
// doubles the nodes the list expands to.
std::string sharedObjects(size_t levels) {
  std::vector<std::string> objects;
  for (size_t i = 0; i < levels; i++)
    objects.push_back(array({i + 1, i + 1}, 1));
  objects.push_back(ascii("x"));
  return bplist(objects, 1, 1);
}

// --- reading in a child ----------------------------------------------------

// Every string through the accessors that abort on a stored NUL.
void touchAll(plist_t node) {
  if (plist_get_node_type(node) == PLIST_STRING) {
    std::string s;
    PlatformPlistString(node, &s);
  }
  for (uint32_t i = 0; i < PlatformPlistArrayCount(node); i++)
    touchAll(PlatformPlistArrayItem(node, i));
  if (plist_get_node_type(node) != PLIST_DICT) return;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node, &it);
  for (;;) {
    char *key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node, it, &key, &value);
    if (!key) break;
    free(key);
    touchAll(value);
  }
  free(it);
}

enum : int { kRefused = 0, kRead = 1 };

#if defined(__SANITIZE_ADDRESS__)
#define KV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ADDRESS_SANITIZER 1
#endif
#endif

// Exits kRead or kRefused; 1 GiB and 20 s at most, so that a list that
// expands without end fails its case instead of the machine. (The address
// sanitizer's shadow memory needs more address space than that: there the
// time limit alone holds.)
[[noreturn]] void readAndExit(const std::string &data) {
#ifndef KV_ADDRESS_SANITIZER
  struct rlimit memory = {1u << 30, 1u << 30};
  setrlimit(RLIMIT_AS, &memory);
#endif
  alarm(20);
  plist_t root = PlatformPropertyListFromData(data.data(), data.size());
  if (root) touchAll(root);
  const bool read = root != nullptr;
  plist_free(root);
  PlatformStringsTable table;
  PlatformStringsTableFromData(data.data(), data.size(), &table);
  _exit(read ? kRead : kRefused);
}

struct ListCase {
  const char *name;
  std::string data;
  bool read;
};

void expectInChild(const ListCase &c) {
  SCOPED_TRACE(c.name);
  EXPECT_EXIT(readAndExit(c.data), ::testing::ExitedWithCode(c.read ? kRead : kRefused), "");
}

TEST(HostileLists, NestingIsBoundedInBothForms) {
  const std::string hiddenClose[] = {
      "<array><!-- </array> -->",
      "<array><string><![CDATA[</array>]]></string>",
      "<array attr=\"</array>\">",
      "<array><?pi </array>?>",
  };
  const ListCase cases[] = {
      {"XML 64 deep", nestedXml(64), true},
      {"XML 65 deep", nestedXml(65), false},
      {"XML 200,000 deep", nestedXml(200000), false},
      {"XML unclosed, 200,000 deep", repeat("<array>", 200000), false},
      {"XML closes in a comment", nestedXml(65, hiddenClose[0]), false},
      {"XML closes in CDATA", nestedXml(65, hiddenClose[1]), false},
      {"XML closes in a quoted attribute", nestedXml(65, hiddenClose[2]), false},
      {"XML closes in a processing instruction", nestedXml(65, hiddenClose[3]), false},
      {"XML empty arrays do not nest",
       "<plist><array>" + repeat("<array/>", 100) + "</array></plist>", true},
      {"binary 64 deep", nestedBinary(64), true},
      {"binary 65 deep", nestedBinary(65), false},
      {"binary 100,000 deep", nestedBinary(100000), false},
  };
  for (const ListCase &c : cases)
    expectInChild(c);
}

TEST(HostileLists, SharedObjectsAreBounded) {
  const ListCase cases[] = {
      {"2^10 nodes", sharedObjects(10), true},
      {"2^21 nodes", sharedObjects(21), false},
      {"2^40 nodes", sharedObjects(40), false},
  };
  for (const ListCase &c : cases)
    expectInChild(c);
}

// libplist reads only the last 8 bytes of a wider cell, so the object it
// builds is not the one the bytes describe, and a NUL can get past.
TEST(HostileLists, BinaryCellsWiderThan8BytesAreRefused) {
  const std::u16string withNul(u"a\0b", 3);
  const ListCase cases[] = {
      {"offsets of 16 bytes, string with a NUL",
       bplist({dict1(1, 2, 1), ascii("k"), utf16(withNul)}, 16, 1), false},
      {"offsets of 16 bytes", bplist({dict1(1, 2, 1), ascii("k"), utf16(u"ab")}, 16, 1), false},
      {"references of 16 bytes", bplist({dict1(1, 2, 16), ascii("k"), utf16(u"ab")}, 1, 16), false},
      {"length of 16 bytes, string with a NUL",
       bplist({dict1(1, 2, 1), ascii("k"), utf16(withNul, 4)}, 1, 1), false},
      {"length of 16 bytes", bplist({dict1(1, 2, 1), ascii("k"), utf16(u"ab", 4)}, 1, 1), false},
      // Cells of every width up to 8 bytes are read.
      {"offsets of 3 bytes, references of 2",
       bplist({dict1(1, 2, 2), ascii("k"), utf16(u"ab")}, 3, 2), true},
      {"offsets and references of 8 bytes",
       bplist({dict1(1, 2, 8), ascii("k"), utf16(u"ab")}, 8, 8), true},
      {"length of 8 bytes", bplist({dict1(1, 2, 1), ascii("k"), utf16(u"ab", 3)}, 1, 1), true},
      // An integer object of 16 bytes is a value, which libplist reads whole.
      {"integer of 16 bytes",
       bplist({dict1(1, 2, 1), ascii("k"), "\x14" + std::string(15, '\0') + "\x05"}, 1, 1), true},
      {"string with a NUL", bplist({dict1(1, 2, 1), ascii("k"), utf16(withNul)}, 1, 1), false},
  };
  for (const ListCase &c : cases)
    expectInChild(c);
}

// The bundle readers and the program identity read Info.plist through the
// same checks.
TEST(HostileLists, InfoPlistOfABundle) {
  const std::u16string withNul(u"a\0b", 3);
  const ListCase cases[] = {
      {"wide offsets", bplist({dict1(1, 2, 1), ascii("CFBundleIdentifier"), utf16(withNul)}, 16, 1),
       false},
      {"wide length",
       bplist({dict1(1, 2, 1), ascii("CFBundleIdentifier"), utf16(withNul, 4)}, 1, 1), false},
      {"deep", nestedBinary(100000), false},
      {"sound", bplist({dict1(1, 2, 1), ascii("CFBundleIdentifier"), utf16(u"id")}, 1, 1), true},
  };
  for (const ListCase &c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir("kvplistcheck");
    const std::string bundle = dir.path() + "/X.bundle";
    mkdir(bundle.c_str(), 0755);
    mkdir((bundle + "/Contents").c_str(), 0755);
    mkdir((bundle + "/Contents/MacOS").c_str(), 0755);
    std::ofstream(bundle + "/Contents/MacOS/program") << "#!/bin/sh\n";
    std::ofstream(bundle + "/Contents/Info.plist", std::ios::binary) << c.data;
    EXPECT_EXIT(
        {
          alarm(20);
          PlatformBundle b;
          const bool opened = PlatformBundleOpen(bundle, &b);
          const std::string id =
              PlatformBundleIdentifierFor((bundle + "/Contents/MacOS/program").c_str());
          _exit(opened && id == b.identifier ? (id == "id" ? kRead : kRefused) : 2);
        },
        ::testing::ExitedWithCode(c.read ? kRead : kRefused), "");
  }
}

} // namespace
