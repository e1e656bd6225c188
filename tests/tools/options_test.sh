#!/usr/bin/env bash
# zmxsim's command line: each row runs zmxsim with some arguments (and some
# standard input) and checks the exit status and a text of the output.
# Usage: options_test.sh ZMXSIM SCENARIO_FOLDER [EMULATOR...]
set -u
zmxsim=$1
scenarios=$2
shift 2
run=("$@" "$zmxsim")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

# row STATUS TEXT STDIN ARGUMENT...
row() {
    local status=$1 text=$2 input=$3 output got
    shift 3
    output=$(printf '%b' "$input" | "${run[@]}" "$@" 2>&1)
    got=$?
    if [ "$got" -ne "$status" ] || ! grep -qF -- "$text" <<<"$output"; then
        echo "FAIL zmxsim $*: expected status $status and '$text', got status $got:"
        head -c 2000 <<<"$output"
        echo
        failures=$((failures + 1))
    else
        echo "ok   zmxsim $* -> $status, '$text'"
    fi
}

printf 'install\nplug loopback\n' >"$dir/two.zmx"
row 0 "two.zmx: 2 steps, no errors" "" --check "$dir/two.zmx"
row 0 "(standard input): 2 steps, no errors" 'install\nplug loopback\n' --check -
row 0 "2 steps, 0 expectations met, 0 failed" 'install\nplug loopback\n' --scale=0.01 -
row 0 "2 steps, 0 expectations met, 0 failed" "" --scale 0.01 "$dir/two.zmx"
row 0 "zmxsim 1" "" --version
# --hexdump shows every byte received, also those a read compared with what was written
row 0 "0020  d7 d7 e9 f1 f7 de 60 56" 'install\nplug\nopen\nwrite generate=40\nread length=40 compare=written\n' \
    --hexdump -
row 0 "repeat VAR in A..B" "" --help
row 0 "vendor-in request=N" "" --help
row 2 "--capture needs a value" "" --capture
row 2 "--junit needs a value" "" --junit
row 2 "unknown option --speed" "" --speed
row 2 "--scale takes a number from 0.0001 to 1000 (real ms per emulated ms), not 'inf'" "" --scale inf
row 2 "--scale takes a number from 0.0001 to 1000 (real ms per emulated ms), not 'nan'" "" --scale=nan
row 2 "--scale takes a number from 0.0001 to 1000 (real ms per emulated ms), not '0'" "" --scale=0
row 2 "--scale takes a number from 0.0001 to 1000 (real ms per emulated ms), not '-1'" "" --scale=-1
# a scale the clock cannot represent is refused, not played with every wait ending at once
row 2 "--scale takes a number from 0.0001 to 1000 (real ms per emulated ms), not '1e12'" "" --scale=1e12
row 2 "--scale takes a number from 0.0001 to 1000 (real ms per emulated ms), not '1e-9'" "" --scale=1e-9
row 2 "--scale takes a number from 0.0001 to 1000 (real ms per emulated ms), not '1000.5'" "" --scale=1000.5
row 0 "controller 1" "" --verbose --scale 0.01 --controllers=2 "$scenarios/two_devices.zmx"
row 2 "--controllers takes a number from 1 to 16, not '0'" "" --controllers=0
row 2 "--controllers takes a number from 1 to 16, not '17'" "" --controllers 17
row 2 "--controllers takes a number from 1 to 16, not '+2'" "" --controllers=+2
row 2 "--controllers above 1 is for the simulated bus" "" --usb=libusb --controllers=2 "$dir/two.zmx"
row 2 "one scenario at a time" "" "$dir/two.zmx" "$dir/two.zmx"
row 2 "cannot write" "" --scale 0.01 --capture "$dir/no/such/folder/x.pcap" "$dir/two.zmx"
row 2 "$scenarios: cannot open scenario: it is a directory" "" "$scenarios"
row 2 "(standard input): no steps" "" -
row 2 "(standard input):1: not a text file: byte 0x0" 'install\0\n' -
head -c 10000000 /dev/zero | tr "\\0" x >"$dir/long.zmx"
row 2 "unknown step 'xxxxxxxx" "" --check "$dir/long.zmx"
# a thread whose only step is a wait joins, on virtual and on scaled time
row 0 "3 steps, 0 expectations met, 0 failed" 'install\nthread t: wait 10\njoin t\n' -
row 0 "3 steps, 0 expectations met, 0 failed" 'install\nthread t: wait 10\njoin t\n' --scale 0.01 -
# --check refuses what a run would refuse
row 2 "(standard input):4: device 'dev1' was unplugged before" 'install\nplug\nunplug\nunplug\n' --check -

