#!/bin/bash
# Fails when a tracked C++ source does not follow .clang-format. The version is
# pinned (Debian's clang-format-14, installed by scripts/setup.sh) because
# clang-format's output changes between releases.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror
