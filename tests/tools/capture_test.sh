#!/usr/bin/env bash
# Plays the default scenario with a capture and reads the capture back with
# tshark: every packet decodes, and the fields a user looks for are there.
# The runs are on virtual time, where many packets share one emulated time:
# their order must still be the order things happened, with each device's
# enumeration first and each step's comment on its own first packet. One
# more run on real time (scale 1, whose time-outs no load reaches) checks
# the same of a capture whose packets are apart in time.
# The display filters docs/zmxsim.md gives are checked here too: each one must
# be in that page as written, and the errors filter must find exactly the
# transfers the transcript shows failed.
# Usage: capture_test.sh ZMXSIM PAGE
set -u
zmxsim=$1
readme=$2
if ! command -v tshark >/dev/null 2>&1; then
    echo "tshark is not installed (apt-get install tshark)"
    exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
capture=$dir/default.pcap
if ! "$zmxsim" --verbose --capture "$capture" >"$dir/transcript.txt" 2>&1; then
    cat "$dir/transcript.txt"
    echo "the default scenario failed"
    exit 1
fi

failures=0
# count FILTER: the number of packets that match a display filter
count() { tshark -r "$capture" -Y "$1" 2>/dev/null | wc -l; }
check() { # check DESCRIPTION FILTER: at least one packet matches
    local n
    n=$(count "$2")
    if [ "$n" -ge 1 ]; then
        echo "ok   $1 ($n packets)"
    else
        echo "FAIL $1: no packet matches: $2"
        failures=$((failures + 1))
    fi
}

total=$(count "frame")
malformed=$(count "_ws.malformed")
echo "capture: $total packets, $malformed malformed"
if [ "$total" -lt 20 ]; then
    echo "FAIL the capture holds too few packets"
    failures=$((failures + 1))
fi
if [ "$malformed" -ne 0 ]; then
    echo "FAIL packets decode as malformed:"
    tshark -r "$capture" -Y "_ws.malformed" 2>/dev/null
    failures=$((failures + 1))
fi

check "vendor OUT request 40 01 10 00 00 00 04 00 with its data" \
    'usb.urb_type == 0x53 && usb.bmRequestType == 0x40 && usb.setup.bRequest == 1 && usb.setup.wValue == 0x0010 && usb.setup.wIndex == 0 && usb.setup.wLength == 4 && usb.data_fragment == de:ad:be:ef'
check "vendor IN request c0 01 10 00 00 00 04 00" \
    'usb.urb_type == 0x53 && usb.bmRequestType == 0xc0 && usb.setup.bRequest == 1 && usb.setup.wValue == 0x0010 && usb.setup.wIndex == 0 && usb.setup.wLength == 4'
check "vendor IN completion carrying the register bytes" \
    'usb.urb_type == 0x43 && usb.transfer_type == 2 && usb.endpoint_address == 0x80 && usb.urb_status == 0 && usb.control.Response == de:ad:be:ef'
check "CLEAR_FEATURE ENDPOINT_HALT to endpoint 0x81" \
    'usb.bmRequestType == 0x02 && usb.setup.bRequest == 1 && usb.setup.wFeatureSelector == 0 && usb.setup.wEndpoint == 0x81'
check "class reset request 23 02 00 00 00 00 00 00" \
    'usb.bmRequestType == 0x23 && usb.setup.bRequest == 2 && usb.setup.wValue == 0 && usb.setup.wIndex == 0 && usb.setup.wLength == 0'
check "bulk OUT payload 01 02 03" \
    'usb.urb_type == 0x53 && usb.transfer_type == 3 && usb.endpoint_address == 0x01 && usb.capdata == 01:02:03'
check "bulk IN completion carrying 01 02 03" \
    'usb.urb_type == 0x43 && usb.transfer_type == 3 && usb.endpoint_address == 0x81 && usb.capdata == 01:02:03'
