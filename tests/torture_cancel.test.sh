#!/bin/bash
# A cancel (SIGTERM from the scheduler) at many instants of a job, run under
# kvdevsim: while the raster trickles in, while a large page is encoded,
# while a slow device takes the data (the filter's writes block), while a
# status poll waits for a slow answer, while the hold loop pauses for a
# device out of paper, with a device watched over PJL, and in fax jobs
# (prologue, narrow and wide pages, pages of megabytes) fed slowly or read
# slowly.
# Every run must end in one of these ways:
# - cancelled: exit status 0, and the data ends with the cancel sequence
#   (16384 zero bytes, the epilogue, the PJL status-off block when watched
#   over PJL) with only whole units before it (tests/torture/cutcheck.py);
# - finished: the signal came while it is ignored (between pages, after the
#   last one): exit 0 and a job that kvinspect decodes completely; never
#   for a signal sent before the first "PAGE: " line, which nothing ignores;
# - before the job: the signal came before the first page took it over and
#   ended the process (status 143) with nothing written to the device.
# A cancel acts at once: the filter ends within 2 s of the signal, plus the
# time a slow device (stdout-rate) takes for what the filter had already
# queued and the cancel sequence (the bytes it read after the signal). No run
# may leave a sanitizer report on stderr (LeakSanitizer in the ASan build).
# Prints the count of instants per outcome.
# Usage: bash tests/torture_cancel.test.sh BUILD_DIR SOURCE_DIR (KEEP=1 keeps $T)
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SOURCE=$(cd "${2:?source dir}" && pwd)
. "$SOURCE/tests/simenv.sh" kvcancel
CUT=$SOURCE/tests/torture/cutcheck.py
TITLE="Cut test"
LASER=$SOURCE/ppd/korvane-color-laser.ppd
FAXPPD=$SOURCE/ppd/korvane-mfp-fax.ppd
FAXA3=$SOURCE/ppd/korvane-mfp-fax-a3.ppd
FAXOPTS="KVOutput=Facsimile $KV_FAX_OPTIONS"

"$MAKE" --size A4 --dpi 100 --pages 3 --content text,photo -o print3.ras || exit 1
"$MAKE" --size A4 --dpi 300 --pages 2 --content noise,photo -o big.ras || exit 1
"$MAKE" --size A4 --dpi 200 --color k --bits 1 --pages 3 --content text -o fax3.ras || exit 1
"$MAKE" --size A3 --dpi 200 --color k --bits 1 --pages 2 --content text -o faxa3.ras || exit 1
# Pages of noise code to about 1.4 MB each: one PUTDATA block far larger
# than the writer's direct-write threshold.
"$MAKE" --size A4 --dpi 200 --color k --bits 1 --pages 2 --content text,noise -o faxnoise.ras || exit 1

SNMP_READY=("env DEVICE_URI socket://127.0.0.1:9100" "bidi 1" "snmp-default empty"
  "snmp $STATUS_OID 10001")
UNWATCHED=("env DEVICE_URI socket://127.0.0.1:9100" "bidi status NOT_IMPLEMENTED")

