#!/usr/bin/env bash
# The main job on the target's shape: set-up, zmxsim and the emulated
# platform built for 32-bit ARM in build-arm/ (preset arm) beside
# ZELMORIX.DLL, the PE image that ships, then zmxsim under qemu-arm with the
# arguments given (none: the built-in default scenario). The emulated loader
# maps the PE image and the scenario runs its code.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-arm}"
log="$build_dir/zmxsim-build.log"

"$root/scripts/setup.sh" test arm >&2
mkdir -p "$build_dir"
echo "building zmxsim for 32-bit ARM and ZELMORIX.DLL in $build_dir ..." >&2
if ! { (cd "$root" && cmake --preset arm -B "$build_dir") &&
    cmake --build "$build_dir" --target zmxsim zelmorix_dll; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "the build failed (log: $log)" >&2
    exit 1
fi
echo "playing under qemu-arm against $build_dir/bin/ZELMORIX.DLL" >&2
exec qemu-arm -L /usr/arm-linux-gnueabihf "$build_dir/bin/zmxsim" "$@"
