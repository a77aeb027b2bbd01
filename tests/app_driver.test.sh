#!/bin/bash
# What the printer application's drivers announce against what the device
# gets: sides, supplies, icons, the printer's darkness settings and its
# default resolution, on an ink and a mono laser printer whose socket device keeps
# every job's data.
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
# The application asks udp 161 of its socket devices on 127.0.0.1.
app_begin app_driver "$@"
app_need ipptool python3 curl pnmtojpeg pngtopnm /usr/lib/cups/filter/rastertopwg

# The device: each connection's data in cap-N.bin once it has closed.
app_listen LISTEN_PID
DEVPORT=$(cat port)
app_start_server -o listen-hostname=127.0.0.1
for row in "kvink korvane-color-ink" "kvmono korvane-mono-laser"; do
  set -- $row
  check "add $1 ($2)" "$APP" add -d "$1" -v "socket://127.0.0.1:$DEVPORT" -m "$2"
done

# --- what is announced ----------------------------------------------------------
for p in kvink kvmono; do
  ipptool -tv "$(app_uri "$p")" "$IPP/printer-attributes.test" >"attrs-$p.txt" 2>&1
  # The device always gets DUPLEX=OFF: no model prints two-sided.
  got=$(app_attr "attrs-$p.txt" sides-supported)
  [ "$got" = one-sided ] && ok "$p: sides-supported one-sided" || bad "$p: sides-supported '$got'"
  # The PPDs' default resolution.
  got=$(app_attr "attrs-$p.txt" printer-resolution-default)
  [ "$got" = 600dpi ] && ok "$p: printer-resolution-default 600dpi" ||
    bad "$p: printer-resolution-default '$got'"
  # PAPPL serves the supplies page only for drivers that say they have some.
  code=$(curl -s -o "supplies-$p.html" -w '%{http_code}' "http://127.0.0.1:$PORT/$p/supplies")
  [ "$code" = 200 ] && ok "$p: supplies page answers 200" || bad "$p: supplies page answers $code"
done

