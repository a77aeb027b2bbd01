#!/bin/bash
# The printer application attacked from the network and from its own
# machine: where it listens, a port already taken, the administrative web
# pages from a remote address, device URIs that write files (form, IPP,
# the add sub-command, a state file), raw device data, and a state file
# that a kill while saving must not empty. The remote client sits in a
# network namespace of its own, joined to the test's by a veth pair, so
# that its address is not a loopback one.
BUILD=${1:-$BUILD_DIR}
SOURCE=${2:-$SOURCE_DIR}
. "$SOURCE/tests/app_lib.sh"
app_begin app_security "$@"
app_need ipptool python3 curl
REMOTE_PID= BUSY_PID= HAMMER_PID=
APP_PID_VARS="REMOTE_PID BUSY_PID HAMMER_PID"
app_cleanup_more() { ip link del kvsec0 2>/dev/null; }

# The device: keeps each connection's data in cap-N.bin.
app_listen LISTEN_PID
DEVPORT=$(cat port)
DEV=socket://127.0.0.1:$DEVPORT

# The remote side: 10.211.0.2 in a namespace of its own, the server's
# side 10.211.0.1 here.
REMOTE=
if [ "${KV_NETNS:-}" = 1 ]; then
  # unshare execs sleep in the new namespace: $! is the namespace's process.
  unshare --net sleep 600 </dev/null >/dev/null 2>&1 &
  REMOTE_PID=$!
  sleep 0.2
  if [ "$(readlink /proc/$REMOTE_PID/ns/net)" != "$(readlink /proc/self/ns/net)" ] &&
    ip link add kvsec0 type veth peer name kvsec1 2>/dev/null &&
    ip link set kvsec1 netns "$REMOTE_PID" &&
    ip addr add 10.211.0.1/24 dev kvsec0 && ip link set kvsec0 up &&
    nsenter -t "$REMOTE_PID" -n ip addr add 10.211.0.2/24 dev kvsec1 &&
    nsenter -t "$REMOTE_PID" -n ip link set kvsec1 up &&
    nsenter -t "$REMOTE_PID" -n ip link set lo up; then
    REMOTE=yes
  fi
fi
# remote CMD...: CMD from the remote address.
remote() { nsenter -t "$REMOTE_PID" -n "$@"; }
# http [remote] METHOD URL [curl args]: the HTTP status code.
http() {
  local via=()
  [ "$1" = remote ] && { via=(nsenter -t "$REMOTE_PID" -n); shift; }
  local method=$1 url=$2
  shift 2
  "${via[@]}" curl -s -o body.html -w '%{http_code}' --max-time 10 -X "$method" "$@" "$url"
}

# --- a port already in use -----------------------------------------------------
# Another program holds the port: the server must fail at start, not run
# on its domain socket alone while the other program takes its clients.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open("busyport", "w").write(str(s.getsockname()[1])); time.sleep(600)' </dev/null >/dev/null 2>&1 &
BUSY_PID=$!
for _ in $(seq 50); do [ -s busyport ] && break; sleep 0.1; done
for listen in default 127.0.0.1; do
  opts=()
  [ "$listen" = default ] || opts=(-o listen-hostname="$listen")
  timeout 20 "$APP" server -o server-port="$(cat busyport)" "${opts[@]}" -o spool-directory="$T/spool" \
    -o state-file="$T/busy.state" -o log-file="$T/busy.log" >busy.out 2>&1
  rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && grep -q "Unable to listen on 127.0.0.1 port $(cat busyport)" busy.out; then
    ok "port in use (listen $listen): exit $rc, '$(head -1 busy.out)'"
  else
    bad "port in use (listen $listen): exit $rc (124: still running after 20 s): $(head -3 busy.out)"
  fi
  rm -f "$T/korvane-printer-app.sock"
done
kill "$BUSY_PID"; wait "$BUSY_PID" 2>/dev/null; BUSY_PID=

# --- loopback by default ---------------------------------------------------------
if ! app_start_server; then bad "server did not start: $(tail -3 server.out)"; finish; fi
if [ -n "$REMOTE" ]; then
  code=$(http remote GET "http://10.211.0.1:$PORT/")
  if [ "$code" = 000 ]; then ok "default: a remote client cannot connect"; else bad "default: remote client got HTTP $code"; fi
  code=$(http GET "http://127.0.0.1:$PORT/")
  if [ "$code" = 200 ]; then ok "default: loopback client served"; else bad "default: loopback client got HTTP $code"; fi
