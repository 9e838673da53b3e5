#!/bin/bash
# Makes the release packages from a clean clone of the current commit, so
# that nothing but committed sources goes into them, and puts them into
# dist/: tolm-<version>-win64.zip (tolm.exe, README.md, LICENSE) and the
# Windows Installer package tolm-<version>-x64.msi made from it
# (scripts/make_msi.sh, with wixl).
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
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$work/build/CPackConfig.cmake")
"$root/scripts/make_msi.sh" "$root/dist/tolm-$version-win64.zip" "$version" "$root/dist"
ls -l "$root/dist/tolm-$version-win64.zip" "$root/dist/tolm-$version-x64.msi"
