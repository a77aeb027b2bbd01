#!/bin/bash
# The printer application under hostile or careless input, on 127.0.0.1:
# DNS-SD listing without an avahi-daemon, documents of formats the drivers
# do not take, PNG and JPEG files whose headers lie or are damaged, a
# flood of Create-Job requests that never send a document, and the
# sub-commands a newcomer trips over (drivers without PPDs, modify with
# several options). After each, the server must still answer.
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
app_begin app_hostile "$@"
app_need ipptool python3 curl pnmtojpeg

# Documentless jobs end after 3 s here instead of the announced 60 s.
export KORVANE_TEST_OPERATION_TIMEOUT=3

# --- drivers without PPDs ---------------------------------------------------
mkdir empty
KORVANE_PPD_DIR=$T/empty "$APP" drivers >drivers.out 2>drivers.err
rc=$?
if [ "$rc" -ne 0 ] && grep -qF "$T/empty" drivers.err; then
  ok "drivers without PPDs fails ($rc) and names $T/empty"
else
  bad "drivers without PPDs: status $rc, said '$(cat drivers.err drivers.out)'"
fi

# --- the device: keeps each connection's data in cap-N.bin ------------------
app_listen LISTEN_PID

# --- server -----------------------------------------------------------------
app_start_server -o listen-hostname=127.0.0.1
check "server answers" app_alive
"$APP" add -d kvink -v "socket://127.0.0.1:$(cat port)" -m korvane-color-ink >add.out 2>&1 ||
  bad "add kvink: $(cat add.out)"
URI=$(app_uri kvink)

# --- DNS-SD without a daemon --------------------------------------------------
if pgrep -x avahi-daemon >/dev/null; then
  echo "note: an avahi-daemon runs here: the DNS-SD checks cannot show the fault"
fi
"$APP" devices >devices.out 2>&1
rc=$?
if [ "$rc" -eq 0 ]; then ok "devices lists without aborting"; else bad "devices: status $rc: $(tail -2 devices.out)"; fi
# --- formats the drivers do not take -----------------------------------------
printf '%%PDF-1.4\n%%%%EOF\n' >doc.pdf
printf 'root:x:0:0\n' >doc.txt
cat >refuse-format.test <<'EOF'
{
	NAME "Print-Job $format"
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name mallory
	ATTR mimeMediaType document-format $format
	FILE $filename
	STATUS client-error-document-format-not-supported
	EXPECT document-format IN-GROUP unsupported-attributes-tag WITH-VALUE "$format"
	EXPECT !job-id
}
{
	NAME "Print-Job $format with ipp-attribute-fidelity"
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name mallory
	ATTR boolean ipp-attribute-fidelity true
	ATTR mimeMediaType document-format $format
	FILE $filename
	STATUS client-error-document-format-not-supported
	EXPECT !job-id
}
{
	NAME "Validate-Job $format"
	OPERATION Validate-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name mallory
	ATTR mimeMediaType document-format $format
	STATUS client-error-document-format-not-supported
}
EOF
# After a Create-Job: the document in the format.
cat >send-format.test <<'EOF'
{
	NAME "Send-Document $format"
	OPERATION Send-Document
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR integer job-id $job-id
	ATTR name requesting-user-name mallory
	ATTR mimeMediaType document-format $format
	ATTR boolean last-document true
	FILE $filename
	STATUS client-error-document-format-not-supported
}
EOF
FORMATS=(
  "pdf application/pdf doc.pdf"
  "text text/plain doc.txt"
  "unknown application/x-korvane-unknown doc.txt"
)
for row in "${FORMATS[@]}"; do
  set -- $row
  if ipptool -t -d u=mallory -d format="$2" -f "$3" "$URI" refuse-format.test "$IPP/create-job.test" \
    send-format.test >"format-$1.out" 2>&1; then
    ok "$2 refused at submit (Print-Job, Validate-Job, Send-Document)"
  else
    bad "$2: $(grep -E 'FAIL|EXPECTED|GOT|status-code' "format-$1.out" | head -6)"
  fi
