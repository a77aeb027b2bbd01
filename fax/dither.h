// Error diffusion for fax pages: the fax line takes only black and white,
// so gray levels become a pattern whose share of black pixels is the level's
// darkness (Floyd-Steinberg weights, serpentine: each line runs the other
// way, so no drift builds up along one direction).
#pragma once

#include <cstddef>

// Starts a new area of lines of `width` pixels: no error carried over.
void DitherStart(size_t width);
// Makes one line of `width` gray pixels (0 black .. 255 white, at most the
// DitherStart width) into one-bit pixels, first pixel in the most
// significant bit of bits[0], 1 black; the bits of the last byte behind the
// last pixel are 0. Pure black and pure white pass unchanged, so text and
// lines stay as sharp as a threshold makes them.
void DitherLine(const unsigned char *gray, size_t width, unsigned char *bits);
