#!/bin/bash
# Raster that no well-behaved rasterizer sends: a stream that stops inside a
# page header or inside a line, headers with absurd sizes (width or height 0,
# widths whose bytes-per-line wrap around 32 bits, heights of 0x7fffffff,
# cupsBytesPerLine that does not match the width), bits per colour 0, 3 and
# 32, an unknown colour space, and pages of mixed sizes in one job (smaller,
# larger and taller than the first), for print and fax jobs. The raster is
# made by tests/torture/rasgen.py from small kvrastermake pages.
# Every case must end clearly: exit 0 with device data that kvinspect
# decodes completely (or no data at all), or a non-zero exit with an
# "ERROR: " line; never a crash, a hang (30 s) or a sanitizer report. Where
# the outcome is certain the pages are checked too (the whole pages before a
# cut header, every page of a mixed job in order). Each outcome is printed.
# Usage: bash tests/torture_raster.test.sh BUILD_DIR SOURCE_DIR (KEEP=1 keeps $T)
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SOURCE=$(cd "${2:?source dir}" && pwd)
. "$SOURCE/tests/simenv.sh" kvraster
GEN=$SOURCE/tests/torture/rasgen.py
LASER=$SOURCE/ppd/korvane-color-laser.ppd
FAXPPD=$SOURCE/ppd/korvane-mfp-fax.ppd
FAXOPTS="KVOutput=Facsimile $KV_FAX_OPTIONS"

# Templates: 300x400 pixels (72 dpi) in sRGB and in sGray, and a fax page.
"$MAKE" --size 300x400 --dpi 72 --content text,photo -o rgb.ras || exit 1
"$MAKE" --size 300x400 --dpi 72 --color sgray --content text,photo -o gray.ras || exit 1
"$MAKE" --size A5 --dpi 200 --color k --bits 1 --content text -o fax.ras || exit 1
RGB_PAGE=$((4 + 1796 + 400 * 900))

# name | kind (print, fax) | template | rasgen arguments | pages expected (- : any)
CASES="
cut-in-first-header|print|rgb.ras|--cut 900 -|0
cut-in-second-header|print|rgb.ras|--cut $((RGB_PAGE + 1000)) - -|1
cut-in-first-line|print|rgb.ras|--cut $((4 + 1796 + 450)) -|-
cut-mid-page|print|rgb.ras|--cut $((4 + 1796 + 200 * 900 + 17)) -|-
cut-mid-page-two|print|rgb.ras|--cut $((RGB_PAGE + 1796 + 100 * 900 + 5)) - -|1
width-0|print|rgb.ras|w=0,bpl=0 -|-
height-0|print|rgb.ras|h=0 -|-
height-0-then-page|print|rgb.ras|h=0 -|-
width-huge-bpl-wraps-gray|print|gray.ras|w=0x20000001,bpl=1,h=4|-
width-huge-bpl-wraps-rgb|print|rgb.ras|w=0x20000001,bpl=3,h=4|-
width-0x7fffffff|print|rgb.ras|w=0x7fffffff,bpl=0x7fffffff,h=2,data=4096|-
height-0x7fffffff|print|rgb.ras|h=0x7fffffff,data=90000|-
height-0x7fffffff-gray|print|gray.ras|h=0x7fffffff,data=3000000|-
height-40000|print|gray.ras|h=40000,data=12000000|-
bpl-short|print|rgb.ras|bpl=600|-
bpl-long|print|rgb.ras|bpl=1200|-
bpl-not-whole-pixels|print|rgb.ras|bpl=901|-
bpc-0|print|rgb.ras|bpc=0,bpp=0|-
bpc-3|print|rgb.ras|bpc=3,bpp=9,bpl=338|-
bpc-32|print|gray.ras|bpc=32,bpp=32,bpl=1200|-
bpc-16-rgb|print|rgb.ras|bpc=16,bpp=48,bpl=1800|-
colorspace-cmyk|print|rgb.ras|cs=6,bpp=32,bpl=1200|-
colorspace-unknown|print|rgb.ras|cs=99|-
mixed-sizes|print|rgb.ras|- w=150,h=200,bpl=450,size=150x200 w=600,h=800,bpl=1800,size=600x800 w=1,h=1,bpl=3,size=1x1 -|6
taller-than-twice|print|rgb.ras|h=100,data=90000 h=1000|11
fax-cut-mid-page|fax|fax.ras|--cut 20000 -|-
fax-width-huge|fax|fax.ras|w=0x7fffffff,bpl=0x10000000,h=2,data=64|-
fax-height-huge|fax|fax.ras|h=0x7fffffff,data=100000|-
fax-bpc-8|fax|fax.ras|bpc=8,bpp=8,bpl=1168|-
fax-mixed-sizes|fax|fax.ras|- w=3000,bpl=375 w=10,h=10,bpl=2 -|4
"
# Header fields the second page of height-0-then-page needs: a normal page.
pids=()
while IFS='|' read -r name kind template genargs pages; do
  [ -n "$name" ] || continue
  read -r -a ga <<<"$genargs"
  [ "$name" = height-0-then-page ] && ga+=(-)
  python3 "$GEN" "$template" "$name.ras" "${ga[@]}" || { bad "$name: rasgen failed"; continue; }
  echo "$pages" >"$name.pages"
  opts=""
  ppd=$LASER
  [ "$kind" = fax ] && opts=$FAXOPTS && ppd=$FAXPPD
  (
    PPD=$ppd timeout -k 5 30 "$FILTER" 4 erin "Raster test" 1 "$opts" <"$name.ras" \
      >"$name.out" 2>"$name.err"
    echo $? >"$name.rc"
  ) &
  pids+=($!)
  if [ "${#pids[@]}" -ge 4 ]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done <<<"$CASES"
