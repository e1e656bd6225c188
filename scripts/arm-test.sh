#!/usr/bin/env bash
# Every test built for 32-bit ARM with Debian's cross compiler, run under
# qemu-arm in user mode. Optimised, as the target's build is; no benchmarks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh" test arm
"$root/scripts/build_and_test.sh" "${BUILD_DIR:-$root/build-arm}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-arm-linux-gnueabihf.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMX_BUILD_BENCH=OFF
