#!/bin/bash
# Runs CUPS's IPP Everywhere test (ipp-everywhere.test and the files it
# INCLUDEs) with its sample documents against the printer application, one
# printer per model, and sums up what passed, failed and was skipped.
#
# Usage: scripts/ipp-everywhere.sh BUILD_DIR OUT_DIR [MODEL...]
#
#   BUILD_DIR  the build with korvane-printer-app and rastertokorvane
#   OUT_DIR    its folder: OUT_DIR/everywhere holds the sample documents,
#              the copied .test files and each model's ipptool output
#              (result-MODEL.txt); OUT_DIR/server the server's state, spool
#              and log (app.log). Samples already there are used again.
#   MODEL      drivers to test (default: korvane-color-ink korvane-mono-laser)
#
# Debian's binary packages ship none of the test's sample documents, so they
# are made here: color.jpg, gray.jpg and the PDF/PostScript documents come
# from the examples folder of CUPS's source: an unpacked CUPS source tree
# named by CUPS_SRC, else Debian's cups source package, which the script
# fetches once into OUT_DIR/cups-source with `apt-get source cups` (that
# needs a deb-src line in APT's sources, e.g. "Types: deb deb-src" in
# /etc/apt/sources.list.d/debian.sources, and `apt-get update`; no root
# needed). The PWG raster samples the test names
# (pwg-raster-samples-DPIdpi/TYPE/DOC-TYPE-DPIdpi.pwg) are rendered from them
# with Ghostscript's pwgraster device: the PDFs at their own page size, the
# JPEGs fitted and centred on a 4x6 page; all of them (144 files, about
# 430 MB), unless SAMPLE_DPIS / SAMPLE_TYPES name fewer (e.g.
# "300 600" and "sgray-8 srgb-8"): then those and what the printers
# announce. ipptool reads every file the test names while it parses it,
# SKIP-IF-MISSING notwithstanding, and stops at the first it cannot read, so
# the samples left out are empty files; they are never sent, as the test
# skips the resolutions and types a printer does not announce. SAMPLE_JOBS
# renderers run at once (default: the number of CPUs).
#
# The server runs as the tests run it (tests/app_lib.sh): a free port
# (on 192.0.2.1 in the namespace, see below, else 127.0.0.1), its domain socket, state and spool under OUT_DIR/server, in a
# network of its own when run as root; each printer's socket device takes
# the data and throws it away. The documents of ipp-1.1.test's jobs are
# color.jpg (JOB_FILE=NAME picks another file of the samples folder).
#
# A run of both models takes about three and a half minutes: PAPPL answers
# a raster job that comes while another prints with server-error-busy, and
# ipptool tries again every few seconds.
#
# Exit status: 0 when every test passed or was skipped, 1 when one failed,
# 2 when the set-up did not work.
set -u
usage="usage: ipp-everywhere.sh BUILD_DIR OUT_DIR [MODEL...]"
BUILD=$(cd "${1:?$usage}" && pwd) || exit 2
OUT=${2:?$usage}
shift 2
MODELS=("$@")
[ ${#MODELS[@]} -gt 0 ] || MODELS=(korvane-color-ink korvane-mono-laser)
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
CUPS_SRC=${CUPS_SRC:-}
IPPTOOL_DIR=${IPPTOOL_DIR:-/usr/share/cups/ipptool}
JOB_FILE=${JOB_FILE:-color.jpg}

die() {
  echo "ipp-everywhere: $*" >&2
  exit 2
}

mkdir -p "$OUT" || exit 2
OUT=$(cd "$OUT" && pwd)
# CUPS's source: the one given, else one fetched before, else Debian's,
# fetched here: the network of its own below reaches no archive.
if [ -z "$CUPS_SRC" ]; then
  CUPS_SRC=$(ls -d "$OUT"/cups-source/cups-*/examples 2>/dev/null | head -1)
  CUPS_SRC=${CUPS_SRC%/examples}
fi
if [ -z "$CUPS_SRC" ]; then
  command -v apt-get >/dev/null && command -v dpkg-source >/dev/null ||
    die "set CUPS_SRC to an unpacked CUPS source, or install apt and dpkg-dev for apt-get source cups"
  mkdir -p "$OUT/cups-source" || exit 2
  (cd "$OUT/cups-source" && apt-get source -q cups) >"$OUT/cups-source.log" 2>&1 ||
    die "apt-get source cups failed (is there a deb-src line in APT's sources?): $(tail -2 "$OUT/cups-source.log")"
  CUPS_SRC=$(ls -d "$OUT"/cups-source/cups-*/examples 2>/dev/null | head -1)
  CUPS_SRC=${CUPS_SRC%/examples}
fi
export CUPS_SRC

# The application asks udp 161 of its socket devices on 127.0.0.1, where
# the machine's own agent must not answer: a network of its own.
. "$SOURCE/tests/netns.sh"
kv_netns_enter "$0" "$BUILD" "$OUT" "${MODELS[@]}"
# Only the server helpers: sourcing it defines functions and nothing else.
. "$SOURCE/tests/app_lib.sh"
# ipptool asks as a network client does: to an address of the namespace
# that is not a loopback one (TEST-NET-1, on its lo). PAPPL 1.3.1 answers
# a loopback client one printer-uri-supported (ipp) but two
# uri-security-supported values, which the test's 4.2.5 counts as a fault;
# clients elsewhere get both URIs. Without a namespace of its own (not
# root) the server stays on 127.0.0.1.
HOST=127.0.0.1
LISTEN=127.0.0.1
if [ "${KV_NETNS:-}" = 1 ] && ip addr add 192.0.2.1/32 dev lo 2>/dev/null; then
  HOST=192.0.2.1
  LISTEN='*'
fi
app_uri() { echo "ipp://$HOST:$PORT/ipp/print/$1"; }

for tool in ipptool gs python3; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
APP=$BUILD/korvane-printer-app
[ -x "$APP" ] || die "$APP is missing; build first"
[ -x "$BUILD/rastertokorvane" ] || die "$BUILD/rastertokorvane is missing; build first"
[ -f "$IPPTOOL_DIR/ipp-everywhere.test" ] || die "$IPPTOOL_DIR/ipp-everywhere.test is missing (cups-ipp-utils)"

mkdir -p "$OUT/everywhere" "$OUT/server" || exit 2
OUT=$(cd "$OUT" && pwd)
[ -f "$CUPS_SRC/examples/color.jpg" ] || die "no CUPS source with examples/ in '$CUPS_SRC' (set CUPS_SRC)"
DOCS=$OUT/everywhere
T=$OUT/server
# A run before may have left its socket, state and spool.
rm -rf "${T:?}"/*

export SNAP_COMMON=$T TMPDIR=$T KORVANE_PPD_DIR=$SOURCE/ppd
export KORVANE_FILTER=$BUILD/rastertokorvane KORVANE_ROOT=$SOURCE/bundle
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
SERVER_PID='' PORT=''
DEVICE_PIDS=()
stop_all() {
  local pid
  for pid in $SERVER_PID "${DEVICE_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap stop_all EXIT

# --- the test files ------------------------------------------------------------
# ipp-everywhere.test and what it INCLUDEs, and what those include.
copy_test() {
  local name=$1 inc
  [ -f "$DOCS/$name" ] && return
  cp "$IPPTOOL_DIR/$name" "$DOCS/$name" || die "cannot copy $name"
  for inc in $(sed -n 's/^[[:space:]]*INCLUDE[[:space:]]*"\([^"]*\)".*/\1/p' "$IPPTOOL_DIR/$name"); do
    copy_test "$inc"
  done
}
rm -f "$DOCS"/*.test
copy_test ipp-everywhere.test

# --- CUPS's example documents ----------------------------------------------------
for f in color.jpg gray.jpg document-a4.pdf document-letter.pdf onepage-a4.pdf onepage-letter.pdf \
  document-a4.ps document-letter.ps; do
  [ -s "$DOCS/$f" ] && continue
  if ! cp "$CUPS_SRC/examples/$f" "$DOCS/$f.tmp"; then
    die "examples/$f is not in $CUPS_SRC"
  fi
  mv "$DOCS/$f.tmp" "$DOCS/$f"
done
[ -f "$DOCS/$JOB_FILE" ] || die "JOB_FILE $JOB_FILE is not in $DOCS"

# --- server and printers ---------------------------------------------------------
# The device: takes each connection's data and throws it away.
cat >"$T/discard.py" <<'EOF'
import os, socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
def drain(c):
    while c.recv(65536):
        pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
EOF

cd "$T" || exit 2
app_start_server -o listen-hostname="$LISTEN" || die "the server did not start: $(tail -3 server.out)"
# The resolutions and raster types the test names.
ALL_DPIS=$(grep -oE 'pwg-raster-samples-[0-9]+dpi/' "$DOCS/ipp-everywhere.test" | sort -u | tr -dc '0-9\n')
ALL_TYPES=$(grep -oE 'pwg-raster-samples-[0-9]+dpi/[^/]+/' "$DOCS/ipp-everywhere.test" | cut -d/ -f2 | sort -u)
declare -A DPIS TYPES
for d in ${SAMPLE_DPIS-$ALL_DPIS}; do DPIS[$d]=1; done
for t in ${SAMPLE_TYPES-$ALL_TYPES}; do TYPES[$t]=1; done
n=0
for model in "${MODELS[@]}"; do
  n=$((n + 1))
  app_run_device pid "$T/device-$n.port" python3 "$T/discard.py" "$T/device-$n.port" ||
    die "the device for $model did not start"
  DEVICE_PIDS+=("$pid")
  "$APP" add -d "$model" -v "socket://127.0.0.1:$(cat "$T/device-$n.port")" -m "$model" >add.out 2>&1 ||
    die "cannot add $model: $(cat add.out)"
  # The samples it will be sent: the resolutions and raster types it
  # announces.
  ipptool -tv "$(app_uri "$model")" "$IPPTOOL_DIR/get-printer-attributes.test" >"attrs-$model.txt" 2>&1
  for d in $(app_attr "attrs-$model.txt" pwg-raster-document-resolution-supported | tr ',' ' '); do
    DPIS[${d%dpi}]=1
  done
  for t in $(app_attr "attrs-$model.txt" pwg-raster-document-type-supported | tr ',_' ' -'); do
    TYPES[$t]=1
  done
done

# --- PWG raster samples ------------------------------------------------------------
# Ghostscript's colour space and bits per colour of each PWG raster type.
declare -A CSPACE=([black-1]="3 1" [sgray-8]="18 8" [srgb-8]="19 8" [srgb-16]="19 16" [cmyk-8]="6 8")
# The PWG media name and size in points of each sample's page.
declare -A MEDIA=([a4]="iso_a4_210x297mm 595 842" [letter]="na_letter_8.5x11in 612 792"
  [4x6]="na_index-4x6_4x6in 288 432")
# Fits a JPEG into the page, centred: viewjpeg.ps fills the clip path, so
# the clip is the fitted box.
cat >"$DOCS/fitjpeg.ps" <<'EOF'
/fitjpeg {
  /f exch def
  f viewJPEGgetsize /ih exch def /iw exch def
  clippath pathbbox /pury exch def /purx exch def /plly exch def /pllx exch def
  /pw purx pllx sub def /ph pury plly sub def
  /s pw iw div ph ih div 2 copy gt { exch } if pop def
  pllx pw iw s mul sub 2 div add plly ph ih s mul sub 2 div add iw s mul ih s mul rectclip
  f viewJPEG showpage
} def
EOF
VIEWJPEG=$(gs -q -dNODISPLAY -dSAFER -c '(viewjpeg.ps) findlibfile { pop = } { pop } ifelse quit' 2>/dev/null)
[ -n "$VIEWJPEG" ] || die "Ghostscript has no viewjpeg.ps"

# make_sample PATH: renders pwg-raster-samples-DPIdpi/TYPE/DOC-TYPE-DPIdpi.pwg.
make_sample() {
  local path=$1 dpi type doc size cs bits name w h
  dpi=${path#pwg-raster-samples-}
  dpi=${dpi%%dpi/*}
  type=${path#*dpi/}
  type=${type%%/*}
  doc=$(basename "$path" "-$type-${dpi}dpi.pwg")
  size=${doc##*-}
  read -r cs bits <<<"${CSPACE[$type]:-}"
  read -r name w h <<<"${MEDIA[$size]:-}"
  if [ -z "$cs" ] || [ -z "$name" ]; then
    echo "ipp-everywhere: no recipe for $path" >&2
    return 1
  fi
  local args=(-q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pwgraster "-r$dpi" "-dcupsColorSpace=$cs"
    "-dcupsBitsPerColor=$bits" "-scupsPageSizeName=$name" "-sOutputFile=$path.tmp")
  mkdir -p "$(dirname "$path")"
  case $doc in
  *.jpg-*)
    gs "${args[@]}" --permit-file-read="$DOCS/" -dFIXEDMEDIA "-dDEVICEWIDTHPOINTS=$w" \
      "-dDEVICEHEIGHTPOINTS=$h" "$VIEWJPEG" fitjpeg.ps -c "($DOCS/${doc%-*}) fitjpeg" ;;
  *) gs "${args[@]}" "$doc.pdf" ;;
  esac >"$path.log" 2>&1 && [ -s "$path.tmp" ] && mv "$path.tmp" "$path" && rm -f "$path.log" && return 0
  echo "ipp-everywhere: cannot render $path: $(tail -2 "$path.log")" >&2
  return 1
}

cd "$DOCS" || exit 2
made=0 kept=0 empty=0 failed=0
# The renderers running; the server and the devices are jobs of this shell
# too, so each wait names the renderers.
declare -A RENDERERS=()
reap_one() {
  local pid rc
  wait -n -p pid "${!RENDERERS[@]}"
  rc=$?
  unset "RENDERERS[$pid]"
  [ "$rc" -eq 0 ] || failed=$((failed + 1))
}
for path in $(grep -oE '^[[:space:]]*FILE pwg-raster-samples-[0-9]+dpi/[^[:space:]]+\.pwg' ipp-everywhere.test |
  awk '{print $2}' | sort -u); do
  dpi=${path#pwg-raster-samples-}
  dpi=${dpi%%dpi/*}
  type=${path#*dpi/}
  type=${type%%/*}
  if [ -s "$path" ]; then
    kept=$((kept + 1))
  elif [ -z "${DPIS[$dpi]:-}" ] || [ -z "${TYPES[$type]:-}" ]; then
    mkdir -p "$(dirname "$path")" && : >"$path"
    empty=$((empty + 1))
  else
    [ "${#RENDERERS[@]}" -lt "${SAMPLE_JOBS:-$(nproc)}" ] || reap_one
    make_sample "$path" &
    RENDERERS[$!]=1
    made=$((made + 1))
  fi
done
while [ "${#RENDERERS[@]}" -gt 0 ]; do reap_one; done
[ "$failed" -eq 0 ] || die "$failed samples could not be made"
echo "samples in $DOCS: $made made, $kept there before, $empty left empty"
for d in "${!DPIS[@]}"; do
  grep -qx "$d" <<<"$ALL_DPIS" || echo "  (the test has no samples at ${d}dpi)"
done

# --- the test ------------------------------------------------------------------------
# ipptool -t prints one line per test, "NAME   [PASS]" (or FAIL, SKIP), and
# below a failed one the reasons, indented further.
status=0
for model in "${MODELS[@]}"; do
  out=result-$model.txt
  ipptool -tI -T 30 -f "$JOB_FILE" "$(app_uri "$model")" ipp-everywhere.test >"$out" 2>&1
  pass=$(grep -c '\[PASS\]' "$out")
  fail=$(grep -c '\[FAIL\]' "$out")
  skip=$(grep -c '\[SKIP\]' "$out")
  echo
  echo "$model: $pass passed, $fail failed, $skip skipped ($DOCS/$out)"
  [ "$fail" -eq 0 ] || status=1
  # Each failed test's name and its reasons (ipptool's EXPECTED and GOT
  # lines; the attributes it prints with them are left out).
  awk '/\[(PASS|FAIL|SKIP)\]/ { infail = /\[FAIL\]/
         if (infail) { sub(/^ +/, ""); sub(/ +\[FAIL\]$/, ""); print "  FAIL: " $0 }
         next }
       infail && /^ +(EXPECTED|GOT):/ { sub(/^ +/, ""); print "        " $0 }' "$out"
  # ipptool's own errors (a file it cannot read ends the run there).
  if grep -q '^ipptool: ' "$out"; then
    grep '^ipptool: ' "$out" | sed 's/^/  ERROR: /'
    status=1
  fi
done
kill -0 "$SERVER_PID" 2>/dev/null || { echo "ipp-everywhere: the server died: $(tail -3 "$T/server.out")"; status=2; }
exit "$status"
