#!/bin/bash
# Prints a three-page job on a simulated network printer (the colour laser,
# watched over SNMP) that runs out of paper after the first page and is
# refilled a few seconds later. Shows the scheduler's STATE:/INFO: lines as
# the filter writes them, with their times, then decodes the device data.
# Usage: scripts/demo-status.sh BUILD_DIR SOURCE_DIR OUT_DIR
set -eu
usage="usage: demo-status.sh BUILD_DIR SOURCE_DIR OUT_DIR"
BUILD=$(cd "${1:?$usage}" && pwd)
SRC=$(cd "${2:?$usage}" && pwd)
OUT=${3:?$usage}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

for tool in "$BUILD/rastertokorvane" "$BUILD/tools/kvrastermake" "$BUILD/tools/kvinspect" "$BUILD/tools/kvdevsim"; do
  [ -x "$tool" ] || { echo "demo-status: $tool is missing; build first" >&2; exit 1; }
done

PPD_FILE=$SRC/ppd/korvane-color-laser.ppd
STATUS_OID=1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0
REFILL=5

cd "$OUT"
"$BUILD/tools/kvrastermake" --size A4 --dpi 100 --pages 3 --content text,photo -o status-job.ras

# The device: a socket printer whose back end answers SNMP. The status code
# 60148 (out of paper) stands until the tray is refilled, then 10001 (ready).
# The messages come from the sample command filter bundle.
cat >status-job.scn <<EOF
env DEVICE_URI socket://192.0.2.10:9100
bidi 0
snmp-default empty
env KORVANE_ROOT $SRC/bundle
env LANG ${LANG:-en_US.UTF-8}
snmp $STATUS_OID 60148
at $REFILL snmp $STATUS_OID 10001
EOF

echo "Printing 3 pages; the printer runs out of paper after page 1 and is refilled at $REFILL s."
echo "Scheduler lines (seconds since the filter started):"
: >status-job.log
"$BUILD/tools/kvdevsim" -s status-job.scn -i status-job.ras -o status-job.prn -e status-job.err \
  -l status-job.log -P "$PPD_FILE" -- "$BUILD/rastertokorvane" 1 demo "Demo status" 1 "" &
sim=$!
# The log grows while the job runs; its stderr entries are the filter's lines.
tail -n +1 -f --pid="$sim" status-job.log |
  awk '$2 == "stderr" && $3 ~ /^(PAGE|STATE|INFO):/ { t = $1; sub(/^[^ ]+ stderr /, ""); printf "  %7s s  %s\n", t, $0; fflush() }'
status=0
wait "$sim" || status=$?
if [ "$status" != 0 ]; then
  echo "demo-status: the filter failed with status $status:" >&2
  cat status-job.err >&2
  exit 1
fi
echo "  (the simulated printer reported ready again at $REFILL s; the job waited for it)"

echo
"$BUILD/tools/kvinspect" status-job.prn >status-job.txt
pages=$(sed -n 's/^pages: //p' status-job.txt)
grep '^page ' status-job.txt
if [ "$pages" != 3 ]; then
  echo "demo-status: kvinspect decoded ${pages:-no} pages, expected 3" >&2
  exit 1
fi
echo "kvinspect decodes all $pages pages."
echo
echo "PPD:          $PPD_FILE"
echo "bundle:       $SRC/bundle"
echo "scenario:     $OUT/status-job.scn"
echo "device data:  $OUT/status-job.prn ($(stat -c %s status-job.prn) bytes)"
echo "filter log:   $OUT/status-job.err"
echo "timeline:     $OUT/status-job.log"
echo "report:       $OUT/status-job.txt"
