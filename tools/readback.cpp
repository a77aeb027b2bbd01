// kvinspect: reads the device data the filter wrote and reports its
// structure. Print pages are decoded by libcups, fax pages by netpbm's
// g3topbm, so that the output is checked by the same kind of peers a device
// would be, not by the filter's own code.
#include <cups/raster.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/g3pieces.h"

static const char kUsage[] =
    "usage: kvinspect [--png PREFIX] [-v] FILE\n"
    "  Reports the PJL lines, the PWG Raster pages (decoded by libcups) or the fax\n"
    "  commands and pages (decoded by g3topbm) of a device-data file.\n"
    "  --png PREFIX  writes a preview of page N to PREFIX-N.png\n"
    "  -v            more detail on each page\n"
    "  PJL status blocks (a UEL, an \"@PJL\" line, then only \"@PJL USTATUS\",\n"
    "  \"INFO\", \"DINQUIRE\" or \"INQUIRE\" lines, then a UEL) may stand before and\n"
    "  after the job, and in PWG Raster before a page header or where a line record\n"
    "  starts; a lone form feed may stand between two blocks. Each is reported as\n"
    "    status block at OFFSET: LINE; LINE...  (its lines without \"@PJL \")\n"
    "    form feed at OFFSET\n"
    "  where OFFSET is the byte offset in FILE of the block's first UEL or of the\n"
    "  form feed; the pages decode as if the blocks were not there.\n"
    "  Exit status 0 when the whole file decodes, 1 otherwise.\n";

static const char kUEL[] = "\x1b%-12345X";
static const size_t kUELSize = sizeof(kUEL) - 1;
static const size_t kMaxLine = 4096;

static const unsigned char *gData = nullptr;
static size_t gSize = 0;
static std::string gPngPrefix;
static bool gVerbose = false;

[[noreturn]] __attribute__((format(printf, 1, 2))) static void fail(const char *format, ...) {
  fflush(stdout);
  fputs("kvinspect: ", stderr);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
  exit(1);
}

