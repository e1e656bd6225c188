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
rounds=3
. /zmx/guest_setup.sh
vhci=/sys/devices/platform/vhci_hcd.0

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

# the scenarios, zmxsim plugging and unplugging the models itself, each
# then played on the simulated bus too: the same transcript both ways
for scenario in /zmx/scenarios/*.zmx; do
    name="$(basename "$scenario" .zmx)"
    step "scenario $name" 60 played_alike.sh "$scenario"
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
