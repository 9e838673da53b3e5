#!/bin/bash
# Builds the Linux tree (build/) and the Windows tree (build-win/, mingw-w64,
# static tolm.exe and powershell.exe).
#
# Usage: scripts/build.sh [--linux-only | --demo]
#
#   --linux-only  only build/, every target (tests and benchmarks included)
#   --demo        only tolm and the Hyper-V host simulator in build/: what
#                 scripts/demo.sh runs, with no test or benchmark library
#                 needed (scripts/setup.sh --demo)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
mode=${1:-}
case "$mode" in
  "" | --linux-only | --demo) ;;
  *)
    echo "usage: $0 [--linux-only | --demo]" >&2
    exit 2
    ;;
esac
# ccache, when a developer has it, makes rebuilds across worktrees cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The demo's tree leaves the tests and benchmarks out of its configuration
# (their libraries may be missing); the other builds put them back.
if [ "$mode" = --demo ]; then
  parts=(-DTOLM_TESTS=OFF -DTOLM_BENCH=OFF)
  targets=(--target tolm hyperv_sim)
else
  parts=(-DTOLM_TESTS=ON -DTOLM_BENCH=ON)
  targets=()
fi
# Warnings are errors here (CI builds through this script); a plain CMake
# build leaves them warnings.
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLM_WERROR=ON \
  -DTOLM_WIN_BUILD_DIR="$root/build-win" "${parts[@]}" "${launcher[@]}" >/dev/null
cmake --build "$root/build" -j "$jobs" "${targets[@]}"
if [ -z "$mode" ]; then
  cmake -S "$root" -B "$root/build-win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTOLM_WERROR=ON "${launcher[@]}" >/dev/null
  cmake --build "$root/build-win" -j "$jobs"
fi
