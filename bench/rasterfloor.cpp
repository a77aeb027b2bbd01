// The libcups read floor: every page of a CUPS raster stream read with
// cupsRasterReadPixels alone, in pieces of a few hundred KB (the size the
// streaming band path reads), into one buffer kept for the whole stream.
// Nothing is done with the pixels; no program that reads the raster through
// libcups can be faster.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <cups/raster.h>

int main(int argc, char *argv[]) {
  if (argc < 2 || argc > 3) {
    fputs("usage: rasterfloor FILE [PIECE_BYTES]\n", stderr);
    return 2;
  }
  const size_t piece = argc == 3 ? strtoul(argv[2], nullptr, 10) : 256u << 10;
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  cups_raster_t *raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t header;
  std::vector<unsigned char> buffer;
  unsigned long long bytes = 0;
  unsigned checksum = 0;
  while (raster && cupsRasterReadHeader2(raster, &header)) {
    const size_t bpl = header.cupsBytesPerLine;
    if (bpl == 0) continue;
    size_t lines = piece / bpl ? piece / bpl : 1;
    buffer.resize(lines * bpl);
    for (unsigned y = 0; y < header.cupsHeight; y += lines) {
      size_t n = header.cupsHeight - y < lines ? header.cupsHeight - y : lines;
      if (cupsRasterReadPixels(raster, buffer.data(), n * bpl) == 0) break;
      bytes += n * bpl;
      checksum += buffer[0];
    }
  }
  cupsRasterClose(raster);
  close(fd);
  // Printed so that the reads cannot be optimised away.
  printf("%llu bytes, %u\n", bytes, checksum);
  return 0;
}
