#include "platform/bundle.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/language.h"

#ifndef KV_BUNDLE_ROOT
#define KV_BUNDLE_ROOT "/usr/share/korvane"
#endif

static bool isDirectory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool PlatformReadFile(const std::string &path, size_t maxBytes, std::string *data) {
  data->clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    close(fd);
    return false;
  }
  std::string buffer(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // The file may grow while we read; only st_size bytes (within the cap) count.
  while (got < buffer.size()) {
    ssize_t n = read(fd, &buffer[got], buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  buffer.resize(got);
  *data = std::move(buffer);
  return true;
}

static uint64_t bigEndian(const unsigned char *p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; i++)
    v = v << 8 | p[i];
  return v;
}

// True when a string object of a binary property list holds a NUL. libplist
// (2.2) keeps such a string with its full length, and its accessors
// (plist_get_string_val, plist_get_key_val, plist_dict_next_item) then fail
// an assertion that the length equals strlen: the process aborts. Only the
// objects the offset table names are looked at, as libplist reads no
// others; anything this scan cannot follow is left to libplist's checks.
static bool binaryStringHoldsNul(const unsigned char *p, size_t n) {
  enum : size_t { kHeader = 8, kTrailer = 32 };
  if (n < kHeader + kTrailer || memcmp(p, "bplist00", kHeader) != 0) return false;
  const unsigned char *trailer = p + n - kTrailer;
  const size_t offsetSize = trailer[6];
  const uint64_t count = bigEndian(trailer + 8, 8), table = bigEndian(trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || table >= n || count > (n - table) / offsetSize)
    return false;
  // An offset may point anywhere in the data, the header and the trailer
  // included: libplist takes what it finds there.
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t at = bigEndian(p + table + i * offsetSize, offsetSize);
    if (at >= n) continue;
    const unsigned kind = p[at] >> 4; // 5 ASCII string, 6 UTF-16 string
    if (kind != 5 && kind != 6) continue;
    uint64_t units = p[at] & 0x0F;
    uint64_t start = at + 1;
    if (units == 0x0F) {
      // The length is an integer object of 2^k bytes behind the marker.
      if (start >= n || (p[start] >> 4) != 1) continue;
      const size_t bytes = size_t(1) << (p[start] & 0x0F);
      if (bytes > 8 || n - start - 1 < bytes) continue;
      units = bigEndian(p + start + 1, bytes);
      start += 1 + bytes;
    }
    const uint64_t unitBytes = kind == 6 ? 2 : 1;
    if (units > n || units * unitBytes > n - start) continue;
    for (uint64_t k = 0; k < units; k++) {
      const unsigned char *u = p + start + k * unitBytes;
      if (u[0] == 0 && (unitBytes == 1 || u[1] == 0)) return true;
    }
  }
  return false;
}

// The XML reader keeps raw NUL bytes inside a string or key, with the same
// outcome; XML text has no NUL, so any but trailing ones make the list bad.
static bool textHoldsNul(const char *data, size_t length) {
  while (length > 0 && data[length - 1] == '\0')
    length--;
  return memchr(data, '\0', length) != nullptr;
}

plist_t PlatformPropertyListFromData(const char *data, size_t length) {
  if (!data || length == 0 || length > kPlatformMaxPropertyList) return nullptr;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
  const bool binary = length >= 8 && memcmp(data, "bplist00", 8) == 0;
  if (binary ? binaryStringHoldsNul(bytes, length) : textHoldsNul(data, length)) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(data, static_cast<uint32_t>(length), &root);
  return root;
}

plist_t PlatformPropertyListFromFile(const std::string &path) {
  std::string data;
  if (!PlatformReadFile(path, kPlatformMaxPropertyList, &data)) return nullptr;
  return PlatformPropertyListFromData(data.data(), data.size());
}

