// A printer drawn from a few rounded rectangles: paper in the input slot,
// the body, the output slot with a printed sheet, and the colour marks of
// the model's colorants (cyan, magenta, yellow and black, or black alone).
#include "app/appicons.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {
// A rounded rectangle in a unit square (0,0 top left) and its colour.
struct Box {
  float x0, y0, x1, y1, radius;
  uint8_t r, g, b;
};

// Painted in this order, each over the ones before.
constexpr Box kBody[] = {
    {0.27f, 0.06f, 0.73f, 0.42f, 0.01f, 0xf4, 0xf4, 0xf4},  // paper in the input slot
    {0.31f, 0.12f, 0.69f, 0.14f, 0.005f, 0xb0, 0xb4, 0xb8}, // ... its printed lines
    {0.31f, 0.18f, 0.64f, 0.20f, 0.005f, 0xb0, 0xb4, 0xb8},
    {0.31f, 0.24f, 0.67f, 0.26f, 0.005f, 0xb0, 0xb4, 0xb8},
    {0.08f, 0.34f, 0.92f, 0.80f, 0.06f, 0x3c, 0x46, 0x50},  // body
    {0.08f, 0.34f, 0.92f, 0.46f, 0.06f, 0x5e, 0x6a, 0x76},  // its top face
    {0.18f, 0.60f, 0.82f, 0.64f, 0.01f, 0x1c, 0x22, 0x28},  // output slot
    {0.24f, 0.62f, 0.76f, 0.94f, 0.01f, 0xff, 0xff, 0xff},  // printed sheet
    {0.29f, 0.70f, 0.71f, 0.72f, 0.005f, 0x9a, 0xa0, 0xa6}, // ... its lines
    {0.29f, 0.76f, 0.62f, 0.78f, 0.005f, 0x9a, 0xa0, 0xa6},
    {0.29f, 0.82f, 0.68f, 0.84f, 0.005f, 0x9a, 0xa0, 0xa6},
};
// The colorant marks on the body's face, right of the slot's top.
constexpr Box kColorMarks[] = {
    {0.56f, 0.50f, 0.62f, 0.56f, 0.01f, 0x00, 0xae, 0xef}, // cyan
    {0.64f, 0.50f, 0.70f, 0.56f, 0.01f, 0xec, 0x00, 0x8c}, // magenta
    {0.72f, 0.50f, 0.78f, 0.56f, 0.01f, 0xff, 0xe6, 0x00}, // yellow
    {0.80f, 0.50f, 0.86f, 0.56f, 0.01f, 0x10, 0x10, 0x10}, // black
};
constexpr Box kBlackMark = {0.80f, 0.50f, 0.86f, 0.56f, 0.01f, 0x10, 0x10, 0x10};

bool inside(const Box &b, float x, float y) {
  if (x < b.x0 || x > b.x1 || y < b.y0 || y > b.y1) return false;
  // The distance past the corner's centre, where one is.
  const float dx = std::max({b.x0 + b.radius - x, x - (b.x1 - b.radius), 0.0f});
  const float dy = std::max({b.y0 + b.radius - y, y - (b.y1 - b.radius), 0.0f});
  return dx * dx + dy * dy <= b.radius * b.radius;
}

void writeData(png_structp png, png_bytep data, png_size_t length) {
  auto *out = static_cast<std::string *>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char *>(data), length);
}
void flushData(png_structp) {}

// RGBA pixels as PNG; empty when libpng fails.
std::string encode(const std::vector<uint8_t> &rgba, int size) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return out;
  }
  std::vector<png_bytep> rows(size);
  for (int y = 0; y < size; y++)
    rows[y] = const_cast<png_bytep>(rgba.data() + static_cast<size_t>(y) * size * 4);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::string();
  }
  png_set_write_fn(png, &out, writeData, flushData);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The icon's pixels: each the mean of samples x samples points, its alpha
// the share of them that a box covers.
std::string draw(int size, bool color) {
  std::vector<const Box *> boxes;
  for (const Box &b : kBody)
    boxes.push_back(&b);
  if (color) {
    for (const Box &b : kColorMarks)
      boxes.push_back(&b);
  } else {
    boxes.push_back(&kBlackMark);
  }
  const int samples = size >= 256 ? 2 : 4;
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4, 0);
  for (int py = 0; py < size; py++) {
    for (int px = 0; px < size; px++) {
      unsigned r = 0, g = 0, b = 0, covered = 0;
      for (int sy = 0; sy < samples; sy++) {
        for (int sx = 0; sx < samples; sx++) {
          const float x = (px + (sx + 0.5f) / samples) / size;
          const float y = (py + (sy + 0.5f) / samples) / size;
          const Box *top = nullptr;
          for (const Box *box : boxes)
            if (inside(*box, x, y)) top = box;
          if (!top) continue;
          r += top->r;
          g += top->g;
          b += top->b;
          covered++;
        }
      }
      if (!covered) continue;
      uint8_t *p = rgba.data() + (static_cast<size_t>(py) * size + px) * 4;
      p[0] = static_cast<uint8_t>(r / covered);
      p[1] = static_cast<uint8_t>(g / covered);
      p[2] = static_cast<uint8_t>(b / covered);
      p[3] = static_cast<uint8_t>(255 * covered / (samples * samples));
    }
  }
  return encode(rgba, size);
}

constexpr int kSizes[3] = {48, 128, 512}; // PAPPL's small, medium and large
} // namespace

const std::string &AppPrinterIcon(int size, bool color) {
  // Drawn once each, on first use; C++ makes the initialisation thread-safe.
  static const std::vector<std::string> icons = [] {
    std::vector<std::string> all;
    for (bool c : {false, true})
      for (int s : kSizes)
        all.push_back(draw(s, c));
    return all;
  }();
  static const std::string none;
  for (int i = 0; i < 3; i++)
    if (kSizes[i] == size) return icons[(color ? 3 : 0) + i];
  return none;
}

void AppSetPrinterIcons(pappl_pr_driver_data_t *data, bool color) {
  for (int i = 0; i < 3; i++) {
    const std::string &png = AppPrinterIcon(kSizes[i], color);
    // Without one (libpng failed) PAPPL serves its own.
    data->icons[i].data = png.empty() ? nullptr : png.data();
    data->icons[i].datalen = png.size();
  }
}
