#!/bin/bash
# cupsd_reasons.test.sh BUILD_DIR SOURCE_DIR
#
# No reason outlives its job, on the real scheduler. A private cupsd runs
# the installed filter (the build's install target into a DESTDIR of the
# test's own) on socket queues whose device's agent is a real snmpd on udp
# 127.0.0.1:161 (e2e/snmp-pass.sh; the test sets the maker's status code).
# For each case the first job meets the device's condition and adds its
# reasons; once it has ended, the queue's printer-state-reasons (ipptool)
# must hold none of the reasons the job's lines added. Then the device is
# ready and a second job must leave the queue at "none". At the end cupsd
# is stopped: printers.conf, where cupsd keeps a queue's reasons across
# restarts, must hold no Reason line, and the queues start again at "none".
#
# The cases: toner low and the maker's generic warning (neither holds the
# job), an empty ink on the ink model with the device's yes to black-only
# printing (the job goes on in black), and paper out, where the job is
# cancelled while the filter holds it. Then paper out again for jobs in
# French and in Japanese: the held job's message is the bundle's text in
# the job's language.
#
# Needs root (cupsd insists on root-owned filters; snmpd binds port 161);
# skips otherwise. Runs in a network namespace of its own when it can.
# Installs missing packages with apt-get. Ends with "N passed, M failed".
# E2E_KEEP=1 keeps the temporary folder.
set -u
BUILD_DIR=$(cd "${1:?usage: cupsd_reasons.test.sh BUILD_DIR SOURCE_DIR}" && pwd)
SRC=$(cd "${2:?usage: cupsd_reasons.test.sh BUILD_DIR SOURCE_DIR}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the scheduler test needs root (it runs a private cupsd on 127.0.0.1 and snmpd on 127.0.0.1:161)"
  exit 0
fi
T_START=$(date +%s.%N)
E2E_LIB=$SRC/tests/e2e
. "$E2E_LIB/lib.sh"
. "$E2E_LIB/checks.sh"

[ -x "$BUILD_DIR/rastertokorvane" ] || { fail "filter built: $BUILD_DIR/rastertokorvane"; finish; }
[ -x "$BUILD_DIR/tools/kvrastermake" ] || { fail "raster maker built: $BUILD_DIR/tools/kvrastermake"; finish; }

# --- packages (before the namespace: the installs need the network) --------
e2e_need /usr/sbin/cupsd:cups-daemon /usr/sbin/lpadmin:cups-client /usr/bin/lp:cups-client \
  /usr/bin/ipptool:cups-ipp-utils /usr/lib/cups/backend/socket:cups-daemon /usr/bin/socat:socat \
  /bin/ss:iproute2 /usr/bin/setsid:util-linux /usr/sbin/snmpd:snmpd /usr/bin/snmpget:snmp
. "$SRC/tests/netns.sh"; kv_netns_enter "$0" "$@"

# --- test bed -----------------------------------------------------------------
e2e_testbed reasons
# printers.conf (the queues' reasons among it) is written at once, not 30 s later.
echo "DirtyCleanInterval 0" >>"$E2E/etc/cupsd.conf"

"$BUILD_DIR/tools/kvrastermake" --pages 2 --dpi 150 --content text -o "$E2E/two.ras" ||
  { fail "2-page raster made"; finish; }

start_snmpd > "$E2E/log/start_snmpd.out" 2>&1 ||
  { fail "snmpd starts on udp 127.0.0.1:161" "$(cat "$E2E/log/start_snmpd.out")"; finish; }
STATUS_OID=1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0
start_cupsd || { fail "cupsd starts"; finish; }
start_listener || { fail "socat listener starts"; finish; }
H=127.0.0.1:$CUPS_PORT
echo "# cupsd pid $CUPSD_PID on $H, snmpd pid $SNMPD_PID, printer on 127.0.0.1:$PRN_PORT"

# --- shared -------------------------------------------------------------------
submit() {  # submit QUEUE TITLE: the job id
  lp -h "$H" -U kv-e2e-user -d "$1" -t "$2" -o document-format=application/vnd.cups-raster \
     "$E2E/two.ras" </dev/null | sed -n 's/.*-\([0-9]*\) .*/\1/p'
}
job_state() {
  ipptool -T 5 -c "ipp://$H/jobs/$1" -d job="$1" "$E2E_LIB/get-job-state.test" 2>/dev/null | tail -1 | cut -d, -f1
}
is_state() {  # is_state WANT "state,reasons,message"
  [ "${2%%,*}" = "$1" ] || { echo "job: $2"; return 1; }
}
job_log() { grep -aF "[Job $1] " "$E2E/log/error_log"; }
printer_line() {  # "state,reasons" of QUEUE; several reasons come quoted
  ipptool -T 5 -c "ipp://$H/printers/$1" "$E2E_LIB/get-printer-reasons.test" 2>/dev/null | tail -1 | tr -d '"'
}
reasons() { local l; l=$(printer_line "$1"); echo "${l#*,}"; }
wait_idle() {  # wait_idle QUEUE: true once the queue is idle (cupsd has taken the job's last lines)
  for _ in $(seq 1 100); do
    [ "$(printer_line "$1" | cut -d, -f1)" = idle ] && return 0
    sleep 0.1
  done
  echo "not idle after 10 s: $(printer_line "$1")"; return 1
}
added_by_job() {  # the reasons the job's STATE: lines added (the filter's and the back end's), one a line
  job_log "$1" | sed -n 's/.*\] STATE: +//p' | tr ',' '\n' | sed '/^$/d' | sort -u
}
has_added() {  # has_added JOB R1,R2,...: the job's lines added each of them
  local r got; got=$(added_by_job "$1")
  for r in ${2//,/ }; do
    grep -qxF "$r" <<<"$got" || { echo "no STATE: +$r; added: $(paste -sd' ' <<<"$got")"; return 1; }
  done
}
none_left() {  # none_left QUEUE JOB: printer-state-reasons holds none of what JOB added
  local now r left=
  now=$(reasons "$1")
  for r in $(added_by_job "$2"); do
    tr ',' '\n' <<<"$now" | grep -qxF "$r" && left+=" $r"
  done
  [ -z "$left" ] || { echo "left on the queue:$left (printer-state-reasons: $now)"; return 1; }
}
reasons_none() {  # reasons_none QUEUE
  local now; now=$(reasons "$1")
  [ "$now" = none ] || { echo "printer-state-reasons: $now"; return 1; }
}
conf_reasons() {  # the Reason lines printers.conf holds for QUEUE
  awk -v q="$1" '$1 ~ /^<(Default)?Printer$/ {sub(/>$/, "", $2); in_q = ($2 == q)}
                 in_q && $1 == "Reason" {print $2}' "$E2E/etc/printers.conf"
}

# --- cases ----------------------------------------------------------------------
# name | PPD | the device's status code | how the job ends (done: by itself;
# cancel: cancelled while the filter holds it) | reasons the job must add
CASES=(
  "toner-low|korvane-color-laser|10006|done|toner-low-report,com.korvane.toner-low-report"
  "generic-warning|korvane-color-laser|10002|done|com.korvane.generic-warning"
  "ink-black-only|korvane-color-ink|40038|done|marker-supply-empty-warning,com.korvane.marker-supply-empty-warning,com.korvane.print-black-report"
  "held-cancel|korvane-mono-laser|60148|cancel|media-empty-warning"
)
QUEUES=()
for row in "${CASES[@]}"; do
  IFS='|' read -r name ppd code how want <<<"$row"
  q=kvr-$name; QUEUES+=("$q")
  lpadmin -h "$H" -p "$q" -E -v "socket://127.0.0.1:$PRN_PORT" -m "korvane/$ppd.ppd" </dev/null 2>/dev/null
  check "$name: new queue $q ($ppd) without reasons" reasons_none "$q"

  snmp_override "$STATUS_OID" "integer $code"
  t=$(date +%s.%N)
  id=$(submit "$q" "kv reasons $name")
  [ -n "$id" ] || { fail "$name: job submitted"; snmp_override_clear; continue; }
  if [ "$how" = cancel ]; then
    held=
    for _ in $(seq 1 200); do
      job_log "$id" | grep -qE "\] STATE: \+$want\$" && { held=1; break; }
      sleep 0.1
    done
    if [ -n "$held" ]; then
      # Into the hold's wait between two polls.
      sleep 1
      st=$(job_state "$id")
      check "$name: job $id held by the filter" is_state processing "$st"
      cancel -h "$H" "$id" </dev/null
    else
      fail "$name: job $id held by the filter" "$(job_log "$id" | tail -15)"
    fi
    st=$(wait_job_done "$id" 300)
    check "$name: job $id canceled" is_state canceled "$st"
  else
    st=$(wait_job_done "$id" 300)
    check "$name: job $id completed" is_state completed "$st"
  fi
  check "$name: the queue is idle after the job" wait_idle "$q"
  echo "# $name: job $id took $(awk -v a="$t" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}') s"
  check "$name: the job added $want" has_added "$id" "$want"
  check "$name: after the job, printer-state-reasons holds none of its reasons" none_left "$q" "$id"

  snmp_override_clear
  id=$(submit "$q" "kv reasons $name, then ready")
  [ -n "$id" ] || { fail "$name: next job submitted"; continue; }
  st=$(wait_job_done "$id" 300)
  check "$name: next job $id on the ready device completed" is_state completed "$st"
  check "$name: the queue is idle after the next job" wait_idle "$q"
  check "$name: after the next job, printer-state-reasons is none" reasons_none "$q"
done

# --- the held job's message in the job's language ---------------------------------
# cupsd hands the job's attributes-natural-language to the filter as LANG
# ("fr" -> fr.UTF-8, "ja-jp" -> ja_JP.UTF-8): the paper-out message of a
# held job reads in that language, taken from the bundle's table.
cat >"$E2E/print-lang.test" <<'EOF'
{
  NAME "Print-Job in a language"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language $lang
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name kv-e2e-user
  ATTR name job-name "kv reasons $lang"
  ATTR mimeMediaType document-format application/vnd.cups-raster
  FILE $filename
  STATUS successful-ok
  DISPLAY job-id
}
EOF
bundle_text() {  # bundle_text LANG KEY: the text of KEY in the UTF-8 source of LANG's table
  sed -n "s/^\"$2\" = \"\\(.*\\)\";\$/\\1/p" "$SRC/bundle/$1.strings.utf8"
}
job_line() {  # "state,reasons,job-printer-state-message" of JOB
  ipptool -T 5 -c "ipp://$H/jobs/$1" -d job="$1" "$E2E_LIB/get-job-state.test" 2>/dev/null | tail -1
}
has_text() {  # has_text WANT GOT
  grep -qF -- "$1" <<<"$2" || { echo "want: $1"; echo "got:  $2"; return 1; }
}
q=kvr-held-cancel
for row in "fr|fr|fr" "ja|ja-jp|ja"; do
  IFS='|' read -r name natural table <<<"$row"
  want=$(bundle_text "$table" KVML_PaperOut)
  [ -n "$want" ] || { fail "$name: bundle/$table.strings.utf8 has KVML_PaperOut"; continue; }
  snmp_override "$STATUS_OID" "integer 60148"
  id=$(ipptool -T 10 -c -d lang="$natural" -f "$E2E/two.ras" "ipp://$H/printers/$q" \
         "$E2E/print-lang.test" 2>/dev/null | tail -1)
  case $id in ''|*[!0-9]*) fail "$name: job submitted with attributes-natural-language $natural" "$id"
                           snmp_override_clear; continue ;; esac
  msg=
  for _ in $(seq 1 200); do
    if job_log "$id" | grep -qE '\] STATE: \+media-empty-warning$'; then
      msg=$(job_line "$id"); has_text "$want" "$msg" >/dev/null && break
    fi
    sleep 0.1
  done
  echo "# $name: the held job's message: $msg"
  check "$name: job $id held with its message in $name" has_text "$want" "$msg"
  check "$name: the filter ran with LANG from the job's language" \
    bash -c 'grep -aF "[Job $1] envp[" "$2" | grep -qE "LANG=$3(_[A-Z]+)?\.UTF-8" ||
             { echo "no LANG=$3... among the filter environment lines"; exit 1; }' _ "$id" "$E2E/log/error_log" "$name"
  cancel -h "$H" "$id" </dev/null
  st=$(wait_job_done "$id" 300)
  check "$name: job $id canceled" is_state canceled "$st"
  snmp_override_clear
  check "$name: the queue is idle after the job" wait_idle "$q"
done

# --- across a restart -------------------------------------------------------------
stop_pid "$CUPSD_PID"; CUPSD_PID=
for q in "${QUEUES[@]}"; do
  check "$q: printers.conf holds no Reason" bash -c '[ -z "$1" ] || { echo "Reason $1"; exit 1; }' _ \
    "$(conf_reasons "$q" | paste -sd, -)"
done
start_cupsd || { fail "cupsd starts again"; finish; }
for q in "${QUEUES[@]}"; do
  check "$q: printer-state-reasons is none after cupsd's restart" reasons_none "$q"
done

if [ "$FAIL" -gt 0 ]; then
  echo "# scheduler log, STATE lines:"
  grep -aE '\] STATE:' "$E2E/log/error_log" | tail -60 | sed 's/^/#   /'
fi
finish
