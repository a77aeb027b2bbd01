#!/bin/bash
# The printer application end to end: a private server on 127.0.0.1, printers
# added with the command line on socket devices whose listener keeps what
# each job sends, the attributes the drivers announce checked against their
# PPDs, PWG raster, PNG and JPEG jobs decoded back to their pixels, the same
# pages through the filter and through the application compared byte for
# byte, and CUPS's IPP Everywhere test run against it.
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
# Its own network: the application asks udp 161 of its socket devices on
# 127.0.0.1, where another test's (or the machine's) agent must not answer.
app_begin app_print "$@"
app_need ipptool python3 pngtopnm /usr/lib/cups/filter/rastertopwg
SLOW_PID=
APP_PID_VARS=SLOW_PID

# The device: accepts connections and keeps each one's data in cap-N.bin,
# which appears once the connection has closed; and a slow one (1 MB/s)
# whose files are slowport and slowcap-N.bin.
app_listen LISTEN_PID
app_listen SLOW_PID slow 1000000
DEVPORT=$(cat port)
SLOWPORT=$(cat slowport)

# The status channel writes PJL status blocks around a job; the filter
# unwatched writes none. Strips them from the start and the end.
cat >strip.py <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read()
block = re.compile(rb"\x1b%-12345X@PJL\n(?:@PJL (?:USTATUS|INFO|DINQUIRE|INQUIRE)[^\n]*\n)+\x1b%-12345X")
while (m := block.match(data)):
    data = data[m.end():]
while True:
    last = None
    for last in block.finditer(data):
        pass
    if not last or last.end() != len(data):
        break
    data = data[:last.start()]
open(sys.argv[2], "wb").write(data)
EOF

# --- drivers -----------------------------------------------------------------
"$APP" drivers >drivers.txt 2>drivers.err
expected=$(cd "$SOURCE/ppd" && ls *.ppd | sed 's/\.ppd$//' | sort | tr '\n' ' ')
got=$(awk '{print $1}' drivers.txt | sort | tr '\n' ' ')
if [ "$got" = "$expected" ]; then ok "one driver per PPD: $got"; else bad "drivers: got '$got', want '$expected'"; fi

# --- server --------------------------------------------------------------------
# Up once both the domain socket and the TCP port take connections.
app_start_server -o listen-hostname=127.0.0.1
check "server answers on its domain socket" "$APP" printers

# Printers: name, driver.
PRINTERS=(
  "kvink korvane-color-ink"
  "kvmono korvane-mono-laser"
  "kvfax korvane-mfp-fax"
  "kva3 korvane-mfp-fax-a3"
)
for row in "${PRINTERS[@]}"; do
  set -- $row
  if "$APP" add -d "$1" -v "socket://127.0.0.1:$DEVPORT" -m "$2" >add.out 2>&1; then
    ok "add $1 ($2)"
  else
    bad "add $1 ($2): $(cat add.out)"
  fi
done
# A slow device (1 MB/s), so that a job is still running when it is
# cancelled.
check "add kvslow (korvane-color-ink on a slow device)" \
  "$APP" add -d kvslow -v "socket://127.0.0.1:$SLOWPORT" -m korvane-color-ink

# --- attributes against the PPD -----------------------------------------------
# PWG names of the page sizes the PPDs use (PWG 5101.1).
declare -A PWG=(
  [A4]=iso_a4_210x297mm [A5]=iso_a5_148x210mm [A6]=iso_a6_105x148mm [A3]=iso_a3_297x420mm
  [Letter]=na_letter_8.5x11in [Legal]=na_legal_8.5x14in [Executive]=na_executive_7.25x10.5in
  [EnvDL]=iso_dl_110x220mm [EnvC5]=iso_c5_162x229mm [Env10]=na_number-10_4.125x9.5in
  [EnvMonarch]=na_monarch_3.875x7.5in [Postcard]=jpn_hagaki_100x148mm [4x6]=na_index-4x6_4x6in
  [5x7]=na_5x7_5x7in [5x8]=na_index-5x8_5x8in [3.5x5]=oe_photo-l_3.5x5in
  [195x270mm]=om_195x270mm_195x270mm [Folio]=om_folio_210x330mm
  [B4]=jis_b4_257x364mm [KvA3]=iso_a3_297x420mm
)
# The supplies of a model whose device does not tell them (ink or toner by
# its family, four colours or black).
declare -A SUPPLIES=(
  [korvane-color-ink]="Black Ink,Cyan Ink,Magenta Ink,Yellow Ink"
  [korvane-mono-laser]="Black Toner"
  [korvane-mfp-fax]="Black Toner"
  [korvane-mfp-fax-a3]="Black Ink,Cyan Ink,Magenta Ink,Yellow Ink"
)
# PWG media types of the KVMediaType choices.
declare -A MTYPE=([Plain]=stationery [Glossy]=photographic-glossy [Inkjet]=stationery-inkjet)

