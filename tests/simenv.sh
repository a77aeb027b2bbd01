# Shared by the shell tests that run the filter under kvdevsim: the build's
# programs, a temporary folder to work in (kept with KEEP=1), the check
# counter, the fax options (faxopts.sh) and the status object's OID. Source
# it with BUILD and SOURCE set and the folder's name as its argument.
SIM=$BUILD/tools/kvdevsim
MAKE=$BUILD/tools/kvrastermake
INSPECT=$BUILD/tools/kvinspect
FILTER=$BUILD/rastertokorvane

T=$(mktemp -d "/tmp/${1:?folder name}.XXXXXX")
trap '[ "${KEEP:-0}" = 1 ] || rm -rf "$T"' EXIT
cd "$T" || exit 1

. "$SOURCE/tests/checks.sh"
. "$SOURCE/tests/faxopts.sh"

for tool in "$SIM" "$MAKE" "$INSPECT" "$FILTER"; do
  [ -x "$tool" ] || { echo "FAIL: $tool is missing"; exit 1; }
done

# The maker's device status code.
STATUS_OID=1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0
