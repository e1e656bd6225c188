#!/usr/bin/env python3
"""Checks ZELMORIX.DLL from the image itself, read twice: by the emulated
loader's own parser (through zmxpe) and by pefile, a PE parser written
elsewhere, which must parse it without warnings and agree.

    check_image.py --image DLL --reader ZMXPE [--reader-prefix CMD] --def ZELMORIX.def
                   --imports A.def,B.def,... --platform DIR [--max-size BYTES]

It also reads the export name table and the import, export and relocation
tables as they lie in the file: the names must be in ascending order, as a
binary search needs, and no two tables nor the headers may share a byte.

Fails (exit 1) on the first list of problems; prints a summary otherwise.
"""

import argparse
import json
import os
import re
import shlex
import struct
import subprocess
import sys

MACHINE_THUMB = 0x01C2
CHARACTERISTICS = 0x0002 | 0x0100 | 0x2000  # executable, 32-bit machine, DLL
SUBSYSTEM_WINDOWS_CE_GUI = 9
TARGET_VERSION = [7, 0]
IMAGE_BASE = 0x10000000
# Directories an image of ours may have: export, import, base relocation,
# debug (the reproducible-build record) and import address table.
# The exception directory is the function table of the platform's
# structured exception handling (checked by check_exception_table).
ALLOWED_DIRECTORIES = {0: "export", 1: "import", 3: "exception", 5: "base relocation", 6: "debug",
                       12: "IAT"}
# Sections the linker makes from the driver's code and data; anything else
# (.tls, .CRT, .didat, ...) would mean a runtime feature crept in.
ALLOWED_SECTIONS = {".text", ".rdata", ".data", ".bss", ".pdata", ".reloc"}
RELOCATION_NAMES = {3: "HIGHLOW", 5: "ARM_MOV32", 7: "THUMB_MOV32"}


def def_file(path):
    """(module, [names]) of a .def file."""
    module, names, in_exports = None, [], False
    with open(path) as f:
        for line in f:
            line = line.split(";", 1)[0].strip()
            if not line:
                continue
            if line.startswith("LIBRARY"):
                module = line.split()[1] if len(line.split()) > 1 else None
            elif line.startswith("EXPORTS"):
                in_exports = True
            elif in_exports:
                names.append(re.split(r"[\s@=]", line)[0])
    return module, names


def def_ordinals(path):
    """{name: ordinal} of a .def file's EXPORTS lines that give one (NAME @N)."""
    ordinals, in_exports = {}, False
    with open(path) as f:
        for line in f:
            line = line.split(";", 1)[0].strip()
            if line.startswith("EXPORTS"):
                in_exports = True
            elif in_exports and line:
                match = re.match(r"^(\S+)\s+@(\d+)\b", line)
                ordinals[line.split()[0]] = int(match.group(2)) if match else None
    return ordinals


def export_ordinal_problems(ours, def_path):
    """Every export has the ordinal its line in the .def gives, the .def gives
    each name one, and they run from 1 without a gap (so the address table has
    no empty slot and the ordinal base is 1)."""
    problems = []
    wanted = def_ordinals(def_path)
    for name in sorted(n for n, o in wanted.items() if o is None):
        problems.append("%s gives %s no ordinal" % (os.path.basename(def_path), name))
    numbers = sorted(o for o in wanted.values() if o is not None)
    if numbers != list(range(1, len(numbers) + 1)):
        problems.append("the ordinals of %s are %s, not 1..%d" % (os.path.basename(def_path), numbers, len(numbers)))
    if ours.get("export_ordinal_base") != 1:
        problems.append("export ordinal base %s, want 1" % ours.get("export_ordinal_base"))
    for export in ours["exports"]:
        if export["name"] in wanted and wanted[export["name"]] is not None and export["ordinal"] != wanted[export["name"]]:
            problems.append("%s has ordinal %d, %s gives %d"
                            % (export["name"], export["ordinal"], os.path.basename(def_path), wanted[export["name"]]))
    return problems


EXPORT_MODULE_NAME = "ZELMORIX.dll"
DLL_CHARACTERISTICS = 0


