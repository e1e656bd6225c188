#!/usr/bin/env bash
# A run that deadlocks on virtual time ends with its outputs: the waiting
# step fails with its line and who waits, the transcript, JSON, JUnit report
# and capture hold what was done, and the exit status is 3. On scaled time
# the watchdog does the same.
# Usage: deadlock_outputs_test.sh SCENARIO ZMXSIM...
# (ZMXSIM... is the command that runs zmxsim, an emulator's before it.)
set -u
scenario=$1
shift
zmxsim=("$@")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
check() { # what, command...
    local what=$1
    shift
    if ! "$@"; then
        echo "FAILED: $what"
        failed=1
    fi
}

timeout 30 "${zmxsim[@]}" --junit "$dir/run.xml" --capture "$dir/run.pcap" "$scenario" \
    >"$dir/out.txt" 2>"$dir/err.txt"
status=$?
check "exit status 3, got $status" test "$status" -eq 3
step="deadlocked_read.zmx:9: expectation not met: the run stopped: deadlock at emulated time"
check "the transcript fails the waiting step" grep -qF "$step" "$dir/out.txt"
check "the transcript names who waits" grep -qF "waiting: app in step" "$dir/out.txt"
check "the steps before it are in the transcript" grep -qF "read length=2  ->  TRUE count=2" "$dir/out.txt"
check "the transcript ends with its summary (the steps begun)" grep -qE "^7 steps, 1 expectations met, 2 failed$" "$dir/out.txt"
check "stderr names the waiting step" grep -qF "app in step $scenario:9 read length=4" "$dir/err.txt"
check "the JUnit report is complete" grep -qF "</testsuites>" "$dir/run.xml"
check "the JUnit report fails the step" grep -qF 'deadlocked_read.zmx:9 read length=4"' "$dir/run.xml"
check "the capture holds the transfers" test "$(stat -c %s "$dir/run.pcap")" -gt 24

timeout 30 "${zmxsim[@]}" --json "$scenario" >"$dir/out.json" 2>/dev/null
status=$?
check "JSON: exit status 3, got $status" test "$status" -eq 3
check "JSON: the waiting step's record" grep -qF '"file_line":"' "$dir/out.json"
check "JSON: the summary record" grep -qF '{"type":"summary"' "$dir/out.json"

# on scaled time the clock sees no deadlock: the watchdog ends the run
ZMXSIM_WATCHDOG_SECONDS=1 timeout 30 "${zmxsim[@]}" --scale 0.02 --junit "$dir/scaled.xml" \
    "$scenario" >"$dir/scaled.txt" 2>&1
status=$?
check "watchdog: exit status 3, got $status" test "$status" -eq 3
check "watchdog: the waiting step fails with its line" grep -qF \
    "deadlocked_read.zmx:9: expectation not met: the run stopped: watchdog: no step ended in 1 s" \
    "$dir/scaled.txt"
check "watchdog: the JUnit report is complete" grep -qF "</testsuites>" "$dir/scaled.xml"

if [ "$failed" -ne 0 ]; then
    echo "--- transcript"; cat "$dir/out.txt"; echo "--- stderr"; cat "$dir/err.txt"
    exit 1
fi
echo "the deadlocked run ended with every output written"
