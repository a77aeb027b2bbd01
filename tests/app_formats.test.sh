#!/bin/bash
# Raster pages of types the printers do not announce: a one-bit PWG page
# (PWG types announced: sgray_8, and srgb_8 on colour models) printed as
# garbage and completed. A page of a type that
# pwg-raster-document-type-supported or urf-supported does not name must
# end the job aborted with document-format-error, for PWG and Apple raster;
# the announced ones (8-bit gray and sRGB) and an RGB JPEG still print.
# Usage: bash tests/app_formats.test.sh BUILD_DIR SOURCE_DIR   (KEEP=1 keeps $T)
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
app_begin app_formats "$@"
app_need ipptool python3 pnmtojpeg /usr/lib/cups/filter/rastertopwg

app_listen LISTEN_PID
app_start_server -o listen-hostname=127.0.0.1 || { bad "server start: $(tail -3 server.out)"; finish; exit; }
for p in mono:korvane-mono-laser color:korvane-color-ink; do
  "$APP" add -d "${p%%:*}" -v "socket://127.0.0.1:$(cat port)" -m "${p#*:}" >add.out 2>&1 ||
    bad "add ${p%%:*}: $(cat add.out)"
done

# What the printers announce: the cases below rest on it.
for p in mono color; do
  ipptool -tv "$(app_uri $p)" "$IPP/printer-attributes.test" >"attrs-$p.out" 2>&1
done
check "mono announces sgray_8 only, at 600 dpi" \
  test "$(app_attr attrs-mono.out pwg-raster-document-type-supported) $(app_attr attrs-mono.out pwg-raster-document-resolution-supported)" = "sgray_8 600dpi"
check "color announces 600 and 1200 dpi: $(app_attr attrs-color.out pwg-raster-document-resolution-supported)" \
  test "$(app_attr attrs-color.out pwg-raster-document-resolution-supported)" = "600dpi,1200dpi"
check "color announces Apple raster at RS600-1200" grep -q 'urf-supported .*RS600-1200' attrs-color.out

# pwg NAME ARGS...: NAME.pwg, an A6 page of kvrastermake ARGS.
pwg() {
  local name=$1
  shift
  "$MAKE" --size A6.Fullbleed --content noise "$@" -o "$name.ras" >/dev/null 2>&1 &&
    /usr/lib/cups/filter/rastertopwg 1 alice t 1 "" "$name.ras" >"$name.pwg" 2>/dev/null
}
# urf NAME BPP CSPACE DPI: NAME.urf, an Apple raster A6 page of grey noise
# (colour space 0 sGray, 1 sRGB, 4 device gray).
urf() {
  python3 - "$@" <<'EOF2'
import random, struct, sys
name, bpp, cspace, dpi = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
random.seed(5)
w, h = 1240 * dpi // 300, 1748 * dpi // 300
px = bpp // 8
out = bytearray(b"UNIRAST\0" + struct.pack(">I", 1))
out += bytes([bpp, cspace, 1, 4, 0, 0]) + bytes(6) + struct.pack(">III", w, h, dpi) + bytes(8)
for y in range(h):
    out.append(0)  # the line once
    x = 0
    while x < w:
        n = min(128, w - x)
        out.append(n - 1)  # n times the pixel that follows
        out += bytes([random.randrange(256)]) * px
        x += n
open(name + ".urf", "wb").write(out)
EOF2
}
pwg gray600 --dpi 600 --color sgray
pwg srgb600 --dpi 600 --color srgb
pwg srgb1200 --dpi 1200 --color srgb
pwg gray1bit --dpi 600 --color sgray --bits 1
pwg black1bit --dpi 600 --color k --bits 1
urf w8-600 8 0 600
urf srgb-1200 24 1 1200
urf devw8-600 8 4 600
python3 -c 'import sys; w, h = 620, 874; sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (w, h) + bytes(range(256)) * (w * h * 3 // 256) + bytes(w * h * 3 % 256))' |
  pnmtojpeg -quality 90 >rgb.jpg 2>/dev/null
for f in gray600.pwg srgb600.pwg srgb1200.pwg gray1bit.pwg black1bit.pwg \
  w8-600.urf srgb-1200.urf devw8-600.urf rgb.jpg; do
  check "page made: $f" test -s "$f"
done

# name | printer | file | format | ends with (job-state job-state-reasons)
CASES=(
  "8-bit gray PWG at 600 dpi prints|mono|gray600.pwg|image/pwg-raster|9 job-completed-successfully"
  "sRGB PWG at 600 dpi prints|color|srgb600.pwg|image/pwg-raster|9 job-completed-successfully"
  "sRGB PWG at 1200 dpi prints|color|srgb1200.pwg|image/pwg-raster|9 job-completed-successfully"
  "Apple raster W8 at 600 dpi prints|mono|w8-600.urf|image/urf|9 job-completed-successfully"
  "Apple raster SRGB24 at 1200 dpi prints|color|srgb-1200.urf|image/urf|9 job-completed-successfully"
  "an RGB JPEG prints|color|rgb.jpg|image/jpeg|9 job-completed-successfully"
  "a one-bit sgray PWG page is refused|mono|gray1bit.pwg|image/pwg-raster|8 document-format-error"
  "a one-bit black PWG page is refused|color|black1bit.pwg|image/pwg-raster|8 document-format-error"
  "Apple raster DEVW8 (not announced) is refused|mono|devw8-600.urf|image/urf|8 document-format-error"
)
for row in "${CASES[@]}"; do
  IFS='|' read -r name printer file format end <<<"$row"
  out="job-${file%.*}.out"
  check "$name" app_ipptool "$out" -T 60 -t -d u=alice -d title="$file" -d format="$format" \
    -d state="${end%% *}" -d reason="${end#* }" -f "$file" "$(app_uri "$printer")" \
    "$IPP/print-job.test" "$IPP/job-reason.test"
  grep -q '\[FAIL\]' "$out" && sed -n 's/^ *\(job-state-reasons\|job-state-message\) .*= /    /p' "$out"
done
check "the server still runs" app_alive
finish
