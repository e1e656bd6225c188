#!/usr/bin/env bash
# Line and branch coverage of the driver by the whole suite: clang's
# source-based coverage in build-coverage/, every test run once, the
# profiles merged, and per driver file (binding/ stream/ transfer/ install/)
# the lines and branches run written into docs/reliability.md between its
# coverage markers, with every driver line no test runs and why (the reasons
# are kept by hand in docs/uncovered_lines.tsv). It reports; it fails only
# when the build or the report cannot be made, never on a figure.
#
#   scripts/coverage.sh            build-coverage/coverage.txt and the page
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-coverage}"

"$root/scripts/setup.sh" test coverage

flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DZMX_BUILD_BENCH=OFF -DZMX_KERNEL_LEG=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate \
    -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate \
    -DCMAKE_MODULE_LINKER_FLAGS=-fprofile-instr-generate
cmake --build "$build"

profiles="$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
# A failing test is the test legs' business; the figures are made all the same.
# Each program merges its counts into a pool of files of its own (%8m), so
# that no process's counts are lost to another that got the same process ID.
LLVM_PROFILE_FILE="$profiles/%8m.profraw" \
    ctest --test-dir "$build" --no-tests=error -j "${TEST_JOBS:-$(nproc)}" >"$build/ctest.log" 2>&1 ||
    echo "coverage: some tests failed (see $build/ctest.log); the figures count what ran"
tail -n 3 "$build/ctest.log"

llvm-profdata merge -sparse "$profiles"/*.profraw -o "$build/coverage.profdata"

# Every program and library that holds the driver's code: the first one
# plain, the others after -object.
objects=()
for binary in "$build"/bin/*; do
    if [[ -f "$binary" && -x "$binary" ]] || [[ "$binary" == *.so ]]; then
        [[ ${#objects[@]} -eq 0 ]] || objects+=(-object)
        objects+=("$binary")
    fi
done
sources=()
for dir in binding stream transfer install; do
    sources+=("$root/$dir")
done

llvm-cov report -instr-profile "$build/coverage.profdata" "${objects[@]}" \
    -show-branch-summary "${sources[@]}" >"$build/coverage.txt"
llvm-cov export -instr-profile "$build/coverage.profdata" "${objects[@]}" \
    -summary-only "${sources[@]}" >"$build/coverage.json"
llvm-cov show -instr-profile "$build/coverage.profdata" "${objects[@]}" \
    -format=text -show-line-counts -show-branches=count "${sources[@]}" >"$build/coverage-lines.txt"
cat "$build/coverage.txt"

"$root/scripts/coverage_report.py" --root "$root" --summary "$build/coverage.json" \
    --lines "$build/coverage-lines.txt" --why "$root/docs/uncovered_lines.tsv" \
    --page "$root/docs/reliability.md"
