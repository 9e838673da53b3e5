#!/bin/bash
# Installs what building and testing need, when missing: Debian packages, and
# for the script grammar test (CTest ScriptGrammar) the npm packages of
# tests/grammar/package.json into tests/grammar/node_modules.
set -euo pipefail
packages=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libfmt-dev
          g++-mingw-w64-x86-64-posix wine wine64 util-linux procps time clang-format-14
          clang-19 libclang-rt-19-dev tzdata nodejs)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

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
