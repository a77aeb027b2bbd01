// kvrastermake: writes CUPS raster streams for tests, the demo and the
// benchmarks, from synthetic page content or from a PNM/PNG image.
#include <cups/raster.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Turns the command line into one raster stream, page after page and line by line, so that only a
// source image is held whole in memory. The options give page geometries, from which each page
// header takes its pixel size. Every line is first made as 8-bit RGB, drawn as synthetic content
// or copied from the image, and then packed into the chosen colour space and depth. Text and photo
// keep prepared per-page state, and the noise generators move on with each line drawn, so lines
// have to be drawn once each from top to bottom. Errors end the process.
static const char kUsage[] =
    "usage: kvrastermake [options] -o OUT\n"
    "  --size NAME[,NAME...]  page size, one per page and cycled (default A4): a CUPS\n"
    "                         name (A4, Letter, Legal, A3, KvA3, EnvDL, 4x6, ..., and\n"
    "                         NAME.Fullbleed without margins) or WxH in points (300x400)\n"
    "  --size-name TEXT       cupsPageSizeName to write instead of the size's name\n"
    "  --dpi N|XxY            resolution (default 300)\n"
    "  --color srgb|rgb|sgray|w|k   colour space (default srgb)\n"
    "  --bits 1|8             bits per colour (default 8; 1 only with sgray, w, k)\n"
    "  --pages N              number of pages (default 1)\n"
    "  --content LIST         comma list drawn in order over a white page: text, photo,\n"
    "                         blank, noise, stripes, checker (default text,photo)\n"
    "  --image FILE           the page from a PNM (P4, P5, P6) or PNG image at the top\n"
    "                         left; without --size the page is the image at --dpi,\n"
    "                         without margins\n"
    "  --seed N               varies the synthetic content (default 1)\n"
    "  --duplex               sets Duplex in the page headers\n"
    "  --compressed           writes with CUPS_RASTER_WRITE_COMPRESSED\n"
    "  -o OUT                 output file, - for standard output\n";

// Exits with status 1 from wherever it is called, so callers need no error path of their own. An
// output file already started stays behind, cut short.
[[noreturn]] static void fail(const std::string &message) {
  fprintf(stderr, "kvrastermake: %s\n", message.c_str());
  exit(1);
}

// ---------------------------------------------------------------------------
// Page sizes

struct PaperSize {
  const char *name;
  unsigned pointsW, pointsH; // PageSize, as PPDs give it
  // At 300 dpi the A4 basis of 595.2 gives 2480 pixels, where the rounded 595 would give 2479.
  double basisW, basisH;     // points the pixel size is computed from
};

// The ISO A sizes use the pixel sizes raster producers give them (A4 at
// 600 dpi is 4960x7016), so their basis differs a little from the millimetres.
static const PaperSize kPaperSizes[] = {
    {"A3", 842, 1191, 841.92, 1190.4},
    {"KvA3", 842, 1191, 841.92, 1190.4},
    {"A4", 595, 842, 595.2, 841.92},
    {"A5", 420, 595, 419.52, 595.2},
    {"A6", 297, 420, 297.6, 419.52},
    {"B4", 729, 1032, 728.5, 1031.8},
    {"B5", 516, 729, 515.9, 728.5},
    {"Letter", 612, 792, 612, 792},
    {"Legal", 612, 1008, 612, 1008},
    {"Executive", 522, 756, 522, 756},
    {"Tabloid", 792, 1224, 792, 1224},
    {"Folio", 595, 935, 595.28, 935.43},
    {"IndiaLegal", 609, 978, 609.45, 977.95},
    {"MexicanLegal", 612, 964, 612.28, 963.78},
    {"EnvDL", 312, 624, 311.81, 623.62},
    {"EnvC5", 459, 649, 459.21, 649.13},
    {"Env10", 297, 684, 297, 684},
    {"EnvMonarch", 279, 540, 279, 540},
    {"4x6", 288, 432, 288, 432},
    {"5x7", 360, 504, 360, 504},
    {"5x8", 360, 576, 360, 576},
    {"3.5x5", 252, 360, 252, 360},
    {"Postcard", 283, 420, 283.46, 419.53},
    {"195x270mm", 553, 765, 552.76, 765.35},
};

// Filled by lookupSize from a size name, or by main from the image. Only the image case sets the
// pixel fields, which then win over the basis in makeHeader.
struct PageGeometry {
  std::string name;
  unsigned pointsW = 0, pointsH = 0;
  double basisW = 0, basisH = 0;
  bool fullbleed = false;
  unsigned pixelsW = 0, pixelsH = 0; // 0: from the basis and the resolution
};

// A single number sets both values, so "300" gives 300 and 300, while "600x1200" sets them apart.
// Anything after the last number is refused. The outputs may already be written when the result is
// false, so they count only on success.
static bool parsePair(const std::string &text, double *a, double *b) {
  const char *s = text.c_str();
  char *end;
  errno = 0;
  *a = strtod(s, &end);
  if (end == s) return false;
  if (*end == '\0') {
    *b = *a;
    return errno == 0;
  }
  if (*end != 'x') return false;
  const char *t = end + 1;
  *b = strtod(t, &end);
  return end != t && *end == '\0' && errno == 0;
}