done
# A path for a format, sent as it comes (ipptool will not send it): as the
# MIME type it claims and as text, with and without ipp-attribute-fidelity
# (PAPPL 1.3.1 accepts any request that asks for fidelity).
cat >rawipp.py <<'EOF'
import http.client, struct, sys
port, path, tag, fidelity, doc = sys.argv[1], sys.argv[2], int(sys.argv[3], 16), sys.argv[4], sys.argv[5]
def attr(t, name, value):
    return struct.pack(">BH", t, len(name)) + name + struct.pack(">H", len(value)) + value
body = struct.pack(">BBHI", 2, 0, 0x0002, 1) + b"\x01"
body += attr(0x47, b"attributes-charset", b"utf-8")
body += attr(0x48, b"attributes-natural-language", b"en")
body += attr(0x45, b"printer-uri", ("ipp://127.0.0.1:%s%s" % (port, path)).encode())
body += attr(0x42, b"requesting-user-name", b"mallory")
if fidelity != "none":
    body += attr(0x22, b"ipp-attribute-fidelity", b"\x01" if fidelity == "true" else b"\x00")
body += attr(tag, b"document-format", b"../../etc/passwd") + b"\x03" + open(doc, "rb").read()
c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10)
c.request("POST", path, body, {"Content-Type": "application/ipp"})
r = c.getresponse().read()
status = struct.unpack(">H", r[2:4])[0]
print("status 0x%04x%s" % (status, " job-id" if b"job-id" in r else ""))
EOF
# tag fidelity: 49 mimeMediaType, 41 text
for row in "49 none" "49 true" "41 none" "41 true"; do
  set -- $row
  got=$(python3 rawipp.py "$PORT" /ipp/print/kvink "$1" "$2" doc.txt 2>&1)
  case $got in
  "status 0x04"??) ok "document-format ../../etc/passwd (tag $1, fidelity $2) refused: $got" ;;
  *) bad "document-format ../../etc/passwd (tag $1, fidelity $2): $got" ;;
  esac
done
check "server up after the refused formats" app_alive

# --- image headers ------------------------------------------------------------
# PNG files built here: the header is what counts, so each is a few bytes
# of zlib data around a header that says what the case needs.
cat >mkimages.py <<'EOF'
import struct, sys, zlib

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

def png(width, height, ctype, idat):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, ctype, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")

def rows(width, height, channels):
    z = zlib.compressobj(6)
    row = b"\0" + b"\x80" * (width * channels)
    out = [z.compress(row) for _ in range(height)]
    return b"".join(out) + z.flush()

# A valid small grey image.
small = png(40, 30, 0, rows(40, 30, 1))
open("small.png", "wb").write(small)
# 77 bytes that claim 100000 x 100000.
seed = zlib.compress(b"\0" * 2000)[:20]
open("huge77.png", "wb").write(png(100000, 100000, 0, seed))
# 16384 x 16384 RGB, all of it there.
open("big16k.png", "wb").write(png(16384, 16384, 2, rows(16384, 16384, 3)))
# The image header's checksum broken.
bad = bytearray(small)
bad[29] ^= 0xff
open("badcrc.png", "wb").write(bytes(bad))
# Cut inside the image data: no IEND.
open("truncated.png", "wb").write(small[: len(small) - 20])
# Not a PNG at all.
open("notpng.png", "wb").write(b"GIF89a" + b"\0" * 64)
EOF
python3 mkimages.py || bad "making the PNG files"
python3 -c 'import sys; sys.stdout.buffer.write(b"P6\n40 30\n255\n" + bytes([200, 100, 50]) * 1200)' >small.ppm
pnmtojpeg small.ppm >small.jpg 2>/dev/null || bad "pnmtojpeg"
# The same JPEG with its frame header saying 65000 x 65000, and one cut
# before its scan starts.
cat >mkjpeg.py <<'EOF'
data = bytearray(open("small.jpg", "rb").read())
i = 2
while data[i] == 0xFF and not (0xC0 <= data[i + 1] <= 0xCF and data[i + 1] not in (0xC4, 0xC8, 0xCC)):
    i += 2 + (data[i + 2] << 8 | data[i + 3])
huge = bytearray(data)
huge[i + 5:i + 9] = bytes([0xFD, 0xE8, 0xFD, 0xE8])
open("huge.jpg", "wb").write(bytes(huge))
open("truncated.jpg", "wb").write(bytes(data[: i + 12]))
EOF
python3 mkjpeg.py || bad "making the JPEG files"

