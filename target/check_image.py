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
ALLOWED_DIRECTORIES = {0: "export", 1: "import", 5: "base relocation", 6: "debug", 12: "IAT"}
# Sections the linker makes from the driver's code and data; anything else
# (.tls, .CRT, .didat, ...) would mean a runtime feature crept in.
ALLOWED_SECTIONS = {".text", ".rdata", ".data", ".bss", ".reloc"}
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

    # No runtime features: TLS, delay-load, load configuration, exception
    # tables, resources; no runtime sections.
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
    print("  no TLS, no delay-load imports, no runtime sections; pefile agrees, no warnings, checksum valid")
    print("  as stored: export names in ascending order; import, export and relocation tables apart from each other and the headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
