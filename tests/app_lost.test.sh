#!/bin/bash
# Jobs that must neither be lost nor end in the wrong state, on socket
# devices on the loopback (small socket buffers in a network of the test's
# own, so that a device that reads nothing holds the data in them):
# - queue: a cancel while the device takes no data ends that job only; the
#   job queued behind it prints once the device reads again.
# - held: a job whose data sits in the connection's buffers is processing,
#   not completed; a device that never takes it aborts the job with a
#   message; one that takes it late completes it.
# - restart: after kill -9 while a job prints, the restarted server aborts
#   that job with a reason, prints the pending one without a new job coming,
#   and shows each restored job's job-id and job-name once.
# - damaged: a JPEG file and a PWG raster stream cut short end aborted with
#   document-format-error, not completed.
# - names: a job-name or printer-name with a TAB or bytes that are not
#   UTF-8 is refused, and Get-Jobs and Get-Printers stay valid.
# - submit: the submit sub-command fails (exit status 1, the reason on
#   standard error, no job id) for a job that ends aborted.
# Usage: bash tests/app_lost.test.sh BUILD_DIR SOURCE_DIR   (KEEP=1 keeps $T)
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
app_begin app_lost "$@"
app_need ipptool python3 pnmtojpeg ss /usr/lib/cups/filter/rastertopwg
if [ "${KV_NETNS:-}" != 1 ]; then
  echo "SKIP: needs a network namespace of its own (root and unshare)"
  exit 0
fi
{ echo "4096 16384 262144" >/proc/sys/net/ipv4/tcp_wmem &&
  echo "4096 65536 262144" >/proc/sys/net/ipv4/tcp_rmem; } 2>/dev/null ||
  { echo "FAIL: cannot make the socket buffers small"; exit 1; }

JOBS=$SOURCE/tests/app_jobs
# No agent answers: the filter's SNMP questions go to a port nobody serves.
export KV_SNMP_PORT=$(app_freeport)
export LANG=en_US.UTF-8 KORVANE_FILTER=$FILTER KORVANE_FILTER_KILL_DELAY=2
# A device that takes none of a job's last data for 4 s fails the job.
export KORVANE_DEVICE_TIMEOUT=4

now() { date +%s.%N; }
since() { python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(now)"; }

# jpeg BOXES OUT: an A4 page at 150 dpi with BOXES grey boxes (PAPPL prints
# it at 600 dpi, about 3.7 KB of device data a box).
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
# tiny.jpg (about 50 KB of device data) fits in the device's receive
# buffer, which takes it (acknowledges it) unread; mid.jpg (about 160 KB)
# fits in the connection's buffers, not in the device's alone; big.jpg
# (about 2.5 MB) in neither.
jpeg 5 tiny.jpg
jpeg 30 mid.jpg
jpeg 650 big.jpg

submit() {  # submit PRINTER JPEG TITLE: the job's id
  ipptool -T 20 -c -d u=alice -d title="$3" -d format=image/jpeg -f "$2" \
    "$(app_uri "$1")" "$JOBS/submit.test" >"submit-$3.out" 2>&1
  tail -1 "submit-$3.out" | grep -x '[0-9][0-9]*'
}
job_state() {  # PRINTER JOB: "state,message"
  ipptool -T 5 -c -d job="$2" "$(app_uri "$1")" "$JOBS/job-state.test" 2>/dev/null | tail -1
}
wait_end() {  # PRINTER JOB SECONDS: the "state,message" once it has ended
  local st
  for _ in $(seq $(($3 * 5))); do
    st=$(job_state "$1" "$2")
    case "$st" in completed* | aborted* | canceled*) echo "$st"; return 0 ;; esac
    sleep 0.2
  done
  echo "$st"
  return 1
}
# queued PORT: the bytes waiting in the connections to the device on PORT
# (both sides' buffers); full once they stop growing (wait_full).
queued() { ss -Htn state established "( sport = :$1 or dport = :$1 )" | awk '{ n += $1 + $2 } END { print n + 0 }'; }
wait_full() {
  local q last=-1
  for _ in $(seq 60); do
    q=$(queued "$1")
    [ "$q" -gt 0 ] && [ "$q" = "$last" ] && return 0
    last=$q
    sleep 0.5
  done
  return 1
}
decodes() {  # CAPTURE TITLE: the capture holds the one-page job TITLE
  "$INSPECT" "$1" >"$1.txt" 2>&1 && grep -q "@PJL JOB NAME=\"$2\"" "$1.txt" &&
    grep -qx "pages: 1" "$1.txt"
}
# captured PREFIX TITLE: some ended connection of the device holds TITLE.
captured() {
  local f
  for _ in $(seq 150); do
    for f in "$1"cap-*.bin; do [ -f "$f" ] && decodes "$f" "$2" && return 0; done
    sleep 0.2
  done
  return 1
}

