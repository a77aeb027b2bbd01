#!/bin/bash
# cupsd_e2e.test.sh BUILD_DIR SOURCE_DIR
#
# The real scheduler runs the installed filter: the build's install target
# (DESTDIR=$E2E/root cmake --install BUILD_DIR) puts the filter, the PPDs
# and the command filter bundle into the ServerBin and DataDir of a private
# cupsd on 127.0.0.1; `lpinfo -m` must list the six PPDs, and the queues
# (colour laser, mono laser, ink) are made from them with `lpadmin -m`. A
# socat "printer" captures what the socket backend sends, and a 2-page PDF
# is turned into CUPS raster by cups-filters. Each job's device data is
# checked: PJL prologue lines chosen by the job's options, the switch to PWG
# Raster, PWG pages that libcups decodes, the epilogue; and the job's state
# and the filter's messages in the scheduler's log. "Print Self-Test Page"
# goes in as a CUPS command file, as the web interface sends it; a 3-page
# PDF (text, photo, landscape) must give the pages cupsfilter gives.
#
# A real snmpd on udp 127.0.0.1:161 (the port CUPS's back ends always ask)
# plays the printer's agent with a ready device's values (e2e/snmp-pass.sh):
# the socket backend forwards the filter's SNMP questions there. Without an
# agent each question costs the backend's 1 s time-out, and the backend's
# own supplies query holds every job about 4 s before it connects. Where it
# can, the test runs in a network namespace of its own (tests/netns.sh), so
# no other agent holds the port and nothing it sends leaves the namespace;
# otherwise it fails at once if something else holds udp port 161. Prints
# each job's time from submit to completed as "# job N: X.X s" lines.
#
# Then: a usb queue on a test back end (e2e/kvusb.c, the private ServerBin's
# "usb") that answers the filter's PJL status requests, holding a job on
# paper out until the device is ready; a fax job on the fax PPD; a job
# cancelled while a slowly reading device takes page 1, and the next job on
# that queue.
#
# Needs root (cupsd runs filters as lp and insists on root-owned filters;
# snmpd binds port 161). Installs missing packages with apt-get. Ends with
# "N passed, M failed".
# E2E_KEEP=1 keeps the temporary folder.
# E2E_NO_SNMPD=1 runs without the agent (to compare job times).
set -u
# Without root there is nothing to test here: skip rather than fail, so that
# the suite runs for an ordinary user.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the scheduler test needs root (it runs a private cupsd on port ${CUPS_PORT:-(a free one)} of 127.0.0.1 and snmpd on 127.0.0.1:161)"
  exit 0
fi
BUILD_DIR=$(cd "${1:?usage: cupsd_e2e.test.sh BUILD_DIR SOURCE_DIR}" && pwd)
SOURCE_DIR=$(cd "${2:?usage: cupsd_e2e.test.sh BUILD_DIR SOURCE_DIR}" && pwd)
T_START=$(date +%s.%N)
E2E_LIB=$SOURCE_DIR/tests/e2e
. "$E2E_LIB/lib.sh"
. "$E2E_LIB/checks.sh"

if [ "$(id -u)" -ne 0 ]; then fail "runs as root (cupsd insists on root-owned filters)"; finish; fi
if [ ! -x "$BUILD_DIR/rastertokorvane" ]; then fail "filter built: $BUILD_DIR/rastertokorvane"; finish; fi

# --- packages ---------------------------------------------------------------
e2e_need /usr/sbin/cupsd:cups-daemon /usr/sbin/lpadmin:cups-client /usr/bin/lp:cups-client \
  /usr/bin/ipptool:cups-ipp-utils /usr/lib/cups/filter/gstoraster:cups-filters \
  /usr/lib/cups/backend/socket:cups-daemon /usr/bin/gs:ghostscript /usr/bin/socat:socat \
  /usr/include/cups/raster.h:libcups2-dev /usr/bin/cc:gcc /bin/ss:iproute2 \
  /usr/bin/setsid:util-linux /usr/sbin/snmpd:snmpd /usr/bin/snmpget:snmp /usr/sbin/cupsfilter:cups
# Past the installs, which need the machine's network: from here on a
# network of the test's own, so that nothing else holds udp 161.
. "$SOURCE_DIR/tests/netns.sh"; kv_netns_enter "$0" "$@"

# --- test bed ---------------------------------------------------------------
# The install target itself puts the filter, the PPDs and the command filter
# bundle into a root of their own ($E2E/root, as DESTDIR), at the build's
# places (KV_CUPS_SERVERBIN, KV_CUPS_MODELDIR, KV_BUNDLE_ROOT). The private
# cupsd's ServerBin and DataDir are those installed folders, completed with
# links to the system's filters, back ends and data, so `lpinfo -m` lists
# the installed PPDs and the PPDs' "rastertokorvane" is the installed filter.
# The install writes install_manifest.txt into the build folder: a real
# install's manifest is put back afterwards, so that its uninstall works.
e2e_traps

E2E=$(mktemp -d /tmp/kv-cups-e2e.XXXXXX) || { fail "temporary folder"; finish; }
ROOT=$E2E/root
# As root, so that the installed files are root's, as cupsd requires of
# filters (e2e_install: under umask 077).
if e2e_install "$BUILD_DIR" >"$E2E/install.out" 2>&1; then
  ok "umask 077; DESTDIR=$ROOT cmake --install $BUILD_DIR"
else
  fail "umask 077; DESTDIR=$ROOT cmake --install $BUILD_DIR" "$(cat "$E2E/install.out")"; finish
fi
CMDFILTER=$KVROOT/Library/Printers/Korvane/Filter/commandtokorvane.bundle/Contents/MacOS/commandtokorvane
check "install: the build's filter is the private ServerBin's filter/rastertokorvane" \
  cmp "$BUILD_DIR/rastertokorvane" "$FILTER"
check "install: the build's command filter is in the installed bundle" cmp "$BUILD_DIR/commandtokorvane" "$CMDFILTER"
# The PPDs name the command filter by its absolute place under KV_BUNDLE_ROOT
# (cupsd takes such a path as it is, and a missing one disables the queue's
# commands); here the installed bundle lies under $ROOT. That one path is
# rewritten in the installed PPDs, which otherwise stay as installed.
same_but_cmdfilter() {  # same_but_cmdfilter SOURCE-PPD INSTALLED-PPD
  local d; d=$(diff "$1" "$2")
  [ "$(grep -c '^[<>]' <<<"$d")" -eq 2 ] &&
    grep -qxF "> *cupsFilter2: \"application/vnd.cups-command application/vnd.korvane-pjl 0 $CMDFILTER\"" <<<"$d" ||
    { echo "$d"; return 1; }
}
for ppd in "$SOURCE_DIR"/ppd/*.ppd; do
  n=${ppd##*/}
  check "install: $n installed; only its command filter path differs" same_but_cmdfilter "$ppd" "$MODELS/$n"
done

e2e_init || { fail "private cupsd tree"; finish; }
check "private ServerBin holds the system's filters too" test -e "$E2E_SERVERBIN/filter/gstoraster"
check "private DataDir holds the system's mime types" test -e "$E2E_DATADIR/mime/mime.types"
echo "SetEnv KORVANE_ROOT $KVROOT" >>"$E2E/etc/cups-files.conf"

