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
// Whole-vector compares for the line masks below.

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

// The encoder works from a mask of the line: bit i set when pixel i equals
// pixel i+1 (64 pixels a word; bits from the line's last pixel on clear).
// Groups are then stretches of set bits (runs) and of clear bits
// (literals), found a word at a time, so that the cost follows the number
// of groups rather than of pixels, with few hard-to-predict branches.
static std::vector<uint64_t> gMask;

// Bits 0, 3, 6, .. 45 of x moved to bits 0 .. 15.
static inline uint64_t compactEveryThird(uint64_t x) {
  x &= 0x249249249249ull;
  x = (x ^ (x >> 2)) & 0x10c30c30c30c30c3ull;
  x = (x ^ (x >> 4)) & 0x100f00f00f00f00full;
  x = (x ^ (x >> 8)) & 0x1f0000ff0000ffull;
  x = (x ^ (x >> 16)) & 0x1f00000000ffffull;
  return x & 0xffffu;
}

template <unsigned BPP> static void buildMask(const unsigned char *line, size_t n, uint64_t *mask) {
  const size_t words = (n + 63) / 64;
  size_t i = 0; // pixels done
#if defined(__SSE2__)
  // 16 pixels a step; each load stays inside the line (pixels i .. i+16).
  for (; i + 17 <= n; i += 16) {
    const unsigned char *p = line + BPP * i;
    uint64_t bits;
    if (BPP == 3) {
      const uint64_t eq = eqMask48(load16(p), load16(p + 16), load16(p + 32), load16(p + 3),
                                   load16(p + 19), load16(p + 35));
      // Blank paper: 16 equal pixels need no sorting of bits.
      bits = eq == 0xFFFFFFFFFFFFull ? 0xFFFFu : compactEveryThird(pixelsEqual3x16(eq));
    } else
      bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), load16(p + 1))));
    if (i % 64 == 0) mask[i / 64] = 0;
    mask[i / 64] |= bits << (i % 64);
  }
#endif
  for (; i < 64 * words; i++) {
    if (i % 64 == 0) mask[i / 64] = 0;
    if (i + 1 < n && same<BPP>(line + i * BPP, line + (i + 1) * BPP))
      mask[i / 64] |= uint64_t{1} << (i % 64);
  }
}

// Consecutive pixels from k whose mask bit is set (onesFrom) or clear
// (zerosFrom), counted up to `limit` or a little past it. Bits shifted in
// at a word's top read as more of the same, so each word costs one test.
static inline size_t onesFrom(const uint64_t *mask, size_t words, size_t k, size_t limit) {
  size_t w = k / 64, count = 0;
  unsigned b = static_cast<unsigned>(k % 64);
  for (;;) {
    const uint64_t x = ~mask[w] >> b;
    if (x) return count + static_cast<size_t>(__builtin_ctzll(x));
    count += 64 - b;
    if (count >= limit || ++w >= words) return count;
    b = 0;
  }
}

static inline size_t zerosFrom(const uint64_t *mask, size_t words, size_t k, size_t limit) {
  size_t w = k / 64, count = 0;
  unsigned b = static_cast<unsigned>(k % 64);
  for (;;) {
    const uint64_t x = mask[w] >> b;
    if (x) return count + static_cast<size_t>(__builtin_ctzll(x));
    count += 64 - b;
    if (count >= limit || ++w >= words) return count;
    b = 0;
  }
}