// The table comes first and matches exact names, so "4x6" is the 288 by 432 point photo size and
// not a page of 4 by 6 points. Only text that is not in the table is read as WxH.
static bool lookupSize(const std::string &text, PageGeometry *g) {
  static const std::string kFullbleed = ".Fullbleed";
  std::string base = text;
  bool fullbleed = false;
  // The strict comparison leaves a bare ".Fullbleed" unstripped, and it then fails as an unknown
  // size. For a match only the lookup uses the shortened name; the header keeps the suffix.
  if (base.size() > kFullbleed.size() &&
      base.compare(base.size() - kFullbleed.size(), kFullbleed.size(), kFullbleed) == 0) {
    base.erase(base.size() - kFullbleed.size());
    fullbleed = true;
  }
  for (const PaperSize &p : kPaperSizes) {
    if (base != p.name) continue;
    g->name = text;
    g->pointsW = p.pointsW;
    g->pointsH = p.pointsH;
    g->basisW = p.basisW;
    g->basisH = p.basisH;
    g->fullbleed = fullbleed;
    return true;
  }
  double w, h;
  // parsePair would take a lone "300" as a square, so an x is required here. The suffix for no
  // margins works with table names only.
  if (fullbleed || text.find('x') == std::string::npos || !parsePair(text, &w, &h)) return false;
  // With at most 20000 points and 9600 dpi a side stays below 2.7 million pixels, which keeps the
  // 32-bit sums in makeHeader from overflowing.
  if (w < 1 || h < 1 || w > 20000 || h > 20000) return false;
  g->name = "Custom." + text;
  g->pointsW = static_cast<unsigned>(lround(w));
  g->pointsH = static_cast<unsigned>(lround(h));
  g->basisW = w;
  g->basisH = h;
  return true;
}

// ---------------------------------------------------------------------------
// Colour spaces

struct ColorChoice {
  const char *name;
  cups_cspace_t space;
  unsigned colors;
};

static const ColorChoice kColors[] = {
    {"srgb", CUPS_CSPACE_SRGB, 3}, {"rgb", CUPS_CSPACE_RGB, 3}, {"sgray", CUPS_CSPACE_SW, 1},
    {"w", CUPS_CSPACE_W, 1},       {"k", CUPS_CSPACE_K, 1},
};

// ---------------------------------------------------------------------------
// Random numbers: splitmix64 for seeds, xorshift64* for streams. Everything
// drawn depends only on the seed, the page number and the position.

