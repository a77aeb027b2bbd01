#!/usr/bin/env bash
# Print path benchmark: our filter against CUPS's own rastertopwg on the same
# CUPS raster (5 A4 pages at 600 dpi with text and a photo, 8-bit sRGB and
# 8-bit gray), timed by hyperfine in one run, with each program's peak memory.
# A second pair runs both under kvdevsim as a socket device that answers SNMP,
# so that our filter watches the device (a poll after every page) while the
# peer gets the same pipes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
runs=${RUNS:-5}
"$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target rastertokorvane kvrastermake kvdevsim >/dev/null

peer=/usr/lib/cups/filter/rastertopwg
[ -x "$peer" ] || { echo "missing $peer (package cups-filters)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ppd=$top/ppd/korvane-color-laser.ppd
sim=$build/tools/kvdevsim
scn=$work/socket.scn
printf '%s\n' 'env DEVICE_URI socket://192.0.2.10:9100' 'snmp-default empty' \
  'snmp 1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0 10001' >"$scn"

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

# mean seconds of command NAME in a hyperfine CSV export
mean_of() { awk -F, -v n="$2" '$1 == n { print $2 }' "$1"; }

status=0
for color in srgb sgray; do
  ras=$work/$color.ras
  # Full-bleed: rastertopwg takes cupsWidth as the printable width and
  # refuses a full-page raster with margins.
  "$build/tools/kvrastermake" --size A4.Fullbleed --dpi 600 --color "$color" \
    --content text,photo --pages 5 -o "$ras"
  options=""
  [ "$color" = sgray ] && options="KVMonoColor=Mono"
  bytes=$(stat -c %s "$ras")
  ours="env PPD=$ppd $build/rastertokorvane 1 bench bench 1 '$options' $ras"
  theirs="$peer 1 bench bench 1 '' $ras"
  ours_w="$sim -s $scn -P $ppd -- $build/rastertokorvane 1 bench bench 1 '$options' $ras"
  theirs_w="$sim -s $scn -- $peer 1 bench bench 1 '' $ras"
  echo "== $color: $((bytes / 1048576)) MiB of CUPS raster"
  hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/$color.csv" \
    -n rastertokorvane "$ours" -n rastertopwg "$theirs" \
    -n watched "$ours_w" -n rastertopwg-sim "$theirs_w" >"$work/$color.log" 2>&1 ||
    { cat "$work/$color.log"; exit 1; }
  grep -E 'Time|±' "$work/$color.log" | sed 's/^/   /' || true
  t_ours=$(mean_of "$work/$color.csv" rastertokorvane)
  t_peer=$(mean_of "$work/$color.csv" rastertopwg)
  m_ours=$(peak_kb env PPD="$ppd" "$build/rastertokorvane" 1 bench bench 1 "$options" "$ras")
  m_peer=$(peak_kb "$peer" 1 bench bench 1 '' "$ras")
  # Under the simulator the peak is the larger of the simulator and the
  # filter (wait4 reports a process with its children).
  m_ours_w=$(peak_kb "$sim" -s "$scn" -P "$ppd" -- "$build/rastertokorvane" 1 bench bench 1 "$options" "$ras")
  m_peer_w=$(peak_kb "$sim" -s "$scn" -- "$peer" 1 bench bench 1 '' "$ras")
  t_ours_w=$(mean_of "$work/$color.csv" watched)
  t_peer_w=$(mean_of "$work/$color.csv" rastertopwg-sim)
  colors=1
  [ "$color" = srgb ] && colors=3
  page_kb=$((4960 * 7016 * colors / 1024))
  awk -v to="$t_ours" -v tp="$t_peer" -v b="$bytes" -v mo="$m_ours" -v mp="$m_peer" \
      -v pg="$page_kb" -v c="$color" -v tow="$t_ours_w" -v tpw="$t_peer_w" \
      -v mow="$m_ours_w" -v mpw="$m_peer_w" 'BEGIN {
    printf "   throughput: rastertokorvane %.0f MiB/s, rastertopwg %.0f MiB/s, ratio %.2fx (goal >= 2x)\n",
           b / to / 1048576, b / tp / 1048576, tp / to
    printf "   peak memory: rastertokorvane %.1f MiB, rastertopwg %.1f MiB; budget one page (%.1f MiB) + 32 MiB = %.1f MiB\n",
           mo / 1024, mp / 1024, pg / 1024, (pg + 32768) / 1024
    printf "   watched (socket device answering SNMP, both under kvdevsim): ratio %.2fx; peak memory %.1f MiB vs %.1f MiB\n",
           tpw / tow, mow / 1024, mpw / 1024
    ok = (tp / to >= 2) && (mo <= pg + 32768)
    printf "   %s: %s\n", c, ok ? "goals met" : "GOALS NOT MET"
    exit ok ? 0 : 1 }' || status=1
done
exit $status
