// kvrastermake's page content: synthetic pages (text, a photo, noise,
// stripes, a checker board) drawn line by line into 8-bit RGB, the same
// for the same seed, page and position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// splitmix64, for seeds.
uint64_t mix(uint64_t x);

// An xorshift64* stream.
struct Rng {
  uint64_t s = 1;
};

unsigned toPixels(double points, double dpi);

enum Content { kText, kPhoto, kBlank, kNoise, kStripes, kChecker };

struct Span {
  unsigned x0, x1;
};

// For each row of a glyph, its dark spans relative to the glyph's left edge.
struct Glyph {
  std::vector<std::vector<Span>> rows;
};

struct Placement {
  unsigned x, glyph;
};

struct TextState {
  std::vector<Glyph> glyphs;
  unsigned left = 0, right = 0, top = 0, bottom = 0; // text area in pixels
  unsigned pitch = 1, advance = 1, glyphH = 1;
  uint64_t seed = 0;
  long row = -1; // the row the placements were made for
  std::vector<Placement> placements;
};

struct PhotoState {
  unsigned x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  std::vector<int> horizon;          // per column: first ground line
  std::vector<int> skyR, skyG, skyB; // per line
  std::vector<int> grdR, grdG, grdB; // per line
  std::vector<int> shade;            // per column
  long sunX = 0, sunY = 0, sunR2 = 0;
  Rng noise;
};

struct PageArt {
  unsigned width = 0, height = 0;
  std::vector<Content> contents;
  TextState text;
  PhotoState photo;
  Rng noise;
  unsigned stripeH = 1;
};

// The content named NAME (text, photo, blank, noise, stripes, checker).
bool contentNamed(const std::string &name, Content *content);

// Prepares page content for a page of width x height pixels.
void setupArt(PageArt &art, const std::vector<Content> &contents, unsigned width, unsigned height,
              double dpiX, double dpiY, uint64_t seed);
// Draws line y into rgb (3 * width bytes, 255 is white).
void drawLine(PageArt &art, unsigned y, unsigned char *rgb);
