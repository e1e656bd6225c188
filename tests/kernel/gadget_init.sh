#!/bin/busybox sh
# The kernel leg's /init on the gadget route: loads the gadget modules
# (dummy_hcd gives a device controller, dummy_udc.0, and the host
# controller it is cabled to), serves the loopback model with zmxgadget
# through FunctionFS and plays libusb's checks and the scenarios whose fault
# plans a gadget can make with zmxsim over the libusb backend, on the device
# the host side enumerated. Its output is the result: zmxsim's transcripts
# and one line per run, then "zmx-kernel-test: result N" (N failures) and a
# power-off through QEMU's isa-debug-exit port, whose exit code says the
# same. Not played here, as a gadget cannot make their faults:
# not_responding.zmx (a controller answers every token) and
# late_and_never.zmx (a gadget does not see the host cancel a transfer, so
# its "never" holds the endpoint until the host configures the device anew;
# gadget/late_and_never.zmx plays what it can).
rounds=1
. /zmx/guest_setup.sh

# dummy_hcd's root hub has one port; its "disable" pulls the device as a
# cable does (a pending read ends with NO_DEVICE every time)
port=/sys/bus/usb/devices/1-0:1.0/usb1-port1

# unplug: the port off, then the gadget stopped; the port back on for the
# next one
stop_gadget() {
    echo 1 >"$port/disable" 2>/dev/null
    kill -TERM "$1" 2>/dev/null
    wait "$1"
    served=$?
    wait_for_device 0 || echo "zmx-kernel-test: the device stayed after its removal"
    echo 0 >"$port/disable" 2>/dev/null
    return "$served"
}

# run NAME SCENARIO [GADGET OPTION...]: a fresh gadget for one scenario;
# when zmxsim waits for the device to be unplugged, the port is disabled.
run() {
    name="$1"
    scenario="$2"
    shift 2
    start=$(date +%s)
    zmxgadget --verbose "$@" &
    server=$!
    if ! wait_for_device 1; then
        echo "zmx-kernel-test: FAIL $name: the device was not enumerated"
        failures=$((failures + 1))
        stop_gadget "$server"
        return
    fi
    rm -f /tmp/stderr
    mkfifo /tmp/stderr
    (
        while IFS= read -r line; do
            echo "$line" >&2
            case "$line" in
            *"waiting for the USB device to be unplugged"*) echo 1 >"$port/disable" ;;
            esac
        done </tmp/stderr
    ) &
    watcher=$!
    zmxsim --usb libusb --device 3c7d:9a42 "$scenario" 2>/tmp/stderr
    status=$?
    wait "$watcher"
    stop_gadget "$server"
    served=$?
    end=$(date +%s)
    if [ "$status" -eq 0 ] && [ "$served" -eq 0 ]; then
        echo "zmx-kernel-test: PASS $name ($((end - start)) s)"
    else
        echo "zmx-kernel-test: FAIL $name (zmxsim $status, zmxgadget $served)"
        failures=$((failures + 1))
    fi
}

# libusb's own checks; the last one disables the port itself
zmxgadget &
server=$!
if wait_for_device 1 && ZMX_UNPLUG="$port/disable=1" kernel_libusb_checks; then
    echo "zmx-kernel-test: PASS libusb_checks"
else
    echo "zmx-kernel-test: FAIL libusb_checks"
    failures=$((failures + 1))
fi
stop_gadget "$server"

run loopback /zmx/scenarios/loopback.zmx
run bulk_stall /zmx/scenarios/gadget/bulk_stall.zmx --fault "endpoint=0x81 stall count=1"
run short_answer /zmx/scenarios/gadget/short_answer.zmx --fault "endpoint=0x81 short=2 count=1"
run late_and_never /zmx/scenarios/gadget/late_and_never.zmx \
    --fault "endpoint=default never type=0xC0 request=1 count=1" \
    --fault "endpoint=0x81 late=1500 count=1" --fault "endpoint=0x81 never"
run vendor_sweep /zmx/scenarios/vendor_sweep.zmx
run access_and_open_rules /zmx/scenarios/access_and_open_rules.zmx
round=1
while [ "$round" -le "$rounds" ]; do
    run "removal_with_reader round $round" /zmx/scenarios/removal_with_reader.zmx
    round=$((round + 1))
done
finish
