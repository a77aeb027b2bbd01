// An 8-bit RGB canvas in memory (255 is white) with filled rectangles and
// text in a 5x7 bitmap font, for pages the command filter makes itself.
#pragma once

#include <string>
#include <vector>

struct Canvas {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgb; // 3 * width * height bytes, rows top down
};

struct Rgb {
  unsigned char r, g, b;
};

// A white canvas of width x height pixels.
void CanvasInit(Canvas *canvas, unsigned width, unsigned height);

// Fills [x0, x1) x [y0, y1), clipped to the canvas.
void CanvasFill(Canvas *canvas, long x0, long y0, long x1, long y1, Rgb color);

// Width in pixels of `text` at `scale` pixels per font dot.
unsigned TextWidth(const std::string &text, unsigned scale);
// Height of a text line at `scale` (the glyph and the gap below it).
unsigned TextHeight(unsigned scale);

// Draws `text` with its top left corner at (x, y). The font has capitals,
// digits and common punctuation: lower case is drawn as capitals, anything
// else as '?'. Returns the width drawn (TextWidth).
unsigned CanvasText(Canvas *canvas, long x, long y, unsigned scale, const std::string &text,
                    Rgb color);
