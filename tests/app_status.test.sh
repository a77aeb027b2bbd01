#!/bin/bash
# The printer application watching its device through its filter:
# korvane-printer-app on 127.0.0.1 with its own state and spool folder, mono
# laser printers on socket:// devices (listeners that take the data and
# answer nothing), and a real snmpd on a udp port of its own (KV_SNMP_PORT;
# the scheduler test has 161) whose maker status object the test sets. The
# filter asks it over the side channel, which the application answers.
# (b) Paper out (60148): while the device is out of paper the job is held
# (processing), printer-state-reasons shows media-empty and the job's
# job-state-message the localized message; once the device is ready (10001)
# the job completes and no reason is left. PAPPL 1.3 cannot set
# printer-state-message, so its value is only shown. A tray-1 jam shows the
# maker's own reason as "other" next to media-jam. The supplies the agent
# reports reach printer-supply, after a job and outside jobs.
# (c) A cancel of a held job ends the hold at once. (d) A device whose agent
# does not answer is not watched and its job is not held.
# Usage: bash tests/app_status.test.sh BUILD_DIR SOURCE_DIR   (KEEP=1 keeps $T)
set -u
# In the sanitizer build: PAPPL 1.3's main loop leaves the option list of
# its sub-commands unfreed when they exit (a leak inside libpappl), which
# LeakSanitizer would turn into a failing exit of every "add" and
# "drivers"; memory errors are still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
BUILD=$(cd "${1:?build dir}" && pwd)
SOURCE=$(cd "${2:?source dir}" && pwd)
. "$SOURCE/tests/netns.sh"; kv_netns_enter "$0" "$@"
. "$SOURCE/tests/checks.sh"
# The ipptool files, where tests/app_lib.sh finds them.
IPP=$SOURCE/tests/app_ipp

APP=$BUILD/korvane-printer-app
[ -x "$APP" ] || { echo "SKIP: $APP is not built"; exit 0; }
for tool in ipptool python3 snmpd snmpget setsid; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "SKIP: $tool is missing"; exit 0; }
done
SNMPD=$(command -v snmpd || echo /usr/sbin/snmpd)

T=$(mktemp -d /tmp/kvappstatus.XXXXXX)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -- "-$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 1 30); do kill -0 -- "-$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 -- "-$p" 2>/dev/null
  done
  [ "${KEEP:-0}" = 1 ] && echo "kept $T" || rm -rf "$T"
}
trap cleanup EXIT
cd "$T" || exit 1
mkdir -p spool log

free_port() {  # $1 = tcp|udp; $2 = the port to try first
  python3 - "$1" "${2:-0}" <<'EOF'
import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
for port in (int(sys.argv[2]), 0):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(s.getsockname()[1])
    break
EOF
}

