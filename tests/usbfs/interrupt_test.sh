#!/usr/bin/env bash
# zmxsim over libusb ended by SIGTERM or SIGINT while a device is plugged
# in: it says that it lets go of the devices first, and then ends as the
# signal ends a process (status 128 + the signal's number).
#   interrupt_test.sh ZMXSIM
set -u
zmxsim=$1
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'install\nplug\nopen\nwait 60000\n' >"$dir/long.zmx"
failures=0
for sig in TERM INT; do
    "$here/run_in_testbed.sh" stdbuf -oL "$zmxsim" --scale 1 "$dir/long.zmx" >"$dir/out" 2>"$dir/err" &
    pid=$!
    # the device is plugged and open when the open step's line is out
    for _ in $(seq 1 100); do
        grep -q " open " "$dir/out" 2>/dev/null && break
        sleep 0.1
    done
    # the program under the wrapper gets the signal
    target=$(pgrep -P "$pid" -f zmxsim || echo "$pid")
    kill -s "$sig" "$target"
    wait "$pid"
    status=$?
    expected=$((128 + $(kill -l "$sig")))
    if [ "$status" -ne "$expected" ] ||
        ! grep -q "zmxsim: SIG$sig: releasing the USB devices claimed" "$dir/err"; then
        echo "FAIL SIG$sig: status $status (expected $expected)"
        cat "$dir/out" "$dir/err"
        failures=$((failures + 1))
    else
        echo "ok   SIG$sig: status $status, devices released first"
    fi
done
exit "$failures"
