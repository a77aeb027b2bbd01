#!/usr/bin/env bash
# Print path benchmark: our filter against CUPS's own rastertopwg on the same
# CUPS raster, in 8-bit sRGB and 8-bit gray, timed by hyperfine in one run
# together with the libcups read floor (bench/rasterfloor: the raster read
# with cupsRasterReadPixels and nothing else), with each program's peak
# memory. The documents:
#   office    5 A4 pages at 600 dpi with text and a photo (kvrastermake)
#   photo     an A4 page at 600 dpi filled by a photograph-like picture
#             (netpbm's ppmforge clouds)
#   testpage  the CUPS test page rendered by ghostscript at 600 dpi
#   a3text    an A3 page of colour text at 1200 dpi
# For the office document a second pair runs both under kvdevsim as a
# socket device that answers SNMP, so that our filter watches the device (a
# poll after every page) while the peer gets the same pipes.
#
# Goals: at least 3x rastertopwg's throughput and at least half the read
# floor's; peak memory at most 32 MiB for the 600-dpi text and office pages
# and at most 64 MiB for the 1200-dpi A3 page.
#
# Usage: bench/print.sh [DOC...]   (RUNS=5 sets hyperfine's runs)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
runs=${RUNS:-5}
docs=("$@")
[ ${#docs[@]} -gt 0 ] || docs=(office photo testpage a3text)
"$top/scripts/deps.sh"
for tool in gs ppmforge pamcut; do
  command -v "$tool" >/dev/null || { echo "missing $tool (ghostscript, netpbm)"; exit 1; }
done
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target rastertokorvane kvrastermake kvdevsim rasterfloor \
  >/dev/null

peer=/usr/lib/cups/filter/rastertopwg
[ -x "$peer" ] || { echo "missing $peer (package cups-filters)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ppd=$top/ppd/korvane-color-laser.ppd
sim=$build/tools/kvdevsim
make=$build/tools/kvrastermake
floor=$build/bench/rasterfloor
scn=$work/socket.scn
printf '%s\n' 'env DEVICE_URI socket://192.0.2.10:9100' 'snmp-default empty' \
  'snmp 1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0 10001' >"$scn"

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

# mean seconds of command NAME in a hyperfine CSV export
mean_of() { awk -F, -v n="$2" '$1 == n { print $2 }' "$1"; }

# Writes document $1 in colour $2 to $3. Full-bleed: rastertopwg takes
# cupsWidth as the printable width and refuses a full-page raster with
# margins.
make_doc() {
  case $1 in
  office)
    "$make" --size A4.Fullbleed --dpi 600 --color "$2" --content text,photo --pages 5 -o "$3" ;;
  photo)
    [ -f "$work/photo.ppm" ] ||
      ppmforge -clouds -width 4960 -height 7016 -seed 3 2>/dev/null |
      pamcut -width 4960 -height 7016 >"$work/photo.ppm"
    "$make" --image "$work/photo.ppm" --dpi 600 --color "$2" -o "$3" ;;
  testpage)
    [ -f "$work/testpage.ppm" ] ||
      gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -r600 -sOutputFile="$work/testpage.ppm" \
        /usr/share/cups/data/default-testpage.pdf
    "$make" --image "$work/testpage.ppm" --dpi 600 --color "$2" -o "$3" ;;
  a3text)
    "$make" --size A3.Fullbleed --dpi 1200 --color "$2" --content text -o "$3" ;;
  esac
}

# Peak memory budget of a document in KiB (0: none beyond today's).
budget_kb() {
  case $1 in
  office | testpage) echo 32768 ;;
  a3text) echo 65536 ;;
  *) echo 0 ;;
  esac
}

status=0
printf '%-9s %-5s %7s %9s %9s %9s %7s %7s %9s %9s  %s\n' doc color MiB ours/MiBs peer/MiBs \
  floor/MiBs ratio floor% mem-ours mem-peer goals >"$work/table"
