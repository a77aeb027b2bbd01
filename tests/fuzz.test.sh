#!/usr/bin/env bash
# The fuzz targets for a short while each: the checks' self-test, the saved
# regression inputs, then 15 s per target from the seed corpora. Fails on
# any crash or broken check; skips when clang's libFuzzer is not there.
set -uo pipefail
BUILD_DIR=${BUILD_DIR:-${1:-build}}
SOURCE_DIR=${SOURCE_DIR:-${2:-$(cd "$(dirname "$0")/.." && pwd)}}
. "$SOURCE_DIR/tests/checks.sh"

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
  >"$probe/p.cpp"
if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null ||
  ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "SKIP: clang with libFuzzer (-fsanitize=fuzzer) is not available"
  exit 0
fi

# A build of its own inside the test's build folder, kept between runs.
export FUZZ_BUILD_DIR=$BUILD_DIR/fuzz
mkdir -p "$FUZZ_BUILD_DIR"
out=$FUZZ_BUILD_DIR/fuzz.test.out
bash "$SOURCE_DIR/scripts/fuzz.sh" "${KV_FUZZ_SECONDS:-15}" >"$out" 2>&1
rc=$?
cat "$out"
check "fuzz build, checks' self-test, regression inputs and fuzz runs without a crash" \
  test "$rc" -eq 0
for t in fuzz_filter fuzz_backchannel fuzz_snmp fuzz_plist fuzz_strings fuzz_ppd; do
  row=$(grep -E "^$t " "$out")
  execs=$(awk '{print $3}' <<<"$row")
  check "$t ran inputs (${execs:-none})" test "${execs:-0}" -gt 0
done
finish
