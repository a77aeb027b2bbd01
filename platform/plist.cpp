#include "platform/plist.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plistcheck.h"

bool PlatformReadFile(const std::string &path, size_t maxBytes, std::string *data) {
  data->clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    close(fd);
    return false;
  }
  std::string buffer(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // The file may grow while we read; only st_size bytes (within the cap) count.
  while (got < buffer.size()) {
    ssize_t n = read(fd, &buffer[got], buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  buffer.resize(got);
  *data = std::move(buffer);
  return true;
}

plist_t PlatformPropertyListFromData(const char *data, size_t length) {
  // libplist reads nothing shorter than its binary header.
  if (!data || length < 8 || length > kPlatformMaxPropertyList) return nullptr;
  plist_t root = nullptr;
  // Each form goes to its own reader, after its check: no other form that
  // a later libplist might recognise reaches a reader unchecked.
  if (memcmp(data, "bplist00", 8) == 0) {
    if (PlatformBinaryPlistIsSafe(data, length))
      plist_from_bin(data, static_cast<uint32_t>(length), &root);
  } else if (PlatformXmlPlistIsSafe(data, length)) {
    plist_from_xml(data, static_cast<uint32_t>(length), &root);
  }
  return root;
}

plist_t PlatformPropertyListFromFile(const std::string &path) {
  std::string data;
  if (!PlatformReadFile(path, kPlatformMaxPropertyList, &data)) return nullptr;
  return PlatformPropertyListFromData(data.data(), data.size());
}

plist_t PlatformPlistDictValue(plist_t dict, const char *key) {
  if (!dict || !key || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

uint32_t PlatformPlistArrayCount(plist_t array) {
  if (!array || plist_get_node_type(array) != PLIST_ARRAY) return 0;
  return plist_array_get_size(array);
}

plist_t PlatformPlistArrayItem(plist_t array, uint32_t index) {
  if (index >= PlatformPlistArrayCount(array)) return nullptr;
  return plist_array_get_item(array, index);
}

bool PlatformPlistString(plist_t node, std::string *value) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return false;
  char *text = nullptr;
  plist_get_string_val(node, &text);
  if (!text) return false;
  *value = text;
  free(text);
  return true;
}