PWGREAD=$E2E/bin/pwgread
check "compile the libcups PWG reader" cc -O2 -Wall -o "$PWGREAD" "$E2E_LIB/pwgread.c" -lcups
KVINSPECT=$BUILD_DIR/tools/kvinspect
if [ -x "$KVINSPECT" ]; then DECODER=$KVINSPECT; else DECODER=$PWGREAD; fi
echo "# PWG decoder: $DECODER"

gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sPAPERSIZE=a4 -sOutputFile="$E2E/two.pdf" \
   -c "/Helvetica findfont 48 scalefont setfont 72 700 moveto (Page 1) show showpage 72 700 moveto (Page 2) show showpage" \
   </dev/null
check "2-page PDF made with ghostscript" test -s "$E2E/two.pdf"
# Text, a photo (a JPEG-coded image) and a landscape page, for the
# comparison of the scheduler's job with cupsfilter.
cat > "$E2E/mixed.ps" <<'PS'
%!PS
<< /PageSize [595 842] >> setpagedevice
/Helvetica-Bold findfont 28 scalefont setfont 72 760 moveto (Korvane e2e: text) show
/Times-Roman findfont 11 scalefont setfont
0 1 45 { 72 exch 15 mul 720 exch sub moveto (The quick brown fox jumps over the lazy dog. 0123456789) show } for
showpage
<< /PageSize [595 842] >> setpagedevice
/w 96 def /h 64 def /img w h mul 3 mul string def
0 1 h 1 sub { /y exch def 0 1 w 1 sub { /x exch def /o y w mul x add 3 mul def
  img o x 255 mul w idiv put
  img o 1 add y 255 mul h idiv put
  img o 2 add x x mul y y mul add 3 mul 256 mod put } for } for
gsave 60 300 translate 475 317 scale w h 8 [w 0 0 h neg 0 h] img false 3 colorimage grestore
/Helvetica findfont 14 scalefont setfont 60 270 moveto (photo) show
showpage
<< /PageSize [842 595] >> setpagedevice
4 setlinewidth 36 36 770 523 rectstroke
/Helvetica findfont 40 scalefont setfont 72 480 moveto (Landscape page 3) show
0 0 1 setrgbcolor 100 100 moveto 742 400 lineto stroke
showpage
PS
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dAutoFilterColorImages=false -dColorImageFilter=/DCTEncode \
   -sOutputFile="$E2E/mixed.pdf" "$E2E/mixed.ps" </dev/null
check "3-page PDF (text, JPEG photo, landscape) made with ghostscript" \
  bash -c 'test "$(grep -ac "/Type */Page\b" "$1")" -eq 3 && grep -aq DCTDecode "$1"' _ "$E2E/mixed.pdf"

# --- printer's SNMP agent ----------------------------------------------------
snmp_get() { snmpget -v1 -c public -t 1 -r 0 -Oqv 127.0.0.1 "$1" 2>&1; }
snmp_is() {  # snmp_is OID VALUE: the agent answers VALUE
  local got; got=$(snmp_get "$1")
  [ "$got" = "$2" ] || { echo "$1: want $2, got: $got"; return 1; }
}
if [ "${E2E_NO_SNMPD:-0}" = 1 ]; then
  echo "# no snmpd (E2E_NO_SNMPD=1): every SNMP question waits for the backend's time-out"
else
  # Not in $(...): the pid must reach this shell for the cleanup.
  start_snmpd > "$E2E/log/start_snmpd.out" 2>&1 ||
    { fail "snmpd starts on udp 127.0.0.1:161" "$(cat "$E2E/log/start_snmpd.out")"; finish; }
  ok "snmpd pid $SNMPD_PID on udp 127.0.0.1:161"
  STATUS_OID=1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0
  check "snmpd: status code is 10001 (ready)" snmp_is "$STATUS_OID" 10001
  # Later tests change values while the agent runs; pass_persist must not cache.
  snmp_override "$STATUS_OID" "integer 10023"
  check "snmpd: an override file changes the answer at once" snmp_is "$STATUS_OID" 10023
  snmp_override_clear
  check "snmpd: back to 10001 once the override is gone" snmp_is "$STATUS_OID" 10001
fi

start_cupsd || { fail "cupsd starts"; finish; }
ok "cupsd pid $CUPSD_PID on 127.0.0.1:$CUPS_PORT"
start_listener || { fail "socat listener starts"; finish; }
ok "socat listener pid $LISTENER_PID on 127.0.0.1:$PRN_PORT"
H=127.0.0.1:$CUPS_PORT

