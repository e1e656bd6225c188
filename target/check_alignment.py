#!/usr/bin/env python3
"""Fails when the target's code reads or writes a halfword or a word at an
address whose alignment is not shown, as the platform's kernel faults on such
an access (unaligned access is off by default on ARMv6 and later).

    check_alignment.py --objdump LLVM_OBJDUMP --code FILE [--code FILE ...]
                       [--clang CLANG --flags "FLAG ..." --source FILE ...]

Two readings, each fails on its own:

- The code (--code: the PE image, or a COFF object): its Thumb-2 code is
  disassembled with llvm-objdump and every halfword, word, doubleword and
  multiple load or store is checked. The address is the base register plus
  the offset; what the code itself does to a register before it uses it as a
  base (adds and subtracts of constants, copies, writeback, index registers)
  is followed within each run of straight code, and the address must then be
  a multiple of the access's size (4 for doubleword and multiple accesses,
  which the ARMv7 architecture always checks). A register the code loads or
  receives from a caller is taken as a pointer of its type, aligned as that
  type is: whether the source gives the type that alignment is the second
  reading's question. Literal loads are checked at their exact address. Any
  floating-point or vector instruction fails as well: the target's code uses
  no such unit.
- The compiler's own view (--source, compiled with --flags by --clang up to
  the end of code generation): every memory access the compiler makes carries
  the alignment it knows from the source's types. A halfword or word access
  with less alignment than its size (or a doubleword one with less than 4) is
  one made through a pointer the source treats as bytes: a merged byte read,
  or a record copied a word at a time.

Exit 0 with a summary, 1 with the list of accesses that fail, 2 on misuse.
"""

import argparse
import re
import shlex
import subprocess
import sys

REGISTERS = ["r%d" % i for i in range(13)] + ["sp", "lr", "pc"]
ALIASES = {"r13": "sp", "r14": "lr", "r15": "pc", "fp": "r11", "ip": "r12", "sb": "r9", "sl": "r10"}
CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
# Single loads and stores: the mnemonic's size part -> bytes the access needs
# to be aligned to.
SINGLE = re.compile(r"^(ldr|str)(ex)?(sb|sh|b|h|d)?(?:%s)?(?:\.w|\.n)?$" % CONDITIONS)
MULTIPLE = re.compile(r"^(ldm|stm)(ia|db|fd|ea)?(?:%s)?(?:\.w|\.n)?$" % CONDITIONS)
STACK = re.compile(r"^(push|pop)(?:%s)?(?:\.w|\.n)?$" % CONDITIONS)
BRANCH = re.compile(r"^(b|bl|blx|bx|cbz|cbnz|tbb|tbh)(?:%s)?(?:\.w|\.n)?$" % CONDITIONS)
CONDITIONAL = re.compile(r"^(?:b|bx)(?:%s)(?:\.w|\.n)?$" % CONDITIONS.replace("|al", ""))
ADD_SUB = re.compile(r"^(add|sub|adds|subs|addw|subw)(?:%s)?(?:\.w|\.n)?$" % CONDITIONS)
SHIFT_LEFT = re.compile(r"^(lsl|lsls)(?:%s)?(?:\.w|\.n)?$" % CONDITIONS)
MOVE = re.compile(r"^(mov|movs|movw|mvn|mvns)(?:%s)?(?:\.w|\.n)?$" % CONDITIONS)
# Instructions that write no core register (beyond what is handled apart).
NO_WRITE = re.compile(r"^(cmp|cmn|tst|teq|it[te]*|nop|dmb|dsb|isb|bkpt|udf|svc|movt)(?:%s)?(?:\.w|\.n)?$"
                      % CONDITIONS)
# What a pointer the code cannot follow is taken to be aligned to: any
# record of ours (no member of a record is wider than 8 bytes).
TYPE_ALIGNMENT = 8
STACK_ALIGNMENT = 4  # every procedure call standard of the platform keeps sp a multiple of 4


class Value:
    """What is known of a register: value = residue (mod modulus)."""

    __slots__ = ("modulus", "residue")

    def __init__(self, modulus, residue=0):
        self.modulus = modulus
        self.residue = residue % modulus

    def plus(self, constant):
        return Value(self.modulus, self.residue + constant)

    def alignment(self):
        """The largest power of two the value is known to be a multiple of."""
        if self.residue == 0:
            return self.modulus
        return self.residue & -self.residue


def register(text):
    text = text.strip().lower()
    return ALIASES.get(text, text)


def immediate(text):
    text = text.strip().lstrip("#")
    return int(text, 0)


