// Status message resources: the texts of the status messages live in the
// bundle of the command filter that the queue's PPD names. Its
// "StandardStatus" property list maps the maker's reasons to standard
// keywords, its "StatusMessage" property list maps reasons to message
// names by model, and its strings table holds the localized texts.
#pragma once

#include <plist/plist.h>

#include "platform/bundle.h"

// The command filter's bundle: the first of the PPD's filter entries that
// contains "commandto", cut to the text from "/Library" up to "/Contents"
// (a "/Library" path found under the data root, platform/bundle.h). False
// when there is no PPD, no such entry or no bundle there.
bool copyCommandFilterBundle(PlatformBundle *bundle);

// Property list `name`.plist of the bundle (caller frees), or null.
plist_t copyPlistfromBundle(const PlatformBundle &bundle, const char *name);

// The string that key selects in dictionary: the value itself, or the
// element at index deviceKind of an array value; null when there is none
// or it is not a string. Points into the dictionary.
const char *getStatusValue(plist_t dictionary, const char *key);

// The standard keyword that stands for reason: reason itself when it does
// not begin with "com", else the bundle's entry (in a 512-byte buffer valid
// until the next call) when that is one keyword of [a-z0-9.-], or null.
const char *getStandardStatus(const char *reason);

// Puts the localized message for reason into the panel text (a 512-byte
// buffer valid until the next call). An undeclared reason clears the panel
// text and succeeds. Returns 0 when there is panel text now (found, or kept
// from the device), -1 when there is none.
int getStatusMessageFromResource(const char *reason);
