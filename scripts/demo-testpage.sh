#!/bin/bash
# Prints CUPS's own test page through the cups-filters chain the PPD sets up
# (pdftopdf, gstoraster, rastertokorvane), as a print queue and as a fax
# queue would, then decodes the device data and writes PNG previews.
# Usage: scripts/demo-testpage.sh BUILD_DIR SOURCE_DIR OUT_DIR
set -eu
usage="usage: demo-testpage.sh BUILD_DIR SOURCE_DIR OUT_DIR"
BUILD=$(cd "${1:?$usage}" && pwd)
SRC=$(cd "${2:?$usage}" && pwd)
OUT=${3:?$usage}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

TESTPAGE=/usr/share/cups/data/default-testpage.pdf
SYSTEM_FILTERS=/usr/lib/cups/filter
for f in "$BUILD/rastertokorvane" "$BUILD/tools/kvinspect" "$TESTPAGE" "$SYSTEM_FILTERS/gstoraster"; do
  [ -e "$f" ] || { echo "demo-testpage: $f is missing" >&2; exit 1; }
done
command -v cupsfilter >/dev/null || { echo "demo-testpage: cupsfilter is missing" >&2; exit 1; }

# cupsfilter looks the PPD's filters up in ServerBin/filter, so a private
# ServerBin holds the system's filters next to ours.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/filter"
# No link for our own filter: where the driver is installed, a link there
# would carry the wrapper's write (and chmod) into the installed filter.
for f in "$SYSTEM_FILTERS"/*; do
  [ "${f##*/}" = rastertokorvane ] || ln -s "$f" "$work/filter/"
done
# cupsfilter hands the filters a fixed environment, not its own, so the
# bundle root has to be set by a wrapper: a new file (noclobber refuses an
# existing file or link).
(
  set -C
  cat >"$work/filter/rastertokorvane" <<EOF
#!/bin/sh
KORVANE_ROOT='$SRC/bundle' exec '$BUILD/rastertokorvane' "\$@"
EOF
)
chmod 755 "$work/filter/rastertokorvane"
printf 'ServerBin %s\n' "$work" >"$work/cups-files.conf"

# run NAME PPD [OPTION...]: OUT/NAME.prn, .log, .txt and NAME-N.png.
# -e takes the PPD's own filters; -m printer/... asks for the data its last
# filter writes (cupsfilter does not know application/vnd.korvane-pjl as a
# MIME type).
run() {
  local name=$1 ppd=$2 opt
  shift 2
  local args=()
  for opt in "$@"; do args+=(-o "$opt"); done
  rm -f "$OUT/$name".prn "$OUT/$name".log "$OUT/$name".txt "$OUT/$name"-[0-9]*.png
  if ! cupsfilter -c "$work/cups-files.conf" -p "$ppd" -m "printer/$(basename "$ppd" .ppd)" -e \
      "${args[@]}" "$TESTPAGE" >"$OUT/$name.prn" 2>"$OUT/$name.log"; then
    echo "demo-testpage: cupsfilter failed for $name:" >&2
    grep -v '^DEBUG' "$OUT/$name.log" >&2
    exit 1
  fi
  "$BUILD/tools/kvinspect" --png "$OUT/$name" "$OUT/$name.prn" >"$OUT/$name.txt"
  echo "  filters:     $(grep -o '^INFO: [a-z0-9]* (PID [0-9]*) started' "$OUT/$name.log" |
    awk '{print $2}' | paste -sd' ' | sed 's/ / -> /g')"
  echo "  device data: $OUT/$name.prn ($(stat -c %s "$OUT/$name.prn") bytes), decoded in $OUT/$name.txt"
  echo "  log:         $OUT/$name.log"
  local png
  for png in "$OUT/$name"-[0-9]*.png; do
    echo "  preview:     $png"
  done
}

echo "== CUPS test page on the colour laser (cupsfilter, PPD filter chain)"
run testpage "$SRC/ppd/korvane-color-laser.ppd"
grep -E '^(page|pages)' "$OUT/testpage.txt" | sed 's/^/  /'

. "$SRC/tests/faxopts.sh"
NUMBER=$KV_FAX_NUMBER
echo "== CUPS test page as a fax to $NUMBER on the MFP's fax queue"
# shellcheck disable=SC2086 # run takes each fax option as an argument of its own
run testpage-fax "$SRC/ppd/korvane-mfp-fax.ppd" KVOutput=Facsimile $KV_FAX_OPTIONS
grep -E '^(fax|pages)' "$OUT/testpage-fax.txt" | sed 's/^/  /'
