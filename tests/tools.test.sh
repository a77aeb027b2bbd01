#!/bin/bash
# Checks the developer tools against real peers:
# - kvrastermake's rasters are read back by libcups (a small reader built
#   here) and by CUPS's rastertopwg, and their pixels compared with netpbm;
# - kvinspect decodes PWG Raster that rastertopwg wrote and fax pages that
#   netpbm's pbmtog3 coded, and its previews are compared with the sources;
# - kvinspect fails on broken jobs;
# - kvinspect lists the PJL status blocks spliced into the filter's print
#   jobs and decodes the pages as without them.
# Usage: bash tests/tools.test.sh BUILD_DIR SOURCE_DIR
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SRC=$(cd "${2:?source dir}" && pwd)
MAKE=$BUILD/tools/kvrastermake
INSPECT=$BUILD/tools/kvinspect
FILTER=$BUILD/rastertokorvane
RASTERTOPWG=/usr/lib/cups/filter/rastertopwg

T=$(mktemp -d /tmp/kvtools.XXXXXX)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1

. "$SRC/tests/checks.sh"

for tool in "$MAKE" "$INSPECT" "$FILTER" "$RASTERTOPWG"; do
  [ -x "$tool" ] || { echo "FAIL: $tool is missing"; exit 1; }
done
for tool in cc pbmtog3 g3topbm pngtopnm pnmtopng ppmpat pgmnoise pgmtopbm pnminvert pnmpad pamdepth \
  pgmramp pgmtoppm; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
done

# A reader of CUPS raster streams on libcups: one line per page with the
# header fields and pixel statistics, and page N dumped as PNM on request.
cat >rasterread.c <<'EOF'
#include <cups/raster.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  int fd = open(argv[1], O_RDONLY);
  cups_raster_t *r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  if (fd < 0 || !r) { fprintf(stderr, "libcups cannot open %s\n", argv[1]); return 1; }
  unsigned dumpPage = argc > 3 ? (unsigned)atoi(argv[2]) : 0, page = 0;
  cups_page_header2_t h;
  while (cupsRasterReadHeader2(r, &h)) {
    page++;
    FILE *dump = NULL;
    if (page == dumpPage) {
      dump = fopen(argv[3], "wb");
      if (h.cupsBitsPerColor == 1) fprintf(dump, "P4\n%u %u\n", h.cupsWidth, h.cupsHeight);
      else fprintf(dump, "P%d\n%u %u\n255\n", h.cupsNumColors == 3 ? 6 : 5, h.cupsWidth, h.cupsHeight);
    }
    unsigned char *line = malloc(h.cupsBytesPerLine);
    unsigned long long nonwhite = 0, hash = 14695981039346656037ull;
    for (unsigned y = 0; y < h.cupsHeight; y++) {
      if (cupsRasterReadPixels(r, line, h.cupsBytesPerLine) != h.cupsBytesPerLine) {
        fprintf(stderr, "page %u ends at line %u\n", page, y);
        return 1;
      }
      for (unsigned i = 0; i < h.cupsBytesPerLine; i++) hash = (hash ^ line[i]) * 1099511628211ull;
      /* White is 0 in K, all ones in W, sGray and RGB. */
      unsigned white = h.cupsColorSpace == CUPS_CSPACE_K ? 0 : 255;
      for (unsigned x = 0; x < h.cupsWidth; x++) {
        if (h.cupsBitsPerColor == 1) {
          unsigned bit = (line[x / 8] >> (7 - x % 8)) & 1;
          nonwhite += bit != (white & 1);
        } else {
          int differs = 0;
          for (unsigned c = 0; c < h.cupsNumColors; c++)
            differs |= line[x * h.cupsNumColors + c] != white;
          nonwhite += differs;
        }
      }
      if (dump) fwrite(line, 1, h.cupsBytesPerLine, dump);
    }
    if (dump) fclose(dump);
    free(line);
    printf("page %u: %ux%u bpc=%u bpp=%u bpl=%u cs=%u order=%u colors=%u res=%ux%u size=%ux%u "
           "bbox=%u,%u,%u,%u name=%s duplex=%u | nonwhite=%llu hash=%016llx\n",
           page, h.cupsWidth, h.cupsHeight, h.cupsBitsPerColor, h.cupsBitsPerPixel,
           h.cupsBytesPerLine, h.cupsColorSpace, h.cupsColorOrder, h.cupsNumColors,
           h.HWResolution[0], h.HWResolution[1], h.PageSize[0], h.PageSize[1],
           h.ImagingBoundingBox[0], h.ImagingBoundingBox[1], h.ImagingBoundingBox[2],
           h.ImagingBoundingBox[3], h.cupsPageSizeName, h.Duplex, nonwhite, hash);
  }
  printf("pages: %u\n", page);
  return 0;
}
EOF
cc -O1 -o rasterread rasterread.c -lcups || { echo "FAIL: cannot build the libcups reader"; exit 1; }

