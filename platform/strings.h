// Strings tables: the localized texts of a bundle, by key.
//
// A strings file is either the text form `"key" = "value";` (UTF-8, or
// UTF-16 LE/BE with a byte-order mark) or a property-list dictionary of
// strings (XML or binary). Bundle lookups are in platform/bundle.h.
#pragma once

#include <cstddef>
#include <map>
#include <string>

// A strings table: localized text (UTF-8) by key.
struct PlatformStringsTable {
  std::map<std::string, std::string> entries;
};

// Parses a strings file of either form; in the property-list form
// non-string values are left out. False, with an empty table, when the
// data is malformed or too large.
bool PlatformStringsTableFromData(const char *data, size_t length, PlatformStringsTable *table);
bool PlatformStringsTableFromFile(const std::string &path, PlatformStringsTable *table);

// The text for `key`, or the key itself when the table has none.
std::string PlatformStringsTableLookup(const PlatformStringsTable &table, const char *key);
