#!/bin/bash
# The filter watching the device, run under kvdevsim (which plays the
# scheduler and the back end on descriptors 3 and 4):
# - the channel selection for every kind of device URI, scheduler version,
#   program bundle and job, with the side channel's time-outs;
# - the PJL status blocks of a USB device with a back channel, read back by
#   kvinspect, and a silent device that does not stall the job;
# - the polls of a page that takes about 70 s to send (real time): at about
#   3, 34 and 65 s, after the data written before them; none for a fast page;
# - a cancel while a poll waits for the device;
# - a network device without an SNMP agent: asked 3 times, then no more;
# - credentials in the device URI never reach the scheduler's log.
# The cases run side by side; the slowest (70 s) sets the pace.
# Usage: bash tests/watch.test.sh BUILD_DIR SOURCE_DIR
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SOURCE=$(cd "${2:?source dir}" && pwd)
. "$SOURCE/tests/simenv.sh" kvwatch
UEL=$'\x1b%-12345X'

# Programs: the filter as built (in no bundle), and copies inside bundles
# whose identifiers contain "raster" in mixed case, or not at all.
bundle() { # bundle NAME IDENTIFIER
  mkdir -p "$1/Contents/MacOS"
  cp "$FILTER" "$1/Contents/MacOS/rastertokorvane"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>%s</string></dict></plist>\n' "$2" >"$1/Contents/Info.plist"
}
bundle Raster.bundle com.korvane.filter.RaStErToKV
bundle Command.bundle com.korvane.filter.CommandToKV
RASTERPROG=$T/Raster.bundle/Contents/MacOS/rastertokorvane
OTHERPROG=$T/Command.bundle/Contents/MacOS/rastertokorvane

"$MAKE" --size A4 --dpi 75 --pages 2 --content text -o two.ras || exit 1
"$MAKE" --size A4 --dpi 150 --content text,photo -o slow.ras || exit 1
"$MAKE" --size A4 --dpi 200 --color k --bits 1 --content text -o fax.ras || exit 1
LASER=$SOURCE/ppd/korvane-color-laser.ppd
INK=$SOURCE/ppd/korvane-color-ink.ppd
FAXPPD=$SOURCE/ppd/korvane-mfp-fax.ppd
grep -v '^\*cupsCommands' "$LASER" >nocommands.ppd

# run NAME PROGRAM PPD RASTER OPTIONS: runs the filter under the simulator
# with NAME.scn; leaves NAME.out, NAME.err, NAME.log and NAME.rc.
run() {
  "$SIM" -s "$1.scn" -i "$4" -o "$1.out" -e "$1.err" -l "$1.log" -P "$3" \
    -- "$2" 7 alice "Watch test" 1 "$5" >"$1.sim" 2>&1
  echo $? >"$1.rc"
}
scenario() { # scenario NAME LINE...
  local name=$1
  shift
  printf '%s\n' "$@" >"$name.scn"
}

# --- channel selection ---------------------------------------------------
# name | program | PPD | scenario lines (";"-separated) | mode | GET_BIDI asked
SELECTION='
usb-bidi|plain|laser|env DEVICE_URI usb://Korvane/KV%20CL?serial=1;bidi 1|2|1
usb-no-bidi|plain|laser|env DEVICE_URI usb://Korvane/KV%20CL?serial=1;bidi 0;snmp '$STATUS_OID' 10001|-1|1
usb-bidi-error|plain|laser|env DEVICE_URI usb://Korvane/KV%20CL?serial=1;bidi status NOT_IMPLEMENTED|-1|1
riousbprint|plain|laser|env DEVICE_URI dnssd://KV%20CL._riousbprint._tcp.local./?uuid=1;bidi 1|2|1
socket-byte-0|plain|laser|env DEVICE_URI socket://alice:s3cret@127.0.0.1:9100;bidi 0;snmp '$STATUS_OID' 10001|1|1
socket-byte-1|plain|laser|env DEVICE_URI socket://127.0.0.1:9100;bidi 1;snmp '$STATUS_OID' 10001|1|1
socket-no-answer|plain|laser|env DEVICE_URI socket://127.0.0.1:9100;bidi status TIMEOUT|-1|1
ipp-raster|raster|laser|env DEVICE_URI ipp://127.0.0.1/ipp/print;bidi 1|-1|0
dnssd-ipp-raster|raster|laser|env DEVICE_URI dnssd://KV._ipp._tcp.local./;bidi 1|-1|0
ipp-other-bundle|other|laser|env DEVICE_URI ipp://127.0.0.1/ipp/print;bidi 1;snmp '$STATUS_OID' 10001|1|1
software-1.3.7|plain|laser|env SOFTWARE CUPS/1.3.7;env DEVICE_URI socket://127.0.0.1;snmp '$STATUS_OID' 10001|1|1
software-2.2|plain|laser|env SOFTWARE CUPS/2.2;env DEVICE_URI socket://127.0.0.1;snmp '$STATUS_OID' 10001|1|1
software-1.2.12|plain|laser|env SOFTWARE CUPS/1.2.12;env DEVICE_URI socket://127.0.0.1|-1|0
software-1.10|plain|laser|env SOFTWARE CUPS/1.10;env DEVICE_URI socket://127.0.0.1|-1|0
software-unset|plain|laser|unset SOFTWARE;env DEVICE_URI socket://127.0.0.1|-1|0
no-cupsCommands|plain|nocommands|env DEVICE_URI usb://Korvane/KV?serial=1;bidi 1|-1|0
no-device-uri|plain|laser|unset DEVICE_URI|-1|0
fax-job|plain|fax|env DEVICE_URI usb://Korvane/KV?serial=1;bidi 1|0|0
'
# Side channels that never answer GET_BIDI cost their time-out:
# name | program | URI | seconds
TIMEOUTS='
silent-ipp-plain|plain|ipp://127.0.0.1/ipp/print|10
silent-socket-raster|raster|socket://127.0.0.1:9100|5
silent-usb|plain|usb://Korvane/KV?serial=1|5
'

