#!/bin/bash
# Makes the release package tolm-<version>-win64.zip (tolm.exe, README.md,
# LICENSE) from a clean clone of the current commit, so that nothing but
# committed sources goes into it, and puts it into dist/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-hardlinks "$root" "$work/src"
git -C "$work/src" checkout --quiet "$(git -C "$root" rev-parse HEAD)"
if ! git -C "$root" diff --quiet HEAD; then
  echo "release.sh: note: uncommitted changes are not in the package" >&2
fi
cmake -S "$work/src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTOLM_TESTS=OFF -DTOLM_BENCH=OFF >/dev/null
cmake --build "$work/build" --target tolm -j "${JOBS:-$(nproc)}"
mkdir -p "$root/dist"
(cd "$work/build" && cpack -B "$root/dist" >/dev/null)
rm -rf "$root/dist/_CPack_Packages"
ls -l "$root"/dist/*.zip
