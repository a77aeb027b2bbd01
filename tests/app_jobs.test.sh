#!/bin/bash
# The printer application's jobs, each run by a filter process of its own,
# end to end: socket devices on the loopback (watched over SNMP: one snmpd
# for 127.0.0.1, another for 127.0.0.2, on the same udp port), mono laser
# printers. The jobs that are watched while they run are JPEG pages: PAPPL
# spools them and answers Print-Job at once (a PWG raster job is streamed:
# its Print-Job answers once the job is done, and a second one on a busy
# printer is refused).
# - hold: a job held for paper on one printer holds no other printer's job;
#   it completes once the paper is back.
# - parallel: three printers on slow devices, two jobs each at once, take
#   far less than six jobs one after the other.
# - drop: a device that resets the connection mid-job aborts that job only.
# - crash: a filter that dies of SIGSEGV aborts its job with a message; the
#   server goes on, and with the real filter the printer prints again.
# - timer: paper out in the middle of a long page shows within about 4 s of
#   the page's start, not at its end.
# - fax: a job with "phone" on the fax model is a fax job (G3 pages); so is
#   one with a tel: destination-uris and its pre-dial-string.
# - cancel: a cancel mid-page ends the device data with the cancel sequence,
#   and the next job prints.
# - German: a server started with LANG=de_DE.UTF-8 holds a job for paper
#   with the German message, and refuses a fax number in German; its web
#   page labels the fax number in the browser's language; its answers do
#   not repeat printer-strings-languages-supported.
# - stuck: a cancel while the device takes no data at all ends the job once
#   the filter is killed and the connection closed; the printer prints again.
# Usage: bash tests/app_jobs.test.sh BUILD_DIR SOURCE_DIR   (KEEP=1 keeps $T)
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
app_begin app_jobs "$@"
app_need ipptool python3 snmpget pnmtojpeg ss /usr/lib/cups/filter/rastertopwg
SNMPD=$(command -v snmpd || echo /usr/sbin/snmpd)
[ -x "$SNMPD" ] || { echo "SKIP: snmpd is missing"; exit 0; }
# The timings need devices whose connections hold little: the socket
# buffers of a network of our own are made small (they would hold whole
# jobs otherwise). Without one (not root) nothing here can be timed.
if [ "${KV_NETNS:-}" != 1 ]; then
  echo "SKIP: needs a network namespace of its own (root and unshare)"
  exit 0
fi
# (/proc/sys directly: a minimal system has no sysctl.)
{ echo "4096 16384 262144" >/proc/sys/net/ipv4/tcp_wmem &&
  echo "4096 65536 262144" >/proc/sys/net/ipv4/tcp_rmem; } 2>/dev/null ||
  { echo "FAIL: cannot make the socket buffers small"; exit 1; }

JOBS=$SOURCE/tests/app_jobs
STATUS_OID=1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0
PAPER_OUT='The printer is out of paper. Load paper into the paper tray.'
export LANG=en_US.UTF-8 KORVANE_ROOT=$SOURCE/bundle KV_STATUS_PAUSE=0.5
export KORVANE_FILTER=$FILTER KORVANE_FILTER_KILL_DELAY=5