# The sorted comma list of a value.
sorted() { tr ',' '\n' | sort -u | tr '\n' ',' | sed 's/,$//'; }
# The sizes of a comma list of PWG media names (their last part, WxHunit):
# the names of sizes such as 195x270mm come from libcups's table, which
# differs between its versions (om_195x270mm_195x270mm, om_16k_195x270mm).
sizes() { tr ',' '\n' | sed 's/.*_//' | sort -u | tr '\n' ',' | sed 's/,$//'; }

for row in "${PRINTERS[@]}"; do
  set -- $row
  name=$1 ppd=$SOURCE/ppd/$2.ppd
  out=attrs-$name.txt
  if ipptool -tv "$(app_uri "$name")" "$IPP/printer-attributes.test" >"$out" 2>&1; then
    ok "$name: common attributes"
  else
    bad "$name: common attributes: $(grep -E 'EXPECTED|GOT' "$out" | head -5)"
  fi
  want=$(grep '^\*PageSize ' "$ppd" | sed 's/^\*PageSize \([^/:]*\).*/\1/; s/\.Fullbleed$//' |
    while read -r s; do echo "${PWG[$s]:-unknown-$s}"; done | sort -u | tr '\n' ',' | sed 's/,$//')
  got=$(app_attr "$out" media-supported | sorted)
  if [ "$(echo "$got" | sizes)" = "$(echo "$want" | sizes)" ]; then
    ok "$name: media-supported = PPD sizes"
  else
    bad "$name: media-supported '$got', PPD '$want'"
  fi
  # One margin for all sizes: the default size's, in hundredths of mm.
  def=$(sed -n 's/^\*DefaultPageSize: *//p' "$ppd")
  want=$(sed -n "s/^\*ImageableArea $def[/:][^\"]*\"\([0-9.]*\) .*/\1/p" "$ppd" |
    awk '{printf "%d", $1 * 2540 / 72 + 0.5}')
  grep -q '^\*PageSize [^/:]*\.Fullbleed' "$ppd" && want=0,$want
  got=$(app_attr "$out" media-left-margin-supported | sorted)
  if [ "$got" = "$want" ]; then ok "$name: margins $got"; else bad "$name: margins '$got', want '$want'"; fi
  want=$(grep '^\*KVMediaType ' "$ppd" | sed 's/^\*KVMediaType \([^/:]*\).*/\1/' |
    while read -r c; do echo "${MTYPE[$c]}"; done | sort -u | tr '\n' ',' | sed 's/,$//')
  [ -n "$want" ] || want=stationery
  got=$(app_attr "$out" media-type-supported | sorted)
  if [ "$got" = "$want" ]; then ok "$name: media types $got"; else bad "$name: media types '$got', PPD '$want'"; fi
  if grep -q '^\*DefaultColorSpace:.*Gray' "$ppd"; then want=monochrome; else want=auto,color,monochrome; fi
  got=$(app_attr "$out" print-color-mode-supported | sorted)
  if [ "$got" = "$want" ]; then ok "$name: colour modes $got"; else bad "$name: colour modes '$got', want '$want'"; fi
  def=$(sed -n 's/^\*DefaultKVMonoColor: *//p' "$ppd")
  [ "$def" = Mono ] && want=monochrome || want=color
  got=$(app_attr "$out" print-color-mode-default)
  if [ "$got" = "$want" ]; then ok "$name: colour default $got"; else bad "$name: colour default '$got', want '$want'"; fi
  # The device always gets DUPLEX=OFF, whatever the PPD's Duplex option.
  want=one-sided
  got=$(app_attr "$out" sides-supported | sorted)
  if [ "$got" = "$want" ]; then ok "$name: sides $got"; else bad "$name: sides '$got', want '$want'"; fi
  case $(sed -n 's/^\*DefaultKVResolution: *//p' "$ppd") in
  Draft) want=draft ;; Fine) want=high ;; *) want=normal ;;
  esac
  got=$(app_attr "$out" print-quality-default)
  if [ "$got" = "$want" ]; then ok "$name: quality default $got"; else bad "$name: quality default '$got', want '$want'"; fi
  # Darkness levels: the steps of the PPD's density range.
  want=$(sed -n 's/^\*ParamCustomKVDensityAdjustment Density[^:]*: *[0-9]* int \(-*[0-9]*\) \(-*[0-9]*\).*/\1 \2/p' "$ppd" |
    awk '{print $2 - $1 + 1}')
  got=$(app_attr "$out" printer-darkness-supported)
  if [ "$got" = "$want" ]; then ok "$name: darkness levels '${got}'"; else bad "$name: darkness levels '$got', want '$want'"; fi
  # The devices have no agent here: the model's supplies, levels unknown.
  want=${SUPPLIES[$2]}
  got=$(app_attr "$out" printer-supply-description)
  if [ "$got" = "$want" ]; then ok "$name: supplies '$got'"; else bad "$name: supplies '$got', want '$want'"; fi
  got=$(app_attr "$out" printer-supply | grep -o 'level=[^;]*' | sort -u | paste -sd, -)
  check "$name: ... with unknown levels: $got" test "$got" = level=-1
