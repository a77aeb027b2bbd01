#include "platform/pipesize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

long EnlargePipe(int fd, long bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
#if defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
  const long size = fcntl(fd, F_GETPIPE_SZ);
  if (size < 0) return 0;
  if (size >= bytes) return size;
  // Failing quietly: the pipe works as it is, only slower.
  const long got = fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
  return got > 0 ? got : size;
#else
  (void)bytes;
  return 0;
#endif
}
