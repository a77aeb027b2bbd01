// Splits a Modified Huffman fax page into pages of fewer lines, so that
// netpbm's g3topbm, which stops at 14,400 lines without a word, decodes a
// taller page in full. T.4 makes each line end with an EOL (eleven or more
// zero bits and a one) that no run code can contain, so lines are found by
// their EOLs without decoding them, and each piece is an EOL, its lines
// with their EOLs and the five EOLs that end a page (RTC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct G3Pieces {
  std::vector<std::string> data; // each piece, padded with zero bits to a byte
  std::vector<unsigned> lines;   // its lines
  uint64_t total = 0;            // lines of the page
};

// False when the data is not EOL, lines each followed by an EOL, then an
// empty line (the RTC): the page is then left to the decoder as it is.
inline bool SplitG3(const unsigned char *g3, size_t n, unsigned most, G3Pieces *out) {
  *out = G3Pieces{};
  auto bit = [g3](uint64_t i) { return (g3[i >> 3] >> (7 - (i & 7))) & 1; };
  // The bit behind each EOL's one.
  std::vector<uint64_t> ends;
  unsigned zeros = 0;
  bool rtc = false;
  for (uint64_t i = 0; i < 8ull * n && !rtc; i++) {
    if (!bit(i)) {
      zeros++;
      continue;
    }
    if (zeros >= 11) {
      // Two EOLs in a row: the page ends.
      if (!ends.empty() && i + 1 - 12 == ends.back()) rtc = true;
      ends.push_back(i + 1);
    }
    zeros = 0;
  }
  if (!rtc || ends.size() < 2) return false;
  const size_t lines = ends.size() - 2; // the first EOL, the RTC's first EOL
  std::string piece;
  unsigned pieceLines = 0;
  unsigned char acc = 0;
  unsigned filled = 0;
  auto put = [&](unsigned b) {
    acc = static_cast<unsigned char>(acc | (b << (7 - filled)));
    if (++filled == 8) {
      piece += static_cast<char>(acc);
      acc = 0;
      filled = 0;
    }
  };
  auto eol = [&] {
    for (int k = 0; k < 11; k++)
      put(0);
    put(1);
  };
  auto close = [&] {
    for (int k = 0; k < 5; k++)
      eol();
    if (filled) piece += static_cast<char>(acc);
    out->data.push_back(piece);
    out->lines.push_back(pieceLines);
    piece.clear();
    acc = 0;
    filled = 0;
    pieceLines = 0;
  };
  for (size_t k = 0; k < lines; k++) {
    if (pieceLines == 0) eol();
    // Line k: behind EOL k up to the 12 bits of EOL k + 1.
    for (uint64_t i = ends[k]; i + 12 < ends[k + 1]; i++)
      put(bit(i));
    eol();
    pieceLines++;
    if (pieceLines == most) close();
  }
  if (pieceLines || out->data.empty()) close();
  out->total = lines;
  return true;
}