else
  echo "SKIP: no second network namespace (not root, or no veth): remote checks left out"
fi
if command -v ss >/dev/null; then
  wild=$(ss -Hltn "sport = :$PORT" | awk '{print $4}' | grep -vE '^(127\.0\.0\.1|\[::1\]):' | tr '\n' ' ')
  if [ -z "$wild" ]; then ok "default: listens on loopback only"; else bad "default: also listens on $wild"; fi
fi

# --- device URIs -----------------------------------------------------------------
# A file the server may write: PAPPL itself accepts file:// for it. A
# socket URI names a host and a port: without a host PAPPL takes the path.
: >target.conf
URIS=(
  "file-existing file://$T/target.conf"
  "file-with-options file://$T/target.conf?x=1"
  "ipp ipp://127.0.0.1:$PORT/ipp/print/other"
  "no-scheme $T/target.conf"
  "socket-without-host socket:///etc/passwd"
  "socket-without-host-with-port socket://:9100/etc/passwd"
  "socket-without-port socket://127.0.0.1"
  "socket-empty-port socket://127.0.0.1:/x"
  "socket-port-zero socket://127.0.0.1:0"
  "socket-port-too-big socket://127.0.0.1:65536"
  "socket-port-not-a-number socket://127.0.0.1:91x0"
  "socket-ipv6-without-port socket://[::1]"
  "socket-ipv6-without-brackets socket://::1:9100"
)
for row in "${URIS[@]}"; do
  set -- $row
  if "$APP" add -d "u$1" -v "$2" -m korvane-color-ink >add.out 2>&1; then
    bad "add with device URI $1 ($2) accepted"
  else
    ok "add with device URI $1 refused: $(head -1 add.out)"
  fi
done
check "add with a socket device" "$APP" add -d kv -v "$DEV" -m korvane-color-ink
"$APP" printers >printers.txt 2>&1
if [ "$(sort printers.txt | tr '\n' ' ')" = "kv " ]; then ok "only the socket printer exists"; else bad "printers: $(tr '\n' ' ' <printers.txt)"; fi

# The Add Printer form, as a script would post it from this machine.
form_session() { sed -n 's/.*name="session" value="\([^"]*\)".*/\1/p' body.html | head -1; }
http GET "http://127.0.0.1:$PORT/addprinter" >/dev/null
session=$(form_session)
http POST "http://127.0.0.1:$PORT/addprinter" --data-urlencode "session=$session" \
  --data-urlencode printer_name=evil --data-urlencode "device_uri=file://$T/target.conf" \
  --data-urlencode driver_name=korvane-color-ink >/dev/null
# (A sub-command without a server would start one of its own.)
if ! kill -0 "$SERVER_PID" 2>/dev/null; then
  bad "the server died: $(tail -2 server.out)"
  finish
  exit
fi
"$APP" printers >printers.txt 2>&1
if [ -n "$session" ] && ! grep -qx evil printers.txt; then
  ok "Add Printer form with a file:// device refused"
else
  bad "Add Printer form: session '$session', printers $(tr '\n' ' ' <printers.txt)"
fi

# Raw device data: a PJL job that would change the device's settings.
printf '\033%%-12345X@PJL SET KVATTACK=1\r\n\033%%-12345X' >raw.prn
cat >print.test <<'EOF'
{
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name attacker
  ATTR mimeMediaType document-format $format
  FILE $filename
  EXPECT job-id OF-TYPE integer
  DISPLAY job-id
}
EOF
cat >job.test <<'EOF'
{ OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job
  DISPLAY job-state }
