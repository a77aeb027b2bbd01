// Property lists (XML or binary) read through libplist, and the bounded file
// read they and the strings tables share. Nodes handed out are owned by the
// caller and freed with plist_free.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Largest property list or strings file read.
enum : size_t { kPlatformMaxPropertyList = 16u << 20 };

// A property list (XML or binary) from bytes or from a regular file; null
// when empty, larger than kPlatformMaxPropertyList, unreadable, malformed,
// or refused by the checks of platform/plistcheck.h (nested too deep, a
// string with a NUL, cells libplist misreads).
plist_t PlatformPropertyListFromData(const char *data, size_t length);
plist_t PlatformPropertyListFromFile(const std::string &path);

// Reads the whole of a regular file of at most maxBytes into *data. False
// for anything else (missing, a directory, a FIFO or device: never waits).
bool PlatformReadFile(const std::string &path, size_t maxBytes, std::string *data);

// Typed accessors; each returns null / 0 / false when the node is null or of
// another type. Returned nodes belong to their parent.
plist_t PlatformPlistDictValue(plist_t dict, const char *key);
uint32_t PlatformPlistArrayCount(plist_t array);
plist_t PlatformPlistArrayItem(plist_t array, uint32_t index);
bool PlatformPlistString(plist_t node, std::string *value);
