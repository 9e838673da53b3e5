#!/bin/bash
# The size of tolm.exe as shipped: stripped of symbols and debug sections.
#
# Usage: bench/exe_size.sh [tolm.exe, default build-win/tolm.exe]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$root/build-win/tolm.exe}
[ -f "$exe" ] || { echo "not found: $exe (build it with scripts/build.sh)" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
x86_64-w64-mingw32-strip -o "$out" "$exe"
bytes=$(stat -c %s "$out")
awk -v b="$bytes" 'BEGIN { printf "stripped tolm.exe: %d bytes = %.2f MiB (target 1.50 MiB)\n", b, b / 1048576 }'