def export_directory_problems(pe, ours):
    """The export directory names the module as the platform's tools write it,
    its three tables sit on 4-byte boundaries, and DllCharacteristics are 0:
    nothing public says the platform's loader reads the desktop's flags."""
    problems = []
    if ours["dll_characteristics"] != DLL_CHARACTERISTICS or pe.OPTIONAL_HEADER.DllCharacteristics != DLL_CHARACTERISTICS:
        problems.append("DllCharacteristics 0x%04x, want 0x%04x" % (pe.OPTIONAL_HEADER.DllCharacteristics, DLL_CHARACTERISTICS))
    if not hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        return problems + ["no export directory"]
    directory = pe.DIRECTORY_ENTRY_EXPORT.struct
    name = pe.get_string_at_rva(directory.Name)
    if name != EXPORT_MODULE_NAME.encode():
        problems.append("the export directory names the module %r, want %r" % (name.decode(errors="replace"), EXPORT_MODULE_NAME))
    export_rva = pe.OPTIONAL_HEADER.DATA_DIRECTORY[0].VirtualAddress
    for what, rva in (("export directory", export_rva), ("export address table", directory.AddressOfFunctions),
                      ("export name pointer table", directory.AddressOfNames),
                      ("export ordinal table", directory.AddressOfNameOrdinals)):
        if rva % 4:
            problems.append("the %s is at RVA 0x%x, not on a 4-byte boundary" % (what, rva))
    return problems


def platform_declarations(folder):
    names = set()
    for entry in sorted(os.listdir(folder)):
        if entry.endswith(".h"):
            with open(os.path.join(folder, entry)) as f:
                text = f.read()
            names.update(re.findall(r"PLATFORM_API\s[^;{]*?\b([A-Za-z_]\w*)\s*\(", text))
    return names


