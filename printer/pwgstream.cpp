// Streaming band path: slices read, converted and encoded at once, the
// band's records held until the page header has gone out.
#include "printer/pwgstream.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/outstream.h"
#include "platform/safepoint.h"
#include "printer/layout.h"
#include "printer/pwg.h"

// A few hundred KB: a slice, its converted lines and the records made from
// it stay in the second-level cache between the read and the encoder.
enum : size_t { kDefaultSliceBytes = 256u << 10 };
// The held records go to the writer in pieces of about this size, cut at
// record boundaries, so that a status poll can come between two pieces
// without splitting a record.
enum : size_t { kPieceBytes = 1u << 20 };
enum : size_t { kHugePage = 2u << 20 };
// libcups counts the bytes of one read in 32 bits.
enum : size_t { kMaxReadBytes = 1u << 30 };
// Held records beyond this go to a temporary file (TMPDIR, as the
// scheduler sets it for each job), so that a dense page held whole does
// not take tens of MB of memory. The page cache can write them back.
enum : size_t { kDefaultSpillBytes = 8u << 20 };

// The area, kept from band to band. Records grow from its start; the slice
// being encoded sits at its end. Line i of the band, when it has to be kept
// raw, lives at gArea + gLineBase + i * gInBpl: so the lines still to be
// encoded always fit behind the records, and the area never needs to be
// larger than the whole-band buffer.
static unsigned char *gArea = nullptr;
static size_t gAreaMapped = 0;
static size_t gAreaSize = 0; // bytes of the current band's area
static size_t gLineBase = 0;

static size_t gSliceBytes = kDefaultSliceBytes;

static PageLayout gLayout;
static size_t gInBpl = 0;  // raster bytes per line
static size_t gOutBpl = 0; // output bytes per line
static size_t gMaxRecord = 0;
static unsigned gLines = 0; // lines of the band
static unsigned gRead = 0;  // lines read so far
static unsigned gSliceLines = 0;
static unsigned gRawFrom = 0;  // first line kept raw (gLines when none)
static unsigned gLastTake = 0; // lines asked for by the last PwgStreamSlice
static bool gRaw = false;      // reading the rest of the band whole

static size_t gHeld = 0;            // bytes of held records in the area
static std::vector<size_t> gPieces; // ends of the pieces of the held records

// Records moved out of the area, in band order before those in it.
static size_t gSpillBytes = kDefaultSpillBytes;
static int gSpillFd = -1;
static bool gSpillBroken = false;        // the file failed: hold in memory only
static size_t gSpilled = 0;              // bytes in the file for this band
static std::vector<size_t> gSpillPieces; // ends of its pieces (file offsets)
static std::vector<unsigned char> gCarry, gConverted, gScratch;
static const unsigned char *gPending = nullptr;
static unsigned gRepeat = 0;

void PwgStreamSetSliceBytes(size_t bytes) {
  gSliceBytes = bytes ? bytes : kDefaultSliceBytes;
}

void PwgStreamSetSpillBytes(size_t bytes) {
  gSpillBytes = bytes ? bytes : kDefaultSpillBytes;
  gSpillBroken = false;
  if (gSpillFd >= 0) close(gSpillFd);
  gSpillFd = -1;
}

size_t PwgStreamSpilled() {
  return gSpilled;
}

// An unnamed file: created in TMPDIR and unlinked at once, so nothing is
// left behind whatever ends the process.
static int spillFile() {
  if (gSpillFd >= 0 || gSpillBroken) return gSpillFd;
  const char *dir = getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  std::string path = std::string(dir) + "/kvbandXXXXXX";
  gSpillFd = mkstemp(&path[0]);
  if (gSpillFd < 0) {
    gSpillBroken = true;
    return -1;
  }
  unlink(path.c_str());
  fcntl(gSpillFd, F_SETFD, FD_CLOEXEC);
  return gSpillFd;
}

