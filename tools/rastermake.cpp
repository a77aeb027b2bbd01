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

#include "rastermake_draw.h"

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
      o.contents.clear();
      o.contentGiven = true;
      for (const std::string &item : splitList(value)) {
        Content c;
        if (!contentNamed(item, &c)) fail("unknown content: " + item);
        o.contents.push_back(c);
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
