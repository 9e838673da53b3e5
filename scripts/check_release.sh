#!/bin/bash
# Makes the release package from the Windows build and checks it: the zip is
# named tolm-<version>-win64.zip and holds exactly tolm.exe, README.md and
# LICENSE below one folder of the same name; tolm.exe is stripped, carries
# the application manifest, and its version resource names the product and
# shows the project's version.
#
# Then the MSI made from that zip (scripts/make_msi.sh), tried with Wine's
# msiexec in a Wine prefix of its own: the install puts the three files into
# Program Files\Tolmarin, registers the service as -s install does (its
# registry key and event source) and starts it; a major upgrade to the next
# version keeps the service and the files tolm wrote (jobs.cfg, the log, a
# backup); the uninstall removes the service, its event source and the
# installed files, and keeps those files.
#   check_release.sh <Windows build folder> <version>
set -euo pipefail
win=$1
version=$2
name=tolm-$version-win64
out=$(mktemp -d)
cleanup() {
  if [ -d "$out/prefix" ]; then WINEPREFIX=$out/prefix wineserver -k 2>/dev/null || true; fi
  rm -rf "$out"
}
trap cleanup EXIT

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

# --- The MSI -----------------------------------------------------------------
msi_name=tolm-$version-x64.msi
"$(dirname "$0")/make_msi.sh" "$zip" "$version" "$out/msi" >"$out/wixl.log" 2>&1 ||
  { cat "$out/wixl.log" >&2; fail "make_msi.sh failed"; }
[ -f "$out/msi/$msi_name" ] || fail "no $msi_name"
# The next version, for the upgrade: the same files under version x.y.(z+1).
next=$major.$minor.$((patch + 1))
wxs=$(realpath "$(dirname "$0")/tolm.wxs")
(cd "$out/x/$name" && wixl -a x64 -D Version="$next" -D PackageDir=. \
  -o "$out/msi/tolm-$next-x64.msi" "$wxs") >>"$out/wixl.log" 2>&1 ||
  { cat "$out/wixl.log" >&2; fail "wixl failed"; }

