#!/bin/bash
# Who may do what on a shared server. A stranger ("mallory") tries each way
# in from three places: a remote address (a network namespace of its own
# over a veth pair), a local user (nobody) on a loopback address, and the
# same user on the domain socket. Each must be refused, with alice's job and
# the printer untouched and the server up, while printing, the client's own
# jobs and root's administration still work. Also: Host: names that are not
# the server's (DNS rebinding), the administrators' group, and a job name
# with DEL.
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
app_begin app_access "$@"
app_need ipptool python3 curl setpriv ppmmake pnmtojpeg
if [ "$(id -u)" != 0 ] || ! id nobody >/dev/null 2>&1; then
  echo "SKIP: needs root and the user nobody (a local user of another uid)"
  exit 0
fi
REMOTE_PID=
APP_PID_VARS=REMOTE_PID
app_cleanup_more() { ip link del kvacc0 2>/dev/null; }
# nobody reaches the server's sockets and reads the test files.
chmod 755 "$T"
NOBODY=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
# nobody's sub-commands look for the server here ($TMPDIR, their uid).
SOCK=$T/korvane-printer-app$(id -u nobody).sock
SOCKHOST=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$SOCK")

app_listen LISTEN_PID
DEV=socket://127.0.0.1:$(cat port)

# The remote side: 10.212.0.2 in a namespace of its own, the server's side
# 10.212.0.1 here.
WAYS="local-tcp local-socket"
if [ "${KV_NETNS:-}" = 1 ]; then
  unshare --net sleep 600 </dev/null >/dev/null 2>&1 &
  REMOTE_PID=$!
  sleep 0.2
  if [ "$(readlink /proc/$REMOTE_PID/ns/net)" != "$(readlink /proc/self/ns/net)" ] &&
    ip link add kvacc0 type veth peer name kvacc1 2>/dev/null &&
    ip link set kvacc1 netns "$REMOTE_PID" &&
    ip addr add 10.212.0.1/24 dev kvacc0 && ip link set kvacc0 up &&
    nsenter -t "$REMOTE_PID" -n ip addr add 10.212.0.2/24 dev kvacc1 &&
    nsenter -t "$REMOTE_PID" -n ip link set kvacc1 up; then
    WAYS="remote $WAYS"
  fi
fi
case $WAYS in remote*) ;; *) echo "SKIP: no second network namespace: remote checks left out" ;; esac

# via WAY CMD...: CMD as mallory would run it: from the remote namespace,
# or as nobody on this machine.
via() {
  local way=$1
  shift
  case $way in
    remote) nsenter -t "$REMOTE_PID" -n "$@" ;;
    local-*) "${NOBODY[@]}" "$@" ;;
    root) "$@" ;;
  esac
}
# ipp_base WAY: where WAY's IPP requests go.
ipp_base() {
  case $1 in
    remote) echo "ipp://10.212.0.1:$PORT" ;;
    local-socket) echo "ipp://$SOCKHOST" ;;
    *) echo "ipp://127.0.0.1:$PORT" ;;
  esac
}
# web WAY METHOD PATH [curl args]: the HTTP status; the page in body.html.
web() {
  local way=$1 method=$2 path=$3 target=()
  shift 3
  case $way in
    remote) target=("http://10.212.0.1:$PORT$path") ;;
    local-socket) target=(--unix-socket "$SOCK" "http://localhost$path") ;;
    *) target=("http://127.0.0.1:$PORT$path") ;;
  esac
  # (nobody may not write here: the page comes on standard output.)
  via "$way" curl -s -o - -w '\n%{http_code}' --max-time 10 -X "$method" "$@" "${target[@]}" >page.out
  sed '$d' page.out >body.html
  tail -1 page.out
}
# captures: the device connections so far.
captures() { ls cap-*.bin cap-*.tmp 2>/dev/null | wc -l; }
# status OUT: the status-code ipptool -tv printed.
status() { sed -n 's/^ *status-code = \([a-z-]*\).*/\1/p' "$1" | head -1; }

