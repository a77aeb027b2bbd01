#!/bin/bash
# The status report (getDeviceStatus) seen from the scheduler: the filter runs
# under kvdevsim, as an SNMP socket device and as a USB device with a back
# channel, and the STATE:/INFO: lines it writes (with the PAGE: lines that
# place them) are compared, in order, with what the report must write:
# - a fresh poll without a code, or with a code that has no reason;
# - a "-report" reason (wait), the generic reason with the panel text;
# - an empty supply on an ink device, with and without black-print permission;
# - a jam held until the device is ready, and the same jam from the raster
#   filter bundle (not held when a standard keyword stands for it);
# - a condition that outlasts 500 polls, and one hold at the real 3 s pace;
# - the localized message (English, German by LANG and by APPLE_LANGUAGE),
#   the device's panel text when no message is found;
# - a three-page job that runs out of paper after the first page;
# - panel text with control characters and an embedded "\nSTATE: " line;
# - a job cancelled while held, a backlog of stale PJL replies, a black-print
#   inquiry answered with the status alone, SNMP answers lost during a hold;
# - in every case, no reason the job added is left on the queue after it.
# Fixture PPDs (copies of ppd/ with chosen cupsIPPReason entries) and a
# fixture command filter bundle pin every line; the sample bundle is run
# too when it is there.
# Usage: bash tests/report.test.sh BUILD_DIR SOURCE_DIR   (KEEP=1 keeps $T)
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SOURCE=$(cd "${2:?source dir}" && pwd)
. "$SOURCE/tests/simenv.sh" kvreport
PANEL_OID=1.3.6.1.2.1.43.16.5.1.2.1.1
BLACK_OID=1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.26.0
CHARIDX_OID=1.3.6.1.2.1.43.5.1.1.2.1
CHARSET_OID=1.3.6.1.2.1.43.7.1.1.4.1.1
LANG_OID=1.3.6.1.4.1.6127.2.3.9.4.2.1.5.1.2.12.0

# --- fixture command filter bundle ------------------------------------------
ROOT=$T/root
RES=$ROOT/Library/Printers/Korvane/Filter/KVTest.bundle/Contents/Resources
mkdir -p "$RES/en.lproj" "$RES/de.lproj" "$(dirname "$RES")/MacOS"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.korvane.test.commandtokv</string><key>CFBundleDevelopmentRegion</key><string>en</string></dict></plist>\n' \
  >"$(dirname "$RES")/Info.plist"
# The standard keywords are made up so that a line can only come from here.
cat >"$RES/StandardStatus.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
 <key>com.korvane.wait-report</key><string>fixture-wait-report</string>
 <key>com.korvane.tray1-jam-warning</key><string>media-jam-warning</string>
 <key>com.korvane.marker-supply-empty-warning</key>
 <array><string>marker-supply-empty-warning</string><string>kind1-empty-warning</string></array>
 <key>com.korvane.toner-low-report</key><string>marker-supply-low-report</string>
</dict></plist>
EOF
# Colour laser (kind 2, model 2) under "2-2", and "2" for a PPD that declares
# the scan-unable reason; nothing for the mono laser ("1-1").
cat >"$RES/StatusMessage.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
 <key>2-2</key><dict>
  <key>model</key><string>CL_</string>
  <key>com.korvane.toner-low-report</key><string>TonerLow</string>
  <key>com.korvane.tray1-jam-warning</key><string>Tray1Jam</string>
 </dict>
 <key>2</key><dict>
  <key>model</key><string>CL_</string>
  <key>media-empty-warning</key><string>PaperOut</string>
 </dict>
</dict></plist>
EOF
cat >"$RES/en.lproj/Localizable.strings" <<'EOF'
"CL_TonerLow" = "Toner is low.";
"CL_Tray1Jam" = "Paper jam in tray 1.";
"CL_PaperOut" = "Load paper in tray 1.";
EOF
# German as the platform ships it: UTF-16LE with a byte-order mark.
{ printf '\377\376'; iconv -f UTF-8 -t UTF-16LE <<'EOF'
"CL_TonerLow" = "Wenig Toner – bitte prüfen.";
"CL_Tray1Jam" = "Papierstau in Fach 1.";
"CL_PaperOut" = "Papier in Fach 1 einlegen.";
EOF
} >"$RES/de.lproj/Localizable.strings"

# mkppd NAME BASE BUNDLE|- REASON...: a copy of ppd/BASE without its own
# command filter entry and reasons, naming the fixture bundle (or none) and
# declaring exactly the given reasons.
mkppd() {
  local name=$1 base=$2 bundle=$3
  shift 3
  grep -v -e 'commandto' -e '^\*cupsIPPReason' "$SOURCE/ppd/$base" >"$name.ppd"
  [ "$bundle" = - ] ||
    echo '*cupsFilter2: "application/vnd.cups-command application/vnd.korvane-pjl 0 /Library/Printers/Korvane/Filter/'"$bundle"'.bundle/Contents/MacOS/commandtokv"' >>"$name.ppd"
  local r
  for r in "$@"; do echo "*cupsIPPReason $r/$r: \"\"" >>"$name.ppd"; done
}
LASER=korvane-color-laser.ppd
MONO=korvane-mono-laser.ppd
INK=korvane-color-ink.ppd
mkppd plain $LASER KVTest
mkppd bpdecl $LASER KVTest com.korvane.print-black-report
mkppd inkplain $INK KVTest
mkppd wait $LASER KVTest com.korvane.wait-report
mkppd wait-nobundle $LASER - com.korvane.wait-report
mkppd generic $MONO KVTest com.korvane.generic-warning
mkppd supply $INK KVTest com.korvane.marker-supply-empty-warning \
  com.korvane.print-black-report com.korvane.print-noblack-warning
