#!/usr/bin/env bash
# Configures the build folder of one of CMakePresets.json's presets, builds
# everything in it and runs every test with CTest.
#
#   scripts/build_and_test.sh PRESET [CMAKE_ARGUMENT...]
#
# BUILD_DIR puts the build in another folder than the preset's; TEST_JOBS
# sets CTest's parallelism (default: the number of processors).
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 PRESET [CMAKE_ARGUMENT...]" >&2
    exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="$1"
shift
jobs="${TEST_JOBS:-$(nproc)}"

cd "$root"
if [[ -n "${BUILD_DIR:-}" ]]; then
    cmake --preset "$preset" -B "$BUILD_DIR" "$@"
    cmake --build "$BUILD_DIR"
    ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$jobs"
else
    cmake --preset "$preset" "$@"
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$jobs"
fi