# --- queues -----------------------------------------------------------------
queue_clean() {
  local st; st=$(lpstat -h "$H" -l -p "$1" 2>&1)
  echo "$st"
  grep -q 'is idle' <<<"$st" && grep -q 'Alerts: none' <<<"$st"
}
# The scheduler's driver list (cups-driverd) has the installed PPDs by the
# names that lpadmin -m takes.
MODEL_LIST=$(lpinfo -h "$H" -m 2>&1)
echo "# lpinfo -m: $(grep -c '^korvane/' <<<"$MODEL_LIST") korvane PPDs; installed folder modes: $(find "$ROOT" -mindepth 1 -type d -printf '%m\n' | sort | uniq -c | tr -s ' \n' ' ')"
n_src=0
for ppd in "$SOURCE_DIR"/ppd/*.ppd; do
  n_src=$((n_src+1))
  check "lpinfo -m lists korvane/${ppd##*/}" grep -q "^korvane/${ppd##*/} " <<<"$MODEL_LIST"
done
check "lpinfo -m lists no other korvane PPD ($n_src in ppd/)" \
  test "$(grep -c '^korvane/' <<<"$MODEL_LIST")" -eq "$n_src"
# The long list carries each PPD's device ID, by which cups-driverd and
# the printer set-up tools match a detected device to its PPD.
MODEL_LONG=$(lpinfo -h "$H" -l -m 2>&1)
for ppd in "$SOURCE_DIR"/ppd/*.ppd; do
  want=$(sed -nE 's/^\*1284DeviceID: "([^"]*)".*/\1/p' "$ppd")
  got=$(awk -v n="korvane/${ppd##*/}" '$1 == "Model:" { on = ($4 == n) }
        on && $1 == "device-id" { sub(/^[^=]*= /, ""); print }' <<<"$MODEL_LONG")
  check "lpinfo -l -m: korvane/${ppd##*/} has device-id $want" test -n "$want" -a "$got" = "$want"
done
queue_ppd_ok() {  # queue_ppd_ok QUEUE PPD-NAME: cupsd's copy is the installed PPD
  local d; d=$(diff "$MODELS/$2.ppd" "$E2E/etc/ppd/$1.ppd")
  # cupsd may only set the queue's default page size
  grep '^[<>]' <<<"$d" | grep -qvE '^[<>] \*Default(PageSize|PageRegion|ImageableArea|PaperDimension):' &&
    { echo "$d"; return 1; }
  true
}
QUEUES="korvane-color-laser korvane-mono-laser korvane-color-ink"
for q in $QUEUES; do
  # (lpadmin warns that PPD drivers are deprecated; that is expected)
  lpadmin -h "$H" -p "$q" -E -v "socket://127.0.0.1:$PRN_PORT" -m "korvane/$q.ppd" </dev/null 2>/dev/null
  check "$q: queue's PPD is the installed korvane/$q.ppd" queue_ppd_ok "$q" "$q"
  # An insecure filter would show up here as cups-insecure-filter-warning.
  check "$q: queue is idle, without alerts" queue_clean "$q"
done

# --- jobs -------------------------------------------------------------------
# name | queue | title | lp options | expected option-driven PJL lines, in order
# (joined by ','; every other RENDERMODE/PRINTQUALITY/MEDIATYPE/DENSITY/
# DEVBIASADJUST/PAPER/BORDERLESS/MANUALDPX/back-side-first line must be absent)
# | PWG colour ("rgb": sRGB 24 bits, "gray": sGray 8 bits) | PageSize in points
JOBS=(
  "cl-default|korvane-color-laser|kv e2e cl-default||RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR,PAPER=A4,BORDERLESS=OFF|rgb|595x842"
  "cl-mono|korvane-color-laser|kv e2e \"cl-mono\"|-o KVMonoColor=Mono -o KVResolution=Fine -o media=A4 -o KVMediaType=Plain -o com.korvane.print.PrintSettings.densitymode=3|RENDERMODE=GRAYSCALE,PRINTQUALITY=HIGH,MEDIATYPE=REGULAR,DENSITY = 3,DEVBIASADJUST = 3,PAPER=A4,BORDERLESS=OFF|gray|595x842"
  "ml-default|korvane-mono-laser|kv e2e ml-default||RENDERMODE=GRAYSCALE,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR,PAPER=A4,BORDERLESS=OFF|gray|595x842"
  "ml-letter|korvane-mono-laser|kv e2e ml-letter|-o media=Letter -o KVResolution=Draft -o com.korvane.print.PrintSettings.densitymode=-7|RENDERMODE=GRAYSCALE,PRINTQUALITY=DRAFT,MEDIATYPE=REGULAR,DENSITY = 0,DEVBIASADJUST = 0,PAPER=LETTER,BORDERLESS=OFF|gray|612x792"
  "ink-borderless|korvane-color-ink|kv e2e ink-borderless|-o media=A4.Fullbleed -o KVMediaType=Inkjet -o com.korvane.print.PrintSettings.densitymode=-6|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=INKJET,DENSITY = -6,DEVBIASADJUST = -6,PAPER=A4,BORDERLESS=ON|rgb|595x842"
  "ink-duplex1200|korvane-color-ink|kv e2e ink-duplex1200|-o media=4x6 -o Resolution=1200dpi -o sides=two-sided-long-edge|RENDERMODE=COLOR,PRINTQUALITY=NORMAL,MEDIATYPE=REGULAR,PAPER=P4X6,BORDERLESS=OFF,DXBACKSIDEFIRSTSENDMODE=ON,PCLCONPULSORYFFIGNOREMODE=ON|rgb|288x432"
  "ink-postcard|korvane-color-ink|kv e2e ink-postcard|-o media=Postcard -o KVMediaType=Glossy -o KVMonoColor=Mono|RENDERMODE=GRAYSCALE,PRINTQUALITY=NORMAL,MEDIATYPE=GLOSSY,PAPER=Postcard,BORDERLESS=OFF,MEDIATYPE=THICK|gray|283x420"
)
OPTION_LINES='^@PJL SET (RENDERMODE|PRINTQUALITY|MEDIATYPE|DENSITY|DEVBIASADJUST|PAPER|BORDERLESS|MANUALDPX|DXBACKSIDEFIRSTSENDMODE|PCLCONPULSORYFFIGNOREMODE)'
JOBUSER=kv-e2e-user

declare -A JOBID TSUB TRUN TDONE
for row in "${JOBS[@]}"; do
  IFS='|' read -r name q title opts _ <<<"$row"
  TSUB[$name]=$(date +%s.%N)
  # shellcheck disable=SC2086 # options are word lists on purpose
  id=$(lp -h "$H" -d "$q" -U "$JOBUSER" -t "$title" $opts "$E2E/two.pdf" </dev/null | sed -n 's/.*-\([0-9]*\) .*/\1/p')
  JOBID[$name]=$id
  if [ -n "$id" ]; then ok "$name: submitted as job $id"; else fail "$name: submitted"; fi
done

# One Get-Jobs a round for all jobs, so that a job ending before one
# submitted earlier (another queue) is timed when it ends.
DEADLINE=$(( $(date +%s) + 60 ))
while :; do
  declare -A STATE=()
  while IFS=, read -r i st; do STATE[$i]=$st; done < <(job_states)
  now=$(date +%s.%N)
  pending=0
  for name in "${!JOBID[@]}"; do
    id=${JOBID[$name]}
    if [ -z "$id" ] || [ -n "${TDONE[$name]:-}" ]; then continue; fi
    case ${STATE[$id]:-} in
      completed|aborted|canceled) TDONE[$name]=$now ;;
      processing) TRUN[$name]=${TRUN[$name]:-$now}; pending=$((pending+1)) ;;
      *) pending=$((pending+1)) ;;
    esac
  done
  [ "$pending" -eq 0 ] && break
  if [ "$(date +%s)" -ge "$DEADLINE" ] || ! kill -0 "$CUPSD_PID" 2>/dev/null; then break; fi
  sleep 0.1
done
secs() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.1f", b-a}'; }
first=; last=
for row in "${JOBS[@]}"; do
  IFS='|' read -r name _ <<<"$row"
  id=${JOBID[$name]}
  [ -n "$id" ] || continue
  if [ -z "${TDONE[$name]:-}" ]; then
    fail "$name: job $id completed" "not done within 60 s, or cupsd gone: $(wait_job_done "$id" 1)"; continue
  fi
  st=$(wait_job_done "$id" 1)
  if [ "${st%%,*}" = completed ]; then ok "$name: job $id completed"; else fail "$name: job $id completed" "state: $st"; fi
  # Submit to completed includes the wait behind the queue's earlier job;
  # "processing" is from when the job was first seen processing.
  run=; [ -n "${TRUN[$name]:-}" ] && run=" ($(secs "${TRUN[$name]}" "${TDONE[$name]}") s processing)"
  TIMES+="# job $id: $(secs "${TSUB[$name]}" "${TDONE[$name]}") s$run $name"$'\n'
  first=${first:-${TSUB[$name]}}
  awk -v a="${last:-0}" -v b="${TDONE[$name]}" 'BEGIN{exit !(b>a)}' && last=${TDONE[$name]}
done
printf '%s' "${TIMES:-}"
[ -n "$first" ] && echo "# all jobs: $(secs "$first" "$last") s from the first submit to the last completion"

# Prints the bytes of FILE from OFFSET (0-based) on, at most LEN of them.
bytes_at() { tail -c +"$(( $2 + 1 ))" "$1" | head -c "$3"; }
same_bytes() {  # same_bytes FILE OFFSET EXPECTED(printf format) [args]
  local f=$1 off=$2 fmt=$3; shift 3
  local want; want=$(mktemp "$E2E/want.XXXXXX")
  # shellcheck disable=SC2059 # the format carries the escapes
  printf "$fmt" "$@" > "$want"
  if cmp -s <(bytes_at "$f" "$off" "$(stat -c %s "$want")") "$want"; then rm -f "$want"; return 0; fi
  echo "want: $(od -An -c "$want" | tr -s ' ' | head -c 300)"
  echo "got:  $(bytes_at "$f" "$off" "$(stat -c %s "$want")" | od -An -c | tr -s ' ' | head -c 300)"
  rm -f "$want"; return 1
}
pjl_value() { printf '%s' "$1" | tr '\000-\037"' ' '; }   # as the filter sanitizes titles