mkppd jam $LASER KVTest com.korvane.tray1-jam-warning
mkppd jam-nobundle $LASER - com.korvane.tray1-jam-warning
mkppd l10n $LASER KVTest com.korvane.generic-warning com.korvane.toner-low-report
mkppd nomsg $MONO KVTest com.korvane.generic-warning com.korvane.toner-low-report
mkppd paper $LASER KVTest com.korvane.generic-warning media-empty-warning \
  com.korvane.scan-unable-report

# Programs: the filter as built, and a copy in a bundle whose identifier
# contains "raster".
mkdir -p Raster.bundle/Contents/MacOS
cp "$FILTER" Raster.bundle/Contents/MacOS/rastertokorvane
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.korvane.filter.RasterToKV</string></dict></plist>\n' \
  >Raster.bundle/Contents/Info.plist
RASTERPROG=$T/Raster.bundle/Contents/MacOS/rastertokorvane

# Pages of different sizes, so that their order shows in kvinspect.
"$MAKE" --size A4,Letter --dpi 75 --pages 2 --content text -o two.ras || exit 1
"$MAKE" --size A4,Letter,A5 --dpi 75 --pages 3 --content text,photo -o three.ras || exit 1
SIZES2='595x842 612x792'
SIZES3='595x842 612x792 420x595'

# --- running the cases -------------------------------------------------------
# Every case is NAME.scn (scenario), NAME.want (the STATE:/INFO:/PAGE: lines)
# and a run; NAME.err, NAME.log, NAME.out and NAME.rc come back.
SNMP_DEV=("env DEVICE_URI socket://192.0.2.10:9100" "bidi 0" "snmp-default empty"
  "snmp $CHARIDX_OID 1")
PJL_DEV=("env DEVICE_URI usb://Korvane/Test?serial=1" "bidi 1")
COMMON=("env KORVANE_ROOT $ROOT" "env KV_STATUS_PAUSE 0.05" "env LANG en_US.UTF-8")
# snmp: panel text in UTF-8 (character set 106); snmp-1252: in Windows-1252
# (another character set, the device's language 3).
scenario() { # scenario NAME snmp|snmp-1252|pjl LINE...
  local name=$1 dev=$2
  shift 2
  case $dev in
    snmp) printf '%s\n' "${SNMP_DEV[@]}" "snmp $CHARSET_OID 106" >"$name.scn" ;;
    snmp-1252) printf '%s\n' "${SNMP_DEV[@]}" "snmp $CHARSET_OID 2004" "snmp $LANG_OID 3" >"$name.scn" ;;
    *) printf '%s\n' "${PJL_DEV[@]}" >"$name.scn" ;;
  esac
  printf '%s\n' "${COMMON[@]}" "$@" >>"$name.scn"
}
want() { # want NAME LINE...
  local name=$1
  shift
  printf '%s\n' "$@" >"$name.want"
}
pids=()
names=()
run() { # run NAME PROGRAM PPD RASTER
  (
    timeout -k 5 55 "$SIM" -s "$1.scn" -i "$4" -o "$1.out" -e "$1.err" -l "$1.log" -P "$T/$3.ppd" \
      -- "$2" 9 bob "Report test" 1 "" >"$1.sim" 2>&1
    echo $? >"$1.rc"
  ) &
  pids+=($!)
  names+=("$1")
}

W='STATE: -com.korvane.wait-report'
C='INFO: '
BW1='STATE: -com.korvane.print-black-report'
BW2='STATE: -com.korvane.print-noblack-warning'
ME='STATE: -media-empty-warning'
END='STATE: '
READY_PJL='CODE=10001\r\nDISPLAY="READY"\r\nONLINE=TRUE\r\n\f'

# --- fresh polls -------------------------------------------------------------
scenario fresh-snmp snmp "snmp $STATUS_OID 0"
want fresh-snmp 'PAGE: 1 1' "$W" "$C" 'PAGE: 2 1' "$W" "$C" "$END"
run fresh-snmp "$FILTER" plain two.ras
scenario fresh-ready-snmp snmp "snmp $STATUS_OID 10001"
want fresh-ready-snmp 'PAGE: 1 1' "$W" "$C" 'PAGE: 2 1' "$W" "$C" "$END"
run fresh-ready-snmp "$FILTER" plain two.ras
scenario fresh-pjl pjl 'pjl-on "@PJL USTATUS DEVICE=ON" DISPLAY="READY"\r\nONLINE=TRUE\r\n\f'
want fresh-pjl 'PAGE: 1 1' "$W" "$C" 'PAGE: 2 1' "$W" "$C" "$END"
run fresh-pjl "$FILTER" plain two.ras
scenario fresh-blackprint-snmp snmp "snmp $STATUS_OID 0"
want fresh-blackprint-snmp 'PAGE: 1 1' "$W" "$C" "$BW1" "$BW2" 'PAGE: 2 1' "$W" "$C" "$BW1" "$BW2" "$END"
run fresh-blackprint-snmp "$FILTER" bpdecl two.ras
scenario fresh-blackprint-pjl pjl 'pjl-on "@PJL USTATUS DEVICE=ON" ONLINE=TRUE\r\n'
want fresh-blackprint-pjl 'PAGE: 1 1' "$W" "$C" "$BW1" "$BW2" 'PAGE: 2 1' "$W" "$C" "$BW1" "$BW2" "$END"
run fresh-blackprint-pjl "$FILTER" bpdecl two.ras
scenario fresh-raster-snmp snmp "snmp $STATUS_OID 10001"
want fresh-raster-snmp 'PAGE: 1 1' "$W" "$C" "$ME" 'PAGE: 2 1' "$W" "$C" "$ME" "$END"
run fresh-raster-snmp "$RASTERPROG" plain two.ras
scenario fresh-raster-pjl pjl "pjl-on \"@PJL USTATUS DEVICE=ON\" $READY_PJL"
want fresh-raster-pjl 'PAGE: 1 1' "$W" "$C" "$ME" 'PAGE: 2 1' "$W" "$C" "$ME" "$END"
run fresh-raster-pjl "$RASTERPROG" plain two.ras
# An ink device never gets the media-empty withdrawal.
scenario fresh-raster-ink-snmp snmp "snmp $STATUS_OID 10001"
want fresh-raster-ink-snmp 'PAGE: 1 1' "$W" "$C" 'PAGE: 2 1' "$W" "$C" "$END"
run fresh-raster-ink-snmp "$RASTERPROG" inkplain two.ras