now() { date +%s.%N; }
since() { python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(now)"; }
le() { python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= float(sys.argv[2]) else 1)" "$1" "$2"; }
field() {  # field N CSV-LINE
  python3 -c "import csv, sys; r = next(csv.reader([sys.argv[2]]), []); print(r[int(sys.argv[1]) - 1] if len(r) >= int(sys.argv[1]) else '')" "$1" "$2"
}

# --- the agents --------------------------------------------------------------
# One snmpd per device host, both on SNMP_PORT: the application asks the
# agent at its device's host. agent_set HOST CODE sets the host's maker
# status object (60148 paper out, 10001 ready).
SNMP_PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export KV_SNMP_PORT=$SNMP_PORT
AGENT1_PID= AGENT2_PID=
start_agent() {  # start_agent VAR HOST
  local dir=$T/agent-$2
  mkdir -p "$dir/override" "$dir/persist"
  install -m 755 "$SOURCE/tests/e2e/snmp-pass.sh" "$dir/snmp-pass.sh"
  local handler="/usr/bin/env SNMP_PASS_DIR=$dir/override /bin/sh $dir/snmp-pass.sh" root
  {
    echo "agentaddress udp:$2:$SNMP_PORT"
    echo "rocommunity public 127.0.0.0/8"
    for root in .1.3.6.1.2.1.43 .1.3.6.1.4.1.6127; do echo "pass_persist $root $handler"; done
  } >"$dir/snmpd.conf"
  SNMP_PERSISTENT_DIR=$dir/persist "$SNMPD" -f -C -c "$dir/snmpd.conf" -Lf "$dir/snmpd.log" \
    >"$dir/out" 2>&1 </dev/null &
  printf -v "$1" %s "$!"
  for _ in $(seq 100); do
    snmpget -v1 -c public -t 0.2 -r 0 "$2:$SNMP_PORT" ".$STATUS_OID" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
agent_set() { printf 'integer %s\n' "$2" >"$T/agent-$1/override/$STATUS_OID"; }
agent_get() { snmpget -v1 -c public -Oqv -t 1 -r 0 "$1:$SNMP_PORT" ".$STATUS_OID" 2>&1; }

# --- the devices -------------------------------------------------------------
PLAIN_PID= B_PID= A_PID= DROP_PID= S1_PID= S2_PID= S3_PID= TIMER_PID= CANCEL_PID= STUCK_PID=
APP_PID_VARS="AGENT1_PID AGENT2_PID PLAIN_PID B_PID A_PID DROP_PID S1_PID S2_PID S3_PID TIMER_PID CANCEL_PID STUCK_PID"
check "agent for 127.0.0.1 answers on udp $SNMP_PORT" start_agent AGENT1_PID 127.0.0.1
check "agent for 127.0.0.2 answers on the same port" start_agent AGENT2_PID 127.0.0.2
agent_set 127.0.0.2 60148
check "the two agents answer apart (127.0.0.1 ready, 127.0.0.2 paper out)" \
  test "$(agent_get 127.0.0.1) $(agent_get 127.0.0.2)" = "10001 60148"

# Device rates, bytes per second: big.jpg takes the cancel device about
# 10 s and the parallel ones about 6 s; huge.jpg the timer's about 8 s. The
# filter queues up to 1 MB, which goes out before its poll: the timer's
# device takes that in a second.
SLOW_RATE=250000
PAR_RATE=400000
TIMER_RATE=1000000
app_listen PLAIN_PID plain
app_listen B_PID b
app_listen S1_PID s1 $PAR_RATE
app_listen S2_PID s2 $PAR_RATE
app_listen S3_PID s3 $PAR_RATE
app_listen TIMER_PID timer "$TIMER_RATE"
app_listen CANCEL_PID cancel "$SLOW_RATE"
app_listen A_PID a host=127.0.0.2
app_listen DROP_PID drop drop=262144
app_listen STUCK_PID stuck hold
for dev in plain b s1 s2 s3 timer cancel a drop stuck; do
  [ -s "${dev}port" ] || { bad "device $dev did not start"; finish; exit; }
done
# ncap PREFIX: the number of the device's next capture.
ncap() { echo $(($(ls "$1"cap-*.bin "$1"cap-*.tmp 2>/dev/null | wc -l) + 1)); }

# --- the pages ---------------------------------------------------------------
pwg() { /usr/lib/cups/filter/rastertopwg 1 alice t 1 "" "$1" >"$2" 2>/dev/null; }
# jpeg BOXES OUT: an A4 page at 150 dpi with BOXES grey boxes on white; PAPPL
# renders it at 600 dpi, about 3.7 KB of device data a box.
jpeg() {
  python3 - "$1" <<'EOF2' | pnmtojpeg -quality 90 >"$2" 2>/dev/null
import random, sys
random.seed(3)
w, h = 1240, 1754
px = bytearray(b"\xff" * (w * h))
for _ in range(int(sys.argv[1])):
    x, y = random.randrange(w - 40), random.randrange(h - 12)
    for yy in range(y, y + 12):
        px[yy * w + x:yy * w + x + 40] = bytes([random.randrange(128)]) * 40
sys.stdout.buffer.write(b"P5\n%d %d\n255\n" % (w, h) + bytes(px))
EOF2
}
# small.jpg: a page the devices take at once; big.jpg and huge.jpg: pages
# of about 2.5 and 8 MB; noise.pwg: a streamed page of 2.2 MB; fax.pwg: two
# pages for the fax.
jpeg 100 small.jpg
jpeg 650 big.jpg
jpeg 3000 huge.jpg
"$MAKE" --size A4.Fullbleed --dpi 150 --color sgray --content noise -o noise.ras
"$MAKE" --size A4.Fullbleed --dpi 200 --color sgray --pages 2 --content text -o fax.ras
pwg noise.ras noise.pwg
pwg fax.ras fax.pwg
for page in small.jpg big.jpg huge.jpg noise.pwg fax.pwg; do
  [ -s "$page" ] || { bad "the page $page could not be made"; finish; exit; }
done

# --- IPP ---------------------------------------------------------------------
# submit PRINTER JPEG TITLE: the new job's id (empty when refused).
submit() {
  ipptool -T 20 -c -d u=alice -d title="$3" -d format=image/jpeg -f "$2" \
    "$(app_uri "$1")" "$JOBS/submit.test" >"submit-$3.out" 2>&1
  tail -1 "submit-$3.out" | grep -x '[0-9][0-9]*'
}
job_state() {  # PRINTER JOB: "state,message"
  ipptool -T 5 -c -d job="$2" "$(app_uri "$1")" "$JOBS/job-state.test" 2>/dev/null | tail -1
}
printer_state() {  # PRINTER: "state,reasons"
  ipptool -T 5 -c "$(app_uri "$1")" "$JOBS/printer-state.test" 2>/dev/null | tail -1
}
# wait_end PRINTER JOB SECONDS: the job's "state,message" once it has
# ended; fails (with the last one) when it has not ended by then.
wait_end() {
  local st
  for _ in $(seq $(($3 * 5))); do
    st=$(job_state "$1" "$2")
    case "$st" in completed* | aborted* | canceled*) echo "$st"; return 0 ;; esac
    sleep 0.2
  done
  echo "$st"
  return 1
}
# wait_reason PRINTER REASON SECONDS: until printer-state-reasons holds it.
wait_reason() {
  for _ in $(seq $(($3 * 5))); do
    printer_state "$1" | grep -q "$2" && return 0
    sleep 0.2
  done
  return 1
}
# decodes CAPTURE TITLE PAGES: the capture is the job TITLE, with PAGES
# pages that kvinspect decodes.
decodes() {
  "$INSPECT" "$1" >"$1.txt" 2>&1 && grep -q "@PJL JOB NAME=\"$2\"" "$1.txt" &&
    grep -qx "pages: $3" "$1.txt"
}
# got_page PREFIX N TITLE: the device's N-th connection has ended and holds
# the one-page job TITLE.
got_page() { app_waitcap "$2" "$1" && decodes "$1cap-$2.bin" "$3" 1; }
lacks() { ! grep -qF "$1" <<<"$2"; }

# --- the printers ------------------------------------------------------------
# name | driver | device
PRINTERS=(
  "crash|korvane-mono-laser|socket://127.0.0.1:$(cat plainport)"
  "good|korvane-mono-laser|socket://127.0.0.1:$(cat plainport)"
  "fax|korvane-mfp-fax|socket://127.0.0.1:$(cat plainport)"
  "holdA|korvane-mono-laser|socket://127.0.0.2:$(cat aport)"
  "holdB|korvane-mono-laser|socket://127.0.0.1:$(cat bport)"
  "s1|korvane-mono-laser|socket://127.0.0.1:$(cat s1port)"
  "s2|korvane-mono-laser|socket://127.0.0.1:$(cat s2port)"
  "s3|korvane-mono-laser|socket://127.0.0.1:$(cat s3port)"
  "dropper|korvane-mono-laser|socket://127.0.0.1:$(cat dropport)"
  "timer|korvane-mono-laser|socket://127.0.0.1:$(cat timerport)"
  "cancel|korvane-mono-laser|socket://127.0.0.1:$(cat cancelport)"
  "stuck|korvane-mono-laser|socket://127.0.0.1:$(cat stuckport)"
)

# --- crash: a filter that dies ------------------------------------------------
# It reads a little of the raster and kills itself, leaving no message of
# its own: whatever the job says comes from the application.
cat >crash.sh <<'EOF'
#!/bin/sh
head -c 65536 >/dev/null
kill -SEGV $$
EOF
chmod 755 crash.sh
KORVANE_FILTER=$T/crash.sh
check "server with the crashing filter starts" app_start_server -o listen-hostname=127.0.0.1 || {
  tail -5 server.out; finish; exit; }
for row in "${PRINTERS[@]}"; do
  IFS='|' read -r name driver uri <<<"$row"
  "$APP" add -d "$name" -v "$uri" -m "$driver" >add.out 2>&1 || bad "add $name: $(cat add.out)"
done
job=$(submit crash small.jpg crash)
if [ -n "$job" ]; then
  st=$(wait_end crash "$job" 20)
  check "crash: the job ends aborted: $st" grep -q '^aborted' <<<"$st"
  check "crash: the job says why in job-state-message: '$(field 2 "$st")'" test -n "$(field 2 "$st")"
else
  bad "crash: the job was not accepted"
fi
check "crash: the server answers after the filter died" app_alive
st=$(printer_state crash)
check "crash: the printer takes the next job (idle): $st" grep -q '^idle' <<<"$st"
app_stop_server

KORVANE_FILTER=$FILTER
check "server with the real filter starts" app_start_server -o listen-hostname=127.0.0.1 || {
  tail -5 server.out; finish; exit; }
n=$(ncap plain)
job=$(submit crash small.jpg after-crash)
st=$(wait_end crash "${job:-0}" 30)
check "crash: with the real filter the printer prints again: $st" grep -q '^completed' <<<"$st"
check "crash: ... and the device got the page" got_page plain "$n" after-crash

# --- fax ------------------------------------------------------------------------
n=$(ncap plain)
if app_ipptool ipp-fax.out -T 20 -t -d u=alice -d title=fax -d format=image/pwg-raster \
  -d phone=0123456 -f fax.pwg "$(app_uri fax)" "$JOBS/fax-job.test" && app_waitcap "$n" plain; then
  cap=plaincap-$n.bin
  out=$("$INSPECT" "$cap" 2>&1)
  check "fax: the device got a fax job (UEL, @PJL, the FCL switch)" python3 -c '
import sys
sys.exit(0 if open(sys.argv[1], "rb").read().startswith(b"\x1b%-12345X@PJL\n@PJL ENTER LANGUAGE=FCL\n") else 1)' "$cap"
  check "fax: it dials the number in phone" grep -qxF 'fax: DIALNUM[0123456]' <<<"$out"
  check "fax: both pages decode with g3topbm, 1728 dots wide" \
    test "$(grep -cE '^fax page [12]: 1728x[0-9]+ ' <<<"$out")" -eq 2
  grep -E '^(fax|pages|kvinspect)' <<<"$out" | head -12 | sed 's/^/# /'
else
  bad "fax: the job did not complete: $(grep -E 'FAIL|EXPECTED|GOT|job-state|ipptool' ipp-fax.out | head -3 | tr '\n' ' ')"
fi

# A number with anything but dial characters never reaches the device: the
# job is aborted with a message before the filter starts.
n=$(ncap plain)
check "fax: a number with PJL in it aborts the job" \
  app_ipptool ipp-fax-bad.out -T 20 -t -d u=alice -d title=badfax -d format=image/pwg-raster \
  -d phone='0123]@PJL RESET' -d state=8 -f fax.pwg "$(app_uri fax)" "$JOBS/fax-job.test"
# (PAPPL opens the device before the job starts: an empty connection.)
app_waitcap "$n" plain
check "fax: ... and nothing went to the device" test ! -s "plaincap-$n.bin"

# The number as CUPS's ipp back end sends it to a queue with a PPD: "phone"
# as a tel: URI (its "," written as the pause "p", "#" escaped) and
# "faxPrefix" as the pre-dial-string, which is dialled first.
# Cases: name|tel URI|pre-dial-string|what the device must dial ("refused":
# the job is aborted and the device gets nothing)
while IFS='|' read -r name tel prefix dial; do
  n=$(ncap plain)
  if [ "$dial" = refused ]; then
    check "fax $name: the job is aborted" app_ipptool "ipp-fax-tel-$n.out" -T 20 -t -d u=alice \
      -d title="$name" -d format=image/pwg-raster -d tel="$tel" -d prefix="$prefix" -d state=8 \
      -f fax.pwg "$(app_uri fax)" "$JOBS/fax-destination.test"
    app_waitcap "$n" plain
    check "fax $name: ... and nothing went to the device" test ! -s "plaincap-$n.bin"
  elif app_ipptool "ipp-fax-tel-$n.out" -T 20 -t -d u=alice -d title="$name" -d format=image/pwg-raster \
    -d tel="$tel" -d prefix="$prefix" -f fax.pwg "$(app_uri fax)" "$JOBS/fax-destination.test" &&
    app_waitcap "$n" plain; then
    got=$("$INSPECT" "plaincap-$n.bin" 2>&1 | grep -E '^fax: DIALNUM' | paste -sd, -)
    check "fax $name: the device dials $dial (got ${got:-nothing})" \
      test "$got" = "fax: DIALNUM[$dial]"
  else
    bad "fax $name: the job did not complete: $(grep -E 'FAIL|EXPECTED|GOT|job-state|ipptool' "ipp-fax-tel-$n.out" | head -3 | tr '\n' ' ')"
  fi
done <<'CASES'
a pause from lp's comma, with faxPrefix|tel:0123p456|9|90123p456
an escaped # and a wait|tel:%2331%23w0123;phone-context=x|0|0#31#w0123
an escaped NUL before PJL|tel:0123%00%5D@PJL|9|refused
PJL in the pre-dial-string|tel:0123|9]@PJL RESET|refused
CASES