declare -A SEEN
for row in "${JOBS[@]}"; do
  IFS='|' read -r name q title opts expect color size <<<"$row"
  id=${JOBID[$name]}
  [ -n "$id" ] || continue
  ptitle=$(pjl_value "$title")
  caps=$(grep -laF "@PJL JOB NAME=\"$ptitle\"" "$E2E"/cap/conn-*.bin 2>/dev/null)
  if [ "$(printf '%s\n' "$caps" | grep -c .)" -ne 1 ]; then
    fail "$name: exactly one captured connection holds the job" "$caps"; continue
  fi
  cap=$caps; SEEN[$cap]=1

  check "$name: starts with UEL @PJL and the JOB NAME line" \
    same_bytes "$cap" 0 '\033%%-12345X@PJL\n@PJL JOB NAME="%s"\n' "$ptitle"
  prologue=$(head -c 8192 "$cap" | LC_ALL=C tr -d '\000' |
             LC_ALL=C awk '{print} /^@PJL ENTER LANGUAGE = PWGRASTER$/{exit}')
  check "$name: LOGINUSER is the job's user" grep -qxF "@PJL SET LOGINUSER=\"$JOBUSER\"" <<<"$prologue"
  got=$(grep -E "$OPTION_LINES" <<<"$prologue" | sed 's/^@PJL SET //' | paste -sd, -)
  if [ "$got" = "$expect" ]; then ok "$name: option lines $expect"
  else fail "$name: option lines" "want: $expect"$'\n'"got:  $got"; fi
  check "$name: DUPLEX=OFF in the fixed block" grep -qxF "@PJL SET DUPLEX=OFF" <<<"$prologue"

  off=$(grep -aobF -m1 "@PJL ENTER LANGUAGE = PWGRASTER" "$cap" | head -1 | cut -d: -f1)
  if [ -n "$off" ]; then
    check "$name: language switch followed by RaS2" same_bytes "$cap" "$off" '@PJL ENTER LANGUAGE = PWGRASTER\nRaS2'
  else
    fail "$name: language switch present"
  fi
  tail_fmt='\033%%-12345X@PJL\n@PJL EOJ NAME="%s"\n\033%%-12345X'
  tail_len=$(printf "$tail_fmt" "$ptitle" | wc -c)
  check "$name: ends with the EOJ epilogue" \
    same_bytes "$cap" "$(( $(stat -c %s "$cap") - tail_len ))" "$tail_fmt" "$ptitle"

  out=$("$DECODER" "$cap" 2>&1); rc=$?
  if [ $rc -eq 0 ] && grep -qx 'pages: 2' <<<"$out"; then ok "$name: PWG part decodes, 2 pages ($(basename "$DECODER"))"
  else fail "$name: PWG part decodes, 2 pages ($(basename "$DECODER"), exit $rc)" "$out"; fi
  hdr=$("$PWGREAD" "$cap" 2>&1 | grep '^page ')
  if [ "$color" = rgb ]; then want='bpc=8 bpp=24 .* cs=19 colors=3 '; else want='bpc=8 bpp=8 .* cs=18 colors=1 '; fi
  if [ "$(grep -c "$want.*size=$size\$" <<<"$hdr")" -eq 2 ]; then ok "$name: both PWG headers $color, $size pt"
  else fail "$name: both PWG headers $color, $size pt" "$hdr"; fi

  log=$(grep -aF "[Job $id] " "$E2E/log/error_log")
  pages=$(grep -oE '\] PAGE: [0-9]+ 1$' <<<"$log" | awk '{ print $3 }' | paste -sd, -)
  if [ "$pages" = 1,2 ]; then ok "$name: filter reported PAGE: 1, PAGE: 2"
  else fail "$name: filter reported PAGE: 1, PAGE: 2" "got PAGE: $pages"; fi
  # The closing "STATE: " (all reasons cleared) comes after the last page.
  p2=$(grep -nE '\] PAGE: 2 1$' <<<"$log" | tail -1 | cut -d: -f1)
  st=$(grep -nE '\] STATE: $' <<<"$log" | tail -1 | cut -d: -f1)
  if [ -n "$p2" ] && [ -n "$st" ] && [ "$st" -gt "$p2" ]; then ok "$name: empty STATE: line after the last page"
  else fail "$name: empty STATE: line after the last page" "PAGE: 2 at line ${p2:-none}, STATE: at line ${st:-none}"; fi
  check "$name: filter exited with status 0" grep -qF "($FILTER) exited with no errors" <<<"$log"
  # Unless its supplies query succeeds, the socket backend stops forwarding
  # the filter's SNMP questions once it has waited 5 s for data. Its
  # printer-state lines (media-jam-warning among them) come only after the
  # query's last step, hrPrinterDetectedErrorState.
  if [ "${E2E_NO_SNMPD:-0}" != 1 ]; then
    check "$name: backend's supplies query answered by snmpd" \
      grep -qE '\] ATTR: marker-levels=80$' <<<"$log"
    check "$name: backend read the printer state from snmpd" \
      grep -qE '\] STATE: -media-jam-warning$' <<<"$log"
    # The filter watches the device over SNMP: after each page it asks the
    # status object (answered "10001", 5 bytes), and takes the answer.
    n=$(grep -cE '\] CUPS_SC_CMD_SNMP_GET: [0-9]+ \(1\.3\.6\.1\.4\.1\.6127\.2\.3\.9\.4\.2\.1\.5\.5\.6\.0\)$' <<<"$log")
    a=$(grep -cE '\] +cupsSideChannelRead 5 bytes\.$' <<<"$log")
    if [ "$n" -ge 2 ] && [ "$a" -eq "$n" ]; then ok "$name: filter polled the status object after each page ($n answered)"
    else fail "$name: filter polled the status object after each page" "asked $n times, $a answers taken"; fi
  fi
done
check "one capture per job, nothing else reached the printer" \
  test "$(ls "$E2E"/cap/conn-*.bin 2>/dev/null | wc -l)" -eq "${#SEEN[@]}"

new_capture() {  # new_capture "BEFORE": the one capture not in the list BEFORE
  local c; c=$(comm -13 <(printf '%s\n' "$1") <(ls "$E2E"/cap/conn-*.bin 2>/dev/null))
  [ "$(grep -c . <<<"$c")" -eq 1 ] || { echo "not one new capture: ${c:-none}"; return 1; }
  echo "$c"
}

# --- "Print Self-Test Page", as the web interface sends it ---------------------
# A CUPS command file as document-format application/vnd.cups-command: the
# PPD's command filter (the installed commandtokorvane) makes a print job.
printf '#CUPS-COMMAND\nPrintSelfTestPage\n' > "$E2E/selftest.cmd"
for q in $QUEUES; do
  before=$(ls "$E2E"/cap/conn-*.bin 2>/dev/null)
  t=$(date +%s.%N)
  id=$(lp -h "$H" -d "$q" -U "$JOBUSER" -t "kv e2e self-test" -o document-format=application/vnd.cups-command \
         "$E2E/selftest.cmd" </dev/null | sed -n 's/.*-\([0-9]*\) .*/\1/p')
  if [ -z "$id" ]; then fail "$q self-test: submitted"; continue; fi
  st=$(wait_job_done "$id" 300)
  if [ "${st%%,*}" = completed ]; then ok "$q self-test: job $id completed"; else fail "$q self-test: job $id completed" "state: $st"; fi
  echo "# job $id: $(awk -v a="$t" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}') s $q self-test"
  log=$(grep -aF "[Job $id] " "$E2E/log/error_log")
  check "$q self-test: the installed command filter ran and exited with status 0" \
    grep -qF "($CMDFILTER) exited with no errors" <<<"$log"
  check "$q self-test: the raster filter was not involved" bash -c "! grep -qF rastertokorvane <<<\"\$1\"" _ "$log"
  if cap=$(new_capture "$before"); then
    out=$("$KVINSPECT" "$cap" 2>&1); rc=$?
    if [ $rc -eq 0 ] && grep -qx 'pages: 1' <<<"$out"; then ok "$q self-test: a print job whose single page decodes ($(grep '^page 1:' <<<"$out"))"
    else fail "$q self-test: a print job whose single page decodes (kvinspect exit $rc)" "$out"; fi
  else
    fail "$q self-test: one capture" "$cap"
  fi