# --- a "-report" reason: added, not held, withdrawn by the next fresh poll ------
WAITED=('PAGE: 1 1' "$W" "$C" 'STATE: +fixture-wait-report' 'STATE: +com.korvane.wait-report'
  'PAGE: 2 1' "$W" "$C" 'STATE: -fixture-wait-report' "$END")
scenario wait-snmp snmp "snmp $STATUS_OID 10003" "snmp $STATUS_OID 10001"
want wait-snmp "${WAITED[@]}"
run wait-snmp "$FILTER" wait two.ras
scenario wait-pjl pjl 'raster-time 1' 'pjl-on "@PJL USTATUS DEVICE=ON" CODE=10003\r\nONLINE=TRUE\r\n'
want wait-pjl "${WAITED[@]}"
run wait-pjl "$FILTER" wait two.ras
scenario wait-nostd-snmp snmp "snmp $STATUS_OID 10003" "snmp $STATUS_OID 10001"
want wait-nostd-snmp 'PAGE: 1 1' "$W" "$C" 'STATE: +com.korvane.wait-report' 'PAGE: 2 1' "$W" "$C" "$END"
run wait-nostd-snmp "$FILTER" wait-nobundle two.ras

# --- the generic reason with the device's panel text ---------------------------
GENERIC=('PAGE: 1 1' "$W" "$C" 'INFO: Check the device' 'STATE: +com.korvane.generic-warning'
  'PAGE: 2 1' "$W" "$C" 'STATE: -com.korvane.generic-warning' "$END")
scenario generic-snmp snmp "snmp $STATUS_OID 99999" "snmp $STATUS_OID 10001" "snmp $PANEL_OID Check the device"
want generic-snmp "${GENERIC[@]}"
run generic-snmp "$FILTER" generic two.ras
# Panel text in Windows-1252 (the device's language 3, no UTF-8 charset).
scenario generic-1252-snmp snmp-1252 "snmp $STATUS_OID 99999" "snmp $STATUS_OID 10001" \
  "snmp $PANEL_OID Fach 1 pr\\xfcfen"
want generic-1252-snmp 'PAGE: 1 1' "$W" "$C" 'INFO: Fach 1 prüfen' 'STATE: +com.korvane.generic-warning' \
  'PAGE: 2 1' "$W" "$C" 'STATE: -com.korvane.generic-warning' "$END"
run generic-1252-snmp "$FILTER" generic two.ras
# PJL: the text comes with the status; ENGLISH makes it Windows-1252, which
# drops the quotes.
scenario generic-pjl pjl 'raster-time 1' \
  'pjl-on "@PJL USTATUS DEVICE=ON" @PJL INQUIRE LANG\r\nENGLISH\r\nCODE=99999\r\nDISPLAY="Check the device"\r\nONLINE=TRUE\r\n\f'
want generic-pjl "${GENERIC[@]}"
run generic-pjl "$FILTER" generic two.ras

# --- empty supply on an ink device (kind 0, model 10) ---------------------------
STD_ADD=('STATE: +marker-supply-empty-warning' 'STATE: +com.korvane.marker-supply-empty-warning')
# Permission: asked once; the second page's report adds the lines again and
# goes on without asking.
BP_YES=('PAGE: 1 1' "$W" "$C" "$BW1" "$BW2" "${STD_ADD[@]}" "$C" 'STATE: +com.korvane.print-black-report'
  'PAGE: 2 1' "$W" "$C" "$BW1" "$BW2" "${STD_ADD[@]}"
  'STATE: -marker-supply-empty-warning,com.korvane.marker-supply-empty-warning' "$END")
scenario ink-black-yes-snmp snmp "snmp $STATUS_OID 40038" "snmp $BLACK_OID 1"
want ink-black-yes-snmp "${BP_YES[@]}"
run ink-black-yes-snmp "$FILTER" supply two.ras
# The device's status comes 1 s after each USTATUS DEVICE=ON, so the
# black-print answer is read on its own.
scenario ink-black-yes-pjl pjl 'raster-time 4' \
  'pjl-on "@PJL INFO BLACKPRINT" @PJL INFO BLACKPRINT\r\nSTATUS=TRUE\r\n\f' 'pjl-delay 1' \
  'pjl-on "@PJL USTATUS DEVICE=ON" CODE=40038\r\nONLINE=TRUE\r\n'
want ink-black-yes-pjl "${BP_YES[@]}"
run ink-black-yes-pjl "$FILTER" supply two.ras
# No permission: the standard keyword turns into its "-report" form and the
# job waits until the device has ink again (at 2 s).
BP_NO=('PAGE: 1 1' "$W" "$C" "$BW1" "$BW2" "${STD_ADD[@]}" 'STATE: +com.korvane.print-noblack-warning'
  'STATE: -marker-supply-empty-warning' 'STATE: +marker-supply-empty-report'
  'STATE: -com.korvane.marker-supply-empty-warning' 'STATE: -marker-supply-empty-report' "$C" "$BW1" "$BW2"
  'PAGE: 2 1' "$W" "$C" "$BW1" "$BW2" "$END")