# --- hold: printer A out of paper, B goes on ------------------------------------
t0=$(now)
jobA=$(submit holdA small.jpg holdA)
if [ -n "$jobA" ] && wait_reason holdA media-empty 20; then
  ok "hold: printer A shows media-empty $(since "$t0") s after its job came"
  t1=$(now)
  n=$(ncap b)
  jobB=$(submit holdB small.jpg holdB)
  st=$(wait_end holdB "${jobB:-0}" 20)
  check "hold: B's job completes while A's is held, $(since "$t1") s after it came: $st" \
    grep -q '^completed' <<<"$st"
  check "hold: ... and B's device got the page" got_page b "$n" holdB
  st=$(job_state holdA "$jobA")
  check "hold: A's job is still held (processing): $st" grep -q '^processing' <<<"$st"
  check "hold: A's job-state-message is the paper-out message" grep -qF "$PAPER_OUT" <<<"$st"
  st=$(printer_state holdA)
  check "hold: printer A still shows media-empty: $st" grep -q 'media-empty' <<<"$st"
  st=$(printer_state holdB)
  check "hold: printer B shows no media-empty: $st" lacks media-empty "$st"
else
  bad "hold: printer A never showed media-empty (job '${jobA}', $(printer_state holdA))"
fi
t1=$(now)
agent_set 127.0.0.2 10001
st=$(wait_end holdA "${jobA:-0}" 20)
check "hold: A's job completes $(since "$t1") s after the paper came back: $st" grep -q '^completed' <<<"$st"
check "hold: ... with its page on A's device" got_page a 1 holdA
check "hold: A's job-state-message no longer says paper out: '$(field 2 "$st")'" lacks "$PAPER_OUT" "$st"
st=$(printer_state holdA)
check "hold: no reason left on A: $st" grep -q '^idle,none' <<<"$st"

