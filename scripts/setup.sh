#!/bin/bash
# Installs the Debian packages a command needs, when missing.
#
# Usage: scripts/setup.sh [--demo]
#
# A bare run installs what building and testing need (every phase of
# scripts/test.sh: the Windows build and Wine, clang-19 with its sanitizer and
# libFuzzer runtimes, GoogleTest, Google Benchmark, clang-format-14).
# "--demo" installs only what scripts/demo.sh needs: CMake, g++ and the two
# header libraries that tolm and the Hyper-V host simulator are built with.
set -euo pipefail
demo=(cmake make g++ libfmt-dev nlohmann-json3-dev)
packages=("${demo[@]}" libgtest-dev libgmock-dev libbenchmark-dev
          g++-mingw-w64-x86-64-posix wine wine64 util-linux procps time clang-format-14
          clang-19 libclang-rt-19-dev tzdata)
apt_options=()
case "${1:-}" in
  "") ;;
  --demo)
    packages=("${demo[@]}")
    # Nothing the demo builds needs a recommended package.
    apt_options=(--no-install-recommends)
    ;;
  *)
    echo "usage: $0 [--demo]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${apt_options[@]}" "${missing[@]}" >/dev/null
fi
