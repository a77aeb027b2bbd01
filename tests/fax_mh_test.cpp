// Modified Huffman coder: small golden pages, every run length against the
// code tables of ITU-T T.4, and the room that the worst page needs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fax/mh.h"
#include "platform/safepoint.h"

namespace {

// ITU-T T.4 Table 2 (terminating codes) and Table 3 (make-up codes), as the
// Recommendation prints them.
const char *const kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};

// Indexed by the run length itself, like the white table. Entry 0 is a real code word: a black run
// that is a multiple of 64 ends with it, so runBits appends a terminating code in every case.
const char *const kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};

// 64 to 1728 by 64.
const char *const kWhiteMakeUp[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};

// Entry i stands for 64 * (i + 1) pixels, which is why runBits looks up k - 1; a black run of 128
// takes entry 1, 000011001000.
const char *const kBlackMakeUp[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101"};

// 1792 to 2560 by 64, both colours.
const char *const kExtendedMakeUp[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111"};

// It may start in the middle of a byte; pageBits pads the page as a whole, not the single EOL.
const std::string kEol = "000000000001";

// The T.4 code words of one run (make-up code, then terminating code).
std::string runBits(bool black, unsigned run) {
  // Holds for runs up to 2623 (40 * 64 + 63); a longer one would index past kExtendedMakeUp. For
  // 1694, k is 26 and rest 30, so make-up entry 25 is followed by terminating entry 30. For 1792,
  // k is 28, the first entry of the shared table.
  const unsigned k = run / 64, rest = run - 64 * k;
  std::string bits = k == 0    ? ""
                     : k <= 27 ? (black ? kBlackMakeUp : kWhiteMakeUp)[k - 1]
                               : kExtendedMakeUp[k - 28];
  const char *const *terminating = black ? kBlackTerminating : kWhiteTerminating;
  return bits + terminating[rest];
}

// A coded page's bits (MSB first) as '0'/'1' text.
std::string toBits(const std::vector<unsigned char> &bytes, size_t count) {
  // count must not exceed bytes.size(). A count of -1 cast to size_t would run far past the end,
  // so the tests check the count before they call this.
  std::string bits;
  for (size_t i = 0; i < count; i++)
    for (int b = 7; b >= 0; b--)
      bits += (bytes[i] >> b) & 1 ? '1' : '0';
  return bits;
}

// count stays at -1 unless the coder stores a size, so an untouched count cannot pass for an empty
// result. bytes keeps the full room and the guard; only its first count bytes are code.
struct Coded {
  std::vector<unsigned char> bytes;
  int64_t count = -1;
};

// Codes a page into a buffer of exactly MhMaxCodedSize bytes followed by a
// guard area of 64 bytes, all preset to 0xEE.
Coded code(int width, const std::vector<unsigned char> &page, int endOfPage = 1) {
  // The page must hold whole lines, since the division below drops a remainder; an empty page
  // gives 0 lines.
  const size_t lineBytes = (width + 7) / 8;
  const int64_t lines = static_cast<int64_t>(page.size() / lineBytes);
  Coded c;
  c.bytes.assign(MhMaxCodedSize(width, lines) + 64, 0xEE);
  // Non-fatal checks are used because the ASSERT forms need a function that returns void. The
  // caller gets the result even after a failure here.
  EXPECT_EQ(1, RawToG3(width, lines, page.data(), c.bytes.data(), &c.count, endOfPage));
  for (size_t i = MhMaxCodedSize(width, lines); i < c.bytes.size(); i++)
    if (c.bytes[i] != 0xEE) {
      ADD_FAILURE() << "written past its room, at byte " << i;
      break;
    }
  return c;
}

// Expected bits of a page given as the runs of each line (white first),
// padded with zeros to whole bytes.
std::string pageBits(const std::vector<std::vector<unsigned>> &lines, int endOfPage = 1) {
  // One EOL opens the page and one closes each line, so the five added at the end of the page make
  // six in a row. An all-white line of 1728 without those five takes 12 + 17 + 12 = 41 bits,
  // padded to 48, or 6 bytes.
  std::string bits = kEol;
  for (const auto &runs : lines) {
    // Colours alternate strictly from white, so a line that starts black must be given a leading
    // run of 0, or its runs would be looked up in the wrong tables.
    bool black = false;
    for (unsigned run : runs) {
      bits += runBits(black, run);
      black = !black;
    }
    bits += kEol;
  }
  if (endOfPage)
    for (int i = 0; i < 5; i++)
      bits += kEol;
  while (bits.size() % 8)
    bits += '0';
  return bits;
}

// Keys are byte offsets from 0 to 215 and a set bit is a black pixel, the high bit leftmost; bytes
// not named stay white.
std::vector<unsigned char> line1728(std::map<size_t, unsigned char> bytes) {
  std::vector<unsigned char> line(216, 0);
  for (const auto &kv : bytes)
    line[kv.first] = kv.second;
  return line;
}

TEST(FaxCoder, AllWhiteLineIsTheThirteenBytesOfT4) {
  // The line is 9 bits for 1728 and 8 for the terminating 0. With the opening EOL and the six at
  // the end that is 12 + 17 + 72 = 101 bits, padded to 104.
  Coded c = code(1728, line1728({}));
  const std::vector<unsigned char> expected = {0x00, 0x14, 0xD9, 0xA8, 0x00, 0x80, 0x08,
                                               0x00, 0x80, 0x08, 0x00, 0x80, 0x08};
  ASSERT_EQ(13, c.count);
  EXPECT_EQ(expected, std::vector<unsigned char>(c.bytes.begin(), c.bytes.begin() + 13));
}

TEST(FaxCoder, EmptyPageIsSixEols) {
  Coded c = code(1728, {});
  const std::vector<unsigned char> expected = {0x00, 0x10, 0x01, 0x00, 0x10,
                                               0x01, 0x00, 0x10, 0x01};
  ASSERT_EQ(9, c.count);
  EXPECT_EQ(expected, std::vector<unsigned char>(c.bytes.begin(), c.bytes.begin() + 9));
}

// line and runs describe the same pixels independently, so the runs must add up to 1728.
struct LineCase {
  const char *edge;
  std::vector<unsigned char> line; // 1728 pixels
  std::vector<unsigned> runs;      // white first
  int endOfPage;
};

TEST(FaxCoder, GoldenLines) {
  // For the byte boundary case, byte 3 = 0x03 leaves 24 + 6 = 30 white pixels, then its two low
  // bits and the two high bits of byte 4 make 4 black, and 1728 - 34 = 1694 white remain.
  const LineCase cases[] = {
      {"starts with 8 black pixels: white run 0 first", line1728({{0, 0xFF}}), {0, 8, 1720}, 1},
      {"mixed last byte 0x0F: final black run of 4", line1728({{215, 0x0F}}), {1724, 4}, 1},
      {"last pixel alone black", line1728({{215, 0x01}}), {1727, 1}, 1},
      {"black across a byte boundary", line1728({{3, 0x03}, {4, 0xC0}}), {30, 4, 1694}, 1},
      {"run of exactly 64: make-up code and terminating 0",
       line1728({{8, 0xFF},
                 {9, 0xFF},
                 {10, 0xFF},
                 {11, 0xFF},
                 {12, 0xFF},
                 {13, 0xFF},
                 {14, 0xFF},
                 {15, 0xFF}}),
       {64, 64, 1600},
       1},
      {"no end-of-page sequence: one EOL after the line", line1728({}), {1728}, 0},
      {"all black", std::vector<unsigned char>(216, 0xFF), {0, 1728}, 1},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.edge);
    Coded coded = code(1728, c.line, c.endOfPage);
    std::string expected = pageBits({c.runs}, c.endOfPage);
    // Fatal, so that toBits below never runs with a wrong count.
    ASSERT_EQ(static_cast<int64_t>(expected.size() / 8), coded.count);
    EXPECT_EQ(expected, toBits(coded.bytes, static_cast<size_t>(coded.count)));
  }
}

// Every run length a fax line can hold, of both colours, at every bit
// offset: lines of one run followed by a run of the other colour.
TEST(FaxCoder, EveryRunLengthUsesItsT4CodeWords) {
  const int width = 2432;
  int mismatches = 0;
  for (unsigned r = 0; r <= static_cast<unsigned>(width); r++) {
    for (bool blackFirst : {false, true}) {
      // A black run of 0 would leave an all-white line, which the white pass already covers at r =
      // 2432.
      if (blackFirst && r == 0) continue;
      // Filled with the first colour, then flipped from pixel r on. With white first and r = 10,
      // byte 1 becomes 0x3F and the runs are 10 and 2422.
      std::vector<unsigned char> line(width / 8, blackFirst ? 0xFF : 0x00);
      for (unsigned x = r; x < static_cast<unsigned>(width); x++)
        line[x / 8] ^= static_cast<unsigned char>(0x80 >> (x % 8));
      std::vector<unsigned> runs;
      if (blackFirst) runs.push_back(0);
      runs.push_back(r);
      // A run that fills the line has no successor: a trailing run of 0 is not coded.
      if (r < static_cast<unsigned>(width)) runs.push_back(width - r);
      Coded coded = code(width, line);
      std::string expected = pageBits({runs});
      // The count is compared first, so the short circuit keeps toBits from a count of -1.
      if (coded.count != static_cast<int64_t>(expected.size() / 8) ||
          toBits(coded.bytes, static_cast<size_t>(coded.count)) != expected) {
        // Only the first five mismatches are described, to keep a broken table from flooding the
        // log; the check after the loops reports the total.
        if (mismatches++ < 5)
          ADD_FAILURE() << (blackFirst ? "black" : "white") << " run of " << r << " first";
      }
    }
  }
  EXPECT_EQ(0, mismatches);
}

// Alternating pixels on every line code to more than four times the raw
// page; the room given by MhMaxCodedSize holds them, and nothing is written
// past that room.
TEST(FaxCoder, WorstPageFitsItsRoom) {
  for (int width : {1728, 2048, 2432}) {
    SCOPED_TRACE(width);
    const size_t lineBytes = width / 8;
    std::vector<unsigned char> page;
    for (int y = 0; y < 50; y++)
      page.insert(page.end(), lineBytes, y % 2 ? 0xAA : 0x55);
    Coded c = code(width, page);
    // A white pixel costs 6 bits (000111) and a black one 3 (010), so two pixels take 9 bits, 4.5
    // times their raw size.
    EXPECT_GT(static_cast<size_t>(c.count), 4 * page.size());
    const size_t room = MhMaxCodedSize(width, 50);
    // The unsigned cast turns a count of -1 into a huge value, which fails here before toBits uses
    // it.
    ASSERT_LE(static_cast<uint64_t>(c.count), room);
    for (size_t i = room; i < c.bytes.size(); i++)
      ASSERT_EQ(0xEE, c.bytes[i]) << "byte " << i;
    // Rows of 0x55 start white and give exactly width runs of 1. Rows of 0xAA start black, so they
    // need the extra leading 0, which adds 8 bits.
    std::vector<unsigned> even(width, 1), odd(width + 1, 1);
    odd[0] = 0;
    std::vector<std::vector<unsigned>> runs;
    for (int y = 0; y < 50; y++)
      runs.push_back(y % 2 ? odd : even);
    EXPECT_EQ(pageBits(runs), toBits(c.bytes, static_cast<size_t>(c.count)));
  }
}

// A cancel request is acted on while a page is coded: the coder passes a
// safe point after every line.
int gSafePointRuns = 0;
// Asks again from inside the action, so that a request is pending for the next line too and the
// count can reach one per line.
void countAndAskAgain() {
  gSafePointRuns++;
  SafePointRequest();
}

TEST(FaxCoder, PassesASafePointAfterEveryLine) {
  gSafePointRuns = 0;
  SafePointSetAction(countAndAskAgain);
  SafePointRequest();
  // Ten lines of 216 bytes. The exact count of 10 also rules out an extra pass before the first
  // line or after the end-of-page sequence.
  std::vector<unsigned char> page(10 * 216, 0x0F);
  Coded c = code(1728, page);
  // The action would outlast this test, so it is removed before other tests code pages.
  SafePointSetAction(nullptr);
  EXPECT_EQ(10, gSafePointRuns);
}

} // namespace
