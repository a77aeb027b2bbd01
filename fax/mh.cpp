// Modified Huffman coding of fax lines (ITU-T T.4, section 4.1.1): each line
// is a sequence of alternating white and black runs, starting with white,
// each run written as an optional make-up code and a terminating code.
//
// A line is read a byte at a time. Bytes (and 64-bit words) wholly of the
// current run's colour only lengthen the run. Any other byte ends the run
// somewhere inside it and holds at most three kinds of runs: the end of the
// current run, complete runs shorter than 8, and the start of the next run.
// 256-entry tables give, per colour and byte, the pixels that finish the
// current run, the ready-made code words of the complete runs, and the
// length of the run left open (the "prefab codes per byte" of netpbm's
// pbmtog3). Colours index the tables, so that random pixels cost no
// mispredicted branches.
#include "fax/mh.h"

#include <cstring>

#include "fax/t4.h"
#include "platform/safepoint.h"

namespace {

enum : unsigned { kWhite = 0, kBlack = 1 };

struct Code {
  uint32_t value = 0;
  uint32_t length = 0;
};

constexpr Code unpack(const T4Code &c) {
  Code code;
  code.value = static_cast<uint32_t>(c.valueShifted) >> 8;
  code.length = static_cast<uint32_t>(c.lengthLess8 + 8);
  return code;
}

// The T.4 tables, indexed by colour.
struct CodeTables {
  Code terminating[2][64];
  Code makeUp[2][40];
  constexpr CodeTables() : terminating(), makeUp() {
    for (unsigned run = 0; run < 64; run++) {
      terminating[kWhite][run] = unpack(white_table[run]);
      terminating[kBlack][run] = unpack(black_table[run]);
    }
    for (unsigned k = 0; k < 40; k++) {
      makeUp[kWhite][k] = unpack(white_tablee[k]);
      makeUp[kBlack][k] = unpack(black_tablee[k]);
    }
  }
};

constexpr CodeTables kCodes;

// What one byte does to a run of colour c that reaches its first pixel.
struct ByteRuns {
  uint32_t code = 0;      // code words of the complete runs inside the byte
  uint8_t codeLength = 0; // 0 to 27 bits
  uint8_t lead = 0;       // pixels of colour c that end the current run (0 to 7)
  uint8_t trail = 0;      // pixels of the run left open at the byte's end (1 to 8)
};

struct ByteRunTables {
  ByteRuns runs[2][256];
  constexpr ByteRunTables() : runs() {
    for (unsigned c = 0; c < 2; c++) {
      for (unsigned b = 0; b < 256; b++) {
        unsigned pixel[8] = {};
        for (unsigned i = 0; i < 8; i++)
          pixel[i] = (b >> (7 - i)) & 1;
        unsigned lead = 0;
        while (lead < 8 && pixel[lead] == c)
          lead++;
        unsigned trailStart = 8;
        while (trailStart > lead && pixel[trailStart - 1] == pixel[7])
          trailStart--;
        ByteRuns &r = runs[c][b];
        r.lead = static_cast<uint8_t>(lead);
        r.trail = static_cast<uint8_t>(8 - trailStart);
        for (unsigned i = lead; i < trailStart;) {
          unsigned j = i;
          while (j < trailStart && pixel[j] == pixel[i])
            j++;
          const Code &code = kCodes.terminating[pixel[i]][j - i];
          r.code = (r.code << code.length) | code.value;
          r.codeLength = static_cast<uint8_t>(r.codeLength + code.length);
          i = j;
        }
      }
    }
  }
};

constexpr ByteRunTables kByteRuns;

// Output bits not yet in complete bytes: `n` (0 to 7) bits, left-aligned in
// `acc`. Every write stores 8 bytes at `out` and moves on by the bytes
// completed, so code words are merged without a branch per byte; the bytes
// past the last complete one are scratch until overwritten.
struct BitSink {
  unsigned char *start;
  unsigned char *out;
  uint64_t acc;
  unsigned n;
};

inline void storeBigEndian64(unsigned char *p, uint64_t v) {
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
  memcpy(p, &v, sizeof(v));
#else
  for (int i = 0; i < 8; i++)
    p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
#endif
}

// Index of the first byte of a word (as loaded from memory) that is not 0.
inline unsigned firstNonZeroByte(uint64_t word) {
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<unsigned>(__builtin_ctzll(word)) >> 3;
#else
  unsigned char bytes[8];
  memcpy(bytes, &word, sizeof(word));
  unsigned k = 0;
  while (!bytes[k])
    k++;
  return k;
#endif
}

} // namespace

// Merges `length` (1 to 56) bits of `bits` in behind the previous ones, most
// significant bit first.
static inline void WriteMem(BitSink &s, uint64_t bits, unsigned length) {
  s.acc |= (bits << (64 - length)) >> s.n;
  s.n += length;
  storeBigEndian64(s.out, s.acc);
  const unsigned whole = s.n & ~7u;
  s.out += whole >> 3;
  s.acc <<= whole;
  s.n &= 7;
}