Q_PID= LOST_PID= LATE_PID= R_PID= DROP_PID=
APP_PID_VARS="Q_PID LOST_PID LATE_PID R_PID DROP_PID"
app_listen Q_PID q hold
app_listen LOST_PID lost hold
app_listen LATE_PID late hold
app_listen R_PID r hold
app_listen DROP_PID drop drop=65536
for dev in q lost late r drop; do
  [ -s "${dev}port" ] || { bad "device $dev did not start"; finish; exit; }
done
check "server starts" app_start_server -o listen-hostname=127.0.0.1 || { tail -5 server.out; finish; exit; }
for dev in q lost late r drop; do
  "$APP" add -d "$dev" -v "socket://127.0.0.1:$(cat ${dev}port)" -m korvane-mono-laser >add.out 2>&1 ||
    bad "add $dev: $(cat add.out)"
done

# --- queue: cancel on a device that reads nothing ---------------------------------
first=$(submit q big.jpg q-first)
second=$(submit q tiny.jpg q-second)
check "queue: two jobs taken ($first, $second)" test -n "$first" -a -n "$second"
check "queue: the device's buffers fill up" wait_full "$(cat qport)"
t0=$(now)
check "queue: Cancel-Job for the first job" \
  app_ipptool cancel.out -T 10 -t -d u=alice -d job="${first:-0}" "$(app_uri q)" "$JOBS/cancel-id.test"
st=$(wait_end q "${first:-0}" 20)
check "queue: the first job ends cancelled ($(since "$t0") s): $st" grep -q '^canceled' <<<"$st"
touch qgo
st=$(wait_end q "${second:-0}" 40)
check "queue: the job behind it completes once the device reads: $st" grep -q '^completed' <<<"$st"
check "queue: ... and the device got its page" captured q q-second
check "queue: ... and the log has no failed write for it" \
  bash -c '! grep -a "\[Job $2\]" "$1" | grep -q "Unable to send"' - "$T/app.log" "${second:-0}"

# --- held: the data sits in the buffers -------------------------------------------
t0=$(now)
job=$(submit lost mid.jpg lost)
# The filter is done in about a second; the job waits for the device.
sleep 2.5
st=$(job_state lost "${job:-0}")
check "held: a job whose data the device has not taken is processing: $st" grep -q '^processing' <<<"$st"
st=$(wait_end lost "${job:-0}" 30)
check "held: a device that never takes it aborts the job ($(since "$t0") s): $st" grep -q '^aborted' <<<"$st"
check "held: ... with a message: '${st#*,}'" grep -q '^aborted,..*' <<<"$st"

job=$(submit late mid.jpg late)
sleep 2.5
st=$(job_state late "${job:-0}")
check "held: processing while the device holds off: $st" grep -q '^processing' <<<"$st"
touch latego
st=$(wait_end late "${job:-0}" 30)
check "held: once the device reads it, the job completes: $st" grep -q '^completed' <<<"$st"
check "held: ... and the device got the page" captured late late

# --- restart: kill -9 while a job prints -----------------------------------------
first=$(submit r big.jpg r-first)
second=$(submit r tiny.jpg r-second)
check "restart: two jobs taken ($first, $second)" test -n "$first" -a -n "$second"
check "restart: the device's buffers fill up" wait_full "$(cat rport)"
# The state file has both jobs, the first one printing (state 5), the
# second pending (3).
saved() { grep -q '^Job .* state="5"' "$T/state" && grep -q '^Job .* state="3"' "$T/state"; }
for _ in $(seq 50); do saved && break; sleep 0.2; done
check "restart: the state file shows the first job printing, the second pending" saved
kill -9 "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null
SERVER_PID=
rm -f "$T/korvane-printer-app.sock"
touch rgo
check "restart: the server starts again" app_start_server -o listen-hostname=127.0.0.1
st=$(job_state r "${first:-0}")
check "restart: the interrupted job is aborted: $st" grep -q '^aborted' <<<"$st"
check "restart: ... and says why: '${st#*,}'" grep -q '^aborted,..*' <<<"$st"
st=$(wait_end r "${second:-0}" 40)
check "restart: the pending job prints without a new job coming: $st" grep -q '^completed' <<<"$st"
check "restart: ... and the device got its page" captured r r-second
app_ipptool ids.out -tv "$(app_uri r)" "$JOBS/job-ids.test"
ids=$(grep -c ' job-id (integer) = ' ids.out)
names=$(grep -c ' job-name (nameWithoutLanguage) = ' ids.out)
check "restart: Get-Jobs shows each job's job-id and job-name once (of 2: $ids, $names)" \
  test "$ids $names" = "2 2"