prog() {
  case $1 in raster) echo "$RASTERPROG" ;; other) echo "$OTHERPROG" ;; *) echo "$FILTER" ;; esac
}
ppdfile() {
  case $1 in laser) echo "$LASER" ;; nocommands) echo "$T/nocommands.ppd" ;; fax) echo "$FAXPPD" ;; esac
}
FAXOPTS="KVOutput=Facsimile $KV_FAX_OPTIONS"

pids=()
while IFS='|' read -r name p ppd lines mode asked; do
  [ -n "$name" ] || continue
  IFS=';' read -r -a arr <<<"$lines"
  scenario "$name" "${arr[@]}"
  if [ "$ppd" = fax ]; then run "$name" "$(prog "$p")" "$(ppdfile fax)" fax.ras "$FAXOPTS" &
  else run "$name" "$(prog "$p")" "$(ppdfile "$ppd")" two.ras "" & fi
  pids+=($!)
done <<<"$SELECTION"
while IFS='|' read -r name p uri secs; do
  [ -n "$name" ] || continue
  scenario "$name" "env DEVICE_URI $uri" "bidi silent"
  run "$name" "$(prog "$p")" "$LASER" two.ras "" &
  pids+=($!)
done <<<"$TIMEOUTS"

# --- a USB device with a back channel ------------------------------------
scenario pjl "env DEVICE_URI usb://Korvane/KV?serial=1" "bidi 1" \
  'pjl-on "@PJL USTATUS DEVICE=ON" CODE=10001\r\nDISPLAY="READY"\r\nONLINE=TRUE\r\n\f'
run pjl "$FILTER" "$LASER" two.ras "" &
pids+=($!)
# A device that says nothing on its back channel.
scenario pjl-silent "env DEVICE_URI usb://Korvane/KV?serial=1" "bidi 1"
run pjl-silent "$FILTER" "$LASER" two.ras "" &
pids+=($!)

# --- polls while a page is sent --------------------------------------------
# The page's raster arrives over about 70 s; each answer takes 1 s.
scenario slow "env DEVICE_URI socket://127.0.0.1:9100" "bidi 1" "snmp $STATUS_OID 10001" \
  "snmp-delay $STATUS_OID 1" "raster-time 70"
run slow "$FILTER" "$LASER" slow.ras "" &
pids+=($!)
# A cancel while a poll waits for an answer that takes 10 s.
scenario cancel "env DEVICE_URI socket://127.0.0.1:9100" "bidi 1" "snmp $STATUS_OID 10001" \
  "snmp-delay $STATUS_OID 10" "raster-time 30" "at 3.5 signal TERM"
run cancel "$FILTER" "$LASER" slow.ras "" &
pids+=($!)

# --- a network device without an SNMP agent ---------------------------------
# Ten pages. The back end gives up on each status query after 1 s (a status
# without data), or never answers it; the device with an agent sets the pace.
"$MAKE" --size A4 --dpi 75 --pages 10 --content text -o ten.ras || exit 1
scenario agent "env DEVICE_URI socket://127.0.0.1:9100" "bidi 0" "snmp $STATUS_OID 10001"
scenario noagent "env DEVICE_URI socket://127.0.0.1:9100" "bidi 0" \
  "snmp-status $STATUS_OID IO_ERROR" "snmp-delay $STATUS_OID 1"
