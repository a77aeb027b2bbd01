#include "raster/bandbuf.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/outstream.h"

static unsigned char *gPlanes = nullptr;
static size_t gPlanesSize = 0;

unsigned char *Planes() {
  return gPlanes;
}
size_t PlanesSize() {
  return gPlanesSize;
}

short CreateBandBuf(unsigned long bytesPerLine, short lines) {
  if (bytesPerLine == 0) {
    fputs("Invalid Parameter(s).\n", stderr);
    return 1;
  }
  DestroyBandBuf();
  // A negative count (widened with its sign) can never be allocated.
  int64_t count = static_cast<int64_t>(lines);
  void *p = nullptr;
  if (count > 0) p = calloc(static_cast<size_t>(count), bytesPerLine);
  if (!p) {
    fputs("ERROR: Insufficient memory!\n", stderr);
    return 1;
  }
  gPlanes = static_cast<unsigned char *>(p);
  gPlanesSize = static_cast<size_t>(count) * bytesPerLine;
  return 0;
}

void DestroyBandBuf() {
  free(gPlanes);
  gPlanes = nullptr;
  gPlanesSize = 0;
}

void sendNULLData() {
  static const unsigned char zeros[16384] = {};
  OutWrite(zeros, sizeof(zeros));
}

void copyData(const unsigned char *src, unsigned char *dst, short count) {
  if (count > 0) memcpy(dst, src, static_cast<size_t>(count));
}

short NumericLength(long value) {
  short n = 1;
  // Work on the magnitude without negating (LONG_MIN has no positive twin).
  if (value < 0) n++;
  while (value / 10 != 0) {
    value /= 10;
    n++;
  }
  return n;
}
