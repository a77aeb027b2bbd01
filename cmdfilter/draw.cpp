/*
 * Paints into a plain RGB byte array. Every mark goes through CanvasFill, which does the clipping,
 * so text is a series of small squares, one for each set dot of a glyph. CanvasInit has to come
 * first, because it sizes the array that the fills index by the canvas width and height. The text
 * measures use the same cell size as the drawing, so a caller can lay out a line before it draws
 * it.
 */
#include "cmdfilter/draw.h"

#include <algorithm>
#include <cstring>

// One glyph: 7 rows of 5 dots, the leftmost dot in bit 4.
struct Glyph {
  char c;
  unsigned char rows[7];
};

// glyphFor returns the last entry for a character it can't find, so '?' must stay at the end; the
// order of the others doesn't matter to the result.
static const Glyph kFont[] = {
    {' ', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00000}},
    {'A', {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'B', {0b11110, 0b10001, 0b10001, 0b11110, 0b10001, 0b10001, 0b11110}},
    {'C', {0b01110, 0b10001, 0b10000, 0b10000, 0b10000, 0b10001, 0b01110}},
    {'D', {0b11110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b11110}},
    {'E', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111}},
    {'F', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'G', {0b01110, 0b10001, 0b10000, 0b10111, 0b10001, 0b10001, 0b01111}},
    {'H', {0b10001, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'I', {0b01110, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'J', {0b00111, 0b00010, 0b00010, 0b00010, 0b00010, 0b10010, 0b01100}},
    {'K', {0b10001, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010, 0b10001}},
    {'L', {0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b11111}},
    {'M', {0b10001, 0b11011, 0b10101, 0b10101, 0b10001, 0b10001, 0b10001}},
    {'N', {0b10001, 0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001}},
    {'O', {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'P', {0b11110, 0b10001, 0b10001, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'Q', {0b01110, 0b10001, 0b10001, 0b10001, 0b10101, 0b10010, 0b01101}},
    {'R', {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001}},
    {'S', {0b01111, 0b10000, 0b10000, 0b01110, 0b00001, 0b00001, 0b11110}},
    {'T', {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100}},
    {'U', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'V', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100}},
    {'W', {0b10001, 0b10001, 0b10001, 0b10101, 0b10101, 0b10101, 0b01010}},
    {'X', {0b10001, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001, 0b10001}},
    {'Y', {0b10001, 0b10001, 0b10001, 0b01010, 0b00100, 0b00100, 0b00100}},
    {'Z', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b11111}},
    {'0', {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110}},
    {'1', {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'2', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111}},
    {'3', {0b11111, 0b00010, 0b00100, 0b00010, 0b00001, 0b10001, 0b01110}},
    {'4', {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010}},
    {'5', {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110}},
    {'6', {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110}},
    {'7', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000}},
    {'8', {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110}},
    {'9', {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100}},
    {'-', {0b00000, 0b00000, 0b00000, 0b11111, 0b00000, 0b00000, 0b00000}},
    {'.', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b01100}},
    {',', {0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b00100, 0b01000}},
    {':', {0b00000, 0b01100, 0b01100, 0b00000, 0b01100, 0b01100, 0b00000}},
    {'/', {0b00000, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b00000}},
    {'(', {0b00010, 0b00100, 0b01000, 0b01000, 0b01000, 0b00100, 0b00010}},
    {')', {0b01000, 0b00100, 0b00010, 0b00010, 0b00010, 0b00100, 0b01000}},
    {'+', {0b00000, 0b00100, 0b00100, 0b11111, 0b00100, 0b00100, 0b00000}},
    {'=', {0b00000, 0b00000, 0b11111, 0b00000, 0b11111, 0b00000, 0b00000}},
    {'%', {0b11000, 0b11001, 0b00010, 0b00100, 0b01000, 0b10011, 0b00011}},
    {'#', {0b01010, 0b01010, 0b11111, 0b01010, 0b11111, 0b01010, 0b01010}},
    {'&', {0b01100, 0b10010, 0b10100, 0b01000, 0b10101, 0b10010, 0b01101}},
    {'_', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b11111}},
    {'\'', {0b01100, 0b00100, 0b01000, 0b00000, 0b00000, 0b00000, 0b00000}},
    {'?', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b00000, 0b00100}},
};

