#!/bin/bash
# The filter end to end under valgrind (memcheck): print jobs on the colour
# laser, mono laser and ink PPDs, a fax job, and under kvdevsim a network
# device read over SNMP that runs out of paper and is refilled (message
# bundle, hold loop),
# a USB device answering PJL status, and a cancelled job. valgrind runs with
# --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite:
# any memory error or definite leak fails the case. Each case must also end
# as the job does without valgrind (exit 0, the pages decoded by kvinspect,
# the cancel sequence for the cancelled one).
# A sanitizer build cannot run under valgrind: the test then says SKIP.
# Usage: bash tests/valgrind.test.sh BUILD_DIR SOURCE_DIR (KEEP=1 keeps $T)
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SOURCE=$(cd "${2:?source dir}" && pwd)
if ! command -v valgrind >/dev/null; then
  echo "SKIP: valgrind is not installed"
  exit 0
fi
if nm -D "$BUILD/rastertokorvane" 2>/dev/null | grep -q '__asan_init'; then
  echo "SKIP: $BUILD is a sanitizer build, which valgrind cannot run"
  exit 0
fi
. "$SOURCE/tests/simenv.sh" kvvalgrind
CUT=$SOURCE/tests/torture/cutcheck.py
FAXOPTS="KVOutput=Facsimile $KV_FAX_OPTIONS"
VG=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite)

"$MAKE" --size A4,Letter --dpi 75 --pages 2 --content text,photo -o two.ras || exit 1
"$MAKE" --size A5 --dpi 200 --color k --bits 1 --content text -o fax.ras || exit 1
"$MAKE" --size A4 --dpi 150 --pages 2 --content photo -o slow.ras || exit 1

# kvdevsim starts a program with the filter's arguments: this one is the
# filter under valgrind, with its report in $VGLOG.
cat >vgfilter.sh <<EOF
#!/bin/bash
exec ${VG[*]} --log-file="\$VGLOG" "$FILTER" "\$@"
EOF
chmod +x vgfilter.sh

# Direct runs: name | PPD | raster | options | pages
DIRECT="
color-laser|korvane-color-laser.ppd|two.ras||2
mono-laser|korvane-mono-laser.ppd|two.ras||2
color-ink|korvane-color-ink.ppd|two.ras||2
fax|korvane-mfp-fax.ppd|fax.ras|$FAXOPTS|1
"
pids=()
while IFS='|' read -r name ppd raster opts pages; do
  [ -n "$name" ] || continue
  (
    PPD=$SOURCE/ppd/$ppd timeout -k 5 80 "${VG[@]}" --log-file="$name.vg" "$FILTER" 8 gina "Valgrind test" 1 \
      "$opts" <"$raster" >"$name.out" 2>"$name.err"
    echo $? >"$name.rc"
  ) &
  pids+=($!)
done <<<"$DIRECT"

# The cancel comes late enough that valgrind on a loaded machine (seen: 3 s to
# reach the first side-channel request) has the filter past its start, where
# SIGTERM still ends it outright.
# Under kvdevsim: name | raster | scenario lines (";"-separated) | pages (cancel: the
# cancel sequence). Paper out for three polls, then ready: a sequence, since
# valgrind makes the start too slow for a timed change.
SIMULATED="
paper-out|two.ras|env DEVICE_URI socket://127.0.0.1:9100;bidi 1;snmp-default empty;env KORVANE_ROOT $SOURCE/bundle;env KV_STATUS_PAUSE 0.05;snmp $STATUS_OID 41000;snmp $STATUS_OID 41000;snmp $STATUS_OID 41000;snmp $STATUS_OID 10001|2
pjl-usb|two.ras|env DEVICE_URI usb://Korvane/KV?serial=1;bidi 1;env KORVANE_ROOT $SOURCE/bundle;pjl-on \"@PJL USTATUS DEVICE=ON\" CODE=10006\r\nDISPLAY=\"TONER LOW\"\r\nONLINE=TRUE\r\n\f|2
cancel|slow.ras|env DEVICE_URI socket://127.0.0.1:9100;bidi 1;snmp-default empty;snmp $STATUS_OID 10001;raster-time 9;at 6 signal TERM|cancel
"
while IFS='|' read -r name raster lines pages; do
  [ -n "$name" ] || continue
  IFS=';' read -r -a arr <<<"$lines"
  printf '%s\n' "${arr[@]}" >"$name.scn"
  (
    VGLOG=$T/$name.vg timeout -k 5 80 "$SIM" -s "$name.scn" -i "$raster" -o "$name.out" -e "$name.err" \
      -l "$name.log" -P "$SOURCE/ppd/korvane-color-laser.ppd" -- "$T/vgfilter.sh" 8 gina "Valgrind test" 1 "" \
      >"$name.sim" 2>&1
    echo $? >"$name.rc"
  ) &
  pids+=($!)
done <<<"$SIMULATED"
wait "${pids[@]}"

while IFS='|' read -r name _ _ _ pages; do
  [ -n "$name" ] || continue
  rc=$(cat "$name.rc")
  if [ "$rc" = 99 ]; then
    bad "$name: valgrind reports errors: $(grep -m 3 -E 'Invalid|uninitialised|definitely|ERROR SUMMARY' "$name.vg" | tr '\n' '|')"
    continue
  fi
  check "$name: exit 0 under valgrind ($rc), nothing in its report ($(wc -l <"$name.vg") lines)" \
    bash -c "[ '$rc' = 0 ] && [ ! -s '$name.vg' ]"
  if [ "$pages" = cancel ]; then
    check "$name: the cancel sequence ends the data ($(python3 "$CUT" print "$name.out" "Valgrind test"))" \
      python3 "$CUT" print "$name.out" "Valgrind test"
  else
    check "$name: $pages pages decoded" bash -c "'$INSPECT' '$name.out' 2>/dev/null | grep -qx 'pages: $pages'"
  fi
done < <(printf '%s\n' "$DIRECT" | awk -F'|' 'NF { print $1 "|-|-|-|" $5 }'; printf '%s\n' "$SIMULATED" | awk -F'|' 'NF { print $1 "|-|-|-|" $4 }')
# Held: a "-warning" reason added, and withdrawn when the device was ready.
held=$(sed -n 's/^STATE: +\(.*-warning\)$/\1/p' paper-out.err | head -1)
check "paper-out: the job was held and went on (${held:-no reason} added and withdrawn)" \
  grep -qx "STATE: -${held:-none}" paper-out.err
finish
