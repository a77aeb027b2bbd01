#include "devcheck.h"

#include <algorithm>
#include <cstring>

static const char kUEL[] = "\x1b%-12345X";
static const size_t kUELSize = sizeof(kUEL) - 1;
enum : size_t { kPwgHeaderBytes = 1796 };

std::string FieldValue(const std::string &value, size_t cut, const char *closers) {
  std::string out = value.substr(0, cut);
  for (char &c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Control bytes, DEL and 0xff: a device may take any for a command byte.
    if (u < 32 || u == 0x7f || u == 0xff || (closers && strchr(closers, c))) c = ' ';
  }
  return out;
}

namespace {

struct Reader {
  const unsigned char *data;
  size_t n, pos;
  std::string error;
  bool ranOut = false;       // the error is that the data ended
  bool statusBlocks = false; // PJL status blocks may come between the parts

  bool fail(const std::string &what) {
    if (error.empty()) error = "byte " + std::to_string(pos) + ": " + what;
    return false;
  }
  // A failure that more data could have mended.
  bool cut(const std::string &what) {
    if (error.empty()) ranOut = true;
    return fail(what);
  }
  bool uel() const { return n - pos >= kUELSize && memcmp(data + pos, kUEL, kUELSize) == 0; }
  bool starts(const char *text) const {
    size_t len = strlen(text);
    return n - pos >= len && memcmp(data + pos, text, len) == 0;
  }
  uint32_t word(size_t at) const {
    const unsigned char *p = data + pos + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
};

// PJL takes bytes 32 to 255 in its lines and quoted values (DEL included);
// the scheduler's message lines take no DEL either.
bool printable(const std::string &s, bool del = true) {
  for (unsigned char c : s)
    if (c < 32 || (c == 127 && !del)) return false;
  return true;
}

// "PREFIX\"value\"" with nothing behind the closing quote: the value, or
// false when the line has that prefix but the quotes do not frame one value.
bool quotedValue(const std::string &line, const char *prefix, std::string *value, bool *has) {
  size_t len = strlen(prefix);
  *has = line.compare(0, len, prefix) == 0;
  if (!*has) return true;
  if (line.size() < len + 2 || line[len] != '"' || line.back() != '"') return false;
  *value = line.substr(len + 1, line.size() - len - 2);
  return value->find('"') == std::string::npos;
}

// One PJL line up to its '\n' (UELs in front of it are taken off).
bool pjlLine(Reader &r, std::string *line) {
  while (r.uel())
    r.pos += kUELSize;
  const void *nl = memchr(r.data + r.pos, '\n', r.n - r.pos);
  if (!nl) return r.cut("PJL line without line end");
  size_t end = static_cast<const unsigned char *>(nl) - r.data;
  line->assign(reinterpret_cast<const char *>(r.data + r.pos), end - r.pos);
  if (!printable(*line)) return r.fail("control byte in a PJL line");
  if (line->compare(0, 4, "@PJL") != 0 || (line->size() > 4 && (*line)[4] != ' '))
    return r.fail("not a PJL line: " + line->substr(0, 60));
  r.pos = end + 1;
  return true;
}

// The PJL status channel's blocks: USTATUS on (after the code-set and
// language inquiries and the status request) and off, and the black-print
// inquiry, answered after the form feed behind it. A block that the data
// cuts short ends the data.
void skipStatusBlocks(Reader &r) {
  static const char *const kLines[] = {
      "@PJL DINQUIRE STRINGCODESET\r\n", "@PJL INQUIRE LANG\r\n",      "@PJL INFO STATUS\n",
      "@PJL USTATUS DEVICE=ON \n",       "@PJL USTATUS DEVICE=OFF \n", "@PJL INFO BLACKPRINT\n"};
  while (r.statusBlocks && r.pos < r.n && r.data[r.pos] == 0x1b) {
    size_t p = r.pos;
    bool cutShort = false;
    // 1 when text stands at p, 0 when not, and cutShort when the data ends
    // inside it.
    auto at = [&](const char *text) {
      const size_t k = strlen(text), have = std::min(k, r.n - p);
      if (memcmp(r.data + p, text, have) != 0) return false;
      if (have < k) cutShort = true;
      return have == k;
    };
    if (!at(kUEL) || (p += kUELSize, !at("@PJL\n"))) {
      if (cutShort) r.pos = r.n;
      return;
    }
    p += 5;
    bool any = false, inquiry = false;
    for (bool more = true; more && !cutShort;) {
      more = false;
      for (const char *line : kLines)
        if (at(line)) {
          inquiry = inquiry || line == kLines[5];
          p += strlen(line);
          any = more = true;
          break;
        }
    }
    if (any && !cutShort && at(kUEL)) {
      p += kUELSize;
      if (inquiry && p < r.n && r.data[p] == '\f') p++;
      r.pos = p;
      continue;
    }
    if (cutShort) r.pos = r.n;
    return;
  }
}

// The quoted fields of the PJL lines hold the job values, blanked and cut.
bool checkPjlValues(Reader &r, const std::string &line, const JobValues &values) {
  struct Field {
    const char *prefix;
    const std::string *value;
  };
  const Field fields[] = {{"@PJL JOB NAME=", &values.title},
                          {"@PJL EOJ NAME=", &values.title},
                          {"@PJL SET LOGINUSER=", &values.user}};
  bool quoted = false;
  for (const Field &f : fields) {
    std::string got;
    bool has;
    if (!quotedValue(line, f.prefix, &got, &has)) return r.fail("broken quoted field: " + line);
    if (!has) continue;
    quoted = true;
    if (got != FieldValue(*f.value, 80, "\""))
      return r.fail("job value changed in its field: " + line);
  }
  if (!quoted && line.find('"') != std::string::npos)
    return r.fail("quote outside a job value's field: " + line);
  // The paper line carries the raster's page size name as an unquoted
  // value: name characters only, no blank, quote or '=' (a page without a
  // size name gives an empty value)
  // (regressions/fuzz_filter/filter-paper-quote.txt).
  if (line.compare(0, 15, "@PJL SET PAPER=") == 0) {
    const std::string value = line.substr(15);
    if (value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                "0123456789._-") != std::string::npos)
      return r.fail("paper value that is not one plain token: " + line);
  }
  return true;
}

// Lines of the PJL prologue up to the language switch. A job whose first
// page failed before the switch is the PJL lines and the closing UEL alone.
bool prologue(Reader &r, const JobValues &values, bool failed, DeviceJob *job) {
  if (!r.uel())
    return r.n - r.pos < kUELSize ? r.cut("the job ends in its first UEL")
                                  : r.fail("the job does not start with a UEL");
  for (;;) {
    if (failed && r.uel()) {
      Reader rest = r;
      rest.pos += kUELSize;
      skipStatusBlocks(rest);
      if (rest.pos == rest.n) {
        r.pos = r.n;
        return true;
      }
    }
    std::string line;
    if (!pjlLine(r, &line) || !checkPjlValues(r, line, values)) return false;
    job->pjl.push_back(line);
    static const char *const kSwitch[][2] = {{"@PJL ENTER LANGUAGE = PWGRASTER", "PWGRASTER"},
                                             {"@PJL ENTER LANGUAGE=FCL", "FCL"},
                                             {"@PJL ENTER LANGUAGE=FCLEX", "FCLEX"}};
    for (const auto &s : kSwitch)
      if (line == s[0]) {
        job->language = s[1];
        return true;
      }
    if (line.compare(0, 16, "@PJL ENTER LANGU") == 0) return r.fail("unknown language: " + line);
  }
}

// One PWG line record of bpl bytes: the line-repeat byte and pixel groups
// that fill the line exactly (PWG 5102.4).
bool pwgRecord(Reader &r, unsigned bpp, size_t bpl, unsigned *repeat, unsigned char *line) {
  // A poll during the page may ask the device between two lines.
  skipStatusBlocks(r);
  if (r.pos >= r.n) return r.cut("the page ends inside its lines");
  *repeat = r.data[r.pos++] + 1u;
  size_t filled = 0;
  while (filled < bpl) {
    if (r.pos >= r.n) return r.cut("a line record ends early");
    unsigned c = r.data[r.pos++];
    if (c == 128) {
      memset(line + filled, 0xff, bpl - filled);
      filled = bpl;
      break;
    }
    size_t count = c < 128 ? c + 1u : 257u - c;
    if (count * bpp > bpl - filled) return r.fail("a pixel group runs past the end of its line");
    size_t bytes = c < 128 ? bpp : count * bpp;
    if (r.n - r.pos < bytes) return r.cut("pixel group cut off");
    if (c < 128) {
      for (size_t k = 0; k < count; k++)
        memcpy(line + filled + k * bpp, r.data + r.pos, bpp);
    } else {
      memcpy(line + filled, r.data + r.pos, bytes);
    }
    r.pos += bytes;
    filled += count * bpp;
  }
  return true;
}

bool pwgPages(Reader &r, DeviceJob *job) {
  if (r.n - r.pos < 4) return r.cut("no PWG sync word behind the language switch");
  if (!r.starts("RaS2")) return r.fail("no PWG sync word behind the language switch");
  r.pos += 4;
  for (skipStatusBlocks(r); !r.uel(); skipStatusBlocks(r)) {
    if (r.n - r.pos < kPwgHeaderBytes) return r.cut("PWG page header cut off");
    if (memcmp(r.data + r.pos, "PwgRaster", 10) != 0)
      return r.fail("page header without \"PwgRaster\"");
    PwgPage page;
    page.width = r.word(372);
    page.height = r.word(376);
    const unsigned bpc = r.word(384), bitsPerPixel = r.word(388), bpl = r.word(392);
    page.colorSpace = r.word(400);
    const unsigned colors = r.word(420);
    const bool gray = page.colorSpace == 18 && bitsPerPixel == 8 && colors == 1;
    const bool rgb = page.colorSpace == 19 && bitsPerPixel == 24 && colors == 3;
    if (bpc != 8 || !(gray || rgb)) return r.fail("page header with an unexpected pixel layout");
    page.bytesPerPixel = bitsPerPixel / 8;
    if (uint64_t(page.width) * page.bytesPerPixel != bpl)
      return r.fail("bytes per line do not match the width");
    // A raster page without pixels is refused, never sent as an empty page
    // (regressions/fuzz_filter/filter-zero-width-page.txt).
    if (page.width == 0) return r.fail("PWG page without pixels");
    if (page.height == 0) return r.fail("PWG page without lines");
    if (uint64_t(bpl) * page.height > (64u << 20)) return r.fail("implausibly large page");
    r.pos += kPwgHeaderBytes;
    page.pixels.resize(size_t(bpl) * page.height);
    for (unsigned y = 0; y < page.height;) {
      unsigned repeat;
      unsigned char *line = page.pixels.data() + size_t(y) * bpl;
      if (!pwgRecord(r, page.bytesPerPixel, bpl, &repeat, line)) return false;
      if (repeat > page.height - y) return r.fail("line repeat runs past the page's end");
      for (unsigned k = 1; k < repeat && bpl; k++)
        memcpy(line + size_t(k) * bpl, line, bpl);
      y += repeat;
    }
    job->pwgPages.push_back(std::move(page));
    if (r.pos >= r.n) return r.cut("the PWG stream ends without the PJL epilogue");
  }
  return true;
}

// "\x1bNAME[value]\n" commands and "\x1bPUTDATA[n," blocks up to the UEL.
bool faxCommands(Reader &r, const JobValues &values, DeviceJob *job) {
  unsigned width = 1728;
  while (!r.uel()) {
    if (r.pos >= r.n) return r.cut("the fax job ends without its closing UEL");
    if (r.data[r.pos] != 0x1b) return r.fail("expected a fax command");
    size_t q = r.pos + 1;
    while (q < r.n && r.data[q] >= 'A' && r.data[q] <= 'Z')
      q++;
    if (q >= r.n) return r.cut("fax command cut off");
    if (q == r.pos + 1 || r.data[q] != '[') return r.fail("fax command without name and '['");
    std::string name(reinterpret_cast<const char *>(r.data + r.pos + 1), q - r.pos - 1);
    if (name == "PUTDATA") {
      size_t p = q + 1, count = 0;
      while (p < r.n && r.data[p] >= '0' && r.data[p] <= '9' && count < (1u << 30))
        count = count * 10 + (r.data[p++] - '0');
      if (p >= r.n) return r.cut("PUTDATA count cut off");
      if (p == q + 1 || r.data[p] != ',') return r.fail("bad PUTDATA count");
      p++;
      if (r.n - p < count + 2) return r.cut("PUTDATA block cut off");
      if (r.data[p + count] != ']' || r.data[p + count + 1] != '\n')
        return r.fail("PUTDATA block not followed by \"]\\n\"");
      FaxPage page;
      page.lineWidth = width;
      page.data.assign(r.data + p, r.data + p + count);
      job->faxPages.push_back(std::move(page));
      r.pos = p + count + 2;
      continue;
    }
    const void *close = memchr(r.data + q, ']', r.n - q);
    if (!close) return r.cut(name + " without ']'");
    size_t c = static_cast<const unsigned char *>(close) - r.data;
    if (c + 1 >= r.n) return r.cut(name + " cut off");
    if (r.data[c + 1] != '\n') return r.fail(name + " does not end in \"]\\n\"");
    std::string value(reinterpret_cast<const char *>(r.data + q + 1), c - q - 1);
    // The date is "day/month/year(time)\t2", the one tab the commands hold.
    std::string shown = value;
    if (name == "DATE" && shown.size() >= 2 && shown.compare(shown.size() - 2, 2, "\t2") == 0)
      shown.resize(shown.size() - 2);
    if (!printable(shown)) return r.fail("control byte in fax command " + name);
    if (name == "USERNAME" && value != FieldValue(FieldValue(values.user, 80, nullptr), 20, "]"))
      return r.fail("user name changed in its brackets: " + value);
    if (name == "WIDTH") {
      if (value != "2048" && value != "2432") return r.fail("bad WIDTH " + value);
      width = static_cast<unsigned>(std::stoul(value));
    }
    static const char *const kKnown[] = {"USERNAME", "DATE",    "RESOLUTION",
                                         "DIALNUM",  "SENDFAX", "WIDTH"};
    bool known = false;
    for (const char *k : kKnown)
      known = known || name == k;
    if (!known) return r.fail("unknown fax command " + name);
    r.pos = c + 2;
  }
  return true;
}

// The whole job in r; the error, or empty.
static std::string parseJob(Reader &r, const JobValues &values, bool failed, DeviceJob *job) {
  skipStatusBlocks(r);
  // The status channel's blocks alone: a job that never started.
  if (r.pos == r.n) return "";
  if (!prologue(r, values, failed, job)) return r.error;
  if (job->language.empty()) return "";
  const bool fax = job->language != "PWGRASTER";
  if (!(fax ? faxCommands(r, values, job) : pwgPages(r, job))) return r.error;
  if (fax) {
    // The fax job ends with its UEL.
    r.pos += kUELSize;
    if (r.pos != r.n) return "byte " + std::to_string(r.pos) + ": data behind the fax job's UEL";
    return "";
  }
  // UEL "@PJL", the end-of-job line, UEL, and nothing after it (but the
  // status channel's closing block).
  std::string line;
  if (!pjlLine(r, &line) || line != "@PJL") return r.error.empty() ? "no epilogue" : r.error;
  if (!pjlLine(r, &line) || !checkPjlValues(r, line, values)) return r.error;
  if (line.compare(0, 14, "@PJL EOJ NAME=") != 0) return "epilogue without EOJ: " + line;
  if (!r.uel()) {
    if (r.n - r.pos < kUELSize) r.cut("the job ends before its last UEL");
    return "byte " + std::to_string(r.pos) + ": the job does not end with a UEL";
  }
  r.pos += kUELSize;
  skipStatusBlocks(r);
  if (r.pos != r.n) return "byte " + std::to_string(r.pos) + ": data behind the job's last UEL";
  return "";
}

} // namespace