# --- the device: a socket listener ------------------------------------------
# pjl: answers "@PJL INFO STATUS" and, after "@PJL USTATUS DEVICE=ON", sends
# its code unsolicited whenever it changes. The code is 60148 (paper out), or
# the number $DIR/paperout holds, while that file exists and $DIR/ready does
# not; else 10001.
# silent: takes the data and answers nothing.
cat >device.py <<'EOF'
import os, socket, sys, threading, time
folder, mode = sys.argv[1], sys.argv[2]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(8)
with open(folder + "/port.tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.rename(folder + "/port.tmp", folder + "/port")
log = open(folder + "/events", "a", buffering=1)

def code():
    if os.path.exists(folder + "/ready") or not os.path.exists(folder + "/paperout"):
        return 10001
    text = open(folder + "/paperout").read().strip()
    return int(text) if text else 60148

def reply(kind, c):
    text = "Load paper" if c != 10001 else "Ready"
    return ("@PJL %s\r\nCODE=%d\r\nDISPLAY=\"%s\"\r\nONLINE=%s\r\n\f"
            % (kind, c, text, "TRUE" if c == 10001 else "FALSE")).encode()

TOKENS = [b"@PJL INFO STATUS", b"@PJL USTATUS DEVICE=ON", b"@PJL USTATUS DEVICE=OFF"]

def serve(conn, n):
    data = open("%s/conn%d.bin" % (folder, n), "wb")
    conn.settimeout(0.1)
    buf, unsolicited, last = b"", False, None
    while True:
        try:
            d = conn.recv(65536)
            if not d:
                break
        except socket.timeout:
            d = b""
        except OSError:
            break
        if d:
            data.write(d)
            buf += d
        while mode == "pjl":
            hits = [(buf.find(t), t) for t in TOKENS if buf.find(t) >= 0]
            if not hits:
                break
            at, t = min(hits)
            buf = buf[at + len(t):]
            log.write("%.3f conn%d got %s\n" % (time.time(), n, t.decode()))
            if t == TOKENS[0]:
                conn.sendall(reply("INFO STATUS", code()))
            elif t == TOKENS[1]:
                unsolicited, last = True, None
            else:
                unsolicited = False
        buf = buf[-32:]
        if unsolicited and code() != last:
            last = code()
            conn.sendall(reply("USTATUS DEVICE", last))
            log.write("%.3f conn%d sent CODE=%d\n" % (time.time(), n, last))
    data.close()
    log.write("%.3f conn%d closed\n" % (time.time(), n))

n = 0
while True:
    conn, _ = srv.accept()
    n += 1
    threading.Thread(target=serve, args=(conn, n), daemon=True).start()
EOF

start_device() {  # $1 = folder, $2 = pjl|silent; sets DEVICE_PORT
  mkdir -p "$1"
  setsid python3 device.py "$1" "$2" >"$1/out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 50); do [ -f "$1/port" ] && break; sleep 0.1; done
  DEVICE_PORT=$(cat "$1/port" 2>/dev/null)
  [ -n "$DEVICE_PORT" ]
}

# --- the SNMP agent -----------------------------------------------------------
SNMP_PORT=$(free_port udp 16161)
STATUS_OID=1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0
start_snmpd() {
  mkdir -p snmp/override snmp/persist
  install -m 755 "$SOURCE/tests/e2e/snmp-pass.sh" snmp/snmp-pass.sh
  local h="/usr/bin/env SNMP_PASS_DIR=$T/snmp/override /bin/sh $T/snmp/snmp-pass.sh" root
  {
    echo "agentaddress udp:127.0.0.1:$SNMP_PORT"
    echo "rocommunity public 127.0.0.1"
    for root in .1.3.6.1.2.1.43 .1.3.6.1.4.1.6127; do echo "pass_persist $root $h"; done
  } >snmp/snmpd.conf
  SNMP_PERSISTENT_DIR=$T/snmp/persist setsid "$SNMPD" -f -C -c "$T/snmp/snmpd.conf" \
    -Lf "$T/log/snmpd.log" >log/snmpd.out 2>&1 </dev/null &
  SNMPD_AT=${#PIDS[@]}
  PIDS+=($!)
  for _ in $(seq 1 100); do
    snmpget -v1 -c public -t 0.2 -r 0 "127.0.0.1:$SNMP_PORT" ".$STATUS_OID" >/dev/null 2>&1 &&
      return 0
    sleep 0.1
  done
  return 1
}
snmp_set() {  # $1 = OID, $2 = "TYPE VALUE"
  printf '%s\n' "$2" >"snmp/override/$1"
}

# --- the application ------------------------------------------------------------
APP_PORT=$(free_port tcp 0)
# PAPPL names its control socket after the program: a name of our own keeps
# it apart from any other instance on this machine.
ln -s "$APP" "$T/kvappstatus$$"
start_app() {
  # KV_STATUS_PAUSE shortens the hold's 3 s pause, so a hold of a few polls
  # takes seconds.
  LANG=en_US.UTF-8 KORVANE_PPD_DIR=$SOURCE/ppd KORVANE_ROOT=$SOURCE/bundle \
    KORVANE_FILTER=$BUILD/rastertokorvane \
    KV_SNMP_PORT=$SNMP_PORT KV_STATUS_PAUSE=0.5 TMPDIR=$T \
    setsid "$T/kvappstatus$$" server -o server-port="$APP_PORT" -o listen-hostname=127.0.0.1 \
    -o spool-directory="$T/spool" -o state-file="$T/app.state" -o log-file="$T/log/app.log" \
    -o log-level=debug >log/app.out 2>&1 </dev/null &
  PIDS+=($!)
  for _ in $(seq 1 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $APP_PORT), 0.2)" \
      2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A small grey PNG page.
python3 - <<'EOF'
import struct, zlib
w, h = 64, 64
raw = b"".join(b"\0" + bytes([(x * 4) & 255 for x in range(w)]) for _ in range(h))
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open("page.png", "wb").write(png)
EOF

SERVER=ipp://127.0.0.1:$APP_PORT
printer_state() {  # $1 = printer name -> "state,reasons,message,marker-names,marker-levels"
  ipptool -T 5 -c "$SERVER/ipp/print/$1" "$IPP/printer-state.test" 2>/dev/null | tail -1
}
job_state() {  # $1 = printer name, $2 = job id -> "state,message"
  ipptool -T 5 -c -d job="$2" "$SERVER/ipp/print/$1" "$IPP/job-state.test" 2>/dev/null | tail -1
}
submit_page() {  # $1 = printer name -> the job id
  ipptool -T 10 -c -f page.png "$SERVER/ipp/print/$1" "$IPP/print-job-no-wait.test" 2>/dev/null |
    tail -1
}
field() {  # $1 = field number, $2 = a CSV line from ipptool -c
  python3 -c "import csv, sys; print(next(csv.reader([sys.argv[2]]))[int(sys.argv[1]) - 1])" "$1" "$2"
}
since() { python3 -c "import time; print('%.1f' % (time.time() - $1))"; }
now() { python3 -c "import time; print(time.time())"; }

# One scenario: $1 name, $2 device URI, $3 command that makes the device
# ready, $4 the printer-state-reasons while held (a regular expression),
# $5 the localized message. Prints what it saw while held and after.
PAPER_OUT='The printer is out of paper. Load paper into the paper tray.'
run_case() {
  local name=$1 uri=$2 ready=$3 reasons=$4 message=$5 job st held= t0 js
  check "$name: printer created" ipptool -T 10 -q -d driver=korvane-mono-laser -d device="$uri" \
    -d name="$name" "$SERVER/ipp/system" "$IPP/create-printer.test"
  t0=$(now)
  job=$(submit_page "$name")
  case "$job" in '' | *[!0-9]*) bad "$name: job submitted (got '$job')"; return ;; esac
  ok "$name: job $job submitted"

  # Held: the job stays processing with the reason on the printer.
  for _ in $(seq 1 150); do
    st=$(printer_state "$name")
    grep -Eq "^processing,\"?$reasons\"?," <<<"$st" && { held=$st; break; }
    sleep 0.2
  done
  if [ -n "$held" ]; then
    ok "$name: printer-state-reasons shows $reasons after $(since "$t0") s: $held"
  else
    bad "$name: printer-state-reasons never showed $reasons (last: $st)"
  fi
  sleep 2
  js=$(job_state "$name" "$job")
  check "$name: the job is held (still processing 2 s later): $js" \
    grep -q '^processing,' <<<"$js"
  check "$name: job-state-message is the localized message" grep -qF "$message" <<<"$js"
  st=$(printer_state "$name")
  check "$name: the reasons last while the condition does: $st" \
    grep -Eq "^processing,\"?$reasons\"?," <<<"$st"
  echo "# $name: printer-state-message while held: $(field 3 "$st")"

  # Ready: the job goes on and completes; nothing is left.
  local t1 done=
  t1=$(now)
  $ready
  for _ in $(seq 1 150); do
    js=$(job_state "$name" "$job")
    case "$js" in completed*|aborted*|canceled*) done=$js; break ;; esac
    sleep 0.2
  done
  check "$name: the job completes once the device is ready ($(since "$t1") s after): $done" \
    grep -q '^completed' <<<"$done"
  st=$(printer_state "$name")
  check "$name: no reason left afterwards: $st" grep -q '^idle,none,' <<<"$st"
}

