// faxpages: fax test pages at the fax fine resolution (200 dpi), text-like
// or dense, as raw PBM (what pbmtog3 and the coder benchmark read) or as a
// one-bit black CUPS raster page (what the filter reads).
#include <cups/raster.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Builds the pages in memory and writes them only once all are drawn. Each page has its own
// generator, passed by reference through the drawing code, so the order in which numbers are taken
// fixes the picture. Pages are packed bits, leftmost pixel in the top bit, and both writers send
// them unchanged. PBM output joins the pages into one buffer, while raster output keeps them
// apart.
static const char kUsage[] =
    "usage: faxpages [--raster] text|dense OUT [SEED [PAGES]]\n"
    "  PBM: pages of 1728 x 2200 pixels (the 1728-pixel fax line), drawn with\n"
    "       seeds SEED, SEED + 1, ... and stacked into one image\n"
    "  --raster: US Letter pages (1700 x 2200), 1-bit black CUPS raster, one raster\n"
    "            page per page (the fax job the filter benchmark sends)\n";

namespace {

struct Page {
  int width, height;
  std::vector<unsigned char> bits; // (width + 7) / 8 bytes a line, 1 black
  size_t lineBytes() const { return (width + 7) / 8; }
  // Pixels off the page are dropped, so callers need not clip. x = 10 sets 0x20 in byte 1 of its
  // line.
  void set(int x, int y) {
    if (x >= 0 && x < width && y >= 0 && y < height)
      bits[y * lineBytes() + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
  }
  void box(int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; y++)
      for (int x = x0; x < x0 + w; x++)
        set(x, y);
  }
};

// xorshift64*: the same pages on every machine.
struct Rng {
  // Must not be 0, since the shifts and XORs would then keep it 0.
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

// A glyph: some of the strokes of a cell (stems, bars, a diagonal), like the
// letters of 12-point type at 200 dpi.
void glyph(Page &p, Rng &rng, int x, int baseline, int w, bool tall) {
  const int h = tall ? 24 : 16, t = 2 + rng.below(2), top = baseline - h;
  // One bit per stroke, from 1 to 63, so no glyph is blank; 5 gives the left stem and the top bar.
  const unsigned strokes = 1 + static_cast<unsigned>(rng.below(63));
  if (strokes & 1) p.box(x, top, t, h);
  if (strokes & 2) p.box(x + w - t, top, t, h);
  if (strokes & 4) p.box(x, top, w, t);
  if (strokes & 8) p.box(x, baseline - h / 2, w, t);
  if (strokes & 16) p.box(x, baseline - t, w, t);
  if (strokes & 32)
    for (int i = 0; i < h; i++)
      p.box(x + i * (w - t) / h, top + i, t, 1);
}

// Paragraphs of words on 36-pixel lines inside one-inch margins.
void drawText(Page &p, Rng &rng) {
  // 200 at a width of 1728 and 186 at 1700: the text column is 1328 pixels either way, so a seed
  // gives the same words in both formats.
  const int margin = 200 - (1728 - p.width) / 2;
  for (int baseline = 240; baseline < p.height - 200; baseline += 36) {
    if (rng.below(12) == 0) continue; // paragraph break
    int x = margin + (rng.below(8) == 0 ? 60 : 0);
    const int right = p.width - margin - (rng.below(5) == 0 ? 400 : 0);
    // A word takes at most 9 * (15 + 2) = 153 pixels, so one started just inside this limit can
    // pass right by some 30 pixels but stays on the page.
    while (x < right - 120) {
      const int letters = 2 + rng.below(8);
      for (int i = 0; i < letters; i++) {
        const int w = 10 + rng.below(6);
        glyph(p, rng, x, baseline, w, rng.below(4) == 0);
        x += w + 2;
      }
      x += 14;
    }
  }
}

// The random bytes run on across line ends, so spare bits are cleared afterwards: 1700 pixels
// leave 4, mask 0xF0, and 1728 leave none.
void drawDense(Page &p, Rng &rng) {
  for (size_t i = 0; i < p.bits.size(); i += 8) {
    uint64_t r = rng.next();
    memcpy(&p.bits[i], &r, p.bits.size() - i < 8 ? p.bits.size() - i : 8);
  }
  // Whole lines, also their padding bits.
  if (p.width % 8)
    for (int y = 0; y < p.height; y++)
      p.bits[y * p.lineBytes() + p.lineBytes() - 1] &=
          static_cast<unsigned char>(0xFF << (8 - p.width % 8));
}

bool writePbm(const Page &p, const char *path) {
  FILE *f = fopen(path, "wb");
  if (!f) return false;
  fprintf(f, "P4\n%d %d\n", p.width, p.height);
  bool ok = fwrite(p.bits.data(), 1, p.bits.size(), f) == p.bits.size();
  // Closing comes first so that it also happens after a short write, and a failed final flush
  // counts as an error.
  return fclose(f) == 0 && ok;
}

bool writeRaster(const std::vector<Page> &pages, const char *path) {
  FILE *f = fopen(path, "wb");
  if (!f) return false;
  cups_raster_t *r = cupsRasterOpen(fileno(f), CUPS_RASTER_WRITE);
  bool ok = r != nullptr;
  for (const Page &p : pages) {
    cups_page_header2_t h;
    memset(&h, 0, sizeof(h));
    strcpy(h.MediaClass, "PwgRaster");
    strcpy(h.cupsPageSizeName, "Letter");
    h.HWResolution[0] = h.HWResolution[1] = 200;
    // In points: 612 / 72 * 200 gives the 1700 pixels of the line.
    h.PageSize[0] = 612;
    h.PageSize[1] = 792;
    h.ImagingBoundingBox[0] = h.ImagingBoundingBox[1] = 12;
    h.ImagingBoundingBox[2] = 600;
    h.ImagingBoundingBox[3] = 780;
    h.cupsWidth = static_cast<unsigned>(p.width);
    h.cupsHeight = static_cast<unsigned>(p.height);
    h.cupsBitsPerColor = h.cupsBitsPerPixel = 1;
    h.cupsBytesPerLine = static_cast<unsigned>(p.lineBytes());
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsColorSpace = CUPS_CSPACE_K;
    h.cupsNumColors = 1;
    h.NumCopies = 1;
    // Once ok is false, nothing more is written, which also keeps a null r from being used.
    ok = ok && cupsRasterWriteHeader2(r, &h) &&
         cupsRasterWritePixels(r, const_cast<unsigned char *>(p.bits.data()),
                               static_cast<unsigned>(p.bits.size())) == p.bits.size();
  }
  // Must precede fclose, which closes the descriptor that r writes to.
  if (r) cupsRasterClose(r);
  return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char *argv[]) {
  int arg = 1;
  const bool raster = argc > 1 && strcmp(argv[1], "--raster") == 0;
  if (raster) arg++;
  const int given = argc - arg;
  const std::string kind = given >= 2 ? argv[arg] : "";
  const unsigned long seed = given >= 3 ? strtoul(argv[arg + 2], nullptr, 10) : 1;
  const long pages = given >= 4 ? strtol(argv[arg + 3], nullptr, 10) : 1;
  // A PAGES value that is not a number parses as 0 and ends here too.
  if (given < 2 || given > 4 || (kind != "text" && kind != "dense") || pages < 1) {
    fputs(kUsage, stderr);
    return 2;
  }
  Page all{raster ? 1700 : 1728, 0, {}};
  std::vector<Page> each;
  for (long i = 0; i < pages; i++) {
    Page page{all.width, 2200, {}};
    page.bits.assign(page.lineBytes() * page.height, 0);
    // Page 3 of seed 1 equals page 1 of seed 3.
    Rng rng{0x9E3779B97F4A7C15ull ^ (seed + static_cast<unsigned long>(i))};
    if (kind == "text")
      drawText(page, rng);
    else
      drawDense(page, rng);
    all.bits.insert(all.bits.end(), page.bits.begin(), page.bits.end());
    // Must grow together with the bits, as the PBM header takes its height from here.
    all.height += page.height;
    if (raster) each.push_back(page);
  }
  const bool ok = raster ? writeRaster(each, argv[arg + 1]) : writePbm(all, argv[arg + 1]);
  if (!ok) {
    fprintf(stderr, "faxpages: cannot write %s\n", argv[arg + 1]);
    return 1;
  }
  return 0;
}
