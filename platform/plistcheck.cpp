#include "platform/plistcheck.h"

#include <cstdint>
#include <cstring>
#include <vector>

// ---------------------------------------------------------------------------
// Binary lists: the objects libplist's reader (bplist.c) would build, walked
// from the root with its checks, before it sees the bytes.

static uint64_t bigEndian(const unsigned char *p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; i++)
    v = v << 8 | p[i];
  return v;
}

// What the walk knows of an object once read.
struct BinaryObject {
  uint8_t type;   // the marker's high nibble
  uint8_t height; // containers on the longest path down, itself included
  uint32_t nodes; // nodes it expands to, at most kPlatformMaxPlistNodes
};

enum : uint8_t { kUnread, kOnPath, kRead };

struct BinaryList {
  const unsigned char *p;
  size_t table; // the offset table; every object lies before it
  uint64_t count;
  size_t offsetSize, refSize;
  std::vector<uint8_t> state;        // by object index
  std::vector<BinaryObject> objects; // by object index, once read
};

static bool readObject(BinaryList *b, uint64_t index, unsigned depth, BinaryObject *out);

// An array, set or dictionary of n entries of `per` references each at pos.
static bool readContainer(BinaryList *b, size_t pos, uint64_t n, unsigned per, unsigned depth,
                          BinaryObject *out) {
  if (depth >= kPlatformMaxPlistDepth) return false;
  const size_t room = b->table - pos;
  if (n > room / (per * b->refSize)) return false; // libplist: references past the table
  uint64_t nodes = 1;
  unsigned height = 0;
  for (uint64_t j = 0; j < n * per; j++) {
    BinaryObject child;
    const uint64_t index = bigEndian(b->p + pos + j * b->refSize, b->refSize);
    if (!readObject(b, index, depth + 1, &child)) return false;
    // A dictionary's first n references are its keys: libplist takes strings only.
    if (per == 2 && j < n && child.type != 0x5 && child.type != 0x6) return false;
    nodes += child.nodes; // each reference becomes a copy of the object
    if (nodes > kPlatformMaxPlistNodes) return false;
    if (child.height > height) height = child.height;
  }
  out->height = static_cast<uint8_t>(height + 1);
  out->nodes = static_cast<uint32_t>(nodes);
  return depth + out->height <= kPlatformMaxPlistDepth;
}

// The object whose marker is at `at`.
static bool readAt(BinaryList *b, size_t at, unsigned depth, BinaryObject *out) {
  const unsigned char *p = b->p;
  const size_t end = b->table;
  const unsigned type = p[at] >> 4;
  uint64_t size = p[at] & 0x0F;
  size_t pos = at + 1;
  const bool sized =
      type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xC || type == 0xD;
  if (sized && size == 0x0F) {
    // The size is an integer object behind the marker. libplist reads only
    // the last 8 bytes of a wider one, so what it reads is not what the
    // bytes say: refuse it.
    if (pos >= end || (p[pos] >> 4) != 0x1 || (p[pos] & 0x0F) > 3) return false;
    const size_t bytes = size_t(1) << (p[pos] & 0x0F);
    pos++;
    if (bytes > end - pos) return false;
    size = bigEndian(p + pos, bytes);
    pos += bytes;
  }
  const size_t room = end - pos;
  out->type = static_cast<uint8_t>(type);
  out->height = 0;
  out->nodes = 1;
  switch (type) {
  case 0x0: // false, true; libplist reads no null or fill object
    return size == 0x8 || size == 0x9;
  case 0x1: // integers of 1, 2, 4, 8 and 16 bytes
    return size <= 4 && (size_t(1) << size) <= room;
  case 0x2: // reals of 4 and 8 bytes
    return (size == 2 || size == 3) && (size_t(1) << size) <= room;
  case 0x3: // dates: 8 bytes
    return size == 3 && 8 <= room;
  case 0x4:
    return size <= room;
  case 0x5: // libplist's accessors abort on a string that holds a NUL
    return size <= room && !memchr(p + pos, 0, size);
  case 0x6:
    if (size > room / 2) return false;
    for (uint64_t k = 0; k < size; k++)
      if (p[pos + 2 * k] == 0 && p[pos + 2 * k + 1] == 0) return false;
    return true;
  case 0x8: // UIDs, at most 32 bits
    return size + 1 <= 8 && size + 1 <= room && bigEndian(p + pos, size + 1) <= UINT32_MAX;
  case 0xA:
  case 0xC:
    return readContainer(b, pos, size, 1, depth, out);
  case 0xD:
    return readContainer(b, pos, size, 2, depth, out);
  default: // libplist knows no other type
    return false;
  }
}