# --- parallel: three printers, two jobs each ------------------------------------
# print_wait PRINTER TITLE: prints big.jpg and waits for the job's end.
print_wait() {
  app_ipptool "ipp-$2.out" -T 60 -t -d u=alice -d title="$2" -d format=image/jpeg -f big.jpg \
    "$(app_uri "$1")" "$IPP/print-job.test"
}
# jobs_on PREFIX TITLE: how many jobs named TITLE* the device got (PAPPL
# keeps the connection open for a printer's next job), once the device's
# connections have ended.
jobs_on() {
  for _ in $(seq 300); do ls "$1"cap-*.tmp >/dev/null 2>&1 || break; sleep 0.1; done
  cat "$1"cap-*.bin 2>/dev/null | grep -ac "^@PJL JOB NAME=\"$2"
}
# A first job on each printer: what only a printer's first job costs is no
# part of the times.
for printer in s1 s2 s3; do
  print_wait "$printer" "first-$printer" || bad "parallel: the first job on $printer did not complete"
done
t0=$(now)
if print_wait s1 alone; then
  one=$(since "$t0")
  ok "parallel: one job alone takes $one s"
  t0=$(now)
  pids=()
  for printer in s1 s2 s3; do
    for k in 1 2; do
      print_wait "$printer" "par-$printer-$k" &
      pids+=($!)
    done
  done
  failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
  all=$(since "$t0")
  ratio=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$all" "$one")
  echo "# parallel: 6 jobs on 3 printers took $all s, one alone $one s: ratio $ratio"
  check "parallel: all six jobs complete ($failed did not)" test "$failed" -eq 0
  check "parallel: six jobs on three printers take at most 3.5 times one job (ratio $ratio)" \
    le "$ratio" 3.5
  for printer in s1 s2 s3; do
    got=$(jobs_on "$printer" "par-$printer-")
    check "parallel: $printer's device got its two jobs (got $got)" test "$got" -eq 2
  done
