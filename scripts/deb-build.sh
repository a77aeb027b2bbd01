#!/usr/bin/env bash
# Builds the Debian packages printer-driver-korvane and korvane-printer-app
# (with their -dbgsym packages) from debian/ and checks them with lintian.
#
#   bash scripts/deb-build.sh [OUT [VERSION]]     # OUT default: build-deb
#
# With VERSION, the packages are a release VERSION of the tree as it is: a
# debian/changelog entry, the PPDs' NickName versions and the application's
# version say VERSION (the upgrade check of scripts/deb-test.sh builds one).
#
# dpkg-buildpackage works in the source tree and writes the packages next
# to it, so the tree (the files git lists, committed or not, or all of it
# outside git) is copied to OUT/src first: the checkout stays clean and the
# .deb files land in OUT. Needs the build dependencies of debian/control;
# as root, missing ones are installed with apt-get.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/build-deb}" && cd "${1:-$top/build-deb}" && pwd)
version=${2:-}
src=$out/src

# dpkg-buildpackage checks build-essential itself.
tools=(build-essential debhelper dpkg-dev fakeroot lintian)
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

if [ -n "$version" ]; then
  old=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
  dpkg --compare-versions "$version" gt "$old" ||
    { echo "deb-build.sh: VERSION $version is not newer than $old" >&2; exit 1; }
  # A changelog date after the last one: the files' times come from it, and
  # the cups package's PPD update looks for a changed updater file.
  date=$(date -R -d "@$(($(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp) + 86400))")
  maint=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Maintainer)
  { printf 'korvane (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n\n' \
      "$version" "$version" "$maint" "$date"; cat "$src/debian/changelog"; } >"$src/debian/changelog.new"
  mv "$src/debian/changelog.new" "$src/debian/changelog"
  sed -i "s/^\(\*NickName: \"[^\"]* - rastertokorvane \)[0-9.]*\"/\1$version\"/" "$src"/ppd/*.ppd
  sed -i "s/KV_APP_VERSION=\"[^\"]*\"/KV_APP_VERSION=\"$version\"/" "$src/app/CMakeLists.txt"
fi

(cd "$src" && dpkg-buildpackage -us -uc -b)
# dpkg-buildpackage leaves its results beside the source folder, in OUT.
ls "$out"/*.deb
# Errors fail the build; warnings are printed (see README).
lintian --fail-on error --info "$out"/*.changes