done

# --- jobs ------------------------------------------------------------------------
ncap=0
# submit PRINTER FILE FORMAT TITLE [VAR=VALUE...]: prints FILE and leaves its
# capture, without the status blocks, in job-TITLE.bin. Options given make it
# use the options file.
submit() {
  local printer=$1 file=$2 format=$3 title=$4
  shift 4
  local test=$IPP/print-job.test vars=()
  if [ $# -gt 0 ]; then
    test=$IPP/print-job-options.test
    for v in "$@"; do vars+=(-d "$v"); done
  fi
  ncap=$((ncap + 1))
  if ! app_ipptool "ipp-$title.out" -t -d u=alice -d title="$title" -d format="$format" "${vars[@]}" \
    -f "$file" "$(app_uri "$printer")" "$test"; then
    bad "$title: job did not complete: $(grep -E 'EXPECTED|GOT|state' "ipp-$title.out" | head -3)"
    app_waitcap "$ncap"
    return 1
  fi
  if ! app_waitcap "$ncap"; then
    bad "$title: the device got no connection"
    return 1
  fi
  python3 strip.py "cap-$ncap.bin" "job-$title.bin"
}

# pwg RASTER OUT: CUPS raster to PWG raster, as CUPS's filter makes it.
pwg() { /usr/lib/cups/filter/rastertopwg 1 alice t 1 "" "$1" >"$2" 2>/dev/null; }
# filter PPD OPTIONS RASTER OUT: the filter's device data, unwatched.
filterjob() {
  env -u DEVICE_URI PPD="$SOURCE/ppd/$1.ppd" "$FILTER" 1 alice "$5" 1 "$2" "$3" >"$4" 2>"$4.err"
}

# Pixels exactly: a PWG raster of a known image comes back from the device
# data as that image.
python3 - <<'EOF'
import random
random.seed(7)
w, h = 240, 160
rows = []
for y in range(h):
    for x in range(w):
        if y < 40:
            rows.append(bytes([x, y * 6, 255 - x]))  # gradient
        elif y < 80:
            rows.append(bytes([(x // 8 % 2) * 255] * 3))  # stripes (runs)
        else:
            rows.append(bytes(random.randrange(256) for _ in range(3)))  # literals
open("in.ppm", "wb").write(b"P6\n%d %d\n255\n" % (w, h) + b"".join(rows))
EOF
"$MAKE" --image in.ppm --dpi 300 -o in.ras
pwg in.ras in.pwg
if submit kvink in.pwg image/pwg-raster pixels; then
  "$INSPECT" --png out job-pixels.bin >inspect-pixels.txt 2>&1 &&
    pngtopnm out-1.png >out.ppm 2>/dev/null
  if cmp -s in.ppm out.ppm; then
    ok "pixels: the device data decodes to the submitted PWG raster"
  else
    bad "pixels: decoded page differs from the input ($(head -3 inspect-pixels.txt | tr '\n' ' '))"
  fi
fi

# A job cancelled during its page: the device gets what the filter's cancel
# sends, the prologue and whole records, 16384 zero bytes and the epilogue;
# and the next job still prints (the job lock was given back).
# A page of noise (26 MB of device data), far more than the connection's
# buffers hold, on the slow device: half a minute unless the cancel acts.
"$MAKE" --size A4.Fullbleed --dpi 300 --color srgb --content noise -o noise.ras
pwg noise.ras noise.pwg
ipptool -t -d u=alice -d title=cancelled -d format=image/pwg-raster -f noise.pwg "$(app_uri kvslow)" \
  "$IPP/print-job.test" >ipp-cancelled.out 2>&1 &
bgjob=$!
# Cancelled once the device has its first bytes: the page is under way.
for _ in $(seq 100); do
  [ "$(stat -c %s slowcap-1.tmp 2>/dev/null || echo 0)" -gt 4096 ] && break
  sleep 0.1
done
if ipptool -t -d u=alice "$(app_uri kvslow)" "$IPP/cancel-job.test" >ipp-cancel.out 2>&1 &&
  ! grep -q '\[FAIL\]' ipp-cancel.out; then
  ok "cancel: the job ends cancelled"
else
  bad "cancel: $(grep -E 'FAIL|EXPECTED|GOT' ipp-cancel.out | head -3)"
fi
wait "$bgjob"
if app_waitcap 1 slow; then
  python3 strip.py slowcap-1.bin job-cancelled.bin
  if python3 - job-cancelled.bin <<'EOF2'
import sys
d = open(sys.argv[1], "rb").read()
end = b'\x1b%-12345X@PJL\n@PJL EOJ NAME="cancelled"\n\x1b%-12345X'
sys.exit(0 if d.startswith(b'\x1b%-12345X@PJL\n@PJL JOB NAME="cancelled"')
          and d.endswith(bytes(16384) + end) else 1)
EOF2
  then
    ok "cancel: device got $(stat -c %s job-cancelled.bin) bytes of job data, as the filter's cancel sends"
    check "cancel: only whole records come before the cancel bytes ($(python3 "$SOURCE/tests/torture/cutcheck.py" print job-cancelled.bin cancelled 2>&1 | head -1))" \
      python3 "$SOURCE/tests/torture/cutcheck.py" print job-cancelled.bin cancelled
    check "cancel: acted within the page (less than the page's 26 MB went out)" \
      [ "$(stat -c %s job-cancelled.bin)" -lt 20000000 ]
  else
    bad "cancel: unexpected device data ($(stat -c %s job-cancelled.bin) bytes)"
  fi
else
  bad "cancel: the device got no connection"
fi

# The same pages through the filter and through the application.
# name | printer | driver | raster maker options | filter's page size name |
# filter options | application job attributes (none: the printer's defaults)
A4=(mw=21000 ml=29700)
CASES=(
  "colour-defaults|kvink|korvane-color-ink|--size A4.Fullbleed --color srgb|A4||"
  "colour-as-mono-high-glossy-dark|kvink|korvane-color-ink|--size A4.Fullbleed --color srgb|A4|KVMonoColor=Mono KVResolution=Fine KVMediaType=Glossy com.korvane.print.PrintSettings.densitymode=3|color=monochrome quality=5 sides=one-sided darkness=50 mtype=photographic-glossy margin=318 ${A4[*]}"
  "borderless-draft-lightest|kvink|korvane-color-ink|--size A4.Fullbleed --color srgb|A4.Fullbleed|KVMonoColor=FullColor KVResolution=Draft KVMediaType=Plain com.korvane.print.PrintSettings.densitymode=-6|color=color quality=3 sides=one-sided darkness=-100 mtype=stationery margin=0 ${A4[*]}"
  "postcard-is-thick|kvink|korvane-color-ink|--size Postcard.Fullbleed --color srgb|Postcard|KVMonoColor=FullColor KVResolution=Normal KVMediaType=Inkjet com.korvane.print.PrintSettings.densitymode=0 media=Postcard|color=color quality=4 sides=one-sided darkness=0 mtype=stationery-inkjet margin=318 mw=10000 ml=14800"
  "one-sided-1200dpi|kvink|korvane-color-ink|--size 3.5x5.Fullbleed --dpi 1200 --color srgb --content text|3.5x5|KVMonoColor=FullColor KVResolution=Normal KVMediaType=Plain com.korvane.print.PrintSettings.densitymode=0|color=color quality=4 sides=one-sided darkness=0 mtype=stationery margin=318 mw=8890 ml=12700"
  "mono-laser-gray|kvmono|korvane-mono-laser|--size Letter.Fullbleed --color sgray|Letter||"
  "fax-model-prints|kvfax|korvane-mfp-fax|--size A4.Fullbleed --color sgray|A4||"
)
for row in "${CASES[@]}"; do
  IFS='|' read -r name printer driver makeopts sizename filteropts appopts <<<"$row"
  # shellcheck disable=SC2086
  "$MAKE" $makeopts --size-name "$sizename" -o "f-$name.ras"
  # shellcheck disable=SC2086
  "$MAKE" $makeopts -o "a-$name.ras"
  pwg "a-$name.ras" "a-$name.pwg"
  filterjob "$driver" "$filteropts" "f-$name.ras" "filter-$name.bin" "$name"
  # shellcheck disable=SC2086
  submit "$printer" "a-$name.pwg" image/pwg-raster "$name" $appopts || continue
  imp=$(app_attr "ipp-$name.out" job-impressions-completed)
  if [ "$imp" = 1 ]; then ok "$name: job-impressions-completed = 1"
  else bad "$name: job-impressions-completed = ${imp:-none}, not 1"; fi
  if cmp -s "filter-$name.bin" "job-$name.bin"; then
    ok "$name: application and filter send the same $(stat -c %s "job-$name.bin") bytes"
  else
    bad "$name: device data differs from the filter's: $(cmp "filter-$name.bin" "job-$name.bin" 2>&1 | head -1)"
    diff <("$INSPECT" "filter-$name.bin" 2>&1 | head -30) <("$INSPECT" "job-$name.bin" 2>&1 | head -30) | head -10
  fi
done
grep -q 'SET MEDIATYPE=THICK' job-postcard-is-thick.bin 2>/dev/null &&
  ok "postcard: THICK media line" || bad "postcard: no THICK line"

# Images: PAPPL places them on the page; the page must hold the image's
# colour, and white around it. 4x6 in, draft quality: images are rendered at
# the printer's first resolution for draft (600 dpi), at its
# printer-resolution-default (600 dpi, the PPD's) for normal.
python3 - <<'EOF'
import struct, zlib
w, h = 120, 80
raw = b"".join(b"\0" + bytes([200, 30, 40]) * w for _ in range(h))
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open("red.png", "wb").write(png)
EOF
pngtopnm red.png | pnmtojpeg -quality 95 >red.jpg 2>/dev/null
cat >colour.py <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
parts = data.split(b"\n", 3)
w, h = map(int, parts[1].split())
px = parts[3]
red = sum(1 for i in range(0, len(px), 3) if px[i] > 170 and px[i + 1] < 70 and px[i + 2] < 80)
corner = px[0:3]
print(w, h, red, corner == b"\xff\xff\xff")
EOF
for img in red.png:image/png red.jpg:image/jpeg; do
  file=${img%%:*} format=${img#*:}
  [ -s "$file" ] || { bad "$file could not be made"; continue; }
  submit kvink "$file" "$format" "image-${file#red.}" color=color quality=3 sides=one-sided \
    darkness=0 mtype=stationery margin=318 mw=10160 ml=15240 || continue
  if "$INSPECT" --png "img-${file#red.}" "job-image-${file#red.}.bin" >"inspect-${file#red.}.txt" 2>&1 &&
    pngtopnm "img-${file#red.}-1.png" >"img-${file#red.}.ppm" 2>/dev/null; then
    read -r w h red white < <(python3 colour.py "img-${file#red.}.ppm")
    if [ "$red" -gt 1000 ] && [ "$white" = True ]; then
      ok "$format: one page ${w}x${h}, $red pixels of the image's red, white corner"
    else
      bad "$format: page ${w}x${h} has $red red pixels, white corner: $white"
    fi
  else
    bad "$format: the device data does not decode: $(head -3 "inspect-${file#red.}.txt")"
  fi
  # One page, counted once: PAPPL counts it, and the filter's page line too.
  imp=$(app_attr "ipp-image-${file#red.}.out" job-impressions-completed)
  if [ "$imp" = 1 ]; then ok "$format: job-impressions-completed = 1"
  else bad "$format: job-impressions-completed = ${imp:-none}, not 1"; fi
done

# The test page from the printer's web page: the command filter's self-test
# page, printed as a job.
if command -v curl >/dev/null; then
  web=http://127.0.0.1:$PORT/kvmono/
  curl -s -c cookies -b cookies "$web" >web.html
  session=$(sed -n 's/.*name="session" value="\([0-9a-f]*\)".*/\1/p' web.html | head -1)
  ncap=$((ncap + 1))
  curl -s -c cookies -b cookies --data "session=$session&action=print-test-page" "$web" >web-post.html
  if grep -q 'Test page printed' web-post.html && app_waitcap "$ncap"; then
    python3 strip.py "cap-$ncap.bin" job-testpage.bin
    "$INSPECT" --png testpage job-testpage.bin >inspect-testpage.txt 2>&1
    pngtopnm testpage-1.png 2>/dev/null | ppmtopgm 2>/dev/null | pgmhist 2>/dev/null | awk '$1 < 64 {n += $2} END {print n + 0}' >dark.txt
    if grep -q '@PJL JOB NAME="Test Page"' inspect-testpage.txt && grep -qx 'pages: 1' inspect-testpage.txt &&
      [ "$(cat dark.txt)" -gt 10000 ]; then
      ok "test page: one page with $(cat dark.txt) dark pixels"
    else
      bad "test page: $(grep -E 'NAME|pages|kvinspect' inspect-testpage.txt | tr '\n' ' ') dark pixels $(cat dark.txt)"
    fi
  else
    bad "test page: not printed ($(grep -o 'class="banner">[^<]*' web-post.html))"
  fi
else
  echo "SKIP: curl is missing: no test page from the web page"
fi

# --- IPP Everywhere ----------------------------------------------------------------
# On a printer whose device takes data and answers nothing, so that no job
# waits for a status channel. PAPPL 1.3 fails some items by itself; these
# must pass.
MUST_PASS=(
  "RFC 8011 section 4.1.1: Bad request-id value 0"
  "RFC 8011 section 4.1.4: No Operation Attributes"
  "RFC 8011 section 4.1.8: Unsupported IPP version 0.0"
  "RFC 8011 section 4.2: No printer-uri operation attribute"
  "RFC 8011 section 4.2.1: Print-Job Operation"
  "RFC 8011 section 4.2.3: Validate-Job Operation"
  "RFC 8011 section 4.2.6: Get-Jobs Operation (default)"
  "Get-Job-Attributes Until Job Complete"
  "RFC 8011 section 4.3.3: Cancel-Job Operation (pending/processing job"
  "RFC 8011 section 4.3.4: Get-Job-Attributes Operation"
  "RFC 8011 section 4.2.4: Create-Job Operation"
  "RFC 8011 section 4.3.1: Send-Document Operation"
  "PWG 5100.12 section 6.2 - Required Printer Description Attributes"
  "PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes"
)
EVERYWHERE=/usr/share/cups/ipptool/ipp-everywhere.test
if [ -f "$EVERYWHERE" ]; then
  "$APP" add -d kvnull -v "socket://127.0.0.1:$DEVPORT" -m korvane-color-ink >/dev/null 2>&1
  (cd "$(dirname "$EVERYWHERE")" && ipptool -tI -T 20 -f "$T/in.pwg" "$(app_uri kvnull)" "$EVERYWHERE") \
    >everywhere.txt 2>&1
  echo "ipp-everywhere.test: $(grep -c '\[PASS\]' everywhere.txt) passed," \
    "$(grep -c '\[FAIL\]' everywhere.txt) failed, $(grep -c '\[SKIP\]' everywhere.txt) skipped"
  grep -E '\[FAIL\]' everywhere.txt | sed 's/^ */  failed: /'
  for item in "${MUST_PASS[@]}"; do
    if grep -F "$item" everywhere.txt | grep -q '\[PASS\]'; then
      ok "ipp-everywhere: $item"
    else
      bad "ipp-everywhere: $item: $(grep -F "$item" everywhere.txt | head -1)"
    fi
  done
else
  echo "SKIP: $EVERYWHERE is missing (cups-ipp-utils)"
fi

kill -0 "$SERVER_PID" 2>/dev/null && ok "server still running" || bad "server died: $(tail -3 server.out)"
finish
