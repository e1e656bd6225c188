#!/usr/bin/env bash
# The benchmarks: set-up, a Release build in build-bench/ (preset bench) and zmx_bench with
# every benchmark. Prints the table, the summary and the counted cost per
# transfer (scripts/bench_cost.py) and the whole path beside libusb's own
# synchronous transfers, over the usbfs test bed and, where the kernel group
# of scripts/setup.sh is installed, over the kernel (scripts/bench_peer.py;
# all kept in build-bench/bench.txt), writes the JSON to
# build-bench/bench.json, build-bench/cost.json and build-bench/peer.json, the
# throughput plot to build-bench/throughput.png and the scaling plot to
# build-bench/scaling.png.
#
#   scripts/bench.sh [GOOGLE_BENCHMARK_FLAG...]    e.g. --benchmark_filter=data_path
#
# To update the plots docs/performance.md shows: cp build-bench/throughput.png build-bench/scaling.png docs/
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

"$root/scripts/setup.sh" bench
(cd "$root" && cmake --preset bench -B "$build")
cmake --build "$build" --target zmx_bench
# the peer benchmark's programs, where the libusb backend is built
if grep -q "zmx_peer" "$build/build.ninja"; then
    cmake --build "$build" --target zmx_peer zmxusbip
fi
"$build/bin/zmx_bench" --benchmark_out="$build/bench.json" --benchmark_out_format=json "$@" |
    tee "$build/bench.txt"

# Debian's matplotlib belongs to Debian's Python
python=/usr/bin/python3
[[ -x "$python" ]] || python=python3
# the counted cost per transfer (valgrind, strace), after the timed runs
"$python" "$root/scripts/bench_cost.py" "$build/bin/zmx_bench" "$build/cost.json" |
    tee -a "$build/bench.txt"
# the whole path beside libusb's own synchronous transfers (a few minutes)
"$python" "$root/scripts/bench_peer.py" "$build" "$build/peer.json" | tee -a "$build/bench.txt"
"$python" "$root/scripts/plot_bench.py" "$build/bench.json" "$build/throughput.png" \
    "$build/scaling.png"
echo "bench: JSON in $build/bench.json, $build/cost.json and $build/peer.json," \
    "plots in $build/throughput.png and $build/scaling.png"
