#!/usr/bin/env python3
"""The driver's whole path beside a peer, libusb's own synchronous transfers
on the same loopback device (3c7d:9a42), both driven by zmx_peer
(bench/peer/) in one run of this script:

- over the usbfs test bed (umockdev): per transfer, the instructions of every
  thread in user space while the measured loop runs (valgrind's callgrind,
  instrumentation on around the loop only; the test bed's own handler runs in
  the process and is in both columns), the system calls and the futex calls
  (perf's tracepoints, else strace -f -c; over two runs of different lengths,
  their difference per transfer, so that setting up counts for nothing) and
  the heap allocations (counted inside the program);
- over the kernel (scripts/kernel-test.sh --bench: Debian's kernel under
  QEMU, the loopback model served by zmxusbip over USB/IP into vhci_hcd): MiB/s
  of 1 MiB bulk OUT and IN, and vendor round trips per second, over a number
  of rounds, each round running the peer, the whole path and the peer with
  its writes cut in the driver's 4096-byte transfers, one after the other.

  scripts/bench_peer.py BUILD_DIR [JSON_OUT]

Environment: ZMX_PEER_ROUNDS (kernel rounds, default 7), ZMX_PEER_KERNEL=0 to
leave the kernel out. Prints a table; writes the figures as JSON when asked.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_cost import callgrind_costs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTBED = os.path.join(ROOT, "tests", "usbfs", "run_in_testbed.sh")
KERNEL_TEST = os.path.join(ROOT, "scripts", "kernel-test.sh")
MIB = 1 << 20

# kind, label, bytes each way, transfers under callgrind, the two run lengths
# for the system call counts
KINDS = [
    ("vendor_in", "vendor IN 255 B", 255, 200, (100, 400)),
    ("vendor_out", "vendor OUT 255 B", 255, 200, (100, 400)),
    ("bulk_4KiB", "bulk 4 KiB out+in", 4096, 100, (50, 200)),
    ("bulk_1MiB", "bulk 1 MiB out+in", MIB, 4, (2, 10)),
]
# the peer with writes cut as the driver cuts them differs only where a
# write is longer than 4096 bytes
CHUNKED_KINDS = ("bulk_1MiB",)
GOAL = 0.9
LINE = re.compile(r"zmx-peer: (.*)$")


def parse_lines(text):
    rows = []
    for line in text.splitlines():
        m = LINE.search(line)
        if m:
            rows.append(dict(f.split("=", 1) for f in m.group(1).split()))
    return rows


def run_peer(bench, path, kind, transfers, prefix=()):
    out = subprocess.run(list(prefix) + [TESTBED, bench, path, "%s=%d" % (kind, transfers)],
                         check=True, capture_output=True, text=True).stdout
    rows = parse_lines(out)
    if not rows:
        raise RuntimeError("zmx_peer %s %s printed nothing" % (path, kind))
    return rows[0]


def instructions(bench, path, kind, transfers, work):
    out = os.path.join(work, "callgrind.%s.%s" % (path, kind))
    subprocess.run([TESTBED, "valgrind", "--tool=callgrind", "--instr-atstart=no",
                    "--callgrind-out-file=" + out, bench, path, "%s=%d" % (kind, transfers)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return callgrind_costs(out)[0] / transfers


def perf_counts(bench, path, kind, transfers, work):
    """(system calls, futex calls) of a run by perf's tracepoints; None where
    they cannot be read here."""
    if shutil.which("perf") is None:
        return None
    out = os.path.join(work, "perf.%s.%s.%d" % (path, kind, transfers))
    run = subprocess.run(["perf", "stat", "-x", ",", "-o", out, "-e",
                          "raw_syscalls:sys_enter,syscalls:sys_enter_futex", TESTBED, bench,
                          path, "%s=%d" % (kind, transfers)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if run.returncode != 0:
        return None
    counts = {}
    with open(out) as f:
        for line in f:
            fields = line.split(",")
            if len(fields) > 2:
                try:
                    counts[fields[2]] = int(fields[0])
                except ValueError:
                    return None
    if len(counts) != 2:
        return None
    return counts["raw_syscalls:sys_enter"], counts["syscalls:sys_enter_futex"]


def strace_counts(bench, path, kind, transfers, work):
    if shutil.which("strace") is None:
        return None
    out = os.path.join(work, "strace.%s.%s.%d" % (path, kind, transfers))
    subprocess.run(["strace", "-f", "-c", "-o", out, TESTBED, bench, path,
                    "%s=%d" % (kind, transfers)], check=True, stdout=subprocess.DEVNULL)
    total = futex = 0
    with open(out) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "total":
                total = int(fields[2])
            elif fields and fields[-1] == "futex":
                futex = int(fields[3])
    return total, futex


def syscalls(bench, path, kind, lengths, work):
    """(system calls, futex calls) per transfer and the tool that counted."""
    for tool, count in (("perf", perf_counts), ("strace", strace_counts)):
        runs = [count(bench, path, kind, n, work) for n in lengths]
        if None not in runs:
            span = lengths[1] - lengths[0]
            return ((runs[1][0] - runs[0][0]) / span, (runs[1][1] - runs[0][1]) / span, tool)
    return None, None, None


def testbed_figures(bench):
    figures = {}
    have_valgrind = shutil.which("valgrind") is not None
    with tempfile.TemporaryDirectory() as work:
        for kind, _, _, cg_transfers, lengths in KINDS:
            paths = ["whole", "peer"] + (["peer_chunked"] if kind in CHUNKED_KINDS else [])
            for path in paths:
                row = run_peer(bench, path, kind, lengths[1])
                figures["%s/%s" % (kind, path)] = f = {
                    "heap_allocations": None if row["heap"] == "unknown" else float(row["heap"]),
                    "seconds": (float(row["out_s"]) + float(row["in_s"])) / lengths[1],
                }
                if have_valgrind:
                    f["instructions"] = instructions(bench, path, kind, cg_transfers, work)
                f["syscalls"], f["futex_calls"], f["counted_by"] = syscalls(
                    bench, path, kind, lengths, work)
    return figures, have_valgrind


def kernel_figures(build, rounds):
    env = dict(os.environ, ZMX_KERNEL_ROUNDS=str(rounds),
               ZMX_KERNEL_TIMEOUT=str(120 + 90 * rounds))
    run = subprocess.run([KERNEL_TEST, "--bench", build], env=env, capture_output=True,
                         text=True, errors="replace")
    if run.returncode != 0:
        sys.stderr.write(run.stdout[-4000:] + run.stderr[-2000:])
        raise RuntimeError("the kernel leg's benchmark failed (exit %d)" % run.returncode)
    per_round = {}
    for row in parse_lines(run.stdout):
        n = int(row["transfers"])
        nbytes = next(b for k, _, b, _, _ in KINDS if k == row["kind"])
        out_s, in_s = float(row["out_s"]), float(row["in_s"])
        out_fast, in_fast = float(row["out_fast"]), float(row["in_fast"])
        # over the whole loop, and in its fastest batch
        if row["kind"].startswith("vendor"):
            value = {"per_s": n / (out_s + in_s), "per_s/fast": 1 / (out_fast + in_fast)}
        else:
            value = {"out_mib_s": n * nbytes / MIB / out_s, "in_mib_s": n * nbytes / MIB / in_s,
                     "out_mib_s/fast": nbytes / MIB / out_fast,
                     "in_mib_s/fast": nbytes / MIB / in_fast}
        value["heap_allocations"] = None if row["heap"] == "unknown" else float(row["heap"])
        per_round.setdefault(row["kind"], {}).setdefault(row["path"], {})[int(row["round"])] = value
    return per_round


def spread(values):
    return statistics.median(values), min(values), max(values)


def show(value, fmt):
    return fmt % value if value is not None else "?"


def print_testbed(figures, have_valgrind):
    print("\n  Over the usbfs test bed (umockdev), per transfer, every thread of the process "
          "(the test bed's own\n  handler and model run in it and are in both columns):")
    if not have_valgrind:
        print("  valgrind is not installed: no instruction counts (scripts/setup.sh bench)")
    head = ("", "instr", "instr", "instr", "syscalls", "syscalls", "syscalls", "futex", "futex",
            "heap", "heap")
    print("  %-18s %10s %10s %7s %9s %9s %8s %6s %6s %8s %8s" % head)
    print("  %-18s %10s %10s %7s %9s %9s %8s %6s %6s %8s %8s" % (
        "", "whole", "peer", "wh/peer", "whole", "peer", "wh/peer", "whole", "peer", "whole",
        "peer"))
    tools = set()
    for kind, label, _, _, _ in KINDS:
        for peer, suffix in (("peer", ""), ("peer_chunked", ", 4 KiB writes")):
            if "%s/%s" % (kind, peer) not in figures:
                continue
            w, p = figures[kind + "/whole"], figures["%s/%s" % (kind, peer)]
            tools.add(w["counted_by"])
            wi, pi = w.get("instructions"), p.get("instructions")
            ws, ps = w["syscalls"], p["syscalls"]
            print("  %-18s %10s %10s %7s %9s %9s %8s %6s %6s %8s %8s" % (
                (label if not suffix else "  peer" + suffix), show(wi, "%.0f"), show(pi, "%.0f"),
                show(wi / pi if wi and pi else None, "%.3f"), show(ws, "%.1f"),
                show(ps, "%.1f"), show(ws / ps if ws and ps else None, "%.3f"),
                show(w["futex_calls"], "%.1f"), show(p["futex_calls"], "%.1f"),
                show(w["heap_allocations"], "%.1f"), show(p["heap_allocations"], "%.1f")))
    print("  (system and futex calls counted by %s; instructions by callgrind; heap: malloc "
          "and new calls)" % (", ".join(sorted(t for t in tools if t)) or "nothing"))


def print_kernel(per_round, rounds):
    print("\n  Over the kernel (Debian's kernel under QEMU TCG, the loopback model on USB/IP into "
          "vhci_hcd), %d rounds.\n  best: the fastest eighth of a run's loop, best of the rounds "
          "(what the shared machine disturbed\n  least); per round: the whole loop's ratio, "
          "median of the rounds (lowest-highest), which shows the noise." % rounds)
    print("  %-22s %9s %9s %9s %21s %10s %10s" % (
        "", "whole", "peer", "whole/", "whole/peer", "peer 4 KiB", "whole/peer"))
    print("  %-22s %9s %9s %9s %21s %10s %10s" % (
        "", "best", "best", "peer best", "per round", "writes", "4 KiB, best"))
    rows = [("bulk OUT 1 MiB, MiB/s", "bulk_1MiB", "out_mib_s"),
            ("bulk IN 1 MiB, MiB/s", "bulk_1MiB", "in_mib_s"),
            ("bulk OUT 4 KiB, MiB/s", "bulk_4KiB", "out_mib_s"),
            ("bulk IN 4 KiB, MiB/s", "bulk_4KiB", "in_mib_s"),
            ("vendor IN, per s", "vendor_in", "per_s"),
            ("vendor OUT, per s", "vendor_out", "per_s")]
    summary = {}
    for label, kind, key in rows:
        paths = per_round.get(kind, {})
        if "whole" not in paths or "peer" not in paths:
            continue
        best = {p: max(r[key + "/fast"] for r in v.values()) for p, v in paths.items()}
        common = sorted(set(paths["whole"]) & set(paths["peer"]))
        per = spread([paths["whole"][r][key] / paths["peer"][r][key] for r in common])
        row = {"whole_best": best["whole"], "peer_best": best["peer"],
               "whole_over_peer_best": best["whole"] / best["peer"],
               "whole_over_peer_per_round": per}
        chunked = chunked_ratio = "-"
        if kind in CHUNKED_KINDS and "peer_chunked" in paths:
            row["peer_chunked_best"] = best["peer_chunked"]
            row["whole_over_peer_chunked_best"] = best["whole"] / best["peer_chunked"]
            chunked = "%.4g" % best["peer_chunked"]
            chunked_ratio = "%.3f" % row["whole_over_peer_chunked_best"]
        print("  %-22s %9.4g %9.4g %9.3f %21s %10s %10s" % (
            label, best["whole"], best["peer"], row["whole_over_peer_best"],
            "%.3f (%.3f-%.3f)" % per, chunked, chunked_ratio))
        summary["%s/%s" % (kind, key)] = row
    for key, label in (("bulk_1MiB/out_mib_s", "OUT"), ("bulk_1MiB/in_mib_s", "IN")):
        if key in summary:
            ratio = summary[key]["whole_over_peer_best"]
            print("  goal: the whole path's 1 MiB bulk %s at least %.1f of the peer's: %.3f, %s" %
                  (label, GOAL, ratio, "met" if ratio >= GOAL else "MISSED"))
    print("  (the driver writes in transfers of at most 4096 bytes by design, the peer in one "
          "of 1 MiB;\n  \"peer 4 KiB writes\" is libusb making the same 256 transfers the "
          "driver makes)")
    return summary


def kernel_available(build):
    if os.environ.get("ZMX_PEER_KERNEL", "1") == "0":
        return "ZMX_PEER_KERNEL=0"
    if shutil.which("qemu-system-x86_64") is None or shutil.which("busybox") is None:
        return "qemu-system-x86_64 or busybox is missing (scripts/setup.sh kernel)"
    if not any(n.startswith("vmlinuz-") for n in os.listdir("/boot")):
        return "no kernel in /boot (scripts/setup.sh kernel)"
    if not os.access(os.path.join(build, "bin", "zmxusbip"), os.X_OK):
        return "%s/bin/zmxusbip is not built" % build
    return None


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    bench = os.path.join(build, "bin", "zmx_peer")
    print("\n==== Peer: the whole path beside libusb's own synchronous transfers, loopback "
          "3c7d:9a42")
    if not os.access(bench, os.X_OK):
        print("  %s is not built (libusb-1.0 was not found: scripts/setup.sh bench)" % bench)
        return
    result = {}
    if shutil.which("umockdev-wrapper") is None:
        print("  umockdev-wrapper is missing: no test-bed figures (scripts/setup.sh bench)")
    else:
        figures, have_valgrind = testbed_figures(bench)
        print_testbed(figures, have_valgrind)
        result["testbed"] = figures
    why_not = kernel_available(build)
    if why_not:
        print("\n  Over the kernel: left out, %s" % why_not)
    else:
        rounds = int(os.environ.get("ZMX_PEER_ROUNDS", "7"))
        per_round = kernel_figures(build, rounds)
        result["kernel"] = {"rounds": per_round, "ratios": print_kernel(per_round, rounds)}
    if len(sys.argv) == 3:
        with open(sys.argv[2], "w") as f:
            json.dump(result, f, indent=2)


if __name__ == "__main__":
    main()
