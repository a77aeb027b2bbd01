#!/bin/bash
# A real scheduler prints a PDF to the printer application: a private cupsd
# on 127.0.0.1 with an IPP Everywhere queue (lpadmin -m everywhere) aimed at
# the application, whose printer sends to a socket listener. The device data
# must be one print job with the job's title, the A4 paper and one page that
# decodes. Then lp -o phone=... to a fax printer of the application: from an
# IPP Everywhere queue (the number as destination-uris tel:) and from a queue
# without a PPD (phone itself) the job is a fax. Needs root (cupsd); must not run together with cupsd_e2e.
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
for tool in /usr/sbin/cupsd lpadmin lp lpstat ipptool socat ss pnmtojpeg; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
done
PDF=/usr/share/cups/data/default-testpage.pdf
[ -f "$PDF" ] || { echo "FAIL: $PDF is missing (cups-filters)"; exit 1; }

. "$SOURCE/tests/checks.sh"
. "$SOURCE/tests/e2e/lib.sh"
e2e_init || { echo "FAIL: e2e_init"; exit 1; }
APP_PID=
FAX_LISTENER_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null
  [ -n "$FAX_LISTENER_PID" ] && stop_pid "-$FAX_LISTENER_PID"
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

# everywhere_queue QUEUE URI: an IPP Everywhere queue for the application's
# printer at URI. Fails with 1 when lpadmin -m everywhere does (its output
# in $E2E/log/lpadmin-QUEUE.out), with 2 when the PPD cannot be set again.
everywhere_queue() {
  local q=$1
  lpadmin -h "127.0.0.1:$CUPS_PORT" -p "$q" -E -v "$2" -m everywhere >"$E2E/log/lpadmin-$q.out" 2>&1 ||
    return 1
  # cupsd 2.4.2 keeps a queue made with -m everywhere raw (it would send the
  # PDF itself) until the queue's PPD is set again: give it back its own.
  # The scheduler writes that PPD a moment after lpadmin returns.
  for _ in $(seq 100); do [ -s "$E2E/etc/ppd/$q.ppd" ] && break; sleep 0.1; done
  sleep 0.5
  cp "$E2E/etc/ppd/$q.ppd" "$E2E/$q-everywhere.ppd" &&
    lpadmin -h "127.0.0.1:$CUPS_PORT" -p "$q" -P "$E2E/$q-everywhere.ppd" || return 2
}

APP_URI=ipp://127.0.0.1:$APP_PORT/ipp/print/kvink
everywhere_queue kv "$APP_URI"
case $? in
0) ok "IPP Everywhere queue for the application" ;;
1)
  bad "lpadmin -m everywhere: $(cat "$E2E/log/lpadmin-kv.out")"
  finish
  exit
  ;;
*) ok "IPP Everywhere queue for the application"; bad "setting the generated PPD again" ;;
esac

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

# --- fax: lp -o phone=... -------------------------------------------------------
# The fax printer lists "phone" in job-creation-attributes-supported. CUPS
# 2.4's ipp back end does not pass it on to a queue with a PPD (as -m
# everywhere makes): it sends the number as destination-uris
# {destination-uri=tel:...}, which the application takes as the number. A
# queue without a PPD gets every option passed on, so there "phone" arrives.
# Both jobs must be faxes; the test says which way the number came.
FAXCAP=$E2E/faxcap
mkdir -p "$FAXCAP"
FAX_PORT=$(free_tcp_port)
setsid socat -lf "$E2E/log/socat-fax.log" TCP-LISTEN:"$FAX_PORT",bind=127.0.0.1,reuseaddr,fork \
  SYSTEM:"cat > \$(mktemp $FAXCAP/conn-XXXXXX.bin)" </dev/null &
FAX_LISTENER_PID=$!
for _ in $(seq 50); do ss -Htln "sport = :$FAX_PORT" | grep -q . && break; sleep 0.1; done
check "application added a fax printer (korvane-mfp-fax)" \
  "$APP" add -d kvfax -v "socket://127.0.0.1:$FAX_PORT" -m korvane-mfp-fax
