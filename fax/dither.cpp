// Floyd-Steinberg error diffusion, serpentine, in integers.
#include "fax/dither.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Errors are kept in 16ths of a level, so that the four shares (7, 3, 5 and
// 1 sixteenths) add up to the whole error and no tone is lost or gained.
// Each row has one guard cell on each side.
static std::vector<int> gThis, gNext;
static bool gBackward = false;

void DitherStart(size_t width) {
  gThis.assign(width + 2, 0);
  gNext.assign(width + 2, 0);
  gBackward = false;
}

void DitherLine(const unsigned char *gray, size_t width, unsigned char *bits) {
  if (width + 2 > gThis.size()) DitherStart(width);
  memset(bits, 0, (width + 7) / 8);
  int *row = gThis.data() + 1, *next = gNext.data() + 1;
  const long step = gBackward ? -1 : 1;
  long x = gBackward ? static_cast<long>(width) - 1 : 0;
  for (size_t i = 0; i < width; i++, x += step) {
    // Rounded to the nearest level; >> of a negative sum rounds down.
    const int level = gray[x] + ((row[x] + 8) >> 4);
    const bool black = level < 128;
    const int error = black ? level : level - 255;
    if (black) bits[x >> 3] |= static_cast<unsigned char>(0x80 >> (x & 7));
    row[x + step] += 7 * error;
    next[x - step] += 3 * error;
    next[x] += 5 * error;
    next[x + step] += error;
  }
  // What fell on the guard cells leaves the page.
  gThis.swap(gNext);
  std::fill(gNext.begin(), gNext.end(), 0);
  gBackward = !gBackward;
}
