#!/usr/bin/python3
"""Mutation run: plants single-point faults in the driver, one at a time, and
runs the whole suite (CTest) against each.

A fault is one small change of one line of binding/, stream/, transfer/ or
install/: a comparison turned round, a condition negated, TRUE and FALSE
swapped, a call left out, a constant moved by one. Each is built in a copy of
the tree (build-mutate/src, the working tree is never touched) and tested;
a fault that fails at least one test is caught, one that passes every test
survives, one that does not compile does not count.

    scripts/mutate.py                 every fault (slow: each one rebuilds and runs the suite)
    scripts/mutate.py --sample 100    an evenly spread selection of 100 faults
    scripts/mutate.py --list          the faults, without running anything
    scripts/mutate.py --only binding/bulk_pipes.cpp:18:0   one fault, by its id

TEST_JOBS sets CTest's parallelism (default 6). The report goes to
build-mutate/report.md (and report.json); the survivors are listed with their
file, line and change.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DRIVER_DIRS = ("binding", "stream", "transfer", "install")

# (name, pattern, replacement): each match of the pattern on a line is one fault.
OPERATORS = [
    ("eq-to-ne", r"==", "!="),
    ("ne-to-eq", r"!=", "=="),
    ("lt-to-le", r"(?<![<\-])<(?![<=])", "<="),
    ("le-to-lt", r"<=", "<"),
    ("gt-to-ge", r"(?<![>\-])>(?![>=])", ">="),
    ("ge-to-gt", r">=", ">"),
    ("and-to-or", r"&&", "||"),
    ("or-to-and", r"\|\|", "&&"),
    ("true-to-false", r"\bTRUE\b", "FALSE"),
    ("false-to-true", r"\bFALSE\b", "TRUE"),
    ("drop-not", r"(?<=\()!(?!=)", ""),
    ("plus-to-minus", r"(?<= )\+(?= )", "-"),
    ("minus-to-plus", r"(?<= )-(?= )", "+"),
    ("zero-to-one", r"(?<![\w.])0(?![\w.x])", "1"),
    ("one-to-zero", r"(?<![\w.])1(?![\w.x])", "0"),
]

# A statement that is just a call, on one line: left out.
CALL_STATEMENT = re.compile(r"^(\s*)([A-Za-z_][\w]*(?:->[\w]+|\.[\w]+)*\s*\(.*\));\s*$")
SKIP_LINE = re.compile(r"^\s*(#|//|\*|/\*)")


def strip_strings(line):
    """The line with string and character literals and a trailing comment blanked."""
    out = re.sub(r'u?"(?:\\.|[^"\\])*"', lambda m: "_" * len(m.group(0)), line)
    out = re.sub(r"'(?:\\.|[^'\\])'", lambda m: "_" * len(m.group(0)), out)
    cut = out.find("//")
    if cut >= 0:
        out = out[:cut] + " " * (len(out) - cut)
    return out


def driver_files():
    files = []
    for d in DRIVER_DIRS:
        files += sorted((ROOT / d).glob("*.cpp"))
    return [f.relative_to(ROOT).as_posix() for f in files]


def faults_of(path):
    lines = (ROOT / path).read_text().splitlines(keepends=True)
    faults = []
    depth = 0
    for number, line in enumerate(lines, 1):
        code = strip_strings(line)
        in_function = depth > 0
        depth += code.count("{") - code.count("}")
        if SKIP_LINE.match(line) or not in_function:
            continue
        index = 0
        for name, pattern, replacement in OPERATORS:
            for m in re.finditer(pattern, code):
                mutated = line[: m.start()] + replacement + line[m.end() :]
                faults.append(
                    {
                        "id": f"{path}:{number}:{index}",
                        "file": path,
                        "line": number,
                        "operator": name,
                        "original": line.strip(),
                        "mutated": mutated.strip(),
                        "text": mutated,
                    }
                )
                index += 1
        m = CALL_STATEMENT.match(code)
        if m and not re.match(r"\s*(return|if|while|for|switch)\b", code):
            faults.append(
                {
                    "id": f"{path}:{number}:{index}",
                    "file": path,
                    "line": number,
                    "operator": "drop-call",
                    "original": line.strip(),
                    "mutated": "(left out)",
                    "text": m.group(1) + ";\n",
                }
            )
    return faults


def all_faults():
    faults = []
    for path in driver_files():
        faults += faults_of(path)
    return faults


def sample(faults, count):
    if count >= len(faults):
        return faults
    step = len(faults) / count
    return [faults[int(i * step)] for i in range(count)]


def run(cmd, cwd=None, log=None, timeout=None):
    start = time.monotonic()
    try:
        p = subprocess.run(
            cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            timeout=timeout,
        )
        code, out = p.returncode, p.stdout
    except subprocess.TimeoutExpired as e:
        code, out = -1, (e.stdout or b"").decode(errors="replace") if isinstance(
            e.stdout, bytes) else (e.stdout or "")
    if log is not None:
        log.write_text(out)
    return code, out, time.monotonic() - start


def copy_tree(src):
    """The tracked files of the working tree, as they are now, in src."""
    files = subprocess.run(
        ["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT, stdout=subprocess.PIPE,
        text=True, check=True,
    ).stdout.split()
    if src.exists():
        shutil.rmtree(src)
    for f in files:
        source = ROOT / f
        if not source.is_file():
            continue
        target = src / f
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(source, target)  # a fresh time: every object is rebuilt from it


FAILURE_LINE = re.compile(
    r"Test\s+#\d+:\s+(\S+)\s.*?(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|"
    r"Subprocess aborted|SEGFAULT|Child aborted|Not Run)")


def run_suite(cmd, log, timeout):
    """Runs CTest; at its first failing test the whole suite is stopped (the
    fault is caught, the tests still running need not finish). Returns the
    failing test, or None when every test passed."""
    out = []
    failed = None
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    deadline = time.monotonic() + timeout
    try:
        for line in p.stdout:
            out.append(line)
            m = FAILURE_LINE.search(line)
            if m:
                failed = f"{m.group(1)} ({m.group(2).strip('*').lower()})"
                break
            if time.monotonic() > deadline:
                failed = "suite time-out"
                break
    finally:
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        p.wait()
        log.write_text("".join(out))
    if failed is None and p.returncode != 0:
        failed = "ctest " + str(p.returncode)
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sample", type=int, default=0, help="test an evenly spread selection")
    parser.add_argument("--only", action="append", default=[], help="a fault id (repeatable)")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    parser.add_argument("--out", default=str(ROOT / "build-mutate"), help="work folder")
    parser.add_argument("--resume", action="store_true",
                        help="keep the results of report.json and test only the other faults")
    args = parser.parse_args()

    faults = all_faults()
    if args.only:
        wanted = set(args.only)
        faults = [f for f in faults if f["id"] in wanted]
    elif args.sample:
        faults = sample(faults, args.sample)
    if args.list:
        for f in faults:
            print(f"{f['id']:<40} {f['operator']:<14} {f['original']}  =>  {f['mutated']}")
        print(f"{len(faults)} faults")
        return 0

    out = Path(args.out)
    src = out / "src"
    build = out / "build"
    logs = out / "logs"
    out.mkdir(parents=True, exist_ok=True)
    logs.mkdir(exist_ok=True)
    jobs = os.environ.get("TEST_JOBS", "6")
    started = time.monotonic()

    print(f"mutate: copying the tree to {src}", flush=True)
    copy_tree(src)
    code, output, _ = run(
        ["cmake", "-S", str(src), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
         "-DZMX_BUILD_BENCH=OFF"], log=logs / "configure.log")
    if code != 0:
        print(output)
        return 1
    code, output, _ = run(["cmake", "--build", str(build)], log=logs / "build.log")
    if code != 0:
        print(output)
        return 1
    ctest = ["ctest", "--test-dir", str(build), "-j", jobs, "--stop-on-failure"]
    code, output, baseline = run(ctest, log=logs / "baseline.log")
    if code != 0:
        print("mutate: the unchanged driver fails the suite; see", logs / "baseline.log")
        return 1
    print(f"mutate: the unchanged suite passes in {baseline:.0f} s; {len(faults)} faults", flush=True)

    results = []
    if args.resume and (out / "report.json").exists():
        results = json.loads((out / "report.json").read_text())
        done = {r["id"] for r in results}
        faults = [f for f in faults if f["id"] not in done]
        print(f"mutate: {len(done)} results kept, {len(faults)} faults to go", flush=True)
    total = len(results) + len(faults)
    for n, fault in enumerate(faults, len(results) + 1):
        path = src / fault["file"]
        original = path.read_text().splitlines(keepends=True)
        mutated = list(original)
        mutated[fault["line"] - 1] = fault["text"]
        path.write_text("".join(mutated))
        t0 = time.monotonic()
        try:
            code, output, _ = run(["cmake", "--build", str(build)])
            if code != 0:
                outcome, detail = "not compiled", ""
            else:
                failed = run_suite(ctest, logs / f"{n:03d}.log", timeout=1800)
                if failed is None:
                    outcome, detail = "survived", ""
                else:
                    outcome, detail = "caught", failed
        finally:
            path.write_text("".join(original))
        took = time.monotonic() - t0
        results.append(dict(fault, outcome=outcome, detail=detail, seconds=round(took, 1)))
        del results[-1]["text"]
        print(f"[{n}/{total}] {outcome:<12} {took:5.0f} s  {fault['id']:<36} "
              f"{fault['original']}  =>  {fault['mutated']}  {detail}", flush=True)
        (out / "report.json").write_text(json.dumps(results, indent=1))

    # leave the copy's build matching the unchanged sources
    run(["cmake", "--build", str(build)])
    total = time.monotonic() - started
    caught = [r for r in results if r["outcome"] == "caught"]
    survived = [r for r in results if r["outcome"] == "survived"]
    broken = [r for r in results if r["outcome"] == "not compiled"]
    counted = len(caught) + len(survived)
    lines = [
        "# Mutation run",
        "",
        f"{len(results)} faults in {len(driver_files())} driver files; "
        f"{len(broken)} did not compile; of the {counted} that did, {len(caught)} caught, "
        f"{len(survived)} survived; {total / 60:.0f} min in all "
        f"(the unchanged suite: {baseline:.0f} s, TEST_JOBS={jobs}).",
        "",
        "| survivor | operator | line | change |",
        "| --- | --- | --- | --- |",
    ]
    for r in survived:
        lines.append(f"| `{r['id']}` | {r['operator']} | `{r['original']}` | `{r['mutated']}` |")
    (out / "report.md").write_text("\n".join(lines) + "\n")
    print()
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
