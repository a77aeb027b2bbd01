#!/usr/bin/env bash
# Builds the Debian packages printer-driver-korvane and korvane-printer-app
# (with their -dbgsym packages) from debian/ and checks them with lintian.
#
#   bash scripts/deb-build.sh [OUT]      # OUT default: build-deb
#
# dpkg-buildpackage works in the source tree and writes the packages next
# to it, so the tree (the files git lists, committed or not, or all of it
# outside git) is copied to OUT/src first: the checkout stays clean and the
# .deb files land in OUT. Needs the build dependencies of debian/control;
# as root, missing ones are installed with apt-get.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/build-deb}" && cd "${1:-$top/build-deb}" && pwd)
src=$out/src

tools=(debhelper dpkg-dev fakeroot lintian)
deps=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$top/debian/control" | sed '1s/^Build-Depends://;$d' |
  tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' | grep -v '^$' | grep -v '^debhelper-compat$')
missing=()
for p in "${tools[@]}" $deps; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing build dependencies: ${missing[*]} (install them, or run as root)" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

rm -rf "$src" "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
mkdir -p "$src"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Files deleted but not yet committed are left out.
  git -C "$top" ls-files -z -c -o --exclude-standard |
    (cd "$top" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$top" --null -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$top" --exclude='./build*' --exclude=./out -cf - . | tar -C "$src" -xf -
fi

(cd "$src" && dpkg-buildpackage -us -uc -b)
# dpkg-buildpackage leaves its results beside the source folder, in OUT.
ls "$out"/*.deb
# Errors fail the build; warnings are printed (see README).
lintian --fail-on error --info "$out"/*.changes