std::string CheckDeviceJob(const unsigned char *data, size_t n, const JobValues &values,
                           bool failed, DeviceJob *job) {
  *job = DeviceJob();
  if (n == 0) return "";
  Reader r{data, n, 0, "", false, values.pjlStatus};
  return parseJob(r, values, failed, job);
}

std::string CheckJobPrefix(const unsigned char *data, size_t n, const JobValues &values,
                           DeviceJob *job) {
  *job = DeviceJob();
  if (n == 0) return "";
  Reader r{data, n, 0, "", false, values.pjlStatus};
  std::string why = parseJob(r, values, false, job);
  return r.ranOut ? "" : why;
}

std::string CheckCancelledJob(const unsigned char *data, size_t n, const JobValues &values,
                              DeviceJob *job) {
  *job = DeviceJob();
  enum : size_t { kCancelZeros = 16384 };
  // The cancel's block ends the last run of at least that many zero bytes
  // (the job's own data before it may end in zeros too).
  size_t runEnd = 0;
  for (size_t k = n; k > 0 && runEnd == 0;) {
    if (data[k - 1] != 0) {
      k--;
      continue;
    }
    const size_t e = k;
    while (k > 0 && data[k - 1] == 0)
      k--;
    if (e - k >= kCancelZeros) runEnd = e;
  }
  if (runEnd == 0) return "no block of 16384 zero bytes from the cancel";
  std::string why = CheckJobPrefix(data, runEnd - kCancelZeros, values, job);
  if (!why.empty()) return "before the cancel: " + why;
  Reader tail{data + runEnd, n - runEnd, 0, "", false, values.pjlStatus};
  while (tail.pos < tail.n) {
    skipStatusBlocks(tail);
    if (tail.uel()) {
      tail.pos += kUELSize;
      continue;
    }
    std::string line;
    if (tail.pos < tail.n && (!pjlLine(tail, &line) || !checkPjlValues(tail, line, values)))
      return "after the cancel: " + tail.error;
  }
  return "";
}

std::string CheckSchedulerLines(const std::string &text) {
  static const char *const kPrefixes[] = {
      "ERROR: ", "INFO: ",  "DEBUG: ",   "DEBUG2: ", "STATE: ", "PAGE: ",
      "ATTR: ",  "ALERT: ", "WARNING: ", "NOTICE: ", "CRIT: ",  "EMERG: "};
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos)
      return "message line without newline at byte " + std::to_string(start);
    std::string line = text.substr(start, nl - start);
    bool known = false;
    for (const char *p : kPrefixes)
      known = known || line.compare(0, strlen(p), p) == 0;
    if (!known) return "message line without a known prefix: " + line.substr(0, 80);
    if (!printable(line, false)) return "control byte in message line: " + line.substr(0, 80);
    start = nl + 1;
  }
  return "";
}