static bool writeAllAt(int fd, const unsigned char *p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// Moves the records held in the area to the file; the next records reuse
// the same (already resident) memory, so the records never take more than
// gSpillBytes and a piece. When the file cannot take them they simply stay
// in the area.
static void spill() {
  const int fd = spillFile();
  if (fd < 0) return;
  if (!writeAllAt(fd, gArea, gHeld, static_cast<off_t>(gSpilled))) {
    gSpillBroken = true;
    return;
  }
  for (size_t end : gPieces)
    gSpillPieces.push_back(gSpilled + end);
  gSpilled += gHeld;
  gSpillPieces.push_back(gSpilled);
  gHeld = 0;
  gPieces.clear();
}

unsigned PwgStreamRawFrom() {
  return gRawFrom;
}

static bool mapArea(size_t size) {
  if (gAreaMapped >= size) return true;
  if (gArea) munmap(gArea, gAreaMapped);
  gArea = nullptr;
  gAreaMapped = 0;
  size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void *p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  madvise(p, rounded, MADV_HUGEPAGE);
  gArea = static_cast<unsigned char *>(p);
  gAreaMapped = rounded;
  return true;
}

static unsigned char *rawLine(unsigned y) {
  return gArea + gLineBase + static_cast<size_t>(y) * gInBpl;
}

bool PwgStreamBegin(const cups_page_header2_t *band, unsigned bandLines) {
  if (!ResolvePageLayout(band, &gLayout, false)) return false;
  gInBpl = band->cupsBytesPerLine;
  gLines = band->cupsHeight;
  if (gInBpl == 0 || gLines == 0 || bandLines < gLines) return false;
  // The area is no larger than the whole-band buffer of this job.
  size_t size;
  if (__builtin_mul_overflow(static_cast<size_t>(bandLines), gInBpl, &size)) return false;
  gOutBpl = static_cast<size_t>(gLayout.pixels) * gLayout.out.bytesPerPixel;
  gMaxRecord = PwgMaxRecordSize(gLayout.pixels, gLayout.out.bytesPerPixel);
  try {
    gCarry.resize(gOutBpl);
    gConverted.resize(2 * gOutBpl);
    gScratch.resize(gMaxRecord);
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (!mapArea(size)) return false;
  gAreaSize = size;
  gLineBase = size - static_cast<size_t>(gLines) * gInBpl;
  gSliceLines = static_cast<unsigned>(gSliceBytes / gInBpl);
  if (gSliceLines == 0) gSliceLines = 1;
  if (gSliceLines > gLines) gSliceLines = gLines;
  gRead = 0;
  gRawFrom = gLines;
  gRaw = false;
  gHeld = 0;
  gPieces.clear();
  gSpilled = 0;
  gSpillPieces.clear();
  gPending = nullptr;
  gRepeat = 0;
  return true;
}

unsigned char *PwgStreamSlice(unsigned *lines) {
  if (gRead >= gLines) return nullptr;
  unsigned n = gLines - gRead;
  if (gRaw) {
    // The rest of the band at its own place, in reads libcups can count.
    const size_t most = kMaxReadBytes / gInBpl ? kMaxReadBytes / gInBpl : 1;
    if (n > most) n = static_cast<unsigned>(most);
    *lines = gLastTake = n;
    return rawLine(gRead);
  }
  if (n > gSliceLines) n = gSliceLines;
  *lines = gLastTake = n;
  return gArea + gAreaSize - static_cast<size_t>(n) * gInBpl;
}

// Keeps the pending line when the memory it lies in is about to be reused.
static void carryPending(const unsigned char *from, const unsigned char *to) {
  if (gPending >= from && gPending < to) {
    memcpy(gCarry.data(), gPending, gOutBpl);
    gPending = gCarry.data();
  }
}

// Holds the record of the pending line; false when it would take room
// that the lines from `next` on need should they have to be kept raw.
static bool holdPending(unsigned next, const unsigned char *sliceStart) {
  size_t limit = gLineBase + static_cast<size_t>(next) * gInBpl;
  const size_t sliceAt = static_cast<size_t>(sliceStart - gArea);
  if (limit > sliceAt) limit = sliceAt;
  const unsigned bpp = gLayout.out.bytesPerPixel;
  const auto repeat = static_cast<unsigned char>(gRepeat);
  size_t len;
  if (gHeld + gMaxRecord <= limit) {
    len = PwgEncodeLine(gPending, gLayout.pixels, bpp, repeat, gArea + gHeld);
  } else {
    // Close to the limit: only the real length tells whether it fits.
    len = PwgEncodeLine(gPending, gLayout.pixels, bpp, repeat, gScratch.data());
    if (gHeld + len > limit) return false;
    memcpy(gArea + gHeld, gScratch.data(), len);
  }
  gHeld += len;
  if (gHeld - (gPieces.empty() ? 0 : gPieces.back()) >= kPieceBytes) gPieces.push_back(gHeld);
  if (gHeld >= gSpillBytes && !gSpillBroken) spill();
  return true;
}

// The line as the encoder sees it, converted where the layout calls for
// it (into the line buffer the pending line does not use: two buffers, so
// the pending line is never overwritten). True when it only repeats the
// pending line, which then counts once more.
static bool repeatsPending(const unsigned char **line) {
  if (gLayout.conversion != PixelConversion::None) {
    unsigned char *dst = gConverted.data();
    if (gPending == dst) dst += gOutBpl;
    ConvertLine(*line, dst, gLayout.pixels, gLayout.conversion);
    *line = dst;
  }
  if (gPending && gRepeat < 255 && memcmp(*line, gPending, gOutBpl) == 0) {
    gRepeat++;
    return true;
  }
  return false;
}

void PwgStreamTake(unsigned lines) {
  if (lines > gLastTake) lines = gLastTake;
  if (gRaw) {
    gRead += lines;
    return;
  }
  unsigned char *slice = gArea + gAreaSize - static_cast<size_t>(gLastTake) * gInBpl;
  for (unsigned k = 0; k < lines; k++) {
    SafePoint();
    const unsigned char *line = slice + static_cast<size_t>(k) * gInBpl;
    if (repeatsPending(&line)) continue;
    if (gPending && !holdPending(gRead + k, slice)) {
      // From line gRead + k on the band is kept raw: move the slice's rest
      // to its place (at or below the slice, so memmove) and read the
      // remainder whole.
      carryPending(slice, slice + static_cast<size_t>(lines) * gInBpl);
      memmove(rawLine(gRead + k), slice + static_cast<size_t>(k) * gInBpl,
              static_cast<size_t>(lines - k) * gInBpl);
      gRawFrom = gRead + k;
      gRead += lines;
      gRaw = true;
      return;
    }
    gPending = line;
    gRepeat = 0;
  }
  carryPending(slice, slice + static_cast<size_t>(lines) * gInBpl);
  gRead += lines;
}

// The records that went to the file, a piece at a time.
static bool sendSpilled() {
  size_t start = 0;
  for (size_t end : gSpillPieces) {
    const size_t n = end - start;
    if (OutWriteFile(gSpillFd, static_cast<long long>(start), n) != static_cast<long>(n))
      return false;
    start = end;
  }
  return true;
}

short PwgStreamSend() {
  if (gSpilled > 0 && !sendSpilled()) return 1;
  size_t start = 0;
  for (size_t end : gPieces) {
    if (OutWrite(gArea + start, end - start) != static_cast<long>(end - start)) return 1;
    start = end;
  }
  if (gHeld > start && OutWrite(gArea + start, gHeld - start) != static_cast<long>(gHeld - start))
    return 1;
  const unsigned bpp = gLayout.out.bytesPerPixel;
  // The lines kept raw, joined to the pending line as the whole-band
  // encoder would.
  for (unsigned y = gRawFrom; y < gRead; y++) {
    SafePoint();
    const unsigned char *line = rawLine(y);
    if (repeatsPending(&line)) continue;
    if (gPending &&
        !PwgWriteRecord(gPending, gLayout.pixels, bpp, static_cast<unsigned char>(gRepeat))) {
      gPending = nullptr;
      return 1;
    }
    gPending = line;
    gRepeat = 0;
  }
  const bool ok = !gPending || PwgWriteRecord(gPending, gLayout.pixels, bpp,
                                              static_cast<unsigned char>(gRepeat));
  gPending = nullptr;
  return ok ? 0 : 1;
}
