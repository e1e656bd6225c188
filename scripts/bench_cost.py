#!/usr/bin/env python3
"""Counts what one transfer costs, on the whole path and on the floor: the
instructions of every thread (valgrind's callgrind, instrumentation on around
the measured loop of `zmx_bench --cost`), the driver's own share of them (the
instructions of the driver's source files, binding/ stream/ transfer/
install/ platform/, inlined code counted where its source is), the futex
system calls over two runs of different lengths, their difference per
transfer, so that setting the world up counts for nothing
(perf's system call tracepoint where it works, usually as root, else strace
-f -c, which slows every call and so makes more waits contend) and the heap
allocations (every malloc and new, counted inside the program).

  scripts/bench_cost.py ZMX_BENCH [JSON_OUT]

Prints a table; writes the figures as JSON when asked.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

KINDS = [
    ("vendor_in", "vendor IN 255 B"),
    ("vendor_out", "vendor OUT 255 B"),
    ("write_4KiB", "bulk write 4 KiB"),
    ("read_1MiB", "bulk read 1 MiB"),
]
PATHS = ["whole", "floor"]
CALLGRIND_TRANSFERS = {"read_1MiB": 50}
CALLGRIND_DEFAULT = 1000
SHORT_RUN, LONG_RUN = 500, 2500
DRIVER_DIRS = ("binding", "stream", "transfer", "install", "platform")
INSTRUCTION_GOAL = 1.05
# the floor's vendor IN with this many devices on the bus: what a transfer
# costs must not grow with them
BUS_DEVICES = [2, 32, 128]
BUS_DEVICES_GOAL = 0.02

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def is_driver(path):
    path = os.path.normpath(os.path.join(ROOT, path))
    rel = os.path.relpath(path, ROOT)
    return rel.split(os.sep)[0] in DRIVER_DIRS or rel == "dll_main.cpp"


def callgrind_costs(out_file):
    """Total instructions and the self instructions per source file."""
    names = {}
    per_file = {}
    total = 0
    current_fl = current_file = None
    skip_next = False

    def name_of(value):
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), "?")

    with open(out_file) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            if skip_next:
                skip_next = False
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                parts = line.split()
                if len(parts) >= 2:
                    cost = int(parts[1])
                    per_file[current_file] = per_file.get(current_file, 0) + cost
                continue
            key, _, value = line.partition("=")
            if key == "fl":
                current_fl = current_file = name_of(value)
            elif key in ("fi", "fe"):
                current_file = name_of(value)
            elif key == "fn":
                current_file = current_fl
            elif key in ("cfi", "cfl"):
                name_of(value)
            elif key == "calls":
                skip_next = True
            elif key == "totals":
                total = int(value.split()[0]) if value.strip() else total
            elif line.startswith("totals:"):
                total = int(line.split()[1])
    if total == 0:
        total = sum(per_file.values())
    return total, per_file


def instructions(bench, kind, path, work, devices=None):
    transfers = CALLGRIND_TRANSFERS.get(kind, CALLGRIND_DEFAULT)
    out = os.path.join(work, "callgrind.%s.%s.%s" % (kind, path, devices or "default"))
    extra = [str(devices)] if devices else []
    subprocess.run(["valgrind", "--tool=callgrind", "--instr-atstart=no",
                    "--callgrind-out-file=" + out, bench, "--cost", kind, path,
                    str(transfers)] + extra, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    total, per_file = callgrind_costs(out)
    driver = sum(c for fl, c in per_file.items() if fl and is_driver(fl))
    return total / transfers, driver / transfers


def perf_futex_count(bench, args, out):
    """Futex calls of a run by perf's system call tracepoint; None when it
    cannot count them here (it needs the tracepoints, usually root)."""
    if shutil.which("perf") is None:
        return None
    run = subprocess.run(["perf", "stat", "-x", ",", "-o", out, "-e",
                          "syscalls:sys_enter_futex", bench] + args,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if run.returncode != 0:
        return None
    with open(out) as f:
        for line in f:
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_futex"):
                try:
                    return int(fields[0])
                except ValueError:
                    return None
    return None


def strace_futex_count(bench, args, out):
    subprocess.run(["strace", "-f", "-c", "-e", "trace=futex", "-o", out, bench] + args,
                   check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "futex":
                return int(fields[3])
    return 0


def futex_calls(bench, kind, path, work):
    """Futex calls per transfer and the tool that counted them."""
    for tool, count in (("perf", perf_futex_count), ("strace", strace_futex_count)):
        if tool == "strace" and shutil.which("strace") is None:
            return None, None
        counts = []
        for transfers in (SHORT_RUN, LONG_RUN):
            out = os.path.join(work, "%s.%s.%s.%d" % (tool, kind, path, transfers))
            counts.append(count(bench, ["--cost", kind, path, str(transfers)], out))
        if None not in counts:
            return (counts[1] - counts[0]) / (LONG_RUN - SHORT_RUN), tool
    return None, None


def heap_allocations(bench, kind, path):
    run = subprocess.run([bench, "--cost", kind, path, "2000"], check=True,
                         capture_output=True, text=True)
    m = re.search(r"heap_allocations_per_transfer (\S+)", run.stdout)
    try:
        return float(m.group(1))
    except (AttributeError, ValueError):
        return None


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    bench = sys.argv[1]
    tools = {t: shutil.which(t) is not None for t in ("valgrind",)}
    figures = {}
    counted_by = set()
    with tempfile.TemporaryDirectory() as work:
        for kind, _ in KINDS:
            for path in PATHS:
                row = {"heap_allocations": heap_allocations(bench, kind, path)}
                if tools["valgrind"]:
                    row["instructions"], row["driver_instructions"] = instructions(
                        bench, kind, path, work)
                row["futex_calls"], row["futex_counted_by"] = futex_calls(bench, kind, path, work)
                counted_by.add(row["futex_counted_by"])
                figures["%s/%s" % (kind, path)] = row
        if tools["valgrind"]:
            for devices in BUS_DEVICES:
                total, _ = instructions(bench, "vendor_in", "floor", work, devices)
                figures["vendor_in/floor/devices:%d" % devices] = {"instructions": total}

    def show(value, fmt):
        return fmt % value if value is not None else "?"

    print("\n==== Cost per transfer (deterministic counts; every thread that works on a transfer)")
    if not tools["valgrind"]:
        print("  valgrind is not installed: no instruction counts (scripts/setup.sh bench)")
    if None in counted_by:
        print("  neither perf's system call tracepoints nor strace could count futex calls")
    print("  %-17s %11s %11s %9s %8s %13s %7s %7s %7s %7s" %
          ("", "instr", "instr", "instr", "driver", "driver", "futex", "futex", "heap", "heap"))
    print("  %-17s %11s %11s %9s %8s %13s %7s %7s %7s %7s" %
          ("", "whole path", "floor", "whole/fl", "instr", "share of wh.", "whole", "floor",
           "whole", "floor"))
    for kind, label in KINDS:
        w = figures["%s/whole" % kind]
        f = figures["%s/floor" % kind]
        wi, fi = w.get("instructions"), f.get("instructions")
        ratio = wi / fi if wi and fi else None
        share = w["driver_instructions"] / wi if wi else None
        print("  %-17s %11s %11s %9s %8s %13s %7s %7s %7s %7s  %s" % (
            label, show(wi, "%.0f"), show(fi, "%.0f"), show(ratio, "%.3f"),
            show(w.get("driver_instructions"), "%.0f"),
            show(share * 100 if share is not None else None, "%.1f %%"),
            show(w.get("futex_calls"), "%.2f"), show(f.get("futex_calls"), "%.2f"),
            show(w["heap_allocations"], "%.2f"), show(f["heap_allocations"], "%.2f"),
            "" if ratio is None else
            ("goal met" if ratio <= INSTRUCTION_GOAL else "GOAL MISSED")))
        w["instruction_ratio_whole_over_floor"] = ratio
    print("  instr whole/fl: instructions of the whole path divided by those of the floor "
          "(goal: at most %.2f);\n"
          "  driver share: the driver's own instructions divided by the whole path's;\n"
          "  futex: futex system calls per transfer, all threads (counted by %s); heap: malloc and "
          "new calls per\n  transfer, all threads (goal: 0 on the whole path)" %
          (INSTRUCTION_GOAL, ", ".join(sorted(t for t in counted_by if t)) or "nothing"))
    if tools["valgrind"]:
        counts = [figures["vendor_in/floor/devices:%d" % d]["instructions"] for d in BUS_DEVICES]
        growth = counts[-1] / counts[0] - 1
        print("\n  floor vendor IN, by devices on the bus: %s instructions; %d devices / %d: "
              "%+.1f %% (goal: within %.0f %%, %s)" % (
                  ", ".join("%d: %.0f" % (d, c) for d, c in zip(BUS_DEVICES, counts)),
                  BUS_DEVICES[-1], BUS_DEVICES[0], growth * 100, BUS_DEVICES_GOAL * 100,
                  "goal met" if abs(growth) <= BUS_DEVICES_GOAL else "GOAL MISSED"))
    if len(sys.argv) == 3:
        with open(sys.argv[2], "w") as f:
            json.dump(figures, f, indent=2)


if __name__ == "__main__":
    main()
