"""End-to-end tests of the qx4 binary: console bytes, exit status and the files left behind.

Environment: QX4 (the program), HOLD_OPEN (the helper that holds a file open), QX4_LAUNCHER (a prefix
such as "wine", may be empty) and QX4_PLATFORM ("linux" or "windows").
"""

import decimal
import os
import re
import resource
import shlex
import stat
import subprocess
import tempfile
import unittest
import zlib

from support import CACHE, Case, container, noise, on_terminal, run_alone, text

QX4 = os.environ["QX4"]
HOLD_OPEN = os.environ["HOLD_OPEN"]
LAUNCHER = shlex.split(os.environ.get("QX4_LAUNCHER", ""))
LINUX = os.environ.get("QX4_PLATFORM", "linux") == "linux"
SANITIZED = os.environ.get("QX4_SANITIZED", "0") == "1"

BANNER_RE = re.compile(
    rb"qx4 1\.0 -- Extracts file using ZLIB stream decompression\r\n"
    rb"Written by the qx4 developers\r\n"
    rb"Uses zlib [0-9][0-9.]*[0-9] by Jean-loup Gailly and Mark Adler(, and ISA-L [0-9.]*[0-9] by Intel to inflate)?\r\n"
    rb"\r\n"
)


REPORT_RE = re.compile(
    rb"Extract time: (\d\d):(\d\d):(\d\d)\r\n"
    rb"Input  speed: (\d+\.\d\d) MB/Sec\r\n"
    rb"Output speed: (\d+\.\d\d) MB/Sec\r\n"
    rb"In/Out ratio: (\d+\.\d\d)%\r\n"
)


def lines(*texts):
    return b"".join(t.encode() + b"\r\n" for t in texts)


# The four report lines, whose figures depend on the clock, stand for themselves as "<report>".
REPORT = lines("<report>")


def ratio_text(copied, disk_size):
    """The ratio as the report prints it: two decimals, halves rounded away from zero."""
    value = decimal.Decimal(repr(copied / disk_size * 100))
    return str(value.quantize(decimal.Decimal("0.01"), rounding=decimal.ROUND_HALF_UP))


class Qx4Test(Case):
    def qx4(self, *args, stdout=subprocess.PIPE):
        """Runs qx4 in the test folder; returns (status, console after the banner, stderr)."""
        p = subprocess.run(LAUNCHER + [QX4, *args], cwd=self.dir, stdout=stdout,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300)
        out = p.stdout if p.stdout is not None else b""
        if out:
            m = BANNER_RE.match(out)
            self.assertIsNotNone(m, out[:300])
            out = out[m.end():]
        self.report = REPORT_RE.search(out)
        if self.report:  # its figures depend on the clock: the pattern checks their form
            out = out[:self.report.start()] + REPORT + out[self.report.end():]
        return p.returncode, out, p.stderr

    def assertRun(self, args, console, status, **kw):
        got_status, got_console, _ = self.qx4(*args, **kw)
        self.assertEqual(got_console, console)
        self.assertEqual(got_status, status)

    def extract(self, data_or_file, header=None, out="out"):
        if isinstance(data_or_file, bytes):
            self.write("in.qx4", container(data_or_file, header))
        return self.qx4("in.qx4", out)


class CommandLine(Qx4Test):
    def test_wrong_argument_counts_print_the_syntax_and_touch_nothing(self):
        self.write("in.qx4", container(b"abc"))
        for args in ([], ["in.qx4"], ["in.qx4", "out", "more"]):
            with self.subTest(args=args):
                self.assertRun(args, lines("Syntax: qx4 infile outfile", ""), 2)
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.qx4"])

    def test_help_and_version_alone_end_with_status_0(self):
        status, out, err = self.qx4("--help")
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.startswith(lines("Syntax: qx4 infile outfile", "")), out)
        for word in (b"  infile ", b"  outfile ", b"NUL", b"standard output"):
            self.assertIn(word, out)
        self.assertEqual(run_alone(LAUNCHER, QX4, "--version", self.dir),
                         (0, lines("qx4 1.0 -- Extracts file using ZLIB stream decompression"), b""))
        # With anything else they are a wrong command line.
        for args in (["--help", "--version", "x"], ["--version", "a", "b"]):
            with self.subTest(args=args):
                self.assertRun(args, lines("Syntax: qx4 infile outfile", ""), 2)

    def test_missing_input_or_a_directory_is_not_found(self):
        os.mkdir(self.path("dir"))
        self.write("out", b"keep")
        for name in ("missing.qx4", "dir"):
            with self.subTest(name=name):
                self.assertRun([name, "out"], lines("Fatal error: File not found: " + name), 1)
                self.assertEqual(self.read("out"), b"keep")