# The header part of a reader line (before " |").
headerOf() { sed -n "s/^page $1: \(.*\) | .*/\1/p"; }

echo "== kvrastermake page headers, read back by libcups"
while IFS='|' read -r args expected; do
  [ -z "$args" ] && continue
  # shellcheck disable=SC2086
  if ! $MAKE $args --content blank -o h.ras 2>err.txt; then
    bad "kvrastermake $args: $(cat err.txt)"
    continue
  fi
  got=$(./rasterread h.ras | headerOf 1)
  if [ "$got" = "$expected" ]; then ok "$args -> $got"; else bad "$args: got '$got', want '$expected'"; fi
done <<'EOF'
--size A4 --dpi 300|2480x3508 bpc=8 bpp=24 bpl=7440 cs=19 order=0 colors=3 res=300x300 size=595x842 bbox=12,12,583,830 name=A4 duplex=0
--size A4 --dpi 600 --color k --bits 1|4960x7016 bpc=1 bpp=1 bpl=620 cs=3 order=0 colors=1 res=600x600 size=595x842 bbox=12,12,583,830 name=A4 duplex=0
--size A4.Fullbleed --dpi 300 --color sgray|2480x3508 bpc=8 bpp=8 bpl=2480 cs=18 order=0 colors=1 res=300x300 size=595x842 bbox=0,0,595,842 name=A4.Fullbleed duplex=0
--size Letter --dpi 200 --color k --bits 1|1700x2200 bpc=1 bpp=1 bpl=213 cs=3 order=0 colors=1 res=200x200 size=612x792 bbox=12,12,600,780 name=Letter duplex=0
--size KvA3 --dpi 200 --color k --bits 1|2339x3307 bpc=1 bpp=1 bpl=293 cs=3 order=0 colors=1 res=200x200 size=842x1191 bbox=12,12,830,1179 name=KvA3 duplex=0
--size Legal --dpi 150 --color w|1275x2100 bpc=8 bpp=8 bpl=1275 cs=0 order=0 colors=1 res=150x150 size=612x1008 bbox=12,12,600,996 name=Legal duplex=0
--size 300x400 --dpi 72 --color rgb|300x400 bpc=8 bpp=24 bpl=900 cs=1 order=0 colors=3 res=72x72 size=300x400 bbox=12,12,288,388 name=Custom.300x400 duplex=0
--size 4x6 --dpi 300 --color sgray --bits 1 --duplex|1200x1800 bpc=1 bpp=1 bpl=150 cs=18 order=0 colors=1 res=300x300 size=288x432 bbox=12,12,276,420 name=4x6 duplex=1
--size EnvDL --dpi 300x600 --compressed|1299x5197 bpc=8 bpp=24 bpl=3897 cs=19 order=0 colors=3 res=300x600 size=312x624 bbox=12,12,300,612 name=EnvDL duplex=0
--size A4 --dpi 100 --size-name Tabloid|827x1169 bpc=8 bpp=24 bpl=2481 cs=19 order=0 colors=3 res=100x100 size=595x842 bbox=12,12,583,830 name=Tabloid duplex=0
EOF

$MAKE --size A4,Letter --pages 3 --dpi 72 --content blank -o multi.ras
got=$(./rasterread multi.ras | sed -n 's/^page \([0-9]\): .* size=\([0-9x]*\) .* name=\([^ ]*\) .*/\1 \2 \3/p' | tr '\n' ';')
check "--size A4,Letter over 3 pages cycles the sizes ($got)" [ "$got" = "1 595x842 A4;2 612x792 Letter;3 595x842 A4;" ]

echo "== kvrastermake content"
fraction() { # nonwhite share of page 1 in per mille
  ./rasterread "$1" | sed -n 's/^page 1: \([0-9]*\)x\([0-9]*\) .*nonwhite=\([0-9]*\) .*/\1 \2 \3/p' |
    awk '{ printf "%d", $3 * 1000 / ($1 * $2) }'
}
# Blank pages are white in every colour space: this catches inverted K/W.
for space in "srgb 8" "rgb 8" "sgray 8" "w 8" "k 8" "sgray 1" "w 1" "k 1"; do
  read -r color bits <<<"$space"
  $MAKE --size 200x100 --dpi 72 --color "$color" --bits "$bits" --content blank -o c.ras
  f=$(fraction c.ras)
  check "blank page in $color $bits-bit is white (nonwhite $f/1000)" [ "$f" = 0 ]
