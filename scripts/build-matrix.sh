#!/usr/bin/env bash
# Builds the tree with warnings as errors in every build type, with gcc and
# clang, with Debian's hardening flags and with -O3, and prints one line per
# build:
#
#   bash scripts/build-matrix.sh [NAME...]    # default: all of them
#
# Each build goes to MATRIX_DIR/NAME (default build-matrix) and its log next
# to it; the exit status is 1 when any build failed. Installs what is
# missing first (scripts/deps.sh, and dpkg-dev for dpkg-buildflags).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${MATRIX_DIR:-$top/build-matrix}
"$top/scripts/deps.sh"
if ! command -v dpkg-buildflags >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
fi

# name | compiler | cmake arguments
builds=(
  "gcc-Debug|gcc|-DCMAKE_BUILD_TYPE=Debug"
  "gcc-RelWithDebInfo|gcc|-DCMAKE_BUILD_TYPE=RelWithDebInfo"
  "gcc-Release|gcc|-DCMAKE_BUILD_TYPE=Release"
  "gcc-MinSizeRel|gcc|-DCMAKE_BUILD_TYPE=MinSizeRel"
  "gcc-O3|gcc|-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O3 -DCMAKE_C_FLAGS_RELEASE=-O3"
  "gcc-Release-notests|gcc|-DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF"
  "gcc-hardening|gcc|hardening"
  "gcc-hardening-O3-notests|gcc|hardening-O3 -DKV_TESTS=OFF"
  "clang-Debug|clang|-DCMAKE_BUILD_TYPE=Debug"
  "clang-RelWithDebInfo|clang|-DCMAKE_BUILD_TYPE=RelWithDebInfo"
  "clang-Release|clang|-DCMAKE_BUILD_TYPE=Release"
  "clang-MinSizeRel|clang|-DCMAKE_BUILD_TYPE=MinSizeRel"
  "clang-hardening|clang|hardening"
)

# Debian's flags as a package build gets them (debian/rules asks for
# hardening=+all), with -O2 or -O3.
hardening_env() {
  local opt=$1
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CFLAGS="$(dpkg-buildflags --get CFLAGS | sed "s/-O2/$opt/")"
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS | sed "s/-O2/$opt/")"
  CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)"
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
}

want=("$@")
failed=0
mkdir -p "$out"
for entry in "${builds[@]}"; do
  IFS='|' read -r name compiler args <<<"$entry"
  if [ ${#want[@]} -gt 0 ] && ! printf '%s\n' "${want[@]}" | grep -qx "$name"; then continue; fi
  log=$out/$name.log
  rm -rf "${out:?}/$name"
  (
    unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
    if [ "$compiler" = clang ]; then export CC=clang CXX=clang++; else export CC=gcc CXX=g++; fi
    set -- $args
    case "${1:-}" in
      hardening) shift; hardening_env -O2; set -- -DCMAKE_BUILD_TYPE=None "$@" ;;
      hardening-O3) shift; hardening_env -O3; set -- -DCMAKE_BUILD_TYPE=None "$@" ;;
    esac
    cmake -S "$top" -B "$out/$name" -DKV_WERROR=ON "$@" &&
      cmake --build "$out/$name" -j "$(nproc)"
  ) >"$log" 2>&1 && status=ok || status=FAILED
  warnings=$(grep -c -E 'warning:|error:' "$log" || true)
  printf '%-26s %-6s (%s warnings or errors; log %s)\n' "$name" "$status" "$warnings" "$log"
  [ "$status" = ok ] || failed=1
done
exit $failed
