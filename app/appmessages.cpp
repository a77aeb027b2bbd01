#include "app/appmessages.h"

#include <cctype>
#include <climits>
#include <cstring>

#include <cups/cups.h>

// Everything here reads what a child process wrote: lengths and counts are
// bounded, and keywords that are not keywords are dropped.

void AppLineReader::Feed(const char *data, size_t n, const LineFn &line) {
  const char *p = data, *end = data + n;
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (dropping_) {
      // The rest of a line that was already cut and passed on.
      if (!nl) return;
      dropping_ = false;
      p = nl + 1;
      continue;
    }
    const char *stop = nl ? nl : end;
    // A line of kMaxLine bytes and its '\r' is cut to what it would be anyway.
    const size_t room = kMaxLine - partial_.size();
    const size_t take = static_cast<size_t>(stop - p);
    partial_.append(p, take < room ? take : room);
    if (take > room) {
      // Cut now rather than wait for a newline that may never come.
      line(partial_);
      partial_.clear();
      dropping_ = true;
      p += room;
      continue;
    }
    if (!nl) return;
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    line(partial_);
    partial_.clear();
    p = nl + 1;
  }
}

void AppLineReader::Finish(const LineFn &line) {
  dropping_ = false;
  if (partial_.empty()) return;
  if (partial_.back() == '\r') partial_.pop_back();
  std::string last;
  last.swap(partial_);
  line(last);
}

AppFilterLine AppParseFilterLine(const std::string &line) {
  // cupsd compares the prefixes case-sensitively; its JOBSTATE: and PPD:
  // lines mean nothing to PAPPL and stay plain.
  static const struct {
    const char *prefix;
    AppFilterLine::Kind kind;
  } kPrefixes[] = {
      {"EMERG:", AppFilterLine::kError},     {"ALERT:", AppFilterLine::kError},
      {"CRIT:", AppFilterLine::kError},      {"ERROR:", AppFilterLine::kError},
      {"WARNING:", AppFilterLine::kWarning}, {"NOTICE:", AppFilterLine::kNotice},
      {"INFO:", AppFilterLine::kInfo},       {"DEBUG:", AppFilterLine::kDebug},
      {"DEBUG2:", AppFilterLine::kDebug},    {"PAGE:", AppFilterLine::kPage},
      {"STATE:", AppFilterLine::kState},     {"ATTR:", AppFilterLine::kAttr},
  };
  AppFilterLine result;
  for (const auto &p : kPrefixes) {
    const size_t n = strlen(p.prefix);
    if (line.compare(0, n, p.prefix) != 0) continue;
    size_t start = n;
    while (start < line.size() && isspace(static_cast<unsigned char>(line[start])))
      start++;
    result.kind = p.kind;
    result.text = line.substr(start);
    return result;
  }
  result.text = line;
  return result;
}

namespace {
struct ReasonBit {
  const char *keyword; // without its severity suffix
  pappl_preason_t bit;
};
} // namespace

