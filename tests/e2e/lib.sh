# shellcheck shell=bash
# lib.sh - a private, loopback-only CUPS scheduler (and SNMP agent) for
# end-to-end tests. Source it as root (cupsd drops to User lp to run
# filters; snmpd must bind udp port 161). Everything lives under $E2E, a
# temporary folder; processes are stopped by pid only, since other people's
# cupsd, snmpd and socat may run on the same machine.

E2E_LIB=${E2E_LIB:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
CUPSD_PID=
LISTENER_PID=
SLOW_PID=
SNMPD_PID=
SNMP_OVERRIDE=   # set by start_snmpd; see snmp_override

free_tcp_port() {  # a random free 127.0.0.1 TCP port
  local p
  for _ in $(seq 1 50); do
    p=$(( 20000 + RANDOM % 30000 ))
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return 0; }
  done
  return 1
}

link_entries() {  # link_entries FROM TO: TO gets a link to each entry of FROM it lacks
  local e
  mkdir -p "$2" || return 1
  for e in "$1"/*; do
    [ -e "$e" ] || continue
    [ -e "$2/${e##*/}" ] || [ -L "$2/${e##*/}" ] || ln -s "$e" "$2/" || return 1
  done
}

# e2e_init makes $E2E and the private cupsd tree and configuration.
# ServerBin is $E2E_SERVERBIN (default $E2E/sbin), DataDir $E2E_DATADIR
# (default the system's): folders that may already hold installed files;
# they get links to what the system's folders hold besides, so nothing
# under /usr/lib/cups or /usr/share/cups is touched.
e2e_init() {
  E2E=${E2E:-$(mktemp -d /tmp/kv-cups-e2e.XXXXXX)}
  chmod 755 "$E2E"                      # lp must be able to traverse it
  mkdir -p "$E2E"/{etc/ppd,etc/ssl,spool/tmp,cache,run,log,bin,cap}
  E2E_SERVERBIN=${E2E_SERVERBIN:-$E2E/sbin}
  E2E_DATADIR=${E2E_DATADIR:-/usr/share/cups}
  mkdir -p "$E2E_SERVERBIN" "$E2E_DATADIR" || return 1
  local d
  # filter/ and backend/ are real folders, so that the installed filter
  # and the test back end can lie beside the system's links.
  for d in cgi-bin daemon driver monitor notifier; do
    [ -e /usr/lib/cups/$d ] && [ ! -e "$E2E_SERVERBIN/$d" ] && { ln -sfn /usr/lib/cups/$d "$E2E_SERVERBIN/$d" || return 1; }
  done
  link_entries /usr/lib/cups/filter "$E2E_SERVERBIN/filter" || return 1
  link_entries /usr/lib/cups/backend "$E2E_SERVERBIN/backend" || return 1
  if [ "$E2E_DATADIR" != /usr/share/cups ]; then
    # model/ is real, for the installed PPDs; mime, banners, data, ppdc...
    # are links. drv/ stays empty: cups-driverd would compile the sample
    # .drv files (some 3 s) for every PPD list, and no queue here uses them.
    link_entries /usr/share/cups/model "$E2E_DATADIR/model" || return 1
    mkdir -p "$E2E_DATADIR/drv" || return 1
    link_entries /usr/share/cups "$E2E_DATADIR" || return 1
  fi
  CUPS_PORT=${CUPS_PORT:-$(free_tcp_port)} || return 1
  cat > "$E2E/etc/cups-files.conf" <<CONF
ServerRoot $E2E/etc
RequestRoot $E2E/spool
TempDir $E2E/spool/tmp
CacheDir $E2E/cache
StateDir $E2E/run
ServerBin $E2E_SERVERBIN
DataDir $E2E_DATADIR
DocumentRoot /usr/share/cups/doc-root
ServerKeychain $E2E/etc/ssl
CreateSelfSignedCerts no
ErrorLog $E2E/log/error_log
AccessLog $E2E/log/access_log
PageLog $E2E/log/page_log
Printcap $E2E/run/printcap
FileDevice Yes
User lp
Group lp
SystemGroup root
Sandboxing Relaxed
CONF
  cat > "$E2E/etc/cupsd.conf" <<CONF
LogLevel ${CUPS_LOGLEVEL:-debug}
MaxLogSize 0
Listen 127.0.0.1:$CUPS_PORT
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
ErrorPolicy abort-job
PreserveJobHistory Yes
PreserveJobFiles No
MaxJobs 100
<Location />
  Order allow,deny
  Allow from 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  printf 'Community public\n' > "$E2E/etc/snmp.conf"   # read by the backends
}

