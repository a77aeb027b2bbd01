#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# any is missing.
set -euo pipefail

# Beyond a minimal Debian (debootstrap --variant=minbase): iproute2 brings
# ss and ip (the scheduler tests look for free ports and bring up the
# loopback of their own network namespace); llvm brings llvm-symbolizer, so
# that sanitizer reports name their functions and suppressions by function
# name match; curl drives the printer application's web pages in its tests.
packages=(
  build-essential cmake pkg-config
  libcups2-dev libcupsimage2-dev libplist-dev libpng-dev libgtest-dev
  cups cups-daemon cups-client cups-filters cups-ipp-utils ghostscript socat snmpd snmp
  netpbm hyperfine time python3 iproute2 curl
  libpappl-dev libsnmp-dev clang libclang-rt-14-dev llvm valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
