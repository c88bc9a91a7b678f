"""End-to-end tests of the qx4pack binary, and of containers it makes read back by qx4 and by python's zlib."""

import os
import re
import shutil
import subprocess
import unittest
import zlib

from support import CACHE, Case, noise, on_terminal, run_alone, text
from test_qx4 import LAUNCHER, LINUX, QX4, REPORT_RE, Holder, lines, ratio_text

QX4PACK = os.environ["QX4PACK"]
THREADS_TESTED = os.environ.get("QX4_THREADS_TESTED", "1") == "1"

# qx4pack inflates nothing: its attribution names zlib alone.
BANNER = re.compile(
    rb"qx4pack 1\.0 -- Packs a file into a ZLIB stream container\r\n"
    rb"Written by the qx4 developers\r\n"
    rb"Uses zlib [0-9][0-9.]*[0-9] by Jean-loup Gailly and Mark Adler\r\n"
    rb"\r\n"
)
PACK_REPORT = re.compile(
    rb"Pack time: \d\d:\d\d:\d\d\r\n"
    rb"Input  speed: \d+\.\d\d MB/Sec\r\n"
    rb"Output speed: \d+\.\d\d MB/Sec\r\n"
    rb"(Out/In ratio: (\d+\.\d\d)%\r\n)?"
)
REPORT = lines("<report>")


class PackTest(Case):
    def run_program(self, program, args, banner):
        p = subprocess.run(LAUNCHER + [program, *args], cwd=self.dir, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300)
        # No progress when standard error is not a terminal.
        self.assertEqual(p.stderr, b"", f"status {p.returncode}")
        m = banner.match(p.stdout)
        self.assertIsNotNone(m, f"status {p.returncode}, standard output {p.stdout[:300]!r}")
        return p.returncode, p.stdout[m.end():]

    def pack(self, *args):
        status, out = self.run_program(QX4PACK, args, BANNER)
        self.report = PACK_REPORT.search(out)
        if self.report:
            out = out[:self.report.start()] + REPORT + out[self.report.end():]
        return status, out

    def unpack(self, container, out):
        status, console = self.run_program(QX4, [container, out], re.compile(rb"qx4 1\.0 .*?\r\n\r\n", re.S))
        return status, REPORT_RE.sub(REPORT, console)


