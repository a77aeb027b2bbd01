// Band buffer and the small byte routines the back-ends share.
#pragma once

#include <cstddef>

#include <cups/raster.h>

// The band buffer: lines of the current band, one after another, as the
// raster stream delivered them. Null when none is held.
unsigned char *Planes();
// Its size in bytes (0 when none is held).
size_t PlanesSize();

// Creates a zero-filled buffer of lines * bytesPerLine bytes. Returns 0, or
// 1 after reporting "Invalid Parameter(s)." (line length 0, Planes left as it
// was) or "ERROR: Insufficient memory!" (Planes null).
short CreateBandBuf(unsigned long bytesPerLine, short lines);
// The same for a caller that fills the first filledLines lines itself right
// away (the job loop reading a band): only the lines after them are zeroed.
short CreateBandBufToFill(unsigned long bytesPerLine, short lines, short filledLines);
// Releases the buffer; safe to call when none is held.
void DestroyBandBuf();

// Queues 16384 zero bytes on the device-data writer (the cancel sequence's
// padding; the caller flushes).
void sendNULLData();

// Copies count bytes; the areas must not overlap. A count <= 0 copies
// nothing.
void copyData(const unsigned char *src, unsigned char *dst, short count);

// Characters of the decimal form of value, as printf("%ld") writes it.
short NumericLength(long value);

// The colour space and colour order fields of a raster page header as the
// stream gave them. They are enums in libcups, but a stream may hold any
// value there: read them as numbers, never as the enum.
unsigned RasterColorSpace(const cups_page_header2_t *header);
unsigned RasterColorOrder(const cups_page_header2_t *header);
// The same for the Duplex flag (a cups_bool_t that may hold any number).
unsigned RasterDuplex(const cups_page_header2_t *header);
