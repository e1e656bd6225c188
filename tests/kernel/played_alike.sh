#!/bin/sh
# played_alike.sh SCENARIO: plays the scenario with zmxsim over the kernel's
# USB stack (the models on the USB/IP test bed), then on the simulated bus;
# both must pass and print the same transcript apart from times and the
# address in the driver's debug line, as tests/usbfs/same_transcript.sh
# checks for the usbfs test bed, and apart from the clock the first line
# names (the bus plays on virtual time, a real stack on real time). The
# kernel's transcript is the output; a difference is shown as a diff
# (- simulated bus, + kernel).
scenario="$1"
kernel=/tmp/played_alike.kernel
bus=/tmp/played_alike.bus
normalise() {
    sed -E -e '1s/, (virtual time|real time at scale [0-9.]+)$/, CLOCK/' \
        -e 's/^\[ *[0-9.]+ ms\]//' -e 's/[0-9]+(\.[0-9]+)? ms/N ms/g' \
        -e 's/0x[0-9a-f]+ VID/ADDRESS VID/' "$1"
}
zmxsim --usb libusb --device usbip "$scenario" >"$kernel" 2>&1
status=$?
cat "$kernel"
if [ "$status" -ne 0 ]; then
    echo "played_alike: the scenario fails over the kernel (exit $status)"
    exit 1
fi
if ! zmxsim --usb sim "$scenario" >"$bus" 2>&1; then
    cat "$bus"
    echo "played_alike: the scenario fails on the simulated bus"
    exit 1
fi
normalise "$bus" >"$bus.n"
normalise "$kernel" >"$kernel.n"
if ! diff -u "$bus.n" "$kernel.n"; then
    echo "played_alike: the transcripts differ (- simulated bus, + kernel)"
    exit 1
fi
echo "played_alike: the same transcript as on the simulated bus"