static bool readObject(BinaryList *b, uint64_t index, unsigned depth, BinaryObject *out) {
  if (index >= b->count) return false;
  if (b->state[index] == kRead) {
    *out = b->objects[index];
    return depth + out->height <= kPlatformMaxPlistDepth;
  }
  // An object inside itself: libplist refuses the list as well.
  if (b->state[index] == kOnPath) return false;
  // An offset may point anywhere before the table, the header included:
  // libplist takes what it finds there.
  const uint64_t at = bigEndian(b->p + b->table + index * b->offsetSize, b->offsetSize);
  if (at >= b->table) return false;
  b->state[index] = kOnPath;
  if (!readAt(b, static_cast<size_t>(at), depth, out)) return false;
  b->state[index] = kRead;
  b->objects[index] = *out;
  return true;
}

bool PlatformBinaryPlistIsSafe(const char *data, size_t length) {
  enum : size_t { kHeader = 8, kTrailer = 32 };
  if (!data || length < kHeader + kTrailer || memcmp(data, "bplist00", kHeader) != 0) return false;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
  const unsigned char *trailer = p + length - kTrailer;
  const size_t end = length - kTrailer;
  BinaryList b;
  b.p = p;
  b.offsetSize = trailer[6];
  b.refSize = trailer[7];
  b.count = bigEndian(trailer + 8, 8);
  const uint64_t root = bigEndian(trailer + 16, 8);
  const uint64_t table = bigEndian(trailer + 24, 8);
  // Offsets and references wider than 8 bytes: libplist reads their last 8
  // bytes only.
  if (b.offsetSize < 1 || b.offsetSize > 8 || b.refSize < 1 || b.refSize > 8) return false;
  // More objects than nodes allowed cannot all be read; the bound also
  // keeps the walk's own tables small.
  if (b.count == 0 || root >= b.count || b.count > kPlatformMaxPlistNodes) return false;
  if (table < kHeader || table >= end || b.count > (end - table) / b.offsetSize) return false;
  b.table = static_cast<size_t>(table);
  b.state.assign(b.count, kUnread);
  b.objects.resize(b.count);
  BinaryObject top;
  return readObject(&b, root, 0, &top);
}

// ---------------------------------------------------------------------------
// XML lists: a cursor that moves over the text as libplist's XML reader
// (xplist.c) moves, so that the tags it counts are the tags that reader
// acts on; text in comments, processing instructions, quoted attributes and
// CDATA sections hides no tag from it.

struct XmlCursor {
  const char *pos, *end;
};

static bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static void skipSpace(XmlCursor *x) {
  while (x->pos < x->end && isXmlSpace(*x->pos))
    x->pos++;
}

static void toChar(XmlCursor *x, char c) {
  const void *hit = memchr(x->pos, c, static_cast<size_t>(x->end - x->pos));
  x->pos = hit ? static_cast<const char *>(hit) : x->end;
}

// From an opening quote to its closing one; false at the end of the text.
static bool toClosingQuote(XmlCursor *x) {
  x->pos++;
  toChar(x, '"');
  return x->pos < x->end;
}

// To the next of `chars` (the text holds no NUL), or the end.
static void toAnyOf(XmlCursor *x, const char *chars, bool skipQuotes) {
  while (x->pos < x->end) {
    if (skipQuotes && *x->pos == '"' && !toClosingQuote(x)) return;
    if (strchr(chars, *x->pos)) return;
    x->pos++;
  }
}

// To the next `s`; false when there is none.
static bool toText(XmlCursor *x, const char *s, size_t len, bool skipQuotes) {
  while (x->end - x->pos > static_cast<ptrdiff_t>(len)) {
    if (memcmp(x->pos, s, len) == 0) return true;
    if (skipQuotes && *x->pos == '"' && !toClosingQuote(x)) return false;
    x->pos++;
  }
  return x->end - x->pos >= static_cast<ptrdiff_t>(len) && memcmp(x->pos, s, len) == 0;
}

// The content of a scalar element and its closing tag: text, comments and
// CDATA sections up to "</" and the element's name.
static bool skipContent(XmlCursor *x, const char *name, size_t nameLength) {
  for (;;) {
    toChar(x, '<');
    if (x->end - x->pos < 2) return false;
    x->pos++;
    if (*x->pos == '/') break;
    if (*x->pos != '!') return false;
    x->pos++;
    if (x->end - x->pos < 2) return false;
    if (x->pos[0] == '-' && x->pos[1] == '-') {
      x->pos += 2;
      if (!toText(x, "-->", 3, false)) return false;
      x->pos += 3;
    } else if (x->pos[0] == '[') {
      x->pos++;
      if (x->end - x->pos <= 8 || memcmp(x->pos, "CDATA[", 6) != 0) return false;
      x->pos += 6;
      if (!toText(x, "]]>", 3, false)) return false;
      x->pos += 3;
    } else {
      return false;
    }
  }
  x->pos++;
  if (x->end - x->pos <= static_cast<ptrdiff_t>(nameLength) ||
      memcmp(x->pos, name, nameLength) != 0)
    return false;
  x->pos += nameLength;
  skipSpace(x);
  if (x->pos >= x->end || *x->pos != '>') return false;
  x->pos++;
  return true;
}

