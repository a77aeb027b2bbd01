#!/usr/bin/env bash
# Printer application job benchmark: what the filter child process costs.
# The same job through two builds of korvane-printer-app, side by side:
#   old  the back end run inside the application's own process (9080c84)
#   new  each job's filter run as a child process (this tree; KORVANE_FILTER
#        names the built rastertokorvane)
# Each build runs its own server on a free loopback port, with its own state,
# spool and domain socket folder, and two printers (korvane-color-ink and
# korvane-mono-laser) on a socket device of its own that takes the data and
# throws it away. One snmpd on a free udp port (KV_SNMP_PORT) answers for
# both devices as a ready printer, so that both watch the device as they
# would a real one.
#
# A job is one Print-Job from ipptool that returns once the job has ended
# (completed, else the run fails). hyperfine runs all runs of one command
# before the next, so each round is a hyperfine call of one run of each,
# in alternating order (old first in odd rounds): a pair of runs close in
# time, which the machine's drift affects alike. Reported per document: the
# median time of each, the ratio new/old of the medians and the median of
# the ratios of the rounds.
#
# Memory, on fresh servers for each document (VmHWM is a high-water mark):
# the server's VmHWM before the first job, after it and after JOBS_AFTER
# more; for the new build also the filter child's peak RSS (the filter run
# under /usr/bin/time by a wrapper that KORVANE_FILTER names).
#
# The documents:
#   pwg   one A4 page of PWG raster at 600 dpi, sRGB, text and a photo
#         (kvrastermake, then CUPS's rastertopwg)
#   jpeg  a 2400 x 3600 photograph-like JPEG (netpbm's ppmforge clouds)
#   gray  the pwg page in sGray on a korvane-mono-laser (not by default)
#
# Usage: bench/app_job.sh [OLD_BUILD_DIR] [DOC...]
#   Without OLD_BUILD_DIR (or with "-") the old tree is taken from git and
#   built in the work folder. ROUNDS=20 sets the rounds, WARMUP=2 the
#   warm-up jobs of each, JOBS_AFTER=3, POLL=0.01 the job-state poll in
#   seconds, KEEP=1 keeps the work folder (the hyperfine JSON of each round).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# A network of its own where root may make one: nothing else on loopback.
. "$top/tests/netns.sh"
kv_netns_enter "$0" "$@"
build=${BUILD_DIR:-$top/build}
old_build=${1:--}
[ $# -gt 0 ] && shift
docs=("$@")
[ ${#docs[@]} -gt 0 ] || docs=(pwg jpeg)
rounds=${ROUNDS:-20}
warmup=${WARMUP:-2}
jobs_after=${JOBS_AFTER:-3}
poll=${POLL:-0.01}
old_commit=9080c84

for tool in hyperfine ipptool ppmforge pamcut pnmtojpeg python3 snmpget; do
  command -v "$tool" >/dev/null || { echo "missing $tool (hyperfine, cups-ipp-utils, netpbm, snmp)"; exit 1; }
done
snmpd=$(command -v snmpd || echo /usr/sbin/snmpd)
[ -x "$snmpd" ] || { echo "missing snmpd"; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)"; exit 1; }
peer=/usr/lib/cups/filter/rastertopwg
[ -x "$peer" ] || { echo "missing $peer (package cups-filters)"; exit 1; }

work=$(mktemp -d /tmp/kvappjob.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Both builds with the print benchmark's build type.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target korvane-printer-app rastertokorvane kvrastermake >/dev/null
if [ "$old_build" = - ]; then
  old_build=$work/build-old
  mkdir -p "$work/old-src"
  git -C "$top" archive "$old_commit" | tar -x -C "$work/old-src"
  cmake -S "$work/old-src" -B "$old_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$old_build" -j "$(nproc)" --target korvane-printer-app >/dev/null
fi
old_build=$(cd "$old_build" && pwd)
for f in "$build/korvane-printer-app" "$build/rastertokorvane" "$old_build/korvane-printer-app"; do
  [ -x "$f" ] || { echo "missing $f"; exit 1; }
done
cd "$work"

free_port() {  # free_port tcp|udp
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}

# --- the agent -----------------------------------------------------------------
snmp_port=$(free_port udp)
export KV_SNMP_PORT=$snmp_port
mkdir -p snmp/persist
install -m 755 "$top/tests/e2e/snmp-pass.sh" snmp/snmp-pass.sh
{
  echo "agentaddress udp:127.0.0.1:$snmp_port"
  echo "rocommunity public 127.0.0.1"
  for root in .1.3.6.1.2.1.43 .1.3.6.1.4.1.6127; do echo "pass_persist $root /bin/sh $work/snmp/snmp-pass.sh"; done
} >snmp/snmpd.conf
SNMP_PERSISTENT_DIR=$work/snmp/persist "$snmpd" -f -C -c "$work/snmp/snmpd.conf" -Lf "$work/snmp/log" \
  >snmp/out 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 100); do
  snmpget -v1 -c public -t 0.2 -r 0 "127.0.0.1:$snmp_port" .1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0 \
    >/dev/null 2>&1 && break
  sleep 0.1
done

# --- the devices ---------------------------------------------------------------
# Takes connections one after the other and drops what they send.
cat >sink.py <<'EOF'
import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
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

# --- the servers ---------------------------------------------------------------
# The filter under /usr/bin/time, for the new build's memory: its peak RSS
# in KiB, one line per job.
cat >filter-peak.sh <<EOF
#!/bin/sh
exec /usr/bin/time -a -o "$work/filter-peak.log" -f %M "$build/rastertokorvane" "\$@"
EOF
chmod 755 filter-peak.sh

# start_server NAME APP FILTER: a server in folder NAME with its port in
# NAME/port, its id in NAME/pid, and printers ink (korvane-color-ink) and
# mono (korvane-mono-laser) on a sink device of its own. FILTER is the
# KORVANE_FILTER (the old build does not look at it).
start_server() {
  local name=$1 app=$2 filter=$3 dir=$work/$1 port
  rm -rf "$dir"
  mkdir -p "$dir/spool"
  port=$(free_port tcp)
  echo "$port" >"$dir/port"
  python3 sink.py "$dir/devport" &
  pids+=($!)
  env SNAP_COMMON="$dir" TMPDIR="$dir" KORVANE_PPD_DIR="$top/ppd" KORVANE_ROOT="$top/bundle" \
    KORVANE_FILTER="$filter" "$app" server -o server-port="$port" -o listen-hostname=127.0.0.1 \
    -o spool-directory="$dir/spool" -o state-file="$dir/state" -o log-file="$dir/app.log" \
    -o log-level=info >"$dir/server.out" 2>&1 &
  pids+=($!)
  echo $! >"$dir/pid"
  local up=0
  for _ in $(seq 100); do
    if [ -S "$dir/korvane-printer-app.sock" ] && [ -f "$dir/devport" ] &&
      python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; then
      up=1
      break
    fi
    sleep 0.1
  done
  [ $up = 1 ] || { echo "server $name did not start:"; cat "$dir/server.out"; exit 1; }
  local queue driver
  while read -r queue driver; do
    env SNAP_COMMON="$dir" TMPDIR="$dir" "$app" add -d "$queue" -v "socket://127.0.0.1:$(cat "$dir/devport")" \
      -m "$driver" >"$dir/add.out" 2>&1 ||
      { echo "server $name: add $queue failed: $(cat "$dir/add.out")"; exit 1; }
  done <<<"ink korvane-color-ink
mono korvane-mono-laser"
}

# stop_server NAME
stop_server() {
  local pid
  pid=$(cat "$work/$1/pid")
  kill "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$(cat "$work/$1/pid")/status"; }

# The job: Print-Job, then the job's state asked every $poll s until it has
# ended; it must have completed. (The shared wait-job.test asks every 0.2 s,
# which would round every job's time up to that step.) One file, so that
# ipptool's exit status covers both requests.
cat >job.test <<EOF
{
	NAME "Print-Job"
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri \$uri
	ATTR name requesting-user-name bench
	ATTR name job-name bench
	ATTR mimeMediaType document-format \$format
	FILE \$filename
	STATUS successful-ok
	EXPECT job-id
}
{
	NAME "Job completes"
	OPERATION Get-Job-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri \$uri
	ATTR integer job-id \$job-id
	STATUS successful-ok
	DELAY $poll
	EXPECT job-state WITH-VALUE >6 REPEAT-NO-MATCH REPEAT-LIMIT 100000
	EXPECT job-state WITH-VALUE 9
}
EOF

# job_cmd NAME DOC: the ipptool command line of one job of DOC on server
# NAME, for hyperfine; run_job NAME DOC runs it.
job_args() {
  args=(ipptool -q -d "format=${format[$2]}" -f "$work/doc-$2"
    "ipp://127.0.0.1:$(cat "$work/$1/port")/ipp/print/${printer[$2]}" "$work/job.test")
}
job_cmd() { job_args "$@"; echo "${args[*]}"; }
run_job() {
  job_args "$@"
  "${args[@]}" >/dev/null || { echo "$1: the $2 job failed"; exit 1; }
}

# --- the documents -------------------------------------------------------------
make=$build/tools/kvrastermake
declare -A format printer
for doc in "${docs[@]}"; do
  case $doc in
  pwg | gray)
    color=srgb printer[$doc]=ink
    [ "$doc" = gray ] && color=sgray printer[$doc]=mono
    # Full-bleed: rastertopwg takes cupsWidth as the printable width.
    "$make" --size A4.Fullbleed --dpi 600 --color "$color" --content text,photo -o "doc-$doc.ras"
    "$peer" 1 bench bench 1 "" "doc-$doc.ras" >"doc-$doc" 2>/dev/null
    format[$doc]=image/pwg-raster ;;
  jpeg)
    ppmforge -clouds -width 2400 -height 3600 -seed 3 2>/dev/null | pamcut -width 2400 -height 3600 |
      pnmtojpeg -quality 90 >"doc-$doc" 2>/dev/null
    printer[$doc]=ink format[$doc]=image/jpeg ;;
  *) echo "unknown document $doc (pwg, jpeg, gray)"; exit 1 ;;
  esac
  [ -s "doc-$doc" ] || { echo "could not make document $doc"; exit 1; }