done

# --- the scheduler's job and cupsfilter, same PDF, same PPD --------------------
# cupsfilter runs the chain the PPD gives (-e: with its cupsFilter2 lines)
# from a cups-files.conf of its own with the same ServerBin and DataDir.
# The pages libcups decodes from both must be the same, pixel for pixel.
q=korvane-color-laser
mkdir -p "$E2E/cf" "$E2E/cmp"
printf 'ServerRoot %s\nServerBin %s\nDataDir %s\n' "$E2E/cf" "$E2E_SERVERBIN" "$E2E_DATADIR" > "$E2E/cf/cups-files.conf"
before=$(ls "$E2E"/cap/conn-*.bin 2>/dev/null)
t=$(date +%s.%N)
id=$(lp -h "$H" -d "$q" -U "$JOBUSER" -t "kv e2e mixed" "$E2E/mixed.pdf" </dev/null | sed -n 's/.*-\([0-9]*\) .*/\1/p')
cupsfilter -e -c "$E2E/cf/cups-files.conf" -p "$E2E/etc/ppd/$q.ppd" -m printer/"$q" "$E2E/mixed.pdf" \
  >"$E2E/cf/mixed.prn" 2>"$E2E/cf/mixed.err" </dev/null
rc=$?
check "cupsfilter: ran rastertokorvane, exit 0" \
  bash -c '[ "$1" = 0 ] && grep -qE "rastertokorvane \(PID [0-9]+\) exited with no errors" "$2" || { grep -v "^DEBUG" "$2" | tail -20; exit 1; }' _ "$rc" "$E2E/cf/mixed.err"
