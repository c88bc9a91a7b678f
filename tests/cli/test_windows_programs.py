"""End-to-end tests of what the Windows programs carry besides their code: the application manifest
(the UTF-8 code page, long paths) and the version details that Explorer shows, whose version is the
banner's."""

import os
import re
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

from test_qx4 import LAUNCHER, LINUX, QX4
from test_qx4pack import QX4PACK

SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"


def manifest(data):
    """The application manifest embedded in a program, as an XML tree."""
    start = data.index(b"<?xml")
    end = data.index(b"</assembly>", start) + len(b"</assembly>")
    return ElementTree.fromstring(data[start:end])


def version_strings(data):
    """The string values of a program's version resource (VS_VERSION_INFO): a tree of blocks, each a
    length, a value length, a type (1: text), a UTF-16 key, then its value and its children, each
    aligned to 4 bytes from the resource's start."""
    start = data.index("VS_VERSION_INFO".encode("utf-16-le")) - 6
    strings = {}

    def aligned(at):
        return start + ((at - start + 3) & ~3)

    def walk(at, end):
        while at + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", data, at)
            if length == 0:
                break
            key_end = at + 6
            while data[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = data[at + 6:key_end].decode("utf-16-le")
            value_at = aligned(key_end + 2)
            value_size = value_length * 2 if kind == 1 else value_length
            if kind == 1 and value_length:
                strings[key] = data[value_at:value_at + value_size].decode("utf-16-le").rstrip("\0")
            walk(aligned(value_at + value_size), at + length)
            at = aligned(at + length)

    walk(start, start + struct.unpack_from("<H", data, start)[0])
    return strings


@unittest.skipIf(LINUX, "the Windows programs' resources")
class WindowsPrograms(unittest.TestCase):
    def banner_version(self, program):
        p = subprocess.run(LAUNCHER + [program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=300)
        m = re.match(rb"qx4(pack)? (\S+) -- ", p.stdout)
        self.assertIsNotNone(m, p.stdout[:200])
        return m.group(2).decode()

    def test_the_manifest_asks_for_utf8_and_long_paths(self):
        for program in (QX4, QX4PACK):
            with self.subTest(os.path.basename(program)):
                with open(program, "rb") as f:
                    tree = manifest(f.read())
                self.assertEqual([e.text for e in tree.iter(SETTINGS_2019 + "activeCodePage")], ["UTF-8"])
                self.assertEqual([e.text for e in tree.iter(SETTINGS_2016 + "longPathAware")], ["true"])

    def test_version_details(self):
        for program, description in ((QX4, "qx4 -- Extracts file using ZLIB stream decompression"),
                                     (QX4PACK, "qx4pack -- Packs a file into a ZLIB stream container")):
            name = os.path.basename(program)
            with self.subTest(name):
                with open(program, "rb") as f:
                    details = version_strings(f.read())
                version = self.banner_version(program)
                self.assertEqual(details["ProductName"], "qx4")
                self.assertEqual(details["ProductVersion"], version)
                self.assertEqual(details["FileVersion"], version + ".0.0")
                self.assertEqual(details["FileDescription"], description)
                self.assertEqual(details["OriginalFilename"], name)
                self.assertRegex(details["LegalCopyright"], r"^Copyright \(C\) \d{4} The qx4 developers; zlib License$")


if __name__ == "__main__":
    unittest.main()