# name file format job-state reason
# The refused ones first, while the server's peak memory is still low.
IMAGES=(
  "huge-77-byte-png huge77.png image/png 8 document-unprintable-error"
  "16384x16384-png big16k.png image/png 8 document-unprintable-error"
  "png-bad-header-crc badcrc.png image/png 8 document-format-error"
  "truncated-png truncated.png image/png 8 document-format-error"
  "not-a-png notpng.png image/png 8 document-format-error"
  "huge-jpeg huge.jpg image/jpeg 8 document-unprintable-error"
  "truncated-jpeg truncated.jpg image/jpeg 8 document-format-error"
  "small-png small.png image/png 9 job-completed-successfully"
  "small-jpeg small.jpg image/jpeg 9 job-completed-successfully"
)
hwm() { sed -n 's/^VmHWM: *//p' "/proc/$SERVER_PID/status"; }
for row in "${IMAGES[@]}"; do
  set -- $row
  before=$(hwm | awk '{print $1}')
  start=$(date +%s.%N)
  if app_ipptool "image-$1.out" -t -d u=mallory -d title="$1" -d format="$3" -d state="$4" \
    -d reason="$5" -f "$2" "$URI" "$IPP/print-job-ends.test"; then
    ok "$1 ($(stat -c %s "$2") bytes): job-state $4, $5"
  else
    bad "$1: $(grep -E 'FAIL|EXPECTED|GOT' "image-$1.out" | head -4)"
  fi
  after=$(hwm | awk '{print $1}')
  grew=$(((after - before) / 1024))
  echo "   $1: $(echo "$(date +%s.%N) - $start" | bc) s, server VmHWM $((before / 1024)) -> $((after / 1024)) MB"
  # A refused image costs no decode. (A printed one costs the page's band
  # buffer at the driver's resolution, whatever the image's size.)
  if [ "$4" = 8 ]; then
    if [ "$grew" -lt 64 ]; then ok "$1: server peak memory grew $grew MB"; else bad "$1: server peak memory grew $grew MB"; fi
  fi
  check "server up after $1" app_alive
done

# --- job-hold-until on streamed raster -------------------------------------------
# PAPPL prints PWG raster as it streams in: a job that asks to be held is
# refused instead of printed at once, and nothing reaches the device.
"$BUILD/tools/kvrastermake" --size A6.Fullbleed --dpi 150 --color sgray --content blank -o hold.ras &&
  /usr/lib/cups/filter/rastertopwg 1 mallory t 1 "" hold.ras >hold.pwg 2>/dev/null ||
  bad "making the PWG page"
cat >hold.test <<'EOF'
{
	NAME "Print-Job PWG raster with job-hold-until $until"
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name mallory
	ATTR mimeMediaType document-format image/pwg-raster
	GROUP job-attributes-tag
	ATTR keyword job-hold-until $until
	FILE $filename
	STATUS client-error-attributes-or-values-not-supported
	EXPECT job-hold-until IN-GROUP unsupported-attributes-tag
	EXPECT !job-id
}
EOF
caps_before=$(ls cap-*.bin 2>/dev/null | wc -l)
for until in indefinite night; do
  check "job-hold-until=$until on PWG raster is refused" \
    app_ipptool "hold-$until.out" -t -d until="$until" -f hold.pwg "$URI" hold.test
done
sleep 1
check "nothing of the refused jobs reached the device" \
  test "$(ls cap-*.bin 2>/dev/null | wc -l)" = "$caps_before"
# A spooled job can be held; its job-state-reasons say why.
cat >hold-jpeg.test <<'EOF'
{
	NAME "Print-Job JPEG with job-hold-until indefinite"
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name mallory
	ATTR mimeMediaType document-format image/jpeg
	GROUP job-attributes-tag
	ATTR keyword job-hold-until indefinite
	FILE $filename
	STATUS successful-ok
	EXPECT job-id
}
{
	NAME "Get-Job-Attributes of the held job"
	OPERATION Get-Job-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR integer job-id $job-id
	ATTR name requesting-user-name mallory
	STATUS successful-ok
	EXPECT job-state WITH-VALUE 4
	EXPECT job-state-reasons WITH-VALUE job-hold-until-specified
}
{
	NAME "Get-Jobs lists the held job with its reason"
	OPERATION Get-Jobs
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name mallory
	ATTR keyword which-jobs not-completed
	ATTR keyword requested-attributes job-id,job-state,job-state-reasons
	STATUS successful-ok
	EXPECT job-state-reasons WITH-VALUE job-hold-until-specified
}
{
	NAME "Cancel-Job of the held job"
	OPERATION Cancel-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR integer job-id $job-id
	ATTR name requesting-user-name mallory
	STATUS successful-ok
}
EOF
check "a held JPEG job is pending-held with job-hold-until-specified" \
  app_ipptool hold-jpeg.out -t -f small.jpg "$URI" hold-jpeg.test
