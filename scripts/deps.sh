#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# any is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcups2-dev libcupsimage2-dev libplist-dev libpng-dev libgtest-dev
  cups cups-daemon cups-client cups-filters cups-ipp-utils ghostscript socat snmpd snmp
  netpbm hyperfine time python3
  libpappl-dev libsnmp-dev clang libclang-rt-14-dev valgrind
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