class StoredImage:
    """The image's headers and tables read straight from its bytes, as a
    loader finds them, independently of both readers above."""

    def __init__(self, data):
        self.data = data
        pe = self.u32(0x3C)
        self.optional = pe + 24
        sections = self.u16(pe + 6)
        table = self.optional + self.u16(pe + 20)
        self.size_of_headers = self.u32(self.optional + 60)
        self.directory_count = self.u32(self.optional + 92)
        self.sections = []
        for i in range(sections):
            entry = table + 40 * i
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, entry + 8)
            self.sections.append((rva, virtual_size or raw_size, raw_offset, raw_size))

    def u16(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def directory(self, index):
        if index >= self.directory_count:
            return 0, 0
        return struct.unpack_from("<II", self.data, self.optional + 96 + 8 * index)

    def offset(self, rva):
        """File offset of an RVA in a section's file data (or the headers)."""
        if rva < self.size_of_headers:
            return rva
        for start, size, raw_offset, raw_size in self.sections:
            if start <= rva < start + min(size, raw_size):
                return raw_offset + rva - start
        raise ValueError("RVA 0x%x lies in no section's file data" % rva)

    def rva32(self, rva):
        return self.u32(self.offset(rva))

    def name(self, rva):
        start = self.offset(rva)
        return bytes(self.data[start : self.data.index(b"\0", start)])

    def export_names(self):
        """The export names in the order of the name pointer table."""
        rva, _ = self.directory(0)
        if rva == 0:
            return []
        names = self.rva32(rva + 24)
        table = self.rva32(rva + 32)
        return [self.name(self.rva32(table + 4 * i)) for i in range(names)]

    def tables(self):
        """(what, rva, size) of every table a loader reads or writes."""
        found = [("the headers", 0, self.size_of_headers)]
        rva, size = self.directory(0)
        if rva:
            functions, names = self.rva32(rva + 20), self.rva32(rva + 24)
            found += [
                ("the export directory", rva, 40),
                ("the export address table", self.rva32(rva + 28), 4 * functions),
                ("the export name pointer table", self.rva32(rva + 32), 4 * names),
                ("the export ordinal table", self.rva32(rva + 36), 2 * names),
            ]
        rva, size = self.directory(1)
        if rva:
            count = 0
            while any(self.rva32(rva + 20 * count + field) for field in (0, 12, 16)):
                count += 1
            found.append(("the import directory", rva, 20 * (count + 1)))
            for i in range(count):
                descriptor = rva + 20 * i
                module = self.name(self.rva32(descriptor + 12)).decode("ascii", "replace")
                lookup, slots = self.rva32(descriptor), self.rva32(descriptor + 16)
                entries = 0
                while self.rva32((lookup or slots) + 4 * entries):
                    entries += 1
                found.append(("the import address table of " + module, slots, 4 * (entries + 1)))
                if lookup and lookup != slots:
                    found.append(("the import lookup table of " + module, lookup, 4 * (entries + 1)))
        rva, size = self.directory(5)
        if rva:
            found.append(("the base relocation table", rva, size))
        return found


def stored_export_order_problems(image):
    """The export name pointer table must be in ascending order, as importers
    find a name in it by binary search."""
    names = image.export_names()
    problems = []
    for before, after in zip(names, names[1:]):
        if not before < after:
            problems.append("the export name table as stored is not in ascending order: %s before %s"
                            % (before.decode("ascii", "replace"), after.decode("ascii", "replace")))
    return problems


def stored_table_overlap_problems(image):
    """No two of the import, export and relocation tables, nor the headers,
    share a byte."""
    tables = sorted((t for t in image.tables() if t[2] > 0), key=lambda t: (t[1], -t[2]))
    problems = []
    for i, (what, rva, size) in enumerate(tables):
        for other, other_rva, other_size in tables[i + 1 :]:
            if other_rva >= rva + size:
                break
            problems.append("%s (0x%x+0x%x) overlaps %s (0x%x+0x%x)" % (other, other_rva, other_size, what, rva, size))
    return problems


def stored_table_problems(path):
    """The export name order and the table overlaps of the image at `path`."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        image = StoredImage(data)
        return stored_export_order_problems(image) + stored_table_overlap_problems(image)
    except (ValueError, struct.error) as e:
        return ["its tables cannot be read from the file: %s" % e]


C_SPECIFIC_HANDLER = ("COREDLL.DLL", "__C_specific_handler")


def thumb_imm16(h1, h2):
    """The 16-bit immediate of a Thumb-2 MOVW/MOVT (encoding T3)."""
    return ((h1 & 0xF) << 12) | (((h1 >> 10) & 1) << 11) | (((h2 >> 12) & 7) << 8) | (h2 & 0xFF)


def import_thunks(text, text_rva, base):
    """{rva: slot_va} of the linker's import thunks in .text: MOVW ip, MOVT ip,
    LDR.W pc, [ip], 12 bytes each, at any halfword."""
    thunks = {}
    for at in range(0, len(text) - 11, 2):
        h = [int.from_bytes(text[at + i:at + i + 2], "little") for i in range(0, 12, 2)]
        if (h[0] & 0xFBF0) == 0xF240 and (h[1] & 0x8F00) == 0x0C00 and (h[2] & 0xFBF0) == 0xF2C0 \
                and (h[3] & 0x8F00) == 0x0C00 and h[4] == 0xF8DC and h[5] == 0xF000:
            thunks[text_rva + at] = thumb_imm16(h[0], h[1]) | (thumb_imm16(h[2], h[3]) << 16)
    return thunks


def check_exception_table(pe, imports, problems):
    """The function table (.pdata) of the platform's exception handling:
    compressed entries (start; prolog length, function length in halfwords,
    32-bit flag clear, exception flag), sorted and disjoint, covering every
    function of .text, so that the dispatcher can unwind through any frame
    it meets; where the exception flag is set, a PDATA_EH record (handler
    and handler data, relocated) just before the function, naming
    __C_specific_handler through its import thunk, and a scope table whose
    scopes, filters and targets lie in the image's code. Returns a summary."""
    def fail(text):
        problems.append(text)

    base = pe.OPTIONAL_HEADER.ImageBase
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[3]
    if directory.VirtualAddress == 0 or directory.Size == 0:
        fail("no exception directory: the guarded call has no function table")
        return "none"
    if directory.Size % 8 != 0:
        fail("the exception directory is %d bytes, not a whole number of 8-byte entries" % directory.Size)
        return "broken"
    text_section = next((s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"), None)
    if text_section is None:
        fail("no .text section")
        return "broken"
    text_rva = text_section.VirtualAddress
    text = text_section.get_data()[:text_section.Misc_VirtualSize]
    text_end = text_rva + len(text)
    data = pe.get_data(directory.VirtualAddress, directory.Size)
    relocated = set()
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for r in block.entries:
            if r.type == 3:
                relocated.add(r.rva)

    def word(rva):
        return int.from_bytes(pe.get_data(rva, 4), "little")

    def in_code(va):
        return text_rva <= (va & ~1) - base < text_end

    entries = []
    for at in range(0, len(data), 8):
        start = int.from_bytes(data[at:at + 4], "little")
        info = int.from_bytes(data[at + 4:at + 8], "little")
        entries.append((start, info & 0xFF, (info >> 8) & 0x3FFFFF, (info >> 30) & 1, info >> 31))
    starts = [e[0] & ~1 for e in entries]
    if starts != sorted(starts) or len(set(starts)) != len(starts):
        fail("the function table entries are not sorted by start address")
    thunks = import_thunks(text, text_rva, base)
    slots = {i["slot_rva"] + base: (i["module"].upper(), i["name"]) for i in imports}
    covered = []  # (begin, end) byte ranges of .text accounted for
    handlers = 0
    for start, prolog, length, thirty_two, eh in entries:
        name = "the function at 0x%08x" % (base + (start & ~1))
        begin, end = start & ~1, (start & ~1) + length * 2
        if not start & 1:
            fail("%s: its table entry lacks the Thumb bit" % name)
        if thirty_two:
            fail("%s: the 32-bit flag is set, but the code is Thumb-2 (lengths in halfwords)" % name)
        if length == 0 or prolog > length:
            fail("%s: prolog %d and length %d halfwords" % (name, prolog, length))
        if not (text_rva <= begin and end <= text_end):
            fail("%s: its range lies outside .text" % name)
            continue
        covered.append((begin, end))
        if not eh:
            continue
        handlers += 1
        record = begin - 8
        if begin % 4 != 0 or record < text_rva:
            fail("%s has the exception flag but is not 4-byte aligned with room for its PDATA_EH" % name)
            continue
        covered.append((record, begin))
        handler, handler_data = word(record), word(record + 4)
        for offset in (0, 4):
            if record + offset not in relocated:
                fail("%s: its PDATA_EH word at +%d has no HIGHLOW base relocation" % (name, offset))
        slot = thunks.get((handler & ~1) - base)
        if slots.get(slot) != C_SPECIFIC_HANDLER:
            fail("%s: its PDATA_EH handler 0x%08x is not the import thunk of %s!%s"
                 % (name, handler, C_SPECIFIC_HANDLER[0], C_SPECIFIC_HANDLER[1]))
        table_rva = handler_data - base
        try:
            count = word(table_rva)
            scopes = [[word(table_rva + 4 + 16 * i + 4 * k) for k in range(4)] for i in range(count)]
        except pefile.PEFormatError:
            fail("%s: its scope table at 0x%08x lies outside the image" % (name, handler_data))
            continue
        if count == 0:
            fail("%s: its scope table is empty" % name)
        for i, (s_begin, s_end, s_filter, s_target) in enumerate(scopes):
            if not (begin <= (s_begin & ~1) - base < (s_end & ~1) - base <= end):
                fail("%s: scope %d (0x%08x-0x%08x) is not inside the function" % (name, i, s_begin, s_end))
            if not in_code(s_filter) or not in_code(s_target) or not s_filter & 1 or not s_target & 1:
                fail("%s: scope %d's filter 0x%08x or target 0x%08x is not Thumb code of the image"
                     % (name, i, s_filter, s_target))
            for k in range(4):
                if table_rva + 4 + 16 * i + 4 * k not in relocated:
                    fail("%s: scope %d word %d has no HIGHLOW base relocation" % (name, i, k))
    for at in thunks:
        covered.append((at, at + 12))
    # Every byte of .text belongs to a function of the table, a PDATA_EH
    # record or an import thunk, but for the padding between objects (the
    # linker fills it with 0xCC, the assembler within one with Thumb NOPs).
    covered.sort()
    at = text_rva
    for begin, end in covered + [(text_end, text_end)]:
        gap = text[at - text_rva:begin - text_rva] if begin > at else b""
        if gap and (len(gap) >= 16 or gap.replace(b"\xcc", b"").replace(b"\x00\xbf", b"") != b""):
            fail("code at 0x%08x-0x%08x is in no function table entry" % (base + at, base + begin))
        at = max(at, end)
    return "%d entries, sorted, covering .text; %d with PDATA_EH (__C_specific_handler)" % (len(entries), handlers)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--reader", required=True)
    parser.add_argument("--reader-prefix", default="")
    parser.add_argument("--def", dest="def_path", required=True)
    parser.add_argument("--imports", required=True)
    parser.add_argument("--platform", required=True)
    parser.add_argument("--max-size", type=int, default=32768)
    args = parser.parse_args()

    problems = []

    def check(condition, text):
        if not condition:
            problems.append(text)
        return condition

    # The tables as they lie in the file, before either reader sorts them.
    problems += stored_table_problems(args.image)

    command = shlex.split(args.reader_prefix) + [args.reader, args.image]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        print("check_image: the loader's parser refuses the image: " + result.stderr.strip())
        for p in problems:
            print("  - " + p)
        return 1
    ours = json.loads(result.stdout)

    # Headers.
    check(ours["machine"] == MACHINE_THUMB, "machine 0x%04x, want 0x%04x" % (ours["machine"], MACHINE_THUMB))
    check(ours["characteristics"] == CHARACTERISTICS,
          "characteristics 0x%04x, want 0x%04x" % (ours["characteristics"], CHARACTERISTICS))
    check(ours["subsystem"] == SUBSYSTEM_WINDOWS_CE_GUI, "subsystem %d, want 9" % ours["subsystem"])
    check(ours["os_version"] == TARGET_VERSION, "OS version %s, want 7.0" % ours["os_version"])
    check(ours["subsystem_version"] == TARGET_VERSION, "subsystem version %s, want 7.0" % ours["subsystem_version"])
    check(ours["image_base"] == IMAGE_BASE, "image base 0x%x, want 0x%x" % (ours["image_base"], IMAGE_BASE))
    check(ours["entry_rva"] != 0, "no entry point")

    # Exports: exactly the .def's names, in order of name, ordinals 1..N.
    _, wanted_exports = def_file(args.def_path)
    names = [e["name"] for e in ours["exports"]]
    check(names == sorted(wanted_exports), "exports %s, want %s" % (names, sorted(wanted_exports)))
    problems += export_ordinal_problems(ours, args.def_path)
    check("DllMain" not in names, "the entry point is exported")
    check(all(e["rva"] & 1 for e in ours["exports"]), "an export lacks the Thumb bit")

    # Imports: only from our definition files, only names platform/ declares.
    modules = {}
    for path in args.imports.split(","):
        module, listed = def_file(path)
        modules[module.upper()] = set(listed)
    declared = platform_declarations(args.platform)
    for module, listed in sorted(modules.items()):
        for name in sorted(listed - declared):
            problems.append("%s lists %s, which platform/ does not declare" % (module, name))
    for imp in ours["imports"]:
        module = imp["module"].upper()
        if check(module in modules, "imports %s from %s, a module of no definition file" % (imp["name"], imp["module"])):
            check(imp["name"] in modules[module], "imports %s from %s, which its definition file does not list" % (imp["name"], module))

    # No runtime features: TLS, delay-load, load configuration, resources;
    # no runtime sections.
    for d in ours["directories"]:
        check(d["index"] in ALLOWED_DIRECTORIES, "has data directory %d" % d["index"])
    for s in ours["sections"]:
        check(s["name"] in ALLOWED_SECTIONS, "has section %s" % s["name"])
    for kind in ours["relocations"]:
        check(int(kind) in RELOCATION_NAMES, "has base relocations of type %s" % kind)
    check(ours["file_size"] <= args.max_size, "the image is %d bytes, over the budget of %d" % (ours["file_size"], args.max_size))

    # A second reader that nobody here wrote.
    try:
        import pefile
    except ImportError:
        print("check_image: python3-pefile is missing (scripts/setup.sh installs it)")
        return 1
    pe = pefile.PE(args.image)
    warnings = pe.get_warnings()
    check(not warnings, "pefile warns: %s" % warnings)
    check(pe.FILE_HEADER.Machine == ours["machine"], "pefile reads machine 0x%x" % pe.FILE_HEADER.Machine)
    check(pe.FILE_HEADER.Characteristics == ours["characteristics"], "pefile reads other characteristics")
    check(pe.OPTIONAL_HEADER.SizeOfImage == ours["size_of_image"], "pefile reads another SizeOfImage")
    check(pe.verify_checksum(), "the checksum does not match the file")
    theirs_exports = sorted((s.name.decode(), s.ordinal, s.address) for s in pe.DIRECTORY_ENTRY_EXPORT.symbols if s.name)
    ours_exports = sorted((e["name"], e["ordinal"], e["rva"]) for e in ours["exports"])
    check(theirs_exports == ours_exports, "pefile reads exports %s, ours %s" % (theirs_exports, ours_exports))
    check(all(s.name for s in pe.DIRECTORY_ENTRY_EXPORT.symbols), "an export without a name")
    theirs_imports = [(e.dll.decode(), i.name.decode() if i.name else None, i.address - pe.OPTIONAL_HEADER.ImageBase)
                      for e in pe.DIRECTORY_ENTRY_IMPORT for i in e.imports]
    ours_imports = [(i["module"], i["name"], i["slot_rva"]) for i in ours["imports"]]
    check(theirs_imports == ours_imports, "pefile reads imports %s, ours %s" % (theirs_imports, ours_imports))
    check(not hasattr(pe, "DIRECTORY_ENTRY_TLS"), "pefile finds a TLS directory")
    problems += export_directory_problems(pe, ours)
    check(not hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"), "pefile finds delay-load imports")

    pdata_summary = check_exception_table(pe, ours["imports"], problems)

    if problems:
        print("check_image: %s fails:" % args.image)
        for p in problems:
            print("  - " + p)
        return 1

    by_module = {}
    for imp in ours["imports"]:
        by_module.setdefault(imp["module"], []).append(imp["name"])
    print("%s: PE32, machine 0x%04x (ARM Thumb), DLL, subsystem %d (Windows CE GUI) %d.%d, base 0x%08x"
          % (os.path.basename(args.image), ours["machine"], ours["subsystem"], TARGET_VERSION[0], TARGET_VERSION[1], ours["image_base"]))
    print("  size: %d bytes in the file (budget %d), %d bytes mapped; sections %s"
          % (ours["file_size"], args.max_size, ours["size_of_image"],
             ", ".join("%s %d" % (s["name"], s["virtual_size"]) for s in ours["sections"])))
    print("  exports: %d, exactly ZELMORIX.def with its ordinals 1..%d; module name %s, tables on 4-byte boundaries"
          % (len(names), len(names), EXPORT_MODULE_NAME))
    print("  DllCharacteristics 0x%04x" % ours["dll_characteristics"])
    print("  imports: %d, %s" % (len(ours["imports"]), "; ".join("%s %d" % (m, len(n)) for m, n in by_module.items())))
    print("  base relocations: %s" % ", ".join("%s %d" % (RELOCATION_NAMES[int(k)], v) for k, v in ours["relocations"].items()))
    print("  exception directory: %s" % pdata_summary)
    print("  no TLS, no delay-load imports, no runtime sections; pefile agrees, no warnings, checksum valid")
    print("  as stored: export names in ascending order; import, export and relocation tables apart from each other and the headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
