#!/bin/bash
# The device data cannot be delivered: the reader of standard output goes
# away in the middle of page 1 (a closed pipe: `head -c`, and kvdevsim's
# stdout-close, a device that disconnects), or the disk is full (/dev/full).
# Print and fax jobs of 10 pages each. Every case must give a clear
# "ERROR: " line, a non-zero exit status, no hang (each run is limited to
# 30 s), and must stop reading the raster soon after the failure: at most
# two pages beyond the page in which the output failed (page 1), plus a
# pipe's worth. The raster comes through a pipe from tests/torture/feed.py,
# which counts the bytes the filter took; the figures are printed.
# Usage: bash tests/torture_output.test.sh BUILD_DIR SOURCE_DIR (KEEP=1 keeps $T)
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SOURCE=$(cd "${2:?source dir}" && pwd)
. "$SOURCE/tests/simenv.sh" kvoutput
FEED=$SOURCE/tests/torture/feed.py
LASER=$SOURCE/ppd/korvane-color-laser.ppd
FAXPPD=$SOURCE/ppd/korvane-mfp-fax.ppd
FAXOPTS="KVOutput=Facsimile $KV_FAX_OPTIONS"

"$MAKE" --size A4 --dpi 100 --pages 10 --content text,photo -o print10.ras || exit 1
"$MAKE" --size A4 --dpi 200 --color k --bits 1 --pages 10 --content text -o fax10.ras || exit 1

# kind | raster | PPD | options | bytes the device takes before it goes away
JOBS="
print|print10.ras|$LASER||200000
fax|fax10.ras|$FAXPPD|$FAXOPTS|20000
"

# Raster bytes allowed: page 1 and two more, and what the pipe to the
# filter holds (64 KiB; 1 MiB of slack for libcups' read-ahead).
allowed() { echo $((3 * $(stat -c %s "$1") / 10 + 1048576)); }

# verdict NAME RC RASTER: the checks for one run.
verdict() {
  local name=$1 rc=$2 raster=$3 fed limit
  fed=$(cat "$name.fed" 2>/dev/null)
  limit=$(allowed "$raster")
  echo "# $name: exit $rc, raster read $fed of $(stat -c %s "$raster") bytes (limit $limit)"
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then bad "$name: the filter hung (killed after 30 s)"; return; fi
  check "$name: a non-zero exit status ($rc)" test "$rc" != 0
  check "$name: an ERROR: line ($(grep -a '^ERROR: ' "$name.err" | head -1))" grep -aq '^ERROR: ' "$name.err"
  check "$name: stops reading the raster within two pages of the failure ($fed bytes, limit $limit)" \
    test "${fed:-999999999999}" -le "$limit"
  check "$name: no sanitizer report" bash -c "! grep -aqE 'Sanitizer|runtime error' '$name.err'"
}

while IFS='|' read -r kind raster ppd opts cut; do
  [ -n "$kind" ] || continue
  # The reader leaves after `cut` bytes.
  python3 "$FEED" "$raster" "$kind-pipe.fed" |
    PPD=$ppd timeout -k 5 30 "$FILTER" 3 dave "Output test" 1 "$opts" 2>"$kind-pipe.err" |
    head -c "$cut" >/dev/null
  st=("${PIPESTATUS[@]}")
  verdict "$kind-pipe" "${st[1]}" "$raster"
  # A full disk.
  python3 "$FEED" "$raster" "$kind-full.fed" |
    PPD=$ppd timeout -k 5 30 "$FILTER" 3 dave "Output test" 1 "$opts" 2>"$kind-full.err" >/dev/full
  st=("${PIPESTATUS[@]}")
  verdict "$kind-full" "${st[1]}" "$raster"
  # A device that disconnects, under kvdevsim (which feeds stdin itself:
  # its log tells how much the filter took).
  printf '%s\n' "env DEVICE_URI socket://127.0.0.1:9100" "bidi 1" "snmp-default empty" \
    "snmp $STATUS_OID 10001" "stdout-close $cut" >"$kind-gone.scn"
  timeout -k 5 30 "$SIM" -s "$kind-gone.scn" -i "$raster" -o "$kind-gone.out" -e "$kind-gone.err" \
    -l "$kind-gone.log" -P "$ppd" -- "$FILTER" 3 dave "Output test" 1 "$opts" >"$kind-gone.sim" 2>&1
  rc=$?
  awk '$2 == "raster" && ($3 == "cut" || $3 == "done") { print $4 }' "$kind-gone.log" >"$kind-gone.fed"
  check "$kind-gone: the device took $cut bytes and went away" \
    bash -c "[ \$(stat -c %s '$kind-gone.out') = $cut ] && grep -q ' out close $cut\$' '$kind-gone.log'"
  verdict "$kind-gone" "$rc" "$raster"
done <<<"$JOBS"
finish