scenario ink-black-no-snmp snmp "snmp $STATUS_OID 40038" "snmp $BLACK_OID 0" "at 2 snmp $STATUS_OID 10001"
want ink-black-no-snmp "${BP_NO[@]}"
run ink-black-no-snmp "$FILTER" supply two.ras
scenario ink-black-no-pjl pjl 'raster-time 1' \
  'pjl-on "@PJL INFO BLACKPRINT" @PJL INFO BLACKPRINT\r\nSTATUS=FALSE\r\n\f' \
  'pjl-on "@PJL USTATUS DEVICE=ON" CODE=40038\r\nONLINE=TRUE\r\n' "at 3 backchannel $READY_PJL"
want ink-black-no-pjl "${BP_NO[@]}"
run ink-black-no-pjl "$FILTER" supply two.ras

# --- a tray 1 jam on the colour laser (kind 2) -----------------------------------
JAM_ADD=('STATE: +media-jam-warning' 'STATE: +com.korvane.tray1-jam-warning')
JAM_DEL=('STATE: -com.korvane.tray1-jam-warning' 'STATE: -media-jam-warning' "$C")
JAMMED=('PAGE: 1 1' "$W" "$C" "${JAM_ADD[@]}" "${JAM_DEL[@]}" 'PAGE: 2 1' "$W" "$C" "$END")
scenario jam-snmp snmp "snmp $STATUS_OID 65002" "at 2 snmp $STATUS_OID 10001"
want jam-snmp "${JAMMED[@]}"
run jam-snmp "$FILTER" jam two.ras
scenario jam-pjl pjl 'raster-time 1' 'pjl-on "@PJL USTATUS DEVICE=ON" CODE=65002\r\nONLINE=TRUE\r\n' \
  "at 2 backchannel $READY_PJL"
want jam-pjl "${JAMMED[@]}"
run jam-pjl "$FILTER" jam two.ras
# From the raster filter bundle, with a standard keyword: not held.
RASTER_JAM=('PAGE: 1 1' "$W" "$C" "$ME" "${JAM_ADD[@]}" 'PAGE: 2 1' "$W" "$C" "$ME"
  'STATE: -media-jam-warning,com.korvane.tray1-jam-warning' "$END")
scenario raster-jam-snmp snmp "snmp $STATUS_OID 65002" "snmp $STATUS_OID 10001"
want raster-jam-snmp "${RASTER_JAM[@]}"
run raster-jam-snmp "$RASTERPROG" jam two.ras
scenario raster-jam-pjl pjl 'raster-time 1' 'pjl-on "@PJL USTATUS DEVICE=ON" CODE=65002\r\nONLINE=TRUE\r\n'
want raster-jam-pjl "${RASTER_JAM[@]}"
run raster-jam-pjl "$RASTERPROG" jam two.ras
# Without a standard keyword the raster filter holds the job all the same.
scenario raster-jam-nostd-snmp snmp "snmp $STATUS_OID 65002" "at 2 snmp $STATUS_OID 10001"
want raster-jam-nostd-snmp 'PAGE: 1 1' "$W" "$C" "$ME" 'STATE: +com.korvane.tray1-jam-warning' \
  'STATE: -com.korvane.tray1-jam-warning' "$C" 'PAGE: 2 1' "$W" "$C" "$ME" "$END"
run raster-jam-nostd-snmp "$RASTERPROG" jam-nobundle two.ras

# --- 500 polls --------------------------------------------------------------------
# SNMP: the fresh poll and 500 hold polls answer the jam, the 502nd ready.
# The second page's report takes the kept code up without a fresh poll.
seq501=()
for _ in $(seq 501); do seq501+=("snmp $STATUS_OID 65002"); done
scenario timeout-snmp snmp "env KV_STATUS_PAUSE 0.001" "${seq501[@]}" "snmp $STATUS_OID 10001"
want timeout-snmp 'PAGE: 1 1' "$W" "$C" "${JAM_ADD[@]}" "${JAM_DEL[@]}" 'INFO:  Timeout' \
  'PAGE: 2 1' "${JAM_ADD[@]}" "${JAM_DEL[@]}" "$END"
run timeout-snmp "$FILTER" jam two.ras
# PJL: the polls bring nothing, which leaves no code behind; the next page
# polls afresh.
scenario timeout-pjl pjl "env KV_STATUS_PAUSE 0.001" 'raster-time 1' \
  'pjl-on "@PJL USTATUS DEVICE=ON" CODE=65002\r\nONLINE=TRUE\r\n'
want timeout-pjl 'PAGE: 1 1' "$W" "$C" "${JAM_ADD[@]}" "${JAM_DEL[@]}" 'INFO:  Timeout' \
  'PAGE: 2 1' "$W" "$C" "$END"
run timeout-pjl "$FILTER" jam two.ras

# --- one hold at the real pace (3 s between polls) -------------------------------
scenario pause-snmp snmp "unset KV_STATUS_PAUSE" "snmp $STATUS_OID 65002" "at 7 snmp $STATUS_OID 10001"
want pause-snmp "${JAMMED[@]}"
run pause-snmp "$FILTER" jam two.ras

