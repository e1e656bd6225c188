#!/usr/bin/env python3
"""Shows that check_image.py catches a broken function table: plants one
fault at a time into a copy of the image (with its checksum made right
again, so that only the planted fault is wrong), runs the check on it and
fails unless the check refuses the copy with the expected cause. The image
itself must pass.

    check_image_planted.py --workdir DIR -- CHECK_IMAGE_COMMAND... --image DLL ...

The command is check_image.py's, with --image naming the shipped image;
each run replaces that argument with the planted copy.
"""
import argparse
import os
import subprocess
import sys

import pefile


def entries(pe):
    d = pe.OPTIONAL_HEADER.DATA_DIRECTORY[3]
    return d.VirtualAddress, [(d.VirtualAddress + at, pe.get_dword_at_rva(d.VirtualAddress + at),
                               pe.get_dword_at_rva(d.VirtualAddress + at + 4))
                              for at in range(0, d.Size, 8)]


def guarded(pe):
    """(entry rva, function rva) of the entry with the exception flag."""
    _, table = entries(pe)
    for rva, start, info in table:
        if info >> 31:
            return rva, start & ~1
    raise SystemExit("check_image_planted: the image has no entry with the exception flag")


def swap_first_two(pe):
    _, table = entries(pe)
    (a, sa, ia), (b, sb, ib) = table[0], table[1]
    pe.set_dword_at_rva(a, sb)
    pe.set_dword_at_rva(a + 4, ib)
    pe.set_dword_at_rva(b, sa)
    pe.set_dword_at_rva(b + 4, ia)


def shorten_first(pe):
    _, table = entries(pe)
    rva, _, info = table[0]
    length = (info >> 8) & 0x3FFFFF
    pe.set_dword_at_rva(rva + 4, (info & ~(0x3FFFFF << 8)) | ((length - 4) << 8))


def clear_exception_flag(pe):
    rva, _ = guarded(pe)
    pe.set_dword_at_rva(rva + 4, pe.get_dword_at_rva(rva + 4) & 0x7FFFFFFF)


def other_handler(pe):
    _, function = guarded(pe)
    # the next import thunk (12 bytes on) names another function
    pe.set_dword_at_rva(function - 8, pe.get_dword_at_rva(function - 8) + 12)


def scope_past_the_end(pe):
    _, function = guarded(pe)
    table = pe.get_dword_at_rva(function - 4) - pe.OPTIONAL_HEADER.ImageBase
    pe.set_dword_at_rva(table + 8, pe.get_dword_at_rva(table + 8) + 0x400)


def no_directory(pe):
    d = pe.OPTIONAL_HEADER.DATA_DIRECTORY[3]
    d.VirtualAddress = 0
    d.Size = 0


# (name, fault, a piece of the cause the check must give)
PLANTED = [
    ("unsorted entries", swap_first_two, "not sorted"),
    ("a function not covered", shorten_first, "in no function table entry"),
    ("PDATA_EH without the exception flag", clear_exception_flag, "in no function table entry"),
    ("a handler other than __C_specific_handler", other_handler, "is not the import thunk"),
    ("a scope beyond its function", scope_past_the_end, "is not inside the function"),
    ("no exception directory", no_directory, "no exception directory"),
]


def run(command, image):
    at = command.index("--image") + 1
    argv = command[:at] + [image] + command[at + 1:]
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    image = command[command.index("--image") + 1]
    os.makedirs(args.workdir, exist_ok=True)

    failures = []
    code, output = run(command, image)
    if code != 0:
        failures.append("the shipped image fails the check:\n" + output)
    for name, plant, cause in PLANTED:
        pe = pefile.PE(image)
        plant(pe)
        pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
        path = os.path.join(args.workdir, "planted.dll")
        pe.write(path)
        pe.close()
        code, output = run(command, path)
        if code == 0 or cause not in output:
            failures.append("%s: the check %s:\n%s" % (name, "passes" if code == 0 else "fails otherwise", output))
        else:
            print("refused as it should be: %s" % name)
    if failures:
        for f in failures:
            print("check_image_planted: " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
