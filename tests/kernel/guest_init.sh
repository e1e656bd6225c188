#!/bin/busybox sh
# The kernel leg's /init: loads the USB/IP host modules, serves the loopback
# model over USB/IP into vhci_hcd and plays scenarios with zmxsim over the
# libusb backend on the device the kernel enumerated. Its output is the
# result: zmxsim's transcripts and one line per run, then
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
    echo "zmx-kernel-test: result $failures"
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
systemd-udevd --daemon --resolve-names=never 2>/dev/null || echo "zmx-kernel-test: udevd did not start"
echo "zmx-kernel-test: up after $(cut -d' ' -f1 /proc/uptime) s of the guest's time"

rounds=1
for word in $(cat /proc/cmdline); do
    case "$word" in zmx.rounds=*) rounds="${word#zmx.rounds=}" ;; esac
done

# Waits (a bound of 10 s) until the kernel has enumerated a device 3c7d:9a42.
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

# run NAME SCENARIO [SERVER OPTION...]: a fresh device on vhci port 0 for
# one scenario; when zmxsim waits for the device to be unplugged, port 0 is
# detached, as a user pulls a cable.
run() {
    name="$1"
    scenario="$2"
    shift 2
    start=$(date +%s)
    zmxusbip --attach 0 "$@" &
    server=$!
    if ! wait_for_device; then
        echo "zmx-kernel-test: FAIL $name: the device was not enumerated"
        failures=$((failures + 1))
        kill "$server" 2>/dev/null
        wait "$server"
        return
    fi
    rm -f /tmp/stderr
    mkfifo /tmp/stderr
    (
        while IFS= read -r line; do
            echo "$line" >&2
            case "$line" in
            *"waiting for the USB device to be unplugged"*) echo 0 >"$vhci/detach" ;;
            esac
        done </tmp/stderr
    ) &
    watcher=$!
    zmxsim --usb libusb --device 3c7d:9a42 "$scenario" 2>/tmp/stderr
    status=$?
    wait "$watcher"
    # a scenario that ended with the device plugged: pull it out now
    echo 0 >"$vhci/detach" 2>/dev/null
    wait "$server"
    served=$?
    end=$(date +%s)
    if [ "$status" -eq 0 ] && [ "$served" -eq 0 ]; then
        echo "zmx-kernel-test: PASS $name ($((end - start)) s)"
    else
        echo "zmx-kernel-test: FAIL $name (zmxsim $status, zmxusbip $served)"
        failures=$((failures + 1))
    fi
}

# libusb's own checks; the last one detaches the device itself
zmxusbip --attach 0 &
server=$!
if wait_for_device && kernel_libusb_checks; then
    echo "zmx-kernel-test: PASS libusb_checks"
else
    echo "zmx-kernel-test: FAIL libusb_checks"
    failures=$((failures + 1))
fi
echo 0 >"$vhci/detach" 2>/dev/null
wait "$server"

run loopback /zmx/scenarios/loopback.zmx
run bulk_stall /zmx/scenarios/bulk_stall.zmx --fault "endpoint=0x81 stall count=1"
run not_responding /zmx/scenarios/not_responding.zmx --fault "not-responding type=0xC0 request=1"
run late_and_never /zmx/scenarios/late_and_never.zmx --fault "endpoint=0x81 never count=1" \
    --fault "endpoint=0x81 late=100 count=1"
run short_answer /zmx/scenarios/short_answer.zmx --fault "endpoint=0x81 short=2 count=1"
run vendor_sweep /zmx/scenarios/vendor_sweep.zmx
run access_and_open_rules /zmx/scenarios/access_and_open_rules.zmx
round=1
while [ "$round" -le "$rounds" ]; do
    run "removal_with_reader round $round" /zmx/scenarios/removal_with_reader.zmx
    round=$((round + 1))
done
finish