// PAPPL 1.3's printer-state-reasons bits (printer.h), by keyword.
static const ReasonBit kReasonBits[] = {
    {"cover-open", PAPPL_PREASON_COVER_OPEN},
    {"input-tray-missing", PAPPL_PREASON_INPUT_TRAY_MISSING},
    {"marker-supply-empty", PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
    {"marker-supply-low", PAPPL_PREASON_MARKER_SUPPLY_LOW},
    {"marker-waste-almost-full", PAPPL_PREASON_MARKER_WASTE_ALMOST_FULL},
    {"marker-waste-full", PAPPL_PREASON_MARKER_WASTE_FULL},
    {"media-empty", PAPPL_PREASON_MEDIA_EMPTY},
    {"media-jam", PAPPL_PREASON_MEDIA_JAM},
    {"media-low", PAPPL_PREASON_MEDIA_LOW},
    {"media-needed", PAPPL_PREASON_MEDIA_NEEDED},
    {"offline", PAPPL_PREASON_OFFLINE},
    {"spool-area-full", PAPPL_PREASON_SPOOL_AREA_FULL},
    {"toner-empty", PAPPL_PREASON_TONER_EMPTY},
    {"toner-low", PAPPL_PREASON_TONER_LOW},
    {"door-open", PAPPL_PREASON_DOOR_OPEN},
};

pappl_preason_t AppReasonBit(const std::string &keyword) {
  std::string base = keyword;
  for (const char *suffix : {"-report", "-warning", "-error"}) {
    size_t n = strlen(suffix);
    if (base.size() > n && base.compare(base.size() - n, n, suffix) == 0) {
      base.erase(base.size() - n);
      break;
    }
  }
  for (const ReasonBit &r : kReasonBits)
    if (base == r.keyword) return r.bit;
  return PAPPL_PREASON_OTHER;
}

// Bounds on what one job's filter can make the application keep.
constexpr size_t kMaxKeyword = 255;
constexpr size_t kMaxKeywords = 64;

static bool isKeyword(const std::string &word) {
  if (word.empty() || word.size() > kMaxKeyword) return false;
  for (unsigned char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

// The keywords of a STATE: list as cupsd splits them (at commas and white
// space), without "none" and without anything that is not a keyword.
static std::vector<std::string> splitKeywords(const std::string &text, size_t pos) {
  std::vector<std::string> words;
  auto separator = [](unsigned char c) { return c == ',' || isspace(c); };
  while (pos < text.size()) {
    while (pos < text.size() && separator(static_cast<unsigned char>(text[pos])))
      pos++;
    size_t start = pos;
    while (pos < text.size() && !separator(static_cast<unsigned char>(text[pos])))
      pos++;
    std::string word = text.substr(start, pos - start);
    if (word != "none" && isKeyword(word)) words.push_back(word);
  }
  return words;
}

void AppReasonSet::Apply(const std::string &text, std::vector<std::string> *added,
                         std::vector<std::string> *removed) {
  size_t pos = 0;
  while (pos < text.size() && isspace(static_cast<unsigned char>(text[pos])))
    pos++;
  // The filter's last line is an empty "STATE: "; cupsd ignores it. A
  // "paused" line makes cupsd stop the queue and leaves the reasons alone.
  if (pos == text.size() || text.compare(pos, std::string::npos, "paused") == 0) return;
  const char op = text[pos] == '+' || text[pos] == '-' ? text[pos] : '\0';
  if (op) pos++;
  const std::vector<std::string> words = splitKeywords(text, pos);

  if (op == '+') {
    for (const std::string &w : words) {
      if (keywords_.count(w) || keywords_.size() >= kMaxKeywords) continue;
      keywords_.insert(w);
      if (added) added->push_back(w);
    }
  } else if (op == '-') {
    for (const std::string &w : words)
      if (keywords_.erase(w) && removed) removed->push_back(w);
  } else {
    std::set<std::string> next;
    std::vector<std::string> fresh; // the list's new keywords, in its order
    for (const std::string &w : words) {
      if (next.size() >= kMaxKeywords) break;
      if (next.insert(w).second && !keywords_.count(w)) fresh.push_back(w);
    }
    if (removed)
      for (const std::string &k : keywords_)
        if (!next.count(k)) removed->push_back(k);
    if (added) added->insert(added->end(), fresh.begin(), fresh.end());
    keywords_.swap(next);
  }
}

pappl_preason_t AppReasonSet::Bits() const {
  pappl_preason_t bits = PAPPL_PREASON_NONE;
  for (const std::string &k : keywords_)
    bits |= AppReasonBit(k);
  return bits;
}

// A decimal number of digits only, no larger than limit.
static bool parseCount(const char *&p, long limit, long *value) {
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  long v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); p++) {
    v = v * 10 + (*p - '0');
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

bool AppParsePageLine(const std::string &text, int *page) {
  // "total N" (a page total from a back end) counts no page of its own.
  const char *p = text.c_str();
  long number = 0, copies = 0;
  if (!parseCount(p, INT_MAX, &number) || number < 1) return false;
  if (*p != ' ' && *p != '\t') return false;
  while (*p == ' ' || *p == '\t')
    p++;
  if (!parseCount(p, INT_MAX, &copies) || copies < 1) return false;
  while (isspace(static_cast<unsigned char>(*p)))
    p++;
  if (*p) return false;
  if (page) *page = static_cast<int>(number);
  return true;
}

// Enough for any printer PAPPL can describe; more values are dropped.
constexpr size_t kMaxMarkers = PAPPL_MAX_SUPPLY;

// The values of a marker attribute as cupsd splits them: at commas outside
// quotes, the quotes removed, a backslash taking the next character as it
// is (the SNMP back end quotes names that hold commas or quotes).
static std::vector<std::string> splitValues(const char *text) {
  std::vector<std::string> values(1);
  char quote = '\0';
  for (const char *p = text; *p; p++) {
    if (*p == '\\' && p[1]) {
      values.back() += *++p;
    } else if (quote) {
      if (*p == quote)
        quote = '\0';
      else
        values.back() += *p;
    } else if (*p == '\'' || *p == '"') {
      quote = *p;
    } else if (*p == ',') {
      if (values.size() >= kMaxMarkers) break;
      values.emplace_back();
    } else {
      values.back() += *p;
    }
  }
  return values;
}

bool AppMarkerSet::Apply(const std::string &text) {
  cups_option_t *options = nullptr;
  int count = cupsParseOptions(text.c_str(), 0, &options);
  const struct {
    const char *name;
    std::vector<std::string> *list;
  } kAttrs[] = {
      {"marker-colors", &colors_},
      {"marker-levels", &levels_},
      {"marker-names", &names_},
      {"marker-types", &types_},
  };
  bool changed = false;
  for (const auto &a : kAttrs) {
    const char *value = cupsGetOption(a.name, count, options);
    // cupsd ignores an empty value too.
    if (!value || !*value) continue;
    std::vector<std::string> values = splitValues(value);
    if (values != *a.list) {
      a.list->swap(values);
      changed = true;
    }
  }
  cupsFreeOptions(count, options);
  return changed;
}

// PAPPL's supply colours with the RGB values PAPPL itself reports in
// marker-colors (printer-support.c), so that its own values map back.
static const struct {
  unsigned rgb;
  pappl_supply_color_t color;
} kMarkerColors[] = {
    {0x000000, PAPPL_SUPPLY_COLOR_BLACK},         {0x00FFFF, PAPPL_SUPPLY_COLOR_CYAN},
    {0x777777, PAPPL_SUPPLY_COLOR_GRAY},          {0x00CC00, PAPPL_SUPPLY_COLOR_GREEN},
    {0x77FFFF, PAPPL_SUPPLY_COLOR_LIGHT_CYAN},    {0xCCCCCC, PAPPL_SUPPLY_COLOR_LIGHT_GRAY},
    {0xFFCCFF, PAPPL_SUPPLY_COLOR_LIGHT_MAGENTA}, {0xFF00FF, PAPPL_SUPPLY_COLOR_MAGENTA},
    {0xFF7700, PAPPL_SUPPLY_COLOR_ORANGE},        {0x770077, PAPPL_SUPPLY_COLOR_VIOLET},
    {0xFFFF00, PAPPL_SUPPLY_COLOR_YELLOW},
};

// "#RRGGBB" to the nearest of PAPPL's colours. "none", anything else and
// several colours ("#RRGGBB#RRGGBB") are no colour: PAPPL's supplies page
// looks its colours up in a table that has no entry for "multi-color".
static pappl_supply_color_t markerColor(const std::string &value) {
  if (value.size() != 7 || value[0] != '#') return PAPPL_SUPPLY_COLOR_NO_COLOR;
  unsigned rgb = 0;
  for (size_t i = 1; i < 7; i++) {
    const int c = tolower(static_cast<unsigned char>(value[i]));
    if (!isxdigit(c)) return PAPPL_SUPPLY_COLOR_NO_COLOR;
    rgb = rgb << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  pappl_supply_color_t best = PAPPL_SUPPLY_COLOR_NO_COLOR;
  long bestDistance = LONG_MAX;
  for (const auto &m : kMarkerColors) {
    long distance = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
      const long d =
          static_cast<long>((rgb >> shift) & 0xFF) - static_cast<long>((m.rgb >> shift) & 0xFF);
      distance += d * d;
    }
    if (distance < bestDistance) {
      bestDistance = distance;
      best = m.color;
    }
  }
  return best;
}

// The IPP marker-types keywords (PAPPL's printer-support.c spells them).
static const struct {
  const char *keyword;
  pappl_supply_type_t type;
  bool waste;
} kMarkerTypes[] = {
    {"banding-supply", PAPPL_SUPPLY_TYPE_BANDING_SUPPLY, false},
    {"binding-supply", PAPPL_SUPPLY_TYPE_BINDING_SUPPLY, false},
    {"cleaner-unit", PAPPL_SUPPLY_TYPE_CLEANER_UNIT, false},
    {"corona-wire", PAPPL_SUPPLY_TYPE_CORONA_WIRE, false},
    {"covers", PAPPL_SUPPLY_TYPE_COVERS, false},
    {"developer", PAPPL_SUPPLY_TYPE_DEVELOPER, false},
    {"fuser-cleaning-pad", PAPPL_SUPPLY_TYPE_FUSER_CLEANING_PAD, false},
    {"fuser-oil-wick", PAPPL_SUPPLY_TYPE_FUSER_OIL_WICK, false},
    {"fuser-oil", PAPPL_SUPPLY_TYPE_FUSER_OIL, false},
    {"fuser-oiler", PAPPL_SUPPLY_TYPE_FUSER_OILER, false},
    {"fuser", PAPPL_SUPPLY_TYPE_FUSER, false},
    {"ink-cartridge", PAPPL_SUPPLY_TYPE_INK_CARTRIDGE, false},
    {"ink-ribbon", PAPPL_SUPPLY_TYPE_INK_RIBBON, false},
    {"ink", PAPPL_SUPPLY_TYPE_INK, false},
    {"inserts", PAPPL_SUPPLY_TYPE_INSERTS, false},
    {"opc", PAPPL_SUPPLY_TYPE_OPC, false},
    {"paper-wrap", PAPPL_SUPPLY_TYPE_PAPER_WRAP, false},
    {"ribbon-wax", PAPPL_SUPPLY_TYPE_RIBBON_WAX, false},
    {"solid-wax", PAPPL_SUPPLY_TYPE_SOLID_WAX, false},
    {"staples", PAPPL_SUPPLY_TYPE_STAPLES, false},
    {"stitching-wire", PAPPL_SUPPLY_TYPE_STITCHING_WIRE, false},
    {"toner-cartridge", PAPPL_SUPPLY_TYPE_TONER_CARTRIDGE, false},
    {"toner", PAPPL_SUPPLY_TYPE_TONER, false},
    {"transfer-unit", PAPPL_SUPPLY_TYPE_TRANSFER_UNIT, false},
    {"waste-ink", PAPPL_SUPPLY_TYPE_WASTE_INK, true},
    {"waste-toner", PAPPL_SUPPLY_TYPE_WASTE_TONER, true},
    {"waste-water", PAPPL_SUPPLY_TYPE_WASTE_WATER, true},
    {"waste-wax", PAPPL_SUPPLY_TYPE_WASTE_WAX, true},
    {"water", PAPPL_SUPPLY_TYPE_WATER, false},
    {"glue-water-additive", PAPPL_SUPPLY_TYPE_GLUE_WATER_ADDITIVE, false},
    {"waste-paper", PAPPL_SUPPLY_TYPE_WASTE_PAPER, true},
    {"shrink-wrap", PAPPL_SUPPLY_TYPE_SHRINK_WRAP, false},
    {"other", PAPPL_SUPPLY_TYPE_OTHER, false},
    {"unknown", PAPPL_SUPPLY_TYPE_UNKNOWN, false},
};

// A marker level for PAPPL: 0 to 100, else -1. CUPS's -2 (unknown) and -3
// (some left) have no PAPPL value of their own; PAPPL reports the level as
// it is and its supplies page draws it as a bar, so anything else is -1.
// The level of a waste container is how full it is, in CUPS and in PAPPL.
static int markerLevel(const std::string &value) {
  const char *p = value.c_str();
  while (*p == ' ' || *p == '\t')
    p++;
  long level = 0;
  if (!parseCount(p, 100, &level)) return -1;
  while (*p == ' ' || *p == '\t')
    p++;
  return *p ? -1 : static_cast<int>(level);
}

// The name as a description: control characters as blanks, cut at a
// character boundary so that a long UTF-8 name stays valid text.
static void copyDescription(char *out, size_t size, const std::string &name) {
  size_t n = name.size() < size - 1 ? name.size() : size - 1;
  if (n < name.size())
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
      n--;
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    out[i] = c < 0x20 || c == 0x7F ? ' ' : name[i];
  }
  out[n] = '\0';
}

int AppMarkerSet::Supplies(pappl_supply_t *out, int max) const {
  if (!out || max <= 0) return 0;
  int n = names_.size() < static_cast<size_t>(max) ? static_cast<int>(names_.size()) : max;
  for (int i = 0; i < n; i++) {
    const size_t k = static_cast<size_t>(i);
    pappl_supply_t &s = out[i];
    memset(&s, 0, sizeof(s));
    copyDescription(s.description, sizeof(s.description), names_[k]);
    s.color = k < colors_.size() ? markerColor(colors_[k]) : PAPPL_SUPPLY_COLOR_NO_COLOR;
    s.level = k < levels_.size() ? markerLevel(levels_[k]) : -1;
    s.type = PAPPL_SUPPLY_TYPE_UNKNOWN;
    s.is_consumed = true;
    if (k < types_.size())
      for (const auto &t : kMarkerTypes)
        if (types_[k] == t.keyword) {
          s.type = t.type;
          s.is_consumed = !t.waste;
          break;
        }
  }
  return n;
}