// The encoder's fixed choices: a lone pixel is a repeat of one; two equal
// neighbours always end a literal; runs and literals hold at most 128
// pixels; the last pixel joins a literal that has room for it.
template <unsigned BPP>
static size_t encodeLine(const unsigned char *line, size_t n, unsigned char repeat,
                         unsigned char *out) {
  const size_t words = (n + 63) / 64;
  if (gMask.size() < words) gMask.resize(words);
  uint64_t *mask = gMask.data();
  buildMask<BPP>(line, n, mask);
  unsigned char *o = out;
  const unsigned char *const outEnd = out + PwgMaxRecordSize(n, BPP);
  const unsigned char *const lineEnd = line + n * BPP;
  *o++ = repeat;
  size_t k = 0;
#if defined(__SSE2__)
  // Far from the line's end no group can reach its last pixel and every
  // wide copy below stays inside the line and the record (the record has
  // room for 1 + BPP bytes per pixel left). The group's kind, length and
  // count byte are computed without branches, and one wide copy serves a
  // run's pixel and a short literal alike; only literals longer than the
  // copy, and stretches of 64 pixels or more, take a branch.
  constexpr size_t kWide = 16 * BPP;
  while (k + 130 <= n) {
    const unsigned char *p = line + k * BPP;
    const unsigned b = static_cast<unsigned>(k % 64);
    const uint64_t *m = mask + k / 64;
    const uint64_t bits = b ? (m[0] >> b) | (m[1] << (64 - b)) : m[0];
    const bool run = bits & 1;
    const uint64_t stop = run ? ~bits : bits;
    if (stop == 0) break; // 64 pixels or more of one kind: the general loop
    const size_t len = static_cast<size_t>(__builtin_ctzll(stop));
    // A run of len+1 equal pixels; a literal of len pixels (a literal of
    // one is written as a run of one).
    const size_t count = run ? len + 1 : len;
    const size_t copied = run ? 1 : count;
    *o = static_cast<unsigned char>(copied == 1 ? count - 1 : 257 - count);
    for (size_t i = 0; i < kWide; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 1 + i), load16(p + i));
    if (copied * BPP > kWide) memcpy(o + 1, p, copied * BPP);
    o += 1 + copied * BPP;
    k += count;
  }
#endif
  while (k + 1 < n) {
    const unsigned char *p = line + k * BPP;
    if ((mask[k / 64] >> (k % 64)) & 1) {
      // Pixels k .. k+m are equal: a run of m+1.
      size_t run = onesFrom(mask, words, k, 127);
      run = run < 127 ? run + 1 : 128;
      *o++ = static_cast<unsigned char>(run - 1);
      copyPixel<BPP>(o, p);
      o += BPP;
      k += run;
      continue;
    }
    // Pixel k differs from k+1: the literal takes every pixel up to the
    // next one that equals its successor, without the line's last pixel
    // (which has no successor), at most 128.
    size_t count = zerosFrom(mask, words, k, 128);
    if (count > 128) count = 128;
    if (count > n - 1 - k) count = n - 1 - k;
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
  if (k + 1 == n) {
    *o++ = 0;
    copyPixel<BPP>(o, line + k * BPP);
    o += BPP;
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
  case PixelConversion::Bit1BlackToGray:
  case PixelConversion::Bit1WhiteToGray:
  case PixelConversion::Bit1BlackToRGB:
  case PixelConversion::Bit1WhiteToRGB: {
    const bool black = conversion == PixelConversion::Bit1BlackToGray ||
                       conversion == PixelConversion::Bit1BlackToRGB;
    const unsigned char set = black ? 0 : 255;
    const unsigned char clear = black ? 255 : 0;
    const bool rgb = conversion == PixelConversion::Bit1BlackToRGB ||
                     conversion == PixelConversion::Bit1WhiteToRGB;
    for (unsigned i = 0; i < pixels; i++) {
      const unsigned char v = (in[i >> 3] >> (7 - (i & 7))) & 1 ? set : clear;
      if (rgb)
        out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = v;
      else
        out[i] = v;
    }
    break;
  }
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
    if (pending && !emitRecord(pending, layout, static_cast<unsigned char>(repeat))) return 1;
    pending = line;
    repeat = 0;
  }
  if (pending && !emitRecord(pending, layout, static_cast<unsigned char>(repeat))) return 1;
  return 0;
}
