// PWG Raster page header and line encoder (PWG 5102.4).
#pragma once

#include <cstddef>
#include <cstdint>

#include <cups/raster.h>

enum : size_t { kPwgHeaderSize = 1796 };

// Output pixel layout of a print job: 3 bytes (sRGB) or 1 byte (sGray).
struct PwgLayout {
  unsigned bytesPerPixel;
  unsigned colorSpace; // 19 sRGB, 18 sGray
};

// Builds the 1796-byte page header of a page of `width` pixels per line
// (normally cupsWidth) in the given output layout.
void BuildPwgHeader(const cups_page_header2_t *header, const PwgLayout &layout, unsigned width,
                    unsigned char out[kPwgHeaderSize]);

// Worst-case size of one encoded line record of `pixels` pixels.
size_t PwgMaxRecordSize(size_t pixels, unsigned bytesPerPixel);

// Encodes one line of `pixels` pixels of `bpp` bytes each (1 or 3) into
// out, which must hold PwgMaxRecordSize bytes, with the given line-repeat
// byte. Returns the record's length (0 for another pixel size).
size_t PwgEncodeLine(const unsigned char *line, size_t pixels, unsigned bpp, unsigned char repeat,
                     unsigned char *out);

// Writes one record of the line to the device-data writer; false once the
// device connection has failed.
bool PwgWriteRecord(const unsigned char *line, size_t pixels, unsigned bpp, unsigned char repeat);
