#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once on the normal
# build (the fuzz test builds its own clang build and runs each fuzz target
# for a short time) and once more under AddressSanitizer and
# UndefinedBehaviorSanitizer (everything but the three scheduler tests and the
# fuzz test, whose targets carry the sanitizers already). Both builds treat
# warnings as errors (KV_WERROR, off in any other build); the second runs
# even when the first failed, and the exit status is 1 when either did.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
export KV_WERROR=ON

status=0
BUILD_DIR=$top/build "$top/scripts/build.sh" -DKV_WERROR=ON &&
  (cd "$top/build" && ctest --output-on-failure -j "$(nproc)") || status=1

BUILD_DIR=$top/build-asan "$top/scripts/build.sh" -DKV_WERROR=ON -DKV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug &&
  (cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 ctest --output-on-failure -j "$(nproc)" -E 'cupsd_e2e|cupsd_reasons|app_cupsd|^fuzz$') || status=1
exit $status
