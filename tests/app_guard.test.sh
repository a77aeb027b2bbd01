#!/bin/bash
# What one hostile client may cost the printer application: an IPP request
# whose collections nest thousands deep (libcups's reader recursed until
# the server crashed), one that asks for "all" a thousand times (quadratic
# time), a streamed PWG page that claims 4,294,967,295 lines (the printer
# was busy for hours and ignored Cancel-Job), a thousand idle connections
# and a request header sent a byte a second (a thread each, without end).
# Each must be refused or bounded, the server must stay up and answer,
# and its CPU must be back to idle within seconds; each prints its figures
# (time to answer, the server's RSS and threads before and after). The
# idle connections come from a second address too (a network namespace of
# its own, over a veth pair) when the test may make one.
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
app_begin app_guard "$@"
app_need ipptool python3
ATTACK=$SOURCE/tests/app_guard/attack.py

APP_PID_VARS="REMOTE_PID"
app_cleanup_more() { ip link del kvgrd0 2>/dev/null; }
REMOTE=
if [ "${KV_NETNS:-}" = 1 ]; then
  unshare --net sleep 600 </dev/null >/dev/null 2>&1 &
  REMOTE_PID=$!
  sleep 0.2
  if [ "$(readlink /proc/$REMOTE_PID/ns/net)" != "$(readlink /proc/self/ns/net)" ] &&
    ip link add kvgrd0 type veth peer name kvgrd1 2>/dev/null &&
    ip link set kvgrd1 netns "$REMOTE_PID" &&
    ip addr add 10.212.0.1/24 dev kvgrd0 && ip link set kvgrd0 up &&
    nsenter -t "$REMOTE_PID" -n ip addr add 10.212.0.2/24 dev kvgrd1 &&
    nsenter -t "$REMOTE_PID" -n ip link set kvgrd1 up; then
    REMOTE=yes
  fi
fi
remote() { nsenter -t "$REMOTE_PID" -n "$@"; }

app_listen LISTEN_PID
# In a namespace of the test's own every address is the test's.
if [ -n "$REMOTE" ]; then LISTEN='*'; else LISTEN=127.0.0.1; fi
app_start_server -o listen-hostname="$LISTEN" || { bad "server start: $(tail -3 server.out)"; finish; exit; }
"$APP" add -d kvink -v "socket://127.0.0.1:$(cat port)" -m korvane-color-ink >add.out 2>&1 ||
  bad "add kvink: $(cat add.out)"
URI=$(app_uri kvink)

# --- the server's figures ---------------------------------------------------------
status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$SERVER_PID/status" 2>/dev/null; }
ticks() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat" 2>/dev/null; }
# idle_within N: within N seconds, a second in which the server used less
# than a tenth of a core; IDLE is how many seconds it took.
idle_within() {
  local a b
  for IDLE in $(seq "$1"); do
    a=$(ticks)
    sleep 1
    b=$(ticks)
    [ -n "$b" ] && [ $((b - a)) -le $(($(getconf CLK_TCK) / 10)) ] && return 0
  done
  return 1
}
cat >gpa.test <<'EOF2'
{
	NAME "Get-Printer-Attributes"
	OPERATION Get-Printer-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR keyword requested-attributes printer-name,printer-state,printer-is-accepting-jobs
	STATUS successful-ok
	EXPECT printer-name
	EXPECT printer-state
	EXPECT printer-is-accepting-jobs WITH-VALUE true
}
EOF2
# answers: the server runs, answers IPP within 5 s and a sub-command.
answers() { app_ipptool answers.out -T 5 -t "$URI" gpa.test && app_alive; }
# after NAME: the checks every attack ends with, and its figures.
after() {
  check "$1: server up and answering" answers
  # One that died is started again (its state file keeps the printer), so
  # that the next attacks still show what they do.
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    app_stop_server
    app_start_server -o listen-hostname="$LISTEN" || { bad "server restart"; finish; exit; }
  fi
  if idle_within 10; then ok "$1: server idle after $IDLE s"; else bad "$1: server still busy after 10 s"; fi
  echo "   $1: RSS $((RSS0 / 1024)) -> $(($(status VmRSS) / 1024)) MB, threads $THREADS0 -> $(status Threads)"
}
before() { RSS0=$(status VmRSS) THREADS0=$(status Threads); }

# --- nested collections -------------------------------------------------------------
# name levels expected-answer (1.9 MB, past what the server reads of a
# refused request: the answer may come as a reset connection)
NESTS=(
  "media-col-in-a-preset 3 200"
  "16-levels 16 200"
  "17-levels 17 400"
  "8000-levels 8000 400"
  "100000-levels 100000 400-or-reset"
)
for row in "${NESTS[@]}"; do
  set -- $row
  before
  got=$(python3 "$ATTACK" nest 127.0.0.1 "$PORT" "$2")
  sleep 0.5
  case $3:$got in
  "$3:HTTP/1.1 ${3%-or-reset} "* | *-or-reset:"error Connection reset by peer"*) ok "$1 nested collections: $got" ;;
  *) bad "$1 nested collections: '$got', want HTTP $3" ;;
  esac
  after "$1 nested collections"
