#!/bin/bash
# Sends a bundled page as a fax job to a sample number through the filter,
# the way the scheduler runs it for a fax queue, then decodes the fax pages
# again and writes a preview.
# Usage: scripts/demo-fax.sh BUILD_DIR OUT_DIR
set -eu
BUILD=$(cd "${1:?usage: demo-fax.sh BUILD_DIR OUT_DIR}" && pwd)
OUT=${2:?usage: demo-fax.sh BUILD_DIR OUT_DIR}
SRC=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

for tool in "$BUILD/rastertokorvane" "$BUILD/tools/kvrastermake" "$BUILD/tools/kvinspect"; do
  [ -x "$tool" ] || { echo "demo-fax: $tool is missing; build first" >&2; exit 1; }
done

PPD_FILE=$SRC/ppd/korvane-mfp-fax-a3.ppd
. "$SRC/tests/faxopts.sh"
NUMBER=$KV_FAX_NUMBER
OPTIONS="$KV_FAX_OPTIONS KVOutput=Facsimile"

# The page as the fax queue's raster: US Letter, one-bit black, 200 dpi.
"$BUILD/tools/kvrastermake" --size Letter --dpi 200 --color k --bits 1 --content text \
  -o "$OUT/fax-page.ras"

cd "$OUT"
status=0
PPD=$PPD_FILE "$BUILD/rastertokorvane" 1 demo "Demo fax" 1 "$OPTIONS" fax-page.ras \
  >fax-job.prn 2>fax-filter.log || status=$?
if [ "$status" != 0 ]; then
  echo "demo-fax: the filter failed with status $status:" >&2
  cat fax-filter.log >&2
  exit 1
fi

"$BUILD/tools/kvinspect" --png "$OUT/fax-page" fax-job.prn | tee fax-job.txt
echo
echo "PPD:         $PPD_FILE"
echo "options:     $OPTIONS"
echo "raster in:   $OUT/fax-page.ras"
echo "fax job:     $OUT/fax-job.prn ($(stat -c %s fax-job.prn) bytes) to $NUMBER"
echo "filter log:  $OUT/fax-filter.log"
echo "report:      $OUT/fax-job.txt"
for png in "$OUT"/fax-page-*.png; do
  echo "preview:     $png"
done
