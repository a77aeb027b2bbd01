#!/usr/bin/env bash
# Installs the Debian packages (scripts/deb-build.sh) into a fresh minimal
# Debian chroot and checks them there, as an administrator would use them:
#
#   sudo bash scripts/deb-test.sh [DEBDIR]     # DEBDIR default: build-deb
#
# DEBDIR holds the packages to test and, in DEBDIR/upgrade, the same
# packages of a later version (made here with scripts/deb-build.sh when
# missing: the next patch release of the tree). DEB_TEST_SUITE names the
# Debian release of the chroot (bookworm or trixie; default the one of this
# machine); the packages must have been built on that release.
#
# - `apt install ./printer-driver-korvane_*.deb ./korvane-printer-app_*.deb`
#   installs them with their dependencies;
# - cupsd lists the PPDs (`lpinfo -m`), and a queue made from one prints the
#   CUPS test page, a PDF and the self-test page (the command filter) to a
#   socket listener in the chroot;
# - the upgrade to the later packages gives that queue the new PPD (the
#   cups package's trigger runs our PPD updater) with the defaults chosen
#   for the queue kept, and the queue prints after it;
# - the application lists its drivers from the installed PPDs, and its unit
#   is installed but neither enabled nor started;
# - `apt purge` (and autoremove of the dependencies it pulled in) leaves the
#   file list as it was before the install, and cupsd still prints.
#
# Needs root, debootstrap and network access to a Debian mirror. Not part of
# CI. The base chroot (debootstrap --variant=minbase SUITE) is made once
# and kept: DEB_TEST_BASE (default DEBDIR/chroot-base-SUITE); each run works
# on a copy of it, DEB_TEST_ROOT (default DEBDIR/chroot), made afresh. The whole
# run after the downloads is in a network namespace of its own, so cupsd's
# port 631 and the listener's port are private to it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
debdir=$(cd "${1:-$top/build-deb}" && pwd)
suite=${DEB_TEST_SUITE:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
base=${DEB_TEST_BASE:-$debdir/chroot-base-$suite}
root=${DEB_TEST_ROOT:-$debdir/chroot}
mirror=${DEB_TEST_MIRROR:-http://deb.debian.org/debian}

[ "$(id -u)" -eq 0 ] || { echo "deb-test.sh: needs root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "deb-test.sh: needs debootstrap" >&2; exit 1; }
debs=()
for p in printer-driver-korvane korvane-printer-app; do
  f=$(ls "$debdir/${p}"_*.deb 2>/dev/null | head -1)
  [ -n "$f" ] || { echo "deb-test.sh: no ${p}_*.deb in $debdir (run scripts/deb-build.sh)" >&2; exit 1; }
  debs+=("$f")
done
if ! ls "$debdir"/upgrade/printer-driver-korvane_*.deb >/dev/null 2>&1; then
  current=$(dpkg-deb -f "${debs[0]}" Version)
  next=$(echo "$current" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
  bash "$top/scripts/deb-build.sh" "$debdir/upgrade" "$next" >"$debdir/upgrade-build.log" 2>&1 ||
    { tail -30 "$debdir/upgrade-build.log"; echo "deb-test.sh: cannot build the upgrade $next" >&2; exit 1; }
fi
upgrade=()
for p in printer-driver-korvane korvane-printer-app; do
  upgrade+=("$(ls "$debdir/upgrade/${p}"_*.deb | head -1)")
done

if [ ! -x "$base/usr/bin/apt-get" ]; then
  rm -rf "$base"
  debootstrap --variant=minbase "$suite" "$base" "$mirror"
fi

cleanup() {
  for m in dev sys proc; do umount -l "$root/$m" 2>/dev/null || true; done
}
trap cleanup EXIT
cleanup
rm -rf "$root"
cp -a "$base" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Package scripts must not start services in the chroot.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/root/debs" "$root/root/debs-upgrade"
cp "${debs[@]}" "$root/root/debs/"
cp "${upgrade[@]}" "$root/root/debs-upgrade/"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"

cat > "$root/root/deb-test-inner.sh" <<'INNER'
#!/bin/bash
# prep (with the network): what a print server has before the driver
# comes, CUPS with the filters for PDF, systemd (systemctl reads the unit
# state offline) and a listener; and the packages' dependencies, fetched
# into apt's cache only. test (in a network namespace): the rest.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C
if [ "$1" = prep ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends cups cups-client cups-filters ghostscript \
    systemd socat iproute2 >/dev/null
  apt-get install -y -qq --no-install-recommends --download-only /root/debs/*.deb >/dev/null
  apt-get install -y -qq --no-install-recommends --download-only /root/debs-upgrade/*.deb >/dev/null
  exit 0
fi
ip link set lo up
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
check() { local name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }

# The file list outside what changes by itself (caches, logs, apt's and
# dpkg's and ucf's backups, CUPS's spool and queue configuration).
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/cache -o -path /var/log -o -path /var/lib/apt/lists -o -path /var/spool/cups \
    -o -path /etc/cups -o -path /root \) -prune -o -print |
    grep -v -E '^/var/lib/dpkg/[a-z-]+-old$|^/var/lib/ucf/[a-z]+\.[0-9]+$|^/var/lib/dpkg/triggers/|^/var/lib/systemd/deb-systemd-helper-enabled$' |
    sort
}
snapshot > /root/files-before

cupsd_pid=
start_cupsd() {
  /usr/sbin/cupsd -f & cupsd_pid=$!
  for _ in $(seq 50); do lpstat -r >/dev/null 2>&1 && return 0; sleep 0.2; done
  echo "cupsd did not start"; return 1
}
stop_cupsd() { [ -z "$cupsd_pid" ] || { kill "$cupsd_pid"; wait "$cupsd_pid" 2>/dev/null || true; cupsd_pid=; }; }
mkdir -p /root/cap
socat -u TCP-LISTEN:9100,bind=127.0.0.1,reuseaddr,fork OPEN:/root/cap/all.bin,creat,append &
socat_pid=$!
trap 'stop_cupsd; kill $socat_pid 2>/dev/null || true' EXIT
start_cupsd

# The install itself, as the README says.
if apt-get install -y -qq --no-install-recommends /root/debs/*.deb >/root/apt-install.log 2>&1; then
  pass "apt install ./*.deb"
else
  cat /root/apt-install.log; fail "apt install ./*.deb"; exit 1
fi

models=$(lpinfo -m 2>/dev/null | grep '^korvane/' | sort || true)
echo "$models"
check "lpinfo -m lists the 6 PPDs" test "$(echo "$models" | grep -c '\.ppd ')" -eq 6

# job ID: waits until the job ends, then checks it completed.
wait_job() {
  for _ in $(seq 300); do
    lpstat -o kv 2>/dev/null | grep -q "^kv-$1 " || break
    sleep 0.2
  done
  lpstat -W completed -o kv 2>/dev/null | grep -q "^kv-$1 "
}
# name | lp arguments: the queue must send device data for each. (No
# grep -q on the capture: under pipefail, tail's SIGPIPE would fail it.)
print_case() {
  local name=$1 before after id; shift
  before=$(stat -c %s /root/cap/all.bin 2>/dev/null || echo 0)
  id=$(lp -d kv "$@" </dev/null | sed -n 's/.*kv-\([0-9]*\) .*/\1/p')
  if [ -z "$id" ] || ! wait_job "$id"; then
    fail "$name: job ${id:-not queued} did not complete"; lpstat -l -p kv; return
  fi
  sleep 0.5
  after=$(stat -c %s /root/cap/all.bin 2>/dev/null || echo 0)
  if [ "$after" -gt "$before" ] && tail -c +"$((before + 1))" /root/cap/all.bin | grep -a '@PJL' >/dev/null; then
    pass "$name ($((after - before)) bytes of device data)"
  else
    fail "$name: no device data reached the listener"
  fi
}
lpadmin -p kv -E -v socket://127.0.0.1:9100 -m korvane/korvane-mono-laser.ppd \
  -o PageSize=Legal -o KVResolution=Draft 2>/dev/null
check "lpadmin makes a queue from korvane/korvane-mono-laser.ppd" lpstat -p kv
print_case "CUPS test page" /usr/share/cups/data/testprint
pdf=$(ls /usr/share/cups/data/default-testpage.pdf 2>/dev/null || true)
if [ -n "$pdf" ]; then print_case "PDF" "$pdf"; else fail "no PDF in cups-filters to print"; fi
printf '#CUPS-COMMAND\nPrintSelfTestPage\n' > /root/selftest.txt
print_case "self-test page (command filter)" -o document-format=application/vnd.cups-command /root/selftest.txt
grep -E 'korvane|Filter "' /var/log/cups/error_log | grep -i -E 'insecure|permission|not found' || true

# The upgrade: the queue gets the new PPD through the cups package's
# trigger, and keeps the defaults chosen for it.
old_version=$(dpkg-query -W -f='${Version}' printer-driver-korvane)
nick() { sed -n 's/^\*NickName: "\(.*\)"/\1/p' /etc/cups/ppd/kv.ppd; }
defaults() { grep -E '^\*Default(PageSize|KVResolution):' /etc/cups/ppd/kv.ppd | tr '\n' ' '; }
old_nick=$(nick)
if apt-get install -y -qq --no-install-recommends /root/debs-upgrade/*.deb >/root/apt-upgrade.log 2>&1; then
  new_version=$(dpkg-query -W -f='${Version}' printer-driver-korvane)
  pass "apt install ./upgrade/*.deb ($old_version -> $new_version)"
else
  cat /root/apt-upgrade.log; fail "apt install ./upgrade/*.deb"; new_version=
fi
grep -E 'Updating PPD files for korvane|PPD for printer kv updated' /root/apt-upgrade.log || true
check "queue's PPD replaced ('$old_nick' -> '$(nick)')" \
  test "$(nick)" = "Korvane Mono Laser - rastertokorvane $new_version"
check "queue's chosen defaults kept ($(defaults))" \
  test "$(defaults)" = "*DefaultPageSize: Legal *DefaultKVResolution: Draft "
print_case "CUPS test page after the upgrade" /usr/share/cups/data/testprint

drivers=$(korvane-printer-app drivers 2>&1 || true)
echo "$drivers"
check "korvane-printer-app lists a driver per installed PPD" test "$(echo "$drivers" | grep -c korvane-)" -ge 6
check "unit installed" test -f /lib/systemd/system/korvane-printer-app.service -o -f /usr/lib/systemd/system/korvane-printer-app.service
state=$(systemctl is-enabled korvane-printer-app.service 2>&1 || true)
check "unit not enabled (is-enabled: $state)" test "$state" = disabled
check "unit not linked into a target" test -z "$(find /etc/systemd/system -name 'korvane-printer-app*' 2>/dev/null)"

# Away again: the queue first (README), then the packages and what they
# pulled in.
lpadmin -x kv
apt-get purge -y -qq printer-driver-korvane korvane-printer-app >/root/apt-purge.log 2>&1 &&
  apt-get autoremove --purge -y -qq >>/root/apt-purge.log 2>&1 && pass "apt purge" || fail "apt purge"
snapshot > /root/files-after
if diff /root/files-before /root/files-after > /root/files.diff; then
  pass "purge leaves the file list as before the install ($(wc -l < /root/files-before) paths)"
else
  fail "purge: the file list differs from before the install"; cat /root/files.diff
fi
left=$(find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /root \) -prune -o \
  -iname '*korvane*' -print 2>/dev/null | grep -v '^/var/log/' || true)
check "no korvane file left anywhere${left:+: $left}" test -z "$left"

# cupsd still works: it restarts, and a raw queue prints.
stop_cupsd
start_cupsd
check "lpinfo -m lists no korvane PPD" test -z "$(lpinfo -m 2>/dev/null | grep korvane || true)"
lpadmin -p kv -E -v socket://127.0.0.1:9100 2>/dev/null
before=$(stat -c %s /root/cap/all.bin)
printf 'after purge\n' > /root/plain.txt
id=$(lp -d kv -o raw /root/plain.txt </dev/null | sed -n 's/.*kv-\([0-9]*\) .*/\1/p')
if [ -n "$id" ] && wait_job "$id" && sleep 0.5 && tail -c +"$((before + 1))" /root/cap/all.bin | grep 'after purge' >/dev/null; then
  pass "cupsd prints after the purge"
else
  fail "cupsd prints after the purge"
fi

echo "deb-test: $fails failed"
[ "$fails" -eq 0 ]
INNER
chmod 755 "$root/root/deb-test-inner.sh"
chroot "$root" /root/deb-test-inner.sh prep
unshare --net chroot "$root" /root/deb-test-inner.sh test
