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


def uncovered_lines(listing, root):
    """(file, line number, code) of every line with a count of 0."""
    out = []
    current = None
    for text in listing.read_text(errors="replace").splitlines():
        header = re.match(r"^(/\S+):$", text)
        if header:
            current = relative(header.group(1), root)
            continue
        m = re.match(r"^\s*(\d+)\|\s*([0-9.kMGE]*)\|(.*)$", text)
        if m and current and current.startswith(DRIVER_DIRS) and m.group(2) == "0":
            out.append((current, int(m.group(1)), m.group(3).strip()))
    return out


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
    missing = uncovered_lines(Path(args.lines), root)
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
        if unexplained:
            print(f"coverage: {unexplained} uncovered lines without a reason", file=sys.stderr)
    else:
        out.append("Every driver line runs in some test.")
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
          f"{len(missing)} lines not run; written to {relative(page, root)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
