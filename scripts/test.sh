#!/bin/bash
# Sets up a fresh machine, builds both trees and runs every test: unit,
# black-box (real binary + simulated Hyper-V host) and Windows (tolm.exe
# under Wine). Ends with CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$root/build"
# Most black-box and Wine tests spend their time waiting on the product's own
# fixed waits (10 s export tick, 5 s pause after a start), so they overlap well.
ctest --output-on-failure -j "${CTEST_JOBS:-4}" "$@"
