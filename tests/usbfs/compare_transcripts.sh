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

# The table's rules as sed expressions, in its order (a control character
# as the delimiter: the patterns use / and |).
sep=$'\x01'
masks=()
while IFS=$'\t' read -r name pattern replacement reason; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    if [[ -z "$pattern" || -z "$reason" ]]; then
        echo "compare_transcripts: rule '$name' needs a pattern and a reason" >&2
        exit 2
    fi
    masks+=(-e "s${sep}${pattern}${sep}${replacement}${sep}g")
done <"$here/transcript_masks.tsv"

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
        <(sed -E "${masks[@]}" "$out/$name.sim") <(sed -E "${masks[@]}" "$out/$name.testbed"); then
        echo "compare_transcripts: $name: the same transcript once masked"
    else
        echo "compare_transcripts: $name: the transcripts differ beyond the masks" >&2
        failed=1
    fi
done
exit $failed
