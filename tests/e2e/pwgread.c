/* pwgread FILE: decodes the PWG Raster part of a captured print job (the
 * bytes after the PJL language switch, up to the epilogue) with libcups and
 * prints one line per page and "pages: N". Exit 0 only when every page
 * header and every line of every page decode. */
#define _GNU_SOURCE /* memmem */
#include <cups/raster.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Loads the whole job into memory, cuts out the span between the language switch and the last
   epilogue, and lets libcups pull that span through readMem as if it were a file. The struct is
   the cursor shared with that callback: data points into the job buffer, so the buffer must
   outlive the raster stream. Exit status 2 means wrong usage or an input that could not be loaded,
   1 a job that failed the check. */
typedef struct {
  const unsigned char *data;
  size_t len, pos;
} source_t;

/* Copies no more than is left, so once pos reaches len it returns 0, which marks the end of the
   stream. */
static ssize_t readMem(void *ctx, unsigned char *buf, size_t want) {
  source_t *s = ctx;
  size_t n = s->len - s->pos < want ? s->len - s->pos : want;
  memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return (ssize_t)n;
}

/* There are len - n + 1 possible offsets, tried from the highest down; a needle longer than the
   data gives none instead of wrapping the unsigned subtraction. */
static const unsigned char *findLast(const unsigned char *hay, size_t len, const char *needle) {
  size_t n = strlen(needle);
  for (size_t i = len >= n ? len - n + 1 : 0; i-- > 0;)
    if (!memcmp(hay + i, needle, n)) return hay + i;
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pwgread FILE\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 2;
  }
  /* The buffer doubles as soon as it is full, because fread asked for 0 bytes would return 0 and
     look like the end of the file. */
  size_t cap = 1 << 20, len = 0;
  unsigned char *job = malloc(cap);
  size_t n;
  while (job && (n = fread(job + len, 1, cap - len, f)) > 0)
    if ((len += n) == cap) job = realloc(job, cap *= 2);
  fclose(f);
  if (!job) return 2;

  static const char enter[] = "@PJL ENTER LANGUAGE = PWGRASTER\n";
  const unsigned char *start = memmem(job, len, enter, sizeof(enter) - 1);
  const unsigned char *end = findLast(job, len, "\x1b%-12345X@PJL\n@PJL EOJ");
  if (!start || !end || end < start) {
    printf("no PWG part (language switch or epilogue missing)\n");
    return 1;
  }
  start += sizeof(enter) - 1;
  source_t src = {start, (size_t)(end - start), 0};
  cups_raster_t *r = cupsRasterOpenIO(readMem, &src, CUPS_RASTER_READ);
  if (!r) {
    printf("libcups rejects the stream: %s\n", cupsRasterErrorString());
    return 1;
  }
  cups_page_header2_t h;
  unsigned pages = 0;
  int ok = 1;
  while (ok && cupsRasterReadHeader2(r, &h)) {
    pages++;
    printf("page %u: %ux%u bpc=%u bpp=%u bpl=%u cs=%d colors=%u res=%ux%u size=%ux%u\n", pages,
           h.cupsWidth, h.cupsHeight, h.cupsBitsPerColor, h.cupsBitsPerPixel, h.cupsBytesPerLine,
           (int)h.cupsColorSpace, h.cupsNumColors, h.HWResolution[0], h.HWResolution[1],
           h.PageSize[0], h.PageSize[1]);
    unsigned char *line = malloc(h.cupsBytesPerLine ? h.cupsBytesPerLine : 1);
    for (unsigned y = 0; ok && y < h.cupsHeight; y++)
      if (cupsRasterReadPixels(r, line, h.cupsBytesPerLine) != h.cupsBytesPerLine) {
        printf("page %u: line %u does not decode\n", pages, y);
        ok = 0;
      }
    free(line);
  }
  cupsRasterClose(r);
  printf("pages: %u\n", pages);
  free(job);
  return ok && pages > 0 ? 0 : 1;
}
