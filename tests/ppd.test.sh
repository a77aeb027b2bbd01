#!/bin/bash
# ppd.test.sh BUILD_DIR SOURCE_DIR
#
# Every ppd/*.ppd must pass cupstestppd. cupstestppd also checks that the
# filter named by *cupsFilter2 exists, so it runs against a root folder in
# which the built filter sits where the scheduler would look for it.
# (What the PPDs carry for the filter is checked by ppd_attrs_test.)
set -u
BUILD_DIR=$(cd "${1:?usage: ppd.test.sh BUILD_DIR SOURCE_DIR}" && pwd)
SOURCE_DIR=$(cd "${2:?usage: ppd.test.sh BUILD_DIR SOURCE_DIR}" && pwd)

PASS=0; FAIL=0
ok()   { PASS=$((PASS+1)); echo "ok   - $1"; }
fail() { FAIL=$((FAIL+1)); echo "FAIL - $1"; [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/       | /'; true; }
finish() { echo "$PASS passed, $FAIL failed"; [ "$FAIL" -eq 0 ]; exit; }

command -v cupstestppd >/dev/null || { fail "cupstestppd installed (package cups-client)"; finish; }
[ -x "$BUILD_DIR/rastertokorvane" ] || { fail "filter built: $BUILD_DIR/rastertokorvane"; finish; }

ROOT=$(mktemp -d /tmp/kv-ppdtest.XXXXXX)
trap 'rm -rf "$ROOT"' EXIT
mkdir -p "$ROOT/usr/lib/cups/filter"
cp "$BUILD_DIR/rastertokorvane" "$ROOT/usr/lib/cups/filter/"
# cupstestppd only checks that the command filter named by the PPDs exists;
# the program itself comes with the driver package. This is a fixture that
# stands in for it, not a command filter.
CMDFILTER=$ROOT/usr/share/korvane/Library/Printers/Korvane/Filter/commandtokorvane.bundle/Contents/MacOS/commandtokorvane
mkdir -p "$(dirname "$CMDFILTER")"
printf '#!/bin/sh\necho "ERROR: The command filter is not installed." >&2\nexit 1\n' >"$CMDFILTER"
chmod 755 "$CMDFILTER"

shopt -s nullglob
ppds=("$SOURCE_DIR"/ppd/*.ppd)
for own in korvane-mono-laser korvane-color-laser korvane-color-ink; do
  if [ -f "$SOURCE_DIR/ppd/$own.ppd" ]; then ok "ppd/$own.ppd present"; else fail "ppd/$own.ppd present"; fi
done

for ppd in "${ppds[@]}"; do
  name=ppd/$(basename "$ppd")
  out=$(cupstestppd -R "$ROOT" -v "$ppd" 2>&1); rc=$?
  fails=$(grep -E '^\s*\*\*FAIL\*\*' <<<"$out")
  if [ $rc -eq 0 ] && [ -z "$fails" ]; then ok "$name: cupstestppd PASS"
  else fail "$name: cupstestppd PASS (exit $rc)" "$(grep -vE '^\s*PASS\s' <<<"$out")"; fi
  grep -E '^\s*WARN\s' <<<"$out" | sed "s|^\s*|# $name: |"
done
[ ${#ppds[@]} -gt 0 ] || fail "ppd/*.ppd found"
finish