if [ -n "$id" ]; then ok "mixed: submitted as job $id"; else fail "mixed: submitted"; fi
st=$(wait_job_done "$id" 300)
if [ "${st%%,*}" = completed ]; then ok "mixed: job $id completed"; else fail "mixed: job $id completed" "state: $st"; fi
echo "# job $id: $(awk -v a="$t" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}') s mixed (with the cupsfilter run)"
if cap=$(new_capture "$before"); then
  job=$("$KVINSPECT" --png "$E2E/cmp/job" "$cap" 2>&1 | grep -E '^page|^kvinspect')
  ref=$("$KVINSPECT" --png "$E2E/cmp/cf" "$E2E/cf/mixed.prn" 2>&1 | grep -E '^page|^kvinspect')
  printf '%s\n' "$job" | sed 's/^/# mixed /'
  check "mixed: the job decodes, 3 pages" grep -qx 'pages: 3' <<<"$job"
  if [ "$job" = "$ref" ]; then ok "mixed: same page headers as cupsfilter's"
  else fail "mixed: same page headers as cupsfilter's" "job:"$'\n'"$job"$'\n'"cupsfilter:"$'\n'"$ref"; fi
  for n in 1 2 3; do
    check "mixed: page $n has cupsfilter's pixels" cmp "$E2E/cmp/job-$n.png" "$E2E/cmp/cf-$n.png"
  done
  rm -f "$E2E"/cmp/*.png
else
  fail "mixed: one capture" "$cap"
fi

# --- a device that runs out of paper ------------------------------------------
# The status object answers "paper out" (60148): the filter holds the job,
# the queue shows the reason and the message in the job's language (German
# here), and the job goes on by itself once the device is ready again.
if [ "${E2E_NO_SNMPD:-0}" != 1 ]; then
  q=korvane-color-laser
  snmp_override "$STATUS_OID" "integer 60148"
  id=$(LANG=de_DE.UTF-8 lp -h "$H" -d "$q" -U "$JOBUSER" -t "kv e2e paper-out" "$E2E/two.pdf" </dev/null |
       sed -n 's/.*-\([0-9]*\) .*/\1/p')
  if [ -n "$id" ]; then ok "paper-out: submitted as job $id"; else fail "paper-out: submitted"; fi
  held=
  for _ in $(seq 1 200); do
    grep -aqE "\[Job $id\] STATE: \+media-empty-warning$" "$E2E/log/error_log" && { held=1; break; }
    sleep 0.1
  done
  if [ -n "$held" ]; then ok "paper-out: the filter reports media-empty-warning"
  else fail "paper-out: the filter reports media-empty-warning" "$(grep -aF "[Job $id]" "$E2E/log/error_log" | tail -20)"; fi
  # printer-state-message sampled through 10 s of the hold: ghostscript's
  # own INFO: lines ("Rendering completed") replace the message, which the
  # filter writes again at each of its polls (3 s apart).
  PAPER_MSG='Im Drucker ist kein Papier. Legen Sie Papier in das Papierfach ein.'
  samples=() t0=$(date +%s.%N)
  while awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { exit !(b - a < 10) }'; do
    m=$(ipptool -T 5 -c "ipp://127.0.0.1:$CUPS_PORT/printers/$q" "$E2E_LIB/get-printer-state.test" 2>/dev/null | tail -1)
    if grep -qF "$PAPER_MSG" <<<"$m"; then samples+=("$(secs "$t0" "$(date +%s.%N)") 1"); else samples+=("$(secs "$t0" "$(date +%s.%N)") 0"); fi
    sleep 0.2
  done
  # The longest time without the message, and whether the last sample shows it.
  read -r shown total gap last < <(printf '%s\n' "${samples[@]}" |
    awk '{ n++; if ($2) { s++; since = "" } else if (since == "") since = $1; else if ($1 - since > g) g = $1 - since; l = $2 }
         END { printf "%d %d %.1f %d\n", s, n, g, l }')
  echo "# paper-out: printer-state-message showed the message in $shown of $total samples over 10 s; longest gap $gap s"
  check "paper-out: printer-state-message shows the message through the hold ($shown of $total samples, longest gap $gap s)" \
    bash -c "[ $last = 1 ] && awk 'BEGIN { exit !($gap <= 3.5) }'"
  st=$(lpstat -h "$H" -l -p "$q" 2>&1)
  check "paper-out: the queue shows the reason while the job is held" \
    grep -q 'Alerts:.*media-empty-warning' <<<"$st"
  check "paper-out: the queue shows the message in German" \
    grep -q 'Im Drucker ist kein Papier. Legen Sie Papier in das Papierfach ein.' <<<"$st"
  ipp=$(ipptool -T 5 -c "ipp://127.0.0.1:$CUPS_PORT/printers/$q" "$E2E_LIB/get-printer-state.test" 2>&1)
  check "paper-out: printer-state-reasons (ipptool) holds media-empty-warning" \
    grep -q 'media-empty-warning' <<<"$ipp"
  check "paper-out: the job is still processing" \
    bash -c "[ \"\$(ipptool -T 5 -c ipp://127.0.0.1:$CUPS_PORT/jobs/$id -d job=$id $E2E_LIB/get-job-state.test 2>/dev/null | tail -1 | cut -d, -f1)\" = processing ]"
  t_ready=$(date +%s.%N)
  snmp_override_clear
  st=$(wait_job_done "$id" 300)
  if [ "${st%%,*}" = completed ]; then
    ok "paper-out: the job completed once the device was ready ($(secs "$t_ready" "$(date +%s.%N)") s later)"
  else fail "paper-out: the job completed once the device was ready" "state: $st"; fi
  log=$(grep -aF "[Job $id] " "$E2E/log/error_log")
  # From page 1 on (the back end's own state lines come before it). The
  # reason is added as its standard keyword and as itself: the same word.
  order=$(grep -oE '\] (PAGE: [0-9]+ 1|STATE: [-+]media-empty-warning)$' <<<"$log" | sed 's/^\] //' |
          sed -n '/^PAGE: 1 1$/,$p' | paste -sd, -)
  check "paper-out: held after page 1, withdrawn before page 2 ($order)" \
    test "$order" = "PAGE: 1 1,STATE: +media-empty-warning,STATE: +media-empty-warning,STATE: -media-empty-warning,PAGE: 2 1"
  cap=$(ls -t "$E2E"/cap/conn-*.bin 2>/dev/null | head -1)
  out=$("$DECODER" "$cap" 2>&1)
  check "paper-out: both pages reached the printer and decode" grep -qx 'pages: 2' <<<"$out"
  st=$(lpstat -h "$H" -l -p "$q" 2>&1)
  check "paper-out: no alert left on the queue after the job" grep -q 'Alerts: none' <<<"$st"
fi

# --- shared by the sections below ----------------------------------------------
# lp's answer "request id is Q-N (1 file(s))" -> N
submit() { lp -h "$H" -U "$JOBUSER" "$@" </dev/null | sed -n 's/.*-\([0-9]*\) .*/\1/p'; }
job_state() {
  ipptool -T 5 -c "ipp://127.0.0.1:$CUPS_PORT/jobs/$1" -d job="$1" "$E2E_LIB/get-job-state.test" 2>/dev/null |
    tail -1 | cut -d, -f1
}
job_log() { grep -aF "[Job $1] " "$E2E/log/error_log"; }
wait_log() {  # wait_log JOB ERE [tenths]: true once the job's log has a line matching ERE
  for _ in $(seq 1 "${3:-200}"); do
    job_log "$1" | grep -qE "$2" && return 0
    sleep 0.1
  done
  return 1
}
job_time() {  # job_time JOB T_SUBMIT NAME: the "# job" line of a job that just ended
  echo "# job $1: $(secs "$2" "$(date +%s.%N)") s $3"
}
add_queue() {  # add_queue QUEUE PPD-NAME DEVICE-URI [LPADMIN-OPTION...]: a queue with the installed korvane/PPD-NAME.ppd
  lpadmin -h "$H" -p "$1" -E -v "$3" -m "korvane/$2.ppd" "${@:4}" </dev/null 2>/dev/null
  check "$1: queue with korvane/$2.ppd is idle, without alerts" queue_clean "$1"
}
# The PJL epilogue of a job titled $1.
epilogue_fmt='\033%%-12345X@PJL\n@PJL EOJ NAME="%s"\n\033%%-12345X'

# --- a USB device that answers in PJL ------------------------------------------
# For usb:// devices with a back channel the filter asks for unsolicited
# status ("USTATUS DEVICE=ON") and reads the device's PJL replies after
# each page. The test back end (e2e/kvusb.c, installed as "usb" in the
# private ServerBin) answers with the condition in $USBDIR/status and sends
# each change of it unsolicited: paper out holds the job, ready lets it go.
USBDIR=$E2E/usb
mkdir -p "$USBDIR"
[ -x "$KVINSPECT" ] || fail "kvinspect built: $KVINSPECT"
if out=$(install_kvusb 2>&1); then ok "kvusb: test back end built and installed as $E2E_SERVERBIN/backend/usb (root, 0700)"
else fail "kvusb: test back end built and installed" "$out"; fi
q=korvane-usb
add_queue "$q" korvane-color-laser "usb://Korvane/E2E?serial=E2E1&dir=$USBDIR"

usb_capture_checks() {  # usb_capture_checks NAME JOB TITLE: the device data of a watched job
  local name=$1 id=$2 title=$3 cap=$USBDIR/usb-$2.bin out rc
  out=$("$KVINSPECT" "$cap" 2>&1); rc=$?
  if [ $rc -eq 0 ] && grep -qx 'pages: 2' <<<"$out"; then ok "$name: the capture decodes, 2 pages"
  else fail "$name: the capture decodes, 2 pages (exit $rc)" "$out"; fi
  # Unsolicited status is asked for before the job and given back after it.
  local blocks; blocks=$(grep -E '^status block at ' <<<"$out")
  check "$name: a status block with USTATUS DEVICE=ON at offset 0" \
    grep -qE '^status block at 0: .*USTATUS DEVICE=ON' <<<"$blocks"
  check "$name: the last status block is USTATUS DEVICE=OFF" \
    grep -qE '^status block at [0-9]+: USTATUS DEVICE=OFF$' <<<"$(tail -1 <<<"$blocks")"
  check "$name: two status blocks in all" test "$(grep -c . <<<"$blocks")" -eq 2
  check "$name: the job part starts with the JOB NAME line" grep -qxF "pjl: @PJL JOB NAME=\"$title\"" <<<"$out"
  local fmt="$epilogue_fmt"'\033%%-12345X@PJL\n@PJL USTATUS DEVICE=OFF \n\033%%-12345X' len
  len=$(printf "$fmt" "$title" | wc -c)
  check "$name: ends with the EOJ epilogue, then the DEVICE=OFF block" \
    same_bytes "$cap" "$(( $(stat -c %s "$cap") - len ))" "$fmt" "$title"
}

# A ready device: the reply to DEVICE=ON is read after page 1 and holds nothing.
echo ready > "$USBDIR/status"
t=$(date +%s.%N)
id=$(submit -d "$q" -t "kv e2e usb-ready" "$E2E/two.pdf")
if [ -n "$id" ]; then ok "usb-ready: submitted as job $id"; else fail "usb-ready: submitted"; fi
st=$(wait_job_done "$id" 300)
if [ "${st%%,*}" = completed ]; then ok "usb-ready: job $id completed"; else fail "usb-ready: job $id completed" "state: $st"; fi
job_time "$id" "$t" usb-ready
log=$(job_log "$id")
check "usb-ready: the filter chose PJL watching" grep -qF 'Use Back Channel (PJL)' <<<"$log"
check "usb-ready: the back end answered DEVICE=ON with ready" grep -qF 'kvusb: requested status ready' <<<"$log"
# All the back end sent (its copy in usb-JOB.replies) came in one read.
n=$(stat -c %s "$USBDIR/usb-$id.replies" 2>/dev/null || echo 0)
check "usb-ready: the filter read the back end's reply ($n bytes) from the back channel" \
  grep -qE "\] +cupsBackChannelRead $n bytes\.\$" <<<"$log"
order=$(grep -oE '\] (PAGE: [0-9]+ 1|STATE: [-+]media-empty-warning)$' <<<"$log" | sed 's/^\] //' |
        sed -n '/^PAGE: 1 1$/,$p' | paste -sd, -)
check "usb-ready: not held ($order)" test "$order" = "PAGE: 1 1,PAGE: 2 1"
check "usb-ready: filter exited with status 0" grep -qF "($FILTER) exited with no errors" <<<"$log"
usb_capture_checks usb-ready "$id" "kv e2e usb-ready"

# Paper out: held after page 1 until the device says it is ready again.
echo paperout > "$USBDIR/status"
t=$(date +%s.%N)
id=$(submit -d "$q" -t "kv e2e usb-paper-out" "$E2E/two.pdf")
if [ -n "$id" ]; then ok "usb-paper-out: submitted as job $id"; else fail "usb-paper-out: submitted"; fi
if wait_log "$id" '\] STATE: \+media-empty-warning$'; then ok "usb-paper-out: the filter reports media-empty-warning"
else fail "usb-paper-out: the filter reports media-empty-warning" "$(job_log "$id" | tail -20)"; fi
log=$(job_log "$id")
check "usb-paper-out: the back end answered DEVICE=ON with paper out" grep -qF 'kvusb: requested status paperout' <<<"$log"
for _ in $(seq 1 30); do
  st=$(lpstat -h "$H" -l -p "$q" 2>&1); grep -q 'Alerts:.*media-empty-warning' <<<"$st" && break; sleep 0.1
done
check "usb-paper-out: lpstat -l -p shows the reason while the job is held" grep -q 'Alerts:.*media-empty-warning' <<<"$st"
check "usb-paper-out: the queue shows the message in English" \
  grep -q 'The printer is out of paper. Load paper into the paper tray.' <<<"$st"
# Two 3 s polls go by with nothing new: the job must still be waiting.
sleep 3.5
check "usb-paper-out: still processing after two polls" test "$(job_state "$id")" = processing
check "usb-paper-out: page 2 not begun while held" bash -c "! grep -aqE '\[Job $id\] PAGE: 2( |$)' '$E2E/log/error_log'"
t_ready=$(date +%s.%N)
echo ready > "$USBDIR/status"
st=$(wait_job_done "$id" 300)
if [ "${st%%,*}" = completed ]; then
  ok "usb-paper-out: the job completed once the device was ready ($(secs "$t_ready" "$(date +%s.%N)") s later)"
else fail "usb-paper-out: the job completed once the device was ready" "state: $st"; fi
job_time "$id" "$t" usb-paper-out
log=$(job_log "$id")
check "usb-paper-out: the back end sent ready unsolicited" grep -qF 'kvusb: unsolicited status ready' <<<"$log"
order=$(grep -oE '\] (PAGE: [0-9]+ 1|STATE: [-+]media-empty-warning)$' <<<"$log" | sed 's/^\] //' |
        sed -n '/^PAGE: 1 1$/,$p' | paste -sd, -)
check "usb-paper-out: held after page 1, withdrawn before page 2 ($order)" \
  test "$order" = "PAGE: 1 1,STATE: +media-empty-warning,STATE: +media-empty-warning,STATE: -media-empty-warning,PAGE: 2 1"
check "usb-paper-out: filter exited with status 0" grep -qF "($FILTER) exited with no errors" <<<"$log"
usb_capture_checks usb-paper-out "$id" "kv e2e usb-paper-out"
st=$(lpstat -h "$H" -l -p "$q" 2>&1)
check "usb-paper-out: no alert left on the queue after the job" grep -q 'Alerts: none' <<<"$st"

# --- fax jobs -------------------------------------------------------------------
# fax_job_checks NAME ID BEFORE NUMBER: the job ended and sent one capture:
# FCL commands that dial NUMBER and two G3 pages, which kvinspect decodes
# with g3topbm, 1728 dots wide and no taller than A4 at 200 dpi (2339 lines).
fax_job_checks() {
  local name=$1 id=$2 before=$3 number=$4 st caps cap out rc log
  st=$(wait_job_done "$id" 300)
  if [ "${st%%,*}" = completed ]; then ok "$name: job $id completed"; else fail "$name: job $id completed" "state: $st"; fi
  caps=$(comm -13 <(printf '%s\n' "$before") <(ls "$E2E"/cap/conn-*.bin 2>/dev/null))
  if [ "$(grep -c . <<<"$caps")" -eq 1 ]; then
    cap=$caps
    check "$name: starts with UEL @PJL and the FCL language switch" \
      same_bytes "$cap" 0 '\033%%-12345X@PJL\n@PJL ENTER LANGUAGE=FCL\n'
    out=$("$KVINSPECT" "$cap" 2>&1); rc=$?
    if [ $rc -eq 0 ] && grep -qx 'pages: 2' <<<"$out"; then ok "$name: kvinspect decodes a fax job of 2 pages"
    else fail "$name: kvinspect decodes a fax job of 2 pages (exit $rc)" "$out"; fi
    check "$name: dials $number, then sends" \
      test "$(grep -E '^fax: (DIALNUM|SENDFAX)' <<<"$out" | paste -sd, -)" = "fax: DIALNUM[$number],fax: SENDFAX[]"
    check "$name: fine resolution" grep -qxF 'fax: RESOLUTION[FINE]' <<<"$out"
    # Raster at the print resolution (600 dpi) would give pages 3 times as tall.
    check "$name: both pages decode with g3topbm, 1728 dots wide, 2000 to 2339 lines (200 dpi)" \
      test "$(grep -cE '^fax page [12]: 1728x(2[0-2][0-9]{2}|23[0-3][0-9]) ' <<<"$out")" -eq 2
    echo "$out" | grep -E '^fax( page [0-9]+)?: ' | sed 's/^/# /'
    check "$name: ends with the UEL" same_bytes "$cap" "$(( $(stat -c %s "$cap") - 9 ))" '\033%%-12345X'
  else
    fail "$name: exactly one new capture" "$caps"
  fi
  log=$(job_log "$id")
  check "$name: filter reported PAGE: 1, PAGE: 2" \
    test "$(grep -oE '\] PAGE: [0-9]+ 1$' <<<"$log" | awk '{ print $3 }' | paste -sd, -)" = 1,2
  # Fax jobs are not watched: no status poll over SNMP.
  check "$name: the filter asked no status object" \
    bash -c "! grep -qE '\] CUPS_SC_CMD_SNMP_GET: [0-9]+ \(1\.3\.6\.1\.4\.1\.6127\.' <<<\"\$1\"" _ "$log"
  check "$name: filter exited with status 0" grep -qF "($FILTER) exited with no errors" <<<"$log"
}

# The print dialog's "Facsimile" output with a number makes a fax job.
q=korvane-mfp-fax
add_queue "$q" korvane-mfp-fax "socket://127.0.0.1:$PRN_PORT"
before=$(ls "$E2E"/cap/conn-*.bin 2>/dev/null)
t=$(date +%s.%N)
id=$(submit -d "$q" -t "kv e2e fax" -o KVOutput=Facsimile -o com.korvane.print.PrintSettings.outputmenu=Facsimile \
       -o com.korvane.print.PrintSettings.faxnum=0123456 "$E2E/two.pdf")
if [ -n "$id" ]; then ok "fax: submitted as job $id"; else fail "fax: submitted"; fi
fax_job_checks fax "$id" "$before" 0123456
job_time "$id" "$t" fax

# The fax PPDs make fax queues (*cupsFax): printer-type has the fax bit,
# and the standard phone option (faxPrefix in front) is the number. The
# scheduler passes phone on but selects no KVOutput choice for it, so the
# raster producer applies the Facsimile set-up (one bit at 200 dpi) only as
# the queue's default; on a queue left at printing, the pages come at
# 600 dpi and the filter scales them to the fax line's 200 dpi.
q=korvane-fax-phone
add_queue "$q" korvane-mfp-fax "socket://127.0.0.1:$PRN_PORT" -o KVOutput=Facsimile
cat >"$E2E/printer-type.test" <<'EOT'
{
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes printer-type
  STATUS successful-ok
  DISPLAY printer-type
}
EOT
for fq in korvane-mfp-fax korvane-color-laser; do
  ptype=$(ipptool -T 5 -c "ipp://127.0.0.1:$CUPS_PORT/printers/$fq" "$E2E/printer-type.test" 2>&1 | tail -1)
  want=0 what=clear
  [ "$fq" = korvane-mfp-fax ] && want=$((0x40000)) what=set
  check "printer-type of $fq ($ptype): fax bit 0x40000 $what" \
    test -n "$ptype" -a "$(( ${ptype:-0} & 0x40000 ))" -eq "$want"
done
before=$(ls "$E2E"/cap/conn-*.bin 2>/dev/null)
t=$(date +%s.%N)
id=$(submit -d "$q" -t "kv e2e fax phone" -o phone=0123456 -o faxPrefix=9 "$E2E/two.pdf")
if [ -n "$id" ]; then ok "fax-phone: submitted as job $id"; else fail "fax-phone: submitted"; fi
fax_job_checks fax-phone "$id" "$before" 90123456
job_time "$id" "$t" fax-phone
before=$(ls "$E2E"/cap/conn-*.bin 2>/dev/null)
id=$(submit -d korvane-mfp-fax -t "kv e2e fax phone 600" -o phone=0123456 "$E2E/two.pdf")
if [ -n "$id" ]; then ok "fax-phone-600: submitted as job $id"; else fail "fax-phone-600: submitted"; fi
fax_job_checks fax-phone-600 "$id" "$before" 0123456

# --- cancelling a job while it prints ---------------------------------------------
# A device that reads slowly keeps the filter writing page 1 (dense diagonal
# stripes, megabytes of PWG data); cancel makes the filter end the job: a
# block of 16384 zero bytes, then the epilogue. The queue stays usable.
if start_slow_listener > "$E2E/log/start_slow.out" 2>&1; then ok "slow listener pid $SLOW_PID on 127.0.0.1:$SLOW_PORT"
else fail "slow listener starts" "$(cat "$E2E/log/start_slow.out")"; fi
q=korvane-slow
add_queue "$q" korvane-mono-laser "socket://127.0.0.1:$SLOW_PORT"
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sPAPERSIZE=a4 -sOutputFile="$E2E/stripes.pdf" \
   -c "0 setgray 0.4 setlinewidth 1 1 2 { pop -842 1 842 { 0 moveto 842 842 rlineto stroke } for showpage } for" </dev/null
t=$(date +%s.%N)
title="kv e2e cancel"
id=$(submit -d "$q" -t "$title" "$E2E/stripes.pdf")
if [ -n "$id" ]; then ok "cancel: submitted as job $id"; else fail "cancel: submitted"; fi
cap=
for _ in $(seq 1 200); do
  cap=$(ls "$E2E"/slowcap/conn-*.bin 2>/dev/null | head -1)
  [ -n "$cap" ] && [ "$(stat -c %s "$cap")" -ge 16384 ] && break
  sleep 0.1
done
if [ -n "$cap" ]; then ok "cancel: the device is receiving the job ($(stat -c %s "$cap") bytes so far)"
else fail "cancel: the device is receiving the job"; fi
sleep 0.5
check "cancel: the filter is still at page 1" bash -c "! grep -aqE '\[Job $id\] PAGE: 2( |$)' '$E2E/log/error_log'"
t_cancel=$(date +%s.%N)
cancel -h "$H" "$id" </dev/null
touch "$E2E/slowcap/fast"    # the rest goes through at once
st=$(wait_job_done "$id" 300)
if [ "${st%%,*}" = canceled ]; then ok "cancel: job $id canceled ($(secs "$t_cancel" "$(date +%s.%N)") s after cancel)"
else fail "cancel: job $id canceled" "state: $st"; fi
job_time "$id" "$t" "cancel (submit to canceled)"
for _ in $(seq 1 50); do queue_clean "$q" >/dev/null && break; sleep 0.1; done
check "cancel: the queue is idle, without alerts" queue_clean "$q"
check "cancel: the queue accepts jobs" bash -c "lpstat -h '$H' -a '$q' | grep -q 'accepting requests'"
log=$(job_log "$id")
check "cancel: the filter ended by itself with status 0" grep -qF "($FILTER) exited with no errors" <<<"$log"
size=$(stat -c %s "$cap" 2>/dev/null || echo 0)
echo "# cancel: capture of $size bytes"
tail_len=$(printf "$epilogue_fmt" "$title" | wc -c)
check "cancel: the capture ends with the EOJ epilogue" \
  same_bytes "$cap" "$(( size - tail_len ))" "$epilogue_fmt" "$title"
check "cancel: 16384 zero bytes before the epilogue" \
  cmp -s <(bytes_at "$cap" "$(( size - tail_len - 16384 ))" 16384) <(head -c 16384 /dev/zero)
# The cancel came in the middle of page 1 (about 15 MB of PWG data): the
# page stops short and page 2 never begins.
out=$("$KVINSPECT" "$cap" 2>&1)
check "cancel: page 1 is cut short in the capture (kvinspect)" grep -q '^kvinspect: page 1 ends early' <<<"$out"
check "cancel: the filter never began page 2" bash -c "! grep -qE '\] PAGE: 2\$' <<<\"\$1\"" _ "$log"
check "cancel: the capture starts with the job's prologue" \
  same_bytes "$cap" 0 '\033%%-12345X@PJL\n@PJL JOB NAME="%s"\n' "$title"

# The next job on that queue prints as usual.
before=$(ls "$E2E"/slowcap/conn-*.bin 2>/dev/null)
t=$(date +%s.%N)
id=$(submit -d "$q" -t "kv e2e after-cancel" "$E2E/two.pdf")
if [ -n "$id" ]; then ok "after-cancel: submitted as job $id"; else fail "after-cancel: submitted"; fi
st=$(wait_job_done "$id" 300)
if [ "${st%%,*}" = completed ]; then ok "after-cancel: job $id completed"; else fail "after-cancel: job $id completed" "state: $st"; fi
job_time "$id" "$t" after-cancel
cap=$(comm -13 <(printf '%s\n' "$before") <(ls "$E2E"/slowcap/conn-*.bin 2>/dev/null))
if [ "$(grep -c . <<<"$cap")" -eq 1 ]; then
  out=$("$DECODER" "$cap" 2>&1)
  check "after-cancel: the capture decodes, 2 pages" grep -qx 'pages: 2' <<<"$out"
  tail_len=$(printf "$epilogue_fmt" "kv e2e after-cancel" | wc -c)
  check "after-cancel: ends with the EOJ epilogue" \
    same_bytes "$cap" "$(( $(stat -c %s "$cap") - tail_len ))" "$epilogue_fmt" "kv e2e after-cancel"
else
  fail "after-cancel: exactly one capture" "$cap"
fi
check "after-cancel: the queue is idle, without alerts" queue_clean "$q"

if [ "$FAIL" -gt 0 ]; then
  echo "# scheduler log, filter lines:"
  grep -aE 'rastertokorvane|ERROR|\] (PAGE|STATE):' "$E2E/log/error_log" | tail -40 | sed 's/^/#   /'
fi
finish
