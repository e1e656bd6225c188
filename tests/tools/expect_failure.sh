#!/usr/bin/env bash
# Runs a command that must fail: checks its exit status and that its output
# contains the given text.  Usage: expect_failure.sh STATUS TEXT COMMAND...
set -u
want_status=$1
want_text=$2
shift 2
output=$("$@" 2>&1)
status=$?
if [ "$status" -ne "$want_status" ]; then
    echo "expected exit status $want_status, got $status; output:"
    echo "$output"
    exit 1
fi
if ! grep -qF -- "$want_text" <<<"$output"; then
    echo "expected the output to contain: $want_text"
    echo "output:"
    echo "$output"
    exit 1
fi
echo "exit status $status and '$want_text' as expected"
