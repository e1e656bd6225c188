#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time, built with clang under
# AddressSanitizer and UBSan in build-fuzz/ (preset fuzz).
#
#   scripts/fuzz.sh [SECONDS]     each target fuzzes SECONDS (default: $FUZZ_SECONDS, else 60)
#
# A target starts from its corpus in fuzz/corpus/<target>/, which it only
# reads; the inputs it adds go to build-fuzz/corpus/<target>/. A crash, a
# failed check, a leak or an input that runs longer than 10 s stops it, leaves
# the input in build-fuzz/artifacts/ and fails the script. Replay one with
#   build-fuzz/bin/<target> build-fuzz/artifacts/<file>
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

seconds="${1:-${FUZZ_SECONDS:-60}}"
build="${BUILD_DIR:-$root/build-fuzz}"
targets=(ioctl_fuzzer registry_table_fuzzer device_answers_fuzzer attach_descriptors_fuzzer pe_image_fuzzer
    scenario_fuzzer)
# A run may pick some: FUZZ_TARGETS="scenario_fuzzer" scripts/fuzz.sh 60
if [ -n "${FUZZ_TARGETS:-}" ]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
fi
# attach_descriptors_fuzzer binds and unplugs a device per input, and the
# emulated host driver keeps a record of each unplug until its machine shuts
# down: with libFuzzer's leak check after every input whose allocations do
# not balance, it would scan the heap after nearly every one (a quarter of
# the speed). The driver allocates only through the platform, whose live
# counts the target checks after every input.
declare -A options=([attach_descriptors_fuzzer]="-detect_leaks=0")
# The PE parser's inputs may grow past its largest seed (the built image), up
# to twice the image's size budget, so that mutations can add tables.
options[pe_image_fuzzer]="-max_len=65536"
# A scenario may expand to 200000 steps and 64 MiB of text: each input gets
# 10 s and 2 GiB at most, and inputs up to 16 KiB (a repeat multiplies).
options[scenario_fuzzer]="-max_len=16384 -rss_limit_mb=2048"

"$root/scripts/setup.sh" test sanitize

(cd "$root" && cmake --preset fuzz -B "$build")
cmake --build "$build" --target fuzzers zelmorix_dll
# The PE parser starts from the image this build makes as well as from the
# committed seeds, so that its corpus follows every change of the image.
mkdir -p "$build/corpus/pe_image_fuzzer"
cp "$build/bin/ZELMORIX.DLL" "$build/corpus/pe_image_fuzzer/ZELMORIX.built.dll"
# The scenario language starts from the example scenarios, their device
# descriptions and the broken ones, as they are in the tree.
mkdir -p "$build/corpus/scenario_fuzzer"
cp "$root"/tests/scenarios/*.zmx "$root"/tests/scenarios/devices/*.zmx \
    "$root"/tests/scenarios/broken/*.zmx "$build/corpus/scenario_fuzzer/"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

summary=()
status=0
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts"
    log="$build/$target.log"
    mkdir -p "$corpus" "$artifacts"
    echo
    echo "== $target: $seconds s"
    # shellcheck disable=SC2086 # the options are separate words
    if "$build/bin/$target" ${options[$target]:-} -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" "$corpus" "$root/fuzz/corpus/$target" \
        >"$log" 2>&1; then
        outcome="no failure"
    else
        outcome="FAILED (see $log and $artifacts)"
        status=1
        tail -n 40 "$log"
    fi
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    coverage="$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)"
    inputs="$(find "$corpus" "$root/fuzz/corpus/$target" -type f | wc -l)"
    summary+=("$(printf 'fuzz: %-26s %4s s %10s runs  coverage %5s  corpus %5s inputs  %s' \
        "$target" "$seconds" "${runs:-0}" "${coverage:-?}" "$inputs" "$outcome")")
done

echo
printf '%s\n' "${summary[@]}"
exit "$status"
