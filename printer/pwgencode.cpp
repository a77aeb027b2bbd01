// PWG Raster line records (PWG 5102.4): a line-repeat byte, then groups of
// repeated or literal pixels.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/outstream.h"
#include "platform/safepoint.h"
#include "printer/layout.h"
#include "printer/printer.h"
#include "printer/pwg.h"
#include "raster/bandbuf.h"

size_t PwgMaxRecordSize(size_t pixels, unsigned bytesPerPixel) {
  // No two single-pixel groups follow each other except at the line's end,
  // so one count byte per pixel is a safe upper bound.
  return 1 + pixels * (1 + static_cast<size_t>(bytesPerPixel));
}

template <unsigned BPP> static inline bool same(const unsigned char *a, const unsigned char *b) {
  if (BPP == 1) return *a == *b;
  return memcmp(a, b, BPP) == 0;
}

template <unsigned BPP> static inline void copyPixel(unsigned char *dst, const unsigned char *src) {
  if (BPP == 1)
    *dst = *src;
  else
    memcpy(dst, src, BPP);
}

#if defined(__SSE2__)
// Whole-vector scans: 16 mono pixels or 5 colour pixels per compare. Each
// load stays inside the line (the callers check the room left).

// Bit t set when pixel t of the 16-byte block `eq` (a byte-equality mask)
// is wholly equal.
static inline unsigned pixelsEqual3(unsigned eq) {
  return eq & (eq >> 1) & (eq >> 2) & 0x1249u;
}

// Byte-equality mask of 48 bytes (16 colour pixels) from three compares.
static inline uint64_t eqMask48(__m128i a0, __m128i a1, __m128i a2, __m128i b0, __m128i b1,
                                __m128i b2) {
  return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0)))) |
         static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1))))
             << 16 |
         static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a2, b2))))
             << 32;
}

// Bit 3t set when colour pixel t of a 48-byte mask is wholly equal.
static inline uint64_t pixelsEqual3x16(uint64_t eq) {
  return eq & (eq >> 1) & (eq >> 2) & 0x249249249249ull;
}

static inline __m128i load16(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Pixels from j on that differ from their successor, up to `limit` (a count
// relative to j), stopping at the first pixel equal to its successor.
template <unsigned BPP>
static inline size_t scanLiteral(const unsigned char *line, size_t j, size_t n, size_t limit) {
  size_t t = 0;
  if (BPP == 1) {
    while (t + 16 <= limit && j + t + 17 <= n) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + j + t));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + j + t + 1));
      unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
      if (eq) return t + static_cast<size_t>(__builtin_ctz(eq));
      t += 16;
    }
  } else if (BPP == 3) {
    // 16 pixels a step where the literal is long (photographs), then 5.
    while (t + 16 <= limit && j + t + 17 <= n) {
      const unsigned char *p = line + 3 * (j + t);
      uint64_t e = pixelsEqual3x16(eqMask48(load16(p), load16(p + 16), load16(p + 32),
                                            load16(p + 3), load16(p + 19), load16(p + 35)));
      if (e) return t + static_cast<size_t>(__builtin_ctzll(e)) / 3;
      t += 16;
    }
    while (t + 5 <= limit && j + t + 7 <= n) {
      const unsigned char *p = line + 3 * (j + t);
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 3));
      unsigned e = pixelsEqual3(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))));
      if (e) return t + static_cast<size_t>(__builtin_ctz(e)) / 3;
      t += 5;
    }
  }
  while (t < limit && j + t + 1 < n && !same<BPP>(line + (j + t) * BPP, line + (j + t + 1) * BPP))
    t++;
  return t;
}