static bool skipDoctype(XmlCursor *x) {
  while (x->pos < x->end) {
    toAnyOf(x, " \t\r\n[>", true);
    if (x->pos >= x->end) return false;
    if (*x->pos == '[') {
      if (!toText(x, "]>", 2, true)) return false;
      x->pos += 2;
      return true;
    }
    if (*x->pos == '>') {
      x->pos++;
      return true;
    }
    skipSpace(x);
  }
  return true;
}

static bool nameIs(const char *name, size_t length, const char *word) {
  return strlen(word) == length && memcmp(name, word, length) == 0;
}

// Elements whose content is text.
static bool isScalar(const char *name, size_t length) {
  static const char *const kScalars[] = {"integer", "real", "true", "false",
                                         "string",  "key",  "data", "date"};
  for (const char *s : kScalars)
    if (nameIs(name, length, s)) return true;
  return false;
}

// Every "<array" and "<dict" from pos on, as if each opened one more level.
static size_t containerTagsLeft(const char *pos, const char *end) {
  size_t n = 0;
  XmlCursor x{pos, end};
  for (toChar(&x, '<'); x.pos < x.end; x.pos++, toChar(&x, '<')) {
    const size_t left = static_cast<size_t>(x.end - x.pos);
    if ((left >= 6 && memcmp(x.pos, "<array", 6) == 0) ||
        (left >= 5 && memcmp(x.pos, "<dict", 5) == 0))
      n++;
  }
  return n;
}

bool PlatformXmlPlistIsSafe(const char *data, size_t length) {
  if (!data) return false;
  // libplist keeps a raw NUL inside a string or key, and its accessors then
  // abort; XML text has none, but NULs behind the list are no part of it.
  while (length > 0 && data[length - 1] == '\0')
    length--;
  if (memchr(data, '\0', length)) return false;
  XmlCursor x{data, data + length};
  size_t depth = 0; // open arrays and dictionaries
  while (x.pos < x.end) {
    skipSpace(&x);
    if (x.pos >= x.end) break;
    if (*x.pos != '<' || x.end - x.pos < 2) break;
    x.pos++;
    if (*x.pos == '?') {
      if (!toText(&x, "?>", 2, true)) break;
      x.pos += 2;
      continue;
    }
    if (*x.pos == '!') {
      if (x.end - x.pos > 3 && memcmp(x.pos, "!--", 3) == 0) {
        x.pos += 3;
        if (!toText(&x, "-->", 3, false)) break;
        x.pos += 3;
        continue;
      }
      if (x.end - x.pos > 8 && memcmp(x.pos, "!DOCTYPE", 8) == 0) {
        x.pos += 8;
        if (!skipDoctype(&x)) break;
        continue;
      }
      break;
    }
    const char *name = x.pos;
    toAnyOf(&x, " \r\n\t<>", false);
    if (x.pos >= x.end) break;
    size_t nameLength = static_cast<size_t>(x.pos - name);
    if (*x.pos != '>') toAnyOf(&x, "<>", true);
    if (x.pos >= x.end || *x.pos != '>') break;
    // "<array/>": an empty element, its name cut before the slash.
    const bool empty = x.pos[-1] == '/';
    if (empty && static_cast<size_t>(x.pos - name - 1) < nameLength)
      nameLength = static_cast<size_t>(x.pos - name - 1);
    x.pos++;
    if (nameIs(name, nameLength, "array") || nameIs(name, nameLength, "dict")) {
      if (!empty && ++depth > kPlatformMaxPlistDepth) return false;
    } else if (nameIs(name, nameLength, "/array") || nameIs(name, nameLength, "/dict")) {
      if (depth > 0) depth--;
    } else if (isScalar(name, nameLength)) {
      if (!empty && !skipContent(&x, name, nameLength)) break;
    } else if (!nameIs(name, nameLength, "plist") && !nameIs(name, nameLength, "/plist")) {
      break;
    }
  }
  // Where the walk stops early, libplist's reader stops with an error too.
  // Should the two ever part, whatever follows counts as nested.
  return depth + containerTagsLeft(x.pos, x.end) <= kPlatformMaxPlistDepth;
}
