#!/usr/bin/env bash
# Every test on the host: set-up, a Debug build in build/ and CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh" test
"$root/scripts/build_and_test.sh" "${BUILD_DIR:-$root/build}" -DCMAKE_BUILD_TYPE=Debug
