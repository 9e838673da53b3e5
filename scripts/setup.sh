#!/bin/bash
# Installs what a command needs, when missing.
#
# Usage: scripts/setup.sh [--demo]
#
# A bare run installs what building and testing need (every phase of
# scripts/test.sh: the Windows build and Wine, clang-19 with its sanitizer and
# libFuzzer runtimes, GoogleTest, Google Benchmark, clang-format-14,
# Prometheus's promtool for the metrics file's format check, and wixl for the
# release test's MSI) and, for
# the script grammar test (CTest ScriptGrammar), the npm packages of
# tests/grammar/package.json into tests/grammar/node_modules.
# "--demo" installs only what scripts/demo.sh needs: CMake, g++ and the two
# header libraries that tolm and the Hyper-V host simulator are built with.
set -euo pipefail
demo=(cmake make g++ libfmt-dev nlohmann-json3-dev)
packages=("${demo[@]}" libgtest-dev libgmock-dev libbenchmark-dev
          g++-mingw-w64-x86-64-posix wine wine64 util-linux procps time clang-format-14
          clang-19 libclang-rt-19-dev tzdata nodejs
          prometheus wixl)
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

[ "${1:-}" = --demo ] && exit 0

# The grammar test's packages, at the versions package-lock.json pins. Kept
# when they are already there; otherwise fetched from the npm registry, and a
# registry that cannot be reached fails the set-up (the test needs them).
# nodejs brings npm where the package comes from Node's own Debian
# repository; Debian's own nodejs has it as a package of its own.
command -v npm >/dev/null 2>&1 || { echo "setup: npm is missing (install the npm package)" >&2; exit 1; }
grammar="$(cd "$(dirname "$0")/.." && pwd)/tests/grammar"
installed() {  # <package> <version>
  node -e 'process.exit(require(process.argv[1]).version === process.argv[2] ? 0 : 1)' \
    "$grammar/node_modules/$1/package.json" "$2" 2>/dev/null
}
if ! installed web-tree-sitter 0.25.10 || ! installed tree-sitter-powershell 0.25.10; then
  echo "Installing the npm packages of tests/grammar (web-tree-sitter, tree-sitter-powershell)"
  if ! (cd "$grammar" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null); then
    echo "setup: could not install the npm packages of tests/grammar (is the npm registry" \
      "reachable?); the script grammar test needs them" >&2
    exit 1
  fi
fi