// A glyph cell is 6 x 9 dots: the glyph, one dot of letter spacing, two of
// line spacing.
enum : unsigned { kCellW = 6, kCellH = 9 };

// Searches the table from the front after folding a to z to capitals. It looks at single bytes, so
// a UTF-8 character of two bytes comes out as two question marks.
static const Glyph &glyphFor(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Glyph &g : kFont)
    if (g.c == c) return g;
  return kFont[sizeof(kFont) / sizeof(kFont[0]) - 1];
}

void CanvasInit(Canvas *canvas, unsigned width, unsigned height) {
  canvas->width = width;
  canvas->height = height;
  // The cast makes the product size_t, not 32-bit unsigned. A 2550 x 3300 page takes 25,245,000
  // bytes.
  canvas->rgb.assign(3 * static_cast<size_t>(width) * height, 255);
}

// Coordinates are signed so that a box may start left of or above the canvas. Such a box is cut to
// its visible part, and one that is empty or wholly outside draws nothing.
void CanvasFill(Canvas *canvas, long x0, long y0, long x1, long y1, Rgb color) {
  x0 = std::max(x0, 0l);
  y0 = std::max(y0, 0l);
  x1 = std::min(x1, static_cast<long>(canvas->width));
  y1 = std::min(y1, static_cast<long>(canvas->height));
  // This must follow the clipping: a box beyond an edge only now shows as x0 >= x1 or y0 >= y1,
  // and the pointer below is valid only for a start inside the canvas.
  if (x0 >= x1 || y0 >= y1) return;
  for (long y = y0; y < y1; y++) {
    // Rows are packed without padding. On a canvas 100 pixels wide, (2, 1) is pixel 102 and starts
    // at byte 306.
    unsigned char *p = canvas->rgb.data() + 3 * (static_cast<size_t>(y) * canvas->width + x0);
    for (long x = x0; x < x1; x++, p += 3) {
      p[0] = color.r;
      p[1] = color.g;
      p[2] = color.b;
    }
  }
}

// Counts whole cells, so the blank dot column after the last letter is included: two characters at
// scale 2 measure 2 * 6 * 2 = 24 pixels.
unsigned TextWidth(const std::string &text, unsigned scale) {
  return static_cast<unsigned>(text.size()) * kCellW * scale;
}

unsigned TextHeight(unsigned scale) {
  return kCellH * scale;
}

// Paints only the set dots, so whatever lies under the text shows between them. Text that runs off
// the canvas is clipped by CanvasFill, yet the returned width still counts all of it.
unsigned CanvasText(Canvas *canvas, long x, long y, unsigned scale, const std::string &text,
                    Rgb color) {
  long cx = x;
  for (char c : text) {
    const Glyph &g = glyphFor(c);
    // 0x10 >> col tests bit 4 for the leftmost column and bit 0 for the rightmost. Each set dot
    // becomes a square of scale x scale pixels: at scale 3, column 2 covers cx + 6 up to, but not
    // including, cx + 9.
    for (unsigned row = 0; row < 7; row++)
      for (unsigned col = 0; col < 5; col++)
        if (g.rows[row] & (0x10 >> col))
          CanvasFill(canvas, cx + col * scale, y + row * scale, cx + (col + 1) * scale,
                     y + (row + 1) * scale, color);
    // A space has no dots but still moves on by a full cell, which keeps the drawn text in step
    // with TextWidth.
    cx += kCellW * scale;
  }
  return TextWidth(text, scale);
}
