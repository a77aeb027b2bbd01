#!/bin/bash
# cupsd_ipp.test.sh BUILD_DIR SOURCE_DIR
#
# The standard IPP job settings reach the filter's PPD options on the real
# scheduler. A private cupsd prints a one-page PDF (cups-filters renders it
# with the queue's PPD) on socket queues made from the installed PPDs; a
# listener captures what the filter sends, and kvinspect decodes it.
# print-color-mode and print-quality travel as the PPDs' *APPrinterPreset
# entries (KVMonoColor, KVResolution), sides as the Duplex option where a
# PPD has one, media-type as it came (cupsd maps it onto MediaType only;
# the filter maps it onto KVMediaType), and the PPD's custom density
# choice as KVDensityAdjustment=Custom.N. Each case's PJL setting lines and
# PWG page header are printed.
#
# Needs root (cupsd insists on root-owned filters); skips otherwise. Runs in
# a network namespace of its own when it can. Installs missing packages with
# apt-get. Ends with "N passed, M failed". E2E_KEEP=1 keeps the temporary
# folder.
set -u
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the scheduler test needs root (it runs a private cupsd on 127.0.0.1)"
  exit 0
fi
BUILD_DIR=$(cd "${1:?usage: cupsd_ipp.test.sh BUILD_DIR SOURCE_DIR}" && pwd)
SRC=$(cd "${2:?usage: cupsd_ipp.test.sh BUILD_DIR SOURCE_DIR}" && pwd)
T_START=$(date +%s.%N)
E2E_LIB=$SRC/tests/e2e
. "$E2E_LIB/lib.sh"
. "$E2E_LIB/checks.sh"

[ -x "$BUILD_DIR/rastertokorvane" ] || { fail "filter built: $BUILD_DIR/rastertokorvane"; finish; }
KVINSPECT=$BUILD_DIR/tools/kvinspect
[ -x "$KVINSPECT" ] || { fail "kvinspect built: $KVINSPECT"; finish; }

# --- packages (before the namespace: the installs need the network) --------
e2e_need /usr/sbin/cupsd:cups-daemon /usr/sbin/lpadmin:cups-client /usr/bin/lp:cups-client \
  /usr/bin/ipptool:cups-ipp-utils /usr/lib/cups/filter/gstoraster:cups-filters \
  /usr/lib/cups/backend/socket:cups-daemon /usr/bin/gs:ghostscript /usr/bin/socat:socat \
  /bin/ss:iproute2 /usr/bin/setsid:util-linux
. "$SRC/tests/netns.sh"; kv_netns_enter "$0" "$@"

# --- test bed -----------------------------------------------------------------
e2e_testbed ipp

gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sPAPERSIZE=a4 -sOutputFile="$E2E/one.pdf" \
   -c "/Helvetica findfont 48 scalefont setfont 72 700 moveto (Page 1) show showpage" </dev/null
[ -s "$E2E/one.pdf" ] || { fail "1-page PDF made with ghostscript"; finish; }

start_cupsd || { fail "cupsd starts"; finish; }
start_listener || { fail "socat listener starts"; finish; }
H=127.0.0.1:$CUPS_PORT
echo "# cupsd pid $CUPSD_PID on $H, printer on 127.0.0.1:$PRN_PORT"