else
  bad "parallel: one job alone did not complete: $(grep -E 'FAIL|GOT' ipp-alone.out | head -2 | tr '\n' ' ')"
fi

# --- drop: the device resets the connection --------------------------------------
# A streamed PWG raster job: its Print-Job answers once the job has ended.
if app_ipptool ipp-dropped.out -T 60 -t -d u=alice -d title=dropped -d format=image/pwg-raster \
  -d state=8 -f noise.pwg "$(app_uri dropper)" "$IPP/print-job.test"; then
  ok "drop: the job ends aborted when the device resets after 256 KB"
else
  bad "drop: the job did not end aborted: $(grep -E 'FAIL|GOT|job-state' ipp-dropped.out | head -3 | tr '\n' ' ')"
fi
check "drop: the server answers" app_alive
n=$(ncap plain)
job=$(submit good small.jpg after-drop)
st=$(wait_end good "${job:-0}" 30)
check "drop: the next job, on a good device, completes: $st" grep -q '^completed' <<<"$st"
check "drop: ... and its device got the page" got_page plain "$n" after-drop

# --- timer: paper out in the middle of a long page ------------------------------
# The page takes the device about 8 s. Its start: the device's first bytes.
job=$(submit timer huge.jpg timer)
for _ in $(seq 200); do [ -s timercap-1.tmp ] && break; sleep 0.05; done
t0=$(now)
agent_set 127.0.0.1 60148
if wait_reason timer media-empty 12; then
  took=$(since "$t0")
  check "timer: media-empty shows $took s after the page started (within 5 s, not at its end)" \
    le "$took" 5