wait

while IFS='|' read -r name kind template genargs pages; do
  [ -n "$name" ] || continue
  [ -f "$name.rc" ] || continue
  rc=$(cat "$name.rc")
  lines=$(grep -aE '^(ERROR|DEBUG):' "$name.err" | grep -av 'cupsBackChannel\|Use Back' | head -2 | tr '\n' '|')
  san=$(grep -aE 'Sanitizer|runtime error|SUMMARY' "$name.err" | head -3 | tr '\n' '|')
  insp=""
  [ -s "$name.out" ] && insp=$("$INSPECT" "$name.out" 2>&1 | tail -n 1)
  echo "# $name: exit $rc, $(wc -c <"$name.out") bytes out${insp:+ ($insp)}; ${lines:-no ERROR/DEBUG line}"
  if [ -n "$san" ]; then bad "$name: sanitizer report: $san"; continue; fi
  if [ "$rc" -ge 124 ]; then bad "$name: crashed or hung (status $rc)"; continue; fi
  if [ "$rc" = 0 ]; then
    if [ -s "$name.out" ]; then
      check "$name: exit 0 with device data that kvinspect decodes" \
        bash -c "'$INSPECT' '$name.out' >/dev/null 2>&1"
    else ok "$name: exit 0, no device data"; fi
  else
    check "$name: exit $rc with an ERROR: line" grep -aq '^ERROR: ' "$name.err"
  fi
  if [ "$pages" != - ]; then
    got=0
    [ -s "$name.out" ] && got=$("$INSPECT" "$name.out" 2>/dev/null | sed -n 's/^pages: //p')
    check "$name: $pages whole pages (got ${got:-none})" test "${got:-x}" = "$pages"
  fi
done <<<"$CASES"

# Raster that ends inside a page is a failed job, as with CUPS's own raster
# filters; the pages before it stay sent (cut-mid-page-two: page 1).
for name in cut-in-first-line cut-mid-page cut-mid-page-two fax-cut-mid-page; do
  check "$name: the data ends inside a page: exit 1 with its ERROR: line" \
    bash -c "test \"\$(cat '$name.rc')\" = 1 && grep -aq '^ERROR: The print data of page [0-9]* ended early' '$name.err'"
done

# The mixed jobs keep their pages' sizes, in order. A page taller than the
# first is sent in bands of the first page's height, each band a device page
# of its own (the job loop begins a page for every band).
sizes() { "$INSPECT" "$1" 2>/dev/null | sed -n 's/^page [0-9]*: \([0-9]*x[0-9]*\) .*/\1/p' | tr '\n' ' '; }
check "mixed-sizes: every page as sent ($(sizes mixed-sizes.out))" \
  test "$(sizes mixed-sizes.out)" = "300x400 150x200 600x400 600x400 1x1 300x400 "
taller=$(sizes taller-than-twice.out)
check "taller-than-twice: a page ten times the first's height goes out as ten bands ($taller)" \
  test "$taller" = "300x100 300x100 300x100 300x100 300x100 300x100 300x100 300x100 300x100 300x100 300x100 "
finish
