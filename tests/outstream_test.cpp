// The device-data writer: short writes, whole units around a cancel, file
// contents, and a cancel while a slow device holds the data.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/outstream.h"
#include "platform/safepoint.h"
#include "testutil.h"

using namespace kvtest;

namespace {

TEST(Writer, FailedStreamReportsShortWrites) {
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  int old = OutFd();
  OutSetFd(fd);
  std::string big(3 << 20, 'x'); // more than the writer buffers
  EXPECT_LT(OutWrite(big.data(), big.size()), static_cast<long>(big.size()));
  EXPECT_TRUE(OutFailed());
  EXPECT_EQ(0, OutWrite("abc", 3));
  EXPECT_EQ(-1, OutFlush());
  OutReset();
  OutSetFd(old);
  close(fd);
  EXPECT_EQ("hello 42\n", CaptureDeviceData([] { EXPECT_EQ(9, OutPrintf("hello %d\n", 42)); }));
}

// A device connection reached through a sink: takes at most 64 KiB per
// call and, on the call given, acts as if SIGTERM arrived just then.
std::string gSunk;
int gSinkCalls = 0, gCancelOnCall = -1;
long takeSome(void *, const void *data, size_t n) {
  if (gSinkCalls++ == gCancelOnCall) SafePointRequestCancel();
  if (gSinkCalls % 3 == 0) {
    errno = EINTR; // a signal cut the write short
    return -1;
  }
  if (n > 65536) n = 65536;
  gSunk.append(static_cast<const char *>(data), n);
  return static_cast<long>(n);
}
// The cancel sequence's stand-in: its marker must follow whole units.
void markCancel() {
  SafePointClearCancel();
  OutWrite("<CANCEL>", 8);
}

// One OutWrite is one unit for the device (a record, a fax command with
// its data): a cancel that arrives while it is written acts after it.
TEST(Writer, CancelNeverSplitsAUnit) {
  const struct {
    const char *name;
    size_t queued; // bytes queued before the unit
    size_t unit;
  } cases[] = {
      {"unit that overflows the queue", 1000000, 100000},
      {"unit written straight from the caller", 5000, 3u << 20},
      {"unit behind a nearly full queue, written straight", 1048000, 400000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    gSunk.clear();
    gSinkCalls = 0;
    gCancelOnCall = 0;
    SafePointSetAction([] { SafePointCancelCheck(); });
    SafePointSetCancelAction(markCancel);
    OutSetSink(takeSome, nullptr);
    std::string before(c.queued, 'a'), unit(c.unit, 'u');
    // Many small units first, so that they sit in the queue.
    for (size_t at = 0; at < before.size(); at += 4000) {
      size_t n = before.size() - at < 4000 ? before.size() - at : 4000;
      ASSERT_EQ(static_cast<long>(n), OutWrite(before.data() + at, n));
    }
    ASSERT_EQ(0, gSinkCalls) << "the small units were not queued";
    ASSERT_EQ(static_cast<long>(unit.size()), OutWrite(unit.data(), unit.size()));
    EXPECT_EQ(0, OutFlush());
    OutSetSink(nullptr, nullptr);
    SafePointSetAction(nullptr);
    SafePointSetCancelAction(nullptr);
    EXPECT_GT(gSinkCalls, 0);
    EXPECT_TRUE(gSunk == before + unit + "<CANCEL>")
        << "marker at " << gSunk.find("<CANCEL>") << " of " << gSunk.size();
  }
}

// Held print data read back from a file: straight to the descriptor, or
// through the queue to a sink, behind what was queued before.
TEST(Writer, FileContentsGoOutAsOneUnit) {
  std::string content(3u << 20, '\0');
  for (size_t i = 0; i < content.size(); i++)
    content[i] = static_cast<char>(i * 7 + i / 4096);
  std::string path = WriteTempFile(content, ".bin");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (bool sink : {false, true}) {
    SCOPED_TRACE(sink ? "sink" : "descriptor");
    std::string out;
    if (sink) {
      gSunk.clear();
      gSinkCalls = 0;
      gCancelOnCall = -1;
      OutSetSink(takeSome, nullptr);
      EXPECT_EQ(3, OutWrite("abc", 3));
      EXPECT_EQ(2000000, OutWriteFile(fd, 1000, 2000000));
      EXPECT_EQ(0, OutFlush());
      OutSetSink(nullptr, nullptr);
      out = gSunk;
    } else {
      out = CaptureDeviceData([&] {
        EXPECT_EQ(3, OutWrite("abc", 3));
        EXPECT_EQ(2000000, OutWriteFile(fd, 1000, 2000000));
      });
    }
    EXPECT_TRUE(out == "abc" + content.substr(1000, 2000000)) << out.size() << " bytes";
  }
  // Past the file's end: the stream fails instead of sending short data.
  int devnull = open("/dev/null", O_WRONLY);
  int old = OutFd();
  OutSetFd(devnull);
  EXPECT_LT(OutWriteFile(fd, static_cast<long long>(content.size()) - 10, 100), 100);
  EXPECT_TRUE(OutFailed());
  OutReset();
  OutSetFd(old);
  close(devnull);
  close(fd);
}

// A cancel during the wait for a slow descriptor acts there, without
// waiting for the device to take the data.
TEST(Writer, CancelActsWhileWaitingForASlowDevice) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_NONBLOCK));
  static bool cancelled;
  cancelled = false;
  SafePointSetAction([] { SafePointCancelCheck(); });
  SafePointSetCancelAction([] {
    cancelled = true;
    SafePointClearCancel();
    // The real cancel sequence ends the process; here the writer is failed
    // so that the drain stops.
    throw 1;
  });
  int old = OutFd();
  OutSetFd(fds[1]);
  std::string data(100000, 'd'); // more than the pipe holds, less than a direct write
  ASSERT_EQ(static_cast<long>(data.size()), OutWrite(data.data(), data.size()));
  std::thread timer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SafePointRequestCancel();
  });
  auto start = std::chrono::steady_clock::now();
  bool thrown = false;
  try {
    OutFlush();
  } catch (int) {
    thrown = true;
  }
  timer.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(cancelled);
  EXPECT_LT(ms, 1500);
  OutReset();
  OutSetFd(old);
  SafePointSetAction(nullptr);
  SafePointSetCancelAction(nullptr);
  close(fds[0]);
  close(fds[1]);
}

} // namespace
