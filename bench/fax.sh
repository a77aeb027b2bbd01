#!/usr/bin/env bash
# Fax coder benchmark: our Modified Huffman coder (RawToG3, driven by
# bench/faxbench) against netpbm's pbmtog3 on the same 1728-pixel PBM pages,
# text-like and dense (random pixels), timed by hyperfine in one run.
#
# Two layouts of the same pages, each timed for both coders:
#   image:  the N pages stacked into one PBM image, one process per coder
#           (pbmtog3 codes one image per run; faxbench -p codes it as N pages)
#   pages:  one PBM file per page and one process per page for both coders
# The ratio printed is pbmtog3's time over ours, that is our throughput in
# pages per second over pbmtog3's.
#
# A third pair times the whole filter: a 40-page fax job (one-bit Letter
# raster, placed on the 1728-pixel line, coded and wrapped in the fax
# commands) against pbmtog3 on the same 40 pages in one image, with the peak
# memory of both.
#
# Usage: bench/fax.sh [BUILD_DIR] [PAGES]   (RUNS=10 sets hyperfine's runs)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${BUILD_DIR:-$top/build}}" && pwd)
pages=${2:-${PAGES:-20}}
runs=${RUNS:-10}
lines=2200

missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v pbmtog3 >/dev/null || missing+=(netpbm)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
fi

bin=$build/bench
if [ ! -x "$build/rastertokorvane" ]; then
  echo "missing $build/rastertokorvane"
  exit 1
fi
for tool in faxbench faxpages; do
  if [ ! -x "$bin/$tool" ]; then
    echo "missing $bin/$tool: the top-level CMakeLists needs add_subdirectory(bench)"
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for kind in text dense; do
  "$bin/faxpages" "$kind" "$work/$kind-image.pbm" 1 "$pages"
  for i in $(seq 1 "$pages"); do
    "$bin/faxpages" "$kind" "$work/$kind-page$i.pbm" "$i"
  done
done

# Both coders must be right before they are timed: ours decodes to the page
# with g3topbm, and pbmtog3 codes the page to the same bytes plus one more
# EOL of its own at the end.
for f in "$work"/*-page1.pbm "$work"/*-page2.pbm; do
  "$bin/faxbench" "$f" >"$work/ours.g3"
  g3topbm -width=1728 -stop_error "$work/ours.g3" | cmp -s - "$f" ||
    { echo "FAILED: our code of $(basename "$f") does not decode to the page"; exit 1; }
  pbmtog3 "$f" >"$work/theirs.g3"
  n=$(($(stat -c %s "$work/ours.g3") - 1))
  cmp -s -n "$n" "$work/ours.g3" "$work/theirs.g3" ||
    { echo "FAILED: our code of $(basename "$f") differs from pbmtog3's"; exit 1; }
done
echo "checked: our pages decode with g3topbm and match pbmtog3's code"

cmds=()
for kind in text dense; do
  cmds+=(-n "ours-$kind-image" "$bin/faxbench -p $lines $work/$kind-image.pbm >/dev/null")
  cmds+=(-n "pbmtog3-$kind-image" "pbmtog3 $work/$kind-image.pbm >/dev/null")
  cmds+=(-n "ours-$kind-pages"
    "for f in $work/$kind-page*.pbm; do $bin/faxbench \$f; done >/dev/null")
  cmds+=(-n "pbmtog3-$kind-pages" "for f in $work/$kind-page*.pbm; do pbmtog3 \$f; done >/dev/null")
done
echo "== $pages pages of 1728 x $lines pixels per kind, $runs runs each"
hyperfine --warmup 2 --runs "$runs" --export-csv "$work/times.csv" "${cmds[@]}" >"$work/log" 2>&1 ||
  { cat "$work/log"; exit 1; }

job_pages=40
for kind in text dense; do
  "$bin/faxpages" "$kind" "$work/$kind-job.pbm" 1 "$job_pages"
  "$bin/faxpages" --raster "$kind" "$work/$kind-job.ras" 1 "$job_pages"
done
fax_ppd=$top/ppd/korvane-mfp-fax.ppd
. "$top/tests/faxopts.sh"
fax_options=$KV_FAX_OPTIONS
jobcmds=()
for kind in text dense; do
  jobcmds+=(-n "filter-$kind-job"
    "env PPD=$fax_ppd $build/rastertokorvane 1 bench bench 1 '$fax_options' $work/$kind-job.ras")
  jobcmds+=(-n "pbmtog3-$kind-job" "pbmtog3 $work/$kind-job.pbm")
done
echo "== fax job: $job_pages pages through the filter, pbmtog3 on the same pages in one image"
hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/job.csv" --output=null "${jobcmds[@]}" \
  >"$work/joblog" 2>&1 || { cat "$work/joblog"; exit 1; }
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

mean_of() { awk -F, -v n="$1" '$1 == n { print $2 }' "$work/times.csv"; }
status=0
for kind in text dense; do
  for layout in image pages; do
    ours=$(mean_of "ours-$kind-$layout")
    theirs=$(mean_of "pbmtog3-$kind-$layout")
    awk -v k="$kind" -v l="$layout" -v o="$ours" -v t="$theirs" -v p="$pages" 'BEGIN {
      printf "%-5s %-5s ours %7.1f ms (%6.0f pages/s)  pbmtog3 %7.1f ms (%5.0f pages/s)  ratio %.2fx\n",
        k, l, o * 1000, p / o, t * 1000, p / t, t / o }'
  done
done
for kind in text dense; do
  ours=$(awk -F, -v n="filter-$kind-job" '$1 == n { print $2 }' "$work/job.csv")
  theirs=$(awk -F, -v n="pbmtog3-$kind-job" '$1 == n { print $2 }' "$work/job.csv")
  m_ours=$(peak_kb env PPD="$fax_ppd" "$build/rastertokorvane" 1 bench bench 1 "$fax_options" "$work/$kind-job.ras")
  m_theirs=$(peak_kb pbmtog3 "$work/$kind-job.pbm")
  awk -v k="$kind" -v o="$ours" -v t="$theirs" -v mo="$m_ours" -v mt="$m_theirs" 'BEGIN {
    printf "%-5s job   filter %7.1f ms  pbmtog3 %7.1f ms  ratio %.2fx (goal >= 4x)  peak memory %.1f MiB vs %.1f MiB\n",
      k, o * 1000, t * 1000, t / o, mo / 1024, mt / 1024
    exit t / o >= 4 ? 0 : 1 }' || status=1
done
exit $status
