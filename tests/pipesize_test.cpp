// The filter's larger input pipe: EnlargePipe on pipes and other
// descriptors, and the filter's own standard input and output as it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/pipesize.h"
#include "testutil.h"

namespace {

// The largest pipe an unprivileged process may ask for.
long PipeMax() {
  std::string text = kvtest::ReadFile("/proc/sys/fs/pipe-max-size");
  return text.empty() ? 0 : std::stol(text);
}

TEST(PipeSize, EnlargesAPipeAndLeavesOtherDescriptors) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  const long before = fcntl(p[0], F_GETPIPE_SZ);
  ASSERT_GT(before, 0);
  // A size the pipe already has is kept: never made smaller.
  EXPECT_EQ(before, EnlargePipe(p[0], before / 2));
  EXPECT_EQ(before, fcntl(p[0], F_GETPIPE_SZ));
  if (geteuid() == 0 || PipeMax() >= kFilterPipeBytes) {
    EXPECT_EQ(kFilterPipeBytes, EnlargePipe(p[0], kFilterPipeBytes));
    // One pipe: the write end sees the same size.
    EXPECT_EQ(kFilterPipeBytes, fcntl(p[1], F_GETPIPE_SZ));
  }
  // More than the system allows an ordinary user: refused quietly, the
  // pipe stays usable at its size (root may go past the limit).
  if (geteuid() != 0 && PipeMax() > 0) {
    const long now = fcntl(p[0], F_GETPIPE_SZ);
    EXPECT_EQ(now, EnlargePipe(p[0], PipeMax() * 4));
  }
  close(p[0]);
  close(p[1]);
  const std::string file = kvtest::WriteTempFile("x");
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, EnlargePipe(fd, kFilterPipeBytes));
  close(fd);
}

// As cupsd runs it: both ends pipes. The pipe's size shows on our ends of
// them while the filter waits for its raster. The output keeps its size: a
// cancel's sequence must not queue behind a megabyte of the page.
TEST(PipeSize, FilterEnlargesItsStandardInputOnly) {
  if (geteuid() != 0 && PipeMax() < kFilterPipeBytes) GTEST_SKIP() << "fs.pipe-max-size < 1 MiB";
  int in[2], out[2];
  ASSERT_EQ(0, pipe(in));
  ASSERT_EQ(0, pipe(out));
  const std::string filter = kvtest::FilterPath();
  const std::string ppd = kvtest::PpdPath("korvane-mono-laser.ppd");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    for (int fd = 3; fd < 64; fd++)
      close(fd);
    setenv("PPD", ppd.c_str(), 1);
    unsetenv("DEVICE_URI");
    execl(filter.c_str(), filter.c_str(), "1", "u", "t", "1", "", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const long outBefore = fcntl(out[0], F_GETPIPE_SZ);
  long inSize = 0;
  for (int i = 0; i < 500 && inSize < kFilterPipeBytes; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    inSize = fcntl(in[1], F_GETPIPE_SZ);
  }
  EXPECT_EQ(kFilterPipeBytes, inSize);
  EXPECT_EQ(outBefore, fcntl(out[0], F_GETPIPE_SZ));
  close(in[1]); // no raster: the job ends
  char buf[4096];
  while (read(out[0], buf, sizeof(buf)) > 0) {
  }
  close(out[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
}

} // namespace
