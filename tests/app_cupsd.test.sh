#!/bin/bash
# A real scheduler prints a PDF to the printer application: a private cupsd
# on 127.0.0.1 with an IPP Everywhere queue (lpadmin -m everywhere) aimed at
# the application, whose printer sends to a socket listener. The device data
# must be one print job with the job's title, the A4 paper and one page that
# decodes. Needs root (cupsd); must not run together with cupsd_e2e.
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
APP=$BUILD/korvane-printer-app
INSPECT=$BUILD/tools/kvinspect
if [ ! -x "$APP" ]; then
  echo "SKIP: korvane-printer-app is not built (PAPPL missing)"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: a private cupsd needs root"
  exit 0
fi
# Its own network: the application asks udp 161 of its socket device, where
# another test's (or the machine's) agent must not answer.
. "$SOURCE/tests/netns.sh"; kv_netns_enter "$0" "$@"
for tool in /usr/sbin/cupsd lpadmin lp lpstat ipptool socat ss; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
done
PDF=/usr/share/cups/data/default-testpage.pdf
[ -f "$PDF" ] || { echo "FAIL: $PDF is missing (cups-filters)"; exit 1; }

. "$SOURCE/tests/checks.sh"
. "$SOURCE/tests/e2e/lib.sh"
e2e_init || { echo "FAIL: e2e_init"; exit 1; }
APP_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null
  e2e_stop
  wait 2>/dev/null
  [ "${KEEP:-0}" = 1 ] || rm -rf "$E2E"
}
trap cleanup EXIT

start_cupsd || exit 1
start_listener || exit 1

# The application, with its socket and state in the test's folder.
export SNAP_COMMON=$E2E/app TMPDIR=$E2E/app KORVANE_PPD_DIR=$SOURCE/ppd
export KORVANE_FILTER=$BUILD/rastertokorvane KORVANE_ROOT=$SOURCE/bundle
mkdir -p "$E2E/app"
APP_PORT=$(free_tcp_port)
"$APP" server -o server-port="$APP_PORT" -o listen-hostname=127.0.0.1 \
  -o spool-directory="$E2E/app/spool" -o state-file="$E2E/app/state" \
  -o log-file="$E2E/log/app.log" -o log-level=debug >"$E2E/log/app.out" 2>&1 &
APP_PID=$!
for _ in $(seq 100); do
  [ -S "$E2E/app/korvane-printer-app.sock" ] && ss -Htln "sport = :$APP_PORT" | grep -q . && break
  sleep 0.1
done
check "application added a printer" "$APP" add -d kvink -v "socket://127.0.0.1:$PRN_PORT" -m korvane-color-ink

APP_URI=ipp://127.0.0.1:$APP_PORT/ipp/print/kvink
if lpadmin -h "127.0.0.1:$CUPS_PORT" -p kv -E -v "$APP_URI" -m everywhere >"$E2E/log/lpadmin.out" 2>&1; then
  ok "IPP Everywhere queue for the application"
else
  bad "lpadmin -m everywhere: $(cat "$E2E/log/lpadmin.out")"
  finish
  exit
fi

# cupsd 2.4.2 keeps a queue made with -m everywhere raw (it would send the
# PDF itself) until the queue's PPD is set again: give it back its own.
# The scheduler writes that PPD a moment after lpadmin returns.
for _ in $(seq 100); do [ -s "$E2E/etc/ppd/kv.ppd" ] && break; sleep 0.1; done
sleep 0.5
cp "$E2E/etc/ppd/kv.ppd" "$E2E/kv-everywhere.ppd" &&
  lpadmin -h "127.0.0.1:$CUPS_PORT" -p kv -P "$E2E/kv-everywhere.ppd" ||
  bad "setting the generated PPD again"

id=$(lp -h "127.0.0.1:$CUPS_PORT" -d kv -t "cups pdf" -o media=iso_a4_210x297mm "$PDF" 2>&1 |
  sed -n 's/^request id is kv-\([0-9]*\).*/\1/p')
if [ -z "$id" ]; then
  bad "lp did not queue the PDF"
  finish
  exit
fi
state=$(wait_job_done "$id" 1200)
case $state in
completed*) ok "scheduler job $id: $state" ;;
*) bad "scheduler job $id: $state; $(tail -5 "$E2E/log/error_log")" ;;
esac

# The capture is complete once it decodes to the end of the job.
cap=
for _ in $(seq 300); do
  for f in "$E2E"/cap/conn-*.bin; do
    [ -s "$f" ] && "$INSPECT" "$f" >"$E2E/inspect.txt" 2>&1 && { cap=$f; break 2; }
  done
  sleep 0.1
done
if [ -n "$cap" ]; then
  ok "the device got a print job that decodes ($(stat -c %s "$cap") bytes)"
  check "one page" grep -qx 'pages: 1' "$E2E/inspect.txt"
  check "the job's title in the PJL job name" grep -q '@PJL JOB NAME="cups pdf"' "$E2E/inspect.txt"
  check "A4 paper" grep -q '@PJL SET PAPER=A4$' "$E2E/inspect.txt"
  check "A4 page" grep -q 'size=595x842' "$E2E/inspect.txt"
else
  bad "no decodable print job reached the device: $(head -5 "$E2E/inspect.txt" 2>/dev/null)"
fi
finish