# The groups: name | kind (print, pjl or fax) | PPD | raster | scenario lines
# (";"-separated) | instants (seconds after the start).
GROUPS_TABLE="
read-trickle|print|$LASER|print3.ras|${SNMP_READY[*]/%/;}raster-time 3|0.05 0.2 0.4 0.6 0.8 1.0 1.3 1.6 1.9 2.2 2.5 2.8 3.2
encode|print|$LASER|big.ras|${UNWATCHED[*]/%/;}|0.1 0.2 0.3 0.45 0.6 0.8 1.0 1.3
slow-device|print|$LASER|print3.ras|${SNMP_READY[*]/%/;}stdout-rate 400000|0.2 0.5 0.9 1.3 1.8 2.3 2.8 3.5
slow-poll|print|$LASER|print3.ras|${SNMP_READY[*]/%/;}snmp-delay $STATUS_OID 1|0.3 0.8 1.2 1.7 2.2 2.7
paper-out|print|$LASER|print3.ras|${SNMP_READY[*]/%/;}snmp $STATUS_OID 41000;env KV_STATUS_PAUSE 1;env KORVANE_ROOT $SOURCE/bundle;at 3.5 snmp $STATUS_OID 10001|0.6 1.1 1.6 2.1 2.6 3.1
pjl|pjl|$LASER|print3.ras|env DEVICE_URI usb://Korvane/KV?serial=1;bidi 1;pjl-on \"@PJL USTATUS DEVICE=ON\" CODE=10001\r\nONLINE=TRUE\r\n\f;raster-time 2|0.1 0.5 0.9 1.3 1.7 2.1
fax-trickle|fax|$FAXPPD|fax3.ras|env DEVICE_URI usb://Korvane/KV?serial=1;raster-time 2|0.02 0.05 0.1 0.3 0.6 0.9 1.2 1.5 1.8 2.2
fax-slow-device|fax|$FAXPPD|fax3.ras|env DEVICE_URI usb://Korvane/KV?serial=1;stdout-rate 30000|0.1 0.3 0.6 1.0 1.5 2.0 2.5
fax-big-pages|fax|$FAXPPD|faxnoise.ras|env DEVICE_URI usb://Korvane/KV?serial=1;stdout-rate 2000000|0.1 0.3 0.5 0.7 0.9 1.1 1.3
fax-a3-slow-device|fax|$FAXA3|faxa3.ras|env DEVICE_URI usb://Korvane/KV?serial=1;stdout-rate 60000|0.1 0.5 1.0 1.5 2.0 2.5 3.0 4.0 5.0
"

# run NAME KIND PPD RASTER: NAME.scn is ready; leaves NAME.out/.err/.log/.rc.
run() {
  local opts=""
  [ "$2" = fax ] && opts=$FAXOPTS
  timeout -k 5 50 "$SIM" -s "$1.scn" -i "$4" -o "$1.out" -e "$1.err" -l "$1.log" -P "$3" \
    -- "$FILTER" 5 carol "$TITLE" 1 "$opts" >"$1.sim" 2>&1
  echo $? >"$1.rc"
}

names=()
running=0
while IFS='|' read -r group kind ppd raster lines instants; do
  [ -n "$group" ] || continue
  IFS=';' read -r -a arr <<<"$lines"
  for at in $instants; do
    name=$group@$at
    printf '%s\n' "${arr[@]}" "at $at signal TERM" | sed '/^ *$/d' >"$name.scn"
    echo "$kind" >"$name.kind"
    run "$name" "$kind" "$ppd" "$raster" &
    names+=("$name")
    running=$((running + 1))
    if [ "$running" -ge 6 ]; then
      wait -n
      running=$((running - 1))
    fi
  done
done <<<"$GROUPS_TABLE"
wait