// Length of the run of pixel k, at most `limit` pixels; pixels k and k+1
// are known to be equal.
template <unsigned BPP>
static inline size_t scanRun(const unsigned char *line, size_t k, size_t n, size_t limit) {
  const unsigned char *p = line + k * BPP;
  size_t run = 2;
  if (BPP == 1) {
    __m128i v = _mm_set1_epi8(static_cast<char>(*p));
    while (run + 16 <= limit) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + run));
      unsigned ne = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, b))) & 0xFFFFu;
      if (ne) return run + static_cast<size_t>(__builtin_ctz(ne));
      run += 16;
    }
  } else if (BPP == 3) {
    unsigned char pattern[48];
    for (int i = 0; i < 16; i++)
      memcpy(pattern + 3 * i, p, 3);
    __m128i v = load16(pattern), v1 = load16(pattern + 16), v2 = load16(pattern + 32);
    // 16 pixels a step along long runs (white paper), then 5.
    while (run + 16 <= limit && k + run + 16 <= n) {
      const unsigned char *q = p + 3 * run;
      uint64_t e = pixelsEqual3x16(eqMask48(v, v1, v2, load16(q), load16(q + 16), load16(q + 32)));
      if (e != 0x249249249249ull)
        return run + static_cast<size_t>(__builtin_ctzll(~e & 0x249249249249ull)) / 3;
      run += 16;
    }
    while (run + 5 <= limit && k + run + 6 <= n) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 3 * run));
      unsigned e = pixelsEqual3(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, b))));
      if (e != 0x1249u) return run + static_cast<size_t>(__builtin_ctz(~e & 0x1249u)) / 3;
      run += 5;
    }
  }
  while (run < limit && same<BPP>(p, p + run * BPP))
    run++;
  return run;
}
#else
template <unsigned BPP>
static inline size_t scanLiteral(const unsigned char *line, size_t j, size_t n, size_t limit) {
  size_t t = 0;
  while (t < limit && j + t + 1 < n && !same<BPP>(line + (j + t) * BPP, line + (j + t + 1) * BPP))
    t++;
  return t;
}

template <unsigned BPP>
static inline size_t scanRun(const unsigned char *line, size_t k, size_t, size_t limit) {
  const unsigned char *p = line + k * BPP;
  size_t run = 2;
  while (run < limit && same<BPP>(p, p + run * BPP))
    run++;
  return run;
}
#endif

// Literals of noisy gray photographs are a few pixels long: one vector
// store where both the line and the record have room for it is cheaper
// than a call to memcpy.
static inline void copyLiteral(unsigned char *o, const unsigned char *p, size_t bytes,
                               const unsigned char *outEnd, const unsigned char *lineEnd) {
#if defined(__SSE2__)
  if (bytes <= 16 && o + 16 <= outEnd && p + 16 <= lineEnd) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    return;
  }
#else
  (void)outEnd;
  (void)lineEnd;
#endif
  memcpy(o, p, bytes);
}

// The encoder's fixed choices: a lone pixel is a repeat of one; two equal
// neighbours always end a literal; runs and literals hold at most 128
// pixels; the last pixel joins a literal that has room for it.
template <unsigned BPP>
static size_t encodeLine(const unsigned char *line, size_t n, unsigned char repeat,
                         unsigned char *out) {
  unsigned char *o = out;
  const unsigned char *const outEnd = out + PwgMaxRecordSize(n, BPP);
  const unsigned char *const lineEnd = line + n * BPP;
  *o++ = repeat;
  size_t k = 0;
  while (k < n) {
    const unsigned char *p = line + k * BPP;
    if (k + 1 == n) {
      *o++ = 0;
      copyPixel<BPP>(o, p);
      o += BPP;
      break;
    }
    if (same<BPP>(p, p + BPP)) {
      size_t run = scanRun<BPP>(line, k, n, n - k < 128 ? n - k : 128);
      *o++ = static_cast<unsigned char>(run - 1);
      copyPixel<BPP>(o, p);
      o += BPP;
      k += run;
      continue;
    }
    // Pixel k differs from k+1. Take the pixels after it that differ from
    // their successors, up to 128 in all; the line's last pixel, which has
    // no successor, joins when there is room.
    size_t count = 1 + scanLiteral<BPP>(line, k + 1, n, 127);
    if (count < 128 && k + count + 1 == n) count++;
    if (count == 1) {
      *o++ = 0;
      copyPixel<BPP>(o, p);
      o += BPP;
    } else {
      *o++ = static_cast<unsigned char>(257 - count);
      copyLiteral(o, p, count * BPP, outEnd, lineEnd);
      o += count * BPP;
    }
    k += count;
  }
  return static_cast<size_t>(o - out);
}

