#!/usr/bin/python3
"""Mutation run: plants single-point faults in the driver, one at a time, and
runs the whole suite (CTest) against each.

A fault is one small change of binding/, stream/, transfer/ or install/: a
comparison turned round, a condition negated, TRUE and FALSE swapped, a call
left out, a constant moved by one; and the faults that matter in a driver
of this kind: a comparison made signed (or unsigned), a lock's enter or
leave left out or the whole critical section not taken, an event's set or
reset left out, a time-out constant or field taken for another, two
arguments swapped in a call through the host driver's function table. Each is built in a copy of
the tree (build-mutate/src, the working tree is never touched) and tested;
a fault that fails at least one test is caught, one that passes every test
survives, one that does not compile does not count.

    scripts/mutate.py                 every fault (slow: each one rebuilds and runs the suite)
    scripts/mutate.py --sample 100    an evenly spread selection of 100 faults
    scripts/mutate.py --list          the faults, without running anything
    scripts/mutate.py --only binding/bulk_pipes.cpp:18:0   one fault, by its id

TEST_JOBS sets CTest's parallelism (default 6), BUILD_JOBS the build's
(default 4). The report goes to build-mutate/report.md (and report.json); the
survivors are listed with their file, function, code and change.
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

# What a left-out call statement is called, by the function it calls.
DROPPED_CALL_KIND = {
    "EnterCriticalSection": "drop-lock-enter",
    "LeaveCriticalSection": "drop-lock-leave",
    "EventModify": "drop-event",
    "SetEvent": "drop-event",
    "ResetEvent": "drop-event",
}
LOCK_ENTER = re.compile(r"^\s*EnterCriticalSection\((.*)\);\s*$")
LOCK_LEAVE = re.compile(r"^\s*LeaveCriticalSection\((.*)\);\s*$")
# An event's set or reset whose result is used: the call replaced by the
# success it would have reported.
EVENT_CALL = re.compile(r"\b(?:EventModify|SetEvent|ResetEvent)\s*\(")

# A relational comparison of two plain operands (names, fields, numbers,
# optionally cast): made signed, or unsigned where one side is cast signed.
OPERAND = r"(?:\((?:LONG|DWORD|int|INT)\)\s*)?[A-Za-z_0-9][\w]*(?:(?:->|\.)[A-Za-z_]\w*)*"
RELATION = re.compile(
    r"(?<![\w>)\-])(" + OPERAND + r")\s*(<=|>=|(?<![<\-])<(?![<=])|(?<![>\-])>(?![>=]))\s*(" + OPERAND + r")(?![\w(\[])")
SIGNED_CAST = re.compile(r"^\((?:LONG|int|INT)\)\s*")
ANY_CAST = re.compile(r"^\((?:LONG|DWORD|int|INT)\)\s*")

# Time-outs: the constants in milliseconds and the context's three fields.
# Each use is swapped for the next one of another value (constants) or the
# next field.
TIMEOUT_CONSTANTS = ["ZMX_CLOSE_WAIT_MS", "ZMX_SETTLE_PAUSE_MS", "ZMX_DEFAULT_TIMEOUT_MS",
                     "ZMX_READ_TIMEOUT_MS", "ZMX_WRITE_TIMEOUT_MS", "CLEAR_HALT_TIMEOUT_MS",
                     "INFINITE"]
TIMEOUT_FIELDS = ["DefaultTimeout", "ReadTimeout", "WriteTimeout"]

# A call through the host driver's function table (its members, and
# variables holding one of them, are named lpSomething).
TABLE_CALL = re.compile(r"\blp[A-Z]\w*\s*\(")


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


def timeout_values():
    """The value of each time-out constant, as the sources define it."""
    values = {}
    sources = []
    for d in DRIVER_DIRS + ("platform",):
        sources += sorted((ROOT / d).glob("*.h")) + sorted((ROOT / d).glob("*.cpp"))
    for f in sources:
        text = f.read_text()
        for name in TIMEOUT_CONSTANTS:
            m = re.search(r"#define\s+" + name + r"\s+(\w+)", text)
            if m:
                values[name] = (int(m.group(1).rstrip("uUlL"), 0), "macro")
            m = re.search(r"\b" + name + r"\s*=\s*(\w+)\s*;", text)
            if m:
                values[name] = (int(m.group(1).rstrip("uUlL"), 0), "constant")
    return values


def timeout_substitute(name, values):
    """The text that takes the place of a time-out: the next field, or the
    value of the next constant of another value, written out (the file need
    not see that constant); a constant of the file itself stays used, so
    that the fault compiles."""
    if name in TIMEOUT_FIELDS:
        return TIMEOUT_FIELDS[(TIMEOUT_FIELDS.index(name) + 1) % len(TIMEOUT_FIELDS)]
    if name not in values:
        return None
    value, kind = values[name]
    start = TIMEOUT_CONSTANTS.index(name)
    for k in range(1, len(TIMEOUT_CONSTANTS)):
        other = TIMEOUT_CONSTANTS[(start + k) % len(TIMEOUT_CONSTANTS)]
        if other in values and values[other][0] != value:
            literal = f"{values[other][0]:#x}u /* {other} */"
            return f"({name} * 0 + {literal})" if kind == "constant" else literal
    return None


def matching_paren(text, open_at):
    """The index of the parenthesis that closes the one at open_at, or -1."""
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


def split_arguments(text):
    """(start, end) of each top-level argument of an argument list's text."""
    spans, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            spans.append((start, i))
            start = i + 1
    spans.append((start, len(text)))
    return spans


