#!/usr/bin/env bash
# Printer application benchmark: what a device without an SNMP agent costs.
# Questions to such a device are not refused (that would cost nothing): a
# host that drops them, as a firewall does, leaves each one to its wait.
#
# jobs   one server with two printers (korvane-color-ink) on socket devices
#        that take the data and throw it away: "agent" on 127.0.0.1, whose
#        snmpd answers as a ready printer, and "silent" on 127.0.0.2, where
#        a UDP socket on the agents' port (KV_SNMP_PORT) reads every
#        question and answers none. A job is one Print-Job of a one-page
#        PWG raster document (A4, 600 dpi, sRGB) that returns once the job
#        has completed. Each round is a hyperfine call of one job on each,
#        in alternating order: reported are the medians and the median of
#        the rounds' ratios silent/agent.
# start  a server whose state holds 10 printers on 10 silent devices
#        (127.0.0.2 .. 127.0.0.11), from its start until its domain socket
#        and its port take connections, against a server with no printers,
#        paired the same way: the median of the ratios ten/none.
#
# Each build given (the build folder of this tree first, then the others'
# folders, e.g. one of the commit before) is measured in turn.
# Usage: bench/app_agentless.sh [BUILD_DIR...]   ROUNDS=15, WARMUP=2, KEEP=1
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tests/netns.sh"
kv_netns_enter "$0" "$@"
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$top/build")
rounds=${ROUNDS:-15}
warmup=${WARMUP:-2}
for tool in hyperfine ipptool python3 snmpget; do
  command -v "$tool" >/dev/null || { echo "missing $tool (hyperfine, cups-ipp-utils, snmp)"; exit 1; }
done
snmpd=$(command -v snmpd || echo /usr/sbin/snmpd)
[ -x "$snmpd" ] || { echo "missing snmpd"; exit 1; }
peer=/usr/lib/cups/filter/rastertopwg
[ -x "$peer" ] || { echo "missing $peer (package cups-filters)"; exit 1; }
for b in "${builds[@]}"; do
  for f in korvane-printer-app rastertokorvane tools/kvrastermake; do
    [ -x "$b/$f" ] || { echo "missing $b/$f"; exit 1; }
  done
done

