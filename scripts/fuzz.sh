#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Builds the libFuzzer targets (clang, -DKV_FUZZ=ON) into FUZZ_BUILD_DIR
# (default build-fuzz), checks the checks (devcheck_selftest), replays the
# saved regression inputs, then runs each target for SECONDS (default 600)
# on a working corpus that starts from tests/fuzz/TARGET and grows in the
# build folder (with tests/fuzz/TARGET.dict when there is one). A crash or broken check stops a target's run; its input is
# kept in FUZZ_BUILD_DIR/artifacts and the run goes on with the time left.
# Prints a table of executions, coverage (cov, ft) and crashes per target;
# the exit status is 1 when anything crashed or failed, or when libFuzzer
# stopped checking each input for leaks (the target leaves allocations
# behind). FUZZ_FORK=N runs N fuzzing processes per target (-fork=N);
# KV_WERROR=ON builds them with warnings as errors (the test command does).
# FUZZ_APP=ON builds with the printer application and adds its target
# (fuzz_appmessages; needs PAPPL).
set -uo pipefail
# The targets play the back and side channels on descriptors 3 and 4:
# whatever started us (ctest, a job server) may have left them open.
exec 3>&- 4>&-
top=$(cd "$(dirname "$0")/.." && pwd)
# Readable reports where llvm-symbolizer is installed but not on PATH (the
# llvm-14 package keeps it in its own folder).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && ! command -v llvm-symbolizer >/dev/null; then
  for s in /usr/lib/llvm-*/bin/llvm-symbolizer; do
    [ -x "$s" ] && export ASAN_SYMBOLIZER_PATH=$s
  done
fi
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${1:-600}
[ $# -gt 0 ] && shift
all=(fuzz_filter fuzz_backchannel fuzz_snmp fuzz_plist fuzz_strings fuzz_ppd fuzz_cmdfile)
app=${FUZZ_APP:-OFF}
[ "$app" = ON ] && all+=(fuzz_appmessages)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

mkdir -p "$build"
if ! grep -qs '^KV_FUZZ:BOOL=ON' "$build/CMakeCache.txt" ||
  ! grep -qs "^KV_APP:BOOL=$app\$" "$build/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DKV_FUZZ=ON -DKV_APP="$app" -DKV_TESTS=OFF \
    -DKV_WERROR="${KV_WERROR:-OFF}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/fuzz-configure.log" 2>&1 ||
    { cat "$build/fuzz-configure.log"; exit 1; }
fi
cmake --build "$build" --target kv_fuzzers -j "$(nproc)" >"$build/fuzz-build.log" 2>&1 ||
  { tail -40 "$build/fuzz-build.log"; exit 1; }

status=0
if ! "$build/fuzz/devcheck_selftest" >"$build/devcheck_selftest.log" 2>&1; then
  grep FAIL "$build/devcheck_selftest.log"
  echo "devcheck_selftest: the output checks miss faults"
  status=1
fi

# libFuzzer watches the RSS from a thread of its own, whose state only that
# thread's stack holds: a job that fuzz_filter forks (its cancels) checks
# itself for leaks without the thread, and clang 19's libFuzzer has that
# state on the heap, so every such job reported it as a leak. The watch is
# off; the allocation limit stays, and LeakSanitizer checks each input.
memory=(-rss_limit_mb=0 -malloc_limit_mb=2048)

# Inputs that once crashed or broke a check, kept after their fix. They
# replay without symbols, as on a machine without llvm-symbolizer, where
# only what matches by library or address holds; a failure replays again
# with symbols for the log.
for t in "${targets[@]}"; do
  dir=$top/tests/fuzz/regressions/$t
  [ -d "$dir" ] || continue
  inputs=$(find "$dir" -type f ! -name "*.txt" | sort)
  # shellcheck disable=SC2086
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}symbolize=0 "$build/fuzz/$t" "${memory[@]}" $inputs \
    >"$build/$t.replay.log" 2>&1; then
    # shellcheck disable=SC2086
    "$build/fuzz/$t" "${memory[@]}" $inputs >"$build/$t.replay.log" 2>&1
    tail -30 "$build/$t.replay.log"
    echo "$t: a regression input fails again"
    status=1
  fi
done

mkdir -p "$build/artifacts"
rows=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  mkdir -p "$corpus"
  cp -n "$top/tests/fuzz/$t"/* "$corpus/" 2>/dev/null
  log=$build/$t.log
  : >"$log"
  left=$seconds execs=0 crashes=0 runs=0
  start=$(date +%s)
  while [ "$left" -gt 0 ] && [ "$runs" -lt 20 ]; do
    runs=$((runs + 1))
    dict=()
    [ -f "$top/tests/fuzz/$t.dict" ] && dict=(-dict="$top/tests/fuzz/$t.dict")
    fork=()
    [ "${FUZZ_FORK:-1}" -gt 1 ] && fork=(-fork="$FUZZ_FORK")
    (cd "$build/artifacts" && "$build/fuzz/$t" "${dict[@]}" "${fork[@]}" -max_total_time="$left" -timeout=20 \
      "${memory[@]}" -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$corpus") >"$log.run" 2>&1
    rc=$?
    cat "$log.run" >>"$log"
    # Final stats are missing after a crash: the last status line counts then.
    n=$(grep -a 'stat::number_of_executed_units' "$log.run" | tail -1 | awk '{print $2}')
    [ -n "$n" ] || n=$(grep -a -E '^#[0-9]+' "$log.run" | tail -1 | sed -E 's/^#([0-9]+).*/\1/')
    execs=$((execs + ${n:-0}))
    [ "$rc" -ne 0 ] && crashes=$((crashes + 1))
    left=$((seconds - ($(date +%s) - start)))
    [ "$rc" -eq 0 ] && break
  done
  last=$(grep -a -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  cov=$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<<"$last")
  ft=$(sed -E 's/.*ft: ([0-9]+).*/\1/' <<<"$last")
  rows+=("$t $((seconds - left)) $execs ${cov:--} ${ft:--} $crashes")
  if grep -aq 'libFuzzer disabled leak detection' "$log"; then
    echo "$t: libFuzzer stopped checking each input for leaks (allocations left behind)"
    status=1
  fi
  if [ "$crashes" -gt 0 ]; then
    status=1
    grep -a -E 'CHECK FAILED|ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error|Test unit written' "$log" | head -20
  fi
done

printf '\n%-18s %8s %12s %7s %7s %8s\n' target seconds executions cov ft crashes
for r in "${rows[@]}"; do
  # shellcheck disable=SC2086
  printf '%-18s %8s %12s %7s %7s %8s\n' $r
done
[ "$status" -eq 0 ] || echo "artifacts: $build/artifacts"
exit "$status"