# a described speed times its own device only, on its own controller: a
# full-speed device plugged beside a high-speed one leaves its writes at
# high speed (about 2 ms for 64 KiB, not the 63 ms of full speed)
cat >"$dir/two_speeds.zmx" <<'SCENARIO'
device fast: loopback speed=high
device slow: loopback-1a42 speed=full
install
plug fast as=a
open name=ZMX1: as=ha
plug slow as=b
open name=ZMX2: as=hb
write generate=65536 handle=ha
write generate=4096 handle=hb
SCENARIO
row 0 "write generate=65536 handle=ha  ->  TRUE count=65536, last error 0 (ERROR_SUCCESS); high speed bus: 16 transfer(s), 128 packets, at least 10 microframes (1.250 ms); on the bus for 1.952 ms" "" --controllers=2 "$dir/two_speeds.zmx"
row 0 "write generate=4096 handle=hb  ->  TRUE count=4096, last error 0 (ERROR_SUCCESS); full speed bus: 1 transfer(s), 64 packets, at least 4 frames (4.000 ms); on the bus for 3.416 ms" "" --controllers=2 "$dir/two_speeds.zmx"
# two speeds writing at once share one controller's bus (shared_bus.zmx's
# golden transcript: 4.959 and 4.618 ms); on two controllers each takes as
# long as alone
row 0 "(t) write generate=65536 seed=3 handle=ha  ->  TRUE count=65536, last error 0 (ERROR_SUCCESS); high speed bus: 16 transfer(s), 128 packets, at least 10 microframes (1.250 ms); on the bus for 1.959 ms" "" --controllers=2 "$scenarios/shared_bus.zmx"
row 0 "write generate=4096 seed=4 handle=hb  ->  TRUE count=4096, last error 0 (ERROR_SUCCESS); full speed bus: 1 transfer(s), 64 packets, at least 4 frames (4.000 ms); on the bus for 4.000 ms" "" --controllers=2 "$scenarios/shared_bus.zmx"

# --json: one record per step, join and ERROR steps included, every field in each
json='install\nplug\nopen name=ZMX9:\nclose\nthread t: wait 5\njoin t\nopen\nwrite generate=40\nread length=40\n'
row 1 '"step":"join t","start_ms":0.0,"end_ms":5.0,"result":null,"last_error":null,' "$json" --json -
row 1 '"step":"close","start_ms":0.0,"end_ms":0.0,"result":null,"last_error":null,"last_error_name":null,"count":null,"data":null,"error":"handle '"'main'"' is not open"' "$json" --json -
row 1 '"hexdump":"0000  25 eb 8c 48' "$json" --json --hexdump -
row 1 '"type":"detail","time_ms":0.0,"text":"call app: CreateFileW(' "$json" --json --verbose -
# --quiet keeps only what failed: the ERROR step and the summary
output=$(printf '%b' "$json" | "${run[@]}" --json --quiet - 2>&1)
if [ "$(grep -c '"type":"step"' <<<"$output")" -ne 1 ] || grep -q '"type":"fact"' <<<"$output"; then
    echo "FAIL zmxsim --json --quiet: expected the one failed step and no fact, got:"
    echo "$output"
    failures=$((failures + 1))
else
    echo "ok   zmxsim --json --quiet -> only the failed step"