def function_spans(lines):
    """For each line (from 1), the name of the function it is in (None outside)."""
    names = [None]
    depth = 0
    current = None
    header = ""  # the declaration being read at file level
    for line in lines:
        code = strip_strings(line)
        if depth == 0:
            if SKIP_LINE.match(line) or code.strip().endswith(";"):
                header = ""
            else:
                header += " " + code.strip()
                if "{" in code:
                    m = re.findall(r"([A-Za-z_]\w*)\s*\(", header)
                    current = m[0] if m else None
                    header = ""
        names.append(current if depth > 0 else None)
        depth += code.count("{") - code.count("}")
        if depth == 0:
            current = None
    return names


def faults_of(path):
    lines = (ROOT / path).read_text().splitlines(keepends=True)
    functions = function_spans(lines)
    values = timeout_values()
    faults = []
    index_of = {}

    def add(number, operator, mutated_text, shown=None, edits=None, original=None):
        index = index_of.get(number, 0)
        index_of[number] = index + 1
        edits = edits or {number: mutated_text}
        faults.append(
            {
                "id": f"{path}:{number}:{index}",
                "file": path,
                "line": number,
                "function": functions[number],
                "operator": operator,
                "original": original or lines[number - 1].strip(),
                "mutated": shown if shown is not None else mutated_text.strip(),
                "edits": {str(k): v for k, v in edits.items()},
            }
        )

    depth = 0
    for number, line in enumerate(lines, 1):
        code = strip_strings(line)
        in_function = depth > 0
        depth += code.count("{") - code.count("}")
        if SKIP_LINE.match(line) or not in_function:
            continue
        for name, pattern, replacement in OPERATORS:
            for m in re.finditer(pattern, code):
                add(number, name, line[: m.start()] + replacement + line[m.end() :])
        # signedness of a relational comparison
        for m in RELATION.finditer(code):
            left, op, right = m.group(1), m.group(2), m.group(3)
            if re.fullmatch(r"\d+[uU]?", left) and re.fullmatch(r"\d+[uU]?", right):
                continue
            if left.endswith("_cast"):
                continue  # a template's brackets
            signed = SIGNED_CAST.match(left) or SIGNED_CAST.match(right)
            cast = "(DWORD)" if signed else "(LONG)"
            bare_l, bare_r = ANY_CAST.sub("", left), ANY_CAST.sub("", right)
            text = f"{cast}({bare_l}) {op} {cast}({bare_r})"
            add(number, "signed-to-unsigned" if signed else "unsigned-to-signed",
                line[: m.start()] + text + line[m.end() :])
        # time-outs
        for name in TIMEOUT_CONSTANTS + TIMEOUT_FIELDS:
            for m in re.finditer(r"\b" + name + r"\b", code):
                other = timeout_substitute(name, values)
                if other is not None:
                    add(number, "swap-timeout", line[: m.start()] + other + line[m.end() :])
        # an event's set or reset whose result is used
        for m in EVENT_CALL.finditer(code):
            if CALL_STATEMENT.match(code) and code.strip().startswith(m.group(0).rstrip("( ")):
                continue  # a plain statement: left out below
            close = matching_paren(code, m.end() - 1)
            if close > 0:
                add(number, "drop-event", line[: m.start()] + "TRUE" + line[close + 1 :])
        # a statement that is just a call, left out
        m = CALL_STATEMENT.match(code)
        if m and not re.match(r"\s*(return|if|while|for|switch)\b", code):
            callee = re.match(r"\s*([A-Za-z_]\w*)", code).group(1)
            add(number, DROPPED_CALL_KIND.get(callee, "drop-call"), m.group(1) + ";\n",
                shown="(left out)")
        # a critical section not taken at all: the enter and the leaves that
        # follow it in the same function, before the lock is entered again
        m = LOCK_ENTER.match(code)
        if m:
            lock = m.group(1).strip()
            removed = {number: LOCK_ENTER.match(code).group(0)[: len(line) - len(line.lstrip())]
                       + ";\n"}
            for later in range(number + 1, len(lines) + 1):
                if functions[later] != functions[number]:
                    break
                later_code = strip_strings(lines[later - 1])
                again = LOCK_ENTER.match(later_code)
                if again and again.group(1).strip() == lock:
                    break
                leave = LOCK_LEAVE.match(later_code)
                if leave and leave.group(1).strip() == lock:
                    indent = lines[later - 1][: len(lines[later - 1]) - len(lines[later - 1].lstrip())]
                    removed[later] = indent + ";\n"
            if len(removed) > 1:
                add(number, "drop-lock", None, shown=f"(left out with its {len(removed) - 1} "
                    "leave" + ("s" if len(removed) > 2 else "") + ")", edits=removed)
    faults += table_call_swaps(path, lines, functions, add)
    return faults