# --- icons ------------------------------------------------------------------------
# Each printer's three icons (printer-icons: small, medium, large) are the
# application's own, 48, 128 and 512 pixels square, and show the model's
# colorants: the colour model's have cyan, magenta and yellow, the black
# model's no colour at all. PAPPL's stock icons are the same for both.
icon_colors() { # icon_colors PNG: "WxH" and the colorant marks found
  pngtopnm "$1" 2>/dev/null | python3 -c '
import sys
data = sys.stdin.buffer.read()
fields, i = [], 0
while len(fields) < 4:
    while data[i:i + 1].isspace(): i += 1
    if data[i:i + 1] == b"#":
        while data[i:i + 1] != b"\n": i += 1
        continue
    j = i
    while not data[j:j + 1].isspace(): j += 1
    fields.append(data[i:j]); i = j
w, h = int(fields[1]), int(fields[2])
px = data[i + 1:]
found = set()
for k in range(0, len(px) - 2, 3):
    r, g, b = px[k], px[k + 1], px[k + 2]
    if r < 60 and g > 150 and b > 200: found.add("cyan")
    if r > 200 and g < 60 and b > 100: found.add("magenta")
    if r > 220 and g > 200 and b < 60: found.add("yellow")
print("%dx%d" % (w, h), " ".join(sorted(found)) or "none")'
}
# Cases: printer|what each icon must show
while IFS='|' read -r p want; do
  for icon in sm:48 md:128 lg:512; do
    size=${icon#*:}
    code=$(curl -s -o "icon-$p-${icon%:*}.png" -w '%{http_code}' \
      "http://127.0.0.1:$PORT/$p/icon-${icon%:*}.png")
    got=$([ "$code" = 200 ] && icon_colors "icon-$p-${icon%:*}.png")
    check "$p: icon-${icon%:*}.png is ${size}x${size} with $want: '$got' ($code)" \
      test "$got" = "${size}x${size} $want"
  done
done <<'CASES'
kvink|cyan magenta yellow
kvmono|none
CASES
check "the drivers give their icons (no 'using defaults' in the log)" \
  bash -c "! grep -q 'Driver does not provide printer icons' '$T/app.log'"

# --- jobs ----------------------------------------------------------------------------
ncap=0
# job PRINTER FILE FORMAT TITLE TEST [VAR=VALUE...]: prints FILE with the
# ipptool file TEST and leaves the device data in job-TITLE.bin.
job() {
  local printer=$1 file=$2 format=$3 title=$4 test=$5 vars=()
  shift 5
  for v in "$@"; do vars+=(-d "$v"); done
  ncap=$((ncap + 1))
  if ! app_ipptool "ipp-$title.out" -t -d u=alice -d title="$title" -d format="$format" "${vars[@]}" \
    -f "$file" "$(app_uri "$printer")" "$IPP/$test"; then
    bad "$title: $(grep -E 'EXPECTED|GOT|FAIL' "ipp-$title.out" | head -3 | tr '\n' ' ')"
    app_waitcap "$ncap"
    return 1
  fi
  app_waitcap "$ncap" || { bad "$title: the device got no connection"; return 1; }
  cp "cap-$ncap.bin" "job-$title.bin"
}
setdefaults() { # setdefaults PRINTER CONFIGURED DEFAULT RESOLUTION
  ipptool -t -d configured="$2" -d ddefault="$3" -d res="$4" "$(app_uri "$1")" \
    "$IPP/set-printer-defaults.test" >"set-$1.out" 2>&1 ||
    bad "set $1 defaults $2/$3/$4: $(grep -E 'EXPECTED|GOT|status' "set-$1.out" | head -3 | tr '\n' ' ')"
}

"$MAKE" --size A6.Fullbleed --dpi 300 --color srgb -o small.ras
/usr/lib/cups/filter/rastertopwg 1 alice t 1 "" small.ras >small.pwg 2>/dev/null
"$MAKE" --size A6.Fullbleed --dpi 300 --color sgray -o gray.ras
/usr/lib/cups/filter/rastertopwg 1 alice t 1 "" gray.ras >gray.pwg 2>/dev/null

# A two-sided request prints one-sided and is answered as substituted.
if job kvink small.pwg image/pwg-raster two-sided print-job-sides.test sides=two-sided-long-edge; then
  grep -q '@PJL SET DUPLEX=OFF' job-two-sided.bin && ! grep -q DXBACKSIDEFIRST job-two-sided.bin &&
    ok "two-sided request: answered as not supported, printed one-sided" ||
    bad "two-sided request: unexpected device data"
fi

# Darkness: printer-darkness-configured (50 = the device's own density),
# print-darkness-default and the job's print-darkness, onto the PPD's
# density range (-6..6 on both models). name | printer | configured |
# default | job's print-darkness (- for none) | DENSITY line (- for none)
DARKNESS=(
  "neutral-settings-no-line|kvmono|50|0|-|-"
  "configured-darkest|kvmono|100|0|-|6"
  "configured-lightest|kvink|0|0|-|-6"
  "default-lighter|kvink|50|-50|-|-3"
  "job-darkness-on-configured|kvmono|75|0|-50|0"
  "job-darkness-over-default|kvink|50|-100|50|3"
)
for row in "${DARKNESS[@]}"; do
  IFS='|' read -r name printer configured ddefault jobd want <<<"$row"
  setdefaults "$printer" "$configured" "$ddefault" 600dpi
  file=small.pwg
  [ "$printer" = kvmono ] && file=gray.pwg
  if [ "$jobd" = - ]; then
    job "$printer" "$file" image/pwg-raster "$name" print-job.test || continue
  else
    color=color
    [ "$printer" = kvmono ] && color=monochrome
    job "$printer" "$file" image/pwg-raster "$name" print-job-options.test color=$color quality=4 \
      sides=one-sided darkness="$jobd" mtype=stationery margin=318 mw=10500 ml=14800 || continue
  fi
  got=$(grep -a -o '@PJL SET DENSITY = -*[0-9]*' "job-$name.bin" | sed 's/.*= //')
  [ -n "$got" ] || got=-
  [ "$got" = "$want" ] && ok "darkness $name: DENSITY $got" || bad "darkness $name: DENSITY '$got', want '$want'"
done
for p in kvink kvmono; do setdefaults "$p" 50 0 600dpi; done

# Resolution of PAPPL's own raster (a JPEG on a 4x6 in page): normal
# quality takes printer-resolution-default, draft the lowest and high the
# highest. name | printer-resolution-default | print-quality | page width
python3 - <<'PY'
w, h = 120, 80
open("red.ppm", "wb").write(b"P6\n%d %d\n255\n" % (w, h) + bytes([200, 30, 40]) * (w * h))
PY
pnmtojpeg red.ppm >red.jpg
RESOLUTION=(
  "normal-at-default-600|600dpi|4|2400"
  "normal-at-default-1200|1200dpi|4|4800"
  "draft-lowest|1200dpi|3|2400"
  "high-highest|600dpi|5|4800"
)
for row in "${RESOLUTION[@]}"; do
  IFS='|' read -r name res quality want <<<"$row"
  setdefaults kvink 50 0 "$res"
  job kvink red.jpg image/jpeg "$name" print-job-options.test color=color quality="$quality" \
    sides=one-sided darkness=0 mtype=stationery margin=318 mw=10160 ml=15240 || continue
  got=$("$INSPECT" "job-$name.bin" 2>&1 | sed -n 's/^page 1: \([0-9]*\)x.*/\1/p')
  [ "$got" = "$want" ] && ok "resolution $name: page $got pixels wide" ||
    bad "resolution $name: page '$got' pixels wide, want $want"
done

# --- identify --------------------------------------------------------------------
# The panel shows Identify-Printer's message: one PJL block on a connection
# of its own.
for p in kvink kvmono; do
  for name in identify-actions-supported identify-actions-default; do
    got=$(app_attr "attrs-$p.txt" "$name")
    [ "$got" = display ] && ok "$p: $name display" || bad "$p: $name '$got'"
  done
done
# name | message | what the panel gets
IDENTIFY=(
  'quotes-dropped|Hello "world"|Hello world'
  'cut-to-32|0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX|0123456789abcdefghijklmnopqrstuv'
  'empty-says-identify||Identify'
)
for row in "${IDENTIFY[@]}"; do
  IFS='|' read -r name message want <<<"$row"
  ncap=$((ncap + 1))
  if ! app_ipptool "ipp-identify-$name.out" -t -d message="$message" "$(app_uri kvmono)" \
    "$IPP/identify-printer.test"; then
    bad "identify $name: $(grep -E 'EXPECTED|GOT|FAIL|status' "ipp-identify-$name.out" | head -3 | tr '\n' ' ')"
    continue
  fi
  app_waitcap "$ncap" || { bad "identify $name: the device got no connection"; continue; }
  check "identify $name: the device got exactly one PJL block with DISPLAY = \"$want\"" python3 -c '
import sys
want = b"\x1b%-12345X@PJL\r\n@PJL RDYMSG DISPLAY = \"" + sys.argv[2].encode() + b"\"\r\n\x1b%-12345X"
sys.exit(0 if open(sys.argv[1], "rb").read() == want else 1)' "cap-$ncap.bin" "$want"
done
# A device that refuses the connection: the request is answered and the
# server goes on.
check "add kvdead (a device that refuses connections)" \
  "$APP" add -d kvdead -v "socket://127.0.0.1:$(app_freeport)" -m korvane-mono-laser
check "identify on a refusing device: answered" \
  app_ipptool ipp-identify-dead.out -t -d message=dead "$(app_uri kvdead)" "$IPP/identify-printer.test"
check "identify on a refusing device: the server answers afterwards" app_alive

# --- the web pages: job messages and languages ------------------------------------
# PAPPL's job lists show a job's state and time only; the footer's script
# adds each job's message from /korvane/job-messages. An image that is no
# JPEG aborts its job with a message; the list's row for it must get it
# (the script runs in node against the rows of the real page and the
# server's answer) as text, never as markup.
printf '\xff\xd8\xff\xe0 not a JPEG' >bad.jpg
app_ipptool ipp-bad.out -tv -d u=alice -d title=bad -d format=image/jpeg -d state=8 -f bad.jpg \
  "$(app_uri kvink)" "$IPP/print-job.test" || bad "bad JPEG: $(grep -E 'EXPECTED|GOT' ipp-bad.out | head -2)"
badid=$(app_attr ipp-bad.out job-id)
msg=$(sed -n "s/^ *job-state-message ([^)]*) = //p" ipp-bad.out | tail -1)
check "bad JPEG: job $badid aborted with a message: '$msg'" test -n "$msg"
curl -s "http://127.0.0.1:$PORT/korvane/job-messages?printer=kvink" >messages.json
check "job-messages: job $badid's message ($(head -c 200 messages.json))" python3 -c '
import json, sys
sys.exit(0 if json.load(open("messages.json")).get(sys.argv[1]) == sys.argv[2] else 1)' "$badid" "$msg"
check "job-messages: no markup in the answer" bash -c "! grep -q '[<>]' messages.json"
check "job-messages: an unknown printer is 404" \
  test "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/korvane/job-messages?printer=none")" = 404
