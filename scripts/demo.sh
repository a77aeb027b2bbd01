#!/usr/bin/env bash
# Installs what is missing, builds, and prints CUPS's own test page through
# the cups-filters chain into device data, for the colour laser and as a fax
# on the MFP's fax queue (with PNG previews of what the device receives);
# then a print job on a simulated printer that runs out of paper and is
# refilled, with the status lines it reports. Output goes to out/ (or the
# folder given).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/out}
mkdir -p "$out"
"$top/scripts/deps.sh"
BUILD_DIR=$top/build "$top/scripts/build.sh"
bash "$top/scripts/demo-testpage.sh" "$top/build" "$top" "$out"
echo "== Status report on a simulated printer"
bash "$top/scripts/demo-status.sh" "$top/build" "$top" "$out"
