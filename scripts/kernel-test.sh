#!/usr/bin/env bash
# The kernel leg: boots the installed Debian kernel under qemu-system-x86_64
# from a small initramfs (busybox, the kernel's own USB/IP host modules, our
# binaries and the shared libraries they load) and runs inside, over the
# kernel's USB stack, with the device models served over USB/IP into
# vhci_hcd: libusb's own checks, every scenario (zmxsim plugging and
# unplugging through the USB/IP test bed itself), the libusb backend's
# tests, the end-to-end suites and the removal-under-load stress
# (tests/kernel/guest_init.sh says what runs).
#
#   scripts/kernel-test.sh [BUILD_DIR]        default: build
#   scripts/kernel-test.sh --route gadget [BUILD_DIR]
#   scripts/kernel-test.sh --bench [BUILD_DIR]  the peer benchmark's guest
#
# --route gadget boots the gadget modules instead (dummy_hcd, usb_f_fs) and
# serves the model with zmxgadget through FunctionFS on dummy_udc, the host
# side over dummy_hcd (tests/kernel/gadget_init.sh says what runs). --bench
# boots the USB/IP route with the peer benchmark's guest instead
# (tests/kernel/bench_init.sh).
#
# Environment: ZMX_KERNEL_ROUNDS (removal-under-load rounds, default 6),
# ZMX_KERNEL_TIMEOUT (seconds for the whole boot-to-power-off, default 300),
# ZMX_KERNEL_KVM=1 to try KVM (used only when it boots the guest; TCG
# otherwise), ZMX_KERNEL_KEEP=DIR to keep the initramfs and the console log.
# The guest's console is this script's output; the exit code is the
# guest's: 0 when every run passed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
route=usbip
case "${1:-}" in
--route)
    route="${2:?--route usbip|gadget}"
    shift 2
    ;;
--bench)
    route=bench
    shift
    ;;
esac
# what each route boots: its modules, its /init and the programs it runs
case "$route" in
usbip) module_names=(vhci-hcd) init_script=guest_init.sh binaries=(zmxsim zmxusbip kernel_libusb_checks e2e_tests stress_tests) ;;
gadget) module_names=(dummy_hcd usb_f_fs) init_script=gadget_init.sh binaries=(zmxsim zmxgadget kernel_libusb_checks) ;;
bench) module_names=(vhci-hcd) init_script=bench_init.sh binaries=(zmxusbip zmx_peer) ;;
*) echo "kernel-test: --route is usbip or gadget" >&2 && exit 2 ;;
esac
build="$(cd "${1:-$root/build}" && pwd)"
rounds="${ZMX_KERNEL_ROUNDS:-6}"
limit="${ZMX_KERNEL_TIMEOUT:-300}"

fail() {
    echo "kernel-test: $*" >&2
    exit 1
}

for tool in qemu-system-x86_64 busybox cpio ldd systemd-udevd; do
    command -v "$tool" >/dev/null || [[ -x /lib/systemd/$tool ]] ||
        fail "$tool is missing (scripts/setup.sh kernel)"
done
kernel="$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)"
[[ -n "$kernel" ]] || fail "no kernel in /boot (scripts/setup.sh kernel installs linux-image-amd64)"
[[ -r "$kernel" ]] || fail "$kernel is not readable"
version="${kernel#/boot/vmlinuz-}"
modules="/lib/modules/$version"
[[ -f "$modules/modules.dep" ]] || fail "$modules/modules.dep is missing"
for binary in "${binaries[@]}"; do
    [[ -x "$build/bin/$binary" ]] || fail "$build/bin/$binary is missing (build it first)"
done
# built only where umockdev was found; the guest says so when it is absent
if [[ $route == usbip && -x "$build/bin/libusb_backend_tests" ]]; then
    binaries+=(libusb_backend_tests)
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
image="$work/root"
mkdir -p "$image"/{bin,dev,proc,sys,tmp,run,zmx/bin,zmx/modules,zmx/scenarios}

