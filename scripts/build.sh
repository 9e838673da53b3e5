#!/bin/bash
# Builds the Linux tree (build/) and, unless "--linux-only" is given, the
# Windows tree (build-win/, mingw-w64, static tolm.exe and powershell.exe).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
# ccache, when a developer has it, makes rebuilds across worktrees cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Warnings are errors here (CI builds through this script); a plain CMake
# build leaves them warnings.
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLM_WERROR=ON \
  -DTOLM_WIN_BUILD_DIR="$root/build-win" "${launcher[@]}" >/dev/null
cmake --build "$root/build" -j "$jobs"
if [ "${1:-}" != "--linux-only" ]; then
  cmake -S "$root" -B "$root/build-win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTOLM_WERROR=ON "${launcher[@]}" >/dev/null
  cmake --build "$root/build-win" -j "$jobs"
fi
