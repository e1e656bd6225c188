#!/usr/bin/env bash
# Plays a scenario twice on virtual time and compares each transcript with
# the golden one checked in beside the scenarios, byte for byte. Only the
# driver line is masked: it names the library of the build (the shared
# object, or the PE image on ARM).
#   golden_test.sh ZMXSIM SCENARIO GOLDEN [EMULATOR...]
# ZMX_UPDATE_GOLDEN=1 writes the golden transcript instead.
set -u
zmxsim=$1
scenario=$2
golden=$3
shift 3
play() {
    (cd "$(dirname "$scenario")" && "$@" "$zmxsim" "$(basename "$scenario")" 2>&1 |
        sed -E -e 's/^driver: .*/driver: (masked)/')
}
first=$(play "$@")
if [ "${ZMX_UPDATE_GOLDEN:-0}" = 1 ]; then
    printf '%s\n' "$first" >"$golden"
    echo "wrote $golden"
    exit 0
fi
second=$(play "$@")
status=0
for run in first second; do
    if ! diff -u "$golden" <(printf '%s\n' "${!run}"); then
        echo "the $run transcript of $scenario differs from $golden (ZMX_UPDATE_GOLDEN=1 rewrites it)"
        status=1
    fi
done
[ $status = 0 ] && echo "both transcripts of $scenario are the golden one"
exit $status
