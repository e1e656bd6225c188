#!/usr/bin/python3
"""Plots bulk write throughput against the size of a write from the JSON that
zmx_bench writes (--benchmark_out_format=json): the driver under the bus
timing model at high and full speed, each bus's limit and the ceiling of a
driver with one 4096-byte chunk in flight, and the emulation's own speed with
the bus untimed.

    scripts/plot_bench.py BENCH_JSON OUTPUT_PNG
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

MB = 1e6


def series(benchmarks, prefix, rate_key):
    points = []
    for b in benchmarks:
        if b.get("run_type") != "iteration" or not b["name"].startswith(prefix):
            continue
        rate = b.get(rate_key)
        if rate is None:
            continue
        points.append((b["write_bytes"], rate / MB, b.get("ceiling_bytes_per_s", 0) / MB,
                       b.get("limit_bytes_per_s", 0) / MB))
    return sorted(points)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        benchmarks = json.load(f)["benchmarks"]

    high = series(benchmarks, "bus/high_speed/write_size:", "bytes_per_s")
    full = series(benchmarks, "bus/full_speed/write_size:", "bytes_per_s")
    untimed = series(benchmarks, "untimed/write_size:", "bytes_per_second")
    if not high and not full and not untimed:
        sys.exit("plot_bench: no write_size benchmarks in " + sys.argv[1])

    fig, ax = plt.subplots(figsize=(9, 5.6), dpi=110)
    for points, colour, name in ((high, "tab:blue", "high speed"), (full, "tab:green", "full speed")):
        if not points:
            continue
        sizes = [p[0] for p in points]
        # the ceiling first, wide and pale, so that the driver's points on
        # it stay visible
        ax.plot(sizes, [p[2] for p in points], "-", color=colour, linewidth=7, alpha=0.25,
                label=f"{name}: ceiling of one 4096-byte chunk in flight")
        ax.plot(sizes, [p[1] for p in points], "o-", color=colour,
                label=f"driver, {name} bus model")
        plateau = points[-1][2]
        ax.annotate(f"{plateau:.5g} MB/s", (sizes[-1], plateau), textcoords="offset points",
                    xytext=(-4, -14), ha="right", fontsize=8, color=colour)
        limit = points[0][3]
        ax.axhline(limit, color=colour, linestyle="--", linewidth=1.2,
                   label=f"{name} bus limit {limit:.5g} MB/s")
    if untimed:
        ax.plot([p[0] for p in untimed], [p[1] for p in untimed], "s-", color="tab:gray",
                label="driver, bus untimed (this machine's emulation speed)")

    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xlabel("bytes per WriteFile")
    ax.set_ylabel("throughput, MB/s (10^6 bytes per second)")
    ax.set_title("Bulk write throughput against write size")
    ax.grid(True, which="both", linewidth=0.3)
    ax.legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    fig.savefig(sys.argv[2])


if __name__ == "__main__":
    main()