FAX_URI=ipp://127.0.0.1:$APP_PORT/ipp/print/kvfax
everywhere_queue kvfax "$FAX_URI"
check "fax: IPP Everywhere queue for the fax printer" test $? -eq 0
check "fax: a queue without a PPD for it" lpadmin -h "127.0.0.1:$CUPS_PORT" -p kvfaxraw -E -v "$FAX_URI"
# A raw queue sends the file as it is: a JPEG, which the application takes.
python3 -c '
w, h = 620, 877
open("'"$E2E"'/page.pgm", "wb").write(b"P5\n%d %d\n255\n" % (w, h) + bytes(range(256)) * (w * h // 256) + b"\xff" * (w * h % 256))'
pnmtojpeg "$E2E/page.pgm" >"$E2E/page.jpg"

# fax_job NAME QUEUE FILE WANT [PHONE PREFIX TEL DIAL]: lp -o phone=PHONE
# (default 0123456) and -o faxPrefix=PREFIX (when not empty) of FILE on
# QUEUE; WANT (fax or print) is what the job must become when the
# application gets no "phone" (when it does, the job must be a fax whatever
# WANT says). TEL is the tel: URI the ipp back end makes of them, DIAL the
# number the device must dial (default: PHONE).
fax_job() {
  local name=$1 queue=$2 file=$3 want=$4 phone=${5:-0123456} prefix=${6:-}
  local tel=${7:-tel:${5:-0123456}} dial=${8:-${5:-0123456}}
  local id state cap= f logged before requests popts=(-o "phone=$phone")
  [ -n "$prefix" ] && popts+=(-o "faxPrefix=$prefix")
  logged=$(wc -l <"$E2E/log/app.log")
  before=$(ls "$FAXCAP")
  id=$(lp -h "127.0.0.1:$CUPS_PORT" -d "$queue" -t "$name" -o media=iso_a4_210x297mm "${popts[@]}" \
    "$file" 2>&1 | sed -n "s/^request id is $queue-\([0-9]*\).*/\1/p")
  if [ -z "$id" ]; then
    bad "$name: lp did not queue the file"
    return
  fi
  state=$(wait_job_done "$id" 1200)
  case $state in
  completed*) ok "$name: scheduler job $id: $state" ;;
  *) bad "$name: scheduler job $id: $state; $(tail -5 "$E2E/log/error_log")" ;;
  esac
  for _ in $(seq 300); do
    for f in $(comm -13 <(echo "$before") <(ls "$FAXCAP")); do
      [ -s "$FAXCAP/$f" ] && "$INSPECT" "$FAXCAP/$f" >"$E2E/inspect-$queue.txt" 2>&1 && { cap=$f; break 2; }
    done
    sleep 0.1
  done
  if [ -z "$cap" ]; then
    bad "$name: no decodable job reached the device: $(head -5 "$E2E/inspect-$queue.txt" 2>/dev/null)"
    return
  fi
  local inspect=$E2E/inspect-$queue.txt
  # PAPPL logs each request's attributes at debug level.
  requests=$(tail -n +"$((logged + 1))" "$E2E/log/app.log" | grep -aE '\] (Print|Create)-Job request:   ')
  if grep -qF "request:   phone " <<<"$requests"; then
    echo "# $name: the application got $(grep -o 'phone .*' <<<"$requests" | head -1)"
    want=fax
  else
    echo "# $name: the application got no phone: $(grep -o 'destination-uris .*' <<<"$requests")"
    check "$name: the ipp back end turned phone into destination-uri $tel (cupsd's log)" \
      grep -aqF "[Job $id] Faxing to phone ${tel#tel:}; destination-uri: $tel" "$E2E/log/error_log"
    check "$name: the application got destination-uris {destination-uri=$tel...}" \
      grep -qF "destination-uris collection {destination-uri=$tel" <<<"$requests"
  fi
  if [ "$want" = fax ]; then
    check "$name: the device got a fax job (FCL)" grep -qxF 'pjl: @PJL ENTER LANGUAGE=FCL' "$inspect"
    check "$name: it dials $dial" grep -qxF "fax: DIALNUM[$dial]" "$inspect"
    # The application hands the filter its own resolution; a page left
    # unscaled would be several times the 2339 lines of A4 at 200 dpi.
    check "$name: its page decodes with g3topbm, 1728 dots wide, 2000 to 2339 lines (200 dpi)" \
      grep -qE '^fax page 1: 1728x(2[0-2][0-9]{2}|23[0-3][0-9]) ' "$inspect"
    grep -E '^fax page 1: ' "$inspect" | sed "s/^/# $name: /"
  else
    check "$name: the device got a print job, not a fax job" \
      bash -c "grep -qxF 'pjl: @PJL ENTER LANGUAGE = PWGRASTER' '$inspect' && ! grep -q FCL '$inspect'"
    check "$name: ... the job \"$name\" with one page" \
      bash -c "grep -qF '@PJL JOB NAME=\"$name\"' '$inspect' && grep -qx 'pages: 1' '$inspect'"
  fi
}
fax_job "everywhere fax" kvfax "$PDF" fax
fax_job "raw fax" kvfaxraw "$E2E/page.jpg" fax
# A pause (",") and faxPrefix: the ipp back end sends tel:0123p456 and the
# prefix as pre-dial-string, dialled first.
fax_job "everywhere fax with a pause and a prefix" kvfax "$PDF" fax 0123,456 9 tel:0123p456 90123p456
finish