done
while IFS='|' read -r content args low high; do
  [ -z "$content" ] && continue
  # shellcheck disable=SC2086
  $MAKE $args --content "$content" -o c.ras
  f=$(fraction c.ras)
  check "$content ($args): nonwhite $f/1000 within $low..$high" [ "$f" -ge "$low" -a "$f" -le "$high" ]
done <<'EOF'
text|--size Letter --dpi 200 --color k --bits 1|20|250
text|--size A4 --dpi 300 --color srgb|20|250
photo|--size A4 --dpi 150 --color srgb|280|360
photo|--size A4 --dpi 150 --color sgray|280|360
noise|--size A4 --dpi 100 --color srgb|990|1000
checker|--size 200x100 --dpi 72 --color sgray|500|500
checker|--size 200x100 --dpi 72 --color k --bits 1|500|500
EOF
hashes() { ./rasterread "$1" | sed -n 's/.*hash=\([0-9a-f]*\)/\1/p' | tr '\n' ' '; }
$MAKE --size A4 --dpi 150 --pages 2 -o d1.ras
$MAKE --size A4 --dpi 150 --pages 2 -o d2.ras
$MAKE --size A4 --dpi 150 --pages 2 --seed 2 -o d3.ras
check "the same arguments write the same stream" cmp -s d1.ras d2.ras
read -r p1 p2 <<<"$(hashes d1.ras)"
check "pages of one stream differ (seeded per page)" [ -n "$p1" -a "$p1" != "$p2" ]
check "another --seed gives other pages" [ "$(hashes d1.ras)" != "$(hashes d3.ras)" ]

echo "== kvrastermake --image, pixels read back by libcups"
ppmpat -camo -randomseed=3 61 47 >src.ppm
pgmnoise -randomseed=5 61 47 >src.pgm
pgmtopbm -threshold src.pgm >src.pbm
pnmtopng src.ppm >src.png
pnmtopng src.pgm >srcgray.png
pnminvert src.pgm >inv.pgm
pnminvert src.pbm >inv.pbm
pnmpad -white -right=39 -bottom=33 src.ppm >padded.ppm
while read -r image color bits size expected; do
  [ -z "$image" ] && continue
  sizeArg=()
  [ "$size" != - ] && sizeArg=(--size "$size")
  if ! $MAKE --image "$image" --dpi 72 --color "$color" --bits "$bits" "${sizeArg[@]}" -o i.ras 2>err.txt; then
    bad "--image $image $color $bits: $(cat err.txt)"
    continue
  fi
  ./rasterread i.ras 1 dump.pnm >/dev/null
  check "--image $image as $color $bits-bit (size $size) has the pixels of $expected" cmp -s dump.pnm "$expected"
done <<'EOF'
src.ppm srgb 8 - src.ppm
src.ppm rgb 8 - src.ppm
src.png srgb 8 - src.ppm
src.pgm sgray 8 - src.pgm
srcgray.png sgray 8 - src.pgm
src.pgm w 8 - src.pgm
src.pgm k 8 - inv.pgm
src.pbm k 1 - src.pbm
src.pbm w 1 - inv.pbm
src.ppm srgb 8 100x80 padded.ppm
EOF
$MAKE --image src.ppm --dpi 72 -o i.ras
got=$(./rasterread i.ras | headerOf 1)
check "an image page without --size is the image, borderless ($got)" \
  [ "$got" = "61x47 bpc=8 bpp=24 bpl=183 cs=19 order=0 colors=3 res=72x72 size=61x47 bbox=0,0,61,47 name=Custom.61x47 duplex=0" ]

head -c 2000 src.ppm >cut.ppm
while IFS='|' read -r what args; do
  [ -z "$what" ] && continue
  # shellcheck disable=SC2086
  $MAKE $args -o x.ras >/dev/null 2>err.txt
  status=$?
  check "kvrastermake refuses $what (status $status: $(head -c 80 err.txt))" [ "$status" = 1 -a -s err.txt ]
done <<'EOF'
1-bit colour|--color srgb --bits 1
an unknown size|--size Quarto
an unknown content|--content text,clouds
a truncated PNM|--image cut.ppm
a missing image|--image nothere.png
--image with --content|--image src.ppm --content text
EOF

