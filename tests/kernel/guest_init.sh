#!/bin/busybox sh
# The kernel leg's /init: loads the USB/IP host modules and runs, over the
# kernel's USB stack, libusb's own checks on a device zmxusbip attached,
# then with the device models on the USB/IP test bed (zmxsim and the test
# programs plug and unplug them through vhci_hcd themselves, --device
# usbip): every scenario, the libusb backend's tests, the end-to-end suites
# and rounds of the removal-under-load stress. Its output is the result:
# the ordinary zmxsim and gtest output and one line per run, then
# "zmx-kernel-test: result N" (N failures) and a power-off through QEMU's
# isa-debug-exit port, whose exit code says the same.
/bin/busybox --install -s /bin
export PATH=/bin:/zmx/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
export LD_LIBRARY_PATH=/zmx/bin GTEST_COLOR=no

failures=0
vhci=/sys/devices/platform/vhci_hcd.0

finish() {
    echo "zmx-kernel-test: result $failures after $(cut -d' ' -f1 /proc/uptime) s of the guest's time"
    # isa-debug-exit: QEMU exits with (value << 1) | 1
    if [ "$failures" -eq 0 ]; then value='\000'; else value='\001'; fi
    printf "$value" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
    poweroff -f
}

for module in $(cat /zmx/modules.order); do
    if ! insmod "/zmx/modules/$module"; then
        echo "zmx-kernel-test: cannot load $module"
        failures=1
        finish
    fi
done
# libusb hears of arrivals and removals from udevd
systemd-udevd --daemon --resolve-names=never 2>/dev/null || echo "zmx-kernel-test: udevd did not start"
echo "zmx-kernel-test: up after $(cut -d' ' -f1 /proc/uptime) s of the guest's time"

rounds=3
for word in $(cat /proc/cmdline); do
    case "$word" in zmx.rounds=*) rounds="${word#zmx.rounds=}" ;; esac
done

now() { cut -d' ' -f1 /proc/uptime; }

# step NAME SECONDS COMMAND...: one run under a time-out of its own, so that
# a hang fails that run and the rest still runs.
step() {
    name="$1"
    limit="$2"
    shift 2
    start=$(now)
    timeout -s KILL "$limit" "$@"
    status=$?
    took=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
    if [ "$status" -eq 0 ]; then
        echo "zmx-kernel-test: PASS $name ($took s)"
    else
        [ "$status" -eq 137 ] && echo "zmx-kernel-test: $name did not end within $limit s"
        echo "zmx-kernel-test: FAIL $name (exit $status, $took s)"
        failures=$((failures + 1))
    fi
}

# Waits (a bound of 10 s) until the kernel has enumerated and configured a
# device 3c7d:9a42.
wait_for_device() {
    tries=0
    while [ "$tries" -lt 100 ]; do
        for d in /sys/bus/usb/devices/*; do
            if [ "$(cat "$d/idVendor" 2>/dev/null)" = 3c7d ] && [ -e "$d/bConfigurationValue" ] &&
                [ -n "$(cat "$d/bConfigurationValue")" ]; then
                return 0
            fi
        done
        sleep 0.1
        tries=$((tries + 1))
    done
    return 1
}

# libusb's own checks on a device zmxusbip serves on vhci port 0; the last
# check detaches it
zmxusbip --attach 0 &
server=$!
if wait_for_device; then
    step libusb_checks 60 kernel_libusb_checks
else
    echo "zmx-kernel-test: FAIL libusb_checks: the device was not enumerated"
    failures=$((failures + 1))
fi
echo 0 >"$vhci/detach" 2>/dev/null
wait "$server"

# the scenarios, zmxsim plugging and unplugging the models itself
for scenario in /zmx/scenarios/*.zmx; do
    name="$(basename "$scenario" .zmx)"
    step "scenario $name" 60 zmxsim --usb libusb --device usbip "$scenario"
done

# the test programs on the USB/IP test bed (sim::MachineOptions' defaults)
export ZMX_USB=libusb ZMX_USB_DEVICE=usbip
if command -v libusb_backend_tests >/dev/null; then
    # all but the tests of umockdev's own test bed (its addresses, the hubs,
    # keyboards and kernel drivers it stands in for), which need its preload
    step libusb_backend_tests 90 libusb_backend_tests \
        --gtest_filter=-*UsbfsTestbedAddresses.*:*LibusbRealBusTest.*:*LibusbRefusalTest.*
else
    echo "zmx-kernel-test: libusb_backend_tests left out (built only where umockdev is found)"
fi
step e2e_tests 120 e2e_tests
export ZMX_STRESS_ROUNDS=$rounds
# a round takes 2 to 4 s here; its time-out grows with the rounds asked for
step "removal under load ($rounds rounds)" $((60 + rounds * 10)) \
    stress_tests --gtest_filter='RemovalUnderLoadRealTimeTest.*'
finish