// Control bytes shown as escapes, so every report line is one printable line.
static std::string escape(const unsigned char *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (c == 0x1b) {
      s += "\\x1b";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c < 32 || c == 127) {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      s += hex;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

static bool uelAt(size_t pos) {
  return gSize - pos >= kUELSize && memcmp(gData + pos, kUEL, kUELSize) == 0;
}

// ---------------------------------------------------------------------------
// PJL status blocks, which the filter sends when it watches the device over
// the PJL back channel: UEL "@PJL", status lines, UEL.

static const char kStatusOpen[] = "\x1b%-12345X@PJL";
static const size_t kStatusOpenSize = sizeof(kStatusOpen) - 1;

static bool statusOpensAt(size_t pos) {
  return pos <= gSize && gSize - pos >= kStatusOpenSize &&
         memcmp(gData + pos, kStatusOpen, kStatusOpenSize) == 0;
}

static bool isBlank(unsigned char c) {
  return c == ' ' || c == '\t';
}

// "@PJL USTATUS ...", "@PJL INFO ...", "@PJL DINQUIRE ..." or "@PJL INQUIRE
// ...": the text behind "@PJL ", trailing blanks dropped, or "" for any other
// line.
static std::string statusLineText(const unsigned char *line, size_t n) {
  if (n < 5 || memcmp(line, "@PJL", 4) != 0 || !isBlank(line[4])) return "";
  for (size_t k = 0; k < n; k++)
    if ((line[k] < 32 && line[k] != '\t') || line[k] == 127) return "";
  size_t i = 4;
  while (i < n && isBlank(line[i]))
    i++;
  while (n > i && isBlank(line[n - 1]))
    n--;
  static const char *const kKeywords[] = {"USTATUS", "INFO", "DINQUIRE", "INQUIRE"};
  for (const char *keyword : kKeywords) {
    size_t len = strlen(keyword);
    if (n - i > len && memcmp(line + i, keyword, len) == 0 && isBlank(line[i + len]))
      return escape(line + i, n - i);
  }
  return "";
}

// The end of the status block at pos (behind its closing UEL) with its lines
// in *summary, or 0 with the reason in *why.
static size_t statusBlockEnd(size_t pos, std::string *summary, std::string *why) {
  if (!statusOpensAt(pos)) {
    *why = "no UEL \"@PJL\" opens it";
    return 0;
  }
  size_t p = pos + kStatusOpenSize;
  if (p < gSize && gData[p] == '\r') p++;
  if (p >= gSize || gData[p] != '\n') {
    *why = "its \"@PJL\" is not alone on its line";
    return 0;
  }
  p++;
  summary->clear();
  while (!uelAt(p)) {
    size_t limit = std::min(gSize - p, kMaxLine + 1);
    const void *nl = memchr(gData + p, '\n', limit);
    size_t end = nl ? static_cast<size_t>(static_cast<const unsigned char *>(nl) - gData) : p;
    size_t textEnd = end > p && gData[end - 1] == '\r' ? end - 1 : end;
    std::string text = nl ? statusLineText(gData + p, textEnd - p) : "";
    if (text.empty()) {
      *why = "byte " + std::to_string(p) + " holds neither a status line nor the closing UEL";
      return 0;
    }
    if (!summary->empty()) *summary += "; ";
    *summary += text;
    p = end + 1;
  }
  if (summary->empty()) {
    *why = "it holds no status line";
    return 0;
  }
  return p + kUELSize;
}

// Where a run of status blocks is looked for. In PJL, an opening that is not
// a well-formed status block is the job's own PJL; at a page boundary it is
// the job's epilogue. At a line-record boundary it must be a status block: a
// record whose line-repeat byte is 0x1b and whose first pixel groups are
// exactly "%-12345X@PJL" is practically impossible (and so is one that starts
// "\f\x1b%-12345X@PJL" right behind a block, taken for the lone form feed).
enum class Where { kPjl, kPageBoundary, kRecordBoundary };

// The status blocks and lone form feeds from pos on, reported when `report`
// is set; returns the position behind them (pos when there are none).
static size_t skipStatusBlocks(size_t pos, Where where, bool report) {
  bool afterBlock = false, afterFormFeed = false;
  std::string summary, why;
  for (;;) {
    // The filter's black-print inquiry leaves one form feed between the
    // block that asks and the block that turns the status back on.
    if (afterBlock && pos < gSize && gData[pos] == '\f' && statusOpensAt(pos + 1) &&
        (where != Where::kPjl || statusBlockEnd(pos + 1, &summary, &why))) {
      if (report) printf("form feed at %zu\n", pos);
      pos++;
      afterBlock = false;
      afterFormFeed = true;
      continue;
    }
    if (!statusOpensAt(pos)) break;
    size_t end = statusBlockEnd(pos, &summary, &why);
    if (!end) {
      if (afterFormFeed)
        fail("bad PJL framing at byte %zu: no status block follows the form feed at byte %zu: %s",
             pos, pos - 1, why.c_str());
      if (where == Where::kRecordBoundary)
        fail("bad PJL framing at byte %zu: a status block starts here but %s", pos, why.c_str());
      break;
    }
    if (report) printf("status block at %zu: %s\n", pos, summary.c_str());
    pos = end;
    afterBlock = true;
    afterFormFeed = false;
  }
  return pos;
}

// ---------------------------------------------------------------------------
// PNG previews, written row by row.

[[noreturn]] static void pngError(png_structp, png_const_charp message) {
  fail("PNG: %s", message);
}

static void pngWarning(png_structp, png_const_charp) {}

struct Preview {
  FILE *file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string path;
};

static void openPreview(Preview *p, unsigned page, unsigned width, unsigned height, bool color) {
  p->path = gPngPrefix + "-" + std::to_string(page) + ".png";
  p->file = fopen(p->path.c_str(), "wb");
  if (!p->file) fail("%s: %s", p->path.c_str(), strerror(errno));
  p->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  p->info = png_create_info_struct(p->png);
  png_init_io(p->png, p->file);
  // Previews of 100 MB pages: speed matters more than size.
  png_set_compression_level(p->png, 1);
  png_set_filter(p->png, 0, PNG_FILTER_SUB);
  png_set_compression_strategy(p->png, Z_RLE);
  png_set_IHDR(p->png, p->info, width, height, 8, color ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p->png, p->info);
}

static void closePreview(Preview *p) {
  png_write_end(p->png, p->info);
  png_destroy_write_struct(&p->png, &p->info);
  if (fclose(p->file) != 0) fail("%s: %s", p->path.c_str(), strerror(errno));
  p->file = nullptr;
}

// ---------------------------------------------------------------------------
// PJL lines

// A PJL line is "@PJL ..." behind any number of UELs, or the UELs alone.
static void checkPjlLine(const unsigned char *line, size_t n, size_t offset) {
  size_t i = 0;
  while (n - i >= kUELSize && memcmp(line + i, kUEL, kUELSize) == 0)
    i += kUELSize;
  size_t end = n;
  if (end > i && line[end - 1] == '\r') end--;
  if (i == end) return;
  if (end - i < 4 || memcmp(line + i, "@PJL", 4) != 0 ||
      (end - i > 4 && line[i + 4] != ' ' && line[i + 4] != '\t'))
    fail("bad PJL framing at byte %zu: not a PJL line: %s", offset,
         escape(line, std::min(n, static_cast<size_t>(80))).c_str());
  for (size_t k = i; k < end; k++)
    if ((line[k] < 32 && line[k] != '\t') || line[k] == 127)
      fail("bad PJL framing at byte %zu: control byte 0x%02x in a PJL line", offset + k, line[k]);
}

// The language of an "@PJL ENTER LANGUAGE = X" line, or "".
static std::string enteredLanguage(const unsigned char *line, size_t n) {
  std::string s(reinterpret_cast<const char *>(line), n);
  while (s.compare(0, kUELSize, kUEL) == 0)
    s.erase(0, kUELSize);
  static const std::string kEnter = "@PJL ENTER LANGUAGE";
  if (s.compare(0, kEnter.size(), kEnter) != 0) return "";
  size_t i = kEnter.size();
  while (i < s.size() && s[i] == ' ')
    i++;
  if (i == s.size() || s[i] != '=') return "";
  i++;
  while (i < s.size() && s[i] == ' ')
    i++;
  size_t j = i;
  while (j < s.size() && s[j] != ' ' && s[j] != '\r')
    j++;
  return s.substr(i, j - i);
}

// Reports the PJL lines from pos on. With language set, stops behind the
// first language switch and returns the position of the data behind it.
// Without, these are the job's last lines: status blocks that run from a UEL
// to the end of the stream follow the job, which ends where they begin
// (*jobEnd).
static size_t readPjlLines(size_t pos, std::string *language, size_t *jobEnd = nullptr) {
  if (jobEnd) *jobEnd = gSize;
  while (pos < gSize) {
    for (size_t k = pos; jobEnd; k += kUELSize) {
      if (statusOpensAt(k) && skipStatusBlocks(k, Where::kPjl, false) == gSize) {
        if (k > pos) printf("pjl: %s\n", escape(gData + pos, k - pos).c_str());
        skipStatusBlocks(k, Where::kPjl, true);
        *jobEnd = k;
        return gSize;
      }
      if (!uelAt(k)) break;
    }
    size_t limit = std::min(gSize - pos, kMaxLine + 1);
    const void *nl = memchr(gData + pos, '\n', limit);
    if (!nl && limit > kMaxLine) fail("bad PJL framing at byte %zu: no line end", pos);
    size_t end = nl ? static_cast<size_t>(static_cast<const unsigned char *>(nl) - gData) : gSize;
    printf("pjl: %s\n", escape(gData + pos, end - pos).c_str());
    checkPjlLine(gData + pos, end - pos, pos);
    size_t next = nl ? end + 1 : gSize;
    if (language) {
      *language = enteredLanguage(gData + pos, end - pos);
      if (!language->empty()) return next;
    }
    pos = next;
  }
  return pos;
}

// ---------------------------------------------------------------------------
// PWG Raster, decoded by libcups from memory.

static size_t gReadPos = 0;

static ssize_t readMemory(void *, unsigned char *buf, size_t len) {
  // libcups fills its own 64 KB buffer when it needs only a byte or two, and
  // reads everything else straight into place. Handing it one byte for its
  // buffer keeps it from reading ahead, so gReadPos is always exactly where
  // the decoder stands: at a page's end, at the start of whatever follows.
  size_t n = len > 4096 ? 1 : len;
  n = std::min(n, gSize - gReadPos);
  memcpy(buf, gData + gReadPos, n);
  gReadPos += n;
  return static_cast<ssize_t>(n);
}

// libcups leaves its error text empty when it simply ran out of bytes.
static const char *libcupsError(const char *fallback) {
  const char *text = cupsRasterErrorString();
  return text && *text ? text : fallback;
}

static const char *colorSpaceName(unsigned space) {
  switch (space) {
  case CUPS_CSPACE_W:
    return "w";
  case CUPS_CSPACE_RGB:
    return "rgb";
  case CUPS_CSPACE_K:
    return "k";
  case CUPS_CSPACE_CMYK:
    return "cmyk";
  case CUPS_CSPACE_SW:
    return "sgray";
  case CUPS_CSPACE_SRGB:
    return "srgb";
  case CUPS_CSPACE_ADOBERGB:
    return "adobergb";
  default:
    return nullptr;
  }
}

enum PreviewKind { kNoPreview, kGray, kInk, kRgb, kCmyk };

static PreviewKind previewKind(const cups_page_header2_t &h) {
  unsigned bpc = h.cupsBitsPerColor;
  if (h.cupsColorOrder != CUPS_ORDER_CHUNKED ||
      (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16))
    return kNoPreview;
  PreviewKind kind;
  unsigned colors;
  switch (h.cupsColorSpace) {
  case CUPS_CSPACE_W:
  case CUPS_CSPACE_SW:
    kind = kGray, colors = 1;
    break;
  case CUPS_CSPACE_K:
    kind = kInk, colors = 1;
    break;
  case CUPS_CSPACE_RGB:
  case CUPS_CSPACE_SRGB:
  case CUPS_CSPACE_ADOBERGB:
    kind = kRgb, colors = 3;
    break;
  case CUPS_CSPACE_CMYK:
    kind = kCmyk, colors = 4;
    break;
  default:
    return kNoPreview;
  }
  if (h.cupsBitsPerPixel != bpc * colors || (colors > 1 && bpc < 8)) return kNoPreview;
  return kind;
}

// Sample i of a line as 0..255; 16-bit samples are in host order after libcups.
static unsigned sample(const unsigned char *line, size_t i, unsigned bpc) {
  switch (bpc) {
  case 8:
    return line[i];
  case 16: {
    uint16_t v;
    memcpy(&v, line + 2 * i, 2);
    return v >> 8;
  }
  default: {
    size_t bit = i * bpc;
    unsigned v = (line[bit / 8] >> (8 - bpc - bit % 8)) & ((1u << bpc) - 1);
    return v * 255 / ((1u << bpc) - 1);
  }
  }
}

static void previewLine(PreviewKind kind, const cups_page_header2_t &h, const unsigned char *in,
                        unsigned char *out) {
  unsigned bpc = h.cupsBitsPerColor;
  if (bpc == 8 && (kind == kGray || kind == kRgb)) {
    memcpy(out, in, static_cast<size_t>(h.cupsWidth) * (kind == kRgb ? 3 : 1));
    return;
  }
  for (size_t x = 0; x < h.cupsWidth; x++) {
    switch (kind) {
    case kGray:
      out[x] = static_cast<unsigned char>(sample(in, x, bpc));
      break;
    case kInk:
      out[x] = static_cast<unsigned char>(255 - sample(in, x, bpc));
      break;
    case kRgb:
      for (size_t c = 0; c < 3; c++)
        out[3 * x + c] = static_cast<unsigned char>(sample(in, 3 * x + c, bpc));
      break;
    case kCmyk: {
      unsigned k = sample(in, 4 * x + 3, bpc);
      for (size_t c = 0; c < 3; c++)
        out[3 * x + c] =
            static_cast<unsigned char>(255 - std::min(255u, sample(in, 4 * x + c, bpc) + k));
      break;
    }
    case kNoPreview:
      break;
    }
  }
}

static unsigned readPwgPages(size_t *pos) {
  if (gSize - *pos < 4 || memcmp(gData + *pos, "RaS2", 4) != 0)
    fail("byte %zu: no PWG Raster sync word \"RaS2\" behind the language switch, found \"%s\"",
         *pos, escape(gData + *pos, std::min(gSize - *pos, static_cast<size_t>(4))).c_str());
  gReadPos = *pos;
  cups_raster_t *r = cupsRasterOpenIO(readMemory, nullptr, CUPS_RASTER_READ);
  if (!r) fail("libcups rejects the PWG stream: %s", libcupsError("no sync word"));
  unsigned pages = 0;
  std::vector<unsigned char> line, out;
  for (;;) {
    // A page header starts with "PwgRaster"; the epilogue's UEL ends the stream.
    gReadPos = skipStatusBlocks(gReadPos, Where::kPageBoundary, true);
    if (uelAt(gReadPos)) break;
    if (gReadPos >= gSize)
      fail("the PWG stream ends after %u page(s) without the PJL epilogue", pages);
    size_t start = gReadPos;
    cups_page_header2_t h;
    if (!cupsRasterReadHeader2(r, &h))
      fail("page %u: libcups rejects the page header at byte %zu: %s", pages + 1, start,
           libcupsError("the header is incomplete"));
    if (strcmp(h.MediaClass, "PwgRaster") != 0)
      fail("page %u: the header at byte %zu does not start with \"PwgRaster\"", pages + 1, start);
    pages++;
    const char *space = colorSpaceName(h.cupsColorSpace);
    std::string spaceText = space ? space : std::to_string(h.cupsColorSpace);
    printf("page %u: %ux%u colorspace=%s bpp=%u bpl=%u res=%ux%u size=%ux%u\n", pages, h.cupsWidth,
           h.cupsHeight, spaceText.c_str(), h.cupsBitsPerPixel, h.cupsBytesPerLine,
           h.HWResolution[0], h.HWResolution[1], h.PageSize[0], h.PageSize[1]);
    PreviewKind kind = previewKind(h);
    Preview preview;
    if (!gPngPrefix.empty()) {
      if (kind == kNoPreview)
        fail("page %u: no preview for colour space %s at %u bits", pages, spaceText.c_str(),
             h.cupsBitsPerColor);
      openPreview(&preview, pages, h.cupsWidth, h.cupsHeight, kind == kRgb || kind == kCmyk);
      out.resize(static_cast<size_t>(h.cupsWidth) * 3);
    }
    line.resize(h.cupsBytesPerLine);
    // libcups reads a line record when the previous one has served all the
    // lines its repeat byte asks for; with nothing read ahead (readMemory),
    // gReadPos then stands at the record boundary, where status blocks are
    // taken out of the stream before libcups sees them.
    size_t recordLines = 0, blockBytes = 0;
    for (unsigned y = 0; y < h.cupsHeight; y++) {
      if (recordLines == 0) {
        size_t boundary = gReadPos;
        gReadPos = skipStatusBlocks(boundary, Where::kRecordBoundary, true);
        blockBytes += gReadPos - boundary;
        if (gReadPos < gSize) recordLines = gData[gReadPos] + 1u;
      }
      if (recordLines > 0) recordLines--;
      if (cupsRasterReadPixels(r, line.data(), h.cupsBytesPerLine) != h.cupsBytesPerLine)
        fail("page %u ends early: line %u of %u is incomplete at byte %zu", pages, y + 1,
             h.cupsHeight, gReadPos);
      if (preview.file) {
        previewLine(kind, h, line.data(), out.data());
        png_write_row(preview.png, out.data());
      }
    }
    if (preview.file) closePreview(&preview);
    if (gVerbose)
      printf("  bpc=%u colors=%u order=%u mediatype=\"%s\" pagesizename=\"%s\" duplex=%u "
             "tumble=%u copies=%u bytes=%zu\n",
             h.cupsBitsPerColor, h.cupsNumColors, h.cupsColorOrder, h.MediaType, h.cupsPageSizeName,
             h.Duplex, h.Tumble, h.NumCopies, gReadPos - start - blockBytes);
  }
  cupsRasterClose(r);
  *pos = gReadPos;
  return pages;
}

// ---------------------------------------------------------------------------
// Fax pages, decoded by g3topbm.

static bool readToken(FILE *f, unsigned *value) {
  int c = fgetc(f);
  while (c == ' ' || c == '\n' || c == '\r' || c == '\t')
    c = fgetc(f);
  if (c < '0' || c > '9') return false;
  unsigned long v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 1000000) return false;
    c = fgetc(f);
  }
  *value = static_cast<unsigned>(v);
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Lines g3topbm decodes of a page at most; it stops at 14,400 without a word.
enum : unsigned { kG3PieceLines = 10000 };

// Decodes one page (or piece of a page) with g3topbm: its rows go to the
// preview (opened at the first row of the page), *w and *h are its size.
static void decodeWithG3topbm(unsigned page, const unsigned char *g3, size_t n, unsigned width,
                              unsigned pageLines, Preview *preview, unsigned *w, unsigned *h) {
  const char *dir = getenv("TMPDIR");
  std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/kvinspect-XXXXXX";
  std::vector<char> path(templ.begin(), templ.end());
  path.push_back('\0');
  int fd = mkstemp(path.data());
  if (fd < 0) fail("cannot make a temporary file: %s", strerror(errno));
  for (size_t off = 0; off < n;) {
    ssize_t wrote = write(fd, g3 + off, n - off);
    if (wrote <= 0) {
      unlink(path.data());
      fail("cannot write a temporary file: %s", strerror(errno));
    }
    off += static_cast<size_t>(wrote);
  }
  close(fd);

  int pipeFds[2];
  if (pipe(pipeFds) != 0) fail("pipe: %s", strerror(errno));
  fflush(stdout);
  std::string widthArg = "-width=" + std::to_string(width);
  pid_t pid = fork();
  if (pid < 0) fail("fork: %s", strerror(errno));
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execlp("g3topbm", "g3topbm", "-quiet", "-stop_error", widthArg.c_str(), path.data(),
           static_cast<char *>(nullptr));
    fprintf(stderr, "kvinspect: cannot run g3topbm: %s\n", strerror(errno));
    _exit(127);
  }
  close(pipeFds[1]);
  FILE *pbm = fdopen(pipeFds[0], "rb");
  *w = *h = 0;
  bool ok = fgetc(pbm) == 'P' && fgetc(pbm) == '4' && readToken(pbm, w) && readToken(pbm, h);
  if (ok && !gPngPrefix.empty() && *w && *h && !preview->file)
    openPreview(preview, page, *w, pageLines ? pageLines : *h, false);
  std::vector<unsigned char> row((*w + 7) / 8), out(*w);
  for (unsigned y = 0; ok && y < *h; y++) {
    if (fread(row.data(), 1, row.size(), pbm) != row.size()) {
      ok = false;
      break;
    }
    if (preview->file) {
      for (unsigned x = 0; x < *w; x++)
        out[x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
      png_write_row(preview->png, out.data());
    }
  }
  char drain[65536];
  while (fread(drain, 1, sizeof(drain), pbm) > 0) {
  }
  fclose(pbm);
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(path.data());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("fax page %u: g3topbm cannot decode the page data (%s %d)", page,
         WIFEXITED(status) ? "exit status" : "signal",
         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  if (!ok) fail("fax page %u: g3topbm's image is incomplete", page);
}

// A page is decoded whole: one taller than g3topbm takes goes through it in
// pieces, and each piece must give all its lines.
static void decodeFaxPage(unsigned page, const unsigned char *g3, size_t n, unsigned width) {
  Preview preview;
  unsigned w = 0, h = 0;
  G3Pieces pieces;
  if (!SplitG3(g3, n, kG3PieceLines, &pieces) || pieces.data.size() < 2) {
    decodeWithG3topbm(page, g3, n, width, 0, &preview, &w, &h);
    if (pieces.total && h != pieces.total)
      fail("fax page %u: g3topbm decoded %u of its %llu lines", page, h,
           static_cast<unsigned long long>(pieces.total));
  } else {
    uint64_t lines = 0;
    for (size_t i = 0; i < pieces.data.size(); i++) {
      unsigned pw = 0, ph = 0;
      const std::string &piece = pieces.data[i];
      decodeWithG3topbm(page, reinterpret_cast<const unsigned char *>(piece.data()), piece.size(),
                        width, static_cast<unsigned>(pieces.total), &preview, &pw, &ph);
      if (ph != pieces.lines[i] || (i && pw != w))
        fail("fax page %u: g3topbm decoded %u of the %u lines from line %llu", page, ph,
             pieces.lines[i], static_cast<unsigned long long>(lines));
      w = pw;
      lines += ph;
    }
    h = static_cast<unsigned>(lines);
  }
  if (preview.file) closePreview(&preview);
  printf("fax page %u: %ux%u bytes=%zu\n", page, w, h, n);
}

static bool parseNumber(size_t *pos, size_t limit, size_t *value) {
  size_t v = 0, start = *pos;
  while (*pos < limit && gData[*pos] >= '0' && gData[*pos] <= '9') {
    v = v * 10 + (gData[*pos] - '0');
    if (v > (static_cast<size_t>(1) << 48)) return false;
    (*pos)++;
  }
  *value = v;
  return *pos > start;
}

// The fax command language: "\x1bNAME[args]\n" lines, and page data as
// "\x1bPUTDATA[n," with n bytes of Modified Huffman code and "]\n".
static unsigned readFaxPages(size_t *pos) {
  unsigned pages = 0, width = 1728;
  size_t p = *pos;
  while (p < gSize && !uelAt(p)) {
    if (gData[p] != 0x1b)
      fail("bad fax framing at byte %zu: expected an ESC command, found \"%s\"", p,
           escape(gData + p, std::min(gSize - p, static_cast<size_t>(16))).c_str());
    size_t q = p + 1;
    while (q < gSize && gData[q] >= 'A' && gData[q] <= 'Z')
      q++;
    if (q == p + 1 || q >= gSize || gData[q] != '[')
      fail("bad fax framing at byte %zu: no command name followed by '['", p);
    std::string name(reinterpret_cast<const char *>(gData + p + 1), q - p - 1);
    if (name == "PUTDATA") {
      size_t n, r = q + 1;
      if (!parseNumber(&r, gSize, &n) || r >= gSize || gData[r] != ',')
        fail("fax page %u: bad PUTDATA count at byte %zu", pages + 1, q + 1);
      size_t start = r + 1;
      if (gSize - start < n)
        fail("fax page %u ends early: PUTDATA announces %zu bytes, %zu follow", pages + 1, n,
             gSize - start);
      size_t end = start + n;
      if (gSize - end < 2 || gData[end] != ']' || gData[end + 1] != '\n')
        fail("fax page %u: the %zu bytes of PUTDATA are not followed by \"]\\n\"", pages + 1, n);
      decodeFaxPage(++pages, gData + start, n, width);
      p = end + 2;
      continue;
    }
    size_t limit = std::min(gSize, q + kMaxLine);
    const void *close = memchr(gData + q, ']', limit - q);
    if (!close) fail("bad fax framing at byte %zu: %s has no closing ']'", p, name.c_str());
    size_t c = static_cast<size_t>(static_cast<const unsigned char *>(close) - gData);
    if (c + 1 >= gSize || gData[c + 1] != '\n')
      fail("bad fax framing at byte %zu: %s does not end with \"]\\n\"", p, name.c_str());
    printf("fax: %s\n", escape(gData + p + 1, c - p).c_str());
    if (name == "WIDTH") {
      size_t v, r = q + 1;
      if (!parseNumber(&r, c, &v) || r != c || v == 0 || v > 65535)
        fail("bad fax framing at byte %zu: bad WIDTH value", p);
      width = static_cast<unsigned>(v);
    }
    p = c + 2;
  }
  if (p >= gSize) fail("the fax job ends after %u page(s) without the closing UEL", pages);
  *pos = p;
  return pages;
}

// ---------------------------------------------------------------------------

int main(int argc, char **argv) {
  const char *file = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--png" && i + 1 < argc) {
      gPngPrefix = argv[++i];
    } else if (arg.compare(0, 6, "--png=") == 0) {
      gPngPrefix = arg.substr(6);
    } else if (arg == "-v" || arg == "--verbose") {
      gVerbose = true;
    } else if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (!file && (arg[0] != '-' || arg == "-")) {
      file = argv[i];
    } else {
      fputs(kUsage, stderr);
      return 1;
    }
  }
  if (!file) {
    fputs(kUsage, stderr);
    return 1;
  }

  int fd = strcmp(file, "-") == 0 ? 0 : open(file, O_RDONLY);
  if (fd < 0) fail("%s: %s", file, strerror(errno));
  struct stat st;
  std::vector<unsigned char> slurped;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    gSize = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, gSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) fail("%s: %s", file, strerror(errno));
    gData = static_cast<const unsigned char *>(map);
  } else {
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
      slurped.insert(slurped.end(), buf, buf + n);
    gData = slurped.data();
    gSize = slurped.size();
  }
  if (gSize == 0) fail("%s: empty", file);

  size_t jobStart = skipStatusBlocks(0, Where::kPjl, true);
  if (!uelAt(jobStart))
    fail("bad PJL framing: the job does not start with the UEL \"\\x1b%%-12345X\"");
  std::string language;
  size_t pos = readPjlLines(jobStart, &language);
  if (language.empty()) fail("no \"@PJL ENTER LANGUAGE\" line");
  unsigned pages;
  if (language == "PWGRASTER")
    pages = readPwgPages(&pos);
  else if (language == "FCL" || language == "FCLEX")
    pages = readFaxPages(&pos);
  else
    fail("unknown language \"%s\"", language.c_str());
  size_t jobEnd;
  readPjlLines(pos, nullptr, &jobEnd);
  if (jobEnd < kUELSize || !uelAt(jobEnd - kUELSize))
    fail("bad PJL framing: the job does not end with the UEL");
  printf("pages: %u\n", pages);
  return 0;
}
