#include "platform/bundle.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The localization names tried for `language`, in order: the value
// itself, without its code set, its language part, the development region,
// "en"; each followed by its classic name when it has one.
static std::vector<std::string> localizationCandidates(const PlatformBundle &bundle,
                                                       const char *language) {
  std::vector<std::string> names;
  if (language && *language) {
    std::string value(language);
    names.push_back(value);
    // "de_DE.UTF-8@euro": the code set and modifier start at '.' or '@'.
    std::string plain = value.substr(0, value.find_first_of(".@"));
    names.push_back(plain);
    names.push_back(plain.substr(0, plain.find_first_of("_-")));
  }
  names.push_back(bundle.developmentRegion);
  names.push_back("en"); // and so "English", its classic name
  std::vector<std::string> candidates;
  for (const std::string &name : names) {
    if (!usableName(name)) continue;
    candidates.push_back(name);
    if (const char *other = equivalentName(name)) candidates.push_back(other);
  }
  return candidates;
}

std::string PlatformBundleLocalization(const PlatformBundle &bundle, const char *language) {
  for (const std::string &name : localizationCandidates(bundle, language))
    if (isDirectory(bundle.resources + "/" + name + ".lproj")) return name;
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
  // CoreFoundation's order: a resource that is not localized wins; then
  // each localization in turn, and a folder without the file does not end
  // the search (a de.lproj without Localizable.strings gives English).
  std::string path = bundle.resources + "/" + file;
  if (exists(path)) return path;
  for (const std::string &localization :
       localizationCandidates(bundle, PlatformPreferredLanguage())) {
    path = bundle.resources + "/" + localization + ".lproj/" + file;
    if (exists(path)) return path;
  }
  return {};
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
