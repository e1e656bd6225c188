#!/usr/bin/env python3
"""Adds a function table entry (.pdata) for every function of a Thumb-2
assembly file that clang wrote with -S, so that the platform's exception
dispatcher can unwind through the function: it reverse-executes the
function's prolog, which the entry delimits.

Each entry is the compressed form of the platform's ARM images (8 bytes):
the function's start (an image-relative address), then one word of prolog
length (bits 0-7), function length (bits 8-29), the 32-bit flag (bit 30)
and the exception flag (bit 31). The compiled functions have no handler,
so the exception flag is 0.

Thumb-2 mixes 16- and 32-bit instructions, and the format counts lengths in
instructions of one size only. The lengths here count halfwords, with the
32-bit flag clear (the Thumb form, 2 bytes per unit): every Thumb-2
instruction is one or two halfwords and starts on a halfword, so a count of
halfwords delimits the prolog and the function exactly, which a count of
instructions would not. The unwinder decodes the halfwords as Thumb-2.

The prolog is the run of frame set-up instructions at the function's start:
register pushes, the frame pointer set-up and the stack allocation. An
instruction of that kind after the first other instruction would mean the
prolog is not one run; the script refuses such a function rather than
describe it wrongly.

The compiler runs without shrink-wrapping, so that every prolog opens its
function, as the format's prolog length assumes.

Usage: add_pdata.py IN.s OUT.s
"""
import re
import sys

# Frame set-up instructions the unwinder knows how to undo.
PROLOG = [
    re.compile(r"^push(\.w)?\s+\{[^}]*\}$"),
    re.compile(r"^str(\.w)?\s+lr,\s*\[sp,\s*#-4\]!$"),
    re.compile(r"^vpush(\.\d+)?\s+\{[^}]*\}$"),
    re.compile(r"^add(\.w)?\s+r11,\s*sp(,\s*#\d+)?$"),
    re.compile(r"^mov(\.w)?\s+r11,\s*sp$"),
    re.compile(r"^sub(\.w)?\s+sp,\s*(sp,\s*)?#\d+$"),
    re.compile(r"^subw\s+sp,\s*sp,\s*#\d+$"),
]
# Anything that moves the stack pointer or saves registers, wherever it is.
FRAME_LIKE = re.compile(r"^(push|vpush|sub(\.w|w)?\s+sp|add(\.w)?\s+r11,\s*sp)")

LABEL = re.compile(r'^("[^"]+"|[A-Za-z_.$?@][\w.$?@]*):')


def instruction(line):
    """The instruction on a line, without comments; None for directives,
    labels and blank lines."""
    text = line.split("@", 1)[0].strip()
    if not text or text.startswith(".") or LABEL.match(text):
        return None
    return re.sub(r"\s+", " ", text)


def annotate(lines):
    out = []
    entries = []
    i = 0
    count = 0
    while i < len(lines):
        line = lines[i]
        # The assembler takes the Thumb state from .thumb; for this triple
        # it refuses the .code16 that the compiler writes for the same.
        if line.strip().startswith(".code16"):
            line = "\t.thumb\n"
        out.append(line)
        if line.strip() != ".thumb_func":
            i += 1
            continue
        # The function's label follows .thumb_func.
        i += 1
        match = LABEL.match(lines[i].strip())
        if match is None:
            raise SystemExit("add_pdata: no label after .thumb_func: " + lines[i].strip())
        name = match.group(1)
        out.append(lines[i])
        i += 1
        count += 1
        prolog_end = ".Lzmx_prolog_end%d" % count
        func_end = ".Lzmx_func_end%d" % count
        in_prolog = True
        while i < len(lines) and "-- End function" not in lines[i]:
            insn = instruction(lines[i])
            if insn is not None and in_prolog and not any(p.match(insn) for p in PROLOG):
                out.append(prolog_end + ":\n")
                in_prolog = False
            elif insn is not None and not in_prolog and FRAME_LIKE.match(insn):
                # clang restores the stack in epilogs with add/pop, never
                # with these; a second set-up means a split prolog.
                raise SystemExit("add_pdata: %s: frame set-up after the prolog: %s" % (name, insn))
            out.append(lines[i])
            i += 1
        if in_prolog:
            out.append(prolog_end + ":\n")
        out.append(func_end + ":\n")
        entries.append((name, prolog_end, func_end))
    if entries:
        out.append("\t.section\t.pdata,\"dr\"\n\t.p2align\t2\n")
        for name, prolog_end, func_end in entries:
            out.append("\t.rva\t%s\n" % name)
            # prolog and function length in halfwords; 32-bit and
            # exception flags clear
            out.append(
                "\t.long\t(((%s - %s) / 2) & 0xff) | ((((%s - %s) / 2) & 0x3fffff) << 8)\n"
                % (prolog_end, name, func_end, name))
        out.append("\t.text\n")
    return out


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: add_pdata.py IN.s OUT.s")
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.readlines()
    text = "".join(annotate(lines))
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
