#!/usr/bin/env bash
# Builds build/ (preset debug) and installs the kit into PREFIX
# (default /usr/local): the emulator library, the application header, zmxsim,
# zmxpe, ZELMORIX.so and ZELMORIX.DLL, the pkg-config file, the CMake
# package, the docs and zmxsim's man page. With --package, makes the Debian
# package build/zelmorix_VERSION_ARCH.deb instead.
#
#   install.sh [PREFIX | --package]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"

"$root/scripts/setup.sh" test >&2
(cd "$root" && cmake --preset debug >/dev/null)
cmake --build "$build"
if [[ "${1:-}" == --package ]]; then
    (cd "$build" && cpack -G DEB)
else
    cmake --install "$build" --prefix "${1:-/usr/local}"
fi
