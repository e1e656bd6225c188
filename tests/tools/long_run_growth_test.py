#!/usr/bin/env python3
"""A long run's memory follows what its scenario keeps, not what it ran:
plays the same step 2000 and then 20000 times and checks that the peak
memory grows by at most a small fixed amount per step (the parsed step
itself), both plain and with --verbose. Usage: long_run_growth_test.py ZMXSIM"""
import os
import resource
import subprocess
import sys
import tempfile

ZMXSIM = sys.argv[1:]
# a parsed step and its share of the transcript writer; the call and wire
# logs of the steps that ran must not add to it
MAX_BYTES_PER_STEP = 1536


def scenario(steps):
    return ("install\nplug loopback\nopen readwrite\n"
            f"repeat n in 1..{steps - 5}: vendor-out request=1 value=$n data=01\n"
            "close\nuninstall\n")


def peak_rss_kib(path, options):
    # each run in a child of its own, so that its peak is its own
    code = ("import resource, subprocess, sys\n"
            "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)\n"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    out = subprocess.run([sys.executable, "-c", code] + ZMXSIM + options + [path],
                         capture_output=True, text=True, check=True, timeout=300)
    return int(out.stdout.strip())


def main():
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for steps in (2000, 20000):
            paths[steps] = os.path.join(tmp, f"s{steps}.zmx")
            with open(paths[steps], "w") as f:
                f.write(scenario(steps))
        for options in ([], ["--verbose"]):
            small = peak_rss_kib(paths[2000], options)
            large = peak_rss_kib(paths[20000], options)
            per_step = (large - small) * 1024 / 18000
            name = " ".join(options) or "plain"
            print(f"{name}: 2000 steps {small} KiB, 20000 steps {large} KiB, "
                  f"{per_step:.0f} bytes per step (at most {MAX_BYTES_PER_STEP})")
            if per_step > MAX_BYTES_PER_STEP:
                print(f"FAILED: {name}: memory grows with the steps that ran")
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
