#!/usr/bin/env bash
# The fuzz targets for a short while each: the checks' self-test, the saved
# regression inputs, then 13 s per target from the seed corpora (seven
# targets in the time six took at 15 s). Fails on
# any crash or broken check; skips when clang's libFuzzer is not there.
set -uo pipefail
# The targets play the back and side channels on descriptors 3 and 4, which
# ctest may leave open to its tests.
exec 3>&- 4>&-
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
bash "$SOURCE_DIR/scripts/fuzz.sh" "${KV_FUZZ_SECONDS:-13}" >"$out" 2>&1
rc=$?
cat "$out"
check "fuzz build, checks' self-test, regression inputs and fuzz runs without a crash" \
  test "$rc" -eq 0
for t in fuzz_filter fuzz_backchannel fuzz_snmp fuzz_plist fuzz_strings fuzz_ppd fuzz_cmdfile; do
  row=$(grep -E "^$t " "$out")
  execs=$(awk '{print $3}' <<<"$row")
  check "$t ran inputs (${execs:-none})" test "${execs:-0}" -gt 0
done

fuzzers=$FUZZ_BUILD_DIR/fuzz
# The targets that play the back and side channels hold descriptors 3 and
# 4; libFuzzer's child processes (-merge, -jobs, -fork, -minimize_crash)
# must find them free again.
for t in fuzz_filter fuzz_backchannel fuzz_snmp; do
  mkdir "$probe/merged-$t"
  # (Without libFuzzer's RSS thread, as scripts/fuzz.sh says why.)
  (cd "$probe" && "$fuzzers/$t" -rss_limit_mb=0 -malloc_limit_mb=2048 -merge=1 "$probe/merged-$t" "$SOURCE_DIR/tests/fuzz/$t" \
    >"$probe/merge-$t.log" 2>&1)
  n=$(find "$probe/merged-$t" -type f | wc -l)
  check "$t -merge=1 runs its child process and keeps seeds ($n)" test "$n" -gt 0
done

# Each input that leaves allocations behind costs fuzz_ppd a leak check:
# PPDs that repeat a keyword whose value libcups copies must not be such
# inputs.
mkdir "$probe/ppd"
for i in $(seq 1100); do
  printf '\0\0*PPD-Adobe: "4.3"\n*NickName: "a%s"\n*NickName: "b"\n' "$i" >"$probe/ppd/p$i"
done
(cd "$probe" && "$fuzzers/fuzz_ppd" -runs=0 "$probe/ppd" >"$probe/ppd.log" 2>&1)
cost=$(sed -n -E 's/^INFO: leak checks: ([0-9]+) of ([0-9]+) inputs.*/\1 \2/p' "$probe/ppd.log")
check "fuzz_ppd ran 1,100 PPDs with a repeated NickName (${cost#* } inputs)" \
  test "${cost#* }" -ge 1100
check "they cost at most a few leak checks (${cost%% *})" test "${cost%% *}" -le 5

# libFuzzer stops checking inputs for leaks one by one after a thousand
# that leave allocations behind, suppressed leaks included; fuzz_ppd checks
# them itself. 1,100 PPDs on which libcups loses memory (suppressed), then
# one (the largest, so the last) whose input loses a block of ours
# (KV_FUZZ_PLANT_LEAK): that input must fail its leak check.
mkdir "$probe/late" "$probe/late-artifacts"
for i in $(seq 1100); do
  printf '\0\0*PPD-Adobe: "4.3"\n*CustomKVDensityAdjustment True/Custom: ""\n*OpenUI *KVDensityAdjustment/T: PickOne\n*OpenUI *KVDensityAdjustment/T: Pick%s\n' \
    "$i" >"$probe/late/p$i"
done
{
  printf '\0\0*PPD-Adobe: "4.3"\n*%%KV_FUZZ_PLANT_LEAK\n*%%'
  printf 'x%.0s' $(seq 200)
  printf '\n'
} >"$probe/late/planted"
(cd "$probe/late-artifacts" && KV_FUZZ_PLANT_LEAK=1 "$fuzzers/fuzz_ppd" -runs=0 "$probe/late" \
  >"$probe/late.log" 2>&1)
rc=$?
nth=$(sed -n -E 's/.*the input leaks memory .*leak check ([0-9]+)\).*/\1/p' "$probe/late.log")
check "fuzz_ppd fails the input with a leak of ours (exit $rc, at leak check ${nth:-none})" \
  test "${nth:-0}" -gt 1000
check "its report names the planted block" grep -q 'Direct leak of 24 byte' "$probe/late.log"
check "the input it saves is the one that leaks" \
  cmp -s "$probe/late/planted" "$(find "$probe/late-artifacts" -name 'crash-*' | head -1)"
finish
