// Bundles and their localized strings on Linux.
//
// A bundle is a directory X.bundle with Contents/Info.plist and
// Contents/Resources/. Resources are looked up as CoreFoundation does:
// first in Resources/ itself, then in each localization folder
// Resources/<lang>.lproj/ in the order of the candidates below, the first
// that holds the file.
// Its Info.plist is read by platform/plist.h, which this header brings in.
#pragma once

#include <string>

#include "platform/plist.h"
#include "platform/strings.h"

// An open bundle: plain paths and the Info.plist values the lookups need.
struct PlatformBundle {
  std::string path;              // the bundle directory, links resolved
  std::string contents;          // path + "/Contents"
  std::string resources;         // contents + "/Resources"
  std::string identifier;        // Info.plist CFBundleIdentifier, or empty
  std::string developmentRegion; // Info.plist CFBundleDevelopmentRegion, or empty
};

// Opens the bundle at `path`. Fails (false, *bundle untouched) when the path
// cannot be resolved (missing, unreadable, a link loop), is not a directory,
// or has no Contents directory. A missing or unreadable Info.plist is no
// failure; the bundle then has no identifier and no development region.
bool PlatformBundleOpen(const std::string &path, PlatformBundle *bundle);

// The bundle's Info.plist as a dictionary node (caller frees), or null.
plist_t PlatformBundleCopyInfoDictionary(const PlatformBundle &bundle);

// Name of the localization folder (without ".lproj") used for `language`
// (for example "de_DE.UTF-8", or null): the first existing folder of the
// language itself, without its code set, its language part, the development
// region, "en"; each also under its classic name ("German" for "de" and
// back, "English" for "en"). Empty when none exists.
std::string PlatformBundleLocalization(const PlatformBundle &bundle, const char *language);

// Path of resource `name`.`type` (just `name` when type is null or empty):
// in Resources/, else in the first of the localization folders that
// PlatformBundleLocalization tries for PlatformPreferredLanguage() that
// holds it. Empty when none does or the name is empty or holds a '/'.
std::string PlatformBundleCopyResourcePath(const PlatformBundle &bundle, const char *name,
                                           const char *type);

// The strings table `tableName`.strings ("Localizable" when null) found as
// PlatformBundleCopyResourcePath finds it; false when it is missing or
// malformed.
bool PlatformBundleStringsTable(const PlatformBundle &bundle, const char *tableName,
                                PlatformStringsTable *table);

// The localized text of `key` in the bundle's table (read on each call), or
// the key itself when the key or the table is missing.
std::string PlatformBundleLocalizedString(const PlatformBundle &bundle, const char *key,
                                          const char *tableName = nullptr);

// Root directory under which the "/Library" tree lives: $KORVANE_ROOT when
// set and not empty (ignored in set-id programs, as CUPS does with
// CUPS_DATADIR), else the build's KV_BUNDLE_ROOT.
std::string PlatformDataRoot();

// `path` moved under PlatformDataRoot() when it is "/Library" or begins with
// "/Library/"; any other path is returned unchanged.
std::string PlatformLibraryPath(const std::string &path);