done

# --- memory --------------------------------------------------------------------
printf '%-5s %-4s %11s %11s %11s %12s %9s\n' doc path "server-idle" "after-1" "after-$((1 + jobs_after))" \
  "filter-peak" "job" >memory.table
for doc in "${docs[@]}"; do
  for side in old new; do
    if [ $side = old ]; then
      start_server mem-old "$old_build/korvane-printer-app" /nonexistent
    else
      start_server mem-new "$build/korvane-printer-app" "$work/filter-peak.sh"
    fi
    : >filter-peak.log
    idle=$(hwm_kb "mem-$side")
    run_job "mem-$side" "$doc"
    first=$(hwm_kb "mem-$side")
    for _ in $(seq "$jobs_after"); do run_job "mem-$side" "$doc"; done
    later=$(hwm_kb "mem-$side")
    child=-
    [ $side = new ] && child=$(sort -n filter-peak.log | tail -1)
    stop_server "mem-$side"
    # job: what one job adds, the server's growth over the first job plus
    # the child's peak (which counts its shared libraries too).
    awk -v d="$doc" -v s="$side" -v i="$idle" -v f="$first" -v l="$later" -v c="$child" 'BEGIN {
      printf "%-5s %-4s %10.1fM %10.1fM %10.1fM %12s %8.1fM\n", d, s, i / 1024, f / 1024, l / 1024,
        c == "-" ? "-" : sprintf("%.1fM", c / 1024), (f - i + (c == "-" ? 0 : c)) / 1024 }' >>memory.table
  done