# PJL framing of a print job around a PWG stream, as the filter writes it.
wrapPwg() {
  printf '\033%%-12345X@PJL\n@PJL ENTER LANGUAGE = PWGRASTER\n'
  cat "$1"
  printf '\033%%-12345X@PJL\n@PJL EOJ NAME="x"\n\033%%-12345X'
}

echo "== kvinspect on PWG Raster written by rastertopwg"
pamdepth 255 src.pbm >pbm.pgm 2>/dev/null
while read -r image color bits extra expected line; do
  [ -z "$image" ] && continue
  extraArg=()
  [ "$extra" != - ] && extraArg=("$extra")
  $MAKE --image "$image" --dpi 72 --color "$color" --bits "$bits" "${extraArg[@]}" -o p.ras
  if ! "$RASTERTOPWG" 1 user title 1 "" p.ras >p.pwg 2>pwg.err; then
    bad "rastertopwg rejects --image $image $color $bits: $(grep -v DEBUG pwg.err)"
    continue
  fi
  wrapPwg p.pwg >p.prn
  rm -f prev-*.png
  if ! "$INSPECT" --png prev p.prn >report.txt 2>err.txt; then
    bad "kvinspect on $color $bits-bit: $(cat err.txt)"
    continue
  fi
  check "$color $bits-bit $extra: report has 'page 1: $line'" grep -qxF "page 1: $line" report.txt
  pngtopnm prev-1.png >prev.pnm
  check "$color $bits-bit $extra: preview has the pixels of $expected" cmp -s prev.pnm "$expected"
done <<'EOF'
src.ppm srgb 8 - src.ppm 61x47 colorspace=srgb bpp=24 bpl=183 res=72x72 size=61x47
src.ppm rgb 8 --compressed src.ppm 61x47 colorspace=rgb bpp=24 bpl=183 res=72x72 size=61x47
src.pgm sgray 8 - src.pgm 61x47 colorspace=sgray bpp=8 bpl=61 res=72x72 size=61x47
src.pgm w 8 - src.pgm 61x47 colorspace=w bpp=8 bpl=61 res=72x72 size=61x47
src.pgm k 8 - src.pgm 61x47 colorspace=k bpp=8 bpl=61 res=72x72 size=61x47
src.pbm k 1 - pbm.pgm 61x47 colorspace=k bpp=1 bpl=8 res=72x72 size=61x47
EOF
check "the PJL lines are reported with ESC shown as \\x1b" \
  diff <(grep '^pjl: ' report.txt) <(printf '%s\n' 'pjl: \x1b%-12345X@PJL' \
    'pjl: @PJL ENTER LANGUAGE = PWGRASTER' 'pjl: \x1b%-12345X@PJL' 'pjl: @PJL EOJ NAME="x"' \
    'pjl: \x1b%-12345X')

# Several pages of real content, each many times the size of libcups's read
# buffer: the page boundaries must be found exactly.
$MAKE --size A4.Fullbleed --dpi 150 --pages 3 -o big.ras
"$RASTERTOPWG" 1 user title 1 "" big.ras >big.pwg 2>/dev/null
wrapPwg big.pwg >big.prn
rm -f prev-*.png
"$INSPECT" --png prev big.prn >report.txt 2>err.txt
status=$?
check "3 A4 150-dpi pages: kvinspect succeeds ($(cat err.txt))" [ "$status" = 0 ]
check "3 A4 150-dpi pages: 'pages: 3' is the last line" [ "$(tail -n 1 report.txt)" = "pages: 3" ]
for n in 1 2 3; do
  ./rasterread big.ras "$n" page.ppm >/dev/null
  pngtopnm "prev-$n.png" >prev.pnm 2>/dev/null
  check "3 A4 150-dpi pages: preview $n has the pixels of raster page $n" cmp -s prev.pnm page.ppm
done

