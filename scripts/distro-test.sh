#!/usr/bin/env bash
# Checks the committed tree on each Debian release it supports, as a new
# user and a packager would meet it:
#
#   sudo bash scripts/distro-test.sh [RELEASE...]    # default: bookworm trixie
#
# For each release, in a new minimal chroot (debootstrap --variant=minbase,
# made once in DISTRO_TEST_DIR/base-RELEASE and copied afresh for every run)
# with a clean clone of HEAD:
#   1. with the network: scripts/deps.sh and the first package build
#      (scripts/deb-build.sh, which installs the build dependencies);
#   2. in a network namespace of its own (so the two releases' tests share
#      no port): the README's two commands (scripts/demo.sh, scripts/test.sh),
#      every build type and compiler with warnings as errors
#      (scripts/build-matrix.sh), the default cmake line in Release without
#      them as a user runs it, and the packages of the next patch release;
#   3. scripts/deb-test.sh on those packages in a chroot of the same release:
#      install, print, upgrade (the queue's PPD replaced, its defaults kept),
#      purge.
# Prints one line per release and exits 1 when anything failed; the logs stay
# in DISTRO_TEST_DIR/RELEASE-*.log. Needs root, debootstrap and a Debian
# mirror (DISTRO_TEST_MIRROR); takes a quarter of an hour per release. Not
# part of CI.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${DISTRO_TEST_DIR:-/var/tmp/kv-distro-test}
mirror=${DISTRO_TEST_MIRROR:-http://deb.debian.org/debian}
releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)

[ "$(id -u)" -eq 0 ] || { echo "distro-test.sh: needs root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "distro-test.sh: needs debootstrap" >&2; exit 1; }
command -v git >/dev/null || { echo "distro-test.sh: needs git" >&2; exit 1; }
mkdir -p "$work"

roots=()
cleanup() {
  local r
  for r in "${roots[@]}"; do
    for m in dev sys proc; do umount -R -l "$r/$m" 2>/dev/null || true; done
  done
}
trap cleanup EXIT

# The steps inside the chroot; each prints "STEP name rc" lines that the
# summary reads.
inner='#!/bin/bash
set -uo pipefail
export DEBIAN_FRONTEND=noninteractive HOME=/root
cd /root/src
step() { local name=$1 log=/root/logs/$1.log; shift; "$@" >"$log" 2>&1; echo "STEP $name $?"; }
if [ "$1" = online ]; then
  step deps bash scripts/deps.sh
  step deb-build bash scripts/deb-build.sh /root/deb
  exit 0
fi
ip link set lo up
step demo bash scripts/demo.sh
step test bash scripts/test.sh
step matrix env MATRIX_DIR=/root/matrix bash scripts/build-matrix.sh
step user-release sh -c "cmake -S . -B /root/user-build -DCMAKE_BUILD_TYPE=Release && cmake --build /root/user-build -j \$(nproc)"
next=$(dpkg-parsechangelog -S Version | awk -F. -v OFS=. "{ \$NF = \$NF + 1; print }")
step deb-upgrade-build bash scripts/deb-build.sh /root/deb/upgrade "$next"
'

status=0
summary=()
for rel in "${releases[@]}"; do
  base=$work/base-$rel root=$work/root-$rel logs=$work/$rel-logs
  if [ ! -x "$base/usr/bin/apt-get" ]; then
    rm -rf "$base"
    debootstrap --variant=minbase "$rel" "$base" "$mirror" >"$work/$rel-debootstrap.log" 2>&1 ||
      { summary+=("$rel: debootstrap failed (see $work/$rel-debootstrap.log)"); status=1; continue; }
  fi
  for m in dev sys proc; do umount -R -l "$root/$m" 2>/dev/null || true; done
  rm -rf "$root" "$logs"
  cp -a "$base" "$root"
  roots+=("$root")
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  git clone -q --no-local "$top" "$root/root/src"
  mkdir -p "$root/root/logs"
  printf '%s' "$inner" >"$root/root/distro-inner.sh"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"

  out=$work/$rel-steps.txt
  chroot "$root" /bin/bash /root/distro-inner.sh online >"$out" 2>&1
  # iproute2 (for ip) comes with the test dependencies.
  unshare --net chroot "$root" /bin/bash /root/distro-inner.sh offline >>"$out" 2>&1
  for m in dev sys proc; do umount -R -l "$root/$m" 2>/dev/null || true; done
  mv "$root/root/logs" "$logs"

  rc() { awk -v s="$1" '$1 == "STEP" && $2 == s { print $3 }' "$out"; }
  counts=$(grep -E '^[0-9]+% tests passed' "$logs/test.log" 2>/dev/null |
    sed 's/.*passed, \([0-9]*\) tests failed out of \([0-9]*\)/\1 \2/' |
    awk '{ printf "%s%d/%d", (NR > 1 ? ", sanitizer " : "plain "), $2 - $1, $2 }')
  matrix=$(grep -c ' ok ' "$logs/matrix.log" 2>/dev/null)
  builds=$(grep -c -E ' (ok|FAILED) ' "$logs/matrix.log" 2>/dev/null)
  warnings=$(grep -c -E 'warning:' "$logs/user-release.log" 2>/dev/null)
  deb_rc=skipped
  if [ "$(rc deb-build)" = 0 ] && [ "$(rc deb-upgrade-build)" = 0 ]; then
    DEB_TEST_SUITE=$rel DEB_TEST_BASE=$base DEB_TEST_ROOT=$work/debtest-$rel DEB_TEST_MIRROR=$mirror \
      bash "$top/scripts/deb-test.sh" "$root/root/deb" >"$logs/deb-test.log" 2>&1
    deb_rc=$?
  fi
  deb_checks=$(grep -c '^PASS' "$logs/deb-test.log" 2>/dev/null)
  deb_fails=$(grep -c '^FAIL' "$logs/deb-test.log" 2>/dev/null)
  line="$rel: demo exit $(rc demo), tests exit $(rc test) (${counts:-no counts}),"
  line+=" warnings-as-errors builds $matrix/$builds clean (exit $(rc matrix)),"
  line+=" user Release build exit $(rc user-release) with $warnings warnings,"
  line+=" packages built (exit $(rc deb-build), upgrade $(rc deb-upgrade-build)),"
  line+=" deb-test exit $deb_rc ($deb_checks passed, $deb_fails failed: install, print, upgrade, purge)"
  summary+=("$line")
  for s in deps deb-build demo test matrix user-release deb-upgrade-build; do
    [ "$(rc $s)" = 0 ] || status=1
  done
  [ "$deb_rc" = 0 ] || status=1
done

printf '%s\n' "${summary[@]}"
exit $status
