#include "platform/outstream.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

#include "platform/safepoint.h"

// Large enough that a page goes out in few write(2) calls, small enough to
// stay far below the memory budget.
enum : size_t { kBufferSize = 1u << 20 };
// From this size on a block is written without passing through the queue.
enum : size_t { kDirectBytes = 256u << 10 };

static int gFd = 1;
static OutSink gSink = nullptr; // replaces write(2) on gFd when set
static void *gSinkContext = nullptr;
static unsigned char gBuffer[kBufferSize];
static size_t gLength = 0; // bytes queued
static size_t gSent = 0;   // bytes of gBuffer already written
static bool gFailed = false;
static int gError = 0;
// True while OutWrite handles one call. One call is one unit for the
// device (a record, a command with its data block): neither a status poll
// nor a cancel may put its own bytes into the middle of it, so both wait
// until the unit is out.
static bool gMidWrite = false;

// A cancel acts even while a deferred action (a poll flushing the data
// before it) runs this writer.
static void safePoint() {
  if (gMidWrite) return;
  SafePointCancelCheck();
  SafePoint();
}

// Waits until a non-blocking descriptor can take more data. A slow device
// can keep us here for long, so a cancel must be able to act meanwhile:
// poll in short steps and look at what is pending between them (a signal
// also cuts poll short with EINTR).
static void waitWritable() {
  struct pollfd p = {gFd, POLLOUT, 0};
  for (;;) {
    safePoint();
    // A sink has no descriptor to wait on: retry after a short sleep.
    int n = gSink ? (poll(nullptr, 0, 10), 1) : poll(&p, 1, 100);
    if (n > 0 || (n < 0 && errno != EINTR)) return;
  }
}

// A write that made no progress and was not interrupted: waits for room
// when the descriptor is full, else records the failure.
static void waitOrFail(ssize_t w) {
  if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    waitWritable();
  } else {
    gFailed = true;
    gError = w < 0 ? errno : EIO;
  }
}

// Writes gBuffer[gSent, gLength). Progress lives in module state, so a safe
// point action that writes while we wait (re-entering here) neither repeats
// nor loses data.
static int drain() {
  while (!gFailed && gSent < gLength) {
    size_t want = gLength - gSent;
    ssize_t w =
        gSink ? gSink(gSinkContext, gBuffer + gSent, want) : write(gFd, gBuffer + gSent, want);
    if (w > 0) {
      gSent += static_cast<size_t>(w);
      // A signal cuts a blocked write short instead of failing it with
      // EINTR: look at what is pending before blocking again.
      if (static_cast<size_t>(w) < want) safePoint();
    } else if (w < 0 && errno == EINTR) {
      safePoint();
    } else {
      waitOrFail(w);
    }
  }
  gLength = gSent = 0;
  return gFailed ? -1 : 0;
}

void OutSetFd(int fd) {
  drain();
  gFd = fd;
}

// Writes p[0, n) straight from the caller's memory, after what is queued.
// Only called inside one OutWrite unit, so no safe point action re-enters
// the writer meanwhile and local progress is enough.
static size_t writeDirect(const unsigned char *p, size_t n) {
  if (drain() != 0) return 0;
  size_t done = 0;
  while (!gFailed && done < n) {
    ssize_t w = gSink ? gSink(gSinkContext, p + done, n - done) : write(gFd, p + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      waitOrFail(w);
    }
  }
  return done;
}

long OutWriteFile(int fd, long long offset, size_t n) {
  SafePoint();
  if (drain() != 0) return 0;
  gMidWrite = true;
  size_t done = 0;
  bool copy = gSink != nullptr; // a sink has no descriptor to send to
  while (!gFailed && done < n) {
    if (!copy) {
      off_t at = static_cast<off_t>(offset + static_cast<long long>(done));
      ssize_t w = sendfile(gFd, fd, &at, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) {
        copy = true; // this descriptor pair cannot use sendfile
      } else {
        waitOrFail(w);
      }
      continue;
    }
    // The queue is empty: it serves as the bounce buffer.
    size_t want = n - done < kBufferSize ? n - done : kBufferSize;
    ssize_t r = pread(fd, gBuffer, want, static_cast<off_t>(offset + static_cast<long long>(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      gFailed = true;
      gError = r < 0 ? errno : EIO;
      break;
    }
    const size_t got = writeDirect(gBuffer, static_cast<size_t>(r));
    done += got;
    if (got < static_cast<size_t>(r)) break;
  }
  gMidWrite = false;
  return static_cast<long>(done);
}

void OutSetSink(OutSink sink, void *context) {
  drain();
  gSink = sink;
  gSinkContext = context;
}

int OutFd() {
  return gFd;
}

bool OutFailed() {
  return gFailed;
}

int OutError() {
  return gError;
}

void OutReset() {
  gFailed = false;
  gError = 0;
  gLength = gSent = 0;
}

int OutFlush() {
  SafePoint();
  return drain();
}

long OutWrite(const void *data, size_t n) {
  SafePoint();
  const unsigned char *p = static_cast<const unsigned char *>(data);
  size_t done = 0;
  gMidWrite = true;
  // Large blocks (held records) go out from where they lie: copying them
  // into the queue first would cost as much as encoding them.
  if (n >= kDirectBytes) {
    done = writeDirect(p, n);
    gMidWrite = false;
    return static_cast<long>(done);
  }
  while (!gFailed && done < n) {
    if (gLength == kBufferSize) drain();
    if (gFailed) break;
    size_t room = kBufferSize - gLength;
    size_t take = n - done < room ? n - done : room;
    memcpy(gBuffer + gLength, p + done, take);
    gLength += take;
    done += take;
  }
  gMidWrite = false;
  return static_cast<long>(done);
}

unsigned char *OutReserve(size_t n) {
  SafePoint();
  if (n > kBufferSize) return nullptr;
  if (kBufferSize - gLength < n) drain();
  return gFailed ? nullptr : gBuffer + gLength;
}

void OutCommit(size_t m) {
  if (!gFailed && m <= kBufferSize - gLength) gLength += m;
}

int OutPrintf(const char *format, ...) {
  char local[2048];
  va_list ap;
  va_start(ap, format);
  int len = vsnprintf(local, sizeof(local), format, ap);
  va_end(ap);
  if (len < 0) return -1;
  if (static_cast<size_t>(len) < sizeof(local)) {
    return static_cast<int>(OutWrite(local, static_cast<size_t>(len)));
  }
  std::vector<char> big(static_cast<size_t>(len) + 1);
  va_start(ap, format);
  vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  return static_cast<int>(OutWrite(big.data(), static_cast<size_t>(len)));
}

size_t OutMaxReserve() {
  return kBufferSize;
}