check "restart: the interrupted job's reason is aborted-by-system" grep -q 'aborted-by-system' ids.out

# --- damaged: documents cut short -------------------------------------------------------
"$MAKE" --size A4.Fullbleed --dpi 150 --color sgray --content noise -o noise.ras
/usr/lib/cups/filter/rastertopwg 1 alice t 1 "" noise.ras >noise.pwg 2>/dev/null
head -c $(($(stat -c %s mid.jpg) / 2)) mid.jpg >cut.jpg
# The PWG header (1,796 bytes after the sync word), then a part of the lines.
head -c 60000 noise.pwg >cut.pwg
check "damaged: the pages are made (noise.pwg: $(stat -c %s noise.pwg) bytes)" test "$(stat -c %s noise.pwg)" -gt 1000000
# print_closed PRINTER FILE FORMAT: Print-Job with FILE, the request's end
# shown by closing the connection's write side (PAPPL 1.3.1 waits for more
# of a raster stream cut short as long as the client waits); the job id.
print_closed() {
  python3 - "$PORT" "/ipp/print/$1" "$2" "$3" <<'EOF2'
import socket, struct, sys
port, path, name, fmt = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def attr(tag, key, value):
    return struct.pack(">BH", tag, len(key)) + key.encode() + struct.pack(">H", len(value)) + value
uri = ("ipp://127.0.0.1:%d%s" % (port, path)).encode()
body = struct.pack(">BBHI", 2, 0, 2, 1) + b"\x01" + attr(0x47, "attributes-charset", b"utf-8") + \
    attr(0x48, "attributes-natural-language", b"en") + attr(0x45, "printer-uri", uri) + \
    attr(0x42, "requesting-user-name", b"alice") + attr(0x42, "job-name", name.encode()) + \
    attr(0x49, "document-format", fmt.encode()) + b"\x03" + open(name, "rb").read()
s = socket.create_connection(("127.0.0.1", port), 10)
s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/ipp\r\n"
          b"Content-Length: %d\r\n\r\n" % (path.encode(), port, len(body)) + body)
s.shutdown(socket.SHUT_WR)
s.settimeout(60)
answer = b""
while True:
    d = s.recv(65536)
    if not d:
        break
    answer += d
key = b"\x21\x00\x06job-id\x00\x04"
at = answer.find(key)
print(struct.unpack(">i", answer[at + len(key):at + len(key) + 4])[0] if at >= 0 else "")
EOF2
}
# name | file | format
DAMAGED=(
  "a JPEG file cut in its image data|cut.jpg|image/jpeg"
  "a PWG raster page cut short|cut.pwg|image/pwg-raster"
)
for row in "${DAMAGED[@]}"; do
  IFS='|' read -r name file format <<<"$row"
  job=$(print_closed late "$file" "$format")
  st=$(wait_end late "${job:-0}" 30)
  check "damaged: $name ends aborted (job '$job'): $st" grep -q '^aborted' <<<"$st"
  app_ipptool "damaged-$file.out" -tv "$(app_uri late)" "$JOBS/job-ids.test"
  check "damaged: $name: ... with document-format-error" \
    python3 -c 'import re, sys
t = open(sys.argv[1]).read()
jobs = re.split(r"\n\s*job-id \(integer\) = ", t)
sys.exit(0 if any(j.split()[0] == sys.argv[2] and "document-format-error" in j for j in jobs[1:]) else 1)' \
    "damaged-$file.out" "${job:-0}"
done

