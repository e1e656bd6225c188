#!/usr/bin/env bash
# Installs the Debian packages a build needs, only those that are missing.
#
#   scripts/setup.sh [GROUP...]     GROUP: test (default), arm, sanitize, coverage, kernel, bench, all
#
# bench (make bench) is not part of all: CI builds and smoke-tests the
# benchmarks with the test group and never draws the plot.
#
# As root it runs apt-get itself (non-interactive). As any other user it
# prints the apt-get command to run and fails.
set -euo pipefail

packages_of() {
    case "$1" in
    test) echo make cmake ninja-build pkg-config g++ clang clang-format lld llvm python3-pefile googletest libgtest-dev libgmock-dev libbenchmark-dev tshark libusb-1.0-0-dev umockdev libumockdev-dev dpkg-dev man-db ;;
    arm) echo g++-arm-linux-gnueabihf libc6-dev-armhf-cross qemu-user ;;
    sanitize) echo clang libclang-rt-14-dev ;;
    coverage) echo clang libclang-rt-14-dev llvm ;;
    kernel) echo qemu-system-x86 linux-image-amd64 busybox-static udev kmod cpio ;;
    bench) echo make cmake ninja-build pkg-config g++ googletest libgtest-dev libgmock-dev libbenchmark-dev python3-matplotlib valgrind strace libusb-1.0-0-dev umockdev libumockdev-dev ;;
    all) for group in test arm sanitize coverage kernel; do packages_of "$group"; done ;;
    *)
        echo "setup.sh: unknown group '$1' (test, arm, sanitize, coverage, kernel, bench, all)" >&2
        exit 2
        ;;
    esac
}

installed() {
    [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" == installed ]]
}

groups=("$@")
[[ ${#groups[@]} -gt 0 ]] || groups=(test)

wanted=()
for group in "${groups[@]}"; do
    for package in $(packages_of "$group"); do
        [[ " ${wanted[*]-} " == *" $package "* ]] || wanted+=("$package")
    done
done

missing=()
for package in "${wanted[@]}"; do
    installed "$package" || missing+=("$package")
done

if [[ ${#missing[@]} -eq 0 ]]; then
    echo "setup: all packages present (${groups[*]})"
    exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}" </dev/null

for package in "${missing[@]}"; do
    if ! installed "$package"; then
        echo "setup: $package is still not installed" >&2
        exit 1
    fi
done