# busybox and the programs, each with the shared libraries ldd lists (there
# is no static libudev, which libusb needs)
cp "$(command -v busybox)" "$image/bin/busybox"
copy_with_libraries() {
    local file="$1" target="$2"
    cp -L "$file" "$target"
    ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | while read -r lib; do
        [[ -e "$image$lib" ]] && continue
        mkdir -p "$image$(dirname "$lib")"
        cp -L "$lib" "$image$lib"
    done
}
udevd="$(command -v systemd-udevd || echo /lib/systemd/systemd-udevd)"
copy_with_libraries "$udevd" "$image/bin/systemd-udevd"
for file in "${binaries[@]/#/$build/bin/}" "$build"/bin/*.so; do
    copy_with_libraries "$file" "$image/zmx/bin/"
done
# the files the end-to-end suite reads where the build found them
mkdir -p "$image$root/target"
cp -r "$root/target/integration" "$image$root/target/"
# debug information is most of a debug build's size; the guest needs none
strip --strip-debug "$image"/zmx/bin/* 2>/dev/null || true

# vhci-hcd and what it depends on, in the order they load (modules.dep
# lists a module's dependencies with the most basic last)
: >"$image/zmx/modules.order"
load() {
    local path="$1" deps dep
    grep -qx "$(basename "$path")" "$image/zmx/modules.order" && return
    deps="$(awk -F': *' -v m="$path" '$1 == m { print $2 }' "$modules/modules.dep")"
    for dep in $(echo "$deps" | tr ' ' '\n' | tac); do
        load "$dep"
    done
    cp "$modules/$path" "$image/zmx/modules/"
    basename "$path" >>"$image/zmx/modules.order"
}
for name in "${module_names[@]}"; do
    path="$(awk -F: -v m="/$name.ko" 'index($1, m) == length($1) - length(m) + 1 { print $1 }' \
        "$modules/modules.dep")"
    [[ -n "$path" ]] || fail "the kernel $version has no $name module"
    load "$path"
done
case "$(cat "$image/zmx/modules/"* | head -c 4 | od -An -c | tr -d ' ')" in
*ELF*) ;;
*) fail "the modules are compressed; the initramfs wants plain .ko files" ;;
esac

cp "$root"/tests/kernel/*.zmx "$root"/tests/scenarios/*.zmx "$image/zmx/scenarios/"
cp -r "$root/tests/scenarios/devices" "$root/tests/kernel/gadget" "$image/zmx/scenarios/"
cp "$root/tests/kernel/$init_script" "$image/init"
cp "$root/tests/kernel/guest_setup.sh" "$image/zmx/guest_setup.sh"
cp "$root/tests/kernel/played_alike.sh" "$image/zmx/bin/"
chmod +x "$image/init"
(cd "$image" && find . | cpio -o -H newc --quiet) >"$work/initrd.cpio"

boot() {
    local accel="$1" seconds="$2"
    timeout --kill-after=5 "$seconds" qemu-system-x86_64 -accel "$accel" \
        -kernel "$kernel" -initrd "$work/initrd.cpio" \
        -append "console=ttyS0 quiet panic=-1 zmx.rounds=$rounds" \
        -nodefaults -display none -serial stdio -no-reboot -nic none -m 512 -smp 2 \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null
}

accel=tcg
if [[ "${ZMX_KERNEL_KVM:-0}" == 1 && -w /dev/kvm ]]; then
    # KVM only when it really runs the guest: a short boot must reach /init
    if boot kvm 20 2>/dev/null | grep -q -m1 "zmx-kernel-test:"; then
        accel=kvm
    else
        echo "kernel-test: KVM does not boot the guest here; using TCG" >&2
    fi
fi

echo "kernel-test: booting $kernel ($route route, $accel, $(du -h "$work/initrd.cpio" | cut -f1) initramfs)"
start=$(date +%s%N)
set +e
boot "$accel" "$limit" | tee "$work/console.log"
qemu=${PIPESTATUS[0]}
set -e
ms=$((($(date +%s%N) - start) / 1000000))
seconds="$((ms / 1000)).$(printf %03d $((ms % 1000)))"
if [[ -n "${ZMX_KERNEL_KEEP:-}" ]]; then
    mkdir -p "$ZMX_KERNEL_KEEP"
    cp "$work/initrd.cpio" "$work/console.log" "$ZMX_KERNEL_KEEP/"
fi
result="$(grep -a -o 'zmx-kernel-test: result [0-9]*' "$work/console.log" | tail -n 1 || true)"
echo "kernel-test: ${seconds} s boot to power-off, QEMU exit $qemu"
if [[ $qemu -eq 124 || $qemu -eq 137 ]]; then
    fail "the guest did not power off within $limit s"
fi
[[ -n "$result" ]] || fail "the guest gave no result line"
# isa-debug-exit: 1 is the guest's 0
if [[ "$result" == "zmx-kernel-test: result 0" && $qemu -eq 1 ]]; then
    echo "kernel-test: passed"
    exit 0
fi
fail "failed ($result)"