signal_time() { awk '$2 == "signal" && $3 == "TERM" { print $1; exit }' "$1.log"; }
# Bytes the device read after the signal.
bytes_after() { awk -v s="$2" '$2 == "out" && $1 >= s { n += $4 } END { print n + 0 }' "$1.log"; }
rate_of() { awk '$1 == "stdout-rate" { r = $2 } END { print r + 0 }' "$1.scn"; }
exit_time() { awk '$2 == "exit" { print $1 }' "$1.log"; }
declare -A outcome
for name in "${names[@]}"; do
  kind=$(cat "$name.kind")
  rc=$(cat "$name.rc")
  sanitizer=$(grep -aE 'Sanitizer|runtime error' "$name.err" | head -2 | tr '\n' '|')
  [ -z "$sanitizer" ] || bad "$name: sanitizer report: $sanitizer"
  if [ "$rc" = 143 ]; then
    if [ ! -s "$name.out" ]; then
      outcome[before]=$((${outcome[before]:-0} + 1))
      ok "$name: ended by the signal before the job began, nothing written"
    else
      bad "$name: killed by SIGTERM after the job began ($(wc -c <"$name.out") bytes written)"
    fi
    continue
  fi
  if [ "$rc" != 0 ]; then
    bad "$name: exit $rc ($(grep -a '^ERROR' "$name.err" | head -2 | tr '\n' '|') $(tail -c 200 "$name.sim" | tr '\n' '|'))"
    continue
  fi
  if [ "$kind" = pjl ]; then res=$(python3 "$CUT" print "$name.out" "$TITLE" pjl)
  else res=$(python3 "$CUT" "${kind/pjl/print}" "$name.out" "$TITLE"); fi
  cut=$?
  case $cut in
    0)
      outcome[cancelled]=$((${outcome[cancelled]:-0} + 1))
      ok "$name: $res"
      s=$(signal_time "$name")
      e=$(exit_time "$name")
      after=$(bytes_after "$name" "$s")
      rate=$(rate_of "$name")
      limit=$(awk -v a="$after" -v r="$rate" 'BEGIN { printf "%.2f", 2.0 + (r > 0 ? a / r : 0) }')
      if awk -v s="$s" -v e="$e" -v l="$limit" 'BEGIN { exit !(s != "" && e != "" && e - s <= l) }'; then
        ok "$name: ended $(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }') s after the signal (limit $limit s, $after bytes after it)"
      else bad "$name: signal at ${s:-?} s, exit at ${e:-?} s (limit $limit s, $after bytes after it)"; fi
      [[ $kind != print || -n ${good_cut:-} || $res != *"in page"* ]] || good_cut=$name
      ;;
    2)
      s=$(signal_time "$name")
      p1=$(awk '$2 == "stderr" && $3 == "PAGE:" { print $1; exit }' "$name.log")
      # No signal line: the job had ended before its instant.
      if awk -v s="$s" -v p="$p1" 'BEGIN { exit !(p == "" || (s != "" && s + 0 < p + 0)) }'; then
        bad "$name: the signal at $s s, before the first page (${p1:-none}), was lost: the job went on"
      elif insp=$("$INSPECT" "$name.out" 2>&1) && grep -q '^pages: [1-9]' <<<"$insp"; then
        outcome[finished]=$((${outcome[finished]:-0} + 1))
        ok "$name: signal ignored, the job finished ($(grep '^pages:' <<<"$insp"))"
      else
        bad "$name: neither the cancel sequence nor a whole job: $(tail -n 1 <<<"$insp")"
      fi
      ;;
    *)
      outcome[fault]=$((${outcome[fault]:-0} + 1))
      bad "$name: $res"
      ;;
  esac
  check "$name: the closing STATE: line" bash -c "[ \"\$(tail -n 1 '$name.err')\" = 'STATE: ' ]"
done
# The paper-out group tests the hold loop only if the job was held when
# the signal came: a "-warning" reason added and not withdrawn.
held=0
for name in "${names[@]}"; do
  case $name in paper-out@*) ;; *) continue ;; esac
  r=$(sed -n 's/^STATE: +\(.*-warning\)$/\1/p' "$name.err" | head -1)
  # Not counting the closing "STATE: " and the job's withdrawal just before it.
  body=$(sed '$d' "$name.err")
  [[ $(tail -n 1 <<<"$body") == "STATE: -"* ]] && body=$(sed '$d' <<<"$body")
  [ -n "$r" ] && ! grep -qx "STATE: -$r" <<<"$body" && held=$((held + 1))
done
check "paper-out: cancelled while held in $held runs" test "$held" -ge 3

# The slow devices kept to their rates (kvdevsim's stdout-rate): by every
# read before the signal, no more than rate x time and one piece (a
# twentieth of a second). (What is left when the filter has ended is read
# at once.)
fast=""
for name in "${names[@]}"; do
  rate=$(rate_of "$name")
  [ "$rate" -gt 0 ] || continue
  awk -v r="$rate" -v e="$(signal_time "$name")" \
    '$2 == "out" && $1 < e && $3 + $4 > r * $1 + r / 20 + 1 { bad = 1 } END { exit bad }' "$name.log" ||
    fast="$fast $name"
done
check "the slow devices read no faster than their rates${fast:+, faster:$fast}" test -z "$fast"

# The checker itself: a print job cancelled inside a page, with one byte
# taken out before the cancel bytes, holds a partial record, which it must
# name.
if [ -n "${good_cut:-}" ]; then
  python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); z = d.rfind(b"\0" * 16384); open(sys.argv[2], "wb").write(d[:z - 1] + d[z:])' \
    "$good_cut.out" damaged.out
  res=$(python3 "$CUT" print damaged.out "$TITLE")
  check "cutcheck names a unit cut by one byte ($good_cut: $res)" test $? = 1
else
  bad "no print job was cancelled inside a page"
fi
echo "# ${#names[@]} instants: ${outcome[cancelled]:-0} cancelled, ${outcome[finished]:-0} finished (signal ignored), ${outcome[before]:-0} before the job, ${outcome[fault]:-0} with a partial unit"
finish