start_cupsd() {  # waits until the scheduler answers (at most 20 s)
  /usr/sbin/cupsd -f -c "$E2E/etc/cupsd.conf" -s "$E2E/etc/cups-files.conf" \
      > "$E2E/log/cupsd.stdout" 2>&1 < /dev/null &
  CUPSD_PID=$!
  for _ in $(seq 1 200); do
    lpstat -h "127.0.0.1:$CUPS_PORT" -r 2>/dev/null | grep -q 'is running' && return 0
    kill -0 "$CUPSD_PID" 2>/dev/null || { echo "cupsd died"; cat "$E2E/log/cupsd.stdout"; tail -20 "$E2E/log/error_log"; return 1; }
    sleep 0.1
  done
  echo "cupsd not answering"; return 1
}

start_listener() {  # TCP "printer" on 127.0.0.1:$PRN_PORT; each connection -> $E2E/cap/conn-*.bin
  PRN_PORT=${PRN_PORT:-$(free_tcp_port)} || return 1
  # Own session, so the connection children can be stopped with it.
  setsid socat -lf "$E2E/log/socat.log" TCP-LISTEN:"$PRN_PORT",bind=127.0.0.1,reuseaddr,fork \
      SYSTEM:"cat > \$(mktemp $E2E/cap/conn-XXXXXX.bin)" < /dev/null &
  LISTENER_PID=$!
  for _ in $(seq 1 50); do
    ss -Htln "sport = :$PRN_PORT" | grep -q . && return 0
    kill -0 "$LISTENER_PID" 2>/dev/null || { echo "socat died"; cat "$E2E/log/socat.log"; return 1; }
    sleep 0.1
  done
  echo "listener not listening"; return 1
}

start_slow_listener() {  # a printer that reads slowly: 127.0.0.1:$SLOW_PORT -> $E2E/slowcap/conn-*.bin
  # It takes 4 KiB every 0.1 s until $E2E/slowcap/fast exists, then all
  # the rest at once. A small receive buffer and pipes (not socketpairs) to
  # the reader keep the data on the way small, so the sender has to wait.
  SLOW_PORT=${SLOW_PORT:-$(free_tcp_port)} || return 1
  mkdir -p "$E2E/slowcap"
  cat > "$E2E/slowcap/reader.sh" <<READER
#!/bin/sh
f=\$(mktemp $E2E/slowcap/conn-XXXXXX.bin)
while [ ! -e $E2E/slowcap/fast ]; do
  n=\$(dd bs=4096 count=1 2>/dev/null | tee -a "\$f" | wc -c)
  [ "\$n" -eq 0 ] && exit 0
  sleep 0.1
done
exec cat >> "\$f"
READER
  chmod 755 "$E2E/slowcap/reader.sh"
  setsid socat -lf "$E2E/log/socat-slow.log" \
      TCP-LISTEN:"$SLOW_PORT",bind=127.0.0.1,reuseaddr,fork,rcvbuf=4096 \
      EXEC:"$E2E/slowcap/reader.sh",pipes < /dev/null &
  SLOW_PID=$!
  for _ in $(seq 1 50); do
    ss -Htln "sport = :$SLOW_PORT" | grep -q . && return 0
    kill -0 "$SLOW_PID" 2>/dev/null || { echo "socat died"; cat "$E2E/log/socat-slow.log"; return 1; }
    sleep 0.1
  done
  echo "slow listener not listening"; return 1
}

install_kvusb() {  # the test back end as "usb" in the PRIVATE ServerBin only (never /usr/lib/cups/backend)
  # Root-owned and 0700: cupsd runs such a back end as root, as it does the
  # real usb back end; the link to the system's usb back end goes.
  local b=$E2E_SERVERBIN/backend
  cc -O2 -Wall -o "$b/usb.new" "$E2E_LIB/kvusb.c" -lcups || return 1
  rm -f "$b/usb"
  mv "$b/usb.new" "$b/usb"
  chown root:root "$b/usb"; chmod 0700 "$b/usb"
}

