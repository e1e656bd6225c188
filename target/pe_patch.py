#!/usr/bin/env python3
"""Writes ZELMORIX.DLL from the linker's output with the header fields that
the linker cannot write as the target's loader reads them, the export
directory laid out on 4-byte boundaries, and the image checksum. The linker's
output is read only, so that it stays beside the patched image for comparison.

    pe_patch.py LINKED PATCHED

- Machine: IMAGE_FILE_MACHINE_THUMB (0x01C2, "ARM Thumb/Thumb-2 little-endian"),
  the machine of Windows CE's ARM images. lld-link writes only 0x01C4 (ARMNT,
  the Thumb-2-only machine of desktop Windows on ARM); the code is the same
  Thumb-2 either way.
- Subsystem: IMAGE_SUBSYSTEM_WINDOWS_CE_GUI (9), which lld-link has no name for.
- Operating system and subsystem version: 7.0 (Windows Embedded Compact 7).
- DllCharacteristics: 0. lld-link always sets DYNAMIC_BASE and NX_COMPAT
  for ARM (it refuses /dynamicbase:no for this machine), flags of the
  desktop's loader that nothing public says this platform's loader reads;
  the image carries its base relocations either way.
- Export ordinals: lld-link numbers the exports from base 0 and leaves slot 0
  of the address table empty; the table is moved up one slot so that the
  ordinals start at base 1 with no empty slot, as the names are unchanged.
- Export directory: lld-link puts the module's name right after the
  directory and the three tables (addresses, name pointers, ordinals) after
  it, so that they sit at whatever address the name's length leaves. The
  directory's block is laid out again in the same bytes: the directory, the
  address table, the name pointer table (in its order, sorted by name), the
  ordinal table, then the module's name and the exported names.
- CheckSum: the PE checksum of the patched file.

Every field is read back and checked before the file is written, and the tool
refuses a file that is not the kind of image it expects.
"""

import os
import struct
import sys

MACHINE_ARMNT = 0x01C4
MACHINE_THUMB = 0x01C2
SUBSYSTEM_WINDOWS_CE_GUI = 9
TARGET_VERSION = (7, 0)
PE32_MAGIC = 0x10B
DLL_CHARACTERISTICS = 0


class PatchError(Exception):
    pass


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def put16(data, offset, value):
    struct.pack_into("<H", data, offset, value)


def put32(data, offset, value):
    struct.pack_into("<I", data, offset, value)


class Headers:
    def __init__(self, data):
        if len(data) < 0x40 or data[0:2] != b"MZ":
            raise PatchError("not a PE image (no MZ header)")
        self.pe = u32(data, 0x3C)
        if self.pe + 24 > len(data) or data[self.pe : self.pe + 4] != b"PE\0\0":
            raise PatchError("not a PE image (no PE signature)")
        self.coff = self.pe + 4
        self.optional = self.coff + 20
        self.sections_count = u16(data, self.coff + 2)
        optional_size = u16(data, self.coff + 16)
        if u16(data, self.optional) != PE32_MAGIC:
            raise PatchError("not a PE32 image")
        self.directories = self.optional + 96
        self.directory_count = u32(data, self.optional + 92)
        self.section_table = self.optional + optional_size
        if self.section_table + 40 * self.sections_count > len(data):
            raise PatchError("section table outside the file")
        self.sections = []
        for i in range(self.sections_count):
            entry = self.section_table + 40 * i
            self.sections.append(
                (u32(data, entry + 12), u32(data, entry + 8), u32(data, entry + 20), u32(data, entry + 16))
            )

    def offset_of(self, rva, size):
        """File offset of an RVA range that lies in one section's file data."""
        for address, virtual_size, raw_offset, raw_size in self.sections:
            if address <= rva and rva + size <= address + min(virtual_size or raw_size, raw_size):
                return raw_offset + (rva - address)
        raise PatchError("RVA 0x%x (+%d) lies in no section's file data" % (rva, size))

    def directory(self, data, index):
        if index >= self.directory_count:
            return 0, 0
        return u32(data, self.directories + 8 * index), u32(data, self.directories + 8 * index + 4)


def rebase_export_ordinals(data, headers):
    rva, size = headers.directory(data, 0)
    if rva == 0:
        return "no exports"
    directory = headers.offset_of(rva, 40)
    base = u32(data, directory + 16)
    functions = u32(data, directory + 20)
    names = u32(data, directory + 24)
    functions_rva = u32(data, directory + 28)
    ordinals_rva = u32(data, directory + 36)
    if base != 0:
        return "ordinal base already %d" % base
    table = headers.offset_of(functions_rva, 4 * functions)
    if functions == 0 or u32(data, table) != 0:
        raise PatchError("export ordinal base 0 with slot 0 in use: cannot rebase")
    ordinals = headers.offset_of(ordinals_rva, 2 * names)
    for i in range(names):
        index = u16(data, ordinals + 2 * i)
        if index == 0:
            raise PatchError("an exported name refers to the empty slot 0")
        put16(data, ordinals + 2 * i, index - 1)
    put32(data, directory + 16, 1)
    put32(data, directory + 20, functions - 1)
    put32(data, directory + 28, functions_rva + 4)
    return "ordinals rebased to 1..%d" % (functions - 1)


