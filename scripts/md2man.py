#!/usr/bin/env python3
"""Makes a man page (roff, man macros) from a Markdown page.

    md2man.py PAGE.md OUT.1

The page's first heading is "NAME(SECTION) - what it is"; the headings
below it become sections (##) and subsections (###). It reads the Markdown
the project's pages use: paragraphs, bullet and numbered lists, fenced code
blocks, pipe tables, `code`, **bold**, *emphasis* and [links](target)."""
import re
import sys


def escape(text):
    text = text.replace("\\", "\\e")
    text = text.replace("-", "\\-")
    return text


def inline(text):
    # links keep their text; a page of the project is named in brackets
    text = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", lambda m: m.group(1), text)
    parts = re.split(r"(`[^`]*`)", text)
    out = []
    for part in parts:
        if part.startswith("`") and part.endswith("`") and len(part) > 1:
            out.append("\\fB" + escape(part[1:-1]) + "\\fR")
        else:
            part = escape(part)
            part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part)
            part = re.sub(r"(?<![\w*])\*([^*]+)\*(?![\w*])", r"\\fI\1\\fR", part)
            out.append(part)
    line = "".join(out)
    # a line that starts with a dot or an apostrophe would be a request
    return re.sub(r"^([.'])", r"\\&\1", line)


def table_rows(lines):
    rows = []
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if all(re.fullmatch(r":?-{3,}:?", c) for c in cells if c):
            continue
        rows.append(cells)
    return rows


def convert(markdown):
    lines = markdown.splitlines()
    title = lines[0].lstrip("# ").strip()
    m = re.match(r"([\w.-]+)\((\d)\)\s+-\s+(.*)", title)
    if not m:
        sys.exit("md2man: the first line must be '# NAME(SECTION) - what it is'")
    name, section, what = m.groups()
    out = ['.TH %s %s "" "ZELMORIX" "ZELMORIX"' % (name.upper(), section), ".SH NAME",
           "%s \\- %s" % (escape(name), inline(what))]
    i = 1
    paragraph = []

    def flush():
        if paragraph:
            out.append(".PP")
            out.extend(inline(l.strip()) for l in paragraph)
            paragraph.clear()

    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            flush()
            out.append(".PP")
            out.append(".nf")
            out.append(".RS 4")
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                out.append("\\&" + escape(lines[i]))
                i += 1
            out.append(".RE")
            out.append(".fi")
        elif line.startswith("### "):
            flush()
            out.append(".SS " + inline(line[4:].strip()))
        elif line.startswith("## "):
            flush()
            out.append(".SH " + inline(line[3:].strip().upper()))
        elif line.startswith("|"):
            flush()
            block = []
            while i < len(lines) and lines[i].startswith("|"):
                block.append(lines[i])
                i += 1
            rows = table_rows(block)
            # a table of two or more columns as tagged paragraphs: the first
            # cell as the tag, the others as its text
            header, body = rows[0], rows[1:]
            for row in body:
                out.append(".TP")
                out.append(inline(row[0]))
                rest = [inline(c) for c in row[1:] if c]
                if len(header) > 2:
                    rest = [inline(h) + ": " + c for h, c in zip(header[1:], rest)]
                out.append("\n.br\n".join(rest) if rest else "")
            continue
        elif re.match(r"^\s*([-*]|\d+\.)\s+", line):
            flush()
            item = [re.sub(r"^\s*([-*]|\d+\.)\s+", "", line)]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out.append(".IP \\(bu 2")
            out.extend(inline(l) for l in item)
            continue
        elif not line.strip():
            flush()
        else:
            paragraph.append(line)
        i += 1
    flush()
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: md2man.py PAGE.md OUT.1")
    with open(sys.argv[1], encoding="utf-8") as f:
        page = convert(f.read())
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()
