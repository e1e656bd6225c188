#!/usr/bin/env bash
# Plays a scenario and compares its transcript with the golden one checked in
# beside the scenarios. The emulated times follow real time and vary by a few
# milliseconds from run to run, and the driver line names the library of the
# build (the shared object, or the PE image on ARM): both are masked; every
# other byte must be the same.
#   golden_test.sh ZMXSIM SCENARIO GOLDEN [EMULATOR...]
# ZMX_UPDATE_GOLDEN=1 writes the golden transcript instead.
set -u
zmxsim=$1
scenario=$2
golden=$3
shift 3
mask() {
    sed -E -e 's/\[ *[0-9]+\.[0-9]+ ms\]/[T ms]/' -e 's/ +[0-9]+\.[0-9]+ ms/ T ms/g' -e 's/^driver: .*/driver: (masked)/' \
        -e 's/time scale [0-9.e-]+/time scale S/'
}
actual=$(cd "$(dirname "$scenario")" && "$@" "$zmxsim" --scale 0.02 "$(basename "$scenario")" 2>&1 | mask)
if [ "${ZMX_UPDATE_GOLDEN:-0}" = 1 ]; then
    printf '%s\n' "$actual" >"$golden"
    echo "wrote $golden"
    exit 0
fi
if ! diff -u "$golden" <(printf '%s\n' "$actual"); then
    echo "the transcript of $scenario differs from $golden (ZMX_UPDATE_GOLDEN=1 rewrites it)"
    exit 1
fi
echo "the transcript of $scenario is the golden one"
