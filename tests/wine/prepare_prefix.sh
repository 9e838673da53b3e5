#!/bin/bash
# Makes a fresh Wine prefix for one test run and keeps its wineserver up
# until the cleanup fixture stops it. Wine ships a stub powershell.exe that
# prints nothing and exits 0; it is removed so that a missing PowerShell
# really is missing and the simulator (put first on WINEPATH) is the only one.
set -euo pipefail
prefix=$1
export WINEPREFIX=$prefix WINEDEBUG=-all LANG=C.UTF-8
wineserver -k 2>/dev/null || true
rm -rf "$prefix"
mkdir -p "$prefix"
setarch "$(uname -m)" -R wineboot -i >/dev/null 2>&1 || true
wineserver -w || true
find "$prefix/drive_c/windows" -iname 'powershell.exe' -delete
test -f "$prefix/system.reg"
# Keep the server running between tests: starting it per program costs seconds.
wineserver -p </dev/null >/dev/null 2>&1
echo "Wine prefix ready: $prefix"