static uint64_t mix(uint64_t x) {
  // The added constant keeps an input of 0 from giving 0. The shifts and multiplications then
  // spread neighbouring inputs, such as the seeds of successive rows, to values that look
  // unrelated.
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

struct Rng {
  uint64_t s = 1;
};

// An xorshift state of 0 would stay 0 for ever, so the lowest bit is set.
static Rng seedRng(uint64_t seed) {
  return Rng{mix(seed) | 1};
}

static uint64_t nextRandom(Rng &r) {
  r.s ^= r.s >> 12;
  r.s ^= r.s << 25;
  r.s ^= r.s >> 27;
  return r.s * 2685821657736338717ull;
}

// Gives 0 to n - 1 from the upper half of the number, whose bits are the better mixed ones. n must
// not be 0.
static unsigned randomBelow(Rng &r, unsigned n) {
  return static_cast<unsigned>((nextRandom(r) >> 32) % n);
}

// The top 53 bits fill a double's precision exactly. Divided by 2 to the 53rd they give a value
// from 0 up to, but never reaching, 1.
static double randomUnit(Rng &r) {
  return static_cast<double>(nextRandom(r) >> 11) / 9007199254740992.0;
}

// ---------------------------------------------------------------------------
// Synthetic content, drawn line by line into an RGB line (255 is white).

enum Content { kText, kPhoto, kBlank, kNoise, kStripes, kChecker };

// Half-open: x0 is dark, x1 is the first pixel after the run.
struct Span {
  unsigned x0, x1;
};

// For each row of a glyph, its dark spans relative to the glyph's left edge.
struct Glyph {
  std::vector<std::vector<Span>> rows;
};

// x is in page pixels, glyph an index into TextState::glyphs.
struct Placement {
  unsigned x, glyph;
};

// setupText fills everything but the placements. Those belong to one row at a time and are remade
// by placeRow when drawText reaches another row.
struct TextState {
  std::vector<Glyph> glyphs;
  unsigned left = 0, right = 0, top = 0, bottom = 0; // text area in pixels
  // pitch is the distance from one row's top to the next, advance that from one letter to the
  // next; glyphH is less than pitch, which leaves white between rows.
  unsigned pitch = 1, advance = 1, glyphH = 1;
  uint64_t seed = 0;
  long row = -1; // the row the placements were made for
  std::vector<Placement> placements;
};

// The box x0 to x1 by y0 to y1 is half-open and in page pixels. The tables and the sun use
// coordinates relative to the box, so a line is drawn with lookups instead of sines.
struct PhotoState {
  unsigned x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  std::vector<int> horizon;          // per column: first ground line
  std::vector<int> skyR, skyG, skyB; // per line
  std::vector<int> grdR, grdG, grdB; // per line
  std::vector<int> shade;            // per column
  long sunX = 0, sunY = 0, sunR2 = 0;
  Rng noise;
};

// One object serves all pages in turn. setupArt renews the text and photo parts only if the
// content list names them, and drawLine uses them under the same condition.
struct PageArt {
  unsigned width = 0, height = 0;
  std::vector<Content> contents;
  TextState text;
  PhotoState photo;
  Rng noise;
  unsigned stripeH = 1;
};

// Rounds to the nearest pixel: 6 points at 300 dpi are 25. Small lengths at low resolutions can
// become 0, which is why callers set a lower bound where they need one.
static unsigned toPixels(double points, double dpi) {
  return static_cast<unsigned>(lround(points * dpi / 72.0));
}

// A glyph is two or more strokes out of a fixed set (stems, bars, a
// diagonal, an ascender, a descender), so that a row reads like print.
static Glyph makeGlyph(Rng &rng, unsigned w, unsigned h, double dpiX, double dpiY) {
  // Strokes are first painted into a bitmap, because they overlap; spans taken from it afterwards
  // are separate and in order.
  std::vector<std::vector<unsigned char>> bits(h, std::vector<unsigned char>(w, 0));
  // Strokes are about 0.9 points thick, 4 pixels at 300 dpi. The limit to w keeps w - thX from
  // wrapping below zero.
  unsigned thX = std::min(w, std::max(1u, toPixels(0.9, dpiX)));
  unsigned thY = std::max(1u, toPixels(0.9, dpiY));
  // The letter body runs from xTop to base, at 300 dpi rows 13 to 34 of 46. Ascenders use the rows
  // above it and descenders those below. base is at least xTop + 1, so the body has a row even at
  // the lowest resolutions.
  unsigned xTop = std::min(h - 1, toPixels(3.0, dpiY));
  unsigned base = std::max(xTop + 1, std::min(h, toPixels(8.5, dpiY)));
  auto fill = [&](unsigned x0, unsigned x1, unsigned y0, unsigned y1) {
    for (unsigned y = y0; y < y1 && y < h; y++)
      for (unsigned x = x0; x < x1 && x < w; x++)
        bits[y][x] = 1;
  };
  // A pick that yields fewer than two strokes is followed by another one. The bitmap is not
  // cleared in between, so a single stroke from the earlier pick stays in the glyph.
  for (unsigned strokes = 0; strokes < 2;) {
    uint64_t pick = nextRandom(rng);
    strokes = 0;
    // Stroke s reads its own three bits of pick: strokes 0 to 5 appear with a chance of 3 in 8,
    // strokes 6 to 8 with 1 in 8.
    for (unsigned s = 0; s < 9; s++) {
      // Stems and bars are common, ascenders, descenders and diagonals rare.
      if (((pick >> (s * 3)) & 7) >= (s >= 6 ? 1u : 3u)) continue;
      strokes++;
      switch (s) {
      case 0:
        fill(0, thX, xTop, base);
        break;
      case 1:
        fill(w - thX, w, xTop, base);
        break;
      case 2:
        fill((w - thX) / 2, (w + thX) / 2, xTop, base);
        break;
      case 3:
        fill(0, w, xTop, xTop + thY);
        break;
      case 4:
        fill(0, w, (xTop + base - thY) / 2, (xTop + base + thY) / 2);
        break;
      case 5:
        fill(0, w, base > thY ? base - thY : 0, base);
        break;
      case 6:
        fill(0, thX, 0, base);
        break;
      case 7:
        fill(w - thX, w, xTop, h);
        break;
      default:
        for (unsigned y = xTop; y < base; y++) {
          // Runs from w - thX in the top row of the body to 0 in its last row, like a slash. The
          // lower bound of 1 avoids a division by zero when the body is a single row.
          unsigned x = (base - 1 - y) * (w - thX) / std::max(1u, base - 1 - xTop);
          fill(x, x + thX, y, y + 1);
        }
        break;
      }
    }
  }
  Glyph g;
  g.rows.resize(h);
  for (unsigned y = 0; y < h; y++)
    for (unsigned x = 0; x < w;) {
      if (!bits[y][x]) {
        x++;
        continue;
      }
      // Each run of dark pixels becomes one span, which drawText can fill with a single memset.
      unsigned x0 = x;
      while (x < w && bits[y][x])
        x++;
      g.rows[y].push_back({x0, x});
    }
  return g;
}

static void setupText(TextState &t, unsigned width, unsigned height, double dpiX, double dpiY,
                      uint64_t seed) {
  // Margins are 54 points but at most a tenth of the page, so that small pages keep room for text.
  // A4 at 300 dpi gets 225 pixels at the sides, below its limit of 248.
  unsigned marginX = std::min(toPixels(54, dpiX), width / 10);
  unsigned marginY = std::min(toPixels(54, dpiY), height / 10);
  t.left = marginX;
  t.right = width - marginX;
  t.top = marginY;
  t.bottom = height - marginY;
  // The lower bounds keep letters and rows apart at very low resolutions, and they keep pitch, a
  // divisor in drawText, above zero.
  t.advance = std::max(2u, toPixels(6.0, dpiX));
  t.pitch = std::max(3u, toPixels(14.0, dpiY));
  t.glyphH = std::max(2u, toPixels(11.0, dpiY));
  // What the glyph leaves of its advance is the gap between letters: at 300 dpi 25 - 6 gives
  // glyphs 19 pixels wide.
  unsigned glyphW = std::max(1u, t.advance - std::max(1u, toPixels(1.4, dpiX)));
  // The glyphs are the font: the same on every page.
  Rng font = seedRng(0x666f6e74);
  t.glyphs.clear();
  for (unsigned i = 0; i < 48; i++)
    t.glyphs.push_back(makeGlyph(font, glyphW, t.glyphH, dpiX, dpiY));
  t.seed = seed;
  // Forces a new layout on the next page. Otherwise a row with the same number could reuse the
  // placements of the page before.
  t.row = -1;
}

// Paragraphs: a row that ends one is short, and the row after it is empty.
static bool endsParagraph(uint64_t seed, long row) {
  // Depends on seed and row alone, so placeRow can ask about earlier rows without having laid them
  // out. About one row in seven ends a paragraph. Negative rows never do, which covers the look
  // back from rows 0 and 1.
  return row >= 0 && mix(seed ^ (static_cast<uint64_t>(row) * 0x2545f4914f6cdd1dull)) % 7 == 0;
}

static void placeRow(TextState &t, long row) {
  t.row = row;
  t.placements.clear();
  // An empty row can itself hash as a paragraph end; the row after it is then empty too.
  if (endsParagraph(t.seed, row - 1)) return;
  // Each row has its own generator, so its words do not depend on how much the rows before it
  // drew.
  Rng rng = seedRng(t.seed + static_cast<uint64_t>(row) * 0x9e37u);
  unsigned x = t.left;
  // If row - 2 ended a paragraph, row - 1 was the empty one and this row starts the next, indented
  // by three letters.
  if (row == 0 || endsParagraph(t.seed, row - 2)) x += 3 * t.advance;
  unsigned limit = t.right;
  // The last row of a paragraph stops somewhere between a quarter and three quarters of the text
  // width.
  if (endsParagraph(t.seed, row))
    limit = t.left + static_cast<unsigned>((t.right - t.left) * (0.25 + 0.5 * randomUnit(rng)));
  // Adds words of 1 to 9 letters until one no longer fits, which leaves a ragged right edge. A
  // text area too narrow for the first word gives an empty row.
  for (;;) {
    unsigned letters = 1 + randomBelow(rng, 9);
    if (x + letters * t.advance > limit) break;
    for (unsigned i = 0; i < letters; i++, x += t.advance)
      t.placements.push_back({x, randomBelow(rng, static_cast<unsigned>(t.glyphs.size()))});
    x += t.advance;
  }
}

static void drawText(TextState &t, unsigned y, unsigned width, unsigned char *rgb) {
  if (y < t.top || y >= t.bottom) return;
  long row = (y - t.top) / t.pitch;
  unsigned offset = (y - t.top) % t.pitch;
  // Skips the white between rows, and leaves out a last row that would be cut off by the bottom
  // margin.
  if (offset >= t.glyphH || t.top + row * t.pitch + t.glyphH > t.bottom) return;
  // Placements are made once per row and then serve all its lines.
  if (row != t.row) placeRow(t, row);
  for (const Placement &p : t.placements)
    for (const Span &s : t.glyphs[p.glyph].rows[offset]) {
      unsigned x0 = std::min(width, p.x + s.x0), x1 = std::min(width, p.x + s.x1);
      if (x1 > x0) memset(rgb + 3 * x0, 0, 3 * (x1 - x0));
    }
}

static int clampByte(int v) {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

// A landscape: a sky gradient with a sun over hills of shaded green, with
// mild noise, in a box of about a third of the page.
static void setupPhoto(PhotoState &p, unsigned width, unsigned height, uint64_t seed) {
  p.x0 = width * 15 / 100;
  p.x1 = std::max(p.x0 + 1, width * 85 / 100);
  p.y0 = height * 48 / 100;
  p.y1 = std::max(p.y0 + 1, height * 93 / 100);
  unsigned w = p.x1 - p.x0, h = p.y1 - p.y0;
  Rng rng = seedRng(seed);
  const double kTwoPi = 6.283185307179586;
  double a = randomUnit(rng), b = randomUnit(rng), c = randomUnit(rng);
  p.horizon.resize(w);
  p.shade.resize(w);
  for (unsigned x = 0; x < w; x++) {
    double fx = static_cast<double>(x) / w;
    // Two waves of different length move the horizon between 47 and 69 percent of the box height.
    p.horizon[x] = static_cast<int>(
        h * (0.58 + 0.08 * sin(kTwoPi * (1.7 * fx + a)) + 0.03 * sin(kTwoPi * (4.3 * fx + b))));
    p.shade[x] = static_cast<int>(18 * sin(kTwoPi * (9.0 * fx + c)));
  }
  p.skyR.resize(h);
  p.skyG.resize(h);
  p.skyB.resize(h);
  p.grdR.resize(h);
  p.grdG.resize(h);
  p.grdB.resize(h);
  // The horizon differs from column to column, so a line can hold both sky and ground; both tables
  // therefore cover every line. The sky goes from 40, 90, 170 at the top to 190, 215, 235 at 65
  // percent of the height and stays there.
  for (unsigned y = 0; y < h; y++) {
    double fy = static_cast<double>(y) / h;
    double s = std::min(1.0, fy / 0.65);
    p.skyR[y] = static_cast<int>(40 + 150 * s);
    p.skyG[y] = static_cast<int>(90 + 125 * s);
    p.skyB[y] = static_cast<int>(170 + 65 * s);
    double g = std::max(0.0, (fy - 0.5) / 0.5);
    p.grdR[y] = static_cast<int>(70 - 25 * g);
    p.grdG[y] = static_cast<int>(135 - 60 * g);
    p.grdB[y] = static_cast<int>(45 - 15 * g);
  }
  p.sunX = static_cast<long>(w * (0.6 + 0.25 * randomUnit(rng)));
  p.sunY = static_cast<long>(h * 0.2);
  // The radius is 7 percent of the shorter side. It is kept squared, so that drawPhoto can compare
  // distances without a square root.
  long r = static_cast<long>(std::min(w, h) * 0.07);
  p.sunR2 = r * r;
  p.noise = seedRng(seed ^ 0x6e6f697365ull);
}

// Covers whatever earlier entries of the content list drew in the box: with "text,photo" the photo
// hides the text there, with "photo,text" the text lies over it.
static void drawPhoto(PhotoState &p, unsigned y, unsigned char *rgb) {
  if (y < p.y0 || y >= p.y1) return;
  unsigned ly = y - p.y0;
  long dy = static_cast<long>(ly) - p.sunY;
  unsigned char *o = rgb + 3 * p.x0;
  uint64_t bits = 0;
  for (unsigned lx = 0; lx < p.x1 - p.x0; lx++, o += 3) {
    // One random number serves two pixels, with four bits for each of their six channels. Every
    // channel gets an offset from -8 to 7.
    if (lx % 2 == 0) bits = nextRandom(p.noise);
    int n0 = static_cast<int>(bits & 15) - 8, n1 = static_cast<int>((bits >> 4) & 15) - 8,
        n2 = static_cast<int>((bits >> 8) & 15) - 8;
    bits >>= 12;
    int r, g, b;
    if (static_cast<int>(ly) < p.horizon[lx]) {
      long dx = static_cast<long>(lx) - p.sunX;
      if (dx * dx + dy * dy <= p.sunR2) {
        r = 255, g = 236, b = 180;
      } else {
        r = p.skyR[ly], g = p.skyG[ly], b = p.skyB[ly];
      }
    } else {
      r = p.grdR[ly] + p.shade[lx], g = p.grdG[ly] + p.shade[lx], b = p.grdB[ly] + p.shade[lx] / 2;
    }
    // The clamp matters for the sun: its red of 255 plus an offset of 7 makes 262, which would
    // wrap to 6 in a byte.
    o[0] = static_cast<unsigned char>(clampByte(r + n0));
    o[1] = static_cast<unsigned char>(clampByte(g + n1));
    o[2] = static_cast<unsigned char>(clampByte(b + n2));
  }
}

static void drawNoise(Rng &rng, unsigned width, unsigned char *rgb) {
  size_t n = 3 * static_cast<size_t>(width), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = nextRandom(rng);
    memcpy(rgb + i, &v, 8);
  }
  // The last 0 to 7 bytes come from one more number. It is drawn even when no bytes are left, so a
  // line of n bytes always takes n / 8 + 1 numbers.
  uint64_t v = nextRandom(rng);
  for (; i < n; i++, v >>= 8)
    rgb[i] = static_cast<unsigned char>(v);
}

static const unsigned char kStripeColors[][3] = {
    {0, 0, 0},       {255, 255, 255}, {220, 30, 30},  {30, 160, 60},  {40, 70, 200},
    {128, 128, 128}, {0, 170, 200},   {200, 40, 160}, {240, 200, 20},
};

static void drawStripes(unsigned y, unsigned stripeH, unsigned width, unsigned char *rgb) {
  const size_t count = sizeof(kStripeColors) / sizeof(kStripeColors[0]);
  const unsigned char *c = kStripeColors[(y / stripeH) % count];
  for (unsigned x = 0; x < width; x++)
    memcpy(rgb + 3 * x, c, 3);
}

static void drawChecker(unsigned y, unsigned width, unsigned char *rgb) {
  // The squares are single pixels, beginning with white at the top left, so neighbours always
  // differ.
  for (unsigned x = 0; x < width; x++)
    memset(rgb + 3 * x, ((x + y) & 1) ? 0 : 255, 3);
}

static void setupArt(PageArt &art, const std::vector<Content> &contents, unsigned width,
                     unsigned height, double dpiX, double dpiY, uint64_t seed) {
  art.width = width;
  art.height = height;
  art.contents = contents;
  // Text, photo and noise each derive their own seed, so adding or removing one of them does not
  // change how the others look.
  for (Content c : contents) {
    if (c == kText) setupText(art.text, width, height, dpiX, dpiY, mix(seed ^ 1));
    if (c == kPhoto) setupPhoto(art.photo, width, height, mix(seed ^ 2));
  }
  art.noise = seedRng(mix(seed ^ 3));
  art.stripeH = std::max(1u, toPixels(18, dpiY));
}

static void drawLine(PageArt &art, unsigned y, unsigned char *rgb) {
  // Each entry draws over this white line in list order. Blank adds nothing and does not erase
  // what came before it.
  memset(rgb, 255, 3 * static_cast<size_t>(art.width));
  for (Content c : art.contents) {
    switch (c) {
    case kText:
      drawText(art.text, y, art.width, rgb);
      break;
    case kPhoto:
      drawPhoto(art.photo, y, rgb);
      break;
    case kBlank:
      break;
    case kNoise:
      drawNoise(art.noise, art.width, rgb);
      break;
    case kStripes:
      drawStripes(y, art.stripeH, art.width, rgb);
      break;
    case kChecker:
      drawChecker(y, art.width, rgb);
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Images, held as 8-bit RGB.

struct Image {
  // Rows follow each other without padding, each 3 * width bytes long.
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// Skips whitespace and # comments, then reads a decimal number together with the byte behind it.
// That byte must be whitespace, so a # directly after a digit is refused.
static bool readPnmToken(FILE *f, unsigned *value) {
  int c = fgetc(f);
  for (;;) {
    if (c == '#') {
      while (c != EOF && c != '\n')
        c = fgetc(f);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      c = fgetc(f);
    } else {
      break;
    }
  }
  if (c < '0' || c > '9') return false;
  unsigned long v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Stopping at 16777215 keeps the sum from overflowing however many digits follow.
    if (v > 0xffffff) return false;
    c = fgetc(f);
  }
  // Exactly one whitespace byte ends the last header token.
  if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  *value = static_cast<unsigned>(v);
  return true;
}

static bool readPnm(FILE *f, const std::string &path, Image *img) {
  char magic[2];
  if (fread(magic, 1, 2, f) != 2 || magic[0] != 'P' || magic[1] < '4' || magic[1] > '6')
    fail(path + ": not a binary PNM file (P4, P5, P6)");
  int kind = magic[1] - '0';
  // P4 headers carry no maxval. The 1 left here also gives such files the one-byte sample size.
  unsigned maxval = 1;
  if (!readPnmToken(f, &img->width) || !readPnmToken(f, &img->height) ||
      (kind != 4 && !readPnmToken(f, &maxval)))
    fail(path + ": bad PNM header");
  if (!img->width || !img->height || !maxval || maxval > 65535)
    fail(path + ": bad PNM dimensions or maxval");
  size_t w = img->width;
  unsigned sampleBytes = maxval > 255 ? 2 : 1;
  // P4 rows are padded to whole bytes, so 10 pixels take 2 bytes. The other kinds take one or
  // three samples per pixel, each of two bytes if maxval exceeds 255.
  size_t rowBytes = kind == 4 ? (w + 7) / 8 : w * (kind == 6 ? 3 : 1) * sampleBytes;
  std::vector<unsigned char> row(rowBytes);
  img->rgb.resize(w * img->height * 3);
  for (unsigned y = 0; y < img->height; y++) {
    if (fread(row.data(), 1, rowBytes, f) != rowBytes) fail(path + ": PNM data ends early");
    unsigned char *o = img->rgb.data() + y * w * 3;
    for (size_t x = 0; x < w; x++) {
      if (kind == 4) {
        // PBM: a 1 bit is black.
        memset(o + 3 * x, (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255, 3);
        continue;
      }
      unsigned channels = kind == 6 ? 3 : 1;
      for (unsigned c = 0; c < 3; c++) {
        // Grey images have one sample per pixel, which all three output channels read. Two-byte
        // samples have the high byte first.
        size_t i = (x * channels + (channels == 3 ? c : 0)) * sampleBytes;
        unsigned v = sampleBytes == 2 ? (row[i] << 8 | row[i + 1]) : row[i];
        // Scales to 0..255 with rounding: a sample of 50 with maxval 100 gives (12750 + 50) / 100
        // = 128.
        o[3 * x + c] = static_cast<unsigned char>((v * 255 + maxval / 2) / maxval);
      }
    }
  }
  return true;
}

static void readPng(const std::string &path, Image *img) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) fail(path + ": " + image.message);
  // Must be set between the two libpng calls: it selects the conversion to 8-bit RGB, and
  // PNG_IMAGE_SIZE computes the buffer size from it.
  image.format = PNG_FORMAT_RGB;
  img->width = image.width;
  img->height = image.height;
  img->rgb.resize(PNG_IMAGE_SIZE(image));
  // Transparent pixels are laid on white paper.
  png_color white = {255, 255, 255};
  // The stride of 0 asks for rows without padding, as Image holds them.
  if (!png_image_finish_read(&image, &white, img->rgb.data(), 0, nullptr))
    fail(path + ": " + image.message);
}

static void readImage(const std::string &path, Image *img) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) fail(path + ": " + strerror(errno));
  unsigned char sig[8] = {0};
  size_t n = fread(sig, 1, sizeof(sig), f);
  // The content decides, not the file name. A file shorter than the signature goes to the PNM
  // reader.
  if (n == sizeof(sig) && png_sig_cmp(sig, 0, sizeof(sig)) == 0) {
    fclose(f);
    readPng(path, img);
    return;
  }
  // readPnm reads the magic number itself, so the bytes taken for the signature test have to be
  // given back.
  rewind(f);
  readPnm(f, path, img);
  fclose(f);
}

// ---------------------------------------------------------------------------
// Conversion of an RGB line into the raster's pixels.

static unsigned char luminance(const unsigned char *p) {
  // The weights add up to 256, so greys keep their value and white stays 255.
  return static_cast<unsigned char>((p[0] * 77 + p[1] * 151 + p[2] * 28 + 128) >> 8);
}

// Ordered dither thresholds 2..254: white never turns black, black always is.
static unsigned bayer(unsigned x, unsigned y) {
  // Interleaves the low three bits of x ^ y and y, lowest bits first, so each 8 by 8 tile holds
  // every value from 0 to 63 once. Pixel 0,0 gets threshold 2, pixel 1,0 gets 130 and pixel 1,1
  // gets 66. A grey of 128 thus turns half of the tile black.
  unsigned v = 0;
  for (unsigned b = 0; b < 3; b++) {
    unsigned xb = (x >> b) & 1, yb = (y >> b) & 1;
    v |= ((xb ^ yb) << (5 - 2 * b)) | (yb << (4 - 2 * b));
  }
  return v * 4 + 2;
}

struct Format {
  cups_cspace_t space;
  unsigned colors, bits;
};

static void packLine(const Format &f, unsigned y, unsigned width, const unsigned char *rgb,
                     unsigned char *out) {
  // srgb and rgb get the same bytes; only the colour space in the header differs.
  if (f.bits == 8 && f.colors == 3) {
    memcpy(out, rgb, 3 * static_cast<size_t>(width));
    return;
  }
  // K counts ink, so 0 is white there, while W and sGray count light.
  const bool ink = f.space == CUPS_CSPACE_K;
  if (f.bits == 8) {
    for (unsigned x = 0; x < width; x++) {
      unsigned char l = luminance(rgb + 3 * x);
      out[x] = ink ? static_cast<unsigned char>(255 - l) : l;
    }
    return;
  }
  // One bit: in K a set bit is black, in W and sGray a set bit is white.
  memset(out, 0, (width + 7) / 8);
  for (unsigned x = 0; x < width; x++) {
    bool black = luminance(rgb + 3 * x) < bayer(x, y);
    if (black == ink) out[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
  }
}

// ---------------------------------------------------------------------------

struct Options {
  std::vector<std::string> sizes;
  std::string sizeName;
  double dpiX = 300, dpiY = 300;
  Format format{CUPS_CSPACE_SRGB, 3, 8};
  unsigned pages = 1;
  std::vector<Content> contents{kText, kPhoto};
  bool contentGiven = false;
  std::string image;
  uint64_t seed = 1;
  bool duplex = false;
  bool compressed = false;
  std::string out;
};

// Always returns at least one item and keeps empty ones, so "A4,,A5" has an empty name in the
// middle, which the callers then refuse as unknown.
static std::vector<std::string> splitList(const std::string &text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

static unsigned long parseCount(const std::string &option, const std::string &value,
                                unsigned long maximum) {
  char *end;
  errno = 0;
  unsigned long v = strtoul(value.c_str(), &end, 10);
  // strtoul accepts a minus sign and wraps the value round, hence the test of the first character.
  // errno catches numbers too large for the type.
  if (value.empty() || *end || errno || v > maximum || value[0] == '-')
    fail("bad value for " + option + ": " + value);
  return v;
}

// A repeated option replaces the earlier one, lists included. Rules that involve two options are
// checked after the loop, since options may come in any order.
static Options parseOptions(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i], value;
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    }
    if (arg == "--duplex") {
      o.duplex = true;
      continue;
    }
    if (arg == "--compressed") {
      o.compressed = true;
      continue;
    }
    size_t eq = arg.find('=');
    // Splits at the first =, so the value may contain more of them. In the other form the next
    // argument is taken whatever it looks like, which lets "-o -" work.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.erase(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      fail("missing value for " + arg + "\n" + kUsage);
    }
    if (arg == "--size") {
      o.sizes = splitList(value);
    } else if (arg == "--size-name") {
      o.sizeName = value;
    } else if (arg == "--dpi") {
      // Only whole numbers pass, because the header stores the resolution as integers.
      if (!parsePair(value, &o.dpiX, &o.dpiY) || o.dpiX < 1 || o.dpiY < 1 || o.dpiX > 9600 ||
          o.dpiY > 9600 || o.dpiX != floor(o.dpiX) || o.dpiY != floor(o.dpiY))
        fail("bad value for --dpi: " + value);
    } else if (arg == "--color") {
      const ColorChoice *choice = nullptr;
      for (const ColorChoice &c : kColors)
        if (value == c.name) choice = &c;
      if (!choice) fail("unknown colour space: " + value);
      o.format.space = choice->space;
      o.format.colors = choice->colors;
    } else if (arg == "--bits") {
      if (value != "1" && value != "8") fail("--bits must be 1 or 8");
      o.format.bits = value == "1" ? 1 : 8;
    } else if (arg == "--pages") {
      o.pages = static_cast<unsigned>(parseCount(arg, value, 100000));
    } else if (arg == "--content") {
      // The index found here is cast to Content, so the names must stay in the order of that enum.
      static const char *const kNames[] = {"text", "photo", "blank", "noise", "stripes", "checker"};
      o.contents.clear();
      o.contentGiven = true;
      for (const std::string &item : splitList(value)) {
        size_t k = 0;
        while (k < 6 && item != kNames[k])
          k++;
        if (k == 6) fail("unknown content: " + item);
        o.contents.push_back(static_cast<Content>(k));
      }
    } else if (arg == "--image") {
      o.image = value;
    } else if (arg == "--seed") {
      o.seed = parseCount(arg, value, ~0ul);
    } else if (arg == "-o") {
      o.out = value;
    } else {
      fail("unknown option " + arg + "\n" + kUsage);
    }
  }
  if (o.out.empty()) fail(std::string("no output file given (-o)\n") + kUsage);
  if (o.format.bits == 1 && o.format.colors != 1)
    fail("1-bit pages are only made in sgray, w or k");
  if (!o.image.empty() && o.contentGiven) fail("--image and --content exclude each other");
  return o;
}

