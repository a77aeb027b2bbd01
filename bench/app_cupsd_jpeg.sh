#!/usr/bin/env bash
# Printer application benchmark: a JPEG job through the application against
# the same JPEG through a private cupsd with this filter (cups-filters'
# imagetoraster, then rastertokorvane), both to a socket device that takes
# the data and throws it away, with one snmpd on udp 127.0.0.1:161 (where
# CUPS's back ends ask) answering for both as a ready printer: without an
# agent CUPS's socket back end waits seconds per job. The document is bench/app_job.sh's: a
# 2400 x 3600 photograph-like JPEG on a korvane-color-ink. A job is one
# Print-Job from ipptool that returns once the job has completed; each
# round is a hyperfine call of one job on each, in alternating order.
# Reported: the medians and the median of the rounds' ratios app/cupsd.
# Needs root (cupsd runs its filters as lp).
# Usage: bench/app_cupsd_jpeg.sh [BUILD_DIR]   ROUNDS=15, WARMUP=2, KEEP=1
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tests/netns.sh"
kv_netns_enter "$0" "$@"
build=$(cd "${1:-$top/build}" && pwd)
rounds=${ROUNDS:-15}
warmup=${WARMUP:-2}
[ "$(id -u)" = 0 ] || { echo "needs root (a private cupsd)"; exit 1; }
for tool in hyperfine ipptool lpadmin lpstat ss ppmforge pamcut pnmtojpeg python3 /usr/sbin/cupsd; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
. "$top/tests/e2e/lib.sh"
e2e_init
work=$E2E
app_pid=
sinks=()
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  local p
  for p in "${sinks[@]}"; do kill "$p" 2>/dev/null || true; done
  e2e_stop 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
cd "$work"

# The filter where cupsd runs it (root's, not writable by others), with the
# source tree's message bundle.
install -m 755 "$build/rastertokorvane" "$E2E_SERVERBIN/filter/rastertokorvane"
echo "SetEnv KORVANE_ROOT $top/bundle" >>"$E2E/etc/cupsd.conf"
start_snmpd
start_cupsd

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
for d in cupsdev appdev; do
  python3 sink.py "$d" &
  sinks+=($!)
done
for _ in $(seq 100); do [ -f cupsdev ] && [ -f appdev ] && break; sleep 0.1; done

lpadmin -h "127.0.0.1:$CUPS_PORT" -p kv -E -v "socket://127.0.0.1:$(cat cupsdev)" \
  -P "$top/ppd/korvane-color-ink.ppd"

mkdir -p app/spool
app_port=$(free_tcp_port)
env SNAP_COMMON="$work/app" TMPDIR="$work/app" KORVANE_PPD_DIR="$top/ppd" KORVANE_ROOT="$top/bundle" \
  KORVANE_FILTER="$build/rastertokorvane" "$build/korvane-printer-app" server -o server-port="$app_port" \
  -o listen-hostname=127.0.0.1 -o spool-directory="$work/app/spool" -o state-file="$work/app/state" \
  -o log-file="$work/app/app.log" -o log-level=info >app/server.out 2>&1 &
app_pid=$!
for _ in $(seq 100); do
  [ -S app/korvane-printer-app.sock ] && break
  sleep 0.1
done
env SNAP_COMMON="$work/app" TMPDIR="$work/app" "$build/korvane-printer-app" add -d kv \
  -v "socket://127.0.0.1:$(cat appdev)" -m korvane-color-ink >/dev/null

ppmforge -clouds -width 2400 -height 3600 -seed 3 2>/dev/null | pamcut -width 2400 -height 3600 |
  pnmtojpeg -quality 90 >doc.jpg 2>/dev/null
sed -n '/^cat >job.test/,/^EOF$/p' "$top/bench/app_job.sh" | sed '1d;$d' |
  sed 's/\\\$/$/g; s/\$poll/0.01/' >job.test
cupsd_cmd="ipptool -q -d format=image/jpeg -f $work/doc.jpg ipp://127.0.0.1:$CUPS_PORT/printers/kv $work/job.test"
app_cmd="ipptool -q -d format=image/jpeg -f $work/doc.jpg ipp://127.0.0.1:$app_port/ipp/print/kv $work/job.test"
$cupsd_cmd || { echo "the cupsd job failed"; tail -30 "$E2E/log/error_log"; exit 1; }
$app_cmd || { echo "the application's job failed"; exit 1; }

for r in $(seq "$rounds"); do
  w=0
  [ "$r" = 1 ] && w=$warmup
  if [ $((r % 2)) = 1 ]; then
    pair=(-n cupsd "$cupsd_cmd" -n app "$app_cmd")
  else
    pair=(-n app "$app_cmd" -n cupsd "$cupsd_cmd")
  fi
  hyperfine -N --warmup "$w" --runs 1 --export-json "round$r.json" "${pair[@]}" >"round$r.log" 2>&1 ||
    { echo "round $r failed:"; cat "round$r.log"; exit 1; }
done
python3 - "$rounds" <<'EOF'
import json, statistics, sys
rounds = int(sys.argv[1])
t = {"cupsd": [], "app": []}
for r in range(1, rounds + 1):
    for res in json.load(open("round%d.json" % r))["results"]:
        t[res["command"]].append(res["times"][0])
ratios = [a / c for c, a in zip(t["cupsd"], t["app"])]
print("jpeg  cupsd %7.1f ms  app %7.1f ms  app/cupsd: median of %d round ratios %.3f (%.3f..%.3f)"
      % (statistics.median(t["cupsd"]) * 1e3, statistics.median(t["app"]) * 1e3, len(ratios),
         statistics.median(ratios), min(ratios), max(ratios)))
EOF
