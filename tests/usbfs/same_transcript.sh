#!/usr/bin/env bash
# Plays a scenario with zmxsim on the simulated bus and again over libusb on
# the usbfs test bed; both must pass and print the same transcript apart from
# times and the addresses in debug lines.
#
#   tests/usbfs/same_transcript.sh ZMXSIM SCENARIO [ZMXSIM_OPTION...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
zmxsim="$1"
scenario="$2"
shift 2
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

normalise() {
    sed -E -e 's/^\[ *[0-9.]+ ms\]//' -e 's/[0-9]+(\.[0-9]+)? ms/N ms/g' \
        -e 's/0x[0-9a-f]+ VID/ADDRESS VID/' "$1"
}

status=0
"$zmxsim" --usb sim "$@" "$scenario" >"$out/sim.txt" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
    cat "$out/sim.txt"
    echo "same_transcript: the scenario fails on the simulated bus (exit $status)" >&2
    exit 1
fi
"$here/run_in_testbed.sh" "$zmxsim" --usb libusb --device testbed "$@" "$scenario" \
    >"$out/libusb.txt" 2>&1 || status=$?
cat "$out/libusb.txt"
if [[ $status -ne 0 ]]; then
    echo "same_transcript: the scenario fails over libusb (exit $status)" >&2
    exit 1
fi
if ! diff -u <(normalise "$out/sim.txt") <(normalise "$out/libusb.txt"); then
    echo "same_transcript: the transcripts differ (- simulated bus, + libusb)" >&2
    exit 1
fi
echo "same_transcript: the same transcript over both backends"