echo "== kvinspect on fax jobs coded by pbmtog3"
pgmnoise -randomseed=7 1728 40 | pgmtopbm -threshold >fax1.pbm
pgmnoise -randomseed=8 2432 30 | pgmtopbm -threshold >fax2.pbm
pbmtog3 fax1.pbm >fax1.g3
pbmtog3 -nofixedwidth fax2.pbm >fax2.g3
n1=$(stat -c %s fax1.g3)
n2=$(stat -c %s fax2.g3)
faxStart() { printf '\033%%-12345X@PJL\n@PJL ENTER LANGUAGE=%s\n' "$1"; }
faxPage() { printf '\033PUTDATA[%d,' "$2"; cat "$1"; printf ']\n'; }
{
  faxStart FCLEX
  printf '\033USERNAME[demo]\n\033DATE[17/12/2025(09:05:00)\t2]\n\033RESOLUTION[FINE]\n'
  printf '\033DIALNUM[0123456]\n\033SENDFAX[]\n'
  faxPage fax1.g3 "$n1"
  printf '\033WIDTH[2432]\n'
  faxPage fax2.g3 "$n2"
  printf '\033%%-12345X'
} >fax.prn
rm -f prev-*.png
"$INSPECT" --png prev fax.prn >report.txt 2>err.txt
status=$?
check "fax job: kvinspect succeeds ($(cat err.txt))" [ "$status" = 0 ]
check "fax job: the report lists commands and pages in order" diff report.txt <(printf '%s\n' \
  'pjl: \x1b%-12345X@PJL' 'pjl: @PJL ENTER LANGUAGE=FCLEX' 'fax: USERNAME[demo]' \
  'fax: DATE[17/12/2025(09:05:00)\t2]' 'fax: RESOLUTION[FINE]' 'fax: DIALNUM[0123456]' \
  'fax: SENDFAX[]' "fax page 1: 1728x40 bytes=$n1" 'fax: WIDTH[2432]' \
  "fax page 2: 2432x30 bytes=$n2" 'pjl: \x1b%-12345X' 'pages: 2')
for n in 1 2; do
  pngtopnm "prev-$n.png" 2>/dev/null | pgmtopbm -threshold >prev.pbm
  check "fax page $n preview has the pixels pbmtog3 coded" cmp -s prev.pbm "fax$n.pbm"
done

# g3topbm stops at 14,400 lines without a word: a taller page (pbmtog3's
# code of 20,000 lines) is still checked and previewed in full.
pgmnoise -randomseed=9 1728 20000 | pgmtopbm -threshold >tall.pbm
pbmtog3 tall.pbm >tall.g3
nt=$(stat -c %s tall.g3)
{
  faxStart FCL
  printf '\033SENDFAX[]\n'
  faxPage tall.g3 "$nt"
  printf '\033%%-12345X'
} >tall.prn
rm -f tall-*.png
"$INSPECT" --png tall tall.prn >report.txt 2>err.txt
check "tall fax page: kvinspect reports all 20000 lines ($(grep 'fax page' report.txt) $(cat err.txt))" \
  grep -qx "fax page 1: 1728x20000 bytes=$nt" report.txt
pngtopnm tall-1.png 2>/dev/null | pgmtopbm -threshold >prev.pbm
check "tall fax page: the preview has every line pbmtog3 coded" cmp -s prev.pbm tall.pbm
# A page cut short inside its lines is no page: one line of the code lost.
head -c $((nt / 2)) tall.g3 >cut.g3
nc=$(stat -c %s cut.g3)
{
  faxStart FCL
  faxPage cut.g3 "$nc"
  printf '\033%%-12345X'
} >cut.prn
"$INSPECT" cut.prn >report.txt 2>err.txt
status=$?
check "fax page without its end: kvinspect fails (status $status: $(head -c 100 err.txt))" \
  [ "$status" = 1 ]

