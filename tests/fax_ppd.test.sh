#!/bin/bash
# The fax devices' PPDs pass cupstestppd without errors. The built filter is
# put where CUPS looks for its filters, inside an alternate root, so that the
# filter check sees it and nothing is installed.
set -u
BUILD_DIR=$(cd "$1" && pwd)
SOURCE_DIR=$2

if ! command -v cupstestppd >/dev/null; then
  echo "cupstestppd is not installed"
  exit 1
fi
serverbin=$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root$serverbin/filter"
ln -s "$BUILD_DIR/rastertokorvane" "$root$serverbin/filter/rastertokorvane"
# The PPDs also name the command filter, where the install puts it.
cmdfilter=$root/usr/share/korvane/Library/Printers/Korvane/Filter/commandtokorvane.bundle/Contents/MacOS/commandtokorvane
mkdir -p "$(dirname "$cmdfilter")"
ln -s "$BUILD_DIR/commandtokorvane" "$cmdfilter"

status=0
for ppd in korvane-mfp-fax-a3.ppd korvane-mfp-fax.ppd; do
  out=$(cupstestppd -R "$root" "$SOURCE_DIR/ppd/$ppd" 2>/dev/null)
  rc=$?
  echo "$out"
  if [ "$rc" -ne 0 ] || ! grep -q ": PASS$" <<<"$out"; then
    echo "FAILED: $ppd (cupstestppd exit status $rc)"
    status=1
  fi
done
exit $status
