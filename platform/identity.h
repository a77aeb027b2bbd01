// Identity of the running program.
//
// A filter may be installed inside a bundle: X/Contents/MacOS/<program>, with
// the bundle's identifier in X/Contents/Info.plist (key CFBundleIdentifier).
#pragma once

#include <string>

// The identifier of the bundle that holds the running executable (its real
// path, links resolved); empty when the executable is not inside a bundle or
// the bundle has no identifier.
std::string PlatformMainBundleIdentifier();

// The same for any executable path (for tests and tools).
std::string PlatformBundleIdentifierFor(const char *executablePath);

// True when `text` contains `needle`, compared without regard to ASCII case.
bool PlatformContainsNoCase(const std::string &text, const char *needle);

// True when the identifier of the bundle that holds the running program
// contains "raster" in any case: the raster filter's own queue, which shows
// the device's conditions itself.
bool isCalledFromRasterFiler();