# --- queues, and what they announce ---------------------------------------------
cat > "$E2E/attrs.test" <<'TEST'
{
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes print-color-mode-supported,print-quality-supported,sides-supported,media-type-supported
  STATUS successful-ok
  DISPLAY print-color-mode-supported
  DISPLAY print-quality-supported
  DISPLAY sides-supported
  DISPLAY media-type-supported
}
TEST
# queue | PPD | print-color-mode-supported | print-quality-supported | sides-supported
# | media-type-supported (none: the fax MFP offers no media types)
QUEUES=(
  "kvi-cl|korvane-color-laser|monochrome color|draft normal high|one-sided|stationery"
  "kvi-ml|korvane-mono-laser|monochrome|draft normal high|one-sided|stationery"
  "kvi-ink|korvane-color-ink|monochrome color|draft normal high|one-sided two-sided-long-edge two-sided-short-edge|stationery photographic-glossy stationery-inkjet"
  "kvi-sink|korvane-sink|monochrome color|draft normal high|one-sided|stationery photographic-glossy stationery-inkjet"
  "kvi-fax|korvane-mfp-fax|monochrome|draft normal high|one-sided|"
)
# The socket back end asks no SNMP agent: nothing answers here.
for row in "${QUEUES[@]}"; do
  IFS='|' read -r q ppd modes qualities sides types <<<"$row"
  lpadmin -h "$H" -p "$q" -E -v "socket://127.0.0.1:$PRN_PORT/?snmp=false" -m "korvane/$ppd.ppd" \
      </dev/null 2>"$E2E/log/lpadmin-$q.err" || fail "$q: lpadmin" "$(cat "$E2E/log/lpadmin-$q.err")"
  got=$(ipptool -T 5 -t "ipp://$H/printers/$q" "$E2E/attrs.test" 2>&1 |
        sed -n 's/^ *\([a-z-]*-supported\) ([^)]*) = \(.*\)$/\1=\2/p' | sort)
  want="print-color-mode-supported=${modes// /,}"$'\n'"print-quality-supported=${qualities// /,}"$'\n'"sides-supported=${sides// /,}"
  [ -n "$types" ] && want="media-type-supported=${types// /,}"$'\n'"$want"
  if [ "$got" = "$want" ]; then ok "$q ($ppd) announces $(paste -sd' ' <<<"$want")"
  else fail "$q ($ppd) announces the modes, qualities, sides and media types" "want: $(paste -sd' ' <<<"$want")"$'\n'"got:  $(paste -sd' ' <<<"$got")"; fi
done

# --- drivers for a detected device ----------------------------------------------
# The driver list for a device ID puts its own model's PPD first, also where
# another model's name starts with it ("Color Ink" and "Color Ink S" both
# match MDL:Color Ink; cups-driverd scores them alike and then sorts them by
# NickName).
for ppd in "$SRC"/ppd/*.ppd; do
  model=$(sed -nE 's/^\*ModelName: "Korvane ([^"]*)".*/\1/p' "$ppd")
  want=korvane/$(basename "$ppd")
  first=$(lpinfo -h "$H" --device-id "MFG:Korvane;MDL:$model;" -m 2>&1 | head -n1)
  if [ "${first%% *}" = "$want" ]; then ok "lpinfo --device-id 'MFG:Korvane;MDL:$model;' lists $want first"
  else fail "lpinfo --device-id 'MFG:Korvane;MDL:$model;' lists $want first" "first: $first"; fi
done

