#!/bin/busybox sh
# The kernel leg's /init for the peer benchmark (scripts/kernel-test.sh
# --bench): loads the USB/IP host modules, serves the loopback model over
# USB/IP into vhci_hcd and runs zmx_peer on the device the kernel
# enumerated: libusb's own synchronous transfers, the driver's whole path
# over the libusb backend, and libusb again with writes cut as the driver
# cuts them, in turn, zmx.rounds times, each on a freshly attached device.
# Its output is zmx_peer's lines, then "zmx-kernel-test: result N" (N
# failed runs) and a power-off through QEMU's isa-debug-exit port.
/bin/busybox --install -s /bin
export PATH=/bin:/zmx/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
export LD_LIBRARY_PATH=/zmx/bin

failures=0
vhci=/sys/devices/platform/vhci_hcd.0
# transfers per kind and run: enough for a second or more of each on TCG
kinds="vendor_in=1000 vendor_out=1000 bulk_4KiB=300 bulk_1MiB=24"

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

# measure PATH ROUND: zmx_peer on a fresh device on vhci port 0; when the
# whole path's machine waits for the device to be unplugged at its end, port
# 0 is detached, as a user pulls a cable.
measure() {
    path="$1"
    zmxusbip --attach 0 &
    server=$!
    if ! wait_for_device; then
        echo "zmx-kernel-test: FAIL $path round $2: the device was not enumerated"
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
    zmx_peer "$path" $kinds >/tmp/lines 2>/tmp/stderr
    status=$?
    sed "s/^zmx-peer: /zmx-peer: round=$2 /" /tmp/lines
    wait "$watcher"
    echo 0 >"$vhci/detach" 2>/dev/null
    wait "$server"
    if [ "$status" -ne 0 ]; then
        echo "zmx-kernel-test: FAIL $path round $2"
        failures=$((failures + 1))
    fi
}

round=1
while [ "$round" -le "$rounds" ]; do
    for path in peer whole peer_chunked; do
        measure "$path" "$round"
    done
    round=$((round + 1))
done
finish
