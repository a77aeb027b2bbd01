# shellcheck shell=bash
# app_lib.sh - the set-up the printer application's shell tests share: the
# built application, a network of the test's own, a server whose socket,
# state and spool stay in the test's folder, socket devices that keep what
# they get, and the clean-up. Sourcing it only defines functions; a test
# sets BUILD and SOURCE, sources it and calls app_begin first.

# app_begin NAME [ARGS...]: with the script's ARGS. Skips the test (exit 0)
# when the application is not built; else starts the script again in a
# network of its own (netns.sh), makes its folder $T and the other tools'
# names (simenv.sh, with NAME), sets APP, IPP (the shared ipptool files),
# the environment that keeps the server in $T, and the EXIT trap
# app_cleanup.
app_begin() {
  local name=$1
  shift
  APP=$BUILD/korvane-printer-app
  IPP=$SOURCE/tests/app_ipp
  if [ ! -x "$APP" ]; then
    echo "SKIP: korvane-printer-app is not built (PAPPL missing)"
    exit 0
  fi
  . "$SOURCE/tests/netns.sh"
  kv_netns_enter "$0" "$@"
  . "$SOURCE/tests/simenv.sh" "$name"
  # The server's domain socket (for the sub-commands) and everything it
  # keeps stay in $T: SNAP_COMMON moves root's socket, TMPDIR a user's.
  export SNAP_COMMON=$T TMPDIR=$T KORVANE_PPD_DIR=$SOURCE/ppd
  # Each job runs the built filter, with the source tree's message bundle.
  export KORVANE_FILTER=$BUILD/rastertokorvane KORVANE_ROOT=$SOURCE/bundle
  # In the sanitizer build: PAPPL 1.3's main loop leaves the option list of
  # its sub-commands unfreed when they exit (a leak inside libpappl), which
  # LeakSanitizer would turn into a failing exit of every "add" and
  # "drivers"; memory errors are still caught.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  SERVER_PID= LISTEN_PID= PORT=
  trap app_cleanup EXIT
}

# app_need TOOL...: the test fails at once when one is missing.
app_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
  done
}

# The EXIT trap: stops the server, the device and the processes whose ids
# are in the variables APP_PID_VARS names, runs app_cleanup_more if the
# test defines it, and removes $T (KEEP=1 keeps it). A failed test first
# prints the end of the last server's output and log, so that a failure
# seen once (in CI, under load) can be read afterwards.
app_cleanup() {
  local status=$? var f
  if [ "$status" -ne 0 ] && [ -n "${T:-}" ]; then
    for f in "$T/server.out" "$T/app.log"; do
      [ -s "$f" ] || continue
      echo "# --- the last 60 lines of $(basename "$f") ---"
      tail -n 60 "$f" | sed 's/^/# /'
    done
  fi
  for var in SERVER_PID LISTEN_PID ${APP_PID_VARS:-}; do
    [ -n "${!var:-}" ] && kill "${!var}" 2>/dev/null
  done
  wait 2>/dev/null
  if declare -F app_cleanup_more >/dev/null; then app_cleanup_more; fi
  cd /
  [ "${KEEP:-0}" = 1 ] || rm -rf "$T"
}

app_freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# app_run_device VAR PORTFILE COMMAND...: starts the device COMMAND in the
# background with its process id in VAR and waits (5 s at most) until it
# has written its port to PORTFILE.
app_run_device() {
  local var=$1 portfile=$2
  shift 2
  "$@" &
  printf -v "$var" %s "$!"
  for _ in $(seq 50); do [ -f "$portfile" ] && return 0; sleep 0.1; done
  return 1
}

