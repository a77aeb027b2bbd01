// The bundle identifier of a program, read from its bundle's Info.plist.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <plist/plist.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/identity.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// A bundle on disk: X/Contents/MacOS/<program> and X/Contents/Info.plist.
std::string makeBundle(const std::string &name, const char *infoPlist, bool binary = false) {
  std::string root = ProgramTempDir("kvbundle");
  std::string bundle = root + "/" + name;
  mkdir(bundle.c_str(), 0755);
  mkdir((bundle + "/Contents").c_str(), 0755);
  mkdir((bundle + "/Contents/MacOS").c_str(), 0755);
  std::ofstream(bundle + "/Contents/MacOS/rastertokorvane") << "#!/bin/sh\n";
  if (infoPlist) {
    std::string data = infoPlist;
    if (binary) {
      plist_t p = nullptr;
      plist_from_xml(infoPlist, static_cast<uint32_t>(strlen(infoPlist)), &p);
      char *bin = nullptr;
      uint32_t len = 0;
      plist_to_bin(p, &bin, &len);
      data.assign(bin, len);
      free(bin);
      plist_free(p);
    }
    std::ofstream(bundle + "/Contents/Info.plist", std::ios::binary) << data;
  }
  return bundle;
}

const char *kInfo = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<plist version=\"1.0\"><dict>\n"
                    "<key>CFBundleIdentifier</key><string>com.korvane.filter.RasterToKV</string>\n"
                    "</dict></plist>\n";

TEST(Identity, BundleOfTheExecutable) {
  std::string xml = makeBundle("Raster.bundle", kInfo);
  EXPECT_EQ("com.korvane.filter.RasterToKV",
            PlatformBundleIdentifierFor((xml + "/Contents/MacOS/rastertokorvane").c_str()));
  std::string bin = makeBundle("Bin.bundle", kInfo, true);
  EXPECT_EQ("com.korvane.filter.RasterToKV",
            PlatformBundleIdentifierFor((bin + "/Contents/MacOS/rastertokorvane").c_str()));
  // A link to the program is resolved to the program inside the bundle.
  std::string link = xml + "/../link-to-filter";
  ASSERT_EQ(0, symlink((xml + "/Contents/MacOS/rastertokorvane").c_str(), link.c_str()));
  EXPECT_EQ("com.korvane.filter.RasterToKV", PlatformBundleIdentifierFor(link.c_str()));
  EXPECT_TRUE(PlatformContainsNoCase("com.korvane.filter.RasterToKV", "raster"));
  EXPECT_FALSE(PlatformContainsNoCase("com.korvane.filter.CommandToKV", "raster"));
}

TEST(Identity, NoBundleNoIdentifier) {
  std::string noPlist = makeBundle("Empty.bundle", nullptr);
  std::string noId = makeBundle("NoId.bundle", "<plist version=\"1.0\"><dict>"
                                               "<key>CFBundleName</key><string>x</string>"
                                               "</dict></plist>");
  std::string notString =
      makeBundle("Num.bundle", "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                               "<integer>5</integer></dict></plist>");
  std::string garbage = makeBundle("Bad.bundle", "not a property list");
  for (const std::string &b : {noPlist, noId, notString, garbage})
    EXPECT_EQ("", PlatformBundleIdentifierFor((b + "/Contents/MacOS/rastertokorvane").c_str()))
        << b;
  EXPECT_EQ("", PlatformBundleIdentifierFor("/bin/sh"));
  EXPECT_EQ("", PlatformBundleIdentifierFor("/nonexistent/Contents/MacOS/x"));
  // The test program itself lives in no bundle.
  EXPECT_EQ("", PlatformMainBundleIdentifier());
}

} // namespace