done

# --- time ----------------------------------------------------------------------
start_server old "$old_build/korvane-printer-app" /nonexistent
start_server new "$build/korvane-printer-app" "$build/rastertokorvane"
status=0
: >time.table
for doc in "${docs[@]}"; do
  old_cmd=$(job_cmd old "$doc")
  new_cmd=$(job_cmd new "$doc")
  echo "== $doc ($(($(stat -c %s "doc-$doc") / 1024)) KiB ${format[$doc]} on ${printer[$doc]}): $rounds rounds"
  for r in $(seq "$rounds"); do
    w=0
    [ "$r" = 1 ] && w=$warmup
    if [ $((r % 2)) = 1 ]; then
      pair=(-n old "$old_cmd" -n new "$new_cmd")
    else
      pair=(-n new "$new_cmd" -n old "$old_cmd")
    fi
    hyperfine -N --warmup "$w" --runs 1 --export-json "$doc-round$r.json" "${pair[@]}" >"$doc-round$r.log" 2>&1 ||
      { echo "round $r failed:"; cat "$doc-round$r.log"; status=1; break; }
  done
  [ $status = 0 ] || break
  python3 - "$doc" "$rounds" >>time.table <<'EOF'
import json, statistics, sys
doc, rounds = sys.argv[1], int(sys.argv[2])
t = {"old": [], "new": []}
for r in range(1, rounds + 1):
    for res in json.load(open("%s-round%d.json" % (doc, r)))["results"]:
        t[res["command"]].append(res["times"][0])
mo, mn = statistics.median(t["old"]), statistics.median(t["new"])
ratios = [n / o for o, n in zip(t["old"], t["new"])]
extra = statistics.median([n - o for o, n in zip(t["old"], t["new"])])
print("%-5s old %7.1f ms (%.1f..%.1f)  new %7.1f ms (%.1f..%.1f)  new/old %.3f  median of %d round ratios %.3f (%.3f..%.3f), of differences %+.1f ms"
      % (doc, mo * 1e3, min(t["old"]) * 1e3, max(t["old"]) * 1e3, mn * 1e3, min(t["new"]) * 1e3,
         max(t["new"]) * 1e3, mn / mo, len(ratios), statistics.median(ratios), min(ratios), max(ratios),
         extra * 1e3))
EOF
done
echo "== time per job: median (min..max) over the rounds"
cat time.table
echo "== memory: the server's VmHWM idle and after jobs, the filter child's peak RSS; job = the"
echo "   server's growth over the first job plus the child's peak"
cat memory.table
exit $status
