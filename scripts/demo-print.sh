#!/bin/bash
# Prints the sample page through the filter the way the scheduler runs it,
# then decodes the device data again and writes a preview.
# Usage: scripts/demo-print.sh BUILD_DIR OUT_DIR
set -eu
BUILD=$(cd "${1:?usage: demo-print.sh BUILD_DIR OUT_DIR}" && pwd)
OUT=${2:?usage: demo-print.sh BUILD_DIR OUT_DIR}
SRC=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

for tool in "$BUILD/rastertokorvane" "$BUILD/tools/kvrastermake" "$BUILD/tools/kvinspect"; do
  [ -x "$tool" ] || { echo "demo-print: $tool is missing; build first" >&2; exit 1; }
done

PPD_FILE=$SRC/ppd/korvane-color-laser.ppd

read -r -a ARGS <<<"$(grep -v '^#' "$SRC/tools/samples/sample-page.args")"
"$BUILD/tools/kvrastermake" "${ARGS[@]}" -o "$OUT/sample.ras"

cd "$OUT"
status=0
PPD=$PPD_FILE "$BUILD/rastertokorvane" 1 demo "Demo page" 1 "" sample.ras >sample.prn 2>filter.log ||
  status=$?
if [ "$status" != 0 ]; then
  echo "demo-print: the filter failed with status $status:" >&2
  cat filter.log >&2
  exit 1
fi

"$BUILD/tools/kvinspect" --png "$OUT/sample" sample.prn | tee sample.txt
echo
echo "PPD:         $PPD_FILE"
echo "raster in:   $OUT/sample.ras"
echo "device data: $OUT/sample.prn ($(stat -c %s sample.prn) bytes)"
echo "filter log:  $OUT/filter.log"
echo "report:      $OUT/sample.txt"
for png in "$OUT"/sample-*.png; do
  echo "preview:     $png"
done