check "stalled bulk IN completion (-EPIPE)" \
    'usb.urb_type == 0x43 && usb.endpoint_address == 0x81 && usb.urb_status == -32'
check "unanswered vendor request completion (-EPROTO)" \
    'usb.urb_type == 0x43 && usb.transfer_type == 2 && usb.urb_status == -71'
check "10000-byte write as 4096-byte chunks" \
    'usb.urb_type == 0x53 && usb.transfer_type == 3 && usb.endpoint_address == 0x01 && usb.urb_len == 4096'

check "enumeration: GET_DESCRIPTOR of the device descriptor, answered" \
    'usb.urb_type == 0x43 && usb.bDescriptorType == 0x01 && usb.idVendor == 0x3c7d && usb.idProduct == 0x9a42'
check "enumeration: the configuration with the vendor interface and both bulk endpoints" \
    'usb.urb_type == 0x43 && usb.bInterfaceClass == 0xff && usb.bEndpointAddress == 0x81 && usb.wMaxPacketSize == 512'
check "enumeration: SET_CONFIGURATION 1" \
    'usb.urb_type == 0x53 && usb.bmRequestType == 0x00 && usb.setup.bRequest == 9 && usb.bConfigurationValue == 1'
check "IN transfers carry the direction flag (URB_DIR_IN)" \
    'usb.transfer_flags.dir_in == 1 && usb.endpoint_address == 0x81'

# the capture's packets carry the date of the run
year=$(tshark -r "$capture" -c 1 -T fields -e frame.time_epoch 2>/dev/null | cut -d. -f1)
if [ "${year:-0}" -lt 1700000000 ]; then
    echo "FAIL the first packet's time is not the run's date: ${year:-none}"
    failures=$((failures + 1))
else
    echo "ok   packets are dated from the run's start"
fi

# the page's filters, as written there
errors_filter="usb.urb_type == 'C' && usb.urb_status != 0"
for filter in "$errors_filter" "usb.bmRequestType == 0x23" "usb.transfer_type == 3" \
    "usb.endpoint_address.direction == 1"; do
    if ! grep -qF -- "\`$filter\`" "$readme"; then
        echo "FAIL the page does not give the filter: $filter"
        failures=$((failures + 1))
    fi
    check "documented filter: $filter" "$filter"
done
failed_in_transcript=$(grep -E '^ +[0-9.]+ ms  usb  #' "$dir/transcript.txt" | grep -cv 'error 0x0,')
failed_in_capture=$(count "$errors_filter")
if [ "$failed_in_capture" -ne "$failed_in_transcript" ]; then
    echo "FAIL the errors filter finds $failed_in_capture packets; the transcript shows $failed_in_transcript failed transfers"
    failures=$((failures + 1))
else
    echo "ok   the errors filter finds exactly the $failed_in_capture failed transfers"
fi