def table_call_swaps(path, lines, functions, add):
    """Two neighbouring arguments swapped in a call through the function
    table; the call may span lines (the mutated call is put on its first)."""
    text = "".join(lines)
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line))
    code = "".join(strip_strings(line) for line in lines)
    for m in TABLE_CALL.finditer(code):
        number = next(i for i in range(1, len(starts)) if starts[i] > m.start())
        if functions[number] is None or SKIP_LINE.match(lines[number - 1]):
            continue
        open_at = m.end() - 1
        close = matching_paren(code, open_at)
        if close < 0:
            continue
        args = split_arguments(code[open_at + 1 : close])
        last = next(i for i in range(1, len(starts)) if starts[i] > close)
        for k in range(len(args) - 1):
            (a0, a1), (b0, b1) = args[k], args[k + 1]
            a = text[open_at + 1 + a0 : open_at + 1 + a1]
            b = text[open_at + 1 + b0 : open_at + 1 + b1]
            if a.strip() == b.strip():
                continue
            inner = (text[open_at + 1 : open_at + 1 + a0] + " " + b.strip() + "," + " " + a.strip()
                     + text[open_at + 1 + b1 : close])
            call = text[starts[number - 1] : open_at + 1] + inner + text[close : starts[last]]
            one_line = re.sub(r"\s*\n\s*", " ", call.rstrip("\n")) + "\n"
            edits = {number: one_line}
            for later in range(number + 1, last + 1):
                edits[later] = "\n"
            add(number, "swap-table-arguments", one_line, edits=edits,
                shown=f"{a.strip()} <-> {b.strip()}",
                original=re.sub(r"\s+", " ", text[starts[number - 1] : starts[last]].strip()))
    return []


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
            print(f"{f['id']:<40} {f['operator']:<22} {f['original']}  =>  {f['mutated']}")
        print(f"{len(faults)} faults")
        return 0

    out = Path(args.out)
    src = out / "src"
    build = out / "build"
    logs = out / "logs"
    out.mkdir(parents=True, exist_ok=True)
    logs.mkdir(exist_ok=True)
    jobs = os.environ.get("TEST_JOBS", "6")
    build_jobs = os.environ.get("BUILD_JOBS", "4")
    started = time.monotonic()

    print(f"mutate: copying the tree to {src}", flush=True)
    copy_tree(src)
    code, output, _ = run(
        ["cmake", "-S", str(src), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
         "-DZMX_BUILD_BENCH=OFF"], log=logs / "configure.log")
    if code != 0:
        print(output)
        return 1
    code, output, _ = run(["cmake", "--build", str(build), "-j", build_jobs], log=logs / "build.log")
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
        for line, text in fault["edits"].items():
            mutated[int(line) - 1] = text
        path.write_text("".join(mutated))
        t0 = time.monotonic()
        try:
            code, output, _ = run(["cmake", "--build", str(build), "-j", build_jobs])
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
        del results[-1]["edits"]
        print(f"[{n}/{total}] {outcome:<12} {took:5.0f} s  {fault['id']:<36} "
              f"{fault['original']}  =>  {fault['mutated']}  {detail}", flush=True)
        (out / "report.json").write_text(json.dumps(results, indent=1))

    # leave the copy's build matching the unchanged sources
    run(["cmake", "--build", str(build), "-j", build_jobs])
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
        "| survivor | function | operator | code | change |",
        "| --- | --- | --- | --- | --- |",
    ]
    for r in survived:
        lines.append(f"| `{r['id']}` | `{r.get('function')}` | {r['operator']} | "
                     f"`{r['original']}` | `{r['mutated']}` |")
    (out / "report.md").write_text("\n".join(lines) + "\n")
    print()
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