curl -s "http://127.0.0.1:$PORT/kvink/jobs" >jobs.html
check "the jobs page loads the script" grep -qF '<script src=/korvane/job-messages.js></script>' jobs.html
curl -s "http://127.0.0.1:$PORT/korvane/job-messages.js" >job-messages.js
if command -v node >/dev/null; then
  python3 -c '
import html, json, re
rows = re.findall(r"<tr><td>(\d+)</td><td>(.*?)</td><td>(.*?)</td><td>(\d+)</td><td>(.*?)</td>", open("jobs.html").read())
print(json.dumps([[html.unescape(c) for c in r] for r in rows]))' >rows.json
  cat >runscript.js <<'EOF'
// The footer's script against a page of these rows; prints "ID|what it added".
const fs = require("fs");
const [base, printer] = process.argv.slice(2);
const rows = JSON.parse(fs.readFileSync("rows.json", "utf8")).map((texts) => ({
  cells: texts.map((t) => ({ textContent: t, added: [], appendChild(n) { this.added.push(n); } })),
}));
globalThis.document = {
  querySelectorAll: (s) => (s === 'table.list[summary="Jobs"]' ? [{ querySelectorAll: () => rows }] : []),
  createElement: (tag) => ({ tag, className: "", textContent: "" }),
};
globalThis.location = { pathname: "/" + printer + "/jobs" };
const get = fetch;
globalThis.fetch = (url) => get(base + url);
eval(fs.readFileSync("job-messages.js", "utf8"));
setTimeout(() => {
  for (const r of rows)
    console.log(r.cells[0].textContent + "|" + r.cells[4].added.map((n) => n.tag + ":" + n.textContent).join(";"));
}, 2000);
EOF
  shown=$(node runscript.js "http://127.0.0.1:$PORT" kvink 2>&1)
  check "the jobs list shows job $badid's message under its status: $(grep "^$badid|" <<<"$shown")" \
    grep -qxF "$badid|div:$msg" <<<"$shown"
