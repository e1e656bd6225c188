#!/usr/bin/env bash
# Every test built for 32-bit ARM with Debian's cross compiler, run under
# qemu-arm in user mode. Optimised, as the target's build is; no benchmarks
# (preset arm, in build-arm/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh" test arm
"$root/scripts/build_and_test.sh" arm