class CodeReader:
    """Follows one run of straight code and judges its memory accesses."""

    def __init__(self):
        self.problems = []
        self.accesses = 0
        self.reset()

    def reset(self):
        # nothing known: a register used as a base is a pointer of its type
        self.known = {"sp": Value(STACK_ALIGNMENT)}

    def as_pointer(self, reg):
        return self.known.get(reg, Value(TYPE_ALIGNMENT))

    def as_index(self, reg):
        return self.known.get(reg, Value(1))

    def forget(self, reg):
        self.known.pop(reg, None)

    def set(self, reg, value):
        if reg == "sp" and value.modulus < STACK_ALIGNMENT:
            value = Value(STACK_ALIGNMENT)
        self.known[reg] = value

    def judge(self, where, text, need, address):
        self.accesses += 1
        if address.alignment() < need:
            if address.residue % need and address.modulus >= need:
                why = "at an offset of %d from an aligned address" % (address.residue % need)
            else:
                why = "at an address not shown to be a multiple of %d" % need
            self.problems.append("%s: %s: %d-byte access %s" % (where, text, need, why))

    def address_of(self, operand, insn_address):
        """(base register, Value of the address, writeback) of a [..] operand."""
        inside = operand[operand.index("[") + 1 : operand.index("]")]
        parts = [p.strip() for p in inside.split(",")]
        base = register(parts[0])
        if base == "pc":
            literal = ((insn_address + 4) & ~3) + (immediate(parts[1]) if len(parts) > 1 else 0)
            return base, Value(1 << 30, literal), None
        address = self.as_pointer(base)
        if len(parts) > 1:
            if parts[1].startswith("#"):
                address = address.plus(immediate(parts[1]))
            else:
                index = self.as_index(register(parts[1].lstrip("+-")))
                shift = 0
                if len(parts) > 2:
                    match = re.match(r"lsl\s+#(\d+)", parts[2])
                    shift = int(match.group(1)) if match else 0
                modulus = min(address.alignment(), index.alignment() << shift)
                address = Value(max(modulus, 1))
        writeback = None
        tail = operand[operand.index("]") + 1 :].strip()
        if tail.startswith("!"):
            writeback = address
        elif tail.startswith(","):
            # post-indexed: the access is at the base, the base moves after
            writeback = self.as_pointer(base).plus(immediate(tail[1:]))
        return base, address, writeback

    def step(self, where, insn_address, mnemonic, operands):
        text = ("%s %s" % (mnemonic, operands)).strip()
        if mnemonic.startswith("v"):
            self.problems.append("%s: %s: a floating-point or vector instruction" % (where, text))
            return
        match = SINGLE.match(mnemonic)
        if match:
            size = match.group(3) or ""
            need = {"": 4, "b": 1, "sb": 1, "h": 2, "sh": 2, "d": 4}[size]
            base, address, writeback = self.address_of(operands, insn_address)
            if need > 1:
                self.judge(where, text, need, address)
            if writeback is not None:
                self.set(base, writeback)
            if match.group(1) == "ldr" or match.group(2):
                # the registers written: each one before the [..] operand
                for reg in operands[: operands.index("[")].split(","):
                    if reg.strip():
                        self.forget(register(reg))
            return
        match = MULTIPLE.match(mnemonic)
        if match:
            head, _, regs = operands.partition("{")
            base = register(head.strip().rstrip(",").rstrip("!"))
            self.judge(where, text, 4, self.as_pointer(base))
            if "!" in head:
                self.set(base, self.as_pointer(base))
            if match.group(1) == "ldm":
                for reg in registers_of(regs):
                    self.forget(reg)
            return
        if STACK.match(mnemonic):
            self.judge(where, text, 4, self.as_pointer("sp"))
            if mnemonic.startswith("pop"):
                popped = registers_of(operands)
                for reg in popped:
                    if reg != "sp":
                        self.forget(reg)
                if "pc" in popped:
                    self.reset()  # a return: what follows is reached only by a jump
            return
        match = BRANCH.match(mnemonic)
        if match:
            if match.group(1) in ("bl", "blx"):
                # a call: the callee may change every argument register
                for reg in ("r0", "r1", "r2", "r3", "r12", "lr"):
                    self.forget(reg)
            elif match.group(1) in ("b", "bx", "tbb", "tbh") and not CONDITIONAL.search(mnemonic):
                self.reset()  # no fall-through: what follows is reached only by a jump
            return
        args = [a.strip() for a in split_operands(operands)]
        if ADD_SUB.match(mnemonic) and args:
            sign = -1 if mnemonic.startswith("sub") else 1
            dest = register(args[0])
            sources = args[1:] if len(args) > 1 else []
            if len(args) == 2:
                sources = [args[0], args[1]]  # two-operand form: rd = rd op operand
            if len(sources) == 2 and sources[1].startswith("#"):
                self.set(dest, self.as_pointer(register(sources[0])).plus(sign * immediate(sources[1])))
            elif len(sources) >= 2:
                pointer = self.as_pointer(register(sources[0]))
                index = self.as_index(register(sources[1]))
                shift = 0
                if len(sources) > 2:
                    match = re.match(r"lsl\s+#(\d+)", sources[2])
                    shift = int(match.group(1)) if match else 0
                self.set(dest, Value(max(1, min(pointer.alignment(), index.alignment() << shift))))
            else:
                self.forget(dest)
            return
        if SHIFT_LEFT.match(mnemonic) and len(args) >= 2 and args[-1].startswith("#"):
            # rd = rm << k: an index k bits more aligned than rm
            source = register(args[1] if len(args) == 3 else args[0])
            index = self.as_index(source)
            self.set(register(args[0]), Value(min(index.alignment() << immediate(args[-1]), 1 << 16)))
            return
        if MOVE.match(mnemonic) and len(args) == 2:
            dest = register(args[0])
            if args[1].startswith("#") and not mnemonic.startswith("mvn"):
                self.set(dest, Value(1 << 16, immediate(args[1])))
            elif args[1].strip().lower() in REGISTERS or args[1].strip().lower() in ALIASES:
                source = register(args[1])
                if source in self.known:
                    self.set(dest, self.known[source])
                else:
                    self.forget(dest)
            else:
                self.forget(dest)
            return
        if NO_WRITE.match(mnemonic):
            return
        # anything else writes its first operand with a value not followed
        if args:
            self.forget(register(args[0]))


