#!/usr/bin/env bash
# The main job: set-up, a build of the driver and the scenario runner in
# build/, then zmxsim with the arguments given (none: the built-in default
# scenario on the default loopback device).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
log="$build_dir/zmxsim-build.log"

"$root/scripts/setup.sh" test >&2
mkdir -p "$build_dir"
echo "building ZELMORIX.so and zmxsim in $build_dir ..." >&2
if ! { (cd "$root" && cmake --preset debug -B "$build_dir") &&
    cmake --build "$build_dir" --target zmxsim; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "the build failed (log: $log)" >&2
    exit 1
fi
exec "$build_dir/bin/zmxsim" "$@"
