"""End-to-end tests of file names, for both commands: names in several scripts, a name that differs
from another only in letter case, the null device, "-", and paths longer than 260 characters. Names
reach the programs as UTF-8 and come back in their messages as UTF-8, also on Windows, whose programs
ask for the UTF-8 code page in their manifest."""

import os
import subprocess
import unittest
import zlib

from support import Case, on_terminal, text
from test_qx4 import LAUNCHER, LINUX, QX4, REPORT, lines
from test_qx4pack import QX4PACK
from test_standard_streams import console

# Wine takes the names on its command line, and makes file names, in the Unix locale's encoding.
ENV = dict(os.environ, LC_ALL="C.UTF-8")

SCRIPTS = (("Latin with accents", "café-ñandú-Ünïcödé"), ("Greek", "κόσμος-Ωμέγα"), ("Cyrillic", "Привет-мир"),
           ("CJK", "文字-漢字-かな"), ("emoji outside the BMP", "emoji-😀-🎉"))


class Names(Case):
    def command(self, args, stdin=None, stdout=None):
        """Runs a command in the test folder with files of it (names, or None) as standard input and
        output; returns (status, its console lines after the banner)."""
        def opened(name, mode):
            return open(self.path(name), mode) if name else None
        fin, fout = opened(stdin, "rb"), opened(stdout, "wb")
        try:
            p = subprocess.run(LAUNCHER + args, cwd=self.dir, env=ENV, stdin=fin or subprocess.DEVNULL,
                               stdout=fout or subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        finally:
            for f in (fin, fout):
                if f:
                    f.close()
        return p.returncode, console(p.stderr if fout else p.stdout)

    def round_trip(self, name, data):
        """Packs `name`.txt into `name`.qx4 and extracts it to `name`.out."""
        self.write(name + ".txt", data)
        self.assertEqual(self.command([QX4PACK, name + ".txt", name + ".qx4"]), (0, lines("Done.") + REPORT))
        self.assertEqual(self.command([QX4, name + ".qx4", name + ".out"]), (0, lines("Done.") + REPORT))
        self.assertEqual(self.read(name + ".out"), data)

    def test_names_in_several_scripts(self):
        for script, name in SCRIPTS:
            with self.subTest(script):
                data = text(3000) + name.encode()
                self.round_trip(name, data)
                self.assertTrue({name + ".txt", name + ".qx4", name + ".out"} <= set(os.listdir(self.dir)))
                self.assertEqual(zlib.decompress(self.read(name + ".qx4")[8:]), data)
                # The messages name the file as it was given.
                for program in (QX4, QX4PACK):
                    self.assertEqual(self.command([program, "missing-" + name, "out"]),
                                     (1, lines("Fatal error: File not found: missing-" + name)))

    def test_a_name_that_differs_only_in_letter_case(self):
        # Windows' names ignore letter case, in every script: the two names are one file, which is left
        # untouched. Linux's names are two files.
        for script, given, other in (("ASCII", "Data.bin", "data.bin"), ("Greek and accents", "Ünï-Κόσμος", "ünï-κόσμος")):
            with self.subTest(script):
                data = text(2000)
                self.write(given, data)
                status, said = self.command([QX4PACK, given, other])
                if LINUX:
                    self.assertEqual((status, said), (0, lines("Done.") + REPORT))
                    self.assertEqual(zlib.decompress(self.read(other)[8:]), data)
                else:
                    self.assertEqual((status, said), (1, lines("Fatal error: Input and output are the same file: " + other)))
                    self.assertNotIn(other, os.listdir(self.dir))
                self.assertEqual(self.read(given), data)

    def test_the_null_device_and_standard_streams(self):
        name = "κόσμος-文字"
        data = text(5000)
        self.write(name + ".txt", data)
        self.assertEqual(self.command([QX4PACK, name + ".txt", "NUL"]), (0, lines("Done.") + REPORT))
        self.assertEqual(sorted(os.listdir(self.dir)), [name + ".txt"])
        self.assertEqual(self.command([QX4PACK, name + ".txt", "-"], stdout=name + ".qx4"),
                         (0, lines("Done.") + REPORT))
        self.assertEqual(self.command([QX4, "-", name + ".out"], stdin=name + ".qx4"), (0, lines("Done.") + REPORT))
        self.assertEqual(self.read(name + ".out"), data)
        self.assertEqual(self.command([QX4, name + ".qx4", "nul"]), (0, lines("Done.") + REPORT))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted([name + ".txt", name + ".qx4", name + ".out"]))

    def test_a_path_longer_than_260_characters(self):
        # 266 characters, in three parts that Linux takes (each under 255 bytes in UTF-8). Linux and Wine
        # take paths this long, as Windows does with long paths enabled; a Windows without them says
        # "File name too long: " and the name instead (the unit tests check that verdict).
        folder = os.path.join("δ" * 100, "d" * 100)
        os.makedirs(self.path(folder))
        name = os.path.join(folder, "文字" * 30)
        self.assertGreater(len(name + ".txt"), 260)
        self.round_trip(name, text(4000))

    @unittest.skipUnless(LINUX, "Wine takes a part of a path longer than Linux allows as a name not found")
    def test_a_name_too_long_for_the_system_is_said_so(self):
        self.write("in", text(100))
        long_part = "ü" * 150  # 300 bytes: more than one part of a Linux path may have
        for args, name in (([QX4, long_part, "out"], long_part), ([QX4PACK, "in", long_part], long_part)):
            with self.subTest(args[0]):
                self.assertEqual(self.command(args), (1, lines("Fatal error: File name too long: " + name)))
                self.assertEqual(os.listdir(self.dir), ["in"])

    def test_names_on_a_console_read_as_typed(self):
        # A console shows characters: a Windows program gives it the name's characters (a terminal under
        # Wine shows them in UTF-8), not bytes read in the console's own code page. Wine's console shows
        # characters outside the BMP as U+FFFD, so the emoji has no part here.
        name = "missing-κόσμος-Привет-文字.qx4"
        status, _, shown = on_terminal(LAUNCHER + [QX4, name, "out"], self.dir, "stdout", env=ENV)
        self.assertEqual(status, 1)
        self.assertIn(("Fatal error: File not found: " + name).encode(), shown)


if __name__ == "__main__":
    unittest.main()
