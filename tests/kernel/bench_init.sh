#!/bin/busybox sh
# The kernel leg's /init for the peer benchmark (scripts/kernel-test.sh
# --bench): loads the USB/IP host modules, serves the loopback model over
# USB/IP into vhci_hcd and runs zmx_peer on the device the kernel
# enumerated: libusb's own synchronous transfers, the driver's whole path
# over the libusb backend, and libusb again with writes cut as the driver
# cuts them, in turn, zmx.rounds times, each on a freshly attached device.
# Its output is zmx_peer's lines, then "zmx-kernel-test: result N" (N
# failed runs) and a power-off through QEMU's isa-debug-exit port.
rounds=1
. /zmx/guest_setup.sh
vhci=/sys/devices/platform/vhci_hcd.0
# transfers per kind and run: enough for a second or more of each on TCG
kinds="vendor_in=1000 vendor_out=1000 bulk_4KiB=300 bulk_1MiB=24"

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