cat >op.test <<'EOF'
{ OPERATION $op
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $who
}
EOF
cat >job-op.test <<'EOF'
{ OPERATION $op
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job
  ATTR name requesting-user-name $who
}
EOF
cat >set-location.test <<'EOF'
{ OPERATION Set-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $who
  GROUP printer-attributes-tag
  ATTR text printer-location "mallory-was-here"
}
EOF
cat >identify.test <<'EOF'
{ OPERATION Identify-Printer
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $who
  ATTR keyword identify-actions display
  ATTR text message "mallory-was-here"
}
EOF
cat >held-job.test <<'EOF'
{ OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $who
  ATTR name job-name $title
  ATTR mimeMediaType document-format image/jpeg
  GROUP job-attributes-tag
  ATTR keyword job-hold-until indefinite
  FILE $filename
  STATUS successful-ok
  DISPLAY job-id
}
EOF
cat >get-jobs.test <<'EOF'
{ OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $who
  ATTR keyword requested-attributes job-id,job-name,job-originating-user-name,job-state
  STATUS successful-ok
}
EOF
cat >printer.test <<'EOF'
{ OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes printer-state,printer-state-reasons,printer-is-accepting-jobs,printer-location
  STATUS successful-ok
}
EOF
# A held job is a JPEG one (PAPPL holds no streamed raster job); the
# named one a PWG page.
"$MAKE" --size A6.Fullbleed --dpi 300 --color sgray --content blank -o page.ras >/dev/null 2>&1 &&
  ppmmake white 100 100 | pnmtojpeg >page.jpg 2>/dev/null && [ -s page.jpg ] ||
  { bad "test documents could not be made"; finish; exit; }
