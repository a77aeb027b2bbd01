#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# any is missing.
set -euo pipefail

# Beyond a minimal Debian (debootstrap --variant=minbase): iproute2 brings
# ss and ip (the scheduler tests look for free ports and bring up the
# loopback of their own network namespace); llvm brings llvm-symbolizer, so
# that sanitizer reports name their functions and suppressions by function
# name match; curl drives the printer application's web pages in its tests,
# and nodejs runs the script those pages load.
# clang's libFuzzer and sanitizer runtimes come in a package named after
# clang's version (libclang-rt-14-dev on Debian 12, -19- on 13): it is added
# once clang is there.
packages=(
  build-essential cmake pkg-config
  libcups2-dev libcupsimage2-dev libplist-dev libpng-dev libgtest-dev
  cups cups-daemon cups-client cups-filters cups-ipp-utils ghostscript socat snmpd snmp
  netpbm hyperfine time python3 iproute2 curl nodejs
  libpappl-dev libsnmp-dev clang llvm valgrind
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
updated=
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  [ -n "$updated" ] || { $SUDO apt-get update -qq; updated=1; }
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_missing "${packages[@]}"
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
install_missing "libclang-rt-${clang_major}-dev"