else
  bad "timer: media-empty never showed ($(printer_state timer))"
fi
agent_set 127.0.0.1 10001
st=$(wait_end timer "${job:-0}" 30)
check "timer: the job completes once the paper is back: $st" grep -q '^completed' <<<"$st"
check "timer: ... and the device got the whole page" got_page timer 1 timer
st=$(printer_state timer)
check "timer: no reason left: $st" grep -q '^idle,none' <<<"$st"

# --- cancel mid-page --------------------------------------------------------------
job=$(submit cancel big.jpg cancelled)
for _ in $(seq 200); do
  [ "$(stat -c %s cancelcap-1.tmp 2>/dev/null || echo 0)" -gt 65536 ] && break
  sleep 0.05
done
check "cancel: Cancel-Job during the page, the job ends cancelled" \
  app_ipptool ipp-cancel.out -T 20 -t -d u=alice "$(app_uri cancel)" "$IPP/cancel-job.test"
if app_waitcap 1 cancel; then
  # PJL status blocks (a device watched over PJL) may come first.
  check "cancel: the device got the job's own PJL first" python3 -c '
import re, sys
d = open(sys.argv[1], "rb").read()
d = re.sub(rb"^(\x1b%-12345X@PJL\n(@PJL (USTATUS|INFO)[^\n]*\n)+\x1b%-12345X)+", b"", d)
sys.exit(0 if d.startswith(b"\x1b%-12345X@PJL\n@PJL JOB NAME=\"cancelled\"") else 1)' cancelcap-1.bin
  # cutcheck: the data ends with the cancel sequence (zero bytes, the
  # epilogue) and only whole units come before it.
  cut=$(python3 "$SOURCE/tests/torture/cutcheck.py" print cancelcap-1.bin cancelled 2>&1)
  check "cancel: the data ends with the cancel sequence, whole records before it ($cut)" \
    grep -q '^cancelled: ' <<<"$cut"
  # The first job on s1 printed the same page whole.
  whole=$(stat -c %s s1cap-1.bin 2>/dev/null || echo 2500000)
  check "cancel: it acted within the page ($(stat -c %s cancelcap-1.bin) of $whole bytes went out)" \
    test "$(stat -c %s cancelcap-1.bin)" -lt "$((whole / 2))"