def split_operands(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[{":
            depth += 1
        elif ch in "]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current)
    return parts


def registers_of(text):
    text = text.strip().strip("{}")
    regs = []
    for part in text.split(","):
        part = part.strip().strip("{}")
        if "-" in part:
            low, high = (register(p) for p in part.split("-"))
            low_i, high_i = REGISTERS.index(low), REGISTERS.index(high)
            regs.extend(REGISTERS[low_i : high_i + 1])
        elif part:
            regs.append(register(part))
    return regs


LABEL = re.compile(r"^([0-9a-f]+) <(.*)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(\S+)\s*(.*)$")
BRANCH_TARGET = re.compile(r"^(?:b|bl|blx|cbz|cbnz)(?:%s)?(?:\.w|\.n)?$" % CONDITIONS)
LITERAL = re.compile(r"\[pc(?:,\s*#(-?\d+))?\]")
LITERAL_SIZE = {"": 4, "b": 1, "sb": 1, "h": 2, "sh": 2, "d": 8}


def objdump_text(objdump, arguments):
    command = [objdump] + arguments
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command), result.stderr.strip()))
    return result.stdout


def code_sections(objdump, path):
    """[(start, end)] of the sections that hold code."""
    ranges = []
    for line in objdump_text(objdump, ["-h", path]).splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0].isdigit() and "TEXT" in fields[4:]:
            start = int(fields[3], 16)
            ranges.append((start, start + int(fields[2], 16)))
    return ranges


def disassemble(objdump, path, start=None, stop=None):
    """[(label, address, mnemonic, operands)] of the instructions in range.

    An exported routine's symbol carries the Thumb bit, an odd address, at
    which the disassembler starts to read again in the middle of the first
    instruction: what it reads there, at an odd address or inside the
    instruction before, is no instruction and is left out."""
    arguments = ["-d", "--triple=thumbv7-windows", "--mattr=+neon,+vfp4", path]
    if start is not None:
        arguments += ["--start-address=0x%x" % start, "--stop-address=0x%x" % stop]
    lines, label, cursor = [], None, 0
    for raw in objdump_text(objdump, arguments).splitlines():
        match = LABEL.match(raw.strip())
        if match:
            label = re.sub(r"\+0x[0-9a-f]+$", "", match.group(2))
            continue
        match = INSTRUCTION.match(raw)
        if not match:
            continue
        address = int(match.group(1), 16)
        size = len(match.group(2).split())
        mnemonic = match.group(3).lower()
        operands = match.group(4).split("@")[0].split(";")[0].strip()
        if address & 1 or address < cursor:
            continue
        cursor = address + size
        if mnemonic.startswith(".") or (label or "").startswith(".LCPI"):
            continue  # data: marked by the object's mapping symbols, or a constant pool entry
        lines.append((label, address, mnemonic, operands))
    return lines


