#include "platform/identity.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <plist/plist.h>
#include <strings.h>

#include "platform/plist.h"

// Info.plist files are small; anything larger is not one.
enum : size_t { kMaxInfoPlist = 1u << 20 };

static std::string readIdentifier(const std::string &infoPath) {
  std::ifstream in(infoPath, std::ios::binary);
  if (!in) return {};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty() || data.size() > kMaxInfoPlist) return {};
  // The bundle readers refuse lists that libplist would abort on.
  plist_t root = PlatformPropertyListFromData(data.data(), data.size());
  if (!root) return {};
  std::string id;
  PlatformPlistString(PlatformPlistDictValue(root, "CFBundleIdentifier"), &id);
  plist_free(root);
  return id;
}

std::string PlatformBundleIdentifierFor(const char *executablePath) {
  if (!executablePath) return {};
  char real[PATH_MAX];
  if (!realpath(executablePath, real)) return {};
  // real = X/Contents/MacOS/<program>
  std::string path(real);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = path.substr(0, slash);
  const std::string tail = "/Contents/MacOS";
  // The <= also refuses a bare /Contents/MacOS, which has no bundle directory before it.
  if (dir.size() <= tail.size() || dir.compare(dir.size() - tail.size(), tail.size(), tail) != 0)
    return {};
  // For example, /a/X/Contents/MacOS loses its last 6 characters and leaves /a/X/Contents.
  std::string contents = dir.substr(0, dir.size() - strlen("/MacOS"));
  return readIdentifier(contents + "/Info.plist");
}

std::string PlatformMainBundleIdentifier() {
  static bool done = false;
  static std::string id;
  // A separate flag, not id.empty(), so that an empty result is kept too and not looked up again.
  if (!done) {
    id = PlatformBundleIdentifierFor("/proc/self/exe");
    done = true;
  }
  return id;
}

bool PlatformContainsNoCase(const std::string &text, const char *needle) {
  size_t n = strlen(needle);
  if (n == 0) return true;
  // Adding n to i, not subtracting it from the unsigned size, avoids wrapping when the needle is
  // longer than the text.
  for (size_t i = 0; i + n <= text.size(); i++)
    if (strncasecmp(text.c_str() + i, needle, n) == 0) return true;
  return false;
}

bool isCalledFromRasterFiler() {
  return PlatformContainsNoCase(PlatformMainBundleIdentifier(), "raster");
}