fi
# JUnit: real seconds, the emulated time a property
printf 'install\nwait 60000\n' >"$dir/long_wait.zmx"
row 0 "0 failed" "" --junit "$dir/long_wait.xml" "$dir/long_wait.zmx"
if ! grep -q '<property name="emulated_time_s" value="60.000"/>' "$dir/long_wait.xml" ||
    grep -q 'time="60' "$dir/long_wait.xml"; then
    echo "FAIL JUnit report: expected real seconds as times and 60 emulated seconds as a property:"
    cat "$dir/long_wait.xml"
    failures=$((failures + 1))
else
    echo "ok   JUnit times are real seconds"
fi

# an output never overwrites an input; an empty value is refused
cp "$dir/two.zmx" "$dir/my.zmx"
printf 'notes, not a report\n' >"$dir/notes.txt"
row 2 "--junit $dir/my.zmx names a scenario file" "" --junit "$dir/my.zmx"
row 2 "--junit $dir/two.zmx is the scenario" "" --junit "$dir/two.zmx" "$dir/two.zmx"
row 2 "--capture $dir/two.zmx is the scenario" "" --capture="$dir/two.zmx" "$dir/two.zmx"
row 2 "--junit $dir/notes.txt exists and is not a JUnit XML report" "" --junit "$dir/notes.txt" "$dir/two.zmx"
row 2 "--capture $dir/notes.txt exists and is not a pcap capture" "" --capture "$dir/notes.txt" "$dir/two.zmx"
row 2 "--capture $dir/out is also another output" "" --junit "$dir/out" --capture "$dir/out" "$dir/two.zmx"
row 2 "--junit takes a file name, not an empty value" "" --junit= "$dir/two.zmx"
row 2 "--capture takes a file name, not an empty value" "" --capture "" "$dir/two.zmx"
# a --device value that is not one refuses the run before anything starts
for value in "" "+3c7d:+9a42" "3c7d" "3c7d:9a42x" "zz:1" ":" "3c7d:19a42"; do
    row 2 "--device takes VID:PID (hexadecimal, e.g. 3c7d:9a42), any, testbed or usbip, not '$value'" "" \
        --usb=libusb --device="$value" "$dir/two.zmx"
done
ZMX_USB_DEVICE=3c7d row 2 "ZMX_USB_DEVICE takes VID:PID (hexadecimal, e.g. 3c7d:9a42), any, testbed or usbip, not '3c7d'" "" \
    --usb=libusb "$dir/two.zmx"
if ! cmp -s "$dir/two.zmx" "$dir/my.zmx" || [ "$(cat "$dir/notes.txt")" != "notes, not a report" ]; then
    echo "FAIL a refused output changed an input file"
    failures=$((failures + 1))
fi
# a report or capture of an earlier run is overwritten
row 0 "0 failed" "" --junit "$dir/report.xml" --capture "$dir/run.pcap" "$dir/two.zmx"
row 0 "0 failed" "" --junit "$dir/report.xml" --capture "$dir/run.pcap" "$dir/two.zmx"
row 0 "0 failed" "" --capture "$dir/run.pcapng" "$dir/two.zmx"
row 0 "0 failed" "" --capture "$dir/run.pcapng" "$dir/two.zmx"
# a write that fails fails the run, naming the file
row 1 "junit: cannot write /dev/full: No space left on device" "" --junit /dev/full "$dir/two.zmx"
row 1 "capture: cannot write /dev/full: No space left on device" "" --capture /dev/full "$dir/two.zmx"
"${run[@]}" "$dir/two.zmx" >/dev/full 2>"$dir/stderr"
got=$?
if [ "$got" -ne 1 ] || ! grep -qF "standard output: cannot write: No space left on device" "$dir/stderr"; then
    echo "FAIL zmxsim two.zmx >/dev/full: expected status 1 and the write error, got $got:"
    cat "$dir/stderr"
    failures=$((failures + 1))
else
    echo "ok   zmxsim two.zmx >/dev/full -> 1"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures rows failed"
    exit 1
fi
echo "all rows passed"