chmod 644 ./*.test page.ras page.jpg

if ! app_start_server -o listen-hostname='*' -o domain-socket="$SOCK" -o server-alias=printhost.example; then
  bad "server did not start: $(tail -3 server.out)"
  finish
  exit
fi
"$APP" add -d kv -v "$DEV" -m korvane-color-ink >/dev/null 2>&1 || bad "add kv"

# --- DEL in a job name ------------------------------------------------------------------------------------------------------------------
# A name with a control character (DEL among them) fails libcups's own
# validation of every later answer that lists it, so it is refused at
# submit, and nothing reaches the device (the filter blanks such bytes
# for cupsd's queues).
CAPS=$(captures)
printf '{ OPERATION Print-Job\n GROUP operation-attributes-tag\n ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n ATTR uri printer-uri $uri\n ATTR name requesting-user-name root\n ATTR name job-name "a\177b\177c"\n ATTR mimeMediaType document-format image/pwg-raster\n FILE $filename\n STATUS client-error-attributes-or-values-not-supported\n}\n' >badname.test
if ipptool -t -f page.ras "$(app_uri kv)" badname.test >badname.out 2>&1; then
  sleep 1
  check "a job named with DEL is refused, and nothing reaches the device" test "$(captures)" = "$CAPS"
else
  bad "a job named with DEL is refused: $(tail -2 badname.out)"
fi
# held_job WAY USER TITLE: a held job's id (empty when refused).
held_job() {
  via "$1" ipptool -tv -d who="$2" -d title="$3" -f page.jpg "$(ipp_base "$1")/ipp/print/kv" held-job.test 2>&1 |
    sed -n 's/^ *job-id (integer) = //p' | head -1
}
ALICE=$(held_job root alice alice-secret-report)
[ -n "$ALICE" ] || bad "alice's held job was not taken"
# printer_state: state, reasons, accepting and location, as root sees them.
printer_state() {
  ipptool -tv "$(app_uri kv)" printer.test 2>/dev/null |
    sed -n 's/^ *\(printer-state\|printer-state-reasons\|printer-is-accepting-jobs\|printer-location\) ([^)]*) = //p' |
    tr '\n' ' '
}
job_state() {
  ipptool -tv -d op=Get-Job-Attributes -d job="$1" -d who=root "$(app_uri kv)" job-op.test 2>/dev/null |
    sed -n 's/^ *job-state (enum) = //p'
}
BEFORE=$(printer_state)
CAPS=$(captures)

# --- IPP: what mallory may not do -------------------------------------------------
# operation test-file
ATTACKS=(
  "Cancel-Job job-op.test"
  "Hold-Job job-op.test"
  "Release-Job job-op.test"
  "Pause-Printer op.test"
  "Pause-Printer-After-Current-Job op.test"
  "Disable-Printer op.test"
  "Hold-New-Jobs op.test"
  "Cancel-Jobs op.test"
  "Cancel-Current-Job op.test"
  "Resume-Printer op.test"
  "Enable-Printer op.test"
  "Release-Held-New-Jobs op.test"
  "Identify-Printer identify.test"
  "Set-Printer-Attributes set-location.test"
)
for way in $WAYS; do
  for row in "${ATTACKS[@]}"; do
    set -- $row
    via "$way" ipptool -tv -d op="$1" -d job="$ALICE" -d who=mallory \
      "$(ipp_base "$way")/ipp/print/kv" "$2" >attack.out 2>&1
    got=$(status attack.out)
    if [ "$got" = client-error-forbidden ]; then
      ok "$way: mallory's $1 refused"
    else
      bad "$way: mallory's $1: ${got:-$(tail -1 attack.out)}"
    fi
  done
  # Claiming to be alice does not help on the domain socket, where the
  # kernel says who the client is.
  if [ "$way" = local-socket ]; then
    via "$way" ipptool -tv -d op=Cancel-Job -d job="$ALICE" -d who=alice \
      "$(ipp_base "$way")/ipp/print/kv" job-op.test >attack.out 2>&1
    got=$(status attack.out)
    if [ "$got" = client-error-forbidden ]; then ok "$way: nobody posing as alice may not cancel her job"; else bad "$way: nobody as alice: Cancel-Job $got"; fi
  fi
done
after=$(printer_state)
if [ "$after" = "$BEFORE" ]; then ok "IPP attacks: the printer as it was ($after)"; else bad "IPP attacks: printer '$BEFORE' -> '$after'"; fi
state=$(job_state "$ALICE")
if [ "$state" = pending-held ]; then ok "IPP attacks: alice's job still held"; else bad "IPP attacks: alice's job is $state"; fi
sleep 0.5
if [ "$(captures)" = "$CAPS" ] && ! grep -qs mallory-was-here cap-*; then
  ok "IPP attacks: nothing reached the device"
else
  bad "IPP attacks: the device got $(($(captures) - CAPS)) connections"
fi

# --- IPP: what mallory may do --------------------------------------------------------
for way in $WAYS; do
  own=$(held_job "$way" mallory mallory-own-job)
  if [ -z "$own" ]; then bad "$way: mallory may not print"; continue; fi
  ok "$way: mallory prints (job $own)"
  via "$way" ipptool -tv -d who=mallory "$(ipp_base "$way")/ipp/print/kv" get-jobs.test >jobs.out 2>&1
  # The job groups (ipptool prints them one after the other: a group ends
  # where a name comes again or the line is blank), as name lists.
  python3 - "$ALICE" "$own" jobs.out >jobs.txt <<'EOF'
import re, sys
alice, own, path = sys.argv[1], sys.argv[2], sys.argv[3]
groups, cur = [], {}
for line in open(path, errors="replace"):
    m = re.match(r"\s*(job-[a-z-]+) \([^)]*\) = (.*)", line)
    if not m or m.group(1) in cur:
        if cur:
            groups.append(cur)
        cur = {}
    if m:
        cur[m.group(1)] = m.group(2)
if cur:
    groups.append(cur)
jobs = {g.get("job-id"): g for g in groups}
for label, job in (("alice", alice), ("own", own)):
    g = jobs.get(job, {"missing": "1"})
    print(label, sorted(k for k in g if k in ("job-name", "job-originating-user-name", "missing")),
          g.get("job-name", ""))
EOF
  if grep -qx "alice \[\] " jobs.txt; then
    ok "$way: Get-Jobs lists alice's job without its name and owner"
  else
    bad "$way: Get-Jobs, alice's job: $(grep ^alice jobs.txt)"
  fi
  if grep -qx "own \['job-name', 'job-originating-user-name'\] mallory-own-job" jobs.txt; then
    ok "$way: Get-Jobs lists mallory's own job with its name"
  else
    bad "$way: Get-Jobs, mallory's own job: $(grep ^own jobs.txt)"
  fi
  via "$way" ipptool -tv -d op=Cancel-Job -d job="$own" -d who=mallory \
    "$(ipp_base "$way")/ipp/print/kv" job-op.test >cancel.out 2>&1
  got=$(status cancel.out)
  if [ "$got" = successful-ok ]; then ok "$way: mallory cancels her own job"; else bad "$way: mallory's own Cancel-Job: $got"; fi
done
ipptool -tv -d who=root "$(app_uri kv)" get-jobs.test >jobs.out 2>&1
if grep -q 'job-name (nameWithoutLanguage) = alice-secret-report' jobs.out &&
  grep -q 'job-originating-user-name (nameWithoutLanguage) = alice' jobs.out; then
  ok "root: Get-Jobs shows alice's job with its name and owner"
else
  bad "root: Get-Jobs: $(grep -c job-id jobs.out) jobs, no alice-secret-report"
fi

# --- the printer page's buttons ---------------------------------------------------------
session() { sed -n 's/.*name="session" value="\([^"]*\)".*/\1/p' body.html | head -1; }
ACTIONS="pause-printer hold-new-jobs identify-printer print-test-page set-as-default"
CAPS=$(captures)
for way in $WAYS; do
  code=$(web "$way" GET /kv/)
  token=$(session)
  if [ "$code" = 200 ] && ! grep -q alice-secret-report body.html; then
    ok "$way: the printer page shows alice's job without its name"
  else
    bad "$way: printer page: HTTP $code, $(grep -c alice-secret-report body.html) mentions of alice's job"
  fi
  for action in $ACTIONS; do
    code=$(web "$way" POST /kv/ --data-urlencode "session=$token" --data-urlencode "action=$action")
    if [ "$code" = 403 ]; then ok "$way: printer page $action refused"; else bad "$way: printer page $action: HTTP $code"; fi
  done
