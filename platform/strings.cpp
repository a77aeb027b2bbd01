#include "platform/strings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <plist/plist.h>

#include "platform/plist.h"
#include "platform/textconv.h"

// Longest key or text; localized messages are short, so more means a broken
// or hostile file.
enum : size_t { kMaxStringBytes = 64u << 10 };

// UTF-16 (without its byte-order mark) to UTF-8; false on invalid input
// (odd length, lone surrogates).
static bool utf16ToUtf8(const char *data, size_t length, const char *encoding, std::string *out) {
  out->clear();
  if (length % 2) return false;
  iconv_t cd = iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Each UTF-16 unit gives at most 3 bytes of UTF-8.
  std::string buffer(length / 2 * 3 + 1, '\0');
  char *in = const_cast<char *>(data);
  size_t inLeft = length;
  char *dst = &buffer[0];
  size_t dstLeft = buffer.size();
  // A result of -1 covers invalid or cut-off input; inLeft must also be 0, so that partly read
  // text is not accepted.
  bool ok = iconv(cd, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1) && inLeft == 0;
  iconv_close(cd);
  if (!ok) return false;
  // Drops the unused tail: "A" is 2 bytes of input and gets a 4-byte buffer; 1 byte is written,
  // dstLeft is 3, and the length becomes 1.
  buffer.resize(buffer.size() - dstLeft);
  *out = std::move(buffer);
  return true;
}

// Well-formed UTF-8 without NUL bytes: no overlong forms, no surrogates,
// nothing above U+10FFFF.
static bool validUtf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    PlatformUtf8Kind kind;
    const size_t n = PlatformUtf8Sequence(s.data() + i, s.size() - i, &kind);
    if (kind != kUtf8Character || s[i] == '\0') return false;
    i += n;
  }
  return true;
}

// The file's text as UTF-8, by its byte-order mark (none: UTF-8).
static bool decodeText(const char *data, size_t length, std::string *text) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(data);
  if (length >= 2 && u[0] == 0xFF && u[1] == 0xFE)
    return utf16ToUtf8(data + 2, length - 2, "UTF-16LE", text) && validUtf8(*text);
  if (length >= 2 && u[0] == 0xFE && u[1] == 0xFF)
    return utf16ToUtf8(data + 2, length - 2, "UTF-16BE", text) && validUtf8(*text);
  if (length >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) data += 3, length -= 3;
  text->assign(data, length);
  return validUtf8(*text);
}

