// Strings tables from fuzzed bytes. A table that parses must come back the
// same when written out in the text form (UTF-8, UTF-16 LE and BE) and read
// again; one that does not parse must be left empty.
#include <cstdint>
#include <cstdio>
#include <string>

#include "harness.h"
#include "platform/strings.h"

// The text form of a table: every quote and backslash escaped, everything
// else as it is.
static std::string textForm(const PlatformStringsTable &table) {
  std::string out = "/* written back */\n";
  auto quote = [&out](const std::string &s) {
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  };
  for (const auto &entry : table.entries) {
    quote(entry.first);
    out += " = ";
    quote(entry.second);
    out += ";\n";
  }
  return out;
}

// UTF-8 to UTF-16 with a byte-order mark (the input is valid UTF-8).
static std::string utf16(const std::string &s, bool little) {
  std::string out = little ? "\xff\xfe" : "\xfe\xff";
  auto unit = [&](uint32_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xff);
    out += little ? lo : hi;
    out += little ? hi : lo;
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n && i + k < s.size(); k++)
      cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

static bool validUtf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c == 0               ? 0
               : c < 0x80           ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n == 0 || s.size() - i < n) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

static std::string show(const PlatformStringsTable &t) {
  std::string out;
  for (const auto &e : t.entries)
    out += "[" + e.first + "] = [" + e.second + "]\n";
  return out.substr(0, 2000);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PlatformStringsTable table;
  table.entries["stale"] = "entry";
  const char *text = reinterpret_cast<const char *>(data);
  if (!PlatformStringsTableFromData(text, size, &table)) {
    if (!table.entries.empty()) CheckFailed("fuzz_strings", "a rejected table keeps entries");
    return 0;
  }
  for (const auto &e : table.entries) {
    if (PlatformStringsTableLookup(table, e.first.c_str()) != e.second &&
        e.first.find('\0') == std::string::npos)
      CheckFailed("fuzz_strings", "lookup of a key does not give its text", e.first);
    // The texts reach C callers and the scheduler's lines: whole UTF-8
    // characters, no NUL bytes.
    if (!validUtf8(e.first) || !validUtf8(e.second))
      CheckFailed("fuzz_strings", "entry is not valid UTF-8 without NUL", show(table));
  }
  // A key the table does not hold: the fuzzed table may hold any given one.
  std::string missing = "\x01missing";
  while (table.entries.count(missing))
    missing += '+';
  if (PlatformStringsTableLookup(table, missing.c_str()) != missing)
    CheckFailed("fuzz_strings", "a missing key does not give the key", missing);

  const std::string form = textForm(table);
  const std::string forms[] = {form, utf16(form, true), utf16(form, false)};
  const char *const names[] = {"UTF-8", "UTF-16LE", "UTF-16BE"};
  for (int i = 0; i < 3; i++) {
    PlatformStringsTable again;
    if (!PlatformStringsTableFromData(forms[i].data(), forms[i].size(), &again))
      CheckFailed("fuzz_strings",
                  std::string("the table written back in ") + names[i] + " does not parse",
                  form.substr(0, 2000));
    if (again.entries != table.entries)
      CheckFailed("fuzz_strings",
                  std::string("the table written back in ") + names[i] + " reads differently",
                  show(table) + "---\n" + show(again));
  }
  return 0;
}
