#!/bin/bash
# Makes the Windows Installer package tolm-<version>-x64.msi from the release
# zip, with wixl (Debian's wixl package, from msitools), so that the MSI
# installs exactly the files the zip holds. scripts/tolm.wxs says what it
# installs and registers.
#   make_msi.sh <tolm-<version>-win64.zip> <version> <output folder>
set -euo pipefail
zip=$(realpath "$1")
version=$2
dest=$3
here=$(cd "$(dirname "$0")" && pwd)
command -v wixl >/dev/null 2>&1 || { echo "make_msi: wixl is missing (scripts/setup.sh installs it)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")
package=$work/tolm-$version-win64
for f in tolm.exe README.md LICENSE; do
  [ -f "$package/$f" ] || { echo "make_msi: $(basename "$zip") has no tolm-$version-win64/$f" >&2; exit 1; }
done
mkdir -p "$dest"
dest=$(realpath "$dest")
# -a x64 with Win64="yes" on every component: a 64-bit package that installs
# into the 64-bit Program Files and registry. wixl 0.101 finds no source
# file by an absolute path, so it runs in the package's folder.
(cd "$package" && wixl -a x64 -D Version="$version" -D PackageDir=. \
  -o "$dest/tolm-$version-x64.msi" "$here/tolm.wxs")