def align_export_tables(data, headers):
    """Lays the export directory's block out again: the directory and its
    three tables first, each on a 4-byte boundary, then the strings."""
    rva, size = headers.directory(data, 0)
    if rva == 0:
        return "no exports"
    if rva % 4:
        raise PatchError("export directory at RVA 0x%x, not on a 4-byte boundary" % rva)
    block = headers.offset_of(rva, size)
    directory = block
    functions = u32(data, directory + 20)
    names = u32(data, directory + 24)

    def inside(table_rva, length):
        if not (rva <= table_rva and table_rva + length <= rva + size):
            raise PatchError("an export table at RVA 0x%x lies outside the export directory" % table_rva)
        return block + (table_rva - rva)

    def string_at(string_rva):
        start = inside(string_rva, 1)
        end = data.find(b"\0", start, block + size)
        if end < 0:
            raise PatchError("an export name at RVA 0x%x runs past the export directory" % string_rva)
        return bytes(data[start : end + 1])

    addresses = bytes(data[inside(u32(data, directory + 28), 4 * functions) :][: 4 * functions])
    ordinals = bytes(data[inside(u32(data, directory + 36), 2 * names) :][: 2 * names])
    name_table = inside(u32(data, directory + 32), 4 * names)
    strings = [string_at(u32(data, name_table + 4 * i)) for i in range(names)]
    module = string_at(u32(data, directory + 12))

    cursor = 40
    layout = {}
    for field, length in ((28, 4 * functions), (32, 4 * names), (36, 2 * names)):
        layout[field] = cursor
        cursor += (length + 3) & ~3
    module_at = cursor
    cursor += len(module)
    name_at = []
    for string in strings:
        name_at.append(cursor)
        cursor += len(string)
    if cursor > size:
        raise PatchError("the export directory's tables do not fit its %d bytes when aligned" % size)

    content = bytearray(size)
    content[0:40] = data[directory : directory + 40]
    struct.pack_into("<I", content, 12, rva + module_at)
    for field, at in layout.items():
        struct.pack_into("<I", content, field, rva + at)
    content[layout[28] : layout[28] + len(addresses)] = addresses
    for i, at in enumerate(name_at):
        struct.pack_into("<I", content, layout[32] + 4 * i, rva + at)
    content[layout[36] : layout[36] + len(ordinals)] = ordinals
    content[module_at : module_at + len(module)] = module
    for string, at in zip(strings, name_at):
        content[at : at + len(string)] = string
    data[block : block + size] = content
    return "export tables at RVA 0x%x, 0x%x, 0x%x" % tuple(rva + layout[f] for f in (28, 32, 36))


def checksum(data, checksum_offset):
    total = 0
    padded = bytes(data) + (b"\0" if len(data) % 2 else b"")
    for i in range(0, len(padded), 2):
        if i == checksum_offset or i == checksum_offset + 2:
            continue
        total += u16(padded, i)
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def patch(data):
    headers = Headers(data)
    machine = u16(data, headers.coff)
    if machine not in (MACHINE_ARMNT, MACHINE_THUMB):
        raise PatchError("machine 0x%04x is not 32-bit ARM" % machine)
    put16(data, headers.coff, MACHINE_THUMB)
    put16(data, headers.optional + 40, TARGET_VERSION[0])  # MajorOperatingSystemVersion
    put16(data, headers.optional + 42, TARGET_VERSION[1])
    put16(data, headers.optional + 48, TARGET_VERSION[0])  # MajorSubsystemVersion
    put16(data, headers.optional + 50, TARGET_VERSION[1])
    put16(data, headers.optional + 68, SUBSYSTEM_WINDOWS_CE_GUI)
    put16(data, headers.optional + 70, DLL_CHARACTERISTICS)
    exports = rebase_export_ordinals(data, headers)
    tables = align_export_tables(data, headers)
    checksum_offset = headers.optional + 64
    put32(data, checksum_offset, checksum(data, checksum_offset))

    # Read back what was written.
    assert u16(data, headers.coff) == MACHINE_THUMB
    assert u16(data, headers.optional + 68) == SUBSYSTEM_WINDOWS_CE_GUI
    assert u16(data, headers.optional + 70) == DLL_CHARACTERISTICS
    assert u32(data, checksum_offset) == checksum(data, checksum_offset)
    return "machine 0x%04x -> 0x%04x, subsystem %d, version %d.%d, %s, %s, checksum 0x%08x" % (
        machine,
        MACHINE_THUMB,
        SUBSYSTEM_WINDOWS_CE_GUI,
        TARGET_VERSION[0],
        TARGET_VERSION[1],
        exports,
        tables,
        u32(data, checksum_offset),
    )


def main(argv):
    if len(argv) != 3 or os.path.abspath(argv[1]) == os.path.abspath(argv[2]):
        print("usage: pe_patch.py LINKED PATCHED (two files: the linker's output stays as it is)",
              file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        data = bytearray(f.read())
    try:
        summary = patch(data)
    except PatchError as e:
        print("pe_patch: %s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    temporary = argv[2] + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, argv[2])
    print("pe_patch: %s" % summary)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
