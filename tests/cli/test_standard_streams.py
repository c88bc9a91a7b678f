"""End-to-end tests of "-" for standard input and output, and of console lines that never land in the
data: pipelines of both commands, outputs that are standard output under other names, standard
streams that are regular files, readers that leave early, and terminals."""

import os
import re
import subprocess
import unittest
import zlib

from support import CACHE, Case, container, noise, on_terminal, text
from test_qx4 import LAUNCHER, LINUX, QX4, REPORT, REPORT_RE, lines, ratio_text
from test_qx4pack import PACK_REPORT, QX4PACK

BANNERS = re.compile(rb"qx4(pack)? 1\.0 -- [^\r]*\r\n[^\r]*\r\n[^\r]*\r\n\r\n")
GUESS = "Destination size unknown -- trying to guess..."
BEYOND_EOF = "Fatal error: Read beyond EOF in TLargeCachedFile.ReadBufferZip"
BROKEN_PIPE = "Fatal error: System Error.  Code: 32.\r\nBroken pipe"


def console(raw):
    """Console lines after the banner, with the report's clock-dependent lines as "<report>"."""
    m = BANNERS.match(raw)
    assert m, raw[:300]
    out = raw[m.end():]
    return PACK_REPORT.sub(REPORT, REPORT_RE.sub(REPORT, out))