echo "== kvinspect fails on broken jobs"
failedWithMessage() { [ "$1" = 1 ] && grep -q '^kvinspect: ' err.txt; }
goodPwg=big.prn
size=$(stat -c %s $goodPwg)
pwgEnd=$((size - $(printf '\033%%-12345X@PJL\n@PJL EOJ NAME="x"\n\033%%-12345X' | wc -c)))
head -c $((size / 2)) $goodPwg >cut-mid-page.prn
head -c $pwgEnd $goodPwg >no-epilogue.prn
{ head -c $((pwgEnd - 5000)) $goodPwg; tail -c +$((pwgEnd + 1)) $goodPwg; } >cut-then-epilogue.prn
{ head -c $pwgEnd $goodPwg; printf 'XYZ'; tail -c +$((pwgEnd + 1)) $goodPwg; } >junk-after-pages.prn
{ printf '\033%%-12345X@PJL\n@PJL ENTER LANGUAGE = PWGRASTER\nRaSt'; tail -c +5 p.pwg; printf '\033%%-12345X'; } >bad-sync.prn
{ printf '\033%%-12345X@PJL\nHELLO\n@PJL ENTER LANGUAGE = PWGRASTER\n'; cat p.pwg; printf '\033%%-12345X'; } >bad-pjl-line.prn
tail -c +2 p.prn >no-leading-uel.prn
head -c $(($(stat -c %s p.prn) - 1)) p.prn >no-final-uel.prn
{ faxStart FCL; printf '\033PUTDATA[%d,' $((n1 + 100)); cat fax1.g3; printf ']\n\033%%-12345X'; } >fax-count-too-big.prn
{ faxStart FCL; faxPage fax2.g3 "$n2"; printf '\033%%-12345X'; } >fax-wrong-width.prn
{ faxStart FCL; head -c 3000 /dev/urandom >noise.g3; faxPage noise.g3 3000; printf '\033%%-12345X'; } >fax-garbage.prn
{ faxStart FCL; head -c $((n1 / 2)) fax1.g3 >half.g3; faxPage half.g3 $((n1 / 2)); printf '\033%%-12345X'; } >fax-page-cut.prn
{ faxStart FCL; faxPage fax1.g3 "$n1"; } >fax-no-final-uel.prn
{ faxStart FCL; printf '\033RESOLUTION[FINE'; faxPage fax1.g3 "$n1"; printf '\033%%-12345X'; } >fax-open-command.prn
for job in cut-mid-page no-epilogue cut-then-epilogue junk-after-pages bad-sync bad-pjl-line \
  no-leading-uel no-final-uel fax-count-too-big fax-wrong-width fax-garbage fax-page-cut \
  fax-no-final-uel fax-open-command; do
  "$INSPECT" "$job.prn" >/dev/null 2>err.txt
  status=$?
  check "$job: exit status 1 with a message (status $status: $(grep kvinspect: err.txt | head -c 100))" \
    failedWithMessage "$status"
done

echo "== kvinspect on PJL status blocks spliced into the filter's print jobs"
# Two pages whose line records are known, printed by the filter in sRGB: a
# gray ramp, each row one 5-byte record (repeat 0, a run of 61 pixels), and a
# photo below 6 white rows, which make its first record. Both are 40 rows
# high.
pgmramp -tb 61 40 >ramp.pgm
ppmpat -camo -randomseed=3 61 34 | pnmpad -white -top=6 >photo.ppm
$MAKE --image ramp.pgm --dpi 72 --color sgray -o s1.ras
$MAKE --image photo.ppm --dpi 72 -o s2.ras
{ cat s1.ras; tail -c +5 s2.ras; } >s.ras # one stream: the second sync word dropped
PPD=$SRC/ppd/korvane-color-laser.ppd "$FILTER" 1 user t 1 "" s.ras >plain.prn 2>filter.err
status=$?
check "the filter prints the fixture (status $status: $(grep ERROR filter.err | head -c 100))" \
  [ "$status" = 0 ]
offsetOf() { LC_ALL=C grep -obUaF "$1" plain.prn | head -n 1 | cut -d: -f1; }
declare -A POS
POS[start]=0
POS[hdr1]=$(($(offsetOf RaS2) + 4))
POS[p1r0]=$((POS[hdr1] + 1796))
POS[p1r1]=$((POS[p1r0] + 5))
POS[p1r17]=$((POS[p1r0] + 17 * 5))
POS[p1r39]=$((POS[p1r0] + 39 * 5))
POS[hdr2]=$((POS[p1r0] + 40 * 5))
POS[p2r0]=$((POS[hdr2] + 1796))
POS[p2r1]=$((POS[p2r0] + 5))
POS[epi]=$(($(offsetOf '@PJL EOJ') - 14))
POS[end]=$(stat -c %s plain.prn)
bytesAt() { od -An -tx1 -j "$1" -N "$2" plain.prn | tr -d ' \n'; }
pwgRaster=507767526173746572
check "fixture: page headers at ${POS[hdr1]} and ${POS[hdr2]}" \
  [ "$(bytesAt "${POS[hdr1]}" 9)" = $pwgRaster -a "$(bytesAt "${POS[hdr2]}" 9)" = $pwgRaster ]
check "fixture: ramp rows 0, 1, 17 and 39 are 5-byte records" [ "$(bytesAt "${POS[p1r0]}" 5)" = 003c000000 \
  -a "$(bytesAt "${POS[p1r1]}" 5)" = 003c060606 -a "$(bytesAt "${POS[p1r17]}" 5)" = 003c6f6f6f \
  -a "$(bytesAt "${POS[p1r39]}" 5)" = 003cffffff ]