# --- jobs -----------------------------------------------------------------------
# name | queue | lp options | the option-driven PJL setting lines, in order
# (joined by ','; no other RENDERMODE/PRINTQUALITY/MEDIATYPE/DENSITY/
# DEVBIASADJUST/back-side-first line may stand there) | PWG page: colour
# space (sgray, srgb) and the raster's resolution (the page header always
# says 300 dpi: it is read from the width against the page size)
CASES=(
  "colour-mode monochrome|kvi-cl|-o print-color-mode=monochrome|RENDERMODE=GRAYSCALE,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR|sgray 600"
  "colour-mode color|kvi-cl|-o print-color-mode=color|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR|srgb 600"
  "the job's own KVMonoColor beats the preset|kvi-cl|-o print-color-mode=monochrome -o KVMonoColor=FullColor|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR|srgb 600"
  "quality draft|kvi-ink|-o print-quality=3|RENDERMODE=COLOR,PRINTQUALITY=DRAFT,MEDIATYPE=REGULAR|srgb 600"
  "quality high|kvi-ink|-o print-quality=5|RENDERMODE=COLOR,PRINTQUALITY=HIGH,MEDIATYPE=REGULAR|srgb 600"
  "monochrome high on colour ink|kvi-ink|-o print-color-mode=monochrome -o print-quality=5|RENDERMODE=GRAYSCALE,PRINTQUALITY=HIGH,MEDIATYPE=REGULAR|sgray 600"
  "quality draft on the mono laser|kvi-ml|-o print-quality=3|RENDERMODE=GRAYSCALE,PRINTQUALITY=DRAFT,MEDIATYPE=REGULAR|sgray 600"
  "monochrome high on the mono laser|kvi-ml|-o print-color-mode=monochrome -o print-quality=5|RENDERMODE=GRAYSCALE,PRINTQUALITY=HIGH,MEDIATYPE=REGULAR|sgray 600"
  "quality draft on the fax MFP (300 dpi)|kvi-fax|-o print-quality=3|RENDERMODE=GRAYSCALE,PRINTQUALITY=DRAFT,MEDIATYPE=REGULAR|sgray 300"
  "media-type photographic-glossy|kvi-ink|-o media-type=photographic-glossy|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=GLOSSY|srgb 600"
  "media-type stationery-inkjet|kvi-ink|-o media-type=stationery-inkjet|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=INKJET|srgb 600"
  "media-type stationery|kvi-ink|-o media-type=stationery|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR|srgb 600"
  "KVMediaType Glossy|kvi-ink|-o KVMediaType=Glossy|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=GLOSSY|srgb 600"
  "KVMediaType Inkjet|kvi-ink|-o KVMediaType=Inkjet|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=INKJET|srgb 600"
  "KVMediaType Plain|kvi-ink|-o KVMediaType=Plain|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR|srgb 600"
  "MediaType Glossy, as a dialog sets it|kvi-ink|-o MediaType=Glossy|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=GLOSSY|srgb 600"
  "the job's own KVMediaType beats MediaType|kvi-ink|-o MediaType=Glossy -o KVMediaType=Inkjet|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=INKJET|srgb 600"
  "glossy on the colour laser, which has none|kvi-cl|-o media-type=photographic-glossy|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR|srgb 600"
  "custom density 3|kvi-ink|-o KVDensityAdjustment=Custom.3|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR,DENSITY = 3,DEVBIASADJUST = 3|srgb 600"
  "custom density 9 held to 6|kvi-ml|-o KVDensityAdjustment=Custom.9|RENDERMODE=GRAYSCALE,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR,DENSITY = 6,DEVBIASADJUST = 6|sgray 600"
  "two-sided long edge at 1200 dpi on colour ink|kvi-ink|-o sides=two-sided-long-edge -o Resolution=1200dpi|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR,DXBACKSIDEFIRSTSENDMODE=ON,PCLCONPULSORYFFIGNOREMODE=ON|srgb 1200"
  "two-sided short edge at the default 600 dpi on colour ink prints at 1200|kvi-ink|-o sides=two-sided-short-edge|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR,DXBACKSIDEFIRSTSENDMODE=ON,PCLCONPULSORYFFIGNOREMODE=ON|srgb 1200"
  "two-sided on the mono laser stays one-sided|kvi-ml|-o sides=two-sided-long-edge|RENDERMODE=GRAYSCALE,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR|sgray 600"
)
OPTION_KEYS='^(RENDERMODE|PRINTQUALITY|MEDIATYPE|DENSITY|DEVBIASADJUST|DXBACKSIDEFIRSTSENDMODE|PCLCONPULSORYFFIGNOREMODE)'

# Jobs whose device data must be the same byte for byte (but for the job's
# name): a standard media-type prints as the KVMediaType choice it stands for.
SAME=(
  "media-type photographic-glossy|KVMediaType Glossy"
  "media-type stationery-inkjet|KVMediaType Inkjet"
  "media-type stationery|KVMediaType Plain"
  "MediaType Glossy, as a dialog sets it|KVMediaType Glossy"
)