check "server up after the refused holds" app_alive

# --- Create-Job without documents ---------------------------------------------
flood=()
for _ in $(seq 120); do flood+=("$IPP/create-job.test"); done
cat >jobs.test <<'EOF'
{
	NAME "Get-Jobs $which"
	OPERATION Get-Jobs
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR keyword which-jobs $which
	ATTR keyword requested-attributes job-id,job-state,job-state-reasons
	STATUS successful-ok
}
EOF
# After a Create-Job: its document, a second later.
cat >send-in-time.test <<'EOF'
{
	NAME "Send-Document within the time-out"
	OPERATION Send-Document
	DELAY 1
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR integer job-id $job-id
	ATTR name requesting-user-name alice
	ATTR mimeMediaType document-format image/png
	ATTR boolean last-document true
	FILE $filename
	STATUS successful-ok
}
{
	NAME "The job completes"
	OPERATION Get-Job-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR integer job-id $job-id
	STATUS successful-ok
	DELAY 0.5
	EXPECT job-state WITH-VALUE >6 REPEAT-NO-MATCH REPEAT-LIMIT 60
	EXPECT job-state WITH-VALUE 9
}
EOF
# Jobs completed so far (the image jobs, the refused Send-Documents' jobs).
ipptool -tv -d which=completed "$URI" jobs.test >jobs-before.out 2>&1
start=$(date +%s)
if ipptool -t -d u=mallory "$URI" "${flood[@]}" >create-flood.out 2>&1; then
  ok "120 Create-Jobs accepted"
else
  bad "Create-Job flood: $(grep -E 'FAIL|status' create-flood.out | head -3)"
fi
# Each ends within the time-out and the sweep's second.
pending=
for _ in $(seq 40); do
  ipptool -tv -d which=not-completed "$URI" jobs.test >jobs-open.out 2>&1
  pending=$(grep -c 'job-id (integer)' jobs-open.out)
  [ "$pending" -eq 0 ] && break
  sleep 0.5
done
took=$(($(date +%s) - start))
ipptool -tv -d which=completed "$URI" jobs.test >jobs-after.out 2>&1
aborted=$(($(grep -c 'job-state (enum) = aborted' jobs-after.out) - $(grep -c 'job-state (enum) = aborted' jobs-before.out)))
if [ "$pending" -eq 0 ] && [ "$aborted" -ge 120 ]; then
  ok "120 documentless jobs aborted after the time-out (all ended within $took s)"
else
  bad "documentless jobs: $pending still open after $took s, $aborted newly aborted"
fi
if ipptool -t -d u=alice -f small.png "$URI" "$IPP/create-job.test" send-in-time.test >create-send.out 2>&1; then
  ok "a job whose document comes within the time-out prints"
else
  bad "Create-Job + Send-Document: $(grep -E 'FAIL|EXPECTED|GOT' create-send.out | head -4)"
fi

