// A larger pipe for the filter's standard input.
#pragma once

// The scheduler joins the filters of a chain with pipes of 64 KiB: the
// filter reads far faster than its rasterizer writes, and each full or
// empty pipe costs both a wake-up. Makes the pipe on fd at least `bytes`
// large where the system allows it; a descriptor that is no pipe, a system
// without F_SETPIPE_SZ or a refusal (above fs.pipe-max-size, or the user's
// pipe quota) leaves it as it is. Returns the pipe's size afterwards, 0 for
// a descriptor that is no pipe (or when the size cannot be read).
long EnlargePipe(int fd, long bytes);

// The size the filter asks for its standard input: 1 MiB.
constexpr long kFilterPipeBytes = 1L << 20;
