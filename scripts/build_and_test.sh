#!/usr/bin/env bash
# Configures a build folder with CMake and Ninja, builds everything in it and
# runs every test with CTest.
#
#   scripts/build_and_test.sh BUILD_DIR [CMAKE_ARGUMENT...]
#
# TEST_JOBS sets CTest's parallelism (default: the number of processors).
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 BUILD_DIR [CMAKE_ARGUMENT...]" >&2
    exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$1"
shift

cmake -S "$root" -B "$build_dir" -G Ninja "$@"
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "${TEST_JOBS:-$(nproc)}"
