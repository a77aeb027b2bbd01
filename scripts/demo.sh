#!/usr/bin/env bash
# Installs what is missing, builds, and turns the bundled sample page into
# device data: a print job (with a PNG preview of what the device receives)
# and a fax job; then a print job on a simulated printer that runs out of
# paper and is refilled, with the status lines it reports. Output goes to
# out/ (or the folder given).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/out}
mkdir -p "$out"
"$top/scripts/deps.sh"
BUILD_DIR=$top/build "$top/scripts/build.sh"
"$top/scripts/demo-print.sh" "$top/build" "$out"
if [ -x "$top/scripts/demo-fax.sh" ] || [ -f "$top/scripts/demo-fax.sh" ]; then
  bash "$top/scripts/demo-fax.sh" "$top/build" "$out"
fi
# Second part: the status report on a simulated printer.
bash "$top/scripts/demo-status.sh" "$top/build" "$top" "$out"