else
  echo "SKIP: node is missing: the script is not run"
fi

# The texts PAPPL's strings files lack, and the footer, in the browser's
# language. Cases: page|Accept-Language|text the page must show
while IFS='|' read -r page lang want; do
  curl -s -H "Accept-Language: $lang" "http://127.0.0.1:$PORT$page" >"page-$lang.html"
  check "web $page in $lang shows '$want'" grep -qF "$want" "page-$lang.html"
done <<'CASES'
/addprinter|de|Gerät auswählen
/addprinter|fr|Choisir le périphérique
/addprinter|ja|デバイスを選択
/kvink/printing|de|> Entwurf</label>
/kvink/printing|fr|> Brouillon</label>
/kvink/printing|ja|> ドラフト</label>
/logs|de|Protokolldatei herunterladen
/logs|fr|Télécharger le fichier journal
/logs|ja|ログファイルをダウンロード
/kvink/jobs|de|<th>Eigentümer</th>
/kvink/jobs|fr|<th>Propriétaire</th>
/kvink/jobs|ja|<th>所有者</th>
/|de|Korvane-Druckeranwendung 1.0.0.<script
/|fr|Application d'impression Korvane 1.0.0.<script
/|ja|Korvane プリンターアプリケーション 1.0.0。<script
/|en|Korvane printer application 1.0.0.<script
CASES

kill -0 "$SERVER_PID" 2>/dev/null && ok "server still running" || bad "server died: $(tail -3 server.out)"
finish