size_t PwgEncodeLine(const unsigned char *line, size_t pixels, unsigned bpp, unsigned char repeat,
                     unsigned char *out) {
  if (pixels == 0) {
    out[0] = repeat;
    return 1;
  }
  switch (bpp) {
  case 1:
    return encodeLine<1>(line, pixels, repeat, out);
  case 3:
    return encodeLine<3>(line, pixels, repeat, out);
  default:
    return 0; // print jobs carry sGray or sRGB pixels only
  }
}

void ConvertLine(const unsigned char *in, unsigned char *out, unsigned pixels,
                 PixelConversion conversion) {
  switch (conversion) {
  case PixelConversion::None:
    break;
  case PixelConversion::GrayToRGB:
    for (unsigned i = 0; i < pixels; i++)
      out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = in[i];
    break;
  case PixelConversion::BlackToRGB:
    for (unsigned i = 0; i < pixels; i++)
      out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = static_cast<unsigned char>(255 - in[i]);
    break;
  case PixelConversion::BlackToGray:
    for (unsigned i = 0; i < pixels; i++)
      out[i] = static_cast<unsigned char>(255 - in[i]);
    break;
  case PixelConversion::RGBToGray:
    // ITU-R BT.601 luma weights (0.299, 0.587, 0.114) in 16-bit fixed point.
    for (unsigned i = 0; i < pixels; i++) {
      const unsigned char *p = in + 3 * i;
      out[i] =
          static_cast<unsigned char>((19595u * p[0] + 38470u * p[1] + 7471u * p[2] + 32768) >> 16);
    }
    break;
  }
}

bool PwgWriteRecord(const unsigned char *line, size_t pixels, unsigned bpp, unsigned char repeat) {
  // Kept for the page's lines: a record too large for the writer's block
  // is encoded here first.
  static std::vector<unsigned char> scratch;
  size_t max = PwgMaxRecordSize(pixels, bpp);
  if (max <= OutMaxReserve()) {
    unsigned char *out = OutReserve(max);
    if (!out) return false;
    OutCommit(PwgEncodeLine(line, pixels, bpp, repeat, out));
    return true;
  }
  if (scratch.size() < max) scratch.resize(max);
  size_t len = PwgEncodeLine(line, pixels, bpp, repeat, scratch.data());
  return OutWrite(scratch.data(), len) == static_cast<long>(len);
}

static bool emitRecord(const unsigned char *line, const PageLayout &layout, unsigned char repeat) {
  return PwgWriteRecord(line, layout.pixels, layout.out.bytesPerPixel, repeat);
}

short MSendBandData(cups_page_header2_t *header, JobData *) {
  PageLayout layout;
  if (!ResolvePageLayout(header, &layout)) return 1;
  const size_t inBpl = header->cupsBytesPerLine;
  if (inBpl == 0 || !Planes()) return 0;
  size_t lines = header->cupsHeight;
  if (lines > PlanesSize() / inBpl) lines = PlanesSize() / inBpl; // never past the band
  const size_t outBpl = static_cast<size_t>(layout.pixels) * layout.out.bytesPerPixel;

  std::vector<unsigned char> converted;
  if (layout.conversion != PixelConversion::None) {
    try {
      converted.resize(2 * outBpl);
    } catch (const std::bad_alloc &) {
      fputs("ERROR: Insufficient memory!\n", stderr);
      return 1;
    }
  }

  // Equal raw lines encode equally, so repeats are found with memcmp on the
  // lines themselves and each distinct line is encoded once.
  const unsigned char *pending = nullptr;
  unsigned repeat = 0;
  for (size_t y = 0; y < lines; y++) {
    SafePoint();
    const unsigned char *line = Planes() + y * inBpl;
    if (layout.conversion != PixelConversion::None) {
      // Two line buffers: never overwrite the pending line.
      unsigned char *dst = converted.data();
      if (pending == dst) dst += outBpl;
      ConvertLine(line, dst, layout.pixels, layout.conversion);
      line = dst;
    }
    if (pending && repeat < 255 && memcmp(line, pending, outBpl) == 0) {
      repeat++;
      continue;
    }
    if (pending && !emitRecord(pending, layout, static_cast<unsigned char>(repeat))) return 0;
    pending = line;
    repeat = 0;
  }
  if (pending) emitRecord(pending, layout, static_cast<unsigned char>(repeat));
  return 0;
}
