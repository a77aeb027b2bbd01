// What the property-list reader may hand to libplist.
//
// libplist (2.2, as Debian ships it) trusts its input in ways a hostile
// bundle can use: it recurses once per nesting level while it reads,
// copies and frees a list, a binary list may name one object from many
// places (each becomes a copy), and its string accessors abort on a
// string that holds a NUL. These checks look at the bytes first and
// refuse such lists; platform/plist.h reads only what passes.
#pragma once

#include <cstddef>

// Deepest nesting of arrays and dictionaries read (the root counts 1). The
// bundle's lists nest three deep (dictionary, model group, array by device
// kind); 64 keeps libplist's recursion, and every walk over a list, to a
// few kilobytes of stack while no real list comes near it.
enum : unsigned { kPlatformMaxPlistDepth = 64 };

// Most nodes a binary list may expand to when its shared objects are
// copied out; far more than any bundle list holds.
enum : size_t { kPlatformMaxPlistNodes = 1u << 20 };

// True when the bytes are a binary list ("bplist00") that libplist 2.2
// reads into a tree within the bounds above, every object reached with
// offsets, references and sizes of at most 8 bytes and no string holding
// a NUL. Lists libplist would refuse anyway are refused here too.
bool PlatformBinaryPlistIsSafe(const char *data, size_t length);

// True when XML text holds no NUL (trailing ones aside) and libplist's
// XML reader would nest no deeper than kPlatformMaxPlistDepth in it.
bool PlatformXmlPlistIsSafe(const char *data, size_t length);