# order FILE: each completion after its submission, times never running
# backwards, and each device's first packet the GET_DESCRIPTOR that starts
# its enumeration
order() {
    tshark -r "$1" -T fields -e usb.urb_id -e usb.urb_type -e usb.bus_id -e usb.device_address \
        -e usb.setup.bRequest -e usb.bmRequestType -e frame.time_delta 2>/dev/null |
        awk -F'\t' '
            $2 == "\x27S\x27" { submitted[$1] = 1 }
            $2 == "\x27C\x27" && !($1 in submitted) { print "completion before its submission: " $1; bad = 1 }
            $7 + 0 < 0 { print "time runs backwards at packet " NR; bad = 1 }
            !(($3, $4) in seen) {
                seen[$3, $4] = 1
                if ($5 != "6" || $6 != "0x80")
                    print "bus " $3 " device " $4 " starts with request " $5 ", not its enumeration"
                if ($5 != "6" || $6 != "0x80") bad = 1
            }
            END { exit bad }'
}
# comments FILE: each step's comment alone on its own packet, in step order
comments() {
    tshark -r "$1" -Y 'frame.comment' -T fields -e frame.comment 2>/dev/null |
        awk '{
                n = gsub(/default\.zmx:/, "&")
                if (n != 1) { print "a packet carries " n " step comments: " $0; bad = 1 }
                split($0, part, ":"); split(part[2], num, " ")
                if (num[1] + 0 <= last) { print "step comments out of order: " $0; bad = 1 }
                last = num[1] + 0
            }
            END { exit bad }'
}
check_pcapng() { # check_pcapng FILE WHAT
    local n malformed_ng
    n=$(tshark -r "$1" -Y 'frame.comment contains "default.zmx:"' 2>/dev/null | wc -l)
    malformed_ng=$(tshark -r "$1" -Y "_ws.malformed" 2>/dev/null | wc -l)
    if [ "$n" -lt 10 ] || [ "$malformed_ng" -ne 0 ]; then
        echo "FAIL pcapng $2: $n packets with a step comment, $malformed_ng malformed"
        failures=$((failures + 1))
    elif ! comments "$1"; then
        echo "FAIL pcapng $2: the step comments are not each on their own step's first packet"
        failures=$((failures + 1))
    else
        echo "ok   pcapng $2: $n packets carry their step as a comment, one each, in step order"
    fi
    if ! order "$1"; then
        echo "FAIL pcapng $2: packets out of order"
        failures=$((failures + 1))
    else
        echo "ok   pcapng $2: packets in order, each device's enumeration first"
    fi
}

if ! order "$capture"; then
    echo "FAIL packets out of order"
    failures=$((failures + 1))
else
    echo "ok   packets in order, the enumeration first"
fi

# pcapng: each step is a comment on its first packet
if ! "$zmxsim" --capture "$dir/default.pcapng" >"$dir/transcript2.txt" 2>&1; then
    cat "$dir/transcript2.txt"
    echo "the default scenario failed with a pcapng capture"
    exit 1
fi
check_pcapng "$dir/default.pcapng" "on virtual time"
if ! "$zmxsim" --scale 1 --capture "$dir/real_time.pcapng" >"$dir/transcript4.txt" 2>&1; then
    cat "$dir/transcript4.txt"
    echo "the default scenario failed on real time with a pcapng capture"
    exit 1
fi
check_pcapng "$dir/real_time.pcapng" "on real time"

# two host controllers are two buses: the devices plugged in turn go to bus 1
# and bus 2, each with its enumeration and its own transfers
two_devices=$(dirname "${BASH_SOURCE[0]}")/../scenarios/two_devices.zmx
capture=$dir/two_controllers.pcap
if ! "$zmxsim" --controllers=2 --capture "$capture" "$two_devices" >"$dir/transcript3.txt" 2>&1; then
    cat "$dir/transcript3.txt"
    echo "two_devices.zmx failed on two host controllers"
    exit 1
fi
check "first device on bus 1: its enumeration" \
    'usb.bus_id == 1 && usb.device_address == 1 && usb.idVendor == 0x3c7d'
check "second device on bus 2: its enumeration" \
    'usb.bus_id == 2 && usb.device_address == 2 && usb.idVendor == 0x3c7d'
check "second device on bus 2: its vendor requests" \
    'usb.bus_id == 2 && usb.device_address == 2 && usb.bmRequestType == 0xc0'
misplaced=$(count '(usb.bus_id == 1 && usb.device_address != 1) || (usb.bus_id == 2 && usb.device_address != 2) || usb.bus_id > 2')
if [ "$misplaced" -ne 0 ]; then
    echo "FAIL $misplaced packets are on another bus than their device's"
    failures=$((failures + 1))
else
    echo "ok   every packet is on its device's bus"
fi
if ! order "$capture"; then
    echo "FAIL two controllers: packets out of order"
    failures=$((failures + 1))
else
    echo "ok   two controllers: packets in order, each device's enumeration first"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures capture checks failed"
    exit 1
fi
echo "all capture checks passed"
