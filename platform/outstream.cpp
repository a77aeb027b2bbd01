#include "platform/outstream.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "platform/safepoint.h"

// Large enough that a page goes out in few write(2) calls, small enough to
// stay far below the memory budget.
enum : size_t { kBufferSize = 1u << 20 };

static int gFd = 1;
static unsigned char gBuffer[kBufferSize];
static size_t gLength = 0; // bytes queued
static size_t gSent = 0;   // bytes of gBuffer already written
static bool gFailed = false;
static int gError = 0;
// True while OutWrite queues one block: a status poll must not put its own
// data into the middle of the block, so only a cancel may act then.
static bool gMidWrite = false;

// A cancel acts even while a deferred action (a poll flushing the data
// before it) runs this writer.
static void safePoint() {
  SafePointCancelCheck();
  if (!gMidWrite) SafePoint();
}

// Waits until a non-blocking descriptor can take more data.
static void waitWritable() {
  struct pollfd p = {gFd, POLLOUT, 0};
  (void)poll(&p, 1, 1000);
}

// Writes gBuffer[gSent, gLength). Progress lives in module state, so a safe
// point action that writes while we wait (re-entering here) neither repeats
// nor loses data.
static int drain() {
  while (!gFailed && gSent < gLength) {
    size_t want = gLength - gSent;
    ssize_t w = write(gFd, gBuffer + gSent, want);
    if (w > 0) {
      gSent += static_cast<size_t>(w);
      // A signal cuts a blocked write short instead of failing it with
      // EINTR: look at what is pending before blocking again.
      if (static_cast<size_t>(w) < want) safePoint();
    } else if (w < 0 && errno == EINTR) {
      safePoint();
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitWritable();
    } else {
      gFailed = true;
      gError = w < 0 ? errno : EIO;
    }
  }
  gLength = gSent = 0;
  return gFailed ? -1 : 0;
}

void OutSetFd(int fd) {
  drain();
  gFd = fd;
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