done
after=$(printer_state)
sleep 0.5
if [ "$after" = "$BEFORE" ] && [ "$(captures)" = "$CAPS" ]; then
  ok "printer page attacks: the printer as it was, nothing reached the device"
else
  bad "printer page attacks: printer '$BEFORE' -> '$after', $(($(captures) - CAPS)) device connections"
fi
# root, on this machine, still uses the buttons.
code=$(web root GET /kv/)
token=$(session)
if grep -q alice-secret-report body.html; then ok "root: the printer page shows alice's job name"; else bad "root: the printer page hides alice's job"; fi
web root POST /kv/ --data-urlencode "session=$token" --data-urlencode action=pause-printer >/dev/null
paused=$(printer_state)
web root GET /kv/ >/dev/null
token=$(session)
web root POST /kv/ --data-urlencode "session=$token" --data-urlencode action=resume-printer >/dev/null
case "$paused" in
  *stopped*) [ "$(printer_state)" = "$BEFORE" ] && ok "root: the printer page pauses and resumes the printer" ||
    bad "root: after resume: $(printer_state)" ;;
  *) bad "root: the printer page's pause: $paused" ;;
esac

# --- administrative pages and sub-commands for local users ------------------------------
for way in local-tcp local-socket; do
  for page in /addprinter /security /config; do
    code=$(web "$way" GET "$page")
    if [ "$code" = 403 ]; then ok "$way: nobody's GET $page refused"; else bad "$way: nobody's GET $page: HTTP $code"; fi
  done
done
code=$(web root GET /addprinter)
if [ "$code" = 200 ]; then ok "root: GET /addprinter served"; else bad "root: GET /addprinter: HTTP $code"; fi
# nobody's sub-commands reach the server on $SOCK.
for cmd in "delete -d kv" "add -d nobodys -v $DEV -m korvane-color-ink" "shutdown"; do
  if "${NOBODY[@]}" env TMPDIR="$T" "$APP" $cmd >sub.out 2>&1; then
    bad "nobody's '${cmd%% -v*}' succeeded"
  else
    ok "nobody's '${cmd%% -v*}' refused: $(head -1 sub.out)"
  fi
done
got=$("$APP" printers 2>&1 | sort | tr '\n' ' ')
if [ "$got" = "kv " ] && app_alive; then ok "sub-commands: the server is up with its one printer"; else bad "sub-commands: printers '$got'"; fi

