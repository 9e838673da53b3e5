#!/bin/bash
# Makes the release package from the Windows build and checks it: the zip is
# named tolm-<version>-win64.zip and holds exactly tolm.exe, README.md and
# LICENSE below one folder of the same name; tolm.exe is stripped, carries
# the application manifest, and its version resource names the product and
# shows the project's version.
#   check_release.sh <Windows build folder> <version>
set -euo pipefail
win=$1
version=$2
name=tolm-$version-win64
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

fail() {
  echo "check_release: $*" >&2
  exit 1
}

if [ ! -f "$win/CPackConfig.cmake" ]; then
  echo "check_release: no Windows build in $win; skipped" >&2
  exit 77
fi
cpack --config "$win/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; fail "cpack failed"; }
zip=$out/$name.zip
[ -f "$zip" ] || fail "no $name.zip; cpack made: $(ls "$out")"

listing=$(cd "$out" && cmake -E tar tf "$zip" | grep -v '/$' | sort)
expected=$(printf '%s\n' "$name/LICENSE" "$name/README.md" "$name/tolm.exe")
[ "$listing" = "$expected" ] || fail "zip holds:
$listing
expected:
$expected"

mkdir "$out/x"
(cd "$out/x" && cmake -E tar xf "$zip")
exe=$out/x/$name/tolm.exe

# Stripped: no symbol table and no debug sections. (Outputs are read whole:
# a reader that stops early would end this script through pipefail.)
sections=$(x86_64-w64-mingw32-objdump -h "$exe")
symbols=$(x86_64-w64-mingw32-objdump -t "$exe")
[[ $sections != *.debug* ]] || fail "tolm.exe has debug sections"
[[ $symbols == *"no symbols"* ]] || fail "tolm.exe has a symbol table"

# The version resource's strings are UTF-16: each key is followed by its value.
wide=$(strings -el "$exe")
value() { awk -v key="$1" 'found { print; exit } $0 == key { found = 1 }' <<<"$wide"; }
[ "$(value ProductName)" = "Tolmarin" ] || fail "ProductName is '$(value ProductName)'"
[ "$(value ProductVersion)" = "$version" ] || fail "ProductVersion is '$(value ProductVersion)', not $version"
[ "$(value FileVersion)" = "$version" ] || fail "FileVersion is '$(value FileVersion)', not $version"
[ -n "$(value FileDescription)" ] || fail "no FileDescription"
# The fixed part (VS_FIXEDFILEINFO, after its signature 0xFEEF04BD) holds the
# file version as major.minor in one word and patch.build in the next.
IFS=. read -r major minor patch <<<"$version"
fixed=$(od -An -tx4 -v -w4 "$exe" | awk '$1 == "feef04bd" && !at { at = NR } at && (NR == at + 2 || NR == at + 3) { printf "%s ", $1 }')
want=$(printf '%04x%04x %04x%04x ' "$major" "$minor" "$patch" 0)
[ "$fixed" = "$want" ] || fail "fixed file version words are '$fixed', expected '$want'"

# The manifest: asInvoker, long paths, Windows 8.1 and 10/11 listed.
for text in 'level="asInvoker"' '<longPathAware' '1f676c76-80e1-4239-95bb-83d0f6d0da78' \
            '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a'; do
  grep -aF -- "$text" "$exe" >/dev/null || fail "manifest lacks $text"
done

cmp -s "$out/x/$name/LICENSE" "$(dirname "$0")/../LICENSE" || fail "LICENSE differs"
echo "check_release: $name.zip is complete ($(stat -c %s "$zip") bytes; tolm.exe $(stat -c %s "$exe") bytes)"