check "the application starts on 127.0.0.1:$APP_PORT" start_app || {
  cat log/app.out; tail -20 log/app.log; finish; exit; }

# --- (b) SNMP --------------------------------------------------------------------
check "snmpd answers on udp 127.0.0.1:$SNMP_PORT" start_snmpd

# The application's SNMP client (app/appsnmp.cpp) on its own, against the
# agent: which hosts may go into a peer name, and what a GET brings back.
cat >snmpcheck.cpp <<'EOF'
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/appsnmp.h"

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "host") == 0) {
    puts(AppSnmpHostIsSafe(argv[2]) ? "safe" : "unsafe");
    return 0;
  }
  if (argc != 5 || strcmp(argv[1], "get") != 0) return 2;
  char value[256];
  int length = sizeof(value);
  auto start = std::chrono::steady_clock::now();
  AppSnmpResult r = AppSnmpGet(argv[2], argv[3], value, &length, atof(argv[4]), nullptr, nullptr);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  static const char *const kNames[] = {"ok", "timeout", "no-object", "bad-request"};
  printf("%s %d [%.*s] %.2f\n", kNames[r], length, length, value, took);
  return 0;
}
EOF
if c++ -std=c++17 -I"$SOURCE" snmpcheck.cpp "$SOURCE/app/appsnmp.cpp" "$SOURCE/platform/clock.cpp" \
  -lnetsnmp -o snmpcheck \
  2>log/snmpcheck.build; then
  ok "the SNMP client builds on its own"
  while IFS='|' read -r host want; do
    check "peer host '$host': $want" test "$(./snmpcheck host "$host")" = "$want"
  done <<'EOF'
