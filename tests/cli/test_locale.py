"""The run report in the user's locale: its decimal and time separators, and nothing else changes.

Its own file, because under Wine the locale is a setting of the Wine prefix that every Wine process
sets from its environment as it starts: on Windows this test runs alone (tests/CMakeLists.txt), or a
program started at the same time by another test would set the prefix back to its own locale.

Environment: QX4 (the program) and QX4_LAUNCHER (a prefix such as "wine", may be empty).
"""

import os
import re
import shlex
import subprocess
import unittest

from support import Case, container, text

QX4 = os.environ["QX4"]
LAUNCHER = shlex.split(os.environ.get("QX4_LAUNCHER", ""))


class Locale(Case):
    def test_the_locales_separators_and_nothing_else(self):
        data = text(1234567)
        self.write("in.qx4", container(data, 8))
        for locale, time_sep in (("de_DE.UTF-8", ":"), ("fi_FI.UTF-8", ".")):
            with self.subTest(locale):
                env = dict(os.environ, LC_ALL=locale, LANG=locale)  # Wine reads them too
                p = subprocess.run(LAUNCHER + [QX4, "in.qx4", "out"], cwd=self.dir, env=env,
                                   stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300)
                self.assertEqual(p.returncode, 0)
                self.assertIn(b"\r\nOutput size is 1234567 bytes.\r\nDone.\r\n", p.stdout)
                sep = re.escape(time_sep.encode())
                self.assertRegex(p.stdout, rb"Extract time: \d\d" + sep + rb"\d\d" + sep + rb"\d\d\r\n"
                                 rb"Input  speed: \d+,\d\d MB/Sec\r\nOutput speed: \d+,\d\d MB/Sec\r\n"
                                 rb"In/Out ratio: \d+,\d\d%\r\n$")


if __name__ == "__main__":
    unittest.main()