# app_listen VAR [PREFIX [SETTING...]]: the device that keeps each
# connection's data in PREFIXcap-N.bin (PREFIXcap-N.tmp while it is open),
# one connection after the other; its port in PREFIXport. Settings:
# rate=N (bytes per second: a slow device; a bare number means the same),
# host=ADDRESS (another loopback address than 127.0.0.1), drop=N (resets
# the connection once N bytes came) and hold (reads nothing until the file
# PREFIXgo exists).
app_listen() {
  [ -f listen.py ] || cat >listen.py <<'EOF'
import os, socket, struct, sys, time
prefix = sys.argv[1] if len(sys.argv) > 1 else ""
opts = {"rate": "0", "host": "127.0.0.1", "drop": "0"}
for arg in sys.argv[2:]:
    key, _, value = arg.partition("=")
    if not value:
        key, value = ("rate", key) if key.isdigit() else (key, "1")
    opts[key] = value
rate, drop = int(opts["rate"]), int(opts["drop"])
s = socket.socket()
s.bind((opts["host"], 0))
s.listen(8)
with open(prefix + "port.tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(prefix + "port.tmp", prefix + "port")
n = 0
while True:
    c, _ = s.accept()
    n += 1
    got = 0
    with open("%scap-%d.tmp" % (prefix, n), "wb") as f:
        while "hold" in opts and not os.path.exists(prefix + "go"):
            time.sleep(0.1)
        while True:
            try:
                d = c.recv(4096 if rate else 65536)
            except OSError:
                break
            if not d:
                break
            f.write(d)
            got += len(d)
            if drop and got >= drop:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                break
            if rate:
                time.sleep(len(d) / rate)
    c.close()
    os.rename("%scap-%d.tmp" % (prefix, n), "%scap-%d.bin" % (prefix, n))
EOF
  app_run_device "$1" "${2:-}port" python3 listen.py "${@:2}"
}

# app_waitcap N [PREFIX]: waits for the N-th capture, at most 30 s.
app_waitcap() {
  for _ in $(seq 300); do [ -f "${2:-}cap-$1.bin" ] && return 0; sleep 0.1; done
  return 1
}

# app_start_server [OPTIONS...]: a server on $PORT (a free one unless set)
# with its state in $T/state, spool in $T/spool, log in $T/app.log and its
# output in server.out; its id in SERVER_PID. Waits until both its domain
# socket and its TCP port take connections; fails when it does not start.
app_start_server() {
  PORT=${PORT:-$(app_freeport)}
  "$APP" server -o server-port="$PORT" -o spool-directory="$T/spool" -o state-file="$T/state" \
    -o log-file="$T/app.log" -o log-level=debug "$@" >server.out 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do
    [ -S "$T/korvane-printer-app.sock" ] &&
      python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" 2>/dev/null &&
      return 0
    kill -0 "$SERVER_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# app_stop_server: stops the server and removes its domain socket, so that
# the next one can start.
app_stop_server() {
  [ -n "$SERVER_PID" ] || return
  kill "$SERVER_PID" 2>/dev/null
  wait "$SERVER_PID" 2>/dev/null
  SERVER_PID=
  rm -f "$T/korvane-printer-app.sock"
}

# app_alive: the server runs and answers a sub-command.
app_alive() { kill -0 "$SERVER_PID" 2>/dev/null && "$APP" printers >/dev/null 2>&1; }

# app_uri PRINTER: the printer's IPP address on this server.
app_uri() { echo "ipp://127.0.0.1:$PORT/ipp/print/$1"; }

# app_attr FILE NAME: the (first) value ipptool -v printed for NAME.
app_attr() { sed -n "s/^ *$2 ([^)]*) = //p" "$1" | head -1; }

# app_ipptool OUT ARGS...: ipptool ARGS with its output in OUT; fails when
# ipptool does or when OUT shows a failed test or a file it could not read.
# (ipptool 2.4 leaves the tests of an INCLUDEd file, such as wait-job.test,
# and its parse errors out of its exit status.)
app_ipptool() {
  local out=$1
  shift
  ipptool "$@" >"$out" 2>&1 && ! grep -qE '\[FAIL\]|^ipptool: ' "$out"
}
