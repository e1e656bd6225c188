#!/usr/bin/env bash
# The kit as an application developer uses it. Installs a build into a
# fresh prefix (cmake --install), or with --deb makes the Debian package
# (cpack), checks its dependencies and unpacks it into a scratch root
# (dpkg -x), where zmxsim from the PATH plays the default scenario. Then it
# copies the installed examples out, builds each with pkg-config and with
# CMake's find_package, nothing of the source tree on the include path,
# and runs each through the installed zmxsim --app with its device script,
# comparing its output with tests/examples/expected/.
#
#   kit-test.sh --build DIR --prefix DIR --work DIR [--deb]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
expected="$root/tests/examples/expected"

build="" prefix="" work="" deb=0
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --deb) deb=1; shift ;;
    *) echo "kit-test: unknown argument $1" >&2; exit 2 ;;
    esac
done
[[ -n "$build" && -n "$work" && ( $deb -eq 1 || -n "$prefix" ) ]] ||
    { echo "usage: kit-test.sh --build DIR --prefix DIR --work DIR [--deb]" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
start=$SECONDS

if [[ $deb -eq 1 ]]; then
    (cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) ||
        { cat "$work/cpack.log"; exit 1; }
    package=$(ls "$work"/package/zelmorix_*.deb)
    depends=$(dpkg-deb -f "$package" Depends)
    echo "kit-test: $(basename "$package"), Depends: $depends"
    # each dependency is a package this machine has, and the libraries the
    # programs load are among them
    for want in libc6 libstdc++6 libgcc-s1; do
        [[ "$depends" == *"$want"* ]] || { echo "kit-test: Depends lacks $want" >&2; exit 1; }
    done
    if pkg-config --exists libusb-1.0; then
        [[ "$depends" == *libusb-1.0-0* ]] || { echo "kit-test: Depends lacks libusb-1.0-0" >&2; exit 1; }
    fi
    for dependency in $(tr ',' '\n' <<<"$depends" | sed -E 's/^ *([^ (]+).*/\1/'); do
        dpkg-query -W -f='${db:Status-Status}' "$dependency" 2>/dev/null | grep -qx installed ||
            { echo "kit-test: dependency $dependency is not installed here" >&2; exit 1; }
    done
    dpkg -x "$package" "$work/root"
    prefix="$work/root/usr"
else
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
        { cat "$work/install.log"; exit 1; }
fi
prefix="$(cd "$prefix" && pwd)"

# nothing the programs load is missing
for elf in "$prefix"/bin/zmxsim "$prefix"/lib*/libzelmorix-*.so "$prefix"/lib/*/libzelmorix-*.so \
    "$prefix"/lib*/zelmorix/ZELMORIX.so "$prefix"/lib/*/zelmorix/ZELMORIX.so; do
    [[ -e "$elf" ]] || continue
    elf=$(readlink -f "$elf")
    if ldd "$elf" | grep -q 'not found'; then
        echo "kit-test: $elf: $(ldd "$elf" | grep 'not found')" >&2
        exit 1
    fi
done

export PATH="$prefix/bin:$PATH"
pcdir=$(dirname "$(find "$prefix" -name zelmorix-emulator.pc | head -n 1)")
export PKG_CONFIG_PATH="$pcdir"
libdir=$(pkg-config --variable=libdir zelmorix-emulator)
[[ "$(command -v zmxsim)" == "$prefix/bin/zmxsim" ]] || { echo "kit-test: zmxsim is not on the PATH" >&2; exit 1; }

# zmxsim from the PATH plays the default scenario; its man page reads
zmxsim --quiet >"$work/default.log" 2>&1 || { cat "$work/default.log"; exit 1; }
man -l "$prefix/share/man/man1/zmxsim.1" 2>/dev/null | grep -q 'zmxsim --app' ||
    { echo "kit-test: the man page does not read" >&2; exit 1; }

# the examples as installed, outside the tree
examples=$(find "$prefix/share/doc" -type d -name examples | head -n 1)
cp -r "$examples" "$work/src"
cd "$work/src"

# with pkg-config: one line of build configuration
mkdir -p "$work/pkg-config"
for example in register_rmw bulk_echo survive_removal; do
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror -pedantic -o "$work/pkg-config/$example" "$example.c" \
        $(pkg-config --cflags --libs zelmorix-emulator) -Wl,-rpath,"$libdir"
done
# with find_package
cmake -S . -B "$work/find-package" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 &&
    cmake --build "$work/find-package" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }

# the source tree is on no include path: every include folder of both
# builds lies in the prefix
# shellcheck disable=SC2046
for dir in $(pkg-config --cflags-only-I zelmorix-emulator | sed 's/-I//g') \
    $(grep -ohE '(-I|-isystem )[^ ]+' "$work/find-package/build.ninja" | sed -E 's/^(-I|-isystem )//'); do
    case "$(realpath -m "$dir")/" in
    "$prefix"/*) ;;
    *) echo "kit-test: include folder $dir is outside the installed kit" >&2; exit 1 ;;
    esac
done

head -c 100000 < <(yes 0123456789abcdef) >"$work/file.bin"
# After an unplug a poll may fail with 31 any number of times before the
# removal makes it fail with 6 (docs/application.md): a run of such lines
# reads as one.
one_failed_poll() {
    awk '$0 != "reading the register failed (error 31); polling on" || $0 != last { print } { last = $0 }' "$1"
}
failed=0
for build_kind in pkg-config find-package; do
    for example in register_rmw bulk_echo survive_removal; do
        arguments=()
        [[ $example == bulk_echo ]] && arguments=(-- "$work/file.bin")
        out="$work/$build_kind-$example.out"
        status=0
        timeout 60 zmxsim --app "$work/$build_kind/$example" "$example.zmx" "${arguments[@]}" \
            >"$out" 2>"$out.stderr" || status=$?
        if [[ $status -ne 0 ]] || ! diff -u "$expected/$example.out" <(one_failed_poll "$out"); then
            echo "kit-test: $build_kind $example: exit status $status" >&2
            cat "$out.stderr" >&2
            failed=1
        else
            echo "kit-test: $build_kind $example: as expected"
        fi
    done
done
# a step of the script that fails makes the run fail
printf 'plug loopback expect fail\n' >"$work/failing.zmx"
status=0
zmxsim --app "$work/pkg-config/register_rmw" "$work/failing.zmx" >/dev/null 2>"$work/failing.stderr" || status=$?
if [[ $status -ne 1 ]] || ! grep -q 'failing.zmx:1: step failed: expected result FALSE, got TRUE' "$work/failing.stderr"; then
    echo "kit-test: a failing device script step gave exit status $status" >&2
    cat "$work/failing.stderr" >&2
    failed=1
else
    echo "kit-test: a failing step of a device script fails the run"
fi

# the report names the stream device each plug activated: the device
# plugged during the removal is bound as ZMX2:
report="$work/pkg-config-survive_removal.out.stderr"
if ! grep -q 'survive_removal.zmx:9  plug loopback as=again; .*, bound$' "$report" ||
    ! grep -q '^zelmorix-emulator: *stream device ZMX2:' "$report"; then
    echo "kit-test: the report of survive_removal does not show the new device as ZMX2:" >&2
    cat "$report" >&2
    failed=1
else
    echo "kit-test: the report shows the device plugged during the removal as ZMX2:"
fi
# when the program returns, the script's wait is cut short and the steps
# after it do not play; on real time, where a wait not cut short would
# outlast the time-out
printf 'plug loopback\nwait 30000\nunplug\n' >"$work/long_wait.zmx"
status=0
timeout 10 zmxsim --app "$work/pkg-config/register_rmw" --scale=1 "$work/long_wait.zmx" >/dev/null 2>"$work/long_wait.stderr" || status=$?
if [[ $status -ne 0 ]] || ! grep -q 'long_wait.zmx:2  wait 30000$' "$work/long_wait.stderr" ||
    grep -q 'long_wait.zmx:3' "$work/long_wait.stderr"; then
    echo "kit-test: a wait past the program's end gave exit status $status" >&2
    cat "$work/long_wait.stderr" >&2
    failed=1
else
    echo "kit-test: the program's end cuts the script's wait short"
fi

# a wrong backend or device choice in the environment is one line and exit
# status 2, before anything plays
for setting in "ZMX_USB=usb" "ZMX_USB=libusb ZMX_USB_DEVICE=+3c7d:+9a42" "ZMX_USB=libusb ZMX_USB_DEVICE=3c7d"; do
    status=0
    # shellcheck disable=SC2086
    env $setting "$work/pkg-config/register_rmw" >/dev/null 2>"$work/setting.stderr" || status=$?
    if [[ $status -ne 2 ]] || ! grep -q '^zelmorix-emulator: ZMX_USB.* takes .*, not ' "$work/setting.stderr"; then
        echo "kit-test: $setting gave exit status $status" >&2
        cat "$work/setting.stderr" >&2
        failed=1
    fi
done
[[ $failed -ne 0 ]] || echo "kit-test: a wrong ZMX_USB or ZMX_USB_DEVICE is refused with exit status 2"

# the minimal program of the application guide, as the guide gives it,
# built with the guide's line and run without a script
guide="$prefix/share/doc/zelmorix/docs/application.md"
awk '/^## A minimal program/ { on = 1 } on && /^```c/ { code = 1; next } code && /^```/ { exit } code' \
    "$guide" >"$work/first.c"
# shellcheck disable=SC2046
cc -std=c11 -o "$work/first" "$work/first.c" $(pkg-config --cflags --libs zelmorix-emulator) \
    -Wl,-rpath,"$libdir"
if [[ "$("$work/first" 2>"$work/first.stderr")" != "register 0x0010: 0x0000 (2 bytes)" ]]; then
    echo "kit-test: the guide's minimal program did not print what the guide says" >&2
    cat "$work/first.stderr" >&2
    failed=1
else
    echo "kit-test: the guide's minimal program: as the guide says"
fi
[[ $failed -eq 0 ]] || exit 1
echo "kit-test: passed in $((SECONDS - start)) s"