127.0.0.1|safe
printer-2.example_net.local|safe
::1|safe
[::1]|safe
fe80::1:2.3.4.5|safe
|unsafe
a/b|unsafe
user@host|unsafe
host name|unsafe
tcp:10.0.0.1|unsafe
unix:/tmp/agent|unsafe
[printer]|unsafe
[::1|unsafe
EOF
  while IFS='|' read -r what host oid want; do
    got=$(KV_SNMP_PORT=$SNMP_PORT ./snmpcheck get "$host" "$oid" 2)
    check "GET $what: $got" grep -Eq "^$want" <<<"$got"
  done <<EOF
status object|127.0.0.1|$STATUS_OID|ok 5 \[10001\]
status object with a leading dot|127.0.0.1|.$STATUS_OID|ok 5 \[10001\]
panel text (a string)|127.0.0.1|1.3.6.1.2.1.43.16.5.1.2.1.1|ok 5 \[Ready\]
an object the agent lacks|127.0.0.1|1.3.6.1.4.1.6127.9.9.9.0|no-object 0
not a numeric OID|127.0.0.1|1.3.x.1|bad-request 0
an unsafe host|a/b|$STATUS_OID|bad-request 0
EOF
  got=$(KV_SNMP_PORT=$(free_port udp 0) ./snmpcheck get 127.0.0.1 "$STATUS_OID" 0.5)
  check "GET without an agent gives up after its 0.5 s: $got" \
    awk '$1 == "timeout" && $4 >= 0.45 && $4 < 2.5 { found = 1 } END { exit !found }' <<<"$got"
else
  bad "the SNMP client builds on its own: $(head -5 log/snmpcheck.build)"
fi
snmp_set "$STATUS_OID" "integer 60148"
check "SNMP-only listener starts" start_device devB silent
ready_snmp() { snmp_set "$STATUS_OID" "integer 10001"; }
run_case snmp "socket://127.0.0.1:$DEVICE_PORT" ready_snmp media-empty "$PAPER_OUT"
check "snmp: the filter's SNMP questions were answered over the side channel" grep -q 'cupsSideChannelRead [0-9]* bytes' log/app.log
st=$(printer_state snmp)
check "snmp: printer-supply from the agent's supplies table: $st" \
  grep -q 'Black Toner,80$' <<<"$st"
check "snmp: the listener got the job's data (and no PJL status switch)" \
  bash -c "cat devB/conn*.bin | grep -aq 'PWGRASTER' && ! cat devB/conn*.bin | grep -aq 'USTATUS DEVICE=ON'"

# A jam in tray 1 (44114): the maker's own reason com.korvane.tray1-jam-warning,
# for which the bundle names media-jam-warning; PAPPL shows the maker's
# keyword as "other".
snmp_set "$STATUS_OID" "integer 44114"
check "listener for the jam starts" start_device devJ silent
run_case jam "socket://127.0.0.1:$DEVICE_PORT" ready_snmp '(media-jam,other|other,media-jam)' \
  'Paper is jammed in tray 1. Pull out tray 1 and remove the jammed paper.'
check "jam: the maker's keyword reached the printer's log by name" \
  grep -q '\[Printer jam\] Device reports com.korvane.tray1-jam-warning' log/app.log

# Outside jobs the printer status callback asks the agent for the supplies:
# a new printer on the same device, its toner at 40 now.
snmp_set 1.3.6.1.2.1.43.11.1.1.9.1.1 "integer 40"
check "idle: printer created" ipptool -T 10 -q -d driver=korvane-mono-laser \
  -d device="socket://127.0.0.1:$DEVICE_PORT" -d name=idle "$SERVER/ipp/system" \
  "$IPP/create-printer.test"
st=$(printer_state idle)
check "idle: printer-supply from the agent without a job: $st" grep -q 'Black Toner,40$' <<<"$st"

# --- (c) a cancel while held ------------------------------------------------------
snmp_set "$STATUS_OID" "integer 60148"
check "listener for the cancel starts" start_device devC silent
name=cancel
check "$name: printer created" ipptool -T 10 -q -d driver=korvane-mono-laser \
  -d device="socket://127.0.0.1:$DEVICE_PORT" -d name="$name" "$SERVER/ipp/system" \
  "$IPP/create-printer.test"
job=$(submit_page "$name")
held=
for _ in $(seq 1 150); do
  st=$(printer_state "$name")
  case "$st" in *media-empty*) held=$st; break ;; esac
  sleep 0.2