static cups_page_header2_t makeHeader(const Options &o, const PageGeometry &g) {
  cups_page_header2_t h;
  // Fields not set below stay 0, and the page size name stays terminated after the strncpy.
  memset(&h, 0, sizeof(h));
  const unsigned margin = g.fullbleed ? 0 : 12;
  h.HWResolution[0] = static_cast<unsigned>(o.dpiX);
  h.HWResolution[1] = static_cast<unsigned>(o.dpiY);
  h.PageSize[0] = g.pointsW;
  h.PageSize[1] = g.pointsH;
  h.ImagingBoundingBox[0] = h.ImagingBoundingBox[1] = margin;
  // On a page of 12 points or less the unsigned subtraction would wrap or leave nothing, so the
  // full size is used instead.
  h.ImagingBoundingBox[2] = g.pointsW > margin ? g.pointsW - margin : g.pointsW;
  h.ImagingBoundingBox[3] = g.pointsH > margin ? g.pointsH - margin : g.pointsH;
  h.Margins[0] = h.Margins[1] = margin;
  h.NumCopies = 1;
  h.Duplex = o.duplex ? CUPS_TRUE : CUPS_FALSE;
  h.cupsWidth = g.pixelsW ? g.pixelsW : toPixels(g.basisW, o.dpiX);
  h.cupsHeight = g.pixelsH ? g.pixelsH : toPixels(g.basisH, o.dpiY);
  h.cupsBitsPerColor = o.format.bits;
  h.cupsBitsPerPixel = o.format.bits * o.format.colors;
  // Rounds up to whole bytes, as packLine writes them: 2550 pixels of one bit take 319 bytes.
  h.cupsBytesPerLine = (h.cupsWidth * h.cupsBitsPerPixel + 7) / 8;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = o.format.space;
  h.cupsNumColors = o.format.colors;
  h.cupsBorderlessScalingFactor = 1.0f;
  h.cupsPageSize[0] = static_cast<float>(g.basisW);
  h.cupsPageSize[1] = static_cast<float>(g.basisH);
  h.cupsImagingBBox[0] = h.cupsImagingBBox[1] = static_cast<float>(margin);
  h.cupsImagingBBox[2] = static_cast<float>(g.basisW - margin);
  h.cupsImagingBBox[3] = static_cast<float>(g.basisH - margin);
  const std::string &name = o.sizeName.empty() ? g.name : o.sizeName;
  strncpy(h.cupsPageSizeName, name.c_str(), sizeof(h.cupsPageSizeName) - 1);
  return h;
}