# --- modify with several options ----------------------------------------------
cat >defaults.test <<'EOF'
{
	NAME "Printer defaults"
	OPERATION Get-Printer-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR keyword requested-attributes media-default,print-quality-default,copies-default,media-col-default
	STATUS successful-ok
}
EOF
# name|options|media-default|print-quality-default|copies-default
MODIFY=(
  "media alone|-o media=iso_a5_148x210mm|iso_a5_148x210mm|normal|1"
  "media and quality|-o media=na_letter_8.5x11in -o print-quality=high|na_letter_8.5x11in|high|1"
  "location, media and quality|-o printer-location=Lab -o media=iso_a5_148x210mm -o print-quality=draft|iso_a5_148x210mm|draft|1"
  "quality and colour|-o print-quality=normal -o print-color-mode=monochrome|iso_a5_148x210mm|normal|1"
)
for row in "${MODIFY[@]}"; do
  IFS='|' read -r name opts media quality copies <<<"$row"
  # shellcheck disable=SC2086
  if "$APP" modify -d kvink $opts >"modify-${name// /-}.out" 2>&1; then
    ipptool -tv "$URI" defaults.test >"defaults-${name// /-}.out" 2>&1
    got="$(app_attr "defaults-${name// /-}.out" media-default)|$(app_attr "defaults-${name// /-}.out" print-quality-default)|$(app_attr "defaults-${name// /-}.out" copies-default)"
    if [ "$got" = "$media|$quality|$copies" ]; then
      ok "modify, $name: $got"
    else
      bad "modify, $name: defaults '$got', want '$media|$quality|$copies'"
    fi
  else
    bad "modify $name: $(cat "modify-${name// /-}.out")"
  fi
done

# --- many streamed jobs on three printers at once ------------------------------
# PAPPL refuses a streamed job while the printer prints another one; its
# refusal and its state saving took each other's locks in opposite order,
# and the server hung with an empty state file.
S_PIDS=
for p in sa sb sc; do
  app_listen pid "$p"
  S_PIDS="$S_PIDS $pid"
  "$APP" add -d "$p" -v "socket://127.0.0.1:$(cat "${p}port")" -m korvane-mono-laser >/dev/null 2>&1 ||
    bad "add $p"
done
"$BUILD/tools/kvrastermake" --size A4.Fullbleed --dpi 300 --color sgray --pages 2 -o many.ras &&
  /usr/lib/cups/filter/rastertopwg 1 u t 1 "" many.ras >many.pwg 2>/dev/null || bad "making many.pwg"
clients=()
for i in $(seq 30); do
  p=s$(echo a b c | cut -d' ' -f$((i % 3 + 1)))
  ipptool -T 60 -t -d u=u -d title="many$i" -d format=image/pwg-raster -f many.pwg "$(app_uri "$p")" \
    "$IPP/print-job.test" >"many$i.out" 2>&1 &
  clients+=($!)
done
ended=1
for _ in $(seq 600); do
  ended=1
  for c in "${clients[@]}"; do kill -0 "$c" 2>/dev/null && ended=0; done
  [ "$ended" = 1 ] && break
  sleep 0.1
done
check "30 streamed jobs on 3 printers: every client got its answer within 60 s" test "$ended" = 1
for c in "${clients[@]}"; do kill "$c" 2>/dev/null; done
wait "${clients[@]}" 2>/dev/null
printed=$(grep -L '\[FAIL\]' many*.out | wc -l)
busy=$(grep -l 'server-error-busy' many*.out | wc -l)
check "each was printed or refused as busy ($printed printed, $busy busy)" test $((printed + busy)) = 30
check "server up after the streamed jobs" app_alive
sleep 2
check "the state file still names the printers" grep -q 'Printer.*sc' "$T/state"
kill $S_PIDS 2>/dev/null

# --- the Add Printer page without a daemon (last: it killed the server) ---
code=$(curl -s -o addprinter.html -w '%{http_code}' "http://127.0.0.1:$PORT/addprinter")
sleep 0.5
if [ "$code" = 200 ] && app_alive; then ok "GET /addprinter ($code), server up"; else bad "GET /addprinter: $code, server up: $(app_alive && echo yes || echo no)"; fi
code=$(curl -s -o addprinter-post.html -w '%{http_code}' --data 'printer_name=x&device_uri=&driver_name=' \
  "http://127.0.0.1:$PORT/addprinter")
sleep 0.5
if [ "$code" = 200 ] && app_alive; then ok "refused add-printer POST ($code), server up"; else bad "add-printer POST: $code, server up: $(app_alive && echo yes || echo no)"; fi

# --- shutdown ---------------------------------------------------------------------
start=$(date +%s.%N)
"$APP" shutdown >/dev/null 2>&1
for _ in $(seq 100); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
took=$(echo "$(date +%s.%N) - $start" | bc)
if kill -0 "$SERVER_PID" 2>/dev/null; then
  bad "server still running 10 s after shutdown"
else
  wait "$SERVER_PID"
  rc=$?
  SERVER_PID=
  if [ "$rc" -eq 0 ]; then ok "shutdown in $took s"; else bad "server exit status $rc after shutdown"; fi
fi
finish