start_snmpd() {  # net-snmp agent on udp 127.0.0.1:161, answering from snmp-pass.sh
  # CUPS's network back ends always ask port 161, so the agent cannot move
  # to a free port; someone else's agent there would answer in its place.
  local busy
  busy=$(ss -Hulnp 'sport = :161')
  if [ -n "$busy" ]; then
    echo "udp port 161 is taken; stop that agent (or run with E2E_NO_SNMPD=1):"
    echo "$busy"
    return 1
  fi
  mkdir -p "$E2E/snmp/override" "$E2E/snmp/persist"
  # Own copy: the path goes into snmpd.conf unquoted.
  install -m 755 "$E2E_LIB/snmp-pass.sh" "$E2E/snmp/snmp-pass.sh"
  SNMP_OVERRIDE=$E2E/snmp/override
  local h="/usr/bin/env SNMP_PASS_DIR=$SNMP_OVERRIDE /bin/sh $E2E/snmp/snmp-pass.sh" root
  {
    echo "agentaddress udp:127.0.0.1:161"
    echo "rocommunity public 127.0.0.1"
    echo "sysDescr kv e2e printer agent"
    echo "sysObjectID .1.3.6.1.4.1.6127.1"
    # The two HOST-RESOURCES entries are taken over one by one, so
    # net-snmp's own host table keeps the rest.
    for root in .1.3.6.1.2.1.25.3.2.1.3.1 .1.3.6.1.2.1.25.3.5.1.2.1 .1.3.6.1.2.1.43 .1.3.6.1.4.1.6127; do
      echo "pass_persist $root $h"
    done
  } > "$E2E/snmp/snmpd.conf"
  # -C: no system configuration. The persistent folder is separate because
  # snmpd writes a snmpd.conf of its own there on exit. Own session, so
  # stopping the group also ends the pass_persist handlers.
  SNMP_PERSISTENT_DIR=$E2E/snmp/persist setsid /usr/sbin/snmpd -f -C -c "$E2E/snmp/snmpd.conf" \
      -Lf "$E2E/log/snmpd.log" > "$E2E/log/snmpd.stdout" 2>&1 < /dev/null &
  SNMPD_PID=$!
  for _ in $(seq 1 100); do
    snmpget -v1 -c public -t 0.2 -r 0 127.0.0.1 .1.3.6.1.2.1.1.1.0 >/dev/null 2>&1 && return 0
    kill -0 "$SNMPD_PID" 2>/dev/null || { echo "snmpd died"; cat "$E2E/log/snmpd.stdout" "$E2E/log/snmpd.log"; SNMPD_PID=; return 1; }
    sleep 0.1
  done
  echo "snmpd not answering"; tail -20 "$E2E/log/snmpd.log"; return 1
}

