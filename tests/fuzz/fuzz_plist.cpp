// Property lists from fuzzed bytes (XML or binary), walked through the
// typed accessors and the status-value lookup that the bundle code uses.
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "platform/bundle.h"
#include "status/record.h"
#include "status/resources.h"

// Visits every node through the accessors the bundle code uses.
static void walk(plist_t node, int depth) {
  if (!node || depth > 32) return;
  std::string text;
  if (PlatformPlistString(node, &text)) {
    if (plist_get_node_type(node) != PLIST_STRING)
      CheckFailed("fuzz_plist", "a non-string node read as a string");
    // The whole stored string, which holds no NUL (libplist aborts on
    // those in its accessors).
    uint64_t length = 0;
    plist_get_string_ptr(node, &length);
    if (length != text.size() || text.find('\0') != std::string::npos)
      CheckFailed("fuzz_plist", "string read with another length than stored");
  }
  uint32_t count = PlatformPlistArrayCount(node);
  for (uint32_t i = 0; i < count; i++) {
    plist_t item = PlatformPlistArrayItem(node, i);
    if (!item) CheckFailed("fuzz_plist", "array item inside the count is missing");
    walk(item, depth + 1);
  }
  if (PlatformPlistArrayItem(node, count)) CheckFailed("fuzz_plist", "array item past the count");
  if (plist_get_node_type(node) != PLIST_DICT) return;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node, &it);
  for (;;) {
    char *key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node, it, &key, &value);
    if (!key) break;
    if (PlatformPlistDictValue(node, key) == nullptr)
      CheckFailed("fuzz_plist", "a dictionary key is not found again", key);
    // The status lookups read a string, or the device kind's array entry.
    for (int kind = -1; kind <= 3; kind++) {
      Model().deviceKind = kind;
      const char *v = getStatusValue(node, key);
      if (v && strlen(v) > (1u << 24)) CheckFailed("fuzz_plist", "implausible status value");
    }
    walk(value, depth + 1);
    free(key);
  }
  free(it);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  plist_t root = PlatformPropertyListFromData(reinterpret_cast<const char *>(data), size);
  if (!root) return 0;
  walk(root, 0);
  Model().deviceKind = -1;
  plist_free(root);
  return 0;
}