check "fixture: the photo's first record holds its 6 white rows" [ "$(bytesAt "${POS[p2r0]}" 5)" = 053cffffff ]
check "fixture: the epilogue at ${POS[epi]} is all that follows the photo" \
  [ "$(tail -c +$((POS[epi] + 1)) plain.prn)" = $'\e%-12345X@PJL\n@PJL EOJ NAME="t"\n\e%-12345X' ]

rm -f plain-*.png
"$INSPECT" -v --png plain plain.prn >plain.txt 2>err.txt
status=$?
check "the plain job decodes ($(cat err.txt))" [ "$status" = 0 -a "$(tail -n 1 plain.txt)" = "pages: 2" ]
pgmtoppm white ramp.pgm >ramp.ppm
for page in 1:ramp 2:photo; do
  pngtopnm "plain-${page%:*}.png" >prev.pnm 2>/dev/null
  check "the plain job's page ${page%:*} is the ${page#*:}" cmp -s prev.pnm "${page#*:}.ppm"
done

# The blocks as the filter writes them with the report text owed for each,
# and broken ones.
UEL=$'\e%-12345X'
declare -A TOKEN LINE
TOKEN[on]="$UEL@PJL"$'\n@PJL USTATUS DEVICE=ON \n'"$UEL"
LINE[on]='USTATUS DEVICE=ON'
TOKEN[oninfo]="$UEL@PJL"$'\n@PJL INFO STATUS\n@PJL USTATUS DEVICE=ON \n'"$UEL"
LINE[oninfo]='INFO STATUS; USTATUS DEVICE=ON'
TOKEN[onfull]="$UEL@PJL"$'\n@PJL DINQUIRE STRINGCODESET\r\n@PJL INQUIRE LANG\r\n@PJL INFO STATUS\n'
TOKEN[onfull]+=$'@PJL USTATUS DEVICE=ON \n'"$UEL"
LINE[onfull]='DINQUIRE STRINGCODESET; INQUIRE LANG; INFO STATUS; USTATUS DEVICE=ON'
TOKEN[off]="$UEL@PJL"$'\n@PJL USTATUS DEVICE=OFF \n'"$UEL"
LINE[off]='USTATUS DEVICE=OFF'
TOKEN[black]="$UEL@PJL"$'\n@PJL INFO BLACKPRINT\n'"$UEL"
LINE[black]='INFO BLACKPRINT'
TOKEN[ff]=$'\f'
TOKEN[noclose]="$UEL@PJL"$'\n@PJL USTATUS DEVICE=OFF \n'
TOKEN[cutuel]="$UEL@PJL"$'\n@PJL USTATUS DEVICE=OFF \n'"${UEL%X}"
TOKEN[setline]="$UEL@PJL"$'\n@PJL USTATUS DEVICE=OFF \n@PJL SET PAPER=A4\n'"$UEL"
TOKEN[nolines]="$UEL@PJL"$'\n'"$UEL"
TOKEN[nopjlline]="$UEL@PJL USTATUS DEVICE=OFF "$'\n'"$UEL"