# --- localized messages (toner low, a "-report" reason: not held) ---------------
l10n() { # l10n NAME snmp|pjl TEXT SCENARIO-LINE...
  local name=$1 dev=$2 text=$3
  shift 3
  scenario "$name" "$dev" "$@"
  want "$name" 'PAGE: 1 1' "$W" "$C" 'STATE: +marker-supply-low-report' "INFO: $text" \
    'STATE: +com.korvane.toner-low-report' 'PAGE: 2 1' "$W" "$C" \
    'STATE: -marker-supply-low-report,com.korvane.toner-low-report' "$END"
  run "$name" "$FILTER" l10n two.ras
}
TONER_SNMP=("snmp $STATUS_OID 10006" "snmp $STATUS_OID 10001")
l10n l10n-en-snmp snmp 'Toner is low.' "${TONER_SNMP[@]}"
l10n l10n-de-snmp snmp 'Wenig Toner – bitte prüfen.' "env LANG de_DE.UTF-8" "${TONER_SNMP[@]}"
l10n l10n-apple-de-snmp snmp 'Wenig Toner – bitte prüfen.' "env LANG en_US.UTF-8" "env APPLE_LANGUAGE de" "${TONER_SNMP[@]}"
# PJL: the localized message replaces the panel text sent with the status.
l10n l10n-de-pjl pjl 'Wenig Toner – bitte prüfen.' "env LANG de_DE.UTF-8" 'raster-time 1' \
  'pjl-on "@PJL USTATUS DEVICE=ON" @PJL INQUIRE LANG\r\nGERMAN\r\nCODE=10006\r\nDISPLAY="TONER FAST LEER"\r\n'
# No message for the mono laser ("1-1"): SNMP turns to the generic reason and
# the panel text; PJL keeps the reason and shows the text that came with it.
scenario nomsg-snmp snmp "${TONER_SNMP[@]}" "snmp $PANEL_OID Toner low (device)"
want nomsg-snmp 'PAGE: 1 1' "$W" "$C" 'STATE: +marker-supply-low-report' 'INFO: Toner low (device)' \
  'STATE: +com.korvane.generic-warning' 'PAGE: 2 1' "$W" "$C" \
  'STATE: -marker-supply-low-report,com.korvane.generic-warning' "$END"
run nomsg-snmp "$FILTER" nomsg two.ras
scenario nomsg-pjl pjl 'raster-time 1' \
  'pjl-on "@PJL USTATUS DEVICE=ON" @PJL INQUIRE LANG\r\nENGLISH\r\nCODE=10006\r\nDISPLAY="Toner low (device)"\r\n'
want nomsg-pjl 'PAGE: 1 1' "$W" "$C" 'STATE: +marker-supply-low-report' 'INFO: Toner low (device)' \
  'STATE: +com.korvane.toner-low-report' 'PAGE: 2 1' "$W" "$C" \
  'STATE: -marker-supply-low-report,com.korvane.toner-low-report' "$END"
run nomsg-pjl "$FILTER" nomsg two.ras

# --- a three-page job that runs out of paper after page 1 (refilled at 3 s) -----
PAPER=('PAGE: 1 1' "$W" "$C" 'STATE: +media-empty-warning' 'INFO: Load paper in tray 1.'
  'STATE: +media-empty-warning' 'STATE: -media-empty-warning' "$C"
  'PAGE: 2 1' "$W" "$C" 'PAGE: 3 1' "$W" "$C" "$END")
scenario job-paper-snmp snmp "snmp $STATUS_OID 41000" "at 3 snmp $STATUS_OID 10001"
want job-paper-snmp "${PAPER[@]}"
run job-paper-snmp "$FILTER" paper three.ras
scenario job-paper-pjl pjl 'raster-time 1' \
  'pjl-on "@PJL USTATUS DEVICE=ON" @PJL INQUIRE LANG\r\nENGLISH\r\nCODE=41000\r\nDISPLAY="PAPER OUT"\r\n' \
  "at 3 backchannel $READY_PJL"
want job-paper-pjl "${PAPER[@]}"
run job-paper-pjl "$FILTER" paper three.ras

# --- a job cancelled while it is held: the hold's reason goes with the job -------
HELD_CANCEL=('PAGE: 1 1' "$W" "$C" 'STATE: +media-empty-warning' 'INFO: Load paper in tray 1.'
  'STATE: +media-empty-warning' 'STATE: -media-empty-warning' "$END")
scenario cancel-held-snmp snmp "snmp $STATUS_OID 41000" 'at 2 signal TERM'
want cancel-held-snmp "${HELD_CANCEL[@]}"
run cancel-held-snmp "$FILTER" paper two.ras
scenario cancel-held-pjl pjl 'raster-time 1' \
  'pjl-on "@PJL USTATUS DEVICE=ON" @PJL INQUIRE LANG\r\nENGLISH\r\nCODE=41000\r\nDISPLAY="PAPER OUT"\r\n' \
  'at 3 signal TERM'
want cancel-held-pjl "${HELD_CANCEL[@]}"
run cancel-held-pjl "$FILTER" paper two.ras

# --- a stale backlog: 16 old paper-out replies, then the device is ready ----------
STALE=''
for _ in $(seq 16); do STALE="$STALE"'@PJL USTATUS DEVICE\r\nCODE=41000\r\nDISPLAY="PAPER OUT"\r\nONLINE=FALSE\r\n\f'; done
scenario backlog-pjl pjl 'raster-time 1' \
  "pjl-on \"@PJL USTATUS DEVICE=ON\" @PJL INQUIRE LANG\\r\\nENGLISH\\r\\n$STALE$READY_PJL"
want backlog-pjl 'PAGE: 1 1' "$W" "$C" 'PAGE: 2 1' "$W" "$C" "$END"
run backlog-pjl "$FILTER" paper two.ras