for doc in "${docs[@]}"; do
  for color in srgb sgray; do
    ras=$work/$doc-$color.ras
    make_doc "$doc" "$color" "$ras"
    options=""
    [ "$color" = sgray ] && options="KVMonoColor=Mono"
    bytes=$(stat -c %s "$ras")
    ours="env PPD=$ppd $build/rastertokorvane 1 bench bench 1 '$options' $ras"
    theirs="$peer 1 bench bench 1 '' $ras"
    cmds=(-n rastertokorvane "$ours" -n rastertopwg "$theirs" -n floor "$floor $ras")
    if [ "$doc" = office ]; then
      cmds+=(-n watched "$sim -s $scn -P $ppd -- $build/rastertokorvane 1 bench bench 1 '$options' $ras")
      cmds+=(-n rastertopwg-sim "$sim -s $scn -- $peer 1 bench bench 1 '' $ras")
    fi
    echo "== $doc $color: $((bytes / 1048576)) MiB of CUPS raster"
    hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/t.csv" --output=null "${cmds[@]}" \
      >"$work/t.log" 2>&1 || { cat "$work/t.log"; exit 1; }
    grep -E 'Time|±' "$work/t.log" | sed 's/^/   /' || true
    t_ours=$(mean_of "$work/t.csv" rastertokorvane)
    t_peer=$(mean_of "$work/t.csv" rastertopwg)
    t_floor=$(mean_of "$work/t.csv" floor)
    m_ours=$(peak_kb env PPD="$ppd" "$build/rastertokorvane" 1 bench bench 1 "$options" "$ras")
    m_peer=$(peak_kb "$peer" 1 bench bench 1 '' "$ras")
    if [ "$doc" = office ]; then
      # Under the simulator the peak is the larger of the simulator and the
      # filter (wait4 reports a process with its children).
      m_ours_w=$(peak_kb "$sim" -s "$scn" -P "$ppd" -- "$build/rastertokorvane" 1 bench bench 1 "$options" "$ras")
      m_peer_w=$(peak_kb "$sim" -s "$scn" -- "$peer" 1 bench bench 1 '' "$ras")
      awk -v tow="$(mean_of "$work/t.csv" watched)" -v tpw="$(mean_of "$work/t.csv" rastertopwg-sim)" \
        -v mow="$m_ours_w" -v mpw="$m_peer_w" 'BEGIN {
        printf "   watched (socket device answering SNMP, both under kvdevsim): ratio %.2fx; peak memory %.1f MiB vs %.1f MiB\n",
               tpw / tow, mow / 1024, mpw / 1024 }'
    fi
    awk -v d="$doc" -v c="$color" -v to="$t_ours" -v tp="$t_peer" -v tf="$t_floor" -v b="$bytes" \
        -v mo="$m_ours" -v mp="$m_peer" -v budget="$(budget_kb "$doc")" 'BEGIN {
      mib = 1048576
      ok = (tp / to >= 3) && (tf / to >= 0.5) && (budget == 0 || mo <= budget)
      printf "   throughput: rastertokorvane %.0f MiB/s, rastertopwg %.0f MiB/s, ratio %.2fx (goal >= 3x); read floor %.0f MiB/s, ours at %.0f%% of it (goal >= 50%%)\n",
             b / to / mib, b / tp / mib, tp / to, b / tf / mib, 100 * tf / to
      printf "   peak memory: rastertokorvane %.1f MiB, rastertopwg %.1f MiB%s\n", mo / 1024, mp / 1024,
             budget ? sprintf(" (goal <= %d MiB)", budget / 1024) : ""
      printf "   %s %s: %s\n", d, c, ok ? "goals met" : "GOALS NOT MET"
      printf "%-9s %-5s %7.0f %9.0f %9.0f %9.0f %6.2fx %6.0f%% %8.1fM %8.1fM  %s\n", d, c, b / mib,
             b / to / mib, b / tp / mib, b / tf / mib, tp / to, 100 * tf / to, mo / 1024, mp / 1024,
             ok ? "met" : "NOT MET" >> "'"$work/table"'"
      exit ok ? 0 : 1 }' || status=1
    rm -f "$ras"
  done
done
echo "== side by side"
cat "$work/table"
exit $status
