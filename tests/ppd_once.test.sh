#!/bin/bash
# The job's PPD is read once: the filter opens and parses it at start-up and
# its status modules (the model, the reasons the PPD declares, the command
# filter bundle) read that one handle. The PPD here is a named pipe that one
# writer fills once, so a second open would wait for a writer that never
# comes. Watched jobs (an SNMP device out of paper until 1 s, so the reasons
# and messages are looked up) on each printer PPD, and a fax job, must end
# in time with the device data and scheduler lines of the same job read
# from the PPD file.
# Usage: bash tests/ppd_once.test.sh BUILD_DIR SOURCE_DIR   (KEEP=1 keeps $T)
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SOURCE=$(cd "${2:?source dir}" && pwd)
. "$SOURCE/tests/simenv.sh" kvppdonce

"$MAKE" --size A4,Letter --dpi 150 --pages 2 --content text,photo -o two.ras || exit 1
"$MAKE" --size A4 --dpi 200 --color k --bits 1 --content text -o fax.ras || exit 1
printf '%s\n' "env DEVICE_URI socket://192.0.2.10:9100" "bidi 0" "snmp-default empty" \
  "env KORVANE_ROOT $SOURCE/bundle" "env KV_STATUS_PAUSE 0.05" "snmp $STATUS_OID 41000" \
  "at 1 snmp $STATUS_OID 10001" >watched.scn
printf '%s\n' "env DEVICE_URI socket://192.0.2.10:9100" "bidi 0" >fax.scn

# job NAME PPD-PATH SCENARIO RASTER OPTIONS: NAME.out, NAME.err, NAME.rc
job() {
  timeout -k 2 20 "$SIM" -s "$3" -i "$4" -o "$1.out" -e "$1.err" -P "$2" -- "$FILTER" 9 bob t 1 "$5" \
    >"$1.sim" 2>&1
  echo $? >"$1.rc"
}
# name | PPD | scenario | raster | options
CASES=(
  "colour-laser|korvane-color-laser|watched|two|"
  "mono-laser|korvane-mono-laser|watched|two|"
  "colour-ink|korvane-color-ink|watched|two|"
  "fax|korvane-mfp-fax|fax|fax|KVOutput=Facsimile phone=5551234"
)
for row in "${CASES[@]}"; do
  IFS='|' read -r name ppd scn ras opts <<<"$row"
  job "file-$name" "$SOURCE/ppd/$ppd.ppd" "$scn.scn" "$ras.ras" "$opts"
  rm -f "$name.fifo"
  mkfifo "$name.fifo" || { bad "$name: mkfifo"; continue; }
  # One writer, once; it gives up after the job's time.
  timeout 25 cp "$SOURCE/ppd/$ppd.ppd" "$name.fifo" &
  writer=$!
  job "fifo-$name" "$T/$name.fifo" "$scn.scn" "$ras.ras" "$opts"
  kill "$writer" 2>/dev/null
  wait "$writer" 2>/dev/null
  check "$name: exit 0 with the PPD read once from a pipe (exit $(cat "fifo-$name.rc"))" \
    test "$(cat "fifo-$name.rc")" = 0
  # (A fax job's header carries the time of day to the second.)
  check "$name: the same device data as from the PPD file" \
    bash -c "test -s 'file-$name.out' && cmp -s <(LC_ALL=C sed 's/DATE\[[^]]*\]/DATE[]/' 'file-$name.out') \
      <(LC_ALL=C sed 's/DATE\[[^]]*\]/DATE[]/' 'fifo-$name.out')"
  # The held message is written again at each poll: how often depends on
  # the machine's pace, so repeats of one line count once.
  check "$name: the same scheduler lines" \
    cmp -s <(grep -aE '^(PAGE|STATE|INFO|ERROR):' "file-$name.err" | uniq) \
    <(grep -aE '^(PAGE|STATE|INFO|ERROR):' "fifo-$name.err" | uniq)
done
check "colour-laser: the watched job was held and its message shown" grep -aq '^INFO: .' file-colour-laser.err
finish
