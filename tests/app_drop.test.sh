#!/bin/bash
# The printer application when its device drops the connection in the middle
# of a job: the job is aborted, the server keeps answering, and the next job
# on the same printer prints. Drops during the first page and a later page,
# of a streamed PWG raster job and of an image job (PAPPL ends an image job
# a second time when ending it fails).
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
app_begin app_drop "$@"
app_need ipptool python3 pnmtojpeg /usr/lib/cups/filter/rastertopwg
# The device has no SNMP agent. The drops after the last page land while
# the filter waits for its status answers: each question waits its whole
# time here, instead of the agent being remembered as silent.
export KV_SNMP_SILENT_RECHECK=0

# The device: it answers PJL status inquiries (ready), so that the
# application watches it and waits for its report after each page. At each
# connection it reads the file "limit": "bytes N" drops the connection (a
# reset, with data still unread) once N bytes came, "idle N" once N bytes
# came and then nothing for a moment (the page is out: the application is
# reading the device's report), "bytes 0" keeps everything. Each
# connection's data ends up in cap-N.bin. A small receive buffer keeps the
# sender close behind what was read, so that a drop lands where the test
# puts it.
cat >device.py <<'EOF'
import os, select, socket, struct
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.bind(("127.0.0.1", 0))
s.listen(8)
with open("port.tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename("port.tmp", "port")
READY = b"@PJL INFO STATUS\r\nCODE=10001\r\nDISPLAY=\"Ready\"\r\nONLINE=TRUE\r\n\f"
n = 0
while True:
    c, _ = s.accept()
    n += 1
    try:
        mode, limit = open("limit").read().split()
        limit = int(limit)
    except (OSError, ValueError):
        mode, limit = "bytes", 0
    got, tail, drop = 0, b"", False
    with open("cap-%d.tmp" % n, "wb") as f:
        while True:
            ready, _, _ = select.select([c], [], [], 0.03)
            if not ready:
                if mode == "idle" and got >= limit:
                    drop = True
                    break
                continue
            d = c.recv(65536)
            if not d:
                break
            f.write(d)
            got += len(d)
            tail += d
            while b"@PJL INFO STATUS" in tail:
                tail = tail[tail.index(b"@PJL INFO STATUS") + 16:]
                c.sendall(READY)
            tail = tail[-16:]
            if mode == "bytes" and limit and got >= limit:
                drop = True
                break
    if drop:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    os.rename("cap-%d.tmp" % n, "cap-%d.bin" % n)
EOF
app_run_device LISTEN_PID port python3 device.py
DEVPORT=$(cat port)

app_start_server -o listen-hostname=127.0.0.1
check "add kvink on the dropping device" \
  "$APP" add -d kvink -v "socket://127.0.0.1:$DEVPORT" -m korvane-color-ink
URI=$(app_uri kvink)

ncap=0
# job TITLE FILE FORMAT COPIES LIMIT WANT: prints with the device dropping
# as LIMIT says (see the device); the job must end in state WANT (8
# aborted, 9 completed) and the printer answer after it.
job() {
  echo "$5" >limit
  ncap=$((ncap + 1))
  timeout 120 ipptool -t -d u=alice -d title="$1" -d format="$3" -d copies="$4" -d state="$6" -f "$2" \
    "$URI" "$IPP/print-job-copies.test" >"ipp-$1.out" 2>&1 && ! grep -q '\[FAIL\]' "ipp-$1.out"
}

# Two pages of noise (about 26 MB of device data each) as PWG raster; a
# large noise image, which PAPPL scales onto the page.
"$MAKE" --size A4.Fullbleed --dpi 300 --color srgb --content noise --pages 2 -o noise.ras
/usr/lib/cups/filter/rastertopwg 1 alice t 1 "" noise.ras >noise.pwg 2>/dev/null
python3 -c '
import os
w, h = 1600, 2400
open("noise.ppm", "wb").write(b"P6\n%d %d\n255\n" % (w, h) + os.urandom(w * h * 3))'
pnmtojpeg -quality 100 noise.ppm >noise.jpg 2>/dev/null
[ -s noise.pwg ] && [ -s noise.jpg ] || { bad "test documents could not be made"; finish; exit; }

# One page of the image, whole: its size sets where the image cases drop.
if job image-whole noise.jpg image/jpeg 1 "bytes 0" 9 && app_waitcap "$ncap"; then
  IMG=$(stat -c %s "cap-$ncap.bin")
  ok "image job prints whole ($IMG bytes)"
else
  bad "image job did not print: $(grep -E 'EXPECTED|GOT' ipp-image-whole.out | head -3)"
  IMG=20000000
fi

# name | file | format | copies | when the device drops
CASES=(
  "pwg-first-page|noise.pwg|image/pwg-raster|1|bytes 2000000"
  "pwg-second-page|noise.pwg|image/pwg-raster|1|bytes 34000000"
  "pwg-after-last-page|noise.pwg|image/pwg-raster|1|idle 44000000"
  "image-first-page|noise.jpg|image/jpeg|1|bytes $((IMG / 4))"
  "image-second-page|noise.jpg|image/jpeg|2|bytes $((IMG + IMG / 2))"
  "image-after-last-page|noise.jpg|image/jpeg|1|idle $((IMG - 8000000))"
)
for row in "${CASES[@]}"; do
  IFS='|' read -r name file format copies limit <<<"$row"
  if job "drop-$name" "$file" "$format" "$copies" "$limit" 8; then
    ok "$name: the job is aborted when the device drops ($limit), the server answers"
  else
    bad "$name: $(grep -E 'EXPECTED|GOT|FAIL' "ipp-drop-$name.out" | head -3)"
  fi
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    wait "$SERVER_PID"
    bad "$name: the server is gone (exit status $?)"
    finish
    exit
  fi
  app_waitcap "$ncap"
  # The next job on the same printer prints, and whole.
  if job "after-$name" noise.jpg image/jpeg 1 "bytes 0" 9 && app_waitcap "$ncap" &&
    "$INSPECT" "cap-$ncap.bin" >"inspect-after-$name.txt" 2>&1 &&
    grep -q "@PJL JOB NAME=\"after-$name\"" "inspect-after-$name.txt" &&
    grep -qx 'pages: 1' "inspect-after-$name.txt"; then
    ok "$name: the next job prints its page ($(stat -c %s "cap-$ncap.bin") bytes)"
  else
    bad "$name: the next job: $(grep -E 'EXPECTED|GOT|FAIL' "ipp-after-$name.out" | head -2) $(grep -E 'kvinspect|pages' "inspect-after-$name.txt" 2>/dev/null | head -2)"
  fi
done
finish