// Appends one code point in 1 to 4 bytes: the lead byte takes the top bits and each further byte 6
// more. U+20AC becomes E2 82 AC. The caller must rule out lone surrogates.
static void appendUtf8(std::string *out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A cursor over the text. It refers to the string without owning it, so the string must outlive
// the parser. pos never passes s.size(), which keeps the unsigned subtractions in the readers from
// wrapping.
struct Parser {
  const std::string &s;
  size_t pos;
};

static bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The characters that a key or value may have without quotes; anything else, such as '=' or ';',
// ends the word.
static bool isBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Skips white space and comments; false on a comment without its end.
static bool skipSpace(Parser *p) {
  const std::string &s = p->s;
  while (p->pos < s.size()) {
    if (isSpace(s[p->pos])) {
      p->pos++;
    } else if (s.compare(p->pos, 2, "/*") == 0) {
      size_t end = s.find("*/", p->pos + 2);
      if (end == std::string::npos) return false;
      p->pos = end + 2;
    } else if (s.compare(p->pos, 2, "//") == 0) {
      size_t end = s.find('\n', p->pos);
      p->pos = end == std::string::npos ? s.size() : end + 1;
    } else {
      break;
    }
  }
  return true;
}

// Takes exactly four digits in either case, so in "\U00e9a" the last 'a' stays as ordinary text.
// *value is set only on success.
static bool readHex4(Parser *p, uint32_t *value) {
  if (p->s.size() - p->pos < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p->s[p->pos++];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

// After "\U" or "\u": one UTF-16 unit, or a surrogate pair written as two
// escapes.
static bool readUnicodeEscape(Parser *p, std::string *out) {
  uint32_t cp;
  if (!readHex4(p, &cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    const std::string &s = p->s;
    if (s.size() - p->pos < 2 || s[p->pos] != '\\' ||
        (s[p->pos + 1] != 'U' && s[p->pos + 1] != 'u'))
      return false;
    p->pos += 2;
    uint32_t low;
    if (!readHex4(p, &low) || low < 0xDC00 || low > 0xDFFF) return false;
    // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  // A NUL would cut the text short for C callers.
  if (cp == 0) return false;
  appendUtf8(out, cp);
  return true;
}

static bool readQuoted(Parser *p, std::string *out) {
  const std::string &s = p->s;
  p->pos++; // opening quote
  while (p->pos < s.size()) {
    // Stops a very long string early. One escape can add up to 4 bytes after this test, so
    // readString checks the exact limit again at the end.
    if (out->size() > kMaxStringBytes) return false;
    char c = s[p->pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (p->pos >= s.size()) return false;
    char e = s[p->pos++];
    switch (e) {
    case 'n':
      out->push_back('\n');
      break;
    case 't':
      out->push_back('\t');
      break;
    case 'r':
      out->push_back('\r');
      break;
    case 'a':
      out->push_back('\a');
      break;
    case 'b':
      out->push_back('\b');
      break;
    case 'f':
      out->push_back('\f');
      break;
    case 'v':
      out->push_back('\v');
      break;
    case 'U':
    case 'u':
      if (!readUnicodeEscape(p, out)) return false;
      break;
    default:
      out->push_back(e);
      break; // \" \\ \' and any other character as itself
    }
  }
  return false; // no closing quote
}

// Reads a quoted string or a bare word into out, replacing what it held. Quoted text may be empty,
// but a bare word needs at least one character; this also makes parseText fail on a stray
// character instead of looping on it.
static bool readString(Parser *p, std::string *out) {
  out->clear();
  if (p->pos >= p->s.size()) return false;
  if (p->s[p->pos] == '"') return readQuoted(p, out) && out->size() <= kMaxStringBytes;
  size_t start = p->pos;
  while (p->pos < p->s.size() && isBareChar(p->s[p->pos]))
    p->pos++;
  out->assign(p->s, start, p->pos - start);
  return !out->empty() && out->size() <= kMaxStringBytes;
}

// `"key" = "value";` entries; `"key";` alone maps the key to itself.
static bool parseText(const std::string &text, PlatformStringsTable *table) {
  Parser p{text, 0};
  std::string key, value;
  if (!skipSpace(&p)) return false;
  while (p.pos < text.size()) {
    if (!readString(&p, &key) || !skipSpace(&p)) return false;
    if (p.pos < text.size() && text[p.pos] == '=') {
      p.pos++;
      if (!skipSpace(&p) || !readString(&p, &value) || !skipSpace(&p)) return false;
    } else {
      value = key;
    }
    // The semicolon is required after the last entry too.
    if (p.pos >= text.size() || text[p.pos] != ';') return false;
    p.pos++;
    // A key that occurs twice keeps its later value.
    table->entries[key] = value;
    if (!skipSpace(&p)) return false;
  }
  return true;
}

static bool fromPropertyList(const char *data, size_t length, PlatformStringsTable *table) {
  plist_t root = PlatformPropertyListFromData(data, length);
  if (!root) return false;
  bool ok = plist_get_node_type(root) == PLIST_DICT;
  plist_dict_iter it = nullptr;
  if (ok) plist_dict_new_iter(root, &it);
  while (it) {
    char *key = nullptr;
    plist_t node = nullptr;
    plist_dict_next_item(root, it, &key, &node);
    // libplist signals the end of the dictionary by leaving the key null.
    if (!key) break;
    std::string value;
    // The table holds UTF-8, as the text form ensures; libplist hands on
    // the bytes of a binary list's 8-bit strings unchecked.
    if (PlatformPlistString(node, &value) && validUtf8(key) && validUtf8(value))
      table->entries[key] = value;
    free(key);
  }
  // The iterator is a plain malloc block, released with free; it is still null here when the root
  // was no dictionary.
  free(it);
  plist_free(root);
  return ok;
}

bool PlatformStringsTableFromData(const char *data, size_t length, PlatformStringsTable *table) {
  table->entries.clear();
  if (!data || length > kPlatformMaxPropertyList) return false;
  bool ok;
  // Tested before any decoding, since a binary list is not text and would fail the UTF-8 check.
  if (length >= 6 && memcmp(data, "bplist", 6) == 0) {
    ok = fromPropertyList(data, length, table);
  } else {
    std::string text;
    ok = decodeText(data, length, &text);
    if (ok) {
      // '<' can begin neither a key nor a comment of the text form, so it marks XML. An empty or
      // blank file goes to parseText, which accepts it and yields an empty table.
      size_t first = text.find_first_not_of(" \t\r\n");
      if (first != std::string::npos && text[first] == '<')
        ok = fromPropertyList(text.data() + first, text.size() - first, table);
      else
        ok = parseText(text, table);
    }
  }
  // Entries read before the error are dropped, so callers never see half a table.
  if (!ok) table->entries.clear();
  return ok;
}

bool PlatformStringsTableFromFile(const std::string &path, PlatformStringsTable *table) {
  table->entries.clear();
  std::string data;
  return PlatformReadFile(path, kPlatformMaxPropertyList, &data) &&
         PlatformStringsTableFromData(data.data(), data.size(), table);
}

// A null key gives an empty string. The result is a copy, so it stays valid when the table
// changes.
std::string PlatformStringsTableLookup(const PlatformStringsTable &table, const char *key) {
  if (!key) return {};
  auto it = table.entries.find(key);
  return it == table.entries.end() ? std::string(key) : it->second;
}