scenario noagent-silent "env DEVICE_URI socket://127.0.0.1:9100" "bidi 0" "snmp-default silent"
for name in agent noagent noagent-silent; do
  run "$name" "$FILTER" "$LASER" ten.ras "" &
  pids+=($!)
done

wait "${pids[@]}"

# Mode evidence: the PJL debug line (2), the status object asked (1), or
# neither: the device is not watched (-1, or 0 for a fax job; the two differ
# only in whether the side channel was asked, which is checked apart).
mode_of() {
  if grep -qx 'DEBUG:  Use Back Channel (PJL)' "$1.err"; then echo 2
  elif [ -n "$(status_requests "$1")" ]; then echo 1
  else echo unwatched; fi
}
bidi_requests() { grep -c ' sc GET_BIDI ' "$1.log"; }
# Seconds (from the log) of the first stdout chunk: what the selection cost.
first_out() { awk '$2 == "out" { print $1; exit }' "$1.log"; }
exit_time() { awk '$2 == "exit" { print $1 }' "$1.log"; }
between() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v != "" && v >= lo && v <= hi) }'; }
ends_with_state() { [ "$(tail -n 1 "$1.err")" = "STATE: " ] && [ "$(tail -c 1 "$1.err" | od -An -c | tr -d ' ')" = '\n' ]; }
# The status object's requests (a delayed answer is logged again when it
# goes out, marked "(late)"), one time a line.
status_requests() { awk -v oid="$STATUS_OID" '$2 == "snmp" && $3 == "GET" && ($4 == oid || $4 == "." oid) && $NF != "(late)" { print $1 }' "$1.log"; }

while IFS='|' read -r name p ppd lines mode asked; do
  [ -n "$name" ] || continue
  got=$(mode_of "$name")
  want=$mode
  [ "$mode" -le 0 ] && want=unwatched
  if [ "$got" = "$want" ] && [ "$(cat "$name.rc")" = 0 ]; then ok "$name: mode $mode"
  else bad "$name: mode $mode, got $got, exit $(cat "$name.rc") ($(head -c 300 "$name.err" | tr '\n' '|'))"; fi
  n=$(bidi_requests "$name")
  if { [ "$asked" = 1 ] && [ "$n" -ge 1 ]; } || { [ "$asked" = 0 ] && [ "$n" = 0 ]; }; then
    ok "$name: GET_BIDI asked: $asked"
  else bad "$name: GET_BIDI asked: $asked, seen $n times"; fi
  check "$name: ends with the empty STATE: line" ends_with_state "$name"
done <<<"$SELECTION"

# Fax: nothing but the closing line on stderr besides the pages.
check "fax-job: no status line but the closing one" \
  test "$(grep -c '^STATE:' fax-job.err)" = 1
check "fax-job: no PJL status block in the fax data" \
  bash -c '! grep -qa "USTATUS" fax-job.out'
check "socket-byte-0: the device URI's password never reaches stderr" \
  bash -c '! grep -q s3cret socket-byte-0.err'

while IFS='|' read -r name p uri secs; do
  [ -n "$name" ] || continue
  t=$(first_out "$name")
  if [ "$(mode_of "$name")" = unwatched ] && between "$t" "$((secs - 1)).5" "$secs.9"; then
    ok "$name: no answer to GET_BIDI costs its $secs s time-out (first data at $t s)"
  else bad "$name: expected mode -1 after $secs s, got mode $(mode_of "$name"), first data at ${t:-never} s"; fi
done <<<"$TIMEOUTS"

