#!/bin/sh
# Regenerates the German strings table from its UTF-8 source de.strings.utf8.
# The table ships as UTF-16LE with a byte-order mark, a form that diffs and
# reviews badly, so the UTF-8 source is what gets edited and reviewed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$here/Library/Printers/Korvane/Filter/commandtokorvane.bundle/Contents/Resources/de.lproj/Localizable.strings
mkdir -p "$(dirname "$out")"
tmp=$out.tmp
{ printf '\377\376'; iconv -f UTF-8 -t UTF-16LE "$here/de.strings.utf8"; } >"$tmp"
mv "$tmp" "$out"