# --- Host: names ------------------------------------------------------------------------
# Host value, expected status of GET /.
HOSTS=(
  "1.evil.example:$PORT 400"
  "evil.local 400"
  "8.8.8.8:$PORT 400"
  "[2001:db8::1]:$PORT 400"
  "127.0.0.1.evil.example 400"
  "localhost:$PORT 200"
  "127.0.0.1:$PORT 200"
  "127.0.0.2 200"
  "[::1]:$PORT 200"
  "printhost.example:$PORT 200"
  "PrintHost.Example. 200"
  "$(hostname):$PORT 200"
)
case $WAYS in remote*) HOSTS+=("10.212.0.1:$PORT 200") ;; esac
for row in "${HOSTS[@]}"; do
  set -- $row
  code=$(web root GET / -H "Host: $1")
  if [ "$code" = "$2" ]; then ok "Host: $1: HTTP $code"; else bad "Host: $1: HTTP $code, want $2"; fi
done
# A page under a rebound name gets neither the form nor its token, and the
# POST (with a token read the right way) makes no printer.
web root GET /addprinter >/dev/null
token=$(session)
code=$(web root POST /addprinter -H "Host: 1.evil.example:$PORT" --data-urlencode "session=$token" \
  --data-urlencode printer_name=evil --data-urlencode "device_uri=$DEV" \
  --data-urlencode driver_name=korvane-color-ink)
if [ "$code" = 400 ] && ! "$APP" printers | grep -qx evil; then
  ok "rebound Add Printer POST refused (HTTP $code)"
else
  bad "rebound Add Printer POST: HTTP $code, printers $("$APP" printers | tr '\n' ' ')"
fi
# IPP too: a Pause-Printer under a rebound name.
python3 - "$PORT" >pause.ipp <<'EOF'
import struct, sys
def attr(tag, name, value):
    return struct.pack(">BH", tag, len(name)) + name + struct.pack(">H", len(value)) + value
uri = b"ipp://127.0.0.1:%s/ipp/print/kv" % sys.argv[1].encode()
body = struct.pack(">BBHI", 2, 0, 0x0010, 1) + b"\x01" + attr(0x47, b"attributes-charset", b"utf-8") + \
    attr(0x48, b"attributes-natural-language", b"en") + attr(0x45, b"printer-uri", uri) + b"\x03"
sys.stdout.buffer.write(body)
EOF
code=$(web root POST /ipp/print/kv -H "Host: 1.evil.example:$PORT" -H 'Content-Type: application/ipp' --data-binary @pause.ipp)
if [ "$code" = 400 ] && [ "$(printer_state)" = "$BEFORE" ]; then
  ok "rebound IPP Pause-Printer refused (HTTP $code)"
else
  bad "rebound IPP Pause-Printer: HTTP $code, printer $(printer_state)"
fi

check "the server is up after all" app_alive
state=$(job_state "$ALICE")
if [ "$state" = pending-held ]; then ok "alice's job is still held at the end"; else bad "alice's job at the end: $state"; fi
# An administrator may cancel anyone's job.
ipptool -tv -d op=Cancel-Job -d job="$ALICE" -d who=root "$(app_uri kv)" job-op.test >cancel.out 2>&1
got=$(status cancel.out)
if [ "$got" = successful-ok ]; then ok "root cancels alice's job"; else bad "root's Cancel-Job of alice's job: $got"; fi
app_stop_server

# --- the administrators' group ----------------------------------------------------------------
# nobody's own group as the administrators': nobody administers on the
# domain socket, and a group that does not exist stops the server.
if app_start_server -o domain-socket="$SOCK" -o admin-group="$(id -gn nobody)"; then
  via local-socket ipptool -tv -d op=Pause-Printer -d who=nobody "ipp://$SOCKHOST/ipp/print/kv" op.test >admin.out 2>&1
  got=$(status admin.out)
  if [ "$got" = successful-ok ]; then ok "admin-group=$(id -gn nobody): nobody pauses the printer"; else bad "admin-group: nobody's Pause-Printer: $got"; fi
else
  bad "server with admin-group did not start: $(tail -3 server.out)"
fi
app_stop_server
if timeout 20 "$APP" server -o admin-group=no-such-group-kv -o private-server=yes >bad.out 2>&1; then
  bad "admin-group=no-such-group-kv accepted"
else
  ok "admin-group of no group refused: $(head -1 bad.out)"
fi
finish