class Streams(Case):
    def start(self, args, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen(LAUNCHER + args, cwd=self.dir, **kw)

    def run_with(self, args, stdin=None, stdout=None):
        """Runs a command with files of the test folder (names, or None) as its standard streams;
        returns (status, what it wrote to standard output when that was not a file, stderr)."""
        def opened(name, mode):
            return open(self.path(name), mode) if name else None
        fin, fout = opened(stdin, "rb"), opened(stdout, "wb")
        try:
            p = self.start(args, stdin=fin or subprocess.DEVNULL, stdout=fout or subprocess.PIPE)
            out, err = p.communicate(timeout=300)
        finally:
            for f in (fin, fout):
                if f:
                    f.close()
        return p.returncode, out, err


class Pipelines(Streams):
    def test_pack_and_extract_through_pipes(self):
        # qx4pack - - < in | qx4 - - > out: the container in the pipe has the size-unknown marker.
        for name, data in (("empty", b""), ("one cache", text(CACHE)), ("more than a cache", noise(2 * CACHE + 999))):
            with self.subTest(name):
                self.write("in", data)
                with open(self.path("in"), "rb") as fin, open(self.path("out"), "wb") as fout:
                    packer = self.start([QX4PACK, "-", "-"], stdin=fin)
                    extractor = self.start([QX4, "-", "-"], stdin=packer.stdout, stdout=fout)
                    packer.stdout.close()
                    packer_err = packer.stderr.read()
                    packer.stderr.close()
                    _, extractor_err = extractor.communicate(timeout=300)
                    packer.wait(60)
                self.assertEqual((packer.returncode, extractor.returncode), (0, 0), (packer_err, extractor_err))
                self.assertEqual(self.read("out"), data)
                self.assertTrue(console(packer_err).startswith(lines("Done.")), packer_err)
                self.assertEqual(console(extractor_err),
                                 lines(GUESS, f"Output size is {len(data)} bytes.", "Done.") + REPORT)

    def test_a_cut_stream_through_a_pipe_is_the_end_of_the_data(self):
        data = text(CACHE + 5000)
        r, w = os.pipe()
        p = self.start([QX4, "-", "out"], stdin=r)
        os.close(r)
        with os.fdopen(w, "wb") as feed:
            feed.write(container(data)[:-6])
        out, _ = p.communicate(timeout=300)
        self.assertEqual((p.returncode, console(out)), (1, lines(BEYOND_EOF)))
        written = self.read("out")
        self.assertEqual(written, data[:len(written)])

    @unittest.skipUnless(LINUX, "a broken pipe's error text is Linux's")
    def test_a_reader_that_leaves_early_ends_the_run(self):
        # Also where the whole output is one last block, written once the data are complete: never "Done.".
        for size in (300000, 3 * CACHE):
            self.write("c.qx4", container(noise(size)))
            self.write("in", noise(size))
            for args in ([QX4, "c.qx4", "-"], [QX4PACK, "-0", "in", "-"]):
                with self.subTest(args[0], size=size):
                    r, w = os.pipe()
                    p = self.start(args, stdout=w)
                    os.close(w)
                    with os.fdopen(r, "rb") as reader:
                        reader.read(1000)
                    _, err = p.communicate(timeout=120)
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(console(err), lines(BROKEN_PIPE))


class StandardOutputAsAFile(Streams):
    def test_extraction_into_standard_output_holds_exactly_the_data(self):
        data = text(2 * CACHE + 777)
        self.write("c.qx4", container(data))
        names = ["-", "/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"] if LINUX else ["-"]
        for name in names:
            with self.subTest(name):
                status, _, err = self.run_with([QX4, "c.qx4", name], stdout="out")
                self.assertEqual(status, 0, err)
                self.assertEqual(self.read("out"), data)
                self.assertEqual(console(err), lines("Done.") + REPORT)

    def test_a_container_in_a_rewritable_standard_output_gets_its_true_header(self):
        data = noise(CACHE + 4321)
        self.write("in", data)
        names = ["-", "/dev/stdout"] if LINUX else ["-"]
        for name in names:
            with self.subTest(name):
                status, _, err = self.run_with([QX4PACK, "in", name], stdout="c.qx4")
                self.assertEqual(status, 0, err)
                packed = self.read("c.qx4")
                self.assertEqual(packed[:8], len(data).to_bytes(8, "little"))
                self.assertEqual(zlib.decompress(packed[8:]), data)
                self.assertTrue(console(err).startswith(lines("Done.")), err)

    def test_a_container_after_other_bytes_of_standard_output(self):
        # (printf 'head'; qx4pack in -) > f: the header is the container's own, four bytes in, and the
        # bytes before it stay.
        data = text(50000)
        self.write("in", data)
        with open(self.path("f"), "wb") as f:
            f.write(b"head")
            f.flush()
            p = self.start([QX4PACK, "in", "-"], stdout=f)
            p.communicate(timeout=300)
        self.assertEqual(p.returncode, 0)
        packed = self.read("f")
        self.assertEqual(packed[:4], b"head")
        self.assertEqual(packed[4:12], len(data).to_bytes(8, "little"))
        self.assertEqual(zlib.decompress(packed[12:]), data)

    def test_a_standard_output_that_appends_gets_the_size_unknown_marker(self):
        # qx4pack in - >> f: the header cannot be rewritten, so it is the size-unknown marker, after the
        # bytes already there. A descriptor opened to append stands at the file's end (Python's "ab")
        # or, as the shell's >> leaves it, at its start until the first write.
        data = text(50000)
        self.write("in", data)
        for name, before, at_end in (("at the end", b"old", True), ("at the start", b"old", False),
                                     ("empty", b"", True)):
            with self.subTest(name):
                self.write("f", before)
                fd = os.open(self.path("f"), os.O_WRONLY | os.O_APPEND)
                try:
                    if at_end:
                        os.lseek(fd, 0, os.SEEK_END)
                    p = self.start([QX4PACK, "in", "-"], stdout=fd)
                    _, err = p.communicate(timeout=300)
                finally:
                    os.close(fd)
                self.assertEqual(p.returncode, 0, err)
                packed = self.read("f")
                self.assertEqual(packed[:len(before) + 8], before + (8).to_bytes(8, "little"))
                self.assertEqual(zlib.decompress(packed[len(before) + 8:]), data)
                self.assertTrue(console(err).startswith(lines("Done.")), err)

    def test_console_lines_go_nowhere_when_standard_error_is_the_same_file(self):
        # 2>&1 into a file or a pipe: standard output carries exactly the data, the exit status tells.
        data = text(30000)
        self.write("c.qx4", container(data))
        self.write("in", data)
        for command, args in (("qx4", [QX4, "c.qx4", "-"]), ("qx4pack", [QX4PACK, "in", "-"])):
            for into in ("file", "pipe"):
                with self.subTest(command=command, into=into):
                    if into == "file":
                        with open(self.path("out"), "wb") as f:
                            p = self.start(args, stdout=f, stderr=subprocess.STDOUT)
                            p.communicate(timeout=300)
                        out = self.read("out")
                    else:
                        p = self.start(args, stderr=subprocess.STDOUT)
                        out, _ = p.communicate(timeout=300)
                    self.assertEqual(p.returncode, 0, out[:300])
                    if command == "qx4":
                        self.assertEqual(out, data)
                    else:  # a pipe's container has the size-unknown marker, a file's its true header
                        header = len(data) if into == "file" else 8
                        self.assertEqual(out[:8], header.to_bytes(8, "little"))
                        self.assertEqual(zlib.decompress(out[8:]), data)

    @unittest.skipUnless(LINUX, "the null device of Linux")
    def test_the_null_device_as_standard_output_leaves_the_console_alone(self):
        self.write("c.qx4", container(text(3000)))
        with open(os.devnull, "wb") as null:
            p = self.start([QX4, "c.qx4", "NUL"], stdout=null)
            _, err = p.communicate(timeout=300)
        self.assertEqual((p.returncode, err), (0, b""))


class StandardInput(Streams):
    def test_a_regular_standard_input_from_where_it_stands(self):
        # (read 5 bytes; qx4 - out) < f: the container begins where standard input stands, and is read
        # and measured from there. Where zlib takes over from the faster engine (a window other than
        # 32 KiB, a bad checksum), it reads the stream again from there too.
        data = text(3 * CACHE + 100)
        packed = container(data)
        small_window = zlib.compressobj(6, zlib.DEFLATED, 12)
        packed_small = len(data).to_bytes(8, "little") + small_window.compress(data) + small_window.flush()
        damaged = bytearray(packed)
        damaged[-1] ^= 0x55  # the checksum
        for name, body, expected in (("sound", packed, lines("Done.") + REPORT),
                                     ("small window", packed_small, lines("Done.") + REPORT),
                                     ("damaged", bytes(damaged),
                                      lines("Fatal error: Inflate error in TLargeCachedFile.ReadBufferZip"))):
            with self.subTest(name):
                self.write("f", b"12345" + body)
                with open(self.path("f"), "rb", buffering=0) as f:
                    f.read(5)
                    p = self.start([QX4, "-", "out"], stdin=f)
                    out, err = p.communicate(timeout=300)
                self.assertEqual(console(out), expected)
                if name != "damaged":
                    self.assertEqual((p.returncode, self.read("out")), (0, data))
                    self.assertIn(b"In/Out ratio: " + ratio_text(len(data), len(body)).encode() + b"%", out)
                else:
                    self.assertEqual(p.returncode, 1)

    def test_a_file_named_dash_is_reached_as_dot_slash(self):
        data = text(10000)
        self.write("-", data)
        status, out, _ = self.run_with([QX4PACK, "./-", "c.qx4"])
        self.assertEqual(status, 0, out)
        os.remove(self.path("-"))
        status, out, _ = self.run_with([QX4, "c.qx4", "./-"])
        self.assertEqual(status, 0, out)
        self.assertEqual(self.read("-"), data)
        # "-" itself is standard output: no file of that name is made or replaced.
        self.write("-", b"keep")
        status, out, _ = self.run_with([QX4, "c.qx4", "-"])
        self.assertEqual((status, out, self.read("-")), (0, data, b"keep"))

    def test_a_standard_stream_that_is_the_other_file_is_refused_untouched(self):
        # qx4 - x < x, qx4 x - 1<> x and qx4pack d - >> d: nothing is read, deleted, truncated or written.
        # Where the system gives a standard handle no full identity (a Linux descriptor inherited under
        # Wine has no volume), the program cannot tell and refuses all the same.
        self.write("x.qx4", container(text(1000)))
        self.write("d.bin", text(1000))
        cases = (("qx4 - x.qx4 < x.qx4", [QX4, "-", "x.qx4"], "x.qx4", os.O_RDONLY, 0, "x.qx4"),
                 ("qx4 x.qx4 - 1<> x.qx4", [QX4, "x.qx4", "-"], "x.qx4", os.O_RDWR, 1, "-"),
                 ("qx4pack d.bin - >> d.bin", [QX4PACK, "d.bin", "-"], "d.bin", os.O_WRONLY | os.O_APPEND, 1, "-"))
        for name, args, file, flags, stream, outfile in cases:
            with self.subTest(name):
                before = self.read(file)
                fd = os.open(self.path(file), flags)
                try:
                    p = self.start(args, **{("stdin", "stdout")[stream]: fd})
                    out, err = p.communicate(timeout=300)
                finally:
                    os.close(fd)
                said = console(err if stream == 1 else out)
                refusals = [lines("Fatal error: Input and output are the same file: " + outfile)]
                if not LINUX:
                    refusals.append(lines("Fatal error: Cannot tell whether input and output are the same file: "
                                          + outfile))
                self.assertIn(said, refusals)
                self.assertEqual((p.returncode, self.read(file)), (1, before))


@unittest.skipUnless(LINUX, "descriptors of Linux")
class UnusableStandardStreams(Streams):
    """A standard stream that cannot serve: the run says why and destroys nothing."""

    def run_closing(self, args, fd, stdin=subprocess.DEVNULL):
        """Runs a command with descriptor `fd` closed; returns (status, stdout, stderr)."""
        p = self.start(args, stdin=stdin, preexec_fn=(lambda: os.close(fd)) if fd >= 0 else None)
        out, err = p.communicate(timeout=300)
        return p.returncode, out, err

    def test_an_input_that_cannot_be_read_leaves_the_older_output_alone(self):
        self.write("c.qx4", container(text(1000)))
        # No container through standard input: nothing deleted either.
        self.write("out", b"older output")
        self.write("text", text(20000))
        status, out, _ = self.run_with([QX4, "-", "out"], stdin="text")
        self.assertEqual((status, console(out)), (1, lines("Fatal error: Not a container, no zlib stream follows its header: -")))
        self.assertEqual(self.read("out"), b"older output")
        os.mkdir(self.path("folder"))
        for program in (QX4, QX4PACK):
            with self.subTest(program=os.path.basename(program)):
                self.write("out", b"older output")
                folder = os.open(self.path("folder"), os.O_RDONLY)
                try:
                    status, out, _ = self.run_closing([program, "-", "out"], -1, stdin=folder)
                finally:
                    os.close(folder)
                self.assertEqual((status, console(out)),
                                 (1, lines("Fatal error: System Error.  Code: 21.\r\nIs a directory")))
                self.assertEqual(self.read("out"), b"older output")
                status, out, _ = self.run_closing([program, "-", "out"], 0)
                self.assertEqual((status, console(out)), (1, lines("Fatal error: Standard input is closed: -")))
                self.assertEqual(self.read("out"), b"older output")

    def test_a_closed_standard_output_is_named_and_never_reopened(self):
        # The input would otherwise be opened on descriptor 1 and taken for standard output.
        self.write("c.qx4", container(text(1000)))
        self.write("in", text(1000))
        for program, infile in ((QX4, "c.qx4"), (QX4PACK, "in")):
            with self.subTest(program=os.path.basename(program)):
                before = self.read(infile)
                status, _, err = self.run_closing([program, infile, "-"], 1)
                self.assertEqual((status, console(err)), (1, lines("Fatal error: Standard output is closed: -")))
                self.assertEqual(self.read(infile), before)

    def test_a_closed_standard_output_fails_the_banner_and_no_file_takes_its_place(self):
        self.write("c.qx4", container(text(1000)))
        status, _, err = self.run_closing([QX4, "c.qx4", "out"], 1)
        self.assertEqual(status, 1)
        self.assertIn(b"Bad file descriptor", err)
        self.assertFalse(os.path.exists(self.path("out")))


@unittest.skipUnless(LINUX, "pseudo-terminals of Linux")
class Terminals(Streams):
    def on_terminal_stdout(self, args):
        """(status, what the terminal showed, stderr) of a run with standard output on a terminal."""
        status, err, shown = on_terminal(LAUNCHER + args, self.dir, "stdout")
        return status, shown, err

    def test_no_container_goes_to_a_terminal(self):
        self.write("in", text(5000))
        for name in ("-", "/dev/stdout"):
            with self.subTest(name):
                status, shown, err = self.on_terminal_stdout([QX4PACK, "in", name])
                self.assertEqual(status, 1)
                self.assertEqual(console(err), lines("Fatal error: The container would go to a terminal: "
                                                     "redirect standard output to a file or a pipe"))
                self.assertEqual(shown, b"")
                self.assertEqual(sorted(os.listdir(self.dir)), ["in"])

    def test_extracted_data_may_go_to_a_terminal(self):
        self.write("c.qx4", container(b"plain text\n"))
        status, shown, err = self.on_terminal_stdout([QX4, "c.qx4", "-"])
        self.assertEqual(status, 0, err)
        self.assertEqual(shown.replace(b"\r\n", b"\n"), b"plain text\n")  # the terminal's own line ends
        self.assertEqual(console(err), lines("Done.") + REPORT)


if __name__ == "__main__":
    unittest.main()
