#!/bin/bash
# Checks the install rules on the built tree, without touching the system:
# - `cmake --install BUILD --prefix STAGE` puts exactly the filter, the
#   PPDs, the command filter bundle and its program (and the printer
#   application with its systemd unit and manual page, when it is built)
#   under STAGE, with the modes cupsd accepts (programs 0755, data 0644, folders 0755), the same
#   bytes as the build and the source, and lists them in the manifest;
# - the uninstall target removes exactly those files and the korvane
#   folders, and leaves other files in CUPS's folders alone;
# - an install staged with DESTDIR has the layout of a real one: cupstestppd
#   -R passes every PPD (it finds both filters the PPDs name), and the staged
#   command filter prints a self-test job that kvinspect decodes.
# Usage: bash tests/install.test.sh BUILD_DIR SOURCE_DIR
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SRC=$(cd "${2:?source dir}" && pwd)

T=$(mktemp -d /tmp/kvinstall.XXXXXX)
MANIFEST=$BUILD/install_manifest.txt
# The manifest of a real install stays as it was, so that its uninstall works.
[ -e "$MANIFEST" ] && cp -p "$MANIFEST" "$T/manifest.saved"
restore() {
  if [ -e "$T/manifest.saved" ]; then cp -p "$T/manifest.saved" "$MANIFEST"; else rm -f "$MANIFEST"; fi
  rm -rf "$T"
}
trap restore EXIT

. "$SRC/tests/checks.sh"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
PREFIX=$(cache CMAKE_INSTALL_PREFIX)
SB_ABS=$(cache KV_CUPS_SERVERBIN)
MD_ABS=$(cache KV_CUPS_MODELDIR)
ROOT=$(cache KV_BUNDLE_ROOT)
BUNDLE=Library/Printers/Korvane/Filter/commandtokorvane.bundle
[ -n "$PREFIX" ] && [ -n "$SB_ABS" ] && [ -n "$MD_ABS" ] && [ -n "$ROOT" ] ||
  { echo "FAIL: $BUILD/CMakeCache.txt lacks the install settings"; exit 1; }
