#!/usr/bin/env bash
# The target's own library: set-up, ZELMORIX.DLL (PE32 for 32-bit ARM) built
# in build/bin/ from the driver's sources, then its check: the headers,
# exports, imports, sections and size, read from the image by the emulated
# loader's parser and by pefile.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh" test
cd "$root"
cmake --preset debug -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target zelmorix_dll_check
