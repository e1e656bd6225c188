#!/usr/bin/env bash
# Every test on the host: set-up, a Debug build in build/ (preset debug) and CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh" test
"$root/scripts/build_and_test.sh" debug
