#!/bin/bash
# The printer application with devices whose SNMP agent never answers (a
# host that drops the questions, as a firewall or a device without an
# agent does), and its domain socket against a second server:
# - jobs: once the device is known not to answer, a job costs no SNMP
#   waits (each would be a whole time-out: the filter's status query and
#   the supplies after the job).
# - start: a server with 10 printers on 10 such devices serves its socket
#   and port at once, not after a supplies time-out per printer.
# - socket: a second server (what a sub-command starts when it finds no
#   server) leaves the socket of a serving one alone and exits; a socket
#   left behind by a killed server is taken over.
# Usage: bash tests/app_agentless.test.sh BUILD_DIR SOURCE_DIR   (KEEP=1 keeps $T)
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
app_begin app_agentless "$@"
app_need ipptool python3 pnmtojpeg
if [ "${KV_NETNS:-}" != 1 ]; then
  echo "SKIP: needs a network namespace of its own (root and unshare): 127.0.0.2 and on"
  exit 0
fi

now() { date +%s.%N; }
since() { python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(now)"; }
le() { python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= float(sys.argv[2]) else 1)" "$1" "$2"; }
SOCK=$T/korvane-printer-app.sock
# printers: how many of the test's printers a sub-command lists. Into a
# file, not a pipe: a server the sub-command starts keeps its output open.
printers() { "$APP" printers >printers.out 2>&1; grep -c quiet printers.out; }
# Servers that sub-commands started for the test's own folder.
app_cleanup_more() {
  local e
  for e in /proc/[0-9]*/environ; do
    grep -qzx "SNAP_COMMON=$T" "$e" 2>/dev/null && grep -qz private-server "${e%environ}cmdline" 2>/dev/null &&
      kill "$(basename "${e%/environ}")" 2>/dev/null
  done
}
sock_answers() { python3 -c "import socket, sys; s = socket.socket(socket.AF_UNIX); s.settimeout(1); s.connect(sys.argv[1])" "$SOCK" 2>/dev/null; }

# The agents that never answer: one UDP socket per host on the agents'
# port that reads every question and drops it.
SNMP_PORT=$(python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export KV_SNMP_PORT=$SNMP_PORT
cat >silent.py <<'EOF'
import socket, sys
socks = []
for i in range(1, 11):
    s = socket.socket(type=socket.SOCK_DGRAM)
    s.bind(("127.0.0.%d" % i, int(sys.argv[1])))
    socks.append(s)
open("silent.up", "w").close()
import select
while True:
    for s in select.select(socks, [], [])[0]:
        s.recv(65536)
EOF
python3 silent.py "$SNMP_PORT" &
SILENT_PID=$!
APP_PID_VARS=SILENT_PID
for _ in $(seq 50); do [ -f silent.up ] && break; sleep 0.1; done

# Ten devices, one per host 127.0.0.1 .. 127.0.0.10.
for i in $(seq 1 10); do
  app_listen DEV "dev$i-" host=127.0.0.$i || { echo "FAIL: device $i did not start"; exit 1; }
  printf -v "DEV$i" %s "$DEV"
  APP_PID_VARS="$APP_PID_VARS DEV$i"
done

python3 -c 'import sys
sys.stdout.buffer.write(b"P6\n64 96\n255\n" + bytes(range(256)) * (64 * 96 * 3 // 256))' |
  pnmtojpeg >small.jpg 2>/dev/null

# --- jobs ----------------------------------------------------------------------
check "server starts" app_start_server
check "printer on the first agentless device added" \
  "$APP" add -d quiet -v "socket://127.0.0.1:$(cat dev1-port)" -m korvane-mono-laser
job() {  # job SECONDS-VAR: one JPEG job that must complete
  local t0
  t0=$(now)
  app_ipptool job.out -d u=alice -d title=quiet -d format=image/jpeg -f small.jpg \
    "$(app_uri quiet)" "$IPP/print-job.test" || return 1
  printf -v "$1" %s "$(since "$t0")"
}
if job first; then
  ok "first job completes (${first} s, with the device's time-outs)"
  # Each job asked the agent twice (the filter's status, the supplies)
  # at 1 s each before the device was remembered as silent.
  for n in 2 3; do
    if job t && le "$t" 0.9; then
      ok "job $n on the silent device takes ${t} s (no SNMP waits)"
    else
      bad "job $n on the silent device took ${t:-?} s (more than 0.9 s)"
    fi
  done
else
  bad "first job did not complete: $(tail -5 job.out)"
fi
grep -q "does not answer" "$T/app.log" && ok "the log says the agent does not answer" ||
  bad "no log line about the silent agent"

# --- start ---------------------------------------------------------------------
for i in $(seq 2 10); do
  "$APP" add -d "quiet$i" -v "socket://127.0.0.$i:$(cat "dev$i-port")" -m korvane-color-ink >/dev/null 2>&1 ||
    bad "printer $i not added"
done
app_stop_server
t0=$(now)
PORT=$PORT app_start_server
started=$(since "$t0")
# Waiting for the agents took 0.5 s a printer (5.3 s here); a start that
# waits for none takes well under a second, 1.6 s in the sanitizer build on
# a loaded machine.
if le "$started" 2.5; then
  ok "a server with 10 agentless printers serves after ${started} s"
else
  bad "a server with 10 agentless printers served only after ${started} s"
fi
n=$(printers)
[ "$n" = 10 ] && ok "it has the 10 printers" || bad "it lists $n printers, not 10"

# --- socket --------------------------------------------------------------------
inode=$(stat -c %i "$SOCK")
"$APP" server -o private-server=true >second.out 2>&1 &
SECOND_PID=$!
APP_PID_VARS="$APP_PID_VARS SECOND_PID"
for _ in $(seq 50); do kill -0 "$SECOND_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$SECOND_PID" 2>/dev/null; then
  bad "a second server still runs after 5 s: $(cat second.out)"
  kill "$SECOND_PID"
else
  wait "$SECOND_PID"
  rc=$?
  [ "$rc" != 0 ] && ok "a second server exits (status $rc): $(head -1 second.out)" ||
    bad "a second server exited with status 0"
fi
SECOND_PID=
[ "$(stat -c %i "$SOCK" 2>/dev/null)" = "$inode" ] && sock_answers &&
  ok "the serving server keeps its socket" || bad "the socket was replaced or removed"
n=$(printers)
[ "$n" = 10 ] && ok "the sub-commands still reach the serving server" ||
  bad "the sub-commands reach a server with $n printers"

# A socket left behind by a server killed with SIGKILL does not answer: the
# next server takes it.
kill -9 "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null
SERVER_PID=
[ -S "$SOCK" ] && ! sock_answers && ok "a killed server leaves a dead socket" ||
  bad "no dead socket left behind"
check "the next server takes the dead socket" app_start_server
n=$(printers)
[ "$n" = 10 ] && ok "and serves the 10 printers" || bad "it serves $n printers"
# A server that stops leaves no lock file behind (a package's purge
# expects nothing of it in /run).
app_stop_server
left=$(ls "$T"/*.lock 2>/dev/null | tr '\n' ' ')
check "a stopped server leaves no lock file${left:+: $left}" test -z "$left"

finish
