// faxbench: codes raw PBM images (P4) with our Modified Huffman coder, as
// pbmtog3 does, and writes the coded pages to standard output one after the
// other. With -p LINES an image of stacked pages is coded as pages of LINES
// lines each. Plain C library only, so that the process starts as quickly
// as the netpbm tool it is measured against.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fax/mh.h"

// Skips whitespace and comments, then reads a decimal number.
static bool number(const unsigned char *d, size_t size, size_t *pos, long *value) {
  while (*pos < size && (isspace(d[*pos]) || d[*pos] == '#')) {
    if (d[*pos] == '#')
      while (*pos < size && d[*pos] != '\n')
        ++*pos;
    else
      ++*pos;
  }
  if (*pos >= size || !isdigit(d[*pos])) return false;
  *value = 0;
  while (*pos < size && isdigit(d[*pos]) && *value < 1000000)
    *value = *value * 10 + (d[(*pos)++] - '0');
  return true;
}

static int codeFile(const char *path, long pageLines) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 3) {
    fprintf(stderr, "faxbench: cannot read %s\n", path);
    return 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 1;
  const unsigned char *d = static_cast<const unsigned char *>(map);
  size_t pos = 2;
  long width = 0, height = 0;
  if (d[0] != 'P' || d[1] != '4' || !number(d, size, &pos, &width) ||
      !number(d, size, &pos, &height) || width <= 0) {
    fprintf(stderr, "faxbench: %s is not a raw PBM file\n", path);
    return 1;
  }
  pos++; // the single whitespace byte before the rows
  const size_t lineBytes = static_cast<size_t>(width + 7) / 8;
  if (size < pos + lineBytes * static_cast<size_t>(height)) {
    fprintf(stderr, "faxbench: %s is cut short\n", path);
    return 1;
  }
  if (pageLines <= 0 || pageLines > height) pageLines = height > 0 ? height : 1;
  // Pages of the output buffer are only touched as far as the code reaches.
  unsigned char *coded = static_cast<unsigned char *>(
      malloc(MhMaxCodedSize(static_cast<int>(width), static_cast<uint64_t>(pageLines))));
  if (!coded) return 1;
  bool ok = true;
  long y = 0;
  do {
    const long lines = height - y < pageLines ? height - y : pageLines;
    int64_t count = 0;
    RawToG3(static_cast<int>(width), lines, d + pos + lineBytes * static_cast<size_t>(y), coded,
            &count, 1);
    ok = ok && fwrite(coded, 1, static_cast<size_t>(count), stdout) == static_cast<size_t>(count);
    y += lines;
  } while (y < height);
  free(coded);
  munmap(map, size);
  return ok ? 0 : 1;
}

int main(int argc, char *argv[]) {
  int arg = 1;
  long pageLines = 0;
  if (argc > 2 && strcmp(argv[1], "-p") == 0) {
    pageLines = strtol(argv[2], nullptr, 10);
    arg = 3;
  }
  if (arg >= argc) {
    fputs("usage: faxbench [-p LINES] IMAGE.pbm...\n", stderr);
    return 2;
  }
  for (int i = arg; i < argc; i++)
    if (codeFile(argv[i], pageLines)) return 1;
  return fflush(stdout) == 0 ? 0 : 1;
}