EOF
# job_end ID: the job's state once it has ended (or "timeout").
job_end() {
  for _ in $(seq 100); do
    state=$(ipptool -tv -d job="$1" "$(app_uri kv)" job.test 2>/dev/null |
      sed -n 's/^ *job-state (enum) = //p')
    case $state in completed | aborted | canceled) echo "$state"; return ;; esac
    sleep 0.1
  done
  echo timeout
}
raw_job() { # raw_job FORMAT: prints the job's end state; the device data in devdata
  local before id
  before=$(ls cap-*.bin 2>/dev/null | wc -l)
  id=$(ipptool -tv -d format="$1" -f raw.prn "$(app_uri kv)" print.test 2>&1 |
    sed -n 's/^ *job-id (integer) = //p' | head -1)
  if [ -z "$id" ]; then echo refused; : >devdata; return; fi
  job_end "$id"
  sleep 0.3
  cat $(ls cap-*.bin 2>/dev/null | sort -t- -k2 -n | tail -n +$((before + 1))) >devdata 2>/dev/null
}
# The device format is refused at submit; an application/octet-stream
# document (the name clients give what the server is to type) only once it
# turns out to be raw data.
for row in application/vnd.korvane-pjl:refused application/octet-stream:aborted; do
  format=${row%:*} want=${row##*:}
  end=$(raw_job "$format")
  if ! grep -q KVATTACK devdata && [ "$end" = "$want" ]; then
    ok "raw $format refused by default ($end, nothing reached the device)"
  else
    bad "raw $format: job $end (want $want), device got $(wc -c <devdata) bytes"
  fi
done

# --- a state file that names a file device -----------------------------------------
app_stop_server
cat >"$T/state" <<EOF
DefaultPrinterID 1
NextPrinterID 3
<Printer id=1 name=kvok did="" uri=$DEV driver=korvane-color-ink>
</Printer>
<Printer id=2 name=evil did="" uri=file://$T/target.conf driver=korvane-color-ink>
</Printer>
EOF
if app_start_server; then
  got=$("$APP" printers 2>&1 | sort | tr '\n' ' ')
  if [ "$got" = "kvok " ]; then ok "state file: the file:// printer is not loaded"; else bad "state file: printers '$got'"; fi
else
  bad "server with a doctored state file did not start: $(tail -3 server.out)"
fi
[ -s target.conf ] && bad "target.conf was written: $(head -c 80 target.conf | cat -v)" || ok "target.conf untouched"

# --- administration from a remote address ---------------------------------------------
app_stop_server
if [ -n "$REMOTE" ]; then
  if app_start_server -o listen-hostname='*'; then
    "$APP" add -d kv -v "$DEV" -m korvane-color-ink >/dev/null 2>&1
    # path method expected-remote-status
    PAGES=(
      "/addprinter GET 403"
      "/addprinter POST 403"
      "/security GET 403"
      "/config GET 403"
      "/logs GET 403"
      "/kv/delete GET 403"
      "/kv/config GET 403"
      "/kv/printing GET 403"
      "/kv/media GET 403"
      "/ GET 200"
      "/kv/ GET 200"
    )
    for row in "${PAGES[@]}"; do
      set -- $row
      data=()
      [ "$2" = POST ] && data=(-d printer_name=evil -d "device_uri=file://$T/target.conf")
      code=$(http remote "$2" "http://10.211.0.1:$PORT$1" "${data[@]}")
      if [ "$code" = "$3" ]; then ok "remote $2 $1: HTTP $code"; else bad "remote $2 $1: HTTP $code, want $3"; fi
    done
    code=$(http GET "http://127.0.0.1:$PORT/addprinter")
    if [ "$code" = 200 ]; then ok "loopback GET /addprinter: HTTP 200"; else bad "loopback GET /addprinter: HTTP $code"; fi
    # Printing from the network stays open.
    cat >remote-attrs.test <<'EOF'
{ OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  STATUS successful-ok }
EOF
    cat >remote-create.test <<'EOF'
{ OPERATION Create-Printer
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri system-uri $uri
  ATTR uri smi55357-device-uri socket://127.0.0.1:9
  ATTR keyword smi55357-driver korvane-color-ink
  GROUP printer-attributes-tag
  ATTR name printer-name remote }
EOF
    check "remote IPP: printer attributes served" \
      remote ipptool -t "ipp://10.211.0.1:$PORT/ipp/print/kv" remote-attrs.test
    # PAPPL answers HTTP 403 without an IPP body, which ipptool reports
    # as a failed request.
    remote ipptool -tv "ipp://10.211.0.1:$PORT/ipp/system" remote-create.test >create.out 2>&1
    if grep -q 'status-code = client-error-forbidden' create.out; then
      ok "remote IPP: Create-Printer forbidden"
    else
      bad "remote IPP: Create-Printer: $(grep -m1 status-code create.out)"
    fi
    # Once an administrator password is set (here, from this machine), the
    # remote client gets PAPPL's login form instead.
    http GET "http://127.0.0.1:$PORT/security" >/dev/null
    session=$(form_session)
    http POST "http://127.0.0.1:$PORT/security" --data-urlencode "session=$session" \
      --data-urlencode new_password=Korvane2day --data-urlencode new_password2=Korvane2day >/dev/null
    code=$(http remote GET "http://10.211.0.1:$PORT/addprinter")
    if [ "$code" = 200 ] && grep -q 'name="password"' body.html; then
      ok "with a password: remote GET /addprinter gets the login form"
    else
      bad "with a password: remote GET /addprinter: HTTP $code"
    fi
  else
    bad "server on every address did not start: $(tail -3 server.out)"
  fi
  app_stop_server
fi

# --- raw data allowed ---------------------------------------------------------------------
rm -f "$T/state"
if app_start_server -o allow-raw-data=yes; then
  "$APP" add -d kv -v "$DEV" -m korvane-color-ink >/dev/null 2>&1
  for format in application/vnd.korvane-pjl application/octet-stream; do
    end=$(raw_job "$format")
    if [ "$end" = completed ] && cmp -s devdata raw.prn; then
      ok "allow-raw-data=yes: $format reaches the device unchanged"
    else
      bad "allow-raw-data=yes: $format job $end, device got $(wc -c <devdata) bytes"
    fi
  done
else
  bad "server with allow-raw-data=yes did not start: $(tail -3 server.out)"
fi
app_stop_server
if timeout 20 "$APP" server -o allow-raw-data=maybe -o private-server=yes >bad.out 2>&1; then
  bad "allow-raw-data=maybe accepted"
else
  ok "allow-raw-data=maybe refused: $(head -1 bad.out)"
fi

# --- the state file under saves and kills --------------------------------------------------
rm -f "$T/state"
app_start_server || bad "server did not start: $(tail -3 server.out)"
for i in 1 2 3; do "$APP" add -d "kv$i" -v "$DEV" -m korvane-color-ink >/dev/null 2>&1; done
# wait_saved TEXT: until the state file holds TEXT. PAPPL saves when its
# main loop wakes up, which a connection does.
wait_saved() {
  for _ in $(seq 50); do
    grep -q "$1" "$T/state" 2>/dev/null && return 0
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$PORT/"
    sleep 0.1
  done
  return 1
}
wait_saved 'name="kv3"'
inode=$(stat -c %i "$T/state")
mode=$(stat -c %a "$T/state")
# (PAPPL 1.3.1 saves nothing after Set-Printer-Attributes: adding and
# deleting printers makes the saves here.)
"$APP" add -d kvnew -v "$DEV" -m korvane-color-ink >/dev/null 2>&1
if wait_saved 'name="kvnew"' && [ "$(stat -c %i "$T/state")" != "$inode" ]; then
  ok "a save replaces the state file (inode $inode -> $(stat -c %i "$T/state"))"
else
  bad "a save rewrote the state file in place (inode $inode, now $(stat -c %i "$T/state"))"
fi
if [ "$mode" = 600 ]; then ok "state file mode 600"; else bad "state file mode $mode"; fi
# Saves as fast as the server makes them, watched for an empty or partial
# file, then a kill in the middle of them.
python3 - "$T/state" >watch.out <<'EOF' &
import os, sys, time
path, empty, seen = sys.argv[1], 0, 0
end = time.time() + 6
while time.time() < end:
    try:
        data = open(path, "rb").read()
    except FileNotFoundError:
        empty += 1
        continue
    seen += 1
    if b'name="kv3"' not in data:
        empty += 1
print(seen, empty)
EOF
HAMMER_PID=$!
n=0
end=$((SECONDS + 4))
while [ $SECONDS -lt $end ]; do
  n=$((n + 1))
  "$APP" add -d "kvtmp$n" -v "$DEV" -m korvane-color-ink >/dev/null 2>&1
  "$APP" delete -d "kvtmp$n" >/dev/null 2>&1
done
kill -KILL "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null
SERVER_PID=
wait "$HAMMER_PID"
HAMMER_PID=
read -r seen empty <watch.out
if [ "${seen:-0}" -gt 0 ] && [ "${empty:-1}" = 0 ]; then
  ok "$n saves watched $seen times: never empty, missing or partial"
else
  bad "$n saves: watched $seen times, $empty empty, missing or partial"
fi
rm -f "$T/korvane-printer-app.sock"
if app_start_server; then
  got=$("$APP" printers 2>&1 | sort | grep -v '^kvtmp' | tr '\n' ' ')
  if [ "$got" = "kv1 kv2 kv3 kvnew " ]; then ok "after kill -9 while saving: all printers back"; else bad "after kill -9: printers '$got'"; fi
else
  bad "server did not start after kill -9: $(tail -3 server.out)"
fi
app_stop_server
finish