def literal_words(lines):
    """[(start, end)] of the data that literal loads read."""
    words = set()
    for _, address, mnemonic, operands in lines:
        match = SINGLE.match(mnemonic)
        literal = LITERAL.search(operands)
        if match and literal and match.group(1) == "ldr":
            start = ((address + 4) & ~3) + int(literal.group(1) or 0)
            words.add((start, start + LITERAL_SIZE[match.group(3) or ""]))
    return sorted(words)


def disassembly(objdump, path):
    """[(label, address, mnemonic, operands)] of the code of path.

    A linked image has no marks of where its code sections hold data (the
    literal pools): its code is read again around the words that its literal
    loads read, until those words no longer change, so that no data is read
    as an instruction."""
    lines = disassemble(objdump, path)
    data = []
    for _ in range(4):
        found = literal_words(lines)
        if found == data:
            return lines
        data = found
        lines = []
        for start, end in code_sections(objdump, path):
            cursor = start
            for low, high in data + [(end, end)]:
                if low >= cursor and low <= end:
                    if low > cursor:
                        lines += disassemble(objdump, path, cursor, low)
                    cursor = max(cursor, high)
    raise RuntimeError("%s: the literal pools of the code do not settle" % path)


def check_code(objdump, path):
    """(problems, accesses) of the code in path."""
    lines = disassembly(objdump, path)
    targets = set()
    for _, _, mnemonic, operands in lines:
        if BRANCH_TARGET.match(mnemonic):
            match = re.search(r"(?:^|,)\s*(?:#|0x)?([0-9a-fx]+)\s*(?:<|$)", operands)
            if match:
                try:
                    targets.add(int(match.group(1), 16))
                except ValueError:
                    pass
    reader = CodeReader()
    label = None
    for this_label, address, mnemonic, operands in lines:
        if this_label != label or address in targets:
            reader.reset()
            label = this_label
        where = "%s 0x%x%s" % (path.rsplit("/", 1)[-1], address, " <%s>" % label if label else "")
        if mnemonic.startswith("<"):
            reader.problems.append("%s: an instruction the disassembler does not know" % where)
            continue
        try:
            reader.step(where, address, mnemonic, operands)
        except (ValueError, IndexError):
            reader.problems.append("%s: %s %s: an access this check cannot read" % (where, mnemonic, operands))
    return reader.problems, reader.accesses


MEMORY_OPERAND = re.compile(r"\((load|store) \(s(\d+)\)[^)]*?(?:, align (\d+))?(?:, [a-z]+ \d+)*\)")


def check_source(clang, flags, source):
    """(problems, accesses) of the compiler's accesses in source."""
    command = [clang] + flags + ["-S", "-mllvm", "-stop-before=arm-cp-islands", "-o", "-", source]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(shlex.quote(c) for c in command), result.stderr.strip()))
    problems, accesses, function = [], 0, None
    in_body = False
    for line in result.stdout.splitlines():
        if line.startswith("name:"):
            function = line.split(":", 1)[1].strip()
            in_body = False
        elif line.startswith("body:"):
            in_body = True
        if not in_body or " :: " not in line:
            continue
        instruction = line.split(" :: ")[0].strip()
        for kind, bits, align in MEMORY_OPERAND.findall(line.split(" :: ", 1)[1]):
            size = int(bits) // 8
            if size < 2:
                continue
            accesses += 1
            known = int(align) if align else size
            need = min(size, 4)
            if known < need:
                opcode = re.sub(r"^.*?= ", "", instruction).split()[0]
                problems.append("%s: %s: %s of %d bytes (%s) through a pointer aligned to %d"
                                % (source.rsplit("/", 1)[-1], function, kind, size, opcode, known))
    return problems, accesses


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--code", action="append", default=[])
    parser.add_argument("--clang")
    parser.add_argument("--flags", default="")
    parser.add_argument("--source", action="append", default=[])
    args = parser.parse_args()
    if not args.code and not args.source:
        parser.error("nothing to check: give --code or --source")
    if args.source and not args.clang:
        parser.error("--source needs --clang")

    problems, summary = [], []
    try:
        for path in args.code:
            found, accesses = check_code(args.objdump, path)
            problems += found
            summary.append("%s: %d halfword, word and multiple accesses, each aligned"
                           % (path.rsplit("/", 1)[-1], accesses))
        flags = shlex.split(args.flags)
        total = 0
        for source in args.source:
            found, accesses = check_source(args.clang, flags, source)
            problems += found
            total += accesses
        if args.source:
            summary.append("%d sources: %d halfword and word accesses, each through a pointer aligned to its size"
                           % (len(args.source), total))
    except RuntimeError as e:
        print("check_alignment: %s" % e, file=sys.stderr)
        return 2
    if problems:
        print("check_alignment: %d accesses the target may fault on:" % len(problems))
        for p in problems:
            print("  - " + p)
        return 1
    for line in summary:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
