// Modified Huffman coder (ITU-T T.4, one-dimensional coding) for fax pages.
#pragma once

#include <cstddef>
#include <cstdint>

// Codes `lines` one-bit lines of `width` pixels from `input` (each line
// (width + 7) / 8 bytes, bit 1 black, first pixel in the most significant
// bit) into `output`: an EOL, each line's runs followed by an EOL, and with
// `endOfPage` five more EOLs (the return-to-control sequence). No fill
// bits; the last partial byte is padded with zeros and counted. Sets *count
// to the number of bytes written. Passes a safe point after every line.
// `output` must hold MhMaxCodedSize(width, lines) bytes; the bytes past
// the count are scratch. Returns 1.
int RawToG3(int width, int64_t lines, const unsigned char *input, unsigned char *output,
            int64_t *count, int endOfPage);

// Bytes that RawToG3 can need for a page, whatever its content (with the
// end-of-page sequence).
uint64_t MhMaxCodedSize(int width, uint64_t lines);
