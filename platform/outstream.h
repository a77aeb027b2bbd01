// Device-data writer: the one path from the filter to standard output.
//
// Data is collected in a block buffer and written with write(2) in large
// blocks. Partial writes and EINTR are handled here; any other write error
// makes the stream fail for good, and from then on every write stores
// nothing. A "short write" in the back-ends is therefore a real failure of
// the device connection, never an artefact of buffering.
//
// Every write and flush passes a safe point (platform/safepoint.h) first, so
// that a pending cancel or status poll runs before more data is queued.
#pragma once

#include <cstddef>

// Redirects the writer to another descriptor (tests use a file or a pipe).
// Pending data is flushed to the old descriptor first. The default is 1.
void OutSetFd(int fd);
int OutFd();

// Redirects the writer to a function instead of a descriptor (the printer
// application writes to its device connection this way); null goes back to
// the descriptor. The sink returns what write(2) would: the count taken
// (at least 1), or -1 with errno set (EINTR and EAGAIN as write(2)).
// Pending data is flushed to the old target first.
typedef long (*OutSink)(void *context, const void *data, size_t n);
void OutSetSink(OutSink sink, void *context);

// Queues n bytes; returns how many were stored (n, or less once the stream
// has failed).
long OutWrite(const void *data, size_t n);

// Queues n bytes of file fd from offset on as one unit, sent straight from
// the file where the descriptors allow it. Returns how many went out; a
// failure to read the file also fails the stream.
long OutWriteFile(int fd, long long offset, size_t n);

// printf-style; returns the number of characters stored, as fprintf does,
// or -1 once the stream has failed.
int OutPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Zero-copy access for encoders: OutReserve returns room for at least n
// bytes (or null once the stream has failed); OutCommit(m) queues the first
// m <= n bytes of it. No other writer call may come in between.
unsigned char *OutReserve(size_t n);
void OutCommit(size_t m);

// Writes out everything queued. Returns 0, or -1 when the stream has failed.
int OutFlush();

// True once a write to the descriptor has failed; OutError gives its errno.
bool OutFailed();
int OutError();

// Forgets a failure and drops queued data (tests only).
void OutReset();

// The largest n that OutReserve accepts.
size_t OutMaxReserve();
