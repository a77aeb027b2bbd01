// The printer application's reader of its filter's standard error. The
// input is  CUT DATA: DATA arrives in reads of 1 to CUT + 1 bytes (CUT's
// bits, cycled), is split into lines and each line is applied as the
// application applies it: STATE: to the job's reasons, PAGE: to its page
// count, ATTR: to the supplies. Built only with the application (KV_APP).
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/appmessages.h"
#include "harness.h"

static bool hasBlankOrComma(const std::string &s) {
  for (char c : s)
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v')
      return true;
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned cut = data[0];
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t n = size - 1;

  std::vector<std::string> whole, pieces;
  AppLineReader one, many;
  one.Feed(text, n, [&](const std::string &l) { whole.push_back(l); });
  one.Finish([&](const std::string &l) { whole.push_back(l); });
  for (size_t at = 0, i = 0; at < n; i++) {
    size_t k = 1 + ((cut >> (i % 8)) & 0xf);
    if (k > n - at) k = n - at;
    many.Feed(text + at, k, [&](const std::string &l) { pieces.push_back(l); });
    at += k;
  }
  many.Finish([&](const std::string &l) { pieces.push_back(l); });
  if (whole != pieces) CheckFailed("fuzz_appmessages", "the lines depend on how the data is read");

  AppReasonSet reasons;
  AppMarkerSet markers;
  for (const std::string &line : whole) {
    if (line.size() > AppLineReader::kMaxLine)
      CheckFailed("fuzz_appmessages", "a line longer than the reader's limit");
    if (line.find('\n') != std::string::npos)
      CheckFailed("fuzz_appmessages", "a newline inside a line");
    const AppFilterLine parsed = AppParseFilterLine(line);
    if (parsed.kind == AppFilterLine::kPlain && parsed.text != line)
      CheckFailed("fuzz_appmessages", "a plain line changed", line);
    if (parsed.text.size() > line.size())
      CheckFailed("fuzz_appmessages", "a line's text longer than the line");
    switch (parsed.kind) {
    case AppFilterLine::kState: {
      const std::set<std::string> before = reasons.Keywords();
      std::vector<std::string> added, removed;
      reasons.Apply(parsed.text, &added, &removed);
      const std::set<std::string> &after = reasons.Keywords();
      if (after.size() > 64) CheckFailed("fuzz_appmessages", "more than 64 reasons kept");
      for (const std::string &k : after)
        if (k.empty() || hasBlankOrComma(k))
          CheckFailed("fuzz_appmessages", "a reason keyword with a blank or comma", k);
      for (const std::string &k : added)
        if (before.count(k) || !after.count(k))
          CheckFailed("fuzz_appmessages", "an added reason that was there or is not", k);
      for (const std::string &k : removed)
        if (!before.count(k) || after.count(k))
          CheckFailed("fuzz_appmessages", "a withdrawn reason that was not there or still is", k);
      // What changed is exactly what was reported.
      size_t gone = 0, fresh = 0;
      for (const std::string &k : before)
        gone += !after.count(k);
      for (const std::string &k : after)
        fresh += !before.count(k);
      if (gone != removed.size() || fresh != added.size())
        CheckFailed("fuzz_appmessages", "reasons changed without being reported", parsed.text);
      pappl_preason_t bits = 0;
      for (const std::string &k : after)
        bits |= AppReasonBit(k);
      if (bits != reasons.Bits()) CheckFailed("fuzz_appmessages", "reason bits out of step");
      break;
    }
    case AppFilterLine::kPage: {
      int page = -1;
      if (AppParsePageLine(parsed.text, &page) && page < 0)
        CheckFailed("fuzz_appmessages", "a negative page number", parsed.text);
      break;
    }
    case AppFilterLine::kAttr: {
      markers.Apply(parsed.text);
      pappl_supply_t supplies[PAPPL_MAX_SUPPLY + 1];
      memset(supplies, 0xa5, sizeof(supplies));
      const int count = markers.Supplies(supplies, PAPPL_MAX_SUPPLY);
      if (count < 0 || count > PAPPL_MAX_SUPPLY)
        CheckFailed("fuzz_appmessages", "a supply count out of range");
      const unsigned char guard = reinterpret_cast<const unsigned char *>(&supplies[count])[0];
      if (guard != 0xa5) CheckFailed("fuzz_appmessages", "a supply written past the count");
      for (int i = 0; i < count; i++) {
        const pappl_supply_t &s = supplies[i];
        if (!memchr(s.description, 0, sizeof(s.description)))
          CheckFailed("fuzz_appmessages", "a supply description without its end");
        for (const char *c = s.description; *c; c++)
          if (static_cast<unsigned char>(*c) < 32)
            CheckFailed("fuzz_appmessages", "a control byte in a supply description");
        if (s.level < -1 || s.level > 100)
          CheckFailed("fuzz_appmessages", "a supply level out of range", parsed.text);
      }
      break;
    }
    default:
      break;
    }
  }
  return 0;
}