plist_t PlatformPlistDictValue(plist_t dict, const char *key) {
  if (!dict || !key || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

uint32_t PlatformPlistArrayCount(plist_t array) {
  if (!array || plist_get_node_type(array) != PLIST_ARRAY) return 0;
  return plist_array_get_size(array);
}

plist_t PlatformPlistArrayItem(plist_t array, uint32_t index) {
  if (index >= PlatformPlistArrayCount(array)) return nullptr;
  return plist_array_get_item(array, index);
}

bool PlatformPlistString(plist_t node, std::string *value) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return false;
  char *text = nullptr;
  plist_get_string_val(node, &text);
  if (!text) return false;
  *value = text;
  free(text);
  return true;
}

static std::string infoString(plist_t info, const char *key) {
  std::string value;
  PlatformPlistString(PlatformPlistDictValue(info, key), &value);
  return value;
}

bool PlatformBundleOpen(const std::string &path, PlatformBundle *bundle) {
  if (path.empty()) return false;
  // realpath fails on link loops (ELOOP), missing and unsearchable paths.
  char *real = realpath(path.c_str(), nullptr);
  if (!real) return false;
  PlatformBundle b;
  b.path = real;
  free(real);
  if (!isDirectory(b.path)) return false;
  b.contents = b.path + "/Contents";
  if (!isDirectory(b.contents)) return false;
  b.resources = b.contents + "/Resources";
  plist_t info = PlatformBundleCopyInfoDictionary(b);
  b.identifier = infoString(info, "CFBundleIdentifier");
  b.developmentRegion = infoString(info, "CFBundleDevelopmentRegion");
  plist_free(info);
  *bundle = std::move(b);
  return true;
}

plist_t PlatformBundleCopyInfoDictionary(const PlatformBundle &bundle) {
  plist_t info = PlatformPropertyListFromFile(bundle.contents + "/Info.plist");
  if (info && plist_get_node_type(info) != PLIST_DICT) {
    plist_free(info);
    info = nullptr;
  }
  return info;
}

struct ClassicName {
  const char *code;
  const char *classic;
};

// Folder names older bundles use instead of language codes.
static const ClassicName kClassicNames[] = {
    {"en", "English"}, {"de", "German"},  {"fr", "French"},    {"ja", "Japanese"},
    {"it", "Italian"}, {"es", "Spanish"}, {"nl", "Dutch"},     {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"no", "Norwegian"}, {"pt", "Portuguese"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"pl", "Polish"},
};

static const char *equivalentName(const std::string &name) {
  for (const ClassicName &c : kClassicNames) {
    if (name == c.code) return c.classic;
    if (name == c.classic) return c.code;
  }
  return nullptr;
}

// A candidate must name a folder directly inside Resources/.
static bool usableName(const std::string &name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

std::string PlatformBundleLocalization(const PlatformBundle &bundle, const char *language) {
  std::string candidates[5];
  size_t count = 0;
  if (language && *language) {
    std::string value(language);
    candidates[count++] = value;
    // "de_DE.UTF-8@euro": the code set and modifier start at '.' or '@'.
    std::string plain = value.substr(0, value.find_first_of(".@"));
    candidates[count++] = plain;
    candidates[count++] = plain.substr(0, plain.find_first_of("_-"));
  }
  candidates[count++] = bundle.developmentRegion;
  candidates[count++] = "en"; // and so "English", its classic name
  for (size_t i = 0; i < count; i++) {
    const std::string &name = candidates[i];
    if (!usableName(name)) continue;
    if (isDirectory(bundle.resources + "/" + name + ".lproj")) return name;
    const char *other = equivalentName(name);
    if (other && isDirectory(bundle.resources + "/" + other + ".lproj")) return other;
  }
  return {};
}

std::string PlatformBundleCopyResourcePath(const PlatformBundle &bundle, const char *name,
                                           const char *type) {
  if (!name || !usableName(name)) return {};
  std::string file(name);
  if (type && *type) {
    if (strchr(type, '/')) return {};
    file += ".";
    file += type;
  }
  std::string localization = PlatformBundleLocalization(bundle, PlatformPreferredLanguage());
  if (!localization.empty()) {
    std::string path = bundle.resources + "/" + localization + ".lproj/" + file;
    if (exists(path)) return path;
  }
  std::string path = bundle.resources + "/" + file;
  return exists(path) ? path : std::string();
}

bool PlatformBundleStringsTable(const PlatformBundle &bundle, const char *tableName,
                                PlatformStringsTable *table) {
  table->entries.clear();
  std::string path =
      PlatformBundleCopyResourcePath(bundle, tableName ? tableName : "Localizable", "strings");
  return !path.empty() && PlatformStringsTableFromFile(path, table);
}

std::string PlatformBundleLocalizedString(const PlatformBundle &bundle, const char *key,
                                          const char *tableName) {
  if (!key) return {};
  PlatformStringsTable table;
  PlatformBundleStringsTable(bundle, tableName, &table);
  return PlatformStringsTableLookup(table, key);
}

std::string PlatformDataRoot() {
  // Like CUPS_DATADIR: a set-id program must not let its caller move its data.
  bool setId = getuid() != geteuid() || getgid() != getegid();
  const char *env = setId ? nullptr : getenv("KORVANE_ROOT");
  return env && *env ? env : KV_BUNDLE_ROOT;
}

std::string PlatformLibraryPath(const std::string &path) {
  static const char kLibrary[] = "/Library";
  const size_t n = sizeof(kLibrary) - 1;
  if (path.compare(0, n, kLibrary) != 0 || (path.size() > n && path[n] != '/')) return path;
  std::string root = PlatformDataRoot();
  while (!root.empty() && root.back() == '/')
    root.pop_back();
  return root + path;
}