# placeOf NAME[+N|-N]: an offset in plain.prn.
placeOf() {
  local name=${1%%[+-]*}
  local adjust=${1#"$name"}
  echo $((POS[$name] + ${adjust:-0}))
}
# splice OUT PLACE:TOKEN,TOKEN... ...: plain.prn with the tokens inserted at
# the places (in ascending order) into OUT, and the report lines owed for
# them, with their offsets in OUT, into expected.txt. The token "poll" is a
# status poll with the black-print inquiry: off,black,ff,on; the token -N
# drops N bytes of plain.prn.
splice() {
  local out=$1 prev=0 added=0 item at tokens token
  shift
  : >"$out"
  : >expected.txt
  for item in "$@"; do
    at=$(placeOf "${item%%:*}")
    tail -c +$((prev + 1)) plain.prn | head -c $((at - prev)) >>"$out"
    prev=$at
    tokens=${item#*:}
    tokens=${tokens//poll/off,black,ff,on}
    for token in ${tokens//,/ }; do
      if [[ $token == -* ]]; then
        prev=$((prev - token))
        added=$((added + token))
        continue
      fi
      if [ "$token" = ff ]; then
        echo "form feed at $((at + added))" >>expected.txt
      elif [ -n "${LINE[$token]:-}" ]; then
        echo "status block at $((at + added)): ${LINE[$token]}" >>expected.txt
      fi
      printf '%s' "${TOKEN[$token]}" >>"$out"
      added=$((added + ${#TOKEN[$token]}))
    done
  done
  tail -c +$((prev + 1)) plain.prn >>"$out"
}
blockLines='^(status block|form feed) at '
while IFS='|' read -r what places; do
  [ -z "$what" ] && continue
  # shellcheck disable=SC2086
  splice spliced.prn $places
  rm -f sp-*.png
  "$INSPECT" -v --png sp spliced.prn >report.txt 2>err.txt
  status=$?
  check "$what: kvinspect succeeds (status $status: $(head -c 100 err.txt))" [ "$status" = 0 ]
  check "$what: the blocks are listed at their offsets" diff <(grep -E "$blockLines" report.txt) expected.txt
  check "$what: the rest of the report is the plain job's" diff <(grep -vE "$blockLines" report.txt) plain.txt
  for n in 1 2; do
    check "$what: preview $n is the plain job's" cmp -s "sp-$n.png" "plain-$n.png"
  done
done <<'EOF'
status on with every optional line at the start|start:onfull
status on with INFO STATUS at the start, status off at the end|start:oninfo end:off
a poll before the first page header|hdr1:poll
a poll between the pages|hdr2:poll
status off and on between the pages|hdr2:off,on
a poll after the last page|epi:poll
a poll before the first record of a page|p1r0:poll
polls between ramp records|p1r1:poll p1r17:off,on p1r39:poll
a poll behind the photo's first record|p2r1:poll
a watched job with blocks everywhere|start:onfull hdr1:poll p1r0:off,on p1r17:poll hdr2:poll p2r0:poll p2r1:poll epi:off,on end:off
EOF

# A fax job takes them before and after it as well.
"$INSPECT" fax.prn >faxplain.txt 2>/dev/null
{ printf '%s' "${TOKEN[onfull]}"; cat fax.prn; printf '%s' "${TOKEN[off]}"; } >faxblocks.prn
"$INSPECT" faxblocks.prn >report.txt 2>err.txt
status=$?
check "fax job between status on and off: kvinspect succeeds ($(cat err.txt))" [ "$status" = 0 ]
check "fax job between status on and off: the report is the plain one's with the two blocks" \
  diff report.txt <(echo "status block at 0: ${LINE[onfull]}"; sed '$d' faxplain.txt
    echo "status block at $((${#TOKEN[onfull]} + $(stat -c %s fax.prn))): ${LINE[off]}"; tail -n 1 faxplain.txt)

# Blocks where no line record starts, and broken blocks. MESSAGE, when not
# "-", is a part of the error message, with @ for the offset of the first
# splice.
while IFS='|' read -r what places message; do
  [ -z "$what" ] && continue
  # shellcheck disable=SC2086
  splice broken.prn $places
  "$INSPECT" broken.prn >/dev/null 2>err.txt
  status=$?
  check "$what: exit status 1 with a message (status $status: $(grep kvinspect: err.txt | head -c 120))" \
    failedWithMessage "$status"
  if [ "$message" != - ]; then
    first=${places%% *}
    message=${message//@/$(placeOf "${first%%:*}")}
    check "$what: the message says '$message'" grep -qF "$message" err.txt
  fi
done <<'EOF'
a status block behind a ramp record's line-repeat byte|p1r17+1:off|-
a status block inside a ramp pixel|p1r17+3:off|-
a poll inside a photo record|p2r1+40:poll|-
a status block inside a page header|hdr2+100:off|-
a status block without its closing UEL between records|p1r17:noclose|bad PJL framing at byte @: a status block starts here
a status block with a cut closing UEL between records|p1r17:cutuel|bad PJL framing at byte @: a status block starts here
a status block with a SET line between records|p1r17:setline|bad PJL framing at byte @: a status block starts here
a status block without status lines between records|p1r0:nolines|bad PJL framing at byte @: a status block starts here
a status line beside the UEL between records|p1r1:nopjlline|bad PJL framing at byte @: a status block starts here
a status block without its closing UEL between the pages|hdr2:noclose|bad PJL framing
a status block without its closing UEL at the start|start:noclose|does not start with the UEL
a status block without its closing UEL at the end|end:noclose|does not end with the UEL
status off behind an epilogue without its closing UEL|end-9:-9,off|does not end with the UEL
a form feed not followed by a block between the pages|hdr2:off,ff|-
a form feed before the epilogue|epi:off,ff|no status block follows the form feed
a form feed at the end|end:off,ff|bad PJL framing
a form feed without a block before it|hdr2:ff,on|-
a form feed between records without a block before it|p1r17:ff,on|-
EOF

finish