export WINEPREFIX=$out/prefix WINEDEBUG=-all LANG=C.UTF-8
# Address-space randomisation off: under load Wine otherwise now and then
# fails to start a program.
wine_() { setarch "$(uname -m)" -R wine "$@"; }
setarch "$(uname -m)" -R wineboot -i >/dev/null 2>&1 || true
wineserver -w || true
[ -f "$WINEPREFIX/system.reg" ] || fail "cannot make a Wine prefix"
wineserver -p </dev/null >/dev/null 2>&1  # kept up between the programs below
folder=$WINEPREFIX/drive_c/Program\ Files/Tolmarin
service_key='HKLM\System\CurrentControlSet\Services\TOLMService'
source_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\TOLMService'
reg_query() { wine_ reg query "$1" 2>/dev/null | tr -d '\r'; }
# "<name> <type> <value>" of one value of a registry key, blanks squeezed.
reg_value() { awk -v n="$2" '$1 == n { $1 = $1; print; exit }' <<<"$(reg_query "$1")"; }
msiexec_() {  # <action> <msi name>
  (cd "$out/msi" && wine_ msiexec "$1" "$2" /qn /l*v "$out/msiexec$1.log") ||
    { tr -d '\r' <"$out/msiexec$1.log" | tail -40 >&2; fail "msiexec $1 $2 failed"; }
}
service_state() { wine_ sc query TOLMService 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'; }
wait_running() {
  for _ in $(seq 1 120); do
    [ "$(service_state)" = RUNNING ] && return 0
    sleep 0.5
  done
  fail "the service is not running after $1 (state: '$(service_state)')"
}
products() { wine_ reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
  tr -d '\r' | awk '$1 == "DisplayName" && $3 == "Tolmarin" { n++ } END { print n + 0 }'; }
expect_value() {  # <key> <name> <expected "name type value">
  local got
  got=$(reg_value "$1" "$2")
  [ "$got" = "$3" ] || fail "$1: '$got', expected '$3'"
}

msiexec_ /i "$msi_name"
for f in tolm.exe README.md LICENSE; do
  cmp -s "$folder/$f" "$out/x/$name/$f" || fail "the MSI did not install $f as the zip holds it"
done
expect_value "$service_key" DisplayName "DisplayName REG_SZ Tolmarin"
expect_value "$service_key" Description "Description REG_SZ Backup agent for Hyper-V VMs"
expect_value "$service_key" Start "Start REG_DWORD 0x2"
expect_value "$service_key" Type "Type REG_DWORD 0x10"
expect_value "$service_key" ObjectName "ObjectName REG_SZ LocalSystem"
image=$(reg_value "$service_key" ImagePath)
[[ $image == *'C:\Program Files\Tolmarin\tolm.exe'* ]] || fail "ImagePath is '$image'"
expect_value "$source_key" EventMessageFile \
  'EventMessageFile REG_EXPAND_SZ %SystemRoot%\System32\EventCreate.exe'
expect_value "$source_key" TypesSupported "TypesSupported REG_DWORD 0x7"
wait_running "the install"
# The recovery actions, which the MSI cannot register: the started service
# registers them (as -s install does): reset after a day (86400 s), two
# restarts (type 1) after 60000 ms each, little-endian 32-bit words; and a
# start-up that stops with its own exit code counts as a failure.
expect_value "$service_key" FailureActions \
  "FailureActions REG_BINARY 80510100000000000000000002000000140000000100000060EA00000100000060EA0000"
expect_value "$service_key" FailureActionsOnNonCrashFailures \
  "FailureActionsOnNonCrashFailures REG_DWORD 0x1"
[ "$(products)" = 1 ] || fail "$(products) products named Tolmarin are registered after the install"

# What tolm writes beside its executable is not the installer's.
printf '{"config": {"backupFolder": ""}, "jobs": []}\n' >"$folder/jobs.cfg"
mkdir -p "$folder/backup/hyperv/VM1_20250101_020000"
echo export >"$folder/backup/hyperv/VM1_20250101_020000/disk.vhdx"
cp "$folder/jobs.cfg" "$out/jobs.cfg.before"
[ -f "$folder/logs/tolm.log" ] || fail "the started service wrote no log"

msiexec_ /i "tolm-$next-x64.msi"
wait_running "the upgrade"
[ "$(products)" = 1 ] || fail "$(products) products named Tolmarin are registered after the upgrade"
cmp -s "$folder/tolm.exe" "$out/x/$name/tolm.exe" || fail "the upgrade left no tolm.exe"
cmp -s "$folder/jobs.cfg" "$out/jobs.cfg.before" || fail "the upgrade changed jobs.cfg"
[ -f "$folder/backup/hyperv/VM1_20250101_020000/disk.vhdx" ] || fail "the upgrade removed a backup"
grep -q "=== SERVICE STOPPED ===" "$folder/logs/tolm.log" || fail "the upgrade did not stop the service"

msiexec_ /x "tolm-$next-x64.msi"
reg_query "$service_key" | grep -q . && fail "the service is still registered after the uninstall"
reg_query "$source_key" | grep -q . && fail "the event source is still registered after the uninstall"
[ "$(products)" = 0 ] || fail "a product named Tolmarin is still registered after the uninstall"
for f in tolm.exe README.md LICENSE; do
  [ ! -e "$folder/$f" ] || fail "the uninstall left $f"
done
cmp -s "$folder/jobs.cfg" "$out/jobs.cfg.before" || fail "the uninstall did not keep jobs.cfg"
[ -f "$folder/logs/tolm.log" ] || fail "the uninstall did not keep the log"
[ -f "$folder/backup/hyperv/VM1_20250101_020000/disk.vhdx" ] || fail "the uninstall removed a backup"
echo "check_release: $msi_name installs, upgrades to $next and uninstalls under Wine" \
  "($(stat -c %s "$out/msi/$msi_name") bytes)"