snmp_override() {  # snmp_override OID ["TYPE VALUE"]: the agent answers that from now on; no value: OID absent
  [ -n "$SNMP_OVERRIDE" ] || return 1
  printf '%s' "${2:+$2$'\n'}" > "$SNMP_OVERRIDE/${1#.}"
}
snmp_override_clear() { [ -n "$SNMP_OVERRIDE" ] && rm -f "$SNMP_OVERRIDE"/*; true; }

stop_pid() {  # $1 = pid, or -pgid for a process group; TERM, then KILL after 5 s
  [ -n "$1" ] || return 0
  kill -- "$1" 2>/dev/null || return 0
  for _ in $(seq 1 50); do kill -0 -- "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 -- "$1" 2>/dev/null; true
}

stop_snmpd() { [ -n "$SNMPD_PID" ] && stop_pid "-$SNMPD_PID"; SNMPD_PID=; }

e2e_stop() {
  [ -n "$LISTENER_PID" ] && stop_pid "-$LISTENER_PID"; LISTENER_PID=
  [ -n "$SLOW_PID" ] && stop_pid "-$SLOW_PID"; SLOW_PID=
  stop_pid "$CUPSD_PID"; CUPSD_PID=
  stop_snmpd
}

wait_job_done() {  # $1 = job id, $2 = limit in tenths of a second; echoes "state,reasons,message"
  local st=
  for _ in $(seq 1 "${2:-600}"); do
    st=$(ipptool -T 5 -c "ipp://127.0.0.1:$CUPS_PORT/jobs/$1" -d job="$1" "$E2E_LIB/get-job-state.test" 2>/dev/null | tail -1)
    case "${st%%,*}" in completed|aborted|canceled) echo "$st"; return 0 ;; esac
    sleep 0.1
  done
  echo "timeout ($st)"; return 1
}

job_states() {  # "job-id,job-state" lines for every job of every queue
  ipptool -T 5 -c "ipp://127.0.0.1:$CUPS_PORT/" "$E2E_LIB/get-jobs.test" 2>/dev/null
}

# e2e_install BUILD_DIR: the build's install target into $E2E/root (as
# DESTDIR, run as root: cupsd insists on root-owned filters), whose folders
# become the private cupsd's ServerBin and DataDir (E2E_SERVERBIN,
# E2E_DATADIR; call it before e2e_init). Sets FILTER (the installed
# filter), KVROOT (the installed bundle root, for KORVANE_ROOT) and MODELS
# (the installed PPDs). The PPDs name the command filter by its place under
# the build's KV_BUNDLE_ROOT; the installed copies name the installed one.
# The install rewrites BUILD_DIR/install_manifest.txt: a copy of the old
# one is kept, and e2e_restore_manifest puts it back.
e2e_install() {
  local build=$1 prefix sb md br
  mkdir -p "$E2E/log" || return 1
  if [ -e "$build/install_manifest.txt" ]; then cp -p "$build/install_manifest.txt" "$E2E/manifest.saved"
  else : > "$E2E/manifest.none"; fi
  E2E_MANIFEST=$build/install_manifest.txt
  _e2e_cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  _e2e_abs() { case $1 in /*) echo "$1" ;; *) echo "${prefix%/}/$1" ;; esac; }
  prefix=$(_e2e_cache CMAKE_INSTALL_PREFIX)
  sb=$(_e2e_abs "$(_e2e_cache KV_CUPS_SERVERBIN)"); md=$(_e2e_abs "$(_e2e_cache KV_CUPS_MODELDIR)")
  br=$(_e2e_abs "$(_e2e_cache KV_BUNDLE_ROOT)")
  # cupsd lists the PPDs of DataDir/model only.
  if [ -z "$prefix" ] || [ "${md##*/}" != model ] || [ "$br" = / ]; then
    echo "install settings unusable: KV_CUPS_MODELDIR=$md must end in /model, KV_BUNDLE_ROOT=$br"; return 1
  fi
  # Under an administrator's strict umask, which must not keep lp
  # (cups-driverd, the filters) out of the installed folders.
  (umask 077 && DESTDIR=$E2E/root cmake --install "$build") > "$E2E/log/install.log" 2>&1 ||
    { tail -5 "$E2E/log/install.log"; return 1; }
  E2E_SERVERBIN=$E2E/root$sb
  E2E_DATADIR=$E2E/root${md%/model}
  FILTER=$E2E_SERVERBIN/filter/rastertokorvane
  KVROOT=$E2E/root$br
  MODELS=$E2E_DATADIR/model/korvane
  sed -i "s#\(application/vnd.korvane-pjl 0 \)$br/Library/#\1$KVROOT/Library/#" "$MODELS"/*.ppd
}
e2e_restore_manifest() {
  [ -n "${E2E_MANIFEST:-}" ] || return 0
  if [ -e "$E2E/manifest.saved" ]; then cp -p "$E2E/manifest.saved" "$E2E_MANIFEST"
  elif [ -e "$E2E/manifest.none" ]; then rm -f "$E2E_MANIFEST"; fi
  E2E_MANIFEST=
}

# e2e_need PATH:PACKAGE...: installs (apt-get) the package of every path that
# is missing, then fails the test if a path is still missing. Call it before
# kv_netns_enter: the installs need the machine's network.
e2e_need() {
  local pair need=()
  for pair in "$@"; do [ -e "${pair%%:*}" ] || need+=("${pair#*:}"); done
  if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}"; } </dev/null >/dev/null 2>&1
  fi
  for pair in "$@"; do [ -e "${pair%%:*}" ] || { fail "tool present: ${pair%%:*}"; finish; }; done
}

# e2e_testbed NAME: the clean-up traps, the folder $E2E
# (/tmp/kv-cups-NAME.XXXXXX), the build installed into it (e2e_install, with
# BUILD_DIR) and a private cupsd tree (e2e_init) whose filters find the
# bundle at $KVROOT. Fails the test when any step does.
e2e_testbed() {
  e2e_traps
  E2E=$(mktemp -d "/tmp/kv-cups-$1.XXXXXX") || { fail "temporary folder"; finish; }
  # Not in $(...): the variables it sets must reach this shell.
  e2e_install "$BUILD_DIR" >"$E2E/install.out" 2>&1 ||
    { fail "the build installs into $E2E/root" "$(cat "$E2E/install.out")"; finish; }
  e2e_init || { fail "private cupsd tree"; finish; }
  echo "SetEnv KORVANE_ROOT $KVROOT" >>"$E2E/etc/cups-files.conf"
}
