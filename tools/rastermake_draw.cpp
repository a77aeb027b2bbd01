// kvrastermake's page content generators.
#include "rastermake_draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// ---------------------------------------------------------------------------
// Random numbers: splitmix64 for seeds, xorshift64* for streams. Everything
// drawn depends only on the seed, the page number and the position.

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

static Rng seedRng(uint64_t seed) {
  return Rng{mix(seed) | 1};
}

static uint64_t nextRandom(Rng &r) {
  r.s ^= r.s >> 12;
  r.s ^= r.s << 25;
  r.s ^= r.s >> 27;
  return r.s * 2685821657736338717ull;
}

static unsigned randomBelow(Rng &r, unsigned n) {
  return static_cast<unsigned>((nextRandom(r) >> 32) % n);
}

static double randomUnit(Rng &r) {
  return static_cast<double>(nextRandom(r) >> 11) / 9007199254740992.0;
}

// ---------------------------------------------------------------------------
// Synthetic content, drawn line by line into an RGB line (255 is white).

unsigned toPixels(double points, double dpi) {
  return static_cast<unsigned>(lround(points * dpi / 72.0));
}

// A glyph is two or more strokes out of a fixed set (stems, bars, a
// diagonal, an ascender, a descender), so that a row reads like print.
static Glyph makeGlyph(Rng &rng, unsigned w, unsigned h, double dpiX, double dpiY) {
  std::vector<std::vector<unsigned char>> bits(h, std::vector<unsigned char>(w, 0));
  unsigned thX = std::min(w, std::max(1u, toPixels(0.9, dpiX)));
  unsigned thY = std::max(1u, toPixels(0.9, dpiY));
  unsigned xTop = std::min(h - 1, toPixels(3.0, dpiY));
  unsigned base = std::max(xTop + 1, std::min(h, toPixels(8.5, dpiY)));
  auto fill = [&](unsigned x0, unsigned x1, unsigned y0, unsigned y1) {
    for (unsigned y = y0; y < y1 && y < h; y++)
      for (unsigned x = x0; x < x1 && x < w; x++)
        bits[y][x] = 1;
  };
  for (unsigned strokes = 0; strokes < 2;) {
    uint64_t pick = nextRandom(rng);
    strokes = 0;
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
      unsigned x0 = x;
      while (x < w && bits[y][x])
        x++;
      g.rows[y].push_back({x0, x});
    }
  return g;
}

static void setupText(TextState &t, unsigned width, unsigned height, double dpiX, double dpiY,
                      uint64_t seed) {
  unsigned marginX = std::min(toPixels(54, dpiX), width / 10);
  unsigned marginY = std::min(toPixels(54, dpiY), height / 10);
  t.left = marginX;
  t.right = width - marginX;
  t.top = marginY;
  t.bottom = height - marginY;
  t.advance = std::max(2u, toPixels(6.0, dpiX));
  t.pitch = std::max(3u, toPixels(14.0, dpiY));
  t.glyphH = std::max(2u, toPixels(11.0, dpiY));
  unsigned glyphW = std::max(1u, t.advance - std::max(1u, toPixels(1.4, dpiX)));
  // The glyphs are the font: the same on every page.
  Rng font = seedRng(0x666f6e74);
  t.glyphs.clear();
  for (unsigned i = 0; i < 48; i++)
    t.glyphs.push_back(makeGlyph(font, glyphW, t.glyphH, dpiX, dpiY));
  t.seed = seed;
  t.row = -1;
}

// Paragraphs: a row that ends one is short, and the row after it is empty.
static bool endsParagraph(uint64_t seed, long row) {
  return row >= 0 && mix(seed ^ (static_cast<uint64_t>(row) * 0x2545f4914f6cdd1dull)) % 7 == 0;
}

static void placeRow(TextState &t, long row) {
  t.row = row;
  t.placements.clear();
  if (endsParagraph(t.seed, row - 1)) return;
  Rng rng = seedRng(t.seed + static_cast<uint64_t>(row) * 0x9e37u);
  unsigned x = t.left;
  if (row == 0 || endsParagraph(t.seed, row - 2)) x += 3 * t.advance;
  unsigned limit = t.right;
  if (endsParagraph(t.seed, row))
    limit = t.left + static_cast<unsigned>((t.right - t.left) * (0.25 + 0.5 * randomUnit(rng)));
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
  if (offset >= t.glyphH || t.top + row * t.pitch + t.glyphH > t.bottom) return;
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
  long r = static_cast<long>(std::min(w, h) * 0.07);
  p.sunR2 = r * r;
  p.noise = seedRng(seed ^ 0x6e6f697365ull);
}

static void drawPhoto(PhotoState &p, unsigned y, unsigned char *rgb) {
  if (y < p.y0 || y >= p.y1) return;
  unsigned ly = y - p.y0;
  long dy = static_cast<long>(ly) - p.sunY;
  unsigned char *o = rgb + 3 * p.x0;
  uint64_t bits = 0;
  for (unsigned lx = 0; lx < p.x1 - p.x0; lx++, o += 3) {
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
  for (unsigned x = 0; x < width; x++)
    memset(rgb + 3 * x, ((x + y) & 1) ? 0 : 255, 3);
}

bool contentNamed(const std::string &name, Content *content) {
  static const char *const kNames[] = {"text", "photo", "blank", "noise", "stripes", "checker"};
  for (size_t k = 0; k < 6; k++)
    if (name == kNames[k]) {
      *content = static_cast<Content>(k);
      return true;
    }
  return false;
}

void setupArt(PageArt &art, const std::vector<Content> &contents, unsigned width, unsigned height,
              double dpiX, double dpiY, uint64_t seed) {
  art.width = width;
  art.height = height;
  art.contents = contents;
  for (Content c : contents) {
    if (c == kText) setupText(art.text, width, height, dpiX, dpiY, mix(seed ^ 1));
    if (c == kPhoto) setupPhoto(art.photo, width, height, mix(seed ^ 2));
  }
  art.noise = seedRng(mix(seed ^ 3));
  art.stripeH = std::max(1u, toPixels(18, dpiY));
}

void drawLine(PageArt &art, unsigned y, unsigned char *rgb) {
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
