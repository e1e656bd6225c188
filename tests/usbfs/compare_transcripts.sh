#!/usr/bin/env bash
# Plays scenarios with zmxsim --verbose on the simulated bus and again over
# libusb on the usbfs test bed, masks in both transcripts what
# transcript_masks.tsv says is documented to differ, and fails on any other
# difference (printed as a diff, - simulated bus, + test bed).
#
#   tests/usbfs/compare_transcripts.sh ZMXSIM SCENARIO... [-- ZMXSIM_OPTION...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
zmxsim="$1"
shift
scenarios=()
while [[ $# -gt 0 && "$1" != "--" ]]; do
    scenarios+=("$1")
    shift
done
[[ "${1:-}" == "--" ]] && shift
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# The table's rules, in its order: sed expressions, and the pattern of the
# lines to group by lane (a control character as sed's delimiter: the
# patterns use / and |).
sep=$'\x01'
masks=()
lanes=""
while IFS=$'\t' read -r name kind pattern replacement reason; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    if [[ -z "$pattern" || -z "$reason" ]]; then
        echo "compare_transcripts: rule '$name' needs a pattern and a reason" >&2
        exit 2
    fi
    case "$kind" in
        sed) masks+=(-e "s${sep}${pattern}${sep}${replacement}${sep}g") ;;
        lanes) lanes="$pattern" ;;
        *)
            echo "compare_transcripts: rule '$name' has an unknown kind '$kind'" >&2
            exit 2
            ;;
    esac
done <"$here/transcript_masks.tsv"

# The lines matching $lanes grouped by lane, the lanes sorted by name after
# the other lines (the steps, their results, the headers); an indented line
# that follows a lane's line (a data dump) stays with it.
group_lanes() {
    if [[ -z "$lanes" ]]; then
        cat
        return
    fi
    awk -v pattern="$lanes" '
        match($0, pattern) {
            lane = substr($0, RSTART, RLENGTH)
            buffer[lane] = buffer[lane] $0 "\n"
            next
        }
        /^ / && lane != "" { buffer[lane] = buffer[lane] $0 "\n"; next }
        { lane = ""; print }
        END {
            n = 0
            for (k in buffer) keys[++n] = k
            for (i = 2; i <= n; i++) {
                key = keys[i]
                for (j = i - 1; j > 0 && keys[j] > key; j--) keys[j + 1] = keys[j]
                keys[j + 1] = key
            }
            for (i = 1; i <= n; i++) printf "%s", buffer[keys[i]]
        }'
}

masked() { sed -E "${masks[@]}" "$1" | group_lanes; }

failed=0
for scenario in "${scenarios[@]}"; do
    name="$(basename "$scenario" .zmx)"
    status=0
    "$zmxsim" --usb sim --verbose "$@" "$scenario" >"$out/$name.sim" 2>&1 || status=$?
    if [[ $status -ne 0 ]]; then
        cat "$out/$name.sim"
        echo "compare_transcripts: $name fails on the simulated bus (exit $status)" >&2
        failed=1
        continue
    fi
    "$here/run_in_testbed.sh" "$zmxsim" --usb libusb --device testbed --verbose "$@" \
        "$scenario" >"$out/$name.testbed" 2>&1 || status=$?
    if [[ $status -ne 0 ]]; then
        cat "$out/$name.testbed"
        echo "compare_transcripts: $name fails on the test bed (exit $status)" >&2
        failed=1
        continue
    fi
    if diff -u --label "$name: simulated bus" --label "$name: test bed" \
        <(masked "$out/$name.sim") <(masked "$out/$name.testbed"); then
        echo "compare_transcripts: $name: the same transcript once masked"
    else
        echo "compare_transcripts: $name: the transcripts differ beyond the masks" >&2
        failed=1
    fi
done
exit $failed
