#!/bin/bash
# cupsd_pages.test.sh BUILD_DIR SOURCE_DIR
#
# The real scheduler counts the filter's pages. cupsd reads each "PAGE:"
# line's second number as the copies of that page; its sum is the job's
# job-impressions-completed and job-media-sheets-completed, the page log's
# lines and what page quotas count. A private cupsd prints a 10-page and a
# 200-page PDF (cups-filters renders them with the queue's PPD) on a socket
# queue made from the installed mono laser PPD: each job's counts must equal
# its pages, and so must the job's total in the page log.
# Then a queue with a page quota (job-quota-period, job-page-limit=25) takes
# a user's 10-page jobs until the user's count reaches the limit: the first
# three are taken (0, 10, 20 pages counted before them), the fourth is
# refused with "Quota limit reached.".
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
BUILD_DIR=$(cd "${1:?usage: cupsd_pages.test.sh BUILD_DIR SOURCE_DIR}" && pwd)
SRC=$(cd "${2:?usage: cupsd_pages.test.sh BUILD_DIR SOURCE_DIR}" && pwd)
T_START=$(date +%s.%N)
E2E_LIB=$SRC/tests/e2e
. "$E2E_LIB/lib.sh"
. "$E2E_LIB/checks.sh"

[ -x "$BUILD_DIR/rastertokorvane" ] || { fail "filter built: $BUILD_DIR/rastertokorvane"; finish; }

# --- packages (before the namespace: the installs need the network) --------
e2e_need /usr/sbin/cupsd:cups-daemon /usr/sbin/lpadmin:cups-client /usr/bin/lp:cups-client \
  /usr/bin/ipptool:cups-ipp-utils /usr/lib/cups/filter/gstoraster:cups-filters \
  /usr/lib/cups/backend/socket:cups-daemon /usr/bin/gs:ghostscript /usr/bin/socat:socat \
  /bin/ss:iproute2 /usr/bin/setsid:util-linux
. "$SRC/tests/netns.sh"; kv_netns_enter "$0" "$@"

# --- test bed -----------------------------------------------------------------
e2e_testbed pages

make_pdf() {  # make_pdf PAGES FILE: a PDF of PAGES numbered A4 pages
  gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sPAPERSIZE=a4 -sOutputFile="$2" \
     -c "/Helvetica findfont 48 scalefont setfont 1 1 $1 { 72 700 moveto (Page ) show 3 string cvs show showpage } for" \
     </dev/null
}
for n in 10 200; do
  make_pdf "$n" "$E2E/p$n.pdf"
  check "$n-page PDF made with ghostscript" test "$(grep -ac '/Type */Page\b' "$E2E/p$n.pdf")" -eq "$n"
done

start_cupsd || { fail "cupsd starts"; finish; }
start_listener || { fail "socat listener starts"; finish; }
H=127.0.0.1:$CUPS_PORT
echo "# cupsd pid $CUPSD_PID on $H, printer on 127.0.0.1:$PRN_PORT"

cat > "$E2E/counts.test" <<'TEST'
{
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri job-uri $uri
  ATTR name requesting-user-name root
  ATTR keyword requested-attributes job-impressions-completed,job-media-sheets-completed
  STATUS successful-ok
  DISPLAY job-impressions-completed
  DISPLAY job-media-sheets-completed
}
TEST
job_counts() {  # job_counts ID: "impressions,sheets"
  ipptool -T 5 -c "ipp://$H/jobs/$1" "$E2E/counts.test" 2>/dev/null | tail -1
}
submit() {  # submit QUEUE USER FILE: the job id, or lp's words
  local out
  out=$(lp -h "$H" -d "$1" -U "$2" -t "kv pages" "$3" </dev/null 2>&1)
  sed -n 's/^request id is .*-\([0-9]*\) .*/\1/p' <<<"$out" | grep . || { echo "$out"; return 1; }
}

# The socket back end asks no SNMP agent: nothing answers here.
for q in kvp kvq; do
  lpadmin -h "$H" -p "$q" -E -v "socket://127.0.0.1:$PRN_PORT/?snmp=false" -m korvane/korvane-mono-laser.ppd \
      </dev/null 2>"$E2E/log/lpadmin-$q.err" || fail "$q: lpadmin" "$(cat "$E2E/log/lpadmin-$q.err")"
done
check "kvq: a page quota of 25 pages a week" \
  lpadmin -h "$H" -p kvq -o job-quota-period=604800 -o job-page-limit=25

# --- each job's counts ------------------------------------------------------------
for n in 10 200; do
  if ! id=$(submit kvp kv-pages-user "$E2E/p$n.pdf"); then fail "$n pages: submitted" "$id"; continue; fi
  t0=$(date +%s.%N)
  st=$(wait_job_done "$id" 3000)
  echo "# $n pages: job $id $st after $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
  if [ "${st%%,*}" != completed ]; then fail "$n pages: job $id completed" "state: $st"; continue; fi
  check "$n pages: job-impressions-completed,job-media-sheets-completed = $n,$n ($(job_counts "$id"))" \
    test "$(job_counts "$id")" = "$n,$n"
  # PageLogFormat's default: printer user job-id [date time] "total" pages ...
  pagelog=$(awk -v j="$id" '$1 == "kvp" && $3 == j { print $6, $7 }' "$E2E/log/page_log")
  check "$n pages: the page log says \"total $n\" (${pagelog:-no line})" test "$pagelog" = "total $n"
done

# --- a page quota ------------------------------------------------------------------
# Counts of 0, 10 and 20 pages are under the limit; 30 is not.
for i in 1 2 3; do
  if ! id=$(submit kvq kv-quota-user "$E2E/p10.pdf"); then fail "quota: job $i of 10 pages is taken" "$id"; break; fi
  st=$(wait_job_done "$id" 1200)
  check "quota: job $i of 10 pages is taken and completes ($st)" test "${st%%,*}" = completed
  check "quota: job $i counts 10 pages ($(job_counts "$id"))" test "$(job_counts "$id")" = 10,10
done
out=$(lp -h "$H" -d kvq -U kv-quota-user -t "kv pages" "$E2E/p10.pdf" </dev/null 2>&1)
check "quota: with 30 pages counted the next job is refused ($out)" grep -q 'Quota limit reached' <<<"$out"
out=$(lp -h "$H" -d kvq -U kv-other-user -t "kv pages" "$E2E/p10.pdf" </dev/null 2>&1)
check "quota: another user's job is taken ($out)" grep -q '^request id is' <<<"$out"

finish