# --- PJL status blocks -------------------------------------------------------
ON="${UEL}@PJL
@PJL DINQUIRE STRINGCODESET"$'\r'"
@PJL INQUIRE LANG"$'\r'"
@PJL USTATUS DEVICE=ON 
${UEL}"
OFF="${UEL}@PJL
@PJL USTATUS DEVICE=OFF 
${UEL}"
starts_with() { [ "$(head -c "${#2}" "$1")" = "$2" ]; }
ends_with() { [ "$(tail -c "${#2}" "$1")" = "$2" ]; }
check "pjl: the job opens with the status-on block" starts_with pjl.out "$ON"
check "pjl: the job closes with the status-off block" ends_with pjl.out "$OFF"
# The colour laser PPD declares the generic reason: the block asks for the
# panel text's code set and language.
check "pjl: the status-on block asks for the code set and language with the generic reason declared" \
  bash -c "[ \"\$(grep -ac 'DINQUIRE STRINGCODESET' pjl.out)\" = 1 ] && [ \"\$(grep -ac 'INQUIRE LANG' pjl.out)\" = 1 ]"
check "pjl: the device's replies were read at the end of the pages" \
  grep -q '^DEBUG:  cupsBackChannelRead [0-9]* bytes\.$' pjl.err
insp=$("$INSPECT" pjl.out 2>&1)
if grep -q '^status block at 0: DINQUIRE STRINGCODESET; INQUIRE LANG; USTATUS DEVICE=ON$' <<<"$insp" &&
  grep -q '^status block at [0-9]*: USTATUS DEVICE=OFF$' <<<"$insp" &&
  grep -q '^pages: 2$' <<<"$insp"; then ok "pjl: kvinspect lists both blocks and decodes 2 pages"
else bad "pjl: kvinspect: $insp"; fi
t=$(exit_time pjl-silent)
if [ "$(cat pjl-silent.rc)" = 0 ] && between "$t" 0 3; then ok "pjl-silent: a silent back channel does not stall the job (done at $t s)"
else bad "pjl-silent: exit $(cat pjl-silent.rc) at ${t:-?} s"; fi

# --- polls -------------------------------------------------------------------
# The status object's requests while the slow page is sent (all but the
# end-of-page report, which comes after the raster ended).
done_at=$(awk '$2 == "raster" && $3 == "done" { print $1 }' slow.log)
polls=$(status_requests slow | awk -v d="$done_at" '$1 < d { printf "%s ", $1 }')
echo "# slow page: raster done at $done_at s, polls at: $polls"
read -r -a p <<<"$polls"
if [ "${#p[@]}" = 3 ] && between "${p[0]}" 2.5 4 && between "${p[1]}" 33 35.5 && between "${p[2]}" 64 67; then
  ok "slow: polls at about 3, 34 and 65 s"
else bad "slow: polls at about 3, 34 and 65 s, got: $polls"; fi
# Everything written before the first poll was out before its request: the
# prologue and the sync word, which would otherwise wait for the page's end.
first_out_t=$(first_out slow)
if [ -n "$first_out_t" ] && between "$first_out_t" 0 "${p[0]:-0}"; then
  ok "slow: data written before the first poll went out first ($first_out_t s < ${p[0]} s)"
else bad "slow: first data at ${first_out_t:-never}, first poll at ${p[0]:-never}"; fi
pre=$(awk '$2 == "snmp" { exit } $2 == "out" { n += $4 } END { print n + 0 }' slow.log)
sync=$(grep -abo 'RaS2' slow.out | head -1 | cut -d: -f1)
check "slow: the bytes out before the first poll end with the sync word ($pre bytes)" \
  test "$pre" = "$((sync + 4))"
check "slow: the page came through (exit 0, 1 page)" \
  bash -c "[ \"\$(cat slow.rc)\" = 0 ] && \"$INSPECT\" slow.out | grep -q '^pages: 1$'"
# A fast job: only the end-of-page reports, one per page.
n=$(status_requests software-2.2 | wc -l)
check "fast pages: no timer poll, one report per page ($n requests)" test "$n" = 2

# --- without an SNMP agent ---------------------------------------------------
# Three status queries without an answer, then none: the job is not held up
# by a wait on every page.
echo "# ten pages: with an agent $(exit_time agent) s; without one $(exit_time noagent) s (the back end gives up), $(exit_time noagent-silent) s (no answer at all)"
for name in noagent noagent-silent; do
  n=$(status_requests "$name" | wc -l)
  check "$name: the status object asked 3 times, then no more ($n)" test "$n" = 3
  t=$(exit_time "$name")
  check "$name: ten pages in at most 8 s ($t s)" between "$t" 0 8
  check "$name: all ten pages came through (exit $(cat "$name.rc"))" \
    bash -c "[ \"\$(cat $name.rc)\" = 0 ] && \"$INSPECT\" $name.out | grep -q '^pages: 10$'"
done
n=$(status_requests agent | wc -l)
check "agent: one status query per page ($n)" test "$n" = 10

# --- cancel during a poll ---------------------------------------------------
t=$(exit_time cancel)
if [ "$(cat cancel.rc)" = 0 ] && between "$t" 3.5 4.0; then ok "cancel: acts at once while the poll waits (exit at $t s)"
else bad "cancel: exit $(cat cancel.rc) at ${t:-?} s, expected just after 3.5 s"; fi
tail_fmt="${UEL}@PJL
@PJL EOJ NAME=\"Watch test\"
${UEL}"
cancel_tail() {
  local n=${#tail_fmt}
  [ "$(tail -c $((16384 + n)) cancel.out | head -c 16384 | tr -d '\0' | wc -c)" = 0 ] &&
    [ "$(tail -c "$n" cancel.out)" = "$tail_fmt" ]
}
check "cancel: the data ends with 16384 zero bytes and the epilogue" cancel_tail
check "cancel: the closing STATE: line" ends_with_state cancel

finish
