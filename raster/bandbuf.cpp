#include "raster/bandbuf.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "platform/outstream.h"

static unsigned char *gPlanes = nullptr;
static size_t gPlanesSize = 0;
static size_t gMappedBytes = 0; // size of gPlanes' mapping; 0 when it came from calloc

// A released mapping, kept for the next band: pages of one job are mostly
// of one size, and clearing a fresh mapping costs more than encoding it.
static unsigned char *gSpare = nullptr;
static size_t gSpareSize = 0; // bytes mapped, or allocated when gSpareHeap
static bool gSpareHeap = false;
static size_t gHeapBytes = 0; // size of gPlanes' allocation when it came from the heap

// A page buffer runs to a hundred megabytes: map it with transparent huge
// pages so that filling it costs a few hundred page faults, not tens of
// thousands. Fresh anonymous memory is zero, as the buffer must be.
enum : size_t { kHugePage = 2u << 20 };

static size_t mappedSize(size_t size) {
  return (size + kHugePage - 1) / kHugePage * kHugePage;
}

static void dropSpare() {
  if (gSpare && gSpareHeap)
    free(gSpare);
  else if (gSpare)
    munmap(gSpare, gSpareSize);
  gSpare = nullptr;
  gSpareSize = 0;
  gSpareHeap = false;
}

// Returns size bytes whose first `filled` bytes the caller overwrites and
// whose rest is zero; *mappedBytes is the size of the mapping, or 0 (then
// gHeapBytes is the size of the heap block).
static void *allocate(size_t size, size_t filled, size_t *mappedBytes) {
  *mappedBytes = 0;
  gHeapBytes = 0;
  // Small buffers (fax pages) are kept as well: a fresh calloc of a few
  // hundred KB is a fresh mapping, faulted in and cleared for every page.
  if (gSpare && gSpareSize >= size && (!gSpareHeap || size < kHugePage)) {
    void *p = gSpare;
    if (gSpareHeap)
      gHeapBytes = gSpareSize;
    else
      *mappedBytes = gSpareSize;
    gSpare = nullptr;
    gSpareSize = 0;
    gSpareHeap = false;
    memset(static_cast<unsigned char *>(p) + filled, 0, size - filled);
    return p;
  }
  dropSpare();
  if (size < kHugePage) {
    void *p = malloc(size);
    if (p) {
      memset(static_cast<unsigned char *>(p) + filled, 0, size - filled);
      gHeapBytes = size;
    }
    return p;
  }
  size_t rounded = mappedSize(size);
  void *p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, rounded, MADV_HUGEPAGE);
  *mappedBytes = rounded;
  return p;
}

unsigned char *Planes() {
  return gPlanes;
}
size_t PlanesSize() {
  return gPlanesSize;
}

short CreateBandBuf(unsigned long bytesPerLine, short lines) {
  return CreateBandBufToFill(bytesPerLine, lines, 0);
}

short CreateBandBufToFill(unsigned long bytesPerLine, short lines, short filledLines) {
  if (bytesPerLine == 0) {
    fputs("Invalid Parameter(s).\n", stderr);
    return 1;
  }
  DestroyBandBuf();
  // A negative count (widened with its sign) can never be allocated.
  int64_t count = static_cast<int64_t>(lines);
  void *p = nullptr;
  size_t mappedBytes = 0;
  size_t size = 0;
  if (count > 0 && !__builtin_mul_overflow(static_cast<size_t>(count), bytesPerLine, &size))
    p = allocate(size, filledLines > 0 && filledLines <= count ? filledLines * bytesPerLine : 0,
                 &mappedBytes);
  if (!p) {
    fputs("ERROR: Insufficient memory!\n", stderr);
    return 1;
  }
  gPlanes = static_cast<unsigned char *>(p);
  gPlanesSize = size;
  gMappedBytes = mappedBytes;
  return 0;
}

void DestroyBandBuf() {
  if (gMappedBytes || gHeapBytes) {
    dropSpare();
    gSpare = gPlanes;
    gSpareSize = gMappedBytes ? gMappedBytes : gHeapBytes;
    gSpareHeap = gMappedBytes == 0;
  } else {
    free(gPlanes);
  }
  gPlanes = nullptr;
  gPlanesSize = 0;
  gMappedBytes = 0;
  gHeapBytes = 0;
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

static_assert(sizeof(cups_cspace_t) == sizeof(unsigned) &&
                  sizeof(cups_order_t) == sizeof(unsigned) &&
                  sizeof(cups_bool_t) == sizeof(unsigned),
              "raster header enums are 32-bit fields");

unsigned RasterColorSpace(const cups_page_header2_t *header) {
  unsigned value;
  memcpy(&value, &header->cupsColorSpace, sizeof(value));
  return value;
}

unsigned RasterColorOrder(const cups_page_header2_t *header) {
  unsigned value;
  memcpy(&value, &header->cupsColorOrder, sizeof(value));
  return value;
}

unsigned RasterDuplex(const cups_page_header2_t *header) {
  unsigned value;
  memcpy(&value, &header->Duplex, sizeof(value));
  return value;
}