work=$(mktemp -d /tmp/kvagentless.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
cd "$work"

snmp_port=$(python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export KV_SNMP_PORT=$snmp_port
mkdir -p snmp/persist
install -m 755 "$top/tests/e2e/snmp-pass.sh" snmp/snmp-pass.sh
{
  echo "agentaddress udp:127.0.0.1:$snmp_port"
  echo "rocommunity public 127.0.0.1"
  for root in .1.3.6.1.2.1.43 .1.3.6.1.2.1.25 .1.3.6.1.4.1.6127; do
    echo "pass_persist $root /bin/sh $work/snmp/snmp-pass.sh"
  done
} >snmp/snmpd.conf
SNMP_PERSISTENT_DIR=$work/snmp/persist "$snmpd" -f -C -c "$work/snmp/snmpd.conf" -Lf "$work/snmp/log" \
  >snmp/out 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 100); do
  snmpget -v1 -c public -t 0.2 -r 0 "127.0.0.1:$snmp_port" .1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0 \
    >/dev/null 2>&1 && break
  sleep 0.1
done

cat >silent.py <<'EOF'
import select, socket, sys
socks = []
for i in range(2, 12):
    s = socket.socket(type=socket.SOCK_DGRAM)
    s.bind(("127.0.0.%d" % i, int(sys.argv[1])))
    socks.append(s)
open("silent.up", "w").close()
while True:
    for s in select.select(socks, [], [])[0]:
        s.recv(65536)
EOF
python3 silent.py "$snmp_port" &
pids+=($!)
# Sinks: take connections one after the other and drop what they send.
cat >sink.py <<'EOF'
import os, socket, sys
s = socket.socket()
s.bind((sys.argv[2], 0))
s.listen(8)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
buf = bytearray(1 << 20)
while True:
    c, _ = s.accept()
    while c.recv_into(buf):
        pass
    c.close()
EOF
for i in $(seq 1 11); do
  python3 sink.py "dev$i" "127.0.0.$i" &
  pids+=($!)
done
for _ in $(seq 100); do [ -f silent.up ] && [ -f dev11 ] && [ -f dev1 ] && break; sleep 0.1; done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# A server's folder: its state, spool, log and socket.
serve() {  # serve DIR BUILD PORT: runs until killed (in the background: its id is $!)
  exec env SNAP_COMMON="$1" TMPDIR="$1" KORVANE_PPD_DIR="$top/ppd" KORVANE_ROOT="$top/bundle" \
    KORVANE_FILTER="$2/rastertokorvane" "$2/korvane-printer-app" server -o server-port="$3" \
    -o listen-hostname=127.0.0.1 -o spool-directory="$1/spool" -o state-file="$1/state" \
    -o log-file="$1/app.log" -o log-level=info >"$1/server.out" 2>&1
}
# up DIR PORT: waits until the socket and the port take connections.
cat >up.py <<'EOF'
import socket, sys, time
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        u = socket.socket(socket.AF_UNIX)
        u.connect(sys.argv[1] + "/korvane-printer-app.sock")
        socket.create_connection(("127.0.0.1", int(sys.argv[2])), 1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.005)
sys.exit(1)
EOF
# A server start that returns once it serves, then stops it: what
# hyperfine times.
cat >start.sh <<'EOF'
#!/bin/bash
# start.sh DIR BUILD TOP
dir=$1 build=$2 top=$3
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env SNAP_COMMON="$dir" TMPDIR="$dir" KORVANE_PPD_DIR="$top/ppd" KORVANE_ROOT="$top/bundle" \
  "$build/korvane-printer-app" server -o server-port="$port" -o listen-hostname=127.0.0.1 \
  -o spool-directory="$dir/spool" -o state-file="$dir/state" -o log-file="$dir/app.log" \
  -o log-level=info >"$dir/server.out" 2>&1 &
pid=$!
python3 "$(dirname "$0")/up.py" "$dir" "$port"
rc=$?
kill "$pid"
wait "$pid"
exit $rc
EOF
chmod 755 start.sh

make=${builds[0]}/tools/kvrastermake
"$make" --size A4.Fullbleed --dpi 600 --color srgb --content text,photo -o doc.ras
"$peer" 1 bench bench 1 "" doc.ras >doc.pwg 2>/dev/null
cat >job.test <<'EOF'
{
	NAME "Print-Job"
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name bench
	ATTR name job-name bench
	ATTR mimeMediaType document-format image/pwg-raster
	FILE $filename
	STATUS successful-ok
	EXPECT job-id
}
{
	NAME "Job completes"
	OPERATION Get-Job-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR integer job-id $job-id
	STATUS successful-ok
	DELAY 0.01
	EXPECT job-state WITH-VALUE >6 REPEAT-NO-MATCH REPEAT-LIMIT 100000
	EXPECT job-state WITH-VALUE 9
}
EOF

# paired NAME A-NAME A-CMD B-NAME B-CMD: ROUNDS rounds of one run each,
# alternating; prints the medians and the median ratio B/A.
paired() {
  local name=$1 r
  for r in $(seq "$rounds"); do
    local w=0
    [ "$r" = 1 ] && w=$warmup
    if [ $((r % 2)) = 1 ]; then
      pair=(-n "$2" "$3" -n "$4" "$5")
    else
      pair=(-n "$4" "$5" -n "$2" "$3")
    fi
    hyperfine -N --warmup "$w" --runs 1 --export-json "$name-$r.json" "${pair[@]}" >"$name-$r.log" 2>&1 ||
      { echo "$name round $r failed:"; cat "$name-$r.log"; return 1; }
  done
  python3 - "$name" "$rounds" "$2" "$4" <<'EOF'
import json, statistics, sys
name, rounds, a, b = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
t = {a: [], b: []}
for r in range(1, rounds + 1):
    for res in json.load(open("%s-%d.json" % (name, r)))["results"]:
        t[res["command"]].append(res["times"][0])
ratios = [y / x for x, y in zip(t[a], t[b])]
print("%-28s %s %7.1f ms  %s %7.1f ms  %s/%s: median of %d round ratios %.3f (%.3f..%.3f)"
      % (name, a, statistics.median(t[a]) * 1e3, b, statistics.median(t[b]) * 1e3, b, a,
         len(ratios), statistics.median(ratios), min(ratios), max(ratios)))
EOF
}

status=0
for n in "${!builds[@]}"; do
  build=$(cd "${builds[$n]}" && pwd)
  echo "== build $build"
  # jobs
  dir=$work/jobs$n
  mkdir -p "$dir/spool"
  port=$(free_port)
  serve "$dir" "$build" "$port" &
  pids+=($!)
  python3 up.py "$dir" "$port" || { echo "server did not start"; cat "$dir/server.out"; exit 1; }
  for p in "agent 1" "silent 2"; do
    set -- $p
    env SNAP_COMMON="$dir" TMPDIR="$dir" "$build/korvane-printer-app" add -d "$1" \
      -v "socket://127.0.0.$2:$(cat "dev$2")" -m korvane-color-ink >/dev/null
  done
  cmd() { echo "ipptool -q -f $work/doc.pwg ipp://127.0.0.1:$port/ipp/print/$1 $work/job.test"; }
  paired "jobs$n" agent "$(cmd agent)" silent "$(cmd silent)" || status=1
  kill "${pids[-1]}"
  wait "${pids[-1]}" 2>/dev/null || true
  # start
  mkdir -p "$work/none$n/spool" "$work/ten$n/spool"
  port=$(free_port)
  serve "$work/ten$n" "$build" "$port" &
  spid=$!
  python3 up.py "$work/ten$n" "$port" || { echo "server did not start"; exit 1; }
  for i in $(seq 2 11); do
    env SNAP_COMMON="$work/ten$n" TMPDIR="$work/ten$n" "$build/korvane-printer-app" add -d "silent$i" \
      -v "socket://127.0.0.$i:$(cat "dev$i")" -m korvane-color-ink >/dev/null
  done
  kill "$spid"
  wait "$spid" 2>/dev/null || true
  paired "start$n" none "$work/start.sh $work/none$n $build $top" \
    ten "$work/start.sh $work/ten$n $build $top" || status=1
done
exit $status
