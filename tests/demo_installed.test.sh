#!/bin/bash
# The test page demo on a machine where the driver is installed: the demo
# builds a private ServerBin from the system's filters and puts a wrapper of
# its own in place of rastertokorvane. The installed filter must come out
# byte for byte as it was, and the system's filter folder must hold what it
# held. The demo still prints through the build's filter (the wrapper).
#
# The "installed" system stays untouched: in a mount namespace of the
# test's own, a temporary folder is mounted over /usr/lib/cups/filter. It
# holds links to the real filters and, as an ordinary root-owned file, an
# installed rastertokorvane that fails the job should the demo run it.
# Needs root and unshare(1); skips otherwise.
# Usage: bash tests/demo_installed.test.sh BUILD_DIR SOURCE_DIR   (KEEP=1 keeps $T)
set -u
BUILD=$(cd "${1:?build dir}" && pwd)
SRC=$(cd "${2:?source dir}" && pwd)
SYSTEM_FILTERS=/usr/lib/cups/filter

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root (a mount namespace shows the demo an installed filter)"
  exit 0
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIP: unshare --mount does not work here"
  exit 0
fi
for f in "$BUILD/rastertokorvane" "$BUILD/tools/kvinspect" "$SYSTEM_FILTERS/gstoraster" \
  /usr/share/cups/data/default-testpage.pdf; do
  [ -e "$f" ] || { echo "FAIL: $f is missing"; exit 1; }
done
command -v cupsfilter >/dev/null || { echo "FAIL: cupsfilter is missing (cups)"; exit 1; }

. "$SRC/tests/checks.sh"

T=$(mktemp -d /tmp/kvdemo-installed.XXXXXX)
cleanup() {
  # real/ is a mount point only inside the namespace; should it still be
  # one here, rmdir fails on its contents and nothing below is removed.
  if [ "${KEEP:-0}" = 1 ]; then
    echo "kept $T"
  elif rmdir "$T/real"; then
    rm -rf "$T"
  else
    echo "FAIL: $T/real is not empty; $T left as it is"
  fi
}
trap cleanup EXIT
chmod 755 "$T" # cupsfilter's filters may run as lp
mkdir "$T/real" "$T/filter" "$T/tmp" "$T/out"

# The filter folder as an installed driver leaves it.
for f in "$SYSTEM_FILTERS"/*; do
  n=${f##*/}
  [ "$n" = rastertokorvane ] || ln -s "$T/real/$n" "$T/filter/$n"
done
printf '#!/bin/sh\necho "ERROR: the installed rastertokorvane ran" >&2\nexit 1\n' >"$T/filter/rastertokorvane"
chmod 755 "$T/filter/rastertokorvane"
cp -p "$T/filter/rastertokorvane" "$T/installed.orig"
listing() { (cd "$1" && find . -printf '%p %y %m %s %l\n' | sort); }
listing "$T/filter" >"$T/filter.before"

# TMPDIR: the demo's own temporary folder lies in $T/tmp.
unshare --mount --propagation private bash -c '
  set -e
  mount --bind "$1" "$2/real"
  mount --bind "$2/filter" "$1"
  TMPDIR=$2/tmp bash "$3/scripts/demo-testpage.sh" "$4" "$3" "$2/out"
' kv-demo "$SYSTEM_FILTERS" "$T" "$SRC" "$BUILD" >"$T/demo.log" 2>&1
status=$?
check "the demo runs (exit $status)" test "$status" -eq 0
[ "$status" -eq 0 ] || sed 's/^/  | /' "$T/demo.log"

check "the installed filter is byte-identical afterwards" cmp "$T/installed.orig" "$T/filter/rastertokorvane"
check "the installed filter is still a root-owned file of mode 755" \
  test "$(stat -c '%F %U %a' "$T/filter/rastertokorvane")" = "regular file root 755"
listing "$T/filter" >"$T/filter.after"
check "the system's filter folder holds what it held" diff "$T/filter.before" "$T/filter.after"
check "the demo leaves nothing in its temporary folder" test -z "$(ls -A "$T/tmp")"
# The demo took the build's filter (through its wrapper), not the installed one.
check "the demo's job did not run the installed filter" bash -c '! grep -q "the installed rastertokorvane ran" "$1"' _ "$T/out/testpage.log"
check "the demo ran rastertokorvane" grep -q '^INFO: rastertokorvane (PID [0-9]*) started' "$T/out/testpage.log"
check "the demo's device data decodes" grep -q '^pages: [1-9]' "$T/out/testpage.txt"
check "the demo's fax decodes" grep -q '^pages: [1-9]' "$T/out/testpage-fax.txt"
finish