# --- names: control characters and bytes that are not UTF-8 ---------------------------
# ipp_status ATTRIBUTE VALUE-HEX: the status of a Print-Job (job-name) or
# Create-Printer (printer-name) whose name is the bytes VALUE-HEX.
ipp_status() {
  python3 - "$PORT" "$1" "$2" "$(cat lateport)" <<'EOF2'
import socket, struct, sys
port, which, value, dev = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3]), sys.argv[4]
def attr(tag, key, v):
    return struct.pack(">BH", tag, len(key)) + key.encode() + struct.pack(">H", len(v)) + v
def group(tag, *attrs):
    return bytes([tag]) + b"".join(attrs)
op = [group(1, attr(0x47, "attributes-charset", b"utf-8"),
            attr(0x48, "attributes-natural-language", b"en"))]
if which == "job-name":
    path = "/ipp/print/late"
    op[0] += attr(0x45, "printer-uri", b"ipp://127.0.0.1:%d%s" % (port, path.encode())) + \
        attr(0x42, "requesting-user-name", b"alice") + attr(0x42, "job-name", value) + \
        attr(0x49, "document-format", b"image/jpeg")
    body = struct.pack(">BBHI", 2, 0, 2, 1) + op[0] + b"\x03" + open("tiny.jpg", "rb").read()
else:
    path = "/ipp/system"
    op[0] += attr(0x45, "system-uri", b"ipp://127.0.0.1:%d/ipp/system" % port) + \
        attr(0x42, "requesting-user-name", b"alice") + \
        attr(0x44, "printer-service-type", b"print") + \
        attr(0x44, "smi55357-driver", b"korvane-mono-laser") + \
        attr(0x45, "smi55357-device-uri", b"socket://127.0.0.1:" + dev.encode())
    body = struct.pack(">BBHI", 2, 0, 0x4C, 1) + op[0] + group(4, attr(0x42, "printer-name", value)) + b"\x03"
s = socket.create_connection(("127.0.0.1", port), 10)
s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/ipp\r\n"
          b"Content-Length: %d\r\n\r\n" % (path.encode(), port, len(body)) + body)
s.settimeout(30)
answer = b""
while b"\r\n\r\n" not in answer or len(answer) < answer.find(b"\r\n\r\n") + 12:
    d = s.recv(65536)
    if not d:
        break
    answer += d
at = answer.find(b"\r\n\r\n") + 4
print("0x%04x" % struct.unpack(">H", answer[at + 2:at + 4])[0])
EOF2
}
# what | value (hex)
NAMES=(
  "a TAB|6a6f62096e616d65"
  "a byte that is not UTF-8|6a6f62ff6e616d65"
  "a UTF-8 sequence cut short|6a6f62c3"
)
for row in "${NAMES[@]}"; do
  IFS='|' read -r what hex <<<"$row"
  for which in job-name printer-name; do
    st=$(ipp_status "$which" "$hex")
    check "names: a $which with $what is refused ($st)" test "$st" = 0x040b
  done
done
# Names in UTF-8 are taken: the check is no blanket refusal.
cafe=$(printf 'Caf\xc3\xa9' | od -An -tx1 | tr -d ' \n')
for which in job-name printer-name; do
  st=$(ipp_status "$which" "$cafe")
  check "names: a $which in UTF-8 (Café) is taken ($st)" test "$st" = 0x0000
done
check "names: Get-Jobs answers with valid values" \
  app_ipptool names-jobs.out -t "$(app_uri late)" "$JOBS/job-ids.test"
check "names: Get-Printers answers with valid values" \
  app_ipptool names-printers.out -t "ipp://127.0.0.1:$PORT/ipp/system" "$JOBS/get-printers.test"

# --- submit: a job that fails --------------------------------------------------------
# A streamed PWG raster job: its Print-Job answers once the job has ended,
# here aborted by a device that resets the connection.
submit_fails() {  # submit_fails NAME PRINTER: submit fails for noise.pwg
  "$APP" submit -d "$2" -o document-format=image/pwg-raster noise.pwg >"submit-$1.out" 2>"submit-$1.err"
  local rc=$?
  check "submit: $1: submit fails (exit status $rc)" test "$rc" -ne 0
  check "submit: $1: ... without a job id on standard output: '$(cat "submit-$1.out")'" \
    test ! -s "submit-$1.out"
  check "submit: $1: ... and says why: '$(head -1 "submit-$1.err")'" grep -q "$3" "submit-$1.err"
}
submit_fails aborted drop aborted
check "the server still runs" app_alive
finish