else
  bad "cancel: the device's connection did not end"
fi
job=$(submit cancel small.jpg after-cancel)
st=$(wait_end cancel "${job:-0}" 30)
check "cancel: the next job completes: $st" grep -q '^completed' <<<"$st"
check "cancel: ... and the device got its page" got_page cancel 2 after-cancel

# --- German: paper out on a server started with LANG=de_DE.UTF-8 -----------------
# The filter takes the language from LANG alone, for the bundle's de.lproj:
# no de_DE locale needs to be installed (a minimal system has none).
PAPER_OUT_DE='Im Drucker ist kein Papier. Legen Sie Papier in das Papierfach ein.'
app_stop_server
if LANG=de_DE.UTF-8 app_start_server -o listen-hostname=127.0.0.1; then
  ok "German: the server starts with LANG=de_DE.UTF-8 (de_DE locales installed: $(locale -a 2>/dev/null |
    grep -ci '^de_DE'))"
  agent_set 127.0.0.2 60148
  n=$(ncap a)
  job=$(submit holdA small.jpg deutsch)
  if [ -n "$job" ] && wait_reason holdA media-empty 20; then
    st=$(job_state holdA "$job")
    check "German: the held job's job-state-message is the German paper-out message: $st" \
      bash -c 'grep -q "^processing" <<<"$1" && grep -qF "$2" <<<"$1"' - "$st" "$PAPER_OUT_DE"
  else
    bad "German: printer A never showed media-empty (job '$job', $(printer_state holdA))"
  fi
  agent_set 127.0.0.2 10001
  st=$(wait_end holdA "${job:-0}" 20)
  check "German: the job completes once the paper is back: $st" grep -q '^completed' <<<"$st"
  check "German: ... with its page on A's device" got_page a "$n" deutsch

  # The application's own texts: its job messages in the server's
  # language, its web page labels in the browser's. PAPPL 1.3.1 repeats
  # printer-strings-languages-supported in each answer once more while a
  # strings resource is registered: the texts are in, the resources not.
  app_text() {  # app_text LANG KEY: the text of KEY in app/strings/LANG.strings
    python3 - "$SOURCE/app/strings/$1.strings" "$2" <<'EOF2'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
for k, v in re.findall(r'"((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*;', text):
    if k == sys.argv[2]:
        print(v)
EOF2
  }
  bad_de=$(app_text de "The fax number is not valid.")
  if app_ipptool ipp-fax-bad-de.out -T 20 -t -d u=alice -d title=badfax -d format=image/pwg-raster \
    -d phone='0123;x' -d state=8 -f fax.pwg "$(app_uri fax)" "$JOBS/fax-job.test"; then
    st=$(job_state fax "$(app_attr ipp-fax-bad-de.out job-id)")
    check "German: a bad fax number's job-state-message is German: $st" \
      bash -c 'test -n "$2" && grep -qF ",$2" <<<"$1"' - "$st" "$bad_de"
  else
    bad "German: the job with a bad fax number did not end aborted"
  fi
  for lang in en fr ja; do
    label=$(app_text "$lang" phone)
    curl -s -H "Accept-Language: $lang" -o "printing-$lang.html" "http://127.0.0.1:$PORT/fax/printing"
    check "web: the fax printer's settings page labels phone '$label' for Accept-Language $lang" \
      grep -qF "<th>$label:</th>" "printing-$lang.html"
  done
  # (Each answer has what the ones before it added.)
  for k in 1 2 3; do
    ipptool -tv "$(app_uri fax)" "$IPP/printer-attributes.test" >"fax-attrs-$k.txt" 2>&1
  done
  n=$(grep -c ' printer-strings-languages-supported ' fax-attrs-3.txt)
  check "IPP: the third Get-Printer-Attributes names printer-strings-languages-supported at most once ($n)" \
    test "$n" -le 1