class Packing(PackTest):
    def test_wrong_arguments_print_the_syntax(self):
        self.write("in", b"data")
        # The whole table of option lists is the parser's unit test; here, that the command applies it.
        for args in ([], ["in"], ["-5", "in"], ["in", "out", "x"], ["-x", "in", "out"], ["-10", "in", "out"],
                     ["5", "in", "out"], ["-5", "in", "out", "x"], ["-p", "0", "in", "out"], ["-p", "2", "in"]):
            with self.subTest(args=args):
                self.assertEqual(self.pack(*args), (2, lines("Syntax: qx4pack [-LEVEL] [-p N] infile outfile", "")))
                self.assertEqual(os.listdir(self.dir), ["in"])

    def test_help_and_version_alone_end_with_status_0(self):
        syntax = lines("Syntax: qx4pack [-LEVEL] [-p N] infile outfile", "")
        status, out = self.pack("--help")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith(syntax), out)
        for word in (b"  -LEVEL ", b"  -p N ", b"  infile ", b"  outfile "):
            self.assertIn(word, out)
        self.assertEqual(run_alone(LAUNCHER, QX4PACK, "--version", self.dir),
                         (0, lines("qx4pack 1.0 -- Packs a file into a ZLIB stream container"), b""))
        for args in (["--help", "in", "out"], ["-6", "--version"]):
            with self.subTest(args=args):
                self.assertEqual(self.pack(*args), (2, syntax))

    def test_round_trips_through_both_commands(self):
        sizes = [0, 1, 8, CACHE - 1, CACHE, CACHE + 1, 2 * CACHE + 5]
        for size in sizes:
            for kind, data in (("text", text(size)), ("noise", noise(size, size))):
                with self.subTest(size=size, kind=kind):
                    self.write("in", data)
                    self.assertEqual(self.pack("in", "c.qx4"), (0, lines("Done.") + REPORT))
                    packed = self.read("c.qx4")
                    # The header holds the exact size; the rest is a zlib stream any reader takes.
                    self.assertEqual(int.from_bytes(packed[:8], "little"), size)
                    self.assertEqual(zlib.decompress(packed[8:]), data)
                    if size:
                        self.assertEqual(self.report.group(2).decode(), ratio_text(len(packed), size))
                    else:
                        self.assertIsNone(self.report.group(1))
                    guess = ["Destination size unknown -- trying to guess...", "Output size is 8 bytes."]
                    expected = lines(*(guess if size == 8 else []), "Done.") + REPORT
                    self.assertEqual(self.unpack("c.qx4", "out"), (0, expected))
                    self.assertEqual(self.read("out"), data)

    def test_levels(self):
        # On one thread the stream is the one zlib makes of the whole data in one go.
        data = text(2 * CACHE + 5)
        self.write("in", data)
        sizes = {}
        for level in ("-0", "-1", "-9", None):
            args = ([level] if level else []) + ["-p", "1", "in", "c.qx4"]
            self.assertEqual(self.pack(*args), (0, lines("Done.") + REPORT))
            packed = self.read("c.qx4")
            self.assertEqual(zlib.decompress(packed[8:]), data)
            if level != "-0":  # stored blocks follow the buffer sizes; compressed ones do not
                self.assertEqual(packed[8:], zlib.compress(data, int(level[1]) if level else 6))
            sizes[level] = len(packed)
        self.assertGreater(sizes["-0"], len(data))
        self.assertLess(sizes["-9"], sizes["-1"])

    @unittest.skipUnless(THREADS_TESTED, "qemu-i386 runs no threads of Wine's 32-bit code: the 64-bit build runs this")
    def test_packing_on_several_threads(self):
        # Pieces deflated apart and joined by sync flushes: one ordinary zlib stream, and the same container
        # whatever the number of threads.
        piece = 512 * 1024
        for size in (0, 1, piece - 1, piece, piece + 1, 2 * CACHE + 5):
            for kind, data in (("text", text(size)), ("noise", noise(size, size))):
                with self.subTest(size=size, kind=kind):
                    self.write("in", data)
                    containers = []
                    for threads in ("2", "3"):
                        self.assertEqual(self.pack("-p", threads, "in", "c.qx4"), (0, lines("Done.") + REPORT))
                        containers.append(self.read("c.qx4"))
                    packed = containers[0]
                    self.assertEqual(containers[1], packed)
                    self.assertEqual(int.from_bytes(packed[:8], "little"), size)
                    self.assertEqual(zlib.decompress(packed[8:]), data)
                    self.assertEqual(self.unpack("c.qx4", "out"), (0, lines("Done.") + REPORT))
                    self.assertEqual(self.read("out"), data)

    @unittest.skipUnless(THREADS_TESTED and LINUX and shutil.which("taskset"), "processor affinity of Linux")
    def test_without_p_the_same_container_on_one_processor_as_on_several(self):
        # So that a container packed on a small machine extracts on every core of a big one.
        data = text(2 * CACHE + 5)
        self.write("in", data)
        p = subprocess.run(["taskset", "-c", "0", QX4PACK, "in", "one.qx4"], cwd=self.dir,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(self.pack("-p", "2", "in", "two.qx4"), (0, lines("Done.") + REPORT))
        self.assertEqual(self.read("one.qx4"), self.read("two.qx4"))
        self.assertEqual(zlib.decompress(self.read("one.qx4")[8:]), data)

    def test_the_null_device(self):
        self.write("in", text(1000))
        self.assertEqual(self.pack("in", "NUL"), (0, lines("Done.") + REPORT))
        self.assertEqual(sorted(os.listdir(self.dir)), ["in"])

    def test_failures(self):
        os.mkdir(self.path("dir"))
        self.write("in", text(1000))
        self.write("busy", b"in use")
        cases = [(["missing", "c.qx4"], "Fatal error: File not found: missing"),
                 (["dir", "c.qx4"], "Fatal error: File not found: dir"),
                 (["in", "./in"], "Fatal error: Input and output are the same file: ./in")]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.pack(*args), (1, lines(message)))
        with Holder(self, "busy", False):
            self.assertEqual(self.pack("in", "busy"), (1, lines("Fatal error: Cannot delete file: busy")))
        self.assertEqual(self.read("in"), text(1000))
        self.assertEqual(self.read("busy"), b"in use")

    def test_a_failing_write_is_reported(self):
        if not LINUX:
            self.skipTest("/dev/full is Linux's")
        self.write("in", text(1000))
        status, console = self.pack("in", "/dev/full")
        self.assertEqual((status, console),
                         (1, lines("Fatal error: System Error.  Code: 28.\r\nNo space left on device")))


    @unittest.skipUnless(LINUX, "the address space limit of Linux")
    def test_a_run_that_memory_ends_keeps_the_older_output(self):
        # Every block the run needs is taken before the older output is deleted: at the limits around the
        # smallest address space in which a packing finishes, it finishes with a sound container or ends
        # with an error and the older output as it was. Without -p, where one processor finishes, all of
        # them do: the threads give way.
        if os.environ.get("QX4_SANITIZED", "0") == "1":
            self.skipTest("a sanitizer's runtime takes address space of its own")
        import resource
        data = noise(CACHE // 2) + text(CACHE)
        self.write("in", data)
        older = b"the older output"
        processors = sorted(os.sched_getaffinity(0))

        def finishes(limit, options, cpus=None):
            def limited():
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                if cpus:
                    os.sched_setaffinity(0, cpus)
            self.write("out.qx4", older)
            p = subprocess.run([QX4PACK, *options, "in", "out.qx4"], cwd=self.dir, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, preexec_fn=limited, timeout=300)
            if b"Done." not in p.stdout:
                # (A worker thread that finds no room for its stack is the system's error.)
                self.assertRegex(p.stdout, rb"Fatal error: (Out of memory|System Error\.  Code: 11\.)\r\n")
                self.assertEqual(self.read("out.qx4"), older, f"the older output lost with {limit} bytes")
                return False
            container = self.read("out.qx4")
            self.assertEqual(zlib.decompress(container[8:]), data, f"{limit} bytes")
            return True

        def smallest(options, cpus=None):
            low, high = 1, 1024  # MiB
            self.assertTrue(finishes(high * mib, options, cpus))
            while low < high:
                mid = (low + high) // 2
                low, high = (low, mid) if finishes(mid * mib, options, cpus) else (mid + 1, high)
            return low

        mib = 1 << 20
        for options in (["-p", "1"], ["-p", "2"], []):
            with self.subTest(options=options):
                low = smallest(options, processors[:1] if not options else None)
                for below in range(1, 9):
                    self.assertFalse(finishes((low - below) * mib, options, processors[:1] if not options else None))
                if not options and len(processors) > 1:
                    for extra in range(0, 48, 2):
                        self.assertTrue(finishes((low + extra) * mib, options),
                                        f"{low + extra} MiB of address space on {len(processors)} processors")


class Progress(PackTest):
    def test_progress_on_a_terminal(self):
        if not LINUX:
            self.skipTest("a pseudo-terminal of Linux")
        self.write("in", noise(3 * CACHE))
        status, out, shown = on_terminal(LAUNCHER + [QX4PACK, "-1", "in", "c.qx4"], self.dir)
        self.assertEqual(status, 0)
        self.assertRegex(shown, rb"\rPacking: 33% \(7 of 21 MiB\)")
        self.assertTrue(shown.endswith(b"\r"), shown[-40:])  # the line is cleared at the end
        self.assertIn(b"\r\nDone.\r\n", out)
