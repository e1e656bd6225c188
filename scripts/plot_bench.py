#!/usr/bin/python3
"""Plots from the JSON that zmx_bench writes (--benchmark_out_format=json).

OUTPUT_PNG: bulk write throughput against the size of a write: the driver
under the bus timing model at high and full speed, each bus's limit and the
ceiling of a driver with one 4096-byte chunk in flight, and the emulation's
own speed with the bus untimed.

SCALING_PNG (when given): the aggregate rate of the whole path and of its
floor against the number of devices, on 1, 2 and 4 host controllers, for
vendor IN requests and bulk writes.

    scripts/plot_bench.py BENCH_JSON OUTPUT_PNG [SCALING_PNG]
"""
import json
import re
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


SCALING_NAME = re.compile(r"^scaling/(?P<work>[^/]+)/devices:(?P<devices>\d+)"
                          r"(?:/controllers:(?P<controllers>\d+))?(?:/repeats:\d+)?(?:/real_time)?$")


def scaling(benchmarks):
    """{work: {controllers: [(devices, whole rate, floor rate)]}}, of each
    benchmark the repetition with the median whole path / floor ratio, as the
    summary takes it."""
    runs = {}
    for b in benchmarks:
        if b.get("run_type") != "iteration":
            continue
        m = SCALING_NAME.match(b["name"])
        if not m or "rate_ratio" not in b:
            continue
        key = (m["work"], int(m["controllers"] or 1), int(m["devices"]))
        runs.setdefault(key, []).append(b)
    out = {}
    for (work, controllers, devices), reps in runs.items():
        reps.sort(key=lambda b: b["rate_ratio"])
        b = reps[len(reps) // 2]
        rate = "requests_per_s" if work.startswith("vendor") else "bytes_per_s"
        whole = b[rate] if rate == "requests_per_s" else b[rate] / MB
        floor = whole / b["rate_ratio"]
        out.setdefault(work, {}).setdefault(controllers, []).append((devices, whole, floor))
    for per in out.values():
        for points in per.values():
            points.sort()
    return out


def plot_scaling(benchmarks, path):
    data = scaling(benchmarks)
    if not data:
        print("plot_bench: no scaling benchmarks with a floor in the JSON: no " + path)
        return
    panels = (("vendor_in_255B", "vendor IN requests of 255 bytes", "requests per second"),
              ("bulk_write_64KiB", "bulk writes of 64 KiB", "MB/s (10^6 bytes per second)"))
    colours = {1: "tab:blue", 2: "tab:orange", 4: "tab:green"}
    fig, axes = plt.subplots(1, 2, figsize=(12, 5), dpi=110)
    for ax, (work, title, unit) in zip(axes, panels):
        for controllers, points in sorted(data.get(work, {}).items()):
            colour = colours.get(controllers, "tab:gray")
            name = f"{controllers} host controller" + ("s" if controllers > 1 else "")
            devices = [p[0] for p in points]
            ax.plot(devices, [p[1] for p in points], "o-", color=colour,
                    label=f"whole path, {name}")
            ax.plot(devices, [p[2] for p in points], "x--", color=colour, alpha=0.6,
                    label=f"floor, {name}")
        ax.set_xscale("log", base=2)
        ax.set_xlabel("devices, one application thread each")
        ax.set_ylabel("aggregate " + unit)
        ax.set_ylim(bottom=0)
        ax.set_title(title)
        ax.grid(True, which="both", linewidth=0.3)
        ax.legend(fontsize=8, loc="upper left")
    fig.suptitle("Scaling over devices and host controllers (bus untimed; this machine's rates)")
    fig.tight_layout()
    fig.savefig(path)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        benchmarks = json.load(f)["benchmarks"]
    if len(sys.argv) == 4:
        plot_scaling(benchmarks, sys.argv[3])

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
