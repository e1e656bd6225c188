#!/usr/bin/env bash
# Plays a scenario with --verbose RUNS times on virtual time, two plays at a
# time, and checks that every play prints the same transcript, byte for byte
# (stdout and stderr, and the exit status), as the first one: nothing is
# masked. SCENARIO "-" plays the built-in default.
#   verbose_repeat_test.sh ZMXSIM RUNS SCENARIO [EMULATOR...]
set -u
zmxsim=$1
runs=$2
scenario=$3
shift 3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# a play that hangs fails in seconds, not at the test's time-out
export ZMXSIM_WATCHDOG_SECONDS=${ZMXSIM_WATCHDOG_SECONDS:-30}
play() { # number
    if [ "$scenario" = - ]; then
        "${@:2}" "$zmxsim" --verbose
    else
        (cd "$(dirname "$scenario")" && "${@:2}" "$zmxsim" --verbose "$(basename "$scenario")")
    fi >"$dir/$1.txt" 2>&1
    echo "exit status $?" >>"$dir/$1.txt"
}
for ((i = 1; i <= runs; i += 2)); do
    play "$i" "$@" &
    if ((i + 1 <= runs)); then
        play $((i + 1)) "$@" &
    fi
    wait
done
distinct=$(md5sum "$dir"/*.txt | awk '{ print $1 }' | sort -u | wc -l)
if [ "$distinct" -ne 1 ]; then
    echo "$runs plays of ${scenario/#-/the built-in default} with --verbose printed $distinct different transcripts"
    for ((i = 2; i <= runs; ++i)); do
        if ! cmp -s "$dir/1.txt" "$dir/$i.txt"; then
            echo "play 1 and play $i differ:"
            diff -u "$dir/1.txt" "$dir/$i.txt" | head -60
            break
        fi
    done
    exit 1
fi
if ! grep -qx "exit status 0" "$dir/1.txt"; then
    echo "the plays did not pass:"
    tail -20 "$dir/1.txt"
    exit 1
fi
echo "$runs plays of ${scenario/#-/the built-in default} with --verbose printed one transcript"
