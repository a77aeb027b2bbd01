#!/usr/bin/env bash
# The whole print chain as cupsd runs it: pdftopdf | gstoraster | filter,
# joined by ordinary pipes (64 KiB, as the scheduler's), with the filter's
# output to /dev/null, for two builds of the filter side by side: BASE (for
# example the filter before a change) and NEW (the build's). hyperfine times
# both chains in one invocation per round, ROUNDS rounds; each round gives
# the ratio of NEW's median to BASE's, and the medians of those ratios are
# printed per document. The documents:
#   testpage  CUPS's test page (cups-filters' default-testpage.pdf)
#   text20    20 A4 pages of text (ghostscript)
#   photo     an A4 page filled by a photograph-like picture (netpbm's
#             ppmforge clouds, as a JPEG)
# The queue is the colour laser's PPD at its defaults (600 dpi, colour).
#
# Usage: bench/chain.sh BASE-FILTER [NEW-FILTER] [DOC...]
#   (NEW-FILTER defaults to the build's rastertokorvane; RUNS=3 sets
#   hyperfine's runs per round, ROUNDS=5 the rounds)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
base=$(realpath "${1:?usage: bench/chain.sh BASE-FILTER [NEW-FILTER] [DOC...]}")
shift
new=$build/rastertokorvane
if [ $# -gt 0 ] && [ -x "$1" ] && [ -f "$1" ]; then new=$(realpath "$1"); shift; fi
docs=("$@")
[ ${#docs[@]} -gt 0 ] || docs=(testpage text20 photo)
runs=${RUNS:-3}
rounds=${ROUNDS:-5}
filters=/usr/lib/cups/filter
for tool in hyperfine gs ppmforge pnmtojpeg python3 "$filters/pdftopdf" "$filters/gstoraster"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (hyperfine, ghostscript, netpbm, cups-filters)"; exit 1; }
done
[ -x "$base" ] && [ -x "$new" ] || { echo "no filter at $base or $new"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- documents -----------------------------------------------------------------
make_doc() {
  case $1 in
    testpage) cp /usr/share/cups/data/default-testpage.pdf "$work/testpage.pdf" ;;
    text20)
      gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sPAPERSIZE=a4 -sOutputFile="$work/text20.pdf" -c '
        /Times-Roman findfont 10 scalefont setfont
        1 1 20 { pop 0 1 60 { 60 exch 12 mul 780 exch sub moveto
          (The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs 0123456789.) show
        } for showpage } for' </dev/null ;;
    photo)
      ppmforge -clouds -width 2480 -height 3508 -seed 7 2>/dev/null | pnmtojpeg -quality 90 >"$work/photo.jpg"
      local viewjpeg
      viewjpeg=$(find /usr/share/ghostscript -name viewjpeg.ps | head -1)
      gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -dAutoFilterColorImages=false -dColorImageFilter=/DCTEncode \
        -dDEVICEWIDTHPOINTS=595 -dDEVICEHEIGHTPOINTS=842 -dFIXEDMEDIA -sOutputFile="$work/photo.pdf" \
        "$viewjpeg" -c "($work/photo.jpg) << /PageSize [595 842] >> setpagedevice viewJPEG showpage" </dev/null ;;
    *) echo "unknown document $1"; exit 1 ;;
  esac
}

# --- the chain -----------------------------------------------------------------
# chain FILTER DOC [OUT]: the three filters as cupsd starts them, on one job.
cat >"$work/chain.sh" <<'EOF'
#!/bin/bash
f=/usr/lib/cups/filter
export PPD=$PPD_FILE CONTENT_TYPE=application/pdf FINAL_CONTENT_TYPE=application/vnd.cups-raster \
  PRINTER=kvbench CHARSET=utf-8 LANG=en_US.UTF-8 CUPS_SERVERBIN=/usr/lib/cups CUPS_DATADIR=/usr/share/cups
unset DEVICE_URI
"$f/pdftopdf" 1 bench chain 1 "" "$2" 2>/dev/null |
  "$f/gstoraster" 1 bench chain 1 "" 2>/dev/null |
  "$1" 1 bench chain 1 "" >"${3:-/dev/null}" 2>/dev/null
EOF
chmod +x "$work/chain.sh"
export PPD_FILE=$top/ppd/korvane-color-laser.ppd

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "# base: $base"
echo "# new:  $new"
printf '%-9s %10s %10s %8s\n' document base_s new_s new/base
for doc in "${docs[@]}"; do
  make_doc "$doc"
  # Both chains must give the same device data.
  "$work/chain.sh" "$base" "$work/$doc.pdf" "$work/base.out"
  "$work/chain.sh" "$new" "$work/$doc.pdf" "$work/new.out"
  [ -s "$work/new.out" ] && cmp -s "$work/base.out" "$work/new.out" ||
    { echo "$doc: the two filters' device data differ (or are empty)"; exit 1; }
  ratios=() bases=() news=()
  for r in $(seq 1 "$rounds"); do
    hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$work/r.json" \
      "$work/chain.sh $base $work/$doc.pdf" "$work/chain.sh $new $work/$doc.pdf" >/dev/null 2>&1 ||
      hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/r.json" \
        "$work/chain.sh $base $work/$doc.pdf" "$work/chain.sh $new $work/$doc.pdf" >/dev/null
    read -r b n < <(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(r[0]["median"], r[1]["median"])' "$work/r.json")
    bases+=("$b") news+=("$n")
    ratios+=("$(awk -v b="$b" -v n="$n" 'BEGIN { printf "%.3f", n / b }')")
  done
  printf '%-9s %10.3f %10.3f %8.3f   (rounds: %s)\n' "$doc" \
    "$(printf '%s\n' "${bases[@]}" | median)" "$(printf '%s\n' "${news[@]}" | median)" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "${ratios[*]}"
done