static inline void putEOL(BitSink &s) {
  const Code eol = unpack(kT4EndOfLine);
  WriteMem(s, eol.value, eol.length);
}

// Writes the code words of a run of `colour`, followed by `tailLength` more
// bits (0 to 27).
static inline void Encode(BitSink &s, unsigned colour, unsigned run, uint32_t tail,
                          unsigned tailLength) {
  if (run >= 64) {
    // Runs of 2624 pixels or more start with make-up codes of 2560, as
    // T.4 gives with its extended make-up codes; fax lines are never that
    // wide, other widths may be.
    for (; run >= 2624; run -= 2560)
      WriteMem(s, kCodes.makeUp[colour][39].value, kCodes.makeUp[colour][39].length);
    if (run >= 64) {
      const Code &makeUp = kCodes.makeUp[colour][run / 64 - 1];
      WriteMem(s, makeUp.value, makeUp.length);
      run %= 64;
    }
  }
  const Code &code = kCodes.terminating[colour][run];
  WriteMem(s, (static_cast<uint64_t>(code.value) << tailLength) | tail, code.length + tailLength);
}

// Lengthens the run of `colour` over the whole words and bytes of that
// colour from byte `i` on; returns the index of the first other byte.
static inline size_t get_run_length(const unsigned char *line, size_t i, size_t bytes,
                                    unsigned colour, unsigned *run) {
  const uint64_t uniform = 0 - static_cast<uint64_t>(colour); // 0 or all ones
  for (uint64_t word; i + 8 <= bytes; i += 8, *run += 64) {
    memcpy(&word, line + i, sizeof(word));
    if ((word ^= uniform) != 0) {
      const unsigned k = firstNonZeroByte(word);
      *run += 8 * k;
      return i + k;
    }
  }
  for (; i < bytes && line[i] == static_cast<unsigned char>(uniform); i++)
    *run += 8;
  return i;
}

static void encodeLine(BitSink &s, const unsigned char *line, unsigned width) {
  const size_t wholeBytes = width / 8;
  unsigned colour = kWhite, run = 0;
  for (size_t i = 0; i < wholeBytes; i++) {
    // Test the next byte on its own first: where runs are short it is
    // rarely of the run's colour, and the branch lets the next byte start
    // before the run is measured.
    if (line[i] == static_cast<unsigned char>(0 - colour)) {
      i = get_run_length(line, i, wholeBytes, colour, &run);
      if (i == wholeBytes) break;
    }
    const ByteRuns &r = kByteRuns.runs[colour][line[i]];
    Encode(s, colour, run + r.lead, r.code, r.codeLength);
    // The colour of the run left open is that of the byte's last pixel,
    // taken from the byte so that the next look-up need not wait for this one.
    colour = line[i] & 1u;
    run = r.trail;
  }
  // A last partial byte, pixel by pixel.
  for (unsigned x = static_cast<unsigned>(wholeBytes) * 8; x < width; x++) {
    const unsigned pixel = (line[x / 8] >> (7 - x % 8)) & 1;
    if (pixel == colour) {
      run++;
    } else {
      Encode(s, colour, run, 0, 0);
      colour = pixel;
      run = 1;
    }
  }
  Encode(s, colour, run, 0, 0);
}

int RawToG3(int width, int64_t lines, const unsigned char *input, unsigned char *output,
            int64_t *count, int endOfPage) {
  BitSink s{output, output, 0, 0};
  const unsigned w = width > 0 ? static_cast<unsigned>(width) : 0;
  const size_t lineBytes = (w + 7) / 8;
  putEOL(s);
  for (int64_t y = 0; y < lines; y++) {
    encodeLine(s, input + static_cast<size_t>(y) * lineBytes, w);
    putEOL(s);
    SafePoint();
  }
  // Six EOLs in a row end the page (return to control, T.4 4.1.4).
  if (endOfPage)
    for (int i = 0; i < 5; i++)
      putEOL(s);
  // The last byte, padded with zeros, is already stored.
  *count = static_cast<int64_t>(s.out - s.start) + (s.n ? 1 : 0);
  return 1;
}

uint64_t MhMaxCodedSize(int width, uint64_t lines) {
  // No run costs more than 6 bits per pixel (a white run of 1 is 6 bits,
  // every longer run or black run is cheaper per pixel), plus a white run of
  // 0 (8 bits) and an EOL (12 bits) per line, the first EOL and five more;
  // and the 8 bytes that every write stores.
  const uint64_t pixels = width > 0 ? static_cast<uint64_t>(width) : 0;
  const uint64_t bits = 12 + lines * (8 + 6 * pixels + 12) + 5 * 12;
  return (bits + 7) / 8 + 8;
}