# --- black print asked on the back channel, answered with the status alone -------
# Only STATUS=TRUE is a yes: the job waits until the device has ink (at 8 s,
# after the 5 s the check waits for its answer).
scenario ink-black-statusonly-pjl pjl 'raster-time 1' \
  'pjl-on "@PJL INFO BLACKPRINT" CODE=40038\r\nONLINE=TRUE\r\n\f' \
  'pjl-on "@PJL USTATUS DEVICE=ON" CODE=40038\r\nONLINE=TRUE\r\n' "at 8 backchannel $READY_PJL"
want ink-black-statusonly-pjl "${BP_NO[@]}"
run ink-black-statusonly-pjl "$FILTER" supply two.ras

# --- SNMP answers lost during a hold: the hold goes on -----------------------------
# Two lost answers in a row at most; ready from 3 s on.
scenario jam-lost-snmp snmp 'env KV_STATUS_PAUSE 0.4' "snmp $STATUS_OID 65002" \
  "snmp-status $STATUS_OID IO_ERROR" "snmp-status $STATUS_OID IO_ERROR" "snmp $STATUS_OID 65002" \
  "snmp-status $STATUS_OID IO_ERROR" "snmp $STATUS_OID 65002" "at 3 snmp $STATUS_OID 10001"
want jam-lost-snmp "${JAMMED[@]}"
run jam-lost-snmp "$FILTER" jam two.ras

# The agent stops answering during a paper hold: no news, the hold goes on
# until the device answers ready (at 3 s), however many queries went
# unanswered; and where it never answers again, the hold's 500 polls end it.
scenario paper-dead-snmp snmp "snmp $STATUS_OID 41000" "snmp-status $STATUS_OID IO_ERROR" \
  "at 3 snmp $STATUS_OID 10001"
want paper-dead-snmp "${PAPER[@]}"
run paper-dead-snmp "$FILTER" paper three.ras
scenario paper-dead-limit-snmp snmp "env KV_STATUS_PAUSE 0.001" "snmp $STATUS_OID 41000" \
  "snmp-status $STATUS_OID IO_ERROR"
# As with a live agent that keeps saying paper out: each later page takes
# the kept code up and holds again, within the same limit.
DEAD_HOLD=('STATE: +media-empty-warning' 'INFO: Load paper in tray 1.' 'STATE: +media-empty-warning'
  'STATE: -media-empty-warning' "$C" 'INFO:  Timeout')
want paper-dead-limit-snmp 'PAGE: 1 1' "$W" "$C" "${DEAD_HOLD[@]}" 'PAGE: 2 1' "${DEAD_HOLD[@]}" \
  'PAGE: 3 1' "${DEAD_HOLD[@]}" "$END"
run paper-dead-limit-snmp "$FILTER" paper three.ras

# --- hostile panel text -------------------------------------------------------------
scenario evil-snmp snmp "snmp $STATUS_OID 99999" "snmp $STATUS_OID 10001" \
  "snmp $PANEL_OID Jam\\x1b[2J\\there\\nSTATE: +evil\\rINFO: evil"
run evil-snmp "$FILTER" generic two.ras
scenario evil-pjl pjl 'raster-time 1' \
  'pjl-on "@PJL USTATUS DEVICE=ON" @PJL DINQUIRE STRINGCODESET\r\nHPUTF8\r\nCODE=99999\r\nDISPLAY=Jam\x1b[2J\there\x7f\r\n'
run evil-pjl "$FILTER" generic two.ras

# --- the sample bundle, when it is there ------------------------------------------
SAMPLE=$SOURCE/bundle
SAMPLE_OK=0
if [ -d "$SAMPLE/Library/Printers/Korvane/Filter/commandtokorvane.bundle" ] &&
  grep -q 'commandto' "$SOURCE/ppd/$LASER" && grep -q '^\*cupsIPPReason com.korvane.generic-warning' "$SOURCE/ppd/$LASER" &&
  grep -q '^\*cupsIPPReason com.korvane.toner-low-report' "$SOURCE/ppd/$LASER"; then
  SAMPLE_OK=1
  cp "$SOURCE/ppd/$LASER" sample.ppd
  for lang in en de apple-de; do
    case $lang in
      en) env=("env LANG en_US.UTF-8") ;;
      de) env=("env LANG de_DE.UTF-8") ;;
      apple-de) env=("env LANG en_US.UTF-8" "env APPLE_LANGUAGE de") ;;
    esac
    scenario "sample-$lang" snmp "${env[@]}" "env KORVANE_ROOT $SAMPLE" "${TONER_SNMP[@]}" \
      "snmp $PANEL_OID PANEL TEXT"
    run "sample-$lang" "$FILTER" sample two.ras
  done
fi

wait "${pids[@]}"

