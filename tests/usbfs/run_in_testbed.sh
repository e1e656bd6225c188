#!/usr/bin/env bash
# Runs a program with the libusb backend on simulated devices that the usbfs
# test bed presents: under umockdev's preload, ZMX_USB=libusb and
# ZMX_USB_DEVICE=testbed.
#
#   tests/usbfs/run_in_testbed.sh PROGRAM [ARGUMENT...]
#
# AddressSanitizer insists on being the first library loaded, which the
# preload is not; its check of that order is turned off here.
# ThreadSanitizer cannot see GLib's own synchronisation (tsan.supp says why).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export ZMX_USB=libusb ZMX_USB_DEVICE=testbed
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/tsan.supp"
exec umockdev-wrapper "$@"
