#include "status/resources.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cups/ppd.h>
#include <string>

#include "status/panel.h"
#include "status/reasons.h"
#include "status/record.h"
#include "status/jobppd.h"

enum : size_t { kTextSize = 512 };

static bool isAscii(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
    if (*p > 0x7f) return false;
  return true;
}

// One keyword of the scheduler's reasons: the scheduler splits a "STATE:"
// line at commas and white space, so "media-jam-warning,paused" would add
// two reasons, one of which stops the queue.
static bool isStandardKeyword(const char *text) {
  if (!*text) return false;
  for (const char *p = text; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '.' || *p == '-'))
      return false;
  return true;
}

bool copyCommandFilterBundle(PlatformBundle *bundle) {
  std::string path;
  {
    JobPpdRef ref;
    ppd_file_t *ppd = ref.get();
    if (!ppd) return false;
    const char *entry = nullptr;
    for (int i = 0; i < ppd->num_filters && !entry; i++)
      if (ppd->filters[i] && strstr(ppd->filters[i], "commandto")) entry = ppd->filters[i];
    if (entry && isAscii(entry)) path = entry;
  }
  if (path.empty()) return false;
  size_t library = path.find("/Library");
  if (library != std::string::npos && library > 0) path.erase(0, library);
  size_t contents = path.find("/Contents");
  if (contents != std::string::npos) path.erase(contents);
  return PlatformBundleOpen(PlatformLibraryPath(path), bundle);
}

plist_t copyPlistfromBundle(const PlatformBundle &bundle, const char *name) {
  std::string path = PlatformBundleCopyResourcePath(bundle, name, "plist");
  if (path.empty()) return nullptr;
  return PlatformPropertyListFromFile(path);
}

const char *getStatusValue(plist_t dictionary, const char *key) {
  plist_t value = PlatformPlistDictValue(dictionary, key);
  if (!value) return nullptr;
  if (plist_get_node_type(value) == PLIST_ARRAY) {
    // With the array ["a", "b"], kind 1 gives "b"; kind 2 or a negative kind gives null.
    int kind = Model().deviceKind;
    if (kind < 0 || static_cast<uint32_t>(kind) >= PlatformPlistArrayCount(value)) return nullptr;
    value = PlatformPlistArrayItem(value, static_cast<uint32_t>(kind));
  }
  if (!value || plist_get_node_type(value) != PLIST_STRING) return nullptr;
  return plist_get_string_ptr(value, nullptr);
}

static char gStandard[kTextSize];

const char *getStandardStatus(const char *reason) {
  // Clearing comes first, so a keyword returned earlier turns empty even when this call finds
  // none.
  memset(gStandard, 0, sizeof(gStandard));
  if (!reason) return nullptr;
  if (strncmp(reason, "com", 3) != 0) return reason;
  if (!isAscii(reason)) return nullptr;
  PlatformBundle bundle;
  if (!copyCommandFilterBundle(&bundle)) return nullptr;
  plist_t standard = copyPlistfromBundle(bundle, "StandardStatus");
  const char *value = getStatusValue(standard, reason);
  const char *result = nullptr;
  if (value && isStandardKeyword(value) && strlen(value) < kTextSize) {
    memcpy(gStandard, value, strlen(value) + 1);
    result = gStandard;
  }
  plist_free(standard);
  return result;
}

static char gMessage[kTextSize];

// The message's text when the bundle has one for reason, into gMessage.
static bool findMessage(const char *reason) {
  if (!isAscii(reason)) return false;
  PlatformBundle bundle;
  if (!copyCommandFilterBundle(&bundle)) return false;
  const ModelInfo &model = Model();
  char modelKey[32];
  // When isMessageAvailable accepts kScanUnableMsg, the entry is chosen by device kind alone, as
  // "3"; otherwise by kind and model number, as "3-12".
  if (isMessageAvailable(kScanUnableMsg))
    snprintf(modelKey, sizeof(modelKey), "%d", model.deviceKind);
  else
    snprintf(modelKey, sizeof(modelKey), "%d-%d", model.deviceKind, model.modelNumber);
  plist_t messages = copyPlistfromBundle(bundle, "StatusMessage");
  plist_t entry = PlatformPlistDictValue(messages, modelKey);
  // The entry's "model" string goes before the message name to form the strings-table key: "A_"
  // and "jam" look up "A_jam".
  const char *prefix = getStatusValue(entry, "model");
  const char *name = getStatusValue(entry, reason);
  bool found = false;
  if (prefix && name) {
    std::string key = std::string(prefix) + name;
    std::string text = PlatformBundleLocalizedString(bundle, key.c_str());
    // A key without a text comes back as itself, so an equal result means there is no message.
    if (text != key && text.size() < kTextSize) {
      memcpy(gMessage, text.c_str(), text.size() + 1);
      blankControls(gMessage);
      found = true;
    }
  }
  plist_free(messages);
  return found;
}

int getStatusMessageFromResource(const char *reason) {
  if (!isMessageAvailable(reason)) {
    SetDisplayText(nullptr);
    return 0;
  }
  memset(gMessage, 0, sizeof(gMessage));
  if (findMessage(reason)) SetDisplayText(gMessage);
  return Status().displayText ? 0 : -1;
}