declare -A JOBID CAPTURE
i=0
for row in "${CASES[@]}"; do
  IFS='|' read -r name q opts _ <<<"$row"
  i=$((i+1))
  # shellcheck disable=SC2086 # options are word lists on purpose
  id=$(lp -h "$H" -d "$q" -U kv-ipp-user -t "kv ipp $i" $opts "$E2E/one.pdf" </dev/null 2>&1 |
       sed -n 's/.*-\([0-9]*\) .*/\1/p')
  JOBID[$i]=$id
  [ -n "$id" ] || fail "$name: submitted"
done

i=0
for row in "${CASES[@]}"; do
  IFS='|' read -r name q opts expect page <<<"$row"
  i=$((i+1))
  id=${JOBID[$i]}
  [ -n "$id" ] || continue
  st=$(wait_job_done "$id" 600)
  if [ "${st%%,*}" != completed ]; then
    fail "$name: job $id completed" "state: $st"$'\n'"$(grep -aF "[Job $id] " "$E2E/log/error_log" | grep -aE 'ERROR|STATE|options' | tail -8)"
    continue
  fi
  cap=$(grep -laF "@PJL JOB NAME=\"kv ipp $i\"" "$E2E"/cap/conn-*.bin 2>/dev/null)
  if [ "$(printf '%s\n' "$cap" | grep -c .)" -ne 1 ]; then fail "$name: one captured connection holds job $id" "$cap"; continue; fi
  CAPTURE[$name]=$cap
  out=$("$KVINSPECT" -v "$cap" 2>&1); rc=$?
  pjl=$(sed -n 's/^pjl: @PJL SET //p' <<<"$out")
  got=$(grep -E "$OPTION_KEYS" <<<"$pjl" | paste -sd, -)
  read -r cs dpi <<<"$page"
  hdr=$(grep -E '^page 1:' <<<"$out")
  echo "# $name (lp $opts): PJL $(paste -sd';' <<<"$pjl")"
  echo "#   PWG ${hdr#page 1: }"
  if [ "$got" = "$expect" ]; then ok "$name: $expect"
  else fail "$name: setting lines" "want: $expect"$'\n'"got:  $got"; fi
  # The imageable width at DPI: between 90 % and all of the page's width.
  if [ $rc -eq 0 ] && grep -q "colorspace=$cs " <<<"$hdr" &&
     awk -v d="$dpi" '{split($3, wh, "x"); for (i = 4; i <= NF; i++) if ($i ~ /^size=/) {split(substr($i, 6), s, "x"); r = wh[1] * 72 / s[1]}}
                      END {exit !(r > 0.9 * d && r <= d)}' <<<"$hdr"; then
    ok "$name: decodes; page 1 is $cs at $dpi dpi"
  else
    fail "$name: decodes; page 1 is $cs at $dpi dpi (exit $rc)" "$hdr"
  fi
done

# The job's name (in JOB and EOJ) is the one difference allowed.
unnamed() { LC_ALL=C sed 's/NAME="kv ipp [0-9]*"/NAME="kv ipp"/' "$1"; }
for row in "${SAME[@]}"; do
  IFS='|' read -r a b <<<"$row"
  ca=${CAPTURE[$a]:-} cb=${CAPTURE[$b]:-}
  if [ -z "$ca" ] || [ -z "$cb" ]; then fail "$a prints as $b" "no capture of both jobs"; continue; fi
  if cmp -s <(unnamed "$ca") <(unnamed "$cb"); then
    ok "$a prints as $b, byte for byte ($(stat -c %s "$ca") bytes)"
  else
    fail "$a prints as $b, byte for byte" "$(cmp <(unnamed "$ca") <(unnamed "$cb") 2>&1)"
  fi
done

finish