class Extraction(Qx4Test):
    def test_round_trips(self):
        cases = [("empty header 0", b""), ("one byte", b"x"),
                 ("one cache", text(CACHE)), ("one cache and a byte", noise(CACHE + 1)),
                 ("several caches", text(3 * CACHE + 12345))]
        for name, data in cases:
            with self.subTest(name):
                self.write("out", b"stale contents")
                self.write("in.qx4", container(data))
                self.assertRun(["in.qx4", "out"], lines("Done.") + REPORT, 0)
                self.assertEqual(self.read("out"), data)

    def test_header_smaller_than_the_data_copies_exactly_that_many_bytes(self):
        data = noise(CACHE + 5000)
        status, console, _ = self.extract(data, header=CACHE + 10)
        self.assertEqual((console, status), (lines("Done.") + REPORT, 0))
        self.assertEqual(self.read("out"), data[:CACHE + 10])

    def test_header_larger_than_the_data_fails_and_keeps_every_byte(self):
        data = text(CACHE + 100)
        status, console, _ = self.extract(data, header=2 * CACHE)
        self.assertEqual(console, lines("Fatal error: Read beyond EOF in TLargeCachedFile.ReadBufferZip"))
        self.assertEqual(status, 1)
        self.assertEqual(self.read("out"), data)

    def test_damaged_data_are_never_a_success(self):
        data = text(50000)
        stream = bytearray(zlib.compress(data))
        stream[2] |= 0x06  # the first block's type becomes the reserved one
        bad_checksum = bytearray(zlib.compress(data))
        bad_checksum[-1] ^= 1
        for name, s in (("damaged", stream), ("checksum", bad_checksum)):
            for header in (len(data), 8):
                with self.subTest(name, header=header):
                    self.write("in.qx4", header.to_bytes(8, "little", signed=True) + bytes(s))
                    status, console, _ = self.qx4("in.qx4", "out")
                    self.assertTrue(console.endswith(lines("Fatal error: Inflate error in TLargeCachedFile.ReadBufferZip")),
                                    console)
                    self.assertNotIn(b"Done.", console)
                    self.assertEqual(status, 1)

    def test_a_cut_file_fails_after_writing_every_byte_it_holds(self):
        # Both copies write what any inflater gets from the cut file, then fail.
        data = noise(CACHE + CACHE // 2)
        whole = container(data, level=1)
        for name, cut in (("in the checksum", 2), ("the whole checksum", 4), ("in the last block", 9),
                          ("inside the second cache", len(whole) // 4)):
            with self.subTest(name):
                held = zlib.decompressobj().decompress(whole[8:-cut])
                for header in (len(data), 8):
                    self.write("in.qx4", header.to_bytes(8, "little") + whole[8:-cut])
                    status, console, _ = self.qx4("in.qx4", "out")
                    guess = ["Destination size unknown -- trying to guess...",
                             f"Output size is {len(held)} bytes."] if header == 8 else []
                    self.assertEqual(console, lines(*guess, "Fatal error: Read beyond EOF in TLargeCachedFile.ReadBufferZip"))
                    self.assertEqual(status, 1)
                    self.assertEqual(self.read("out"), held, header)
                    if cut <= 4:
                        self.assertEqual(held, data)  # the data were all there: all of them are written

    def test_done_only_for_a_stream_read_to_its_end_with_a_correct_checksum(self):
        # Whatever the header says, the stream is read to its end and checked before "Done.": the bytes
        # past the header's count are inflated, not written. The output keeps the header's count of bytes
        # (or what the data held) either way.
        data = text(200000)
        good = zlib.compress(data)
        damaged_rest = bytearray(good)
        damaged_rest[len(good) // 2] ^= 0xff  # far past the first 1000 bytes
        empty = zlib.compress(b"")
        wrong_empty = empty[:-1] + bytes([empty[-1] ^ 1])
        done, inflate_error = lines("Done.") + REPORT, lines(
            "Fatal error: Inflate error in TLargeCachedFile.ReadBufferZip")
        beyond_eof = lines("Fatal error: Read beyond EOF in TLargeCachedFile.ReadBufferZip")
        cases = [("header 0, empty stream", (0).to_bytes(8, "little") + empty, done, 0, b""),
                 ("header 0, a longer stream", (0).to_bytes(8, "little") + good, done, 0, b""),
                 ("header 0, empty stream with a wrong checksum", (0).to_bytes(8, "little") + wrong_empty,
                  inflate_error, 1, b""),
                 ("header smaller, the rest sound", (1000).to_bytes(8, "little") + good, done, 0, data[:1000]),
                 ("header smaller, the rest damaged", (1000).to_bytes(8, "little") + bytes(damaged_rest),
                  inflate_error, 1, data[:1000]),
                 ("header smaller, the file cut", (1000).to_bytes(8, "little") + good[:len(good) // 2],
                  beyond_eof, 1, data[:1000])]
        for name, content, console, status, out in cases:
            with self.subTest(name):
                self.write("in.qx4", content)
                self.assertRun(["in.qx4", "out"], console, status)
                self.assertEqual(self.read("out"), out)

    def test_no_container_is_refused_before_anything_is_deleted(self):
        # A file shorter than the 8-byte header, a header that no data can have (a negative count), no zlib
        # stream behind a header (a file named in the wrong order: the container given as the output), or a
        # file that ends before the stream's header. The older output, a container here, stays whole.
        shorter, negative, no_stream = ("shorter than its 8-byte header", "its header holds a negative size",
                                        "no zlib stream follows its header")
        compressor = zlib.compressobj(zdict=text(300))
        with_dictionary = compressor.compress(text(1000)) + compressor.flush()

        def header(n, rest):
            return n.to_bytes(8, "little", signed=True) + rest

        cases = [("empty", b"", shorter),
                 ("one byte", b"\x05", shorter),
                 ("seven bytes", b"\x05\x01\x00\x00\x00\x00\x00", shorter),
                 ("a negative header", header(-5, zlib.compress(text(100))), negative),
                 ("all bits set, then text", b"\xff" * 8 + b"some text", negative),
                 ("a zero-filled file", bytes(4096), no_stream),
                 ("a text file", text(5000), no_stream),
                 ("a program", b"\x7fELF\x02\x01\x01\x00" + bytes(8) + b"\x03\x00\x3e\x00" + bytes(100), no_stream),
                 ("another compression method", header(100, b"\x79\x9b" + bytes(20)), no_stream),
                 ("a window larger than 32 KiB", header(100, b"\x88\x98" + bytes(20)), no_stream),
                 ("wrong check bits", header(100, zlib.compress(text(100))[:1] + b"\x9d" + bytes(20)), no_stream),
                 ("a preset dictionary", header(1000, with_dictionary), no_stream),
                 ("a preset dictionary, size unknown", header(8, with_dictionary), no_stream)]
        older = container(text(2000))
        for name, content, why in cases:
            with self.subTest(name):
                self.write("in.qx4", content)
                self.write("out", older)
                self.assertRun(["in.qx4", "out"], lines(f"Fatal error: Not a container, {why}: in.qx4"), 1)
                self.assertEqual(self.read("out"), older)
        # A container that ends before its stream's two header bytes is cut short: nothing to write, and
        # nothing deleted for it.
        for name, content in (("header 0 and no stream", header(0, b"")), ("one byte of the stream", header(5, b"x"))):
            with self.subTest(name):
                self.write("in.qx4", content)
                self.write("out", older)
                self.assertRun(["in.qx4", "out"], lines("Fatal error: Read beyond EOF in TLargeCachedFile.ReadBufferZip"), 1)
                self.assertEqual(self.read("out"), older)

    def test_a_stream_whose_window_is_smaller_than_32_kib_is_a_container(self):
        # zlib takes a header that asks for a smaller window (and the reach back it allows).
        data = text(100000)
        for bits in (9, 12):
            with self.subTest(window=1 << bits):
                compressor = zlib.compressobj(6, zlib.DEFLATED, bits)
                self.write("in.qx4", container(b"", len(data))[:8] + compressor.compress(data) + compressor.flush())
                self.assertRun(["in.qx4", "out"], lines("Done.") + REPORT, 0)
                self.assertEqual(self.read("out"), data)


class SizeGuessing(Qx4Test):
    GUESS = "Destination size unknown -- trying to guess..."

    def test_every_byte_is_copied(self):
        for name, data in (("eight bytes", b"12345678"), ("not a whole cache", noise(2 * CACHE + 5)),
                           ("empty stream", b"")):
            with self.subTest(name):
                status, console, _ = self.extract(data, header=8)
                self.assertEqual(console, lines(self.GUESS, f"Output size is {len(data)} bytes.", "Done.") + REPORT)
                self.assertEqual(status, 0)
                self.assertEqual(self.read("out"), data)

    def test_bytes_after_the_stream_end_the_data(self):
        data = text(1000)
        self.write("in.qx4", container(data, 8) + b"trailing bytes")
        self.assertRun(["in.qx4", "out"], lines(self.GUESS, "Output size is 1000 bytes.", "Done.") + REPORT, 0)
        self.assertEqual(self.read("out"), data)

    def test_a_stream_cut_short_keeps_what_it_holds_and_is_no_success(self):
        data = noise(100000)
        cut = container(data, 8)[:60000]
        self.write("in.qx4", cut)
        status, console, _ = self.qx4("in.qx4", "out")
        out = self.read("out")
        # Every byte the file holds, as any inflater gets them from it.
        self.assertEqual(out, zlib.decompressobj().decompress(cut[8:]))
        self.assertEqual(console, lines(self.GUESS, f"Output size is {len(out)} bytes.",
                                        "Fatal error: Read beyond EOF in TLargeCachedFile.ReadBufferZip"))
        self.assertEqual(status, 1)

    def test_bytes_inflate_holds_at_the_end_of_a_cut_file_are_delivered(self):
        # A file cut right after the code of a match that straddles the first cacheful: the first refill
        # uses up the input, and the rest of that match is still inflate's to give.
        data = text(2 * CACHE)
        whole = container(data, 8)
        low, high = 8, len(whole)
        while low < high:  # the shortest prefix that inflates to more than one cacheful
            mid = (low + high) // 2
            if len(zlib.decompressobj().decompress(whole[8:mid])) > CACHE:
                high = mid
            else:
                low = mid + 1
        cut = whole[:low]
        expected = zlib.decompressobj().decompress(cut[8:])
        self.assertGreater(len(expected), CACHE)
        self.write("in.qx4", cut)
        status, console, _ = self.qx4("in.qx4", "out")
        self.assertEqual(self.read("out"), expected)
        self.assertEqual(console, lines(self.GUESS, f"Output size is {len(expected)} bytes.",
                                        "Fatal error: Read beyond EOF in TLargeCachedFile.ReadBufferZip"))
        self.assertEqual(status, 1)


class RunReport(Qx4Test):
    def test_the_ratio_is_the_output_as_a_percentage_of_the_container(self):
        data = text(3 * CACHE + 777)
        self.write("in.qx4", container(data))
        self.assertRun(["in.qx4", "out"], lines("Done.") + REPORT, 0)
        self.assertEqual(self.report.group(6).decode(), ratio_text(len(data), os.path.getsize(self.path("in.qx4"))))
        # A run of 21 MiB is long enough for both speeds to show.
        self.assertGreater(float(self.report.group(4)), 0)
        self.assertGreater(float(self.report.group(5)), 0)

    def test_a_size_guessing_run_reports_the_bytes_it_copied(self):
        data = noise(CACHE + 3)
        self.write("in.qx4", container(data, 8))
        self.assertRun(["in.qx4", "NUL"],
                       lines(SizeGuessing.GUESS, f"Output size is {len(data)} bytes.", "Done.") + REPORT, 0)
        self.assertEqual(self.report.group(6).decode(), ratio_text(len(data), os.path.getsize(self.path("in.qx4"))))

    def test_many_tiny_runs_never_fail(self):
        self.write("in.qx4", container(b"x"))
        for i in range(20):
            self.assertRun(["in.qx4", "out"], lines("Done.") + REPORT, 0)


class OutputNames(Qx4Test):
    def test_the_null_device_in_any_case(self):
        for name in ("NUL", "nul", "Nul"):
            with self.subTest(name):
                self.write("in.qx4", container(text(5000)))
                self.assertRun(["in.qx4", name], lines("Done.") + REPORT, 0)
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.qx4"])

    def test_a_file_named_like_the_null_device_is_left_alone(self):
        if not LINUX:
            self.skipTest("on Windows NUL cannot be a file name")
        self.write("nul", b"not a device")
        self.write("in.qx4", container(text(5000)))
        self.assertRun(["in.qx4", "nul"], lines("Done.") + REPORT, 0)
        self.assertEqual(self.read("nul"), b"not a device")

    def test_an_existing_directory_is_not_deleted(self):
        os.mkdir(self.path("outdir"))
        self.write("in.qx4", container(text(10)))
        status, console, _ = self.qx4("in.qx4", "outdir")
        self.assertTrue(console.startswith(b"Fatal error: System Error.  Code: "), console)
        self.assertEqual(status, 1)
        self.assertTrue(os.path.isdir(self.path("outdir")))

    def test_the_same_file_is_refused_before_anything_is_deleted(self):
        self.write("in.qx4", container(text(100)))
        names = ["in.qx4", "./in.qx4", "sub/../in.qx4"]
        os.mkdir(self.path("sub"))
        os.link(self.path("in.qx4"), self.path("hard.qx4"))
        names.append("hard.qx4")
        if LINUX:
            os.symlink("in.qx4", self.path("soft.qx4"))
            names.append("soft.qx4")
        before = self.read("in.qx4")
        for out in names:
            with self.subTest(out):
                self.assertRun(["in.qx4", out], lines("Fatal error: Input and output are the same file: " + out), 1)
                self.assertEqual(self.read("in.qx4"), before)

    def test_an_output_held_open_by_another_process_cannot_be_deleted(self):
        self.write("in.qx4", container(text(100)))
        self.write("out", b"in use")
        with self.holding("out"):
            self.assertRun(["in.qx4", "out"], lines("Fatal error: Cannot delete file: out"), 1)
        self.assertEqual(self.read("out"), b"in use")

    def test_an_input_that_cannot_be_opened_leaves_the_older_output_alone(self):
        self.write("in.qx4", container(text(100)))
        self.write("out", b"old")
        with self.holding("in.qx4", exclusive=True):
            status, console, _ = self.qx4("in.qx4", "out")
        self.assertTrue(console.startswith(b"Fatal error: System Error.  Code: "), console)
        self.assertEqual(status, 1)
        self.assertEqual(self.read("out"), b"old")

    def holding(self, name, exclusive=False):
        return Holder(self, name, exclusive)


class Holder:
    """Holds a file open in another process for the length of a with-block."""

    def __init__(self, test, name, exclusive):
        self.args = LAUNCHER + [HOLD_OPEN, name] + (["exclusive"] if exclusive else [])
        self.test = test

    def __enter__(self):
        self.p = subprocess.Popen(self.args, cwd=self.test.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.test.assertEqual(self.p.stdout.readline().strip(), b"held")

    def __exit__(self, *exc):
        self.p.stdin.close()
        self.p.wait(timeout=60)
        self.p.stdout.close()


@unittest.skipUnless(LINUX, "devices, pipes and symbolic links of Linux")
class LinuxOnly(Qx4Test):
    def test_dev_null_is_opened_as_it_stands(self):
        self.write("in.qx4", container(text(5000)))
        self.assertRun(["in.qx4", "/dev/null"], lines("Done.") + REPORT, 0)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

    def test_done_only_once_the_last_block_is_on_disk(self):
        # The last block of an output under one cache is written before "Done.", not when the file is
        # closed: a write that fails is the end of the run, with no "Done." and no report.
        full = lines("Fatal error: System Error.  Code: 28.\r\nNo space left on device")
        guess = lines(SizeGuessing.GUESS, "Output size is 300000 bytes.")
        for name, header, size, console in (("under one cache", None, 300000, full),
                                            ("several caches", None, 2 * CACHE + 5, full),
                                            ("size-guessing", 8, 300000, guess + full)):
            with self.subTest(name):
                data = text(size)
                self.write("in.qx4", container(data, header))
                self.assertRun(["in.qx4", "/dev/full"], console, 1)

    def test_memory_short_for_other_threads_is_no_failure(self):
        # Where one thread can finish within the address space the process may have, so can several:
        # the parallel reader's memory is what gives way. Found here, for each kind of container: the
        # smallest limit at which qx4 reads it on one processor; on all of them it must finish with every
        # limit from there. And a run that memory ends never costs the older output: every block the run
        # needs is taken before anything is deleted.
        if SANITIZED:
            self.skipTest("a sanitizer's runtime takes address space of its own")
        processors = sorted(os.sched_getaffinity(0))
        if len(processors) < 2:
            self.skipTest("one processor: nothing for other threads")
        data = b"".join(noise(4096, seed) + text(4096 * (seed % 5)) for seed in range(2000))
        self.write("data", data)
        subprocess.run([os.environ["QX4PACK"], "data", "packed.qx4"], cwd=self.dir, stdout=subprocess.DEVNULL,
                       check=True, timeout=300)
        packed = self.read("packed.qx4")
        older = b"the older output"

        def finishes(limit, cpus):
            def limited():
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                os.sched_setaffinity(0, cpus)
            self.write("out", older)
            p = subprocess.run([QX4, "in.qx4", "out"], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, preexec_fn=limited, timeout=300)
            done = b"Done." in p.stdout
            if not done:
                self.assertIn(b"Fatal error: Out of memory", p.stdout)
                self.assertEqual(self.read("out"), older, f"the older output lost with {limit} bytes of address space")
            elif self.read("out") != data:
                self.fail(f"wrong output with {limit} bytes of address space")
            return done

        mib = 1 << 20
        for name, content in (("qx4pack's pieces", packed),
                              ("qx4pack's pieces, size unknown", (8).to_bytes(8, "little") + packed[8:]),
                              ("one zlib stream, size unknown", container(data, 8))):
            with self.subTest(name):
                self.write("in.qx4", content)
                low, high = 1, 1024  # MiB
                self.assertTrue(finishes(high * mib, processors[:1]))
                while low < high:
                    mid = (low + high) // 2
                    low, high = (low, mid) if finishes(mid * mib, processors[:1]) else (mid + 1, high)
                for extra in range(0, 48, 2):
                    limit = (low + extra) * mib
                    self.assertTrue(finishes(limit, processors),
                                    f"{limit} bytes of address space on {len(processors)} processors")

    def test_a_symbolic_link_is_replaced_not_its_target(self):
        self.write("target", b"keep me")
        os.symlink("target", self.path("link"))
        self.write("in.qx4", container(b"new"))
        self.assertRun(["in.qx4", "link"], lines("Done.") + REPORT, 0)
        self.assertFalse(os.path.islink(self.path("link")))
        self.assertEqual(self.read("link"), b"new")
        self.assertEqual(self.read("target"), b"keep me")

    def test_progress_on_a_terminal_and_nowhere_else(self):
        data = noise(3 * CACHE)
        for name, header, line in (("ordinary", None, rb"\rExtracting: 33% \(7 of 21 MiB\)"),
                                   ("size-guessing", 8, rb"\rExtracting: \d+% \(\d+ MiB\)")):
            with self.subTest(name):
                self.write("in.qx4", container(data, header))
                status, out, shown = on_terminal(LAUNCHER + [QX4, "in.qx4", "out"], self.dir)
                self.assertEqual(status, 0, out)
                self.assertRegex(shown, line)
                self.assertTrue(shown.endswith(b"\r"), shown[-40:])  # cleared at the end
                self.assertNotIn(b"Extracting", out)
                self.assertEqual(self.read("out"), data)
                # Not a terminal: nothing at all on standard error.
                env = dict(os.environ, QX4_PROGRESS_DELAY="0")
                p = subprocess.run(LAUNCHER + [QX4, "in.qx4", "out"], cwd=self.dir, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300)
                self.assertEqual((p.returncode, p.stderr), (0, b""))

    def test_progress_of_a_header_no_data_can_have_is_of_the_container(self):
        # The incomplete marker of a pack that was killed, or a count beyond deflate's best ratio: the line
        # shows the share of the container read and the MiB written, as in a size-guessing run.
        data = noise(3 * CACHE)
        packed = zlib.compress(data, 1)
        for name, header in (("incomplete marker", 2**63 - 1), ("beyond any ratio", 1033 * (len(packed) + 8))):
            with self.subTest(name):
                self.write("in.qx4", header.to_bytes(8, "little") + packed)
                status, out, shown = on_terminal(LAUNCHER + [QX4, "in.qx4", "out"], self.dir)
                self.assertEqual(status, 1, out)
                self.assertRegex(shown, rb"\rExtracting: \d+% \(\d+ MiB\)")
                self.assertNotIn(b" of ", shown)

    def test_a_console_that_cannot_be_written_ends_with_status_1(self):
        self.write("in.qx4", container(text(10)))
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            status, _, err = self.qx4("in.qx4", "out", stdout=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(status, 1)
        self.assertIn(b"Broken pipe", err)
        with open("/dev/full", "wb") as full:
            status, _, err = self.qx4("in.qx4", "out", stdout=full)
        self.assertEqual(status, 1)
        self.assertIn(b"No space left on device", err)


@unittest.skipIf(LINUX, "the command line of Windows")
class WindowsCommandLine(Qx4Test):
    """Raw command lines, passed on by a Windows program untouched, so that qx4's own splitting decides."""

    def raw(self, tail):
        program = "Z:" + os.path.abspath(QX4).replace("/", "\\")
        p = subprocess.run(LAUNCHER + [os.environ["RAW_COMMAND_LINE"]], cwd=self.dir,
                           input=f'"{program}" {tail}\n'.encode(), stdout=subprocess.PIPE, timeout=300)
        out = p.stdout
        m = BANNER_RE.match(out)
        self.assertIsNotNone(m, out[:300])
        return p.returncode, REPORT_RE.sub(REPORT, out[m.end():])

    def test_quotes_decide_the_arguments(self):
        os.mkdir(self.path("sub"))
        cases = [('"my in.qx4" out', "my in.qx4", "out"),     # blanks inside quotes
                 ('"a"b out', "ab", "out"),                   # touching stretches are one argument
                 ('in.qx4 "out file', "in.qx4", "out file"),  # an unclosed quote runs to the end
                 ('"sub\\"x out', "sub/x", "out")]           # a backslash escapes nothing
        for tail, infile, outfile in cases:
            with self.subTest(tail):
                self.write(infile, container(b"payload"))
                self.assertEqual(self.raw(tail), (0, lines("Done.") + REPORT))
                self.assertEqual(self.read(outfile), b"payload")
                os.remove(self.path(outfile))

    def test_a_quoted_blank_is_not_a_separator_for_the_count(self):
        self.assertEqual(self.raw('"in.qx4 out"'), (2, lines("Syntax: qx4 infile outfile", "")))


if __name__ == "__main__":
    unittest.main()