// Called by libcups for its output. A short write is reported as -1, so the failure reaches the
// caller as an error of the raster call.
static ssize_t writeFile(void *ctx, unsigned char *buf, size_t len) {
  size_t n = fwrite(buf, 1, len, static_cast<FILE *>(ctx));
  return n == len ? static_cast<ssize_t>(n) : -1;
}

int main(int argc, char **argv) {
  Options o = parseOptions(argc, argv);

  Image image;
  if (!o.image.empty()) readImage(o.image, &image);

  std::vector<PageGeometry> geometries;
  if (o.sizes.empty() && !o.image.empty()) {
    // The page is the image: its pixels at the resolution, all imageable.
    PageGeometry g;
    g.fullbleed = true;
    // The page size follows from the pixels: 600 pixels at 300 dpi are 144 points.
    g.basisW = image.width * 72.0 / o.dpiX;
    g.basisH = image.height * 72.0 / o.dpiY;
    g.pointsW = static_cast<unsigned>(std::max(1l, lround(g.basisW)));
    g.pointsH = static_cast<unsigned>(std::max(1l, lround(g.basisH)));
    char name[64];
    snprintf(name, sizeof(name), "Custom.%gx%g", g.basisW, g.basisH);
    g.name = name;
    // Passing the pixel counts on avoids converting to points and back, so page and image match
    // exactly.
    g.pixelsW = image.width;
    g.pixelsH = image.height;
    geometries.push_back(g);
  } else {
    if (o.sizes.empty()) o.sizes.push_back("A4");
    for (const std::string &s : o.sizes) {
      PageGeometry g;
      if (!lookupSize(s, &g)) fail("unknown page size: " + s);
      geometries.push_back(g);
    }
  }

  FILE *out = o.out == "-" ? stdout : fopen(o.out.c_str(), "wb");
  if (!out) fail(o.out + ": " + strerror(errno));
  // Static because stdio uses the buffer for as long as the stream is open, and standard output is
  // still open when main returns.
  static char outBuffer[1 << 20];
  setvbuf(out, outBuffer, _IOFBF, sizeof(outBuffer));
  cups_raster_t *raster = cupsRasterOpenIO(
      writeFile, out, o.compressed ? CUPS_RASTER_WRITE_COMPRESSED : CUPS_RASTER_WRITE);
  if (!raster) fail(std::string("cannot start the raster stream: ") + cupsRasterErrorString());

  std::vector<unsigned char> rgb, line;
  PageArt art;
  for (unsigned page = 0; page < o.pages; page++) {
    // Sizes are cycled: with two of them, page 2 has the first size again. The list is never empty
    // here.
    cups_page_header2_t h = makeHeader(o, geometries[page % geometries.size()]);
    // A small page at a very low resolution can round to 0 pixels, such as 30 points at 1 dpi.
    if (!h.cupsWidth || !h.cupsHeight) fail("page has no pixels at this resolution");
    if (!cupsRasterWriteHeader2(raster, &h))
      fail(std::string("libcups refuses the page header: ") + cupsRasterErrorString());
    // Sized anew for each page, since the pages can differ in width.
    rgb.assign(3 * static_cast<size_t>(h.cupsWidth), 255);
    line.assign(h.cupsBytesPerLine, 0);
    // The multiplier keeps seeds and pages apart, so page 1 of seed 1 does not repeat page 0 of
    // seed 2.
    if (o.image.empty())
      setupArt(art, o.contents, h.cupsWidth, h.cupsHeight, o.dpiX, o.dpiY,
               mix(o.seed * 0x100000001b3ull + page));
    for (unsigned y = 0; y < h.cupsHeight; y++) {
      if (o.image.empty()) {
        drawLine(art, y, rgb.data());
      } else {
        // Where the image is smaller than the page the rest stays white; where it is larger, its
        // right and bottom parts are cut off.
        memset(rgb.data(), 255, rgb.size());
        if (y < image.height)
          memcpy(rgb.data(), image.rgb.data() + 3 * static_cast<size_t>(image.width) * y,
                 3 * static_cast<size_t>(std::min(image.width, h.cupsWidth)));
      }
      packLine(o.format, y, h.cupsWidth, rgb.data(), line.data());
      if (cupsRasterWritePixels(raster, line.data(), h.cupsBytesPerLine) != h.cupsBytesPerLine)
        fail(o.out + ": write failed");
    }
  }
  cupsRasterClose(raster);
  // The last part of the output may still be in the buffer, so a full disk can show up only here
  // or in fclose. cupsRasterClose leaves the file itself open, as libcups knows it only through
  // writeFile.
  if (fflush(out) != 0 || ferror(out)) fail(o.out + ": write failed");
  if (out != stdout && fclose(out) != 0) fail(o.out + ": " + strerror(errno));
  return 0;
}
