// Streaming band path of the print back-end.
//
// A band is read in slices that stay in the processor's caches; each slice
// is converted and encoded as soon as it is in, and the band's records are
// held in memory kept from band to band. Nothing reaches the writer before
// PwgStreamSend, which the job loop calls after BeginPage: a band that ends
// early or a cancel during the read sends nothing of the band, and a status
// poll during the read comes before the band's data.
//
// Held records and unread lines share one area of the size of the whole
// band. When the records would run into the room that the unread lines
// need (pages that encode to more than their raw size), the rest of the
// band is read whole and encoded by PwgStreamSend, after the held records.
#pragma once

#include <cstddef>

#include <cups/raster.h>

// Prepares a band of band->cupsHeight lines of a job whose bands hold
// bandLines lines. False (nothing held, nothing reported) when the page
// needs the whole-band path: a layout the print back-end refuses, or no
// memory.
bool PwgStreamBegin(const cups_page_header2_t *band, unsigned bandLines);
// Where the next piece of the band is to be read, and at most how many
// lines (*lines > 0); null once the band is complete.
unsigned char *PwgStreamSlice(unsigned *lines);
// The first `lines` lines at the last PwgStreamSlice address have been read.
void PwgStreamTake(unsigned lines);
// Writes the held records and encodes what was read whole. Returns 0, or 1
// when the device data could not be written.
short PwgStreamSend();

// The first line of the last band that was kept raw and encoded by
// PwgStreamSend (the band's line count when every line was encoded as read).
unsigned PwgStreamRawFrom();

// Slice size in bytes (0 restores the default); tests use small slices to
// make small pages cross many slice boundaries.
void PwgStreamSetSliceBytes(size_t bytes);

// Held records past this many bytes are moved to an unlinked temporary
// file in TMPDIR and read back by PwgStreamSend (0 restores the default of
// 8 MiB); when the file cannot be made or written they stay in memory.
// PwgStreamSpilled gives the bytes the last band moved there.
void PwgStreamSetSpillBytes(size_t bytes);
size_t PwgStreamSpilled();
