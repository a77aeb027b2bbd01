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
# The command filter the PPDs name, where the install puts it.
CMDFILTER=$ROOT/usr/share/korvane/Library/Printers/Korvane/Filter/commandtokorvane.bundle/Contents/MacOS/commandtokorvane
mkdir -p "$(dirname "$CMDFILTER")"
cp "$BUILD_DIR/commandtokorvane" "$CMDFILTER"

shopt -s nullglob
ppds=("$SOURCE_DIR"/ppd/*.ppd)
# The family: one PPD per device kind (0 ink, 1 mono laser, 2 colour laser,
# 3 "SInk" ink) and the two fax devices.
for own in korvane-color-ink korvane-mono-laser korvane-color-laser korvane-sink \
           korvane-mfp-fax korvane-mfp-fax-a3; do
  if [ -f "$SOURCE_DIR/ppd/$own.ppd" ]; then ok "ppd/$own.ppd present"; else fail "ppd/$own.ppd present"; fi
done

# Warnings a PPD cannot avoid, as "file|warning text", each with its reason.
# The fax back-end takes a device for A3-capable only when the PPD has a
# page size named "KvA3" (not the standard name "A3").
FORCED_WARNINGS=(
  'korvane-mfp-fax-a3.ppd|Size "KvA3" should be the Adobe standard name "A3".'
)
forced() {
  local entry
  for entry in "${FORCED_WARNINGS[@]}"; do [ "$entry" = "$1|$2" ] && return 0; done
  return 1
}

for ppd in "${ppds[@]}"; do
  base=$(basename "$ppd"); name=ppd/$base
  # cupstestppd checks the German texts of *cupsLanguages too: a missing or
  # non-UTF-8 text of an option or choice fails.
  out=$(cupstestppd -R "$ROOT" -v "$ppd" 2>&1); rc=$?
  fails=$(grep -E '^\s*\*\*FAIL\*\*' <<<"$out")
  if [ $rc -eq 0 ] && [ -z "$fails" ]; then ok "$name: cupstestppd PASS"
  else fail "$name: cupstestppd PASS (exit $rc)" "$(grep -vE '^\s*PASS\s' <<<"$out")"; fi
  unforced=""
  while IFS= read -r warning; do
    [ -n "$warning" ] || continue
    if forced "$base" "$warning"; then echo "# $name: WARN $warning (forced)"
    else unforced+="$warning"$'\n'; fi
  done < <(grep -E '^\s*WARN\s' <<<"$out" | sed -E 's/^\s*WARN\s+//')
  if [ -z "$unforced" ]; then ok "$name: no warnings but forced ones"
  else fail "$name: no warnings but forced ones" "${unforced%$'\n'}"; fi
done
[ ${#ppds[@]} -gt 0 ] || fail "ppd/*.ppd found"

# What the scheduler's driver list shows: the NickName carries the driver
# version after " - " (cups-driverd sorts the drivers that match a device ID
# alike by NickName, and "Color Ink - ..." comes before "Color Ink S - ...",
# where a comma came after the space), which lives in app/CMakeLists.txt (KV_APP_VERSION) and is copied
# into the PPDs by hand; the device ID is the one the printer application
# builds from the model name, for matching a detected device; the fax
# devices are fax queues.
version=$(sed -nE 's/.*KV_APP_VERSION="([^"]+)".*/\1/p' "$SOURCE_DIR/app/CMakeLists.txt" | head -n1)
if [ -n "$version" ]; then ok "driver version $version read from app/CMakeLists.txt"
else fail "driver version read from app/CMakeLists.txt (KV_APP_VERSION)"; fi
attr() { sed -nE "s/^\*$1: \"?([^\"]*)\"?\r?\$/\1/p" "$2"; }
for ppd in "${ppds[@]}"; do
  base=$(basename "$ppd"); name=ppd/$base
  model=$(attr ModelName "$ppd")
  nick=$(attr NickName "$ppd")
  want="$model - rastertokorvane $version"
  if [ "$nick" = "$want" ]; then ok "$name: NickName \"$nick\""
  else fail "$name: NickName \"$want\"" "found: \"$nick\""; fi
  id=$(attr 1284DeviceID "$ppd")
  want="MFG:Korvane;MDL:${model#Korvane };CMD:PJL,PWGRASTER;"
  if [ "$id" = "$want" ] && [ "${model#Korvane }" != "$model" ]; then ok "$name: 1284DeviceID \"$id\""
  else fail "$name: 1284DeviceID \"$want\"" "found: \"$id\" (ModelName \"$model\")"; fi
  fax=$(attr cupsFax "$ppd")
  case $base in korvane-mfp-fax*) want=True ;; *) want= ;; esac
  if [ "$fax" = "$want" ]; then ok "$name: cupsFax ${want:-absent}"
  else fail "$name: cupsFax ${want:-absent}" "found: \"$fax\""; fi
done

# The packages' version is the driver's too.
deb=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$SOURCE_DIR/debian/changelog")
if [ "$deb" = "$version" ]; then ok "debian/changelog version $deb"
else fail "debian/changelog version $version" "found: $deb"; fi

# The PPD updater the Debian package ships: the cups package's trigger takes
# the lines of `lpinfo -m` that DRIVER_REGEXP matches, and pairs a queue's
# PPD with the one whose NickName, with GENNICKNAME_REGEXP applied to both,
# is the same. So every PPD must be picked, the version must go, and no two
# models may end up with one name.
updater=$SOURCE_DIR/debian/printer-driver-korvane.ppd-updater
DRIVER_REGEXP= GENNICKNAME_REGEXP=
. "$updater"
names=()
for ppd in "${ppds[@]}"; do
  base=$(basename "$ppd"); name=ppd/$base nick=$(attr NickName "$ppd")
  if echo "korvane/$base $nick" | grep -qE "$DRIVER_REGEXP"; then ok "updater picks korvane/$base"
  else fail "updater picks korvane/$base" "DRIVER_REGEXP: $DRIVER_REGEXP"; fi
  old=$(echo "$nick" | sed "s/rastertokorvane $version/rastertokorvane 0.9/" | perl -pe "$GENNICKNAME_REGEXP")
  new=$(echo "$nick" | sed "s/rastertokorvane $version/rastertokorvane 10.20.30/" | perl -pe "$GENNICKNAME_REGEXP")
  model=$(attr ModelName "$ppd")
  # Queues made before the NickName took " - " carry "<model>, rastertokorvane <version>".
  comma=$(echo "$model, rastertokorvane 0.9" | perl -pe "$GENNICKNAME_REGEXP")
  if [ "$old" = "$model" ] && [ "$new" = "$model" ] && [ "$comma" = "$model" ]; then ok "updater: $name of any version is \"$model\""
  else fail "updater: $name of any version is \"$model\"" "got \"$old\", \"$new\" and \"$comma\""; fi
  names+=("$model")
done
dups=$(printf '%s\n' "${names[@]}" | sort | uniq -d)
if [ -z "$dups" ]; then ok "updater: one name per model"; else fail "updater: one name per model" "$dups"; fi
finish