done
check "the log names the refused nesting" grep -q 'refused: collections nested deeper than 16' app.log

# --- attributes past 1 MiB -------------------------------------------------------------
# name values-of-32000-bytes expected-answer
LONGS=("960-KB 30 200" "1.3-MB 40 400")
for row in "${LONGS[@]}"; do
  set -- $row
  before
  got=$(python3 "$ATTACK" long 127.0.0.1 "$PORT" "$2")
  case $got in
  "HTTP/1.1 $3 "*) ok "$1 of attributes: $got" ;;
  *) bad "$1 of attributes: '$got', want HTTP $3" ;;
  esac
  after "$1 of attributes"
done
check "the log names the refused length" grep -q 'refused: attributes over 1 MiB' app.log

# --- requested-attributes ---------------------------------------------------------------
# Repeated values are asked once: the answer still has each.
sed 's/printer-name,printer-state,printer-is-accepting-jobs/printer-name,printer-state,printer-name,all,all,printer-is-accepting-jobs,printer-state/' \
  gpa.test >repeated.test
check "requested-attributes with repeated values" app_ipptool repeated.out -t "$URI" repeated.test
# name value count expected-answer seconds-at-most
REQUESTED=(
  "1000-all all 1000 200 2"
  "1024-names printer-name 1024 200 2"
  "1025-names printer-name 1025 400 1"
  "20000-all all 20000 400 1"
)
for row in "${REQUESTED[@]}"; do
  set -- $row
  before
  start=$(date +%s.%N)
  got=$(timeout 120 python3 "$ATTACK" requested 127.0.0.1 "$PORT" "$2" "$3")
  took=$(echo "$(date +%s.%N) - $start" | bc)
  case $got in
  "HTTP/1.1 $4 "*) ok "$1 requested-attributes: $got" ;;
  *) bad "$1 requested-attributes: '$got', want HTTP $4" ;;
  esac
  if [ "$(echo "$took <= $5" | bc)" = 1 ]; then ok "$1: answered in $took s"; else bad "$1: answered in $took s, more than $5"; fi
  after "$1 requested-attributes"
done

# --- a streamed page that claims more lines than its page holds ---------------------------
"$MAKE" --size A6.Fullbleed --dpi 150 --color sgray --content blank -o page.ras &&
  /usr/lib/cups/filter/rastertopwg 1 u t 1 "" page.ras >page.pwg 2>/dev/null || bad "making the PWG page"
