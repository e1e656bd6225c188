#!/usr/bin/python3
"""Writes the driver's coverage into the reliability page.

Reads llvm-cov's summary (export -summary-only, JSON) and line listing (show,
text), and replaces what stands between the page's coverage markers with a
table of line and branch coverage per driver file and the list of every
driver line no test runs, each with the reason kept by hand in the reasons
file (tab-separated: file, the line's code, why; the code rather than the
line number, so that a reason survives edits elsewhere in the file).
"""

import argparse
import json
import re
import sys
from pathlib import Path

BEGIN = "<!-- coverage:begin (scripts/coverage.sh writes this part) -->"
END = "<!-- coverage:end -->"
DRIVER_DIRS = ("binding/", "stream/", "transfer/", "install/")


def relative(path, root):
    path = Path(path).resolve()
    try:
        return path.relative_to(root).as_posix()
    except ValueError:
        return path.as_posix()


def read_reasons(path):
    reasons = {}
    if not path.exists():
        return reasons
    for line in path.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        parts = line.split("\t")
        if len(parts) != 3:
            sys.exit(f"{path}: not three tab-separated fields: {line!r}")
        reasons[(parts[0], parts[1].strip())] = parts[2]
    return reasons


def not_run(listing, root):
    """The lines with a count of 0, as (file, line number, code), and the
    branches one side of which never ran, as (file, line number, code, the
    side never taken)."""
    lines, branches = [], []
    current = None
    last = None
    for text in listing.read_text(errors="replace").splitlines():
        header = re.match(r"^(/\S+):$", text)
        if header:
            current = relative(header.group(1), root)
            continue
        if not current or not current.startswith(DRIVER_DIRS):
            continue
        m = re.match(r"^\s*(\d+)\|\s*([0-9.kMGE]*)\|(.*)$", text)
        if m:
            last = (int(m.group(1)), m.group(3).strip())
            if m.group(2) == "0":
                lines.append((current, last[0], last[1]))
            continue
        b = re.search(r"Branch \((\d+):(\d+)\): \[True: ([0-9.kMGE]+), False: ([0-9.kMGE]+)\]", text)
        if b and last:
            for side, count in (("true", b.group(3)), ("false", b.group(4))):
                if count == "0":
                    branches.append((current, int(b.group(1)), last[1], f"column {b.group(2)} never {side}"))
    return lines, branches


def percent(covered, count):
    return "-" if count == 0 else f"{100.0 * covered / count:.1f} %"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--summary", required=True)
    parser.add_argument("--lines", required=True)
    parser.add_argument("--why", required=True)
    parser.add_argument("--page", required=True)
    args = parser.parse_args()
    root = Path(args.root).resolve()

    data = json.loads(Path(args.summary).read_text())["data"][0]
    rows = []
    totals = {"lines": [0, 0], "branches": [0, 0]}
    for f in sorted(data["files"], key=lambda f: relative(f["filename"], root)):
        name = relative(f["filename"], root)
        if not name.startswith(DRIVER_DIRS):
            continue
        s = f["summary"]
        lines, branches = s["lines"], s["branches"]
        if lines["count"] == 0:
            continue
        rows.append(
            f"| `{name}` | {lines['covered']} / {lines['count']} | "
            f"{percent(lines['covered'], lines['count'])} | "
            f"{branches['covered']} / {branches['count']} | "
            f"{percent(branches['covered'], branches['count'])} |"
        )
        for key, value in (("lines", lines), ("branches", branches)):
            totals[key][0] += value["covered"]
            totals[key][1] += value["count"]

    reasons = read_reasons(Path(args.why))
    missing, sides = not_run(Path(args.lines), root)
    out = [
        BEGIN,
        "",
        "| driver file | lines run | | branches taken | |",
        "| --- | ---: | ---: | ---: | ---: |",
        *rows,
        f"| all | {totals['lines'][0]} / {totals['lines'][1]} | "
        f"{percent(*totals['lines'])} | {totals['branches'][0]} / {totals['branches'][1]} | "
        f"{percent(*totals['branches'])} |",
        "",
    ]
    if missing:
        out += [
            f"{len(missing)} driver lines no test runs:",
            "",
            "| line | code | why no test runs it |",
            "| --- | --- | --- |",
        ]
        unexplained = 0
        for name, number, code in missing:
            why = reasons.get((name, code))
            if why is None:
                why = "(not explained yet: add it to docs/uncovered_lines.tsv)"
                unexplained += 1
            out.append(f"| `{name}:{number}` | `{code}` | {why} |")
    else:
        out.append("Every driver line runs in some test.")
        unexplained = 0
    if sides:
        out += [
            "",
            f"{len(sides)} branch sides no test takes:",
            "",
            "| line | code | side | why no test takes it |",
            "| --- | --- | --- | --- |",
        ]
        for name, number, code, side in sides:
            why = reasons.get((name, code))
            if why is None:
                why = "(not explained yet: add it to docs/uncovered_lines.tsv)"
                unexplained += 1
            out.append(f"| `{name}:{number}` | `{code}` | {side} | {why} |")
    if unexplained:
        print(f"coverage: {unexplained} lines or branches not run without a reason", file=sys.stderr)
    out += ["", END]

    page = Path(args.page)
    text = page.read_text()
    if BEGIN in text and END in text:
        before = text[: text.index(BEGIN)]
        after = text[text.index(END) + len(END) :]
        text = before + "\n".join(out) + after
    else:
        text = text.rstrip("\n") + "\n\n" + "\n".join(out) + "\n"
    page.write_text(text)
    print(f"coverage: lines {percent(*totals['lines'])}, branches {percent(*totals['branches'])}; "
          f"{len(missing)} lines not run, {len(sides)} branch sides not taken; written to {relative(page, root)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
