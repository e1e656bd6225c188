#!/usr/bin/env python3
"""The image check on planted copies of the built ZELMORIX.DLL: each copy has
one table fault (export names out of order as stored, one module's import
address table laid over another's) with its checksum made valid again, and
the check must fail naming that fault. The built image itself has none.

    check_image_test.py -- CHECK_IMAGE_COMMAND...   (the dll.image_check command line)
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET = os.path.join(HERE, "..", "..", "target")
sys.path.insert(0, TARGET)

import check_image  # noqa: E402
import pe_patch  # noqa: E402

COMMAND = []


def image_path():
    return COMMAND[COMMAND.index("--image") + 1]


def built_image():
    with open(image_path(), "rb") as f:
        return bytearray(f.read())


def reseal(data):
    """Sets the checksum to match the planted bytes."""
    offset = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 64
    struct.pack_into("<I", data, offset, pe_patch.checksum(data, offset))


def run_check(data):
    """The image check's exit status and output on `data`."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "ZELMORIX.DLL")
        with open(path, "wb") as f:
            f.write(data)
        command = list(COMMAND)
        command[command.index("--image") + 1] = path
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        return result.returncode, result.stdout


class PlantedTables(unittest.TestCase):
    def test_the_built_image_has_its_tables_in_order_and_apart(self):
        self.assertEqual(check_image.stored_table_problems(image_path()), [])

    def test_export_names_out_of_order_as_stored_fail_the_check(self):
        data = built_image()
        image = check_image.StoredImage(data)
        directory, _ = image.directory(0)
        names = image.offset(image.rva32(directory + 32))
        ordinals = image.offset(image.rva32(directory + 36))
        first, second = image.export_names()[:2]
        # Swap the first two names with their ordinals: every name still
        # finds its function, only the order a binary search needs is gone.
        for table, width in ((names, 4), (ordinals, 2)):
            a = bytes(data[table : table + width])
            data[table : table + width] = data[table + width : table + 2 * width]
            data[table + width : table + 2 * width] = a
        reseal(data)
        want = "the export name table as stored is not in ascending order: %s before %s" % (
            second.decode(),
            first.decode(),
        )
        self.assertIn(want, check_image.stored_export_order_problems(check_image.StoredImage(data)))
        status, output = run_check(data)
        self.assertEqual(status, 1, output)
        self.assertIn(want, output)

    def test_one_import_table_laid_over_another_fails_the_check(self):
        data = built_image()
        image = check_image.StoredImage(data)
        directory, _ = image.directory(1)
        first = image.offset(directory)
        second = image.offset(directory + 20)
        modules = [image.name(image.u32(d + 12)).decode() for d in (first, second)]
        slots = image.u32(first + 16)
        struct.pack_into("<I", data, second + 16, slots)
        reseal(data)
        want = "the import address table of %s (0x%x+" % (modules[1], slots)
        problems = check_image.stored_table_overlap_problems(check_image.StoredImage(data))
        self.assertTrue(any(p.startswith(want) and "overlaps the import address table of " + modules[0] in p
                            for p in problems), problems)
        status, output = run_check(data)
        self.assertEqual(status, 1, output)
        self.assertIn(want, output)


if __name__ == "__main__":
    split = sys.argv.index("--")
    COMMAND = sys.argv[split + 1 :]
    unittest.main(argv=sys.argv[:split])