# A relative setting lies under the prefix.
case $SB_ABS in /*) ;; *) SB_ABS=${PREFIX%/}/$SB_ABS ;; esac
case $MD_ABS in /*) ;; *) MD_ABS=${PREFIX%/}/$MD_ABS ;; esac
# A folder as the install rules use it: relative to the prefix when it lies
# under it (then --prefix moves it), else absolute.
reldir() {
  case "$1/" in
  "${PREFIX%/}"/*) echo "${1#"${PREFIX%/}"/}" ;;
  *) echo "$1" ;;
  esac
}
SERVERBIN=$(reldir "$SB_ABS")
MODELDIR=$(reldir "$MD_ABS")
ROOTDIR=$(reldir "$ROOT")

# expected_list BASE SERVERBIN MODELDIR ROOTDIR: "MODE PATH" for every file an
# install puts under BASE, sorted. Directories are absolute or under BASE.
expected_list() {
  local base=$1 sb=$2 md=$3 rd=$4 pre=${5:-} at
  at() { case "$1" in /*) echo "$base$1" ;; *) echo "$base/$1" ;; esac; }
  {
    echo "755 $(at "$sb")/filter/rastertokorvane"
    # The printer application and its unit, under the prefix (PRE: the
    # prefix for a DESTDIR install, empty for --prefix), when it is built.
    if [ -x "$BUILD/korvane-printer-app" ]; then
      echo "755 $(at "${pre:+$pre/}sbin")/korvane-printer-app"
      echo "644 $(at "${pre:+$pre/}lib/systemd/system")/korvane-printer-app.service"
      echo "644 $(at "${pre:+$pre/}share/man/man8")/korvane-printer-app.8"
    fi
    for ppd in "$SRC"/ppd/*.ppd; do echo "644 $(at "$md")/korvane/$(basename "$ppd")"; done
    (cd "$SRC/bundle" && find Library -type f) | while read -r f; do echo "644 $(at "$rd")/$f"; done
    echo "755 $(at "$rd")/$BUNDLE/Contents/MacOS/commandtokorvane"
  } | sed 's://*:/:g' | sort -k2
}
installed_list() { # installed_list DIR: "MODE PATH" for every file under DIR
  find "$1" -type f -printf '%m %p\n' | sed 's://*:/:g' | sort -k2
}
# Every folder under DIR: 0755, and owned by the installing user (cmake
# does not chown; as root that is root, as cupsd requires).
folders_ok() {
  local bad
  bad=$(find "$1" -mindepth 1 -type d \( ! -perm 755 -o ! -user "$(id -u)" \) -printf '%m %u %p\n')
  [ -z "$bad" ] || { echo "$bad"; return 1; }
}
files_owned() { [ -z "$(find "$1" ! -user "$(id -u)")" ]; }
same_bytes() { # same_bytes BASE SERVERBIN MODELDIR ROOTDIR
  local base=$1 at
  at() { case "$1" in /*) echo "$base$1" ;; *) echo "$base/$1" ;; esac; }
  cmp -s "$BUILD/rastertokorvane" "$(at "$2")/filter/rastertokorvane" &&
    cmp -s "$BUILD/commandtokorvane" "$(at "$4")/$BUNDLE/Contents/MacOS/commandtokorvane" &&
    { [ ! -x "$BUILD/korvane-printer-app" ] ||
      cmp -s "$SRC/app/korvane-printer-app.8" "$base/share/man/man8/korvane-printer-app.8"; } &&
    for ppd in "$SRC"/ppd/*.ppd; do cmp -s "$ppd" "$(at "$3")/korvane/$(basename "$ppd")" || return 1; done &&
    diff -r "$SRC/bundle/Library" "$(at "$4")/Library" -x MacOS >/dev/null
}
korvane_folders() { find "$1" -depth -type d \( -iname '*korvane*' -o -name Library \) | sed "s:^$1::"; }

echo "== cmake --install --prefix STAGE"
if [ "${SERVERBIN#/}" != "$SERVERBIN" ] || [ "${MODELDIR#/}" != "$MODELDIR" ] ||
  [ "${ROOTDIR#/}" != "$ROOTDIR" ]; then
  # An absolute folder would not move with --prefix: the DESTDIR part below covers this build.
  echo "skip: this build installs outside its prefix ($SERVERBIN, $MODELDIR, $ROOTDIR)"
else
  STAGE=$T/stage
  if cmake --install "$BUILD" --prefix "$STAGE" >"$T/install.log" 2>&1; then
    ok "cmake --install --prefix succeeds"
  else
    bad "cmake --install --prefix: $(tail -3 "$T/install.log")"
  fi
  expected_list "$STAGE" "$SERVERBIN" "$MODELDIR" "$ROOTDIR" >"$T/expected"
  installed_list "$STAGE" >"$T/installed"
  if diff "$T/expected" "$T/installed" >"$T/diff"; then
    ok "exactly the $(wc -l <"$T/expected") expected files, programs 755, data 644"
  else
    bad "installed files differ from the expected ones:"; cat "$T/diff"
  fi
  check "the filter is in STAGE/$SERVERBIN/filter" [ -x "$STAGE/$SERVERBIN/filter/rastertokorvane" ]
  check "the PPDs are in STAGE/$MODELDIR/korvane" [ -f "$STAGE/$MODELDIR/korvane/korvane-mono-laser.ppd" ]
  check "every folder is 755 and nothing is writable by group or others" folders_ok "$STAGE"
  check "everything is owned by the installing user ($(id -un))" files_owned "$STAGE"
  check "installed bytes are the build's programs and the source's data" \
    same_bytes "$STAGE" "$SERVERBIN" "$MODELDIR" "$ROOTDIR"
  sed 's:^:644 :' "$MANIFEST" | sed 's://*:/:g' | sort -k2 | cut -d' ' -f2 >"$T/listed"
  cut -d' ' -f2 "$T/expected" >"$T/expected.paths"
  check "install_manifest.txt lists exactly the installed files" cmp -s "$T/listed" "$T/expected.paths"

  echo "== uninstall target"
  # Files of others in the same CUPS folders must survive the uninstall.
  echo other >"$STAGE/$SERVERBIN/filter/otherfilter"
  echo other >"$STAGE/$MODELDIR/other.ppd"
  if cmake --build "$BUILD" --target uninstall >"$T/uninstall.log" 2>&1; then
    ok "the uninstall target succeeds"
  else
    bad "uninstall: $(tail -3 "$T/uninstall.log")"
  fi
  left=$(cd "$STAGE" && find . -type f | sort | tr '\n' ' ')
  others=$(printf '%s\n' "./$MODELDIR/other.ppd" "./$SERVERBIN/filter/otherfilter" | sort | tr '\n' ' ')
  check "only the files of others are left ($left)" [ "$left" = "$others" ]
  left=$(korvane_folders "$STAGE")
  check "no korvane folder is left (${left:-none})" [ -z "$left" ]
  check "CUPS's filter folder stays" [ -d "$STAGE/$SERVERBIN/filter" ]
  check "CUPS's PPD folder stays" [ -d "$STAGE/$MODELDIR" ]
fi

echo "== DESTDIR install: the layout of a real one"
DEST=$T/root
if DESTDIR=$DEST cmake --install "$BUILD" >"$T/install2.log" 2>&1; then
  ok "DESTDIR=ROOT cmake --install succeeds"
else
  bad "DESTDIR install: $(tail -3 "$T/install2.log")"
fi
expected_list "$DEST" "$SB_ABS" "$MD_ABS" "$ROOT" "$PREFIX" >"$T/expected2"
installed_list "$DEST" >"$T/installed2"
if diff "$T/expected2" "$T/installed2" >"$T/diff2"; then
  ok "exactly the expected files under DESTDIR"
else
  bad "DESTDIR files differ from the expected ones:"; cat "$T/diff2"
fi
check "every folder under DESTDIR is 755" folders_ok "$DEST"

if [ "$SB_ABS" != "$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)" ] ||
  ! grep -q "0 $ROOT/$BUNDLE/Contents/MacOS/commandtokorvane\"" "$SRC/ppd/korvane-mono-laser.ppd"; then
  echo "skip: cupstestppd -R needs the filter in cupsd's folder and the bundle where the PPDs name it"
else
  ppds=("$DEST$MD_ABS"/korvane/*.ppd)
  for ppd in "${ppds[@]}"; do
    cupstestppd -R "$DEST" "$ppd" >"$T/testppd.txt" 2>&1
    status=$?
    check "cupstestppd -R ROOT passes $(basename "$ppd") ($(grep -m1 FAIL "$T/testppd.txt"))" \
      [ "$status" = 0 ]
  done
  # cupstestppd does look for the filters under ROOT: without them it fails.
  cupstestppd -R "$T/empty" "${ppds[0]}" >"$T/testppd.txt" 2>&1
  check "cupstestppd -R fails on a root without the filters" grep -q 'Missing cupsFilter2 file' "$T/testppd.txt"

  # The staged command filter with its staged bundle and PPD prints the page.
  printf '#CUPS-COMMAND\nPrintSelfTestPage\n' >"$T/selftest.txt"
  KORVANE_ROOT=$DEST$ROOT PPD=${ppds[0]%/*}/korvane-mono-laser.ppd \
    "$DEST$ROOT/$BUNDLE/Contents/MacOS/commandtokorvane" 1 user title 1 "" "$T/selftest.txt" \
    >"$T/selftest.prn" 2>"$T/selftest.err"
  status=$?
  check "the staged command filter succeeds ($(grep -m1 ERROR "$T/selftest.err"))" [ "$status" = 0 ]
  "$BUILD/tools/kvinspect" "$T/selftest.prn" >"$T/report.txt" 2>&1
  check "kvinspect decodes one sGray A4 page ($(grep '^page' "$T/report.txt" | tr '\n' ';'))" \
    [ "$(grep '^page' "$T/report.txt")" = "page 1: 2479x3508 colorspace=sgray bpp=8 bpl=2479 res=300x300 size=595x842
pages: 1" ]
fi

if DESTDIR=$DEST cmake --build "$BUILD" --target uninstall >"$T/uninstall2.log" 2>&1; then
  ok "the uninstall target with the same DESTDIR succeeds"
else
  bad "DESTDIR uninstall: $(tail -3 "$T/uninstall2.log")"
fi
check "no file is left under DESTDIR" [ -z "$(find "$DEST" -type f)" ]
left=$(korvane_folders "$DEST")
check "no korvane folder is left under DESTDIR (${left:-none})" [ -z "$left" ]

echo "== DESTDIR install under umask 077"
# An administrator's umask must not reach the modes: cups-driverd and the
# filters run as lp and read these folders. A folder that was there before
# keeps its mode.
DEST=$T/umask077
mkdir -m 711 "$DEST"
if (umask 077 && DESTDIR=$DEST cmake --install "$BUILD" >"$T/install3.log" 2>&1); then
  ok "DESTDIR=ROOT cmake --install under umask 077 succeeds"
else
  bad "umask 077 install: $(tail -3 "$T/install3.log")"
fi
expected_list "$DEST" "$SB_ABS" "$MD_ABS" "$ROOT" "$PREFIX" >"$T/expected3"
installed_list "$DEST" >"$T/installed3"
if diff "$T/expected3" "$T/installed3" >"$T/diff3"; then
  ok "under umask 077: the expected files, programs 755, data 644"
else
  bad "under umask 077 the files differ (expected < > installed):"; cat "$T/diff3"
fi
check "under umask 077: every folder the install made is 755" folders_ok "$DEST"
echo "# folder modes under umask 077: $(find "$DEST" -mindepth 1 -type d -printf '%m\n' | sort | uniq -c | tr -s ' \n' ' ')"
check "under umask 077: the folder that was there keeps its mode 711" \
  [ "$(stat -c %a "$DEST")" = 711 ]

finish