else
  bad "German: the server does not start: $(tail -3 server.out)"
fi
app_stop_server

# --- stuck: a cancel while the device takes no data -------------------------------
# The pump sits in a device write once the socket buffers are full. On the
# cancel the filter gets SIGTERM, KILL_DELAY s later SIGKILL, and 2 s after
# that the device's connection is shut down, which ends the job.
KILL_DELAY=2
if KORVANE_FILTER_KILL_DELAY=$KILL_DELAY app_start_server -o listen-hostname=127.0.0.1; then
  ok "stuck: the server starts with KORVANE_FILTER_KILL_DELAY=$KILL_DELAY"
  job=$(submit stuck big.jpg stuck)
  # queued: the bytes the device's side of the connection holds unread;
  # full once they stop growing.
  queued() { ss -Htn state established "sport = :$(cat stuckport)" | awk '{ n += $1 } END { print n + 0 }'; }
  full= last=-1
  for _ in $(seq 100); do
    q=$(queued)
    [ "$q" -gt 0 ] && [ "$q" = "$last" ] && { full=$q; break; }
    last=$q
    sleep 0.5
  done
  check "stuck: the device's buffers are full (${full:-no} bytes unread)" test -n "$full"
  st=$(job_state stuck "${job:-0}")
  check "stuck: the job is processing: $st" grep -q '^processing' <<<"$st"
  t0=$(now)
  app_ipptool ipp-stuck.out -T 30 -t -d u=alice "$(app_uri stuck)" "$IPP/cancel-job.test"
  rc=$? took=$(since "$t0")
  check "stuck: Cancel-Job ends the job as cancelled" test "$rc" -eq 0
  check "stuck: ... within $KILL_DELAY + 2 + 3 s of the cancel ($took s)" le "$took" $((KILL_DELAY + 5))
  # The watchdog's steps, the last in the log (PAPPL may have rotated it).
  steps=$(cat "$T/app.log.O" "$T/app.log" 2>/dev/null | grep -aoE 'Cancelled: SIGTERM|did not stop: SIGKILL|takes no data' |
    tail -3 | paste -sd, -)
  check "stuck: SIGTERM, SIGKILL, then the device's connection shut down (the log: $steps)" \
    test "$steps" = "Cancelled: SIGTERM,did not stop: SIGKILL,takes no data"
  check "stuck: the server answers" app_alive
  touch stuckgo
  n=$(ncap stuck)
  job=$(submit stuck small.jpg after-stuck)
  st=$(wait_end stuck "${job:-0}" 30)
  check "stuck: the next job, once the device takes data, completes: $st" grep -q '^completed' <<<"$st"
  check "stuck: ... and the device got its page" got_page stuck "$n" after-stuck
else
  bad "stuck: the server does not start: $(tail -3 server.out)"
fi

check "the server still runs" app_alive
finish
