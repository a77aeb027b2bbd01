#!/bin/sh
# Regenerates the translated strings tables from their UTF-8 sources
# <lang>.strings.utf8 (all but English, which ships as UTF-8 itself).
# The tables ship as UTF-16LE with a byte-order mark, a form that diffs and
# reviews badly, so the UTF-8 sources are what gets edited and reviewed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
res=$here/Library/Printers/Korvane/Filter/commandtokorvane.bundle/Contents/Resources
for src in "$here"/*.strings.utf8; do
  lang=$(basename "$src" .strings.utf8)
  out=$res/$lang.lproj/Localizable.strings
  mkdir -p "$(dirname "$out")"
  tmp=$out.tmp
  { printf '\377\376'; iconv -f UTF-8 -t UTF-16LE "$src"; } >"$tmp"
  mv "$tmp" "$out"
done