# cupsHeight is the big-endian word at byte 380 (after "RaS2" and the header's first 376 bytes);
# cupsWidth at 376.
# patch OFFSET VALUE OUT [IN]: IN (page.pwg) with the word at OFFSET set.
patch() { python3 -c 'import sys
d = bytearray(open(sys.argv[4] if len(sys.argv) > 4 else "page.pwg", "rb").read())
d[int(sys.argv[1]):int(sys.argv[1]) + 4] = int(sys.argv[2]).to_bytes(4, "big")
open(sys.argv[3], "wb").write(d)' "$@"; }
patch 380 4294967295 lines.pwg
patch 376 4000000000 width.pwg
# PageSize[1] at 360: a page 100,000 points long, whose lines would fit it.
patch 360 100000 long.pwg
patch 380 208334 long.pwg long.pwg
# HWResolution at 280 and 284: 9,600 dpi.
patch 280 9600 res.pwg
patch 284 9600 res.pwg res.pwg
# name file job-state reason
PAGES=(
  "4294967295-lines lines.pwg 8 document-format-error"
  "4000000000-pixels-wide width.pwg 8 document-format-error"
  "100000-points-long long.pwg 8 document-format-error"
  "9600-dpi res.pwg 8 document-format-error"
  "A6-as-rastertopwg-writes-it page.pwg 9 job-completed-successfully"
)
for row in "${PAGES[@]}"; do
  set -- $row
  before
  start=$(date +%s.%N)
  if app_ipptool "page-$1.out" -T 10 -t -d u=alice -d format=image/pwg-raster -d title="$1" -d state="$3" \
    -d reason="$4" -f "$2" "$URI" "$IPP/print-job-ends.test"; then
    ok "$1 page: job-state $3, $4 in $(echo "$(date +%s.%N) - $start" | bc) s"
  else
    bad "$1 page: $(grep -E 'FAIL|EXPECTED|GOT' "page-$1.out" | head -4)"
  fi
  after "$1 page"
done

# A streamed job whose client stops sending: Cancel-Job ends it at once.
cat >jobs.test <<'EOF2'
{
	NAME "Get-Jobs"
	OPERATION Get-Jobs
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR keyword which-jobs not-completed
	ATTR keyword requested-attributes job-id,job-state
	STATUS successful-ok
	DISPLAY job-id
}
EOF2
"$MAKE" --size A4.Fullbleed --dpi 300 --color sgray --content noise -o big.ras &&
  /usr/lib/cups/filter/rastertopwg 1 u t 1 "" big.ras >big.pwg 2>/dev/null || bad "making the noise page"
before
python3 "$ATTACK" trickle 127.0.0.1 "$PORT" big.pwg 60 >trickle.out &
TRICKLE=$!
job=
for _ in $(seq 50); do
  job=$(ipptool -c "$URI" jobs.test 2>/dev/null | sed -n '2p')
  [ -n "$job" ] && break
  sleep 0.1
done
if [ -z "$job" ]; then
  bad "the stalled streamed job is not listed"
else
  start=$(date +%s.%N)
  app_ipptool cancel.out -t -d job="$job" "$URI" "$IPP/cancel-job-no-wait.test" || bad "Cancel-Job: $(tail -3 cancel.out)"
  state=
  for _ in $(seq 50); do
    state=$(ipptool -c -d job="$job" "$URI" "$IPP/job-state.test" 2>/dev/null | sed -n '2p' | cut -d, -f1)
    [ "$state" = canceled ] && break
    sleep 0.1
  done
  took=$(echo "$(date +%s.%N) - $start" | bc)
  if [ "$state" = canceled ]; then ok "a stalled streamed job is canceled $took s after Cancel-Job"; else bad "stalled streamed job: '$state' $took s after Cancel-Job"; fi
fi
kill "$TRICKLE" 2>/dev/null
wait "$TRICKLE" 2>/dev/null
after "stalled streamed job"

# --- connections --------------------------------------------------------------------
# name host-command count
FLOODS=("1000-from-127.0.0.1 local 1000")
[ -n "$REMOTE" ] && FLOODS+=("300-from-10.212.0.2 remote 300")
for row in "${FLOODS[@]}"; do
  set -- $row
  before
  if [ "$2" = remote ]; then
    remote python3 "$ATTACK" hold 10.212.0.1 "$PORT" "$3" 14 >"hold-$1.out" &
  else
    python3 "$ATTACK" hold 127.0.0.1 "$PORT" "$3" 14 >"hold-$1.out" &
  fi
  HOLD=$!
  for _ in $(seq 100); do grep -q connected "hold-$1.out" && break; sleep 0.1; done
  sleep 1
  during=$(status Threads) rss=$(status VmRSS)
  # 64 from one address, and the server's own threads.
  if [ "${during:-9999}" -le $((THREADS0 + 70)) ]; then ok "$1: $during threads while they are open"; else bad "$1: $during threads while they are open"; fi
  check "$1: the server answers others meanwhile" answers
  wait "$HOLD"
  echo "   $1: $(tr '\n' ' ' <"hold-$1.out"); during: $((rss / 1024)) MB"
  if grep -q "^$3 of $3 closed" "hold-$1.out"; then ok "$1: the server closed each idle connection"; else bad "$1: $(tail -1 "hold-$1.out")"; fi
  sleep 1
  if [ "$(status Threads)" -le $((THREADS0 + 2)) ]; then ok "$1: threads back to $(status Threads)"; else bad "$1: $(status Threads) threads left, $THREADS0 before"; fi
  after "$1 idle connections"
done

# A request header one byte a second: closed within the request's 10 s.
before
got=$(python3 "$ATTACK" slow 127.0.0.1 "$PORT" 30)
case $got in
"closed after "*) secs=${got##*, }; secs=${secs% s}
  if [ "$(echo "$secs < 15" | bc)" = 1 ]; then ok "slow request header: $got"; else bad "slow request header: $got"; fi ;;
*) bad "slow request header: $got" ;;
esac
after "slow request header"

# --- shutdown under attack -----------------------------------------------------------------
# PAPPL waits up to 60 s for active jobs at SIGTERM, the stalled streamed
# one included.
python3 "$ATTACK" trickle 127.0.0.1 "$PORT" big.pwg 90 >trickle-term.out &
TRICKLE=$!
for _ in $(seq 50); do
  [ -n "$(ipptool -c "$URI" jobs.test 2>/dev/null | sed -n '2p')" ] && break
  sleep 0.1
done
python3 "$ATTACK" hold 127.0.0.1 "$PORT" 50 90 >hold-term.out &
HOLD=$!
for _ in $(seq 100); do grep -q connected hold-term.out && break; sleep 0.1; done
start=$(date +%s.%N)
kill -TERM "$SERVER_PID"
for _ in $(seq 900); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
took=$(echo "$(date +%s.%N) - $start" | bc)
if [ "$(echo "$took < 5" | bc)" = 1 ]; then
  ok "SIGTERM with a stalled streamed job and 50 idle connections: ended in $took s"
else
  bad "SIGTERM with a stalled streamed job and 50 idle connections: $took s"
fi
kill -0 "$SERVER_PID" 2>/dev/null || SERVER_PID=
kill "$HOLD" "$TRICKLE" 2>/dev/null
wait "$HOLD" "$TRICKLE" 2>/dev/null
finish