# --- checks ---------------------------------------------------------------------
# A held job's message is written again at each poll: a message line that
# repeats the last INFO: line counts once here (the rewrites are checked
# below).
lines() {
  grep -a -E '^(PAGE|STATE|INFO|ERROR):' "$1.err" |
    awk '/^INFO: ./ && $0 == last { next } /^INFO: / { last = $0 } { print }'
}
# The reasons left on the queue after the job, as cupsd keeps them: "+" and
# "-" lines take a list split at commas and blanks; an empty "STATE: " line
# changes nothing.
leftover() {
  awk '/^STATE: [-+]/ { op = substr($0, 8, 1); n = split(substr($0, 9), k, /[, \t]+/)
    for (i = 1; i <= n; i++) if (k[i] != "") { if (op == "+") s[k[i]] = 1; else delete s[k[i]] } }
    END { for (r in s) printf "%s ", r }' "$1.err"
}
compare() { # compare NAME: the lines, in order, against NAME.want
  local name=$1 rc
  rc=$(cat "$name.rc" 2>/dev/null)
  if [ "$rc" != 0 ]; then
    bad "$name: exit $rc ($(tail -c 300 "$name.sim" 2>/dev/null | tr '\n' '|'))"
  fi
  if diff <(lines "$name") "$name.want" >"$name.diff"; then ok "$name: scheduler lines"
  else
    bad "$name: scheduler lines differ"
    echo "  expected: $(sed 's/$/|/' "$name.want" | tr -d '\n')"
    echo "  got:      $(lines "$name" | sed 's/$/|/' | tr -d '\n')"
  fi
}
status_times() { awk -v oid="$STATUS_OID" '$2 == "snmp" && $3 == "GET" && ($4 == oid || $4 == "." oid) && $NF != "(late)" { print $1 }' "$1.log"; }
gets() { awk -v oid="$2" '$2 == "snmp" && $3 == "GET" && ($4 == oid || $4 == "." oid) && $NF != "(late)"' "$1.log" | wc -l; }
exit_time() { awk '$2 == "exit" { print $1 }' "$1.log"; }
bytes_before() { awk -v t="$2" '$2 == "out" && $1 < t { n += $4 } END { print n + 0 }' "$1.log"; }
pages_in_order() { # pages_in_order NAME SIZES: kvinspect decodes them, in this order
  local got
  got=$("$INSPECT" "$1.out" 2>&1)
  [ "$(grep -o 'size=[0-9x]*' <<<"$got" | cut -d= -f2 | tr '\n' ' ')" = "$2 " ] &&
    grep -qx "pages: $(wc -w <<<"$2")" <<<"$got"
}
# held NAME T: some data (the later pages) left only after T, and the
# filter ended after T.
held() {
  local before total end
  before=$(bytes_before "$1" "$2")
  total=$(stat -c %s "$1.out")
  end=$(exit_time "$1")
  [ "$before" -lt "$total" ] && awk -v e="$end" -v t="$2" 'BEGIN { exit !(e != "" && e >= t) }'
}
between() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v != "" && v >= lo && v <= hi) }'; }

for name in "${names[@]}"; do
  [ -f "$name.want" ] && compare "$name"
  # Whatever the case: every message line is one line without control
  # characters, and the job ends with the empty STATE: line.
  if grep -a -E '^(STATE|INFO):' "$name.err" | LC_ALL=C grep -q '[[:cntrl:]]'; then
    bad "$name: a STATE:/INFO: line holds a control character: $(grep -a -E '^(STATE|INFO):' "$name.err" | LC_ALL=C grep '[[:cntrl:]]' | od -c | head -3 | tr '\n' ' ')"
  else ok "$name: STATE:/INFO: lines free of control characters"; fi
  check "$name: ends with the empty STATE: line" test "$(tail -n 1 "$name.err")" = "$END"
  # cupsd ignores that empty line: what the job added, it must withdraw.
  left=$(leftover "$name")
  check "$name: no reason of the job outlives it${left:+ (left: $left)}" test -z "$left"
done

# Not held where the report must go on: one status query per page.
for name in fresh-snmp wait-snmp generic-snmp ink-black-yes-snmp raster-jam-snmp l10n-en-snmp; do
  n=$(gets "$name" "$STATUS_OID")
  check "$name: no hold, one status query per page ($n)" test "$n" = 2
done
# The panel text is asked for the generic reason (kind 1), once.
n=$(gets generic-snmp "$PANEL_OID")
check "generic-snmp: panel text asked once ($n)" test "$n" = 1
n=$(gets l10n-en-snmp "$PANEL_OID")
check "l10n-en-snmp: a localized message needs no panel text ($n queries)" test "$n" = 0
# Black-print permission is asked once per job, not again on page 2.
n=$(gets ink-black-yes-snmp "$BLACK_OID")
check "ink-black-yes-snmp: black-print permission asked once ($n)" test "$n" = 1
n=$(grep -ac '@PJL INFO BLACKPRINT' ink-black-yes-pjl.out)
check "ink-black-yes-pjl: black-print inquiry sent once ($n)" test "$n" = 1
# A dead agent: the fresh poll and each page's 500 hold polls.
n=$(gets paper-dead-limit-snmp "$STATUS_OID")
check "paper-dead-limit-snmp: 1501 status queries (fresh, 3 holds of 500), got $n" test "$n" = 1501
# The 500-poll budget: fresh poll + 500, then the kept code's one poll.
n=$(gets timeout-snmp "$STATUS_OID")
check "timeout-snmp: 502 status queries (fresh, 500 in the hold, 1 on page 2), got $n" test "$n" = 502
# PJL polls leave no trace in the log; 500 pauses of 1 ms take 0.5 s at least.
line_time() { awk -v l="$2" '$2 == "stderr" { s = $0; sub(/^[^ ]+ stderr /, "", s); if (s == l) { print $1; exit } }' "$1.log"; }
for name in timeout-snmp timeout-pjl; do
  a=$(line_time "$name" 'STATE: +com.korvane.tray1-jam-warning')
  b=$(line_time "$name" 'INFO:  Timeout')
  d=$(awk -v a="$a" -v b="$b" 'BEGIN { if (a != "" && b != "") print b - a }')
  check "$name: the timeout comes after 500 pauses, not sooner (${d:-?} s)" between "$d" 0.5 50
done