done
check "$name: job $job held with media-empty: $held" test -n "$held"
t1=$(now)
check "$name: Cancel-Job accepted" ipptool -T 10 -q -d job="$job" "$SERVER/ipp/print/$name" \
  "$IPP/cancel-job-no-wait.test"
done=
for _ in $(seq 1 100); do
  js=$(job_state "$name" "$job")
  case "$js" in completed*|aborted*|canceled*) done=$js; break ;; esac
  sleep 0.1
done
took=$(since "$t1")
check "$name: the job ends as cancelled $took s after the cancel: $done" grep -q '^canceled' <<<"$done"
# The bound leaves room for a loaded machine (the test runs beside others).
check "$name: within 5 s of the cancel (the hold's 500 polls would take minutes)" \
  python3 -c "import sys; sys.exit(0 if $took < 5 else 1)"
st=$(printer_state "$name")
check "$name: no reason left after the cancel: $st" grep -q '^idle,none,' <<<"$st"

# --- (d) a device that answers nothing --------------------------------------------
kill -- "-${PIDS[$SNMPD_AT]}" 2>/dev/null
check "silent listener starts" start_device devD silent
name=silent
check "$name: printer created" ipptool -T 10 -q -d driver=korvane-mono-laser \
  -d device="socket://127.0.0.1:$DEVICE_PORT" -d name="$name" "$SERVER/ipp/system" \
  "$IPP/create-printer.test"
t1=$(now)
job=$(submit_page "$name")
done=
for _ in $(seq 1 200); do
  js=$(job_state "$name" "$job")
  case "$js" in completed*|aborted*|canceled*) done=$js; break ;; esac
  sleep 0.1
done
check "$name: job $job completes unwatched in $(since "$t1") s: $done" grep -q '^completed' <<<"$done"

grep -E 'Device (reports|no longer reports|message)' log/app.log | sed 's/^/# log: /' | head -20
finish
