// A filter's standard error as the scheduler reads it: message lines
// ("STATE:", "INFO:", "PAGE:", "ERROR:", "ATTR:", "DEBUG:" and the rest),
// and what they become in PAPPL: printer-state-reasons bits and supplies.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <pappl/pappl.h>

// Splits a byte stream into lines at '\n' (a '\r' before it is dropped). A
// line longer than kMaxLine bytes is cut there and the rest of it, up to
// its newline, is dropped, so that a filter cannot make the reader hold
// unbounded data.
class AppLineReader {
public:
  static constexpr size_t kMaxLine = 4096;
  using LineFn = std::function<void(const std::string &)>;
  // Calls line for every complete line in data.
  void Feed(const char *data, size_t n, const LineFn &line);
  // At end of file: a last line without newline, if any.
  void Finish(const LineFn &line);

private:
  std::string partial_;
  bool dropping_ = false;
};

struct AppFilterLine {
  enum Kind { kPlain, kDebug, kInfo, kNotice, kWarning, kError, kState, kPage, kAttr };
  Kind kind = kPlain;
  std::string text; // what follows the prefix, leading blanks dropped;
                    // the whole line for kPlain
};

// The kind of one line by its prefix, as cupsd tells them apart ("DEBUG2:"
// counts as debug; "CRIT:", "ALERT:" and "EMERG:" as errors).
AppFilterLine AppParseFilterLine(const std::string &line);

// The PAPPL bit of a printer-state-reasons keyword: the standard keyword
// without its "-report", "-warning" or "-error" suffix, else
// PAPPL_PREASON_OTHER (the maker's own keywords, and standard ones PAPPL
// has no bit for).
pappl_preason_t AppReasonBit(const std::string &keyword);

// The reasons one job's filter has set: STATE: lines applied as cupsd
// applies them, limited to this job's own keywords.
class AppReasonSet {
public:
  // Applies the text of a STATE: line ("+a,b" adds, "-a,b" withdraws, a
  // plain list replaces the job's keywords, an empty text is ignored).
  // Keywords newly added and newly withdrawn are appended to the lists
  // (either may be null).
  void Apply(const std::string &text, std::vector<std::string> *added,
             std::vector<std::string> *removed);
  // The bits of the keywords present.
  pappl_preason_t Bits() const;
  const std::set<std::string> &Keywords() const { return keywords_; }
  void Clear() { keywords_.clear(); }

private:
  std::set<std::string> keywords_;
};

// The text of a PAGE: line: "N COPIES" (a page printed, its copies) gives
// true with *page = N; "total N" and anything else give false.
bool AppParsePageLine(const std::string &text, int *page);

// The marker attributes of ATTR: lines (marker-colors, marker-levels,
// marker-names, marker-types, as cupsd reads them with cupsParseOptions),
// merged line by line, as PAPPL supplies.
class AppMarkerSet {
public:
  // Returns true when the line changed a marker attribute.
  bool Apply(const std::string &text);
  // The supplies, at most max (PAPPL_MAX_SUPPLY); the number filled.
  // Markers are as many as marker-names has; a missing level is -1.
  int Supplies(pappl_supply_t *out, int max) const;

private:
  std::vector<std::string> colors_, levels_, names_, types_;
};