# The hold's message stays up: other filters' INFO: lines replace it on the
# queue, so it is written again at each poll (every 0.05 s here) until the
# hold ends; no gap between two of its lines, from the first one to the
# withdrawn reason, is longer than a second.
msg_gaps() { # msg_gaps NAME: "count largest-gap" of the message's lines
  awk '$2 == "stderr" { s = $0; sub(/^[^ ]+ stderr /, "", s)
      if (s == "INFO: Load paper in tray 1.") { if (n++) { g = $1 - t; if (g > m) m = g } t = $1 }
      else if (s == "STATE: -media-empty-warning" && n) { g = $1 - t; if (g > m) m = g; exit } }
    END { printf "%d %.2f\n", n, m }' "$1.log"
}
for name in job-paper-snmp job-paper-pjl cancel-held-snmp cancel-held-pjl; do
  read -r n gap < <(msg_gaps "$name")
  check "$name: the message is written again through the hold ($n times, gaps up to $gap s)" \
    bash -c "[ $n -ge 10 ] && awk 'BEGIN { exit !($gap <= 1) }'"
done

# Held jobs: later data leaves only once the device is ready, and every page
# arrives whole and in order.
for c in "jam-snmp 2" "jam-pjl 2" "raster-jam-nostd-snmp 2" "ink-black-no-snmp 2" "ink-black-no-pjl 3" \
  "job-paper-snmp 3" "job-paper-pjl 3" "pause-snmp 7" "ink-black-statusonly-pjl 8" "jam-lost-snmp 3" \
  "paper-dead-snmp 3"; do
  read -r name t <<<"$c"
  check "$name: held until the device is ready at $t s" held "$name" "$t"
done
for name in jam-snmp jam-pjl raster-jam-snmp ink-black-no-snmp ink-black-no-pjl pause-snmp timeout-snmp \
  backlog-pjl ink-black-statusonly-pjl jam-lost-snmp; do
  check "$name: kvinspect decodes both pages in order" pages_in_order "$name" "$SIZES2"
done
for name in job-paper-snmp job-paper-pjl paper-dead-snmp paper-dead-limit-snmp; do
  check "$name: kvinspect decodes all three pages in order" pages_in_order "$name" "$SIZES3"
done
# Not held: the PJL devices never leave their condition, so a hold would last
# the whole 500-pause budget (25 s at 0.05 s) and end in a timeout; for the
# SNMP device the one-query-per-page count above shows it. The bound
# sits far from both ends: the sanitizer build under a loaded machine takes a
# few seconds for what takes one here.
for name in raster-jam-snmp raster-jam-pjl wait-pjl; do
  t=$(exit_time "$name")
  check "$name: not held (done at $t s)" between "$t" 0 15
done

# The real pace: the fresh poll, then one poll every 3 s until ready at 7 s.
read -r -a p <<<"$(status_times pause-snmp | tr '\n' ' ')"
echo "# pause-snmp: status queries at ${p[*]}"
paced() {
  [ "${#p[@]}" = 5 ] || return 1 # page 1: fresh + 3 hold polls; page 2: fresh
  local i
  for i in 1 2 3; do
    between "$(awk -v a="${p[$i]}" -v b="${p[$((i - 1))]}" 'BEGIN { print a - b }')" 2.9 4.5 || return 1
  done
}
check "pause-snmp: hold polls about 3 s apart (${p[*]})" paced

# Hostile panel text: shown on one line, nothing injected.
for name in evil-snmp evil-pjl; do
  check "$name: no injected STATE:/INFO: line" bash -c "! grep -a -q -E '^(STATE: \\+evil|INFO: evil)' $name.err"
  check "$name: the text is shown in one INFO: line" bash -c "grep -a -E '^INFO: ' $name.err | grep -a -q 'Jam.*here'"
  check "$name: the generic reason follows it" grep -a -qx 'STATE: +com.korvane.generic-warning' "$name.err"
done

# The sample bundle: the message is the one its en/de tables hold for the
# colour laser's toner-low entry (read here with Python's plistlib, installed by scripts/deps.sh).
if [ "$SAMPLE_OK" = 1 ]; then
  sample_text() { # sample_text LPROJ
    python3 - "$SAMPLE/Library/Printers/Korvane/Filter/commandtokorvane.bundle/Contents/Resources" "$1" <<'EOF'
import plistlib, re, sys, os
res, lproj = sys.argv[1], sys.argv[2]
def plist(name):
    for d in (os.path.join(res, lproj + ".lproj"), res):
        p = os.path.join(d, name + ".plist")
        if os.path.exists(p):
            return plistlib.load(open(p, "rb"))
    return {}
def pick(v, kind=2):
    if isinstance(v, list):
        v = v[kind] if kind < len(v) else None
    return v if isinstance(v, str) else None
entry = plist("StatusMessage").get("2-2", {})
prefix, name = pick(entry.get("model")), pick(entry.get("com.korvane.toner-low-report"))
if prefix is None or name is None:
    sys.exit(0)
raw = open(os.path.join(res, lproj + ".lproj", "Localizable.strings"), "rb").read()
text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("utf-8")
for m in re.finditer(r'"((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*;', text):
    if m.group(1) == prefix + name:
        print(m.group(2).replace('\\"', '"').replace("\\\\", "\\"))
        break
EOF
  }
  en=$(sample_text en)
  de=$(sample_text de)
  if [ -z "$en" ] || [ -z "$de" ] || [ "$en" = "$de" ]; then
    bad "sample bundle: no distinct English and German message for toner low on the colour laser (en '$en', de '$de')"
  else
    for c in "en|$en" "de|$de" "apple-de|$de"; do
      lang=${c%%|*}
      text=${c#*|}
      if grep -a -qx "INFO: $text" "sample-$lang.err" && grep -a -qx 'STATE: +com.korvane.toner-low-report' "sample-$lang.err"; then
        ok "sample-$lang: INFO: $text"
      else bad "sample-$lang: expected INFO: $text, got: $(lines "sample-$lang" | tr '\n' '|')"; fi
    done
  fi
else
  echo "# the sample bundle or its PPD entries are not there yet: sample cases skipped"
fi

finish
