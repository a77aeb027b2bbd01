#!/bin/bash
# Hostile devices under kvdevsim, for a two-page print job: a device that
# never answers (back channel, side channel, SNMP), one that answers
# megabytes, binary garbage, lines of 100 kB, data without line ends, one
# that sends unsolicited status without end (kvdevsim's backchannel-flood),
# and one that reports paper out without end. Every job must end with exit
# 0, both pages decoded by kvinspect, the closing "STATE: " line, no
# sanitizer report, no scheduler line longer than 1 kB or holding control
# bytes, and within the time the waits allow:
# - a poll reads the back channel with a time-out of 0 and the side channel
#   waits 1.5 s at most for an SNMP answer (status/devio.h kSnmpMinWait),
#   GET_BIDI 5 s for a USB device;
# - a condition that needs attention holds the job for at most 500 polls
#   a report, with a pause of KV_STATUS_PAUSE (here 0.01 s) between them.
# The bound of each case and the time measured are printed.
# Usage: bash tests/torture_device.test.sh BUILD_DIR SOURCE_DIR (KEEP=1 keeps $T)
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SOURCE=$(cd "${2:?source dir}" && pwd)
. "$SOURCE/tests/simenv.sh" kvdevice
LASER=$SOURCE/ppd/korvane-color-laser.ppd
PANEL_OID=1.3.6.1.2.1.43.16.5.1.2.1.1

"$MAKE" --size A4 --dpi 75 --pages 2 --content text -o two.ras || exit 1

USB=("env DEVICE_URI usb://Korvane/KV?serial=1" "bidi 1")
NET=("env DEVICE_URI socket://127.0.0.1:9100" "bidi 1")
ON='"@PJL USTATUS DEVICE=ON"'
# Big answers are made here: TEXT (kvdevsim escapes) COUNT times, and COUNT
# bytes of binary as \xNN escapes (STEP spreads them over 0-255).
big() { python3 -c 'import sys; print(sys.argv[1] * int(sys.argv[2]), end="")' "$1" "$2"; }
binary() { python3 -c 'import sys; s = int(sys.argv[1]); print("".join("\\x%02x" % ((i * s + 11) % 256) for i in range(int(sys.argv[2]))), end="")' "$1" "$2"; }

# scenario NAME LINE...: NAME.scn
scenario() {
  local name=$1
  shift
  printf '%s\n' "env KV_STATUS_PAUSE 0.01" "env KORVANE_ROOT $SOURCE/bundle" "$@" >"$name.scn"
}
# The cases and their bounds (seconds from start to exit).
declare -A BOUND
case_() { # case_ NAME BOUND LINE...
  local name=$1
  BOUND[$name]=$2
  shift 2
  scenario "$name" "$@"
}
case_ pjl-silent 5 "${USB[@]}"
case_ usb-bidi-silent 9 "env DEVICE_URI usb://Korvane/KV?serial=1" "bidi silent"
case_ pjl-megabytes 8 "${USB[@]}" "pjl-on $ON $(big 'CODE=10001\r\nDISPLAY=READY\r\nONLINE=TRUE\r\n' 80000)"
case_ pjl-binary 8 "${USB[@]}" "backchannel-flood 0 $(binary 37 4096)"
case_ pjl-long-lines 8 "${USB[@]}" "pjl-on $ON DISPLAY=$(big A 100000)\r\nCODE=$(big 9 100000)\r\n"
case_ pjl-no-line-ends 8 "${USB[@]}" "backchannel-flood 0 CODE=41000ONLINE=FALSE"
case_ pjl-endless-status 8 "${USB[@]}" 'backchannel-flood 0.01 CODE=10001\r\nDISPLAY="READY"\r\nONLINE=TRUE\r\n\f'
# Paper out for ever: two reports of 500 polls, each poll after 0.01 s.
case_ pjl-endless-paper-out 20 "${USB[@]}" 'backchannel-flood 0.005 CODE=41000\r\nONLINE=FALSE\r\n'
case_ snmp-silent 10 "${NET[@]}" "snmp-default silent"
case_ snmp-timeout 10 "${NET[@]}" "snmp-default timeout"
case_ snmp-huge 10 "${NET[@]}" "snmp-default empty" "snmp $STATUS_OID 99999" "snmp $STATUS_OID 10001" \
  "snmp $PANEL_OID $(big 'Jam ' 16000)"
case_ snmp-garbage 10 "${NET[@]}" "snmp-default empty" \
  "snmp $STATUS_OID $(binary 53 60000)" \
  "snmp $PANEL_OID $(binary 91 60000)"
case_ snmp-endless-paper-out 20 "${NET[@]}" "snmp-default empty" "snmp $STATUS_OID 41000"

for name in "${!BOUND[@]}"; do
  (
    timeout -k 5 60 "$SIM" -s "$name.scn" -i two.ras -o "$name.out" -e "$name.err" -l "$name.log" \
      -P "$LASER" -- "$FILTER" 6 frank "Device test" 1 "" >"$name.sim" 2>&1
    echo $? >"$name.rc"
  ) &
done
wait

exit_time() { awk '$2 == "exit" { print $1 }' "$1.log"; }
for name in $(printf '%s\n' "${!BOUND[@]}" | sort); do
  rc=$(cat "$name.rc")
  t=$(exit_time "$name")
  echo "# $name: exit $rc at ${t:-?} s (bound ${BOUND[$name]} s), $(grep -c 'STATE: +' "$name.err") reasons added, $(grep -ac '^INFO:  Timeout' "$name.err") time-outs"
  check "$name: exit 0 ($rc; $(grep -a '^ERROR' "$name.err" | head -1))" test "$rc" = 0
  # The device did what the case says (pjl-silent says nothing at all).
  [ "$name" = pjl-silent ] ||
    check "$name: the device's part is in the log" \
      grep -qE ' rule "| bc flood | snmp GET .* -> (status=1|status=3|no answer)| GET_BIDI -> no answer' "$name.log"
  check "$name: done within ${BOUND[$name]} s (at ${t:-never} s)" \
    awk -v t="$t" -v b="${BOUND[$name]}" 'BEGIN { exit !(t != "" && t <= b) }'
  check "$name: both pages reach the device" \
    bash -c "'$INSPECT' '$name.out' 2>/dev/null | grep -qx 'pages: 2'"
  check "$name: the closing STATE: line" bash -c "[ \"\$(tail -n 1 '$name.err')\" = 'STATE: ' ]"
  check "$name: no sanitizer report" bash -c "! grep -aqE 'Sanitizer|runtime error' '$name.err'"
  # A scheduler line is one short line of text, whatever the device sent.
  long=$(grep -avE '^DEBUG' "$name.err" | awk 'length($0) > 1024' | wc -l)
  ctrl=$(grep -avE '^DEBUG' "$name.err" | LC_ALL=C grep -c '[[:cntrl:]]')
  check "$name: scheduler lines short and free of control bytes ($long long, $ctrl with control bytes)" \
    test "$long$ctrl" = 00
done
# Held for ever: each report gives up after its 500 polls.
for name in pjl-endless-paper-out snmp-endless-paper-out; do
  n=$(grep -ac '^INFO:  Timeout' "$name.err")
  check "$name: each of the two reports gives up after 500 polls ($n time-outs)" test "$n" -ge 1
done
finish
