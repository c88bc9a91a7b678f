"""End-to-end tests of both commands where a Linux user lives: pipes, FIFOs, /dev/fd names, links to
them, other programs' locks, kills and file-size limits. On Windows: its device names."""

import fcntl
import os
import resource
import signal
import subprocess
import threading
import time
import unittest
import zlib

from support import CACHE, Case, container, noise, text
from test_qx4 import LAUNCHER, LINUX, QX4, REPORT, REPORT_RE, Holder, Qx4Test, lines, ratio_text
from test_qx4pack import PackTest

QX4PACK = os.environ["QX4PACK"]
INCOMPLETE = (2**63 - 1).to_bytes(8, "little")
BEYOND_EOF = "Fatal error: Read beyond EOF in TLargeCachedFile.ReadBufferZip"


class Feeder(threading.Thread):
    """Writes `data` into a pipe's write end and closes it."""

    def __init__(self, fd, data):
        super().__init__(daemon=True)
        self.fd, self.data = fd, data

    def run(self):
        with os.fdopen(self.fd, "wb") as f:
            try:
                f.write(self.data)
            except BrokenPipeError:
                pass


class Drain(threading.Thread):
    """Reads a pipe's read end to its end (or `limit` bytes, then leaves)."""

    def __init__(self, fd, limit=None):
        super().__init__(daemon=True)
        self.fd, self.limit, self.data = fd, limit, b""

    def run(self):
        with os.fdopen(self.fd, "rb") as f:
            self.data = f.read() if self.limit is None else f.read(self.limit)


def run(args, cwd, **kw):
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(LAUNCHER + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120, **kw)


def after_banner(out):
    return out[out.index(b"\r\n\r\n") + 4:]


@unittest.skipUnless(LINUX, "pipes, FIFOs, /dev/fd and process limits of Linux")
class Pipes(PackTest):
    def test_qx4pack_reads_a_pipe_to_its_end(self):
        data = text(2 * CACHE + 999)
        r, w = os.pipe()
        Feeder(w, data).start()
        p = run([QX4PACK, f"/dev/fd/{r}", "c.qx4"], self.dir, pass_fds=(r,))
        os.close(r)
        self.assertEqual(p.returncode, 0, p.stdout)
        packed = self.read("c.qx4")
        self.assertEqual(packed[:8], len(data).to_bytes(8, "little"))
        self.assertEqual(zlib.decompress(packed[8:]), data)
        # The report's ratio is the container against the bytes read.
        self.assertIn(b"Out/In ratio: " + ratio_text(len(packed), len(data)).encode() + b"%", p.stdout)

    def test_qx4pack_reads_a_proc_file_whose_size_says_0(self):
        with open("/proc/version", "rb") as f:
            expected = f.read()
        self.assertEqual(os.path.getsize("/proc/version"), 0)
        status, _ = self.pack("/proc/version", "c.qx4")
        self.assertEqual(status, 0)
        packed = self.read("c.qx4")
        self.assertEqual(int.from_bytes(packed[:8], "little"), len(expected))
        self.assertEqual(zlib.decompress(packed[8:]), expected)

    def test_qx4_reads_a_pipe(self):
        data = text(CACHE + 12345)
        for name, header in (("ordinary", None), ("size unknown", 8)):
            with self.subTest(name):
                packed = container(data, header)
                r, w = os.pipe()
                Feeder(w, packed).start()
                p = run([QX4, f"/dev/fd/{r}", "out"], self.dir, pass_fds=(r,))
                os.close(r)
                console = REPORT_RE.sub(REPORT, after_banner(p.stdout))
                guess = ["Destination size unknown -- trying to guess...",
                         f"Output size is {len(data)} bytes."] if header else []
                self.assertEqual(console, lines(*guess, "Done.") + REPORT)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(self.read("out"), data)
                # The input's size is what came through the pipe.
                self.assertIn(b"In/Out ratio: " + ratio_text(len(data), len(packed)).encode() + b"%", p.stdout)

    def test_a_packer_writing_to_a_pipe_marks_the_size_unknown(self):
        data = noise(CACHE + 100)
        self.write("in", data)
        r, w = os.pipe()
        drain = Drain(r)
        drain.start()
        p = run([QX4PACK, "-1", "in", f"/dev/fd/{w}"], self.dir, pass_fds=(w,))
        os.close(w)
        drain.join(60)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(drain.data[:8], (8).to_bytes(8, "little"))
        self.assertEqual(zlib.decompress(drain.data[8:]), data)
        # qx4 reads such a container in a size-guessing run.
        self.write("c.qx4", drain.data)
        status, console = self.unpack("c.qx4", "out")
        self.assertEqual((status, self.read("out")), (0, data))
        self.assertIn(f"Output size is {len(data)} bytes.".encode(), console)


@unittest.skipUnless(LINUX, "/dev/fd, /proc and FIFOs of Linux")
class OutputNames(Qx4Test):
    def test_names_of_open_files_are_written_as_they_stand(self):
        data = text(50000)
        self.write("in.qx4", container(data))
        for name in ("/dev/fd/{fd}", "/proc/self/fd/{fd}", "link"):
            with self.subTest(name):
                r, w = os.pipe()
                drain = Drain(r)
                drain.start()
                if name == "link":
                    os.symlink(f"/dev/fd/{w}", self.path("link"))
                p = run([QX4, "in.qx4", name.format(fd=w)], self.dir, pass_fds=(w,))
                os.close(w)
                drain.join(60)
                self.assertEqual(p.returncode, 0, p.stdout)
                self.assertEqual(drain.data, data)
                if name == "link":
                    self.assertTrue(os.path.islink(self.path("link")))  # not replaced by a file
                    os.remove(self.path("link"))

    def test_a_regular_file_behind_dev_fd_is_truncated_and_written(self):
        data = text(3000)
        self.write("in.qx4", container(data))
        self.write("target", b"x" * 100000)
        fd = os.open(self.path("target"), os.O_WRONLY)
        try:
            p = run([QX4, "in.qx4", f"/dev/fd/{fd}"], self.dir, pass_fds=(fd,))
        finally:
            os.close(fd)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(self.read("target"), data)

    def test_a_fifo_whose_reader_leaves_ends_the_run(self):
        # Also where the whole output is one last block, written once the data are complete: never "Done.".
        os.mkfifo(self.path("fifo"))
        for size in (300000, 3 * CACHE):
            with self.subTest(size=size):
                self.write("in.qx4", container(noise(size)))

                def read_a_little():
                    with open(self.path("fifo"), "rb") as fifo:
                        fifo.read(1000)

                reader = threading.Thread(target=read_a_little, daemon=True)
                reader.start()
                p = run([QX4, "in.qx4", "fifo"], self.dir)
                reader.join(60)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(after_banner(p.stdout), lines("Fatal error: System Error.  Code: 32.\r\nBroken pipe"))
                self.assertTrue(os.path.exists(self.path("fifo")))


@unittest.skipUnless(LINUX, "/dev/fd, symbolic links and loop devices of Linux")
class NothingDestroyed(Qx4Test):
    def test_an_output_that_is_the_open_input_is_refused(self):
        # /dev/fd/3 is not open in the shell: inside the command it is the input's own descriptor.
        data = text(20000)
        self.write("src.bin", data)
        self.write("c.qx4", container(data))
        for program, infile in ((QX4PACK, "src.bin"), (QX4, "c.qx4")):
            with self.subTest(program):
                before = self.read(infile)
                p = run([program, infile, "/dev/fd/3"], self.dir)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(after_banner(p.stdout),
                                 lines("Fatal error: Input and output are the same file: /dev/fd/3"))
                self.assertEqual(self.read(infile), before)

    def test_a_busy_output_behind_a_descriptor_is_not_truncated(self):
        # Another run holds "out" (here a helper that denies everyone else): a second run given it
        # through a descriptor fails its share check before it truncates anything.
        self.write("small.qx4", container(text(100)))
        self.write("out", b"the first run's data")
        with Holder(self, "out", True):
            fd = os.open(self.path("out"), os.O_WRONLY | os.O_APPEND)
            try:
                p = run([QX4, "small.qx4", f"/dev/fd/{fd}"], self.dir, pass_fds=(fd,))
            finally:
                os.close(fd)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(after_banner(p.stdout), lines("Fatal error: System Error.  Code: 16.\r\nDevice or resource busy"))
        self.assertEqual(self.read("out"), b"the first run's data")

    def test_a_dangling_link_as_input_deletes_nothing(self):
        os.symlink("missing.qx4", self.path("in.qx4"))
        self.write("out", b"older output")
        for program in (QX4, QX4PACK):
            with self.subTest(program):
                p = run([program, "in.qx4", "out"], self.dir)
                self.assertEqual((p.returncode, after_banner(p.stdout)), (1, lines("Fatal error: File not found: in.qx4")))
                self.assertEqual(self.read("out"), b"older output")

    def test_a_dangling_link_as_output_is_replaced(self):
        self.write("in.qx4", container(text(100)))
        os.symlink("nowhere", self.path("out"))
        p = run([QX4, "in.qx4", "out"], self.dir)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertFalse(os.path.islink(self.path("out")))
        self.assertEqual(self.read("out"), text(100))

    def test_a_container_on_a_block_device(self):
        if os.geteuid() != 0:
            self.skipTest("loop devices need root")
        data = noise(3 * CACHE + 1234)
        self.write("data", data)
        self.write("disk", bytes(4 * CACHE))
        attach = subprocess.run(["losetup", "--find", "--show", self.path("disk")], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        if attach.returncode != 0:
            self.skipTest("no loop device here: " + attach.stderr.decode().strip())
        device = attach.stdout.decode().strip()
        try:
            self.assertEqual(run([QX4PACK, "-1", "data", device], self.dir).returncode, 0)
            p = run([QX4, device, "out"], self.dir)
            self.assertEqual(p.returncode, 0, p.stdout)
            self.assertEqual(self.read("out"), data)
        finally:
            subprocess.run(["losetup", "-d", device])


@unittest.skipUnless(LINUX, "kill, ulimit and FIFOs of Linux")
class InterruptedPacking(PackTest):
    def assertIncompleteContainer(self, name):
        packed = self.read(name)
        self.assertEqual(packed[:8], INCOMPLETE)
        status, console = self.unpack(name, "out")
        self.assertEqual((status, console), (1, lines(BEYOND_EOF)))

    def test_a_killed_packer_leaves_a_container_that_is_not_complete(self):
        # The input comes through a pipe, so that the packer is still running when it is killed.
        r, w = os.pipe()
        p = subprocess.Popen(LAUNCHER + [QX4PACK, "-0", f"/dev/fd/{r}", "c.qx4"], cwd=self.dir, pass_fds=(r,),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        os.close(r)
        with os.fdopen(w, "wb") as feed:
            feed.write(noise(2 * CACHE))
            feed.flush()
            deadline = time.monotonic() + 60
            while os.path.getsize(self.path("c.qx4")) < 8 + CACHE and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertIncompleteContainer("c.qx4")  # while it is still writing
            p.send_signal(signal.SIGKILL)
            p.wait(60)
        self.assertIncompleteContainer("c.qx4")

    def test_a_file_size_limit_is_an_os_error_and_leaves_the_container_incomplete(self):
        self.write("in", noise(3 * CACHE))

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails instead of the process dying
            resource.setrlimit(resource.RLIMIT_FSIZE, (CACHE + CACHE // 2, resource.RLIM_INFINITY))

        p = subprocess.run(LAUNCHER + [QX4PACK, "-1", "in", "c.qx4"], cwd=self.dir, preexec_fn=limit,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(after_banner(p.stdout), lines("Fatal error: System Error.  Code: 27.\r\nFile too large"))
        self.assertIncompleteContainer("c.qx4")

    def test_a_failed_read_of_the_input_leaves_the_container_incomplete(self):
        # /proc/self/mem opens, but reading its first page (never mapped) fails with EIO.
        status, console = self.pack("/proc/self/mem", "c.qx4")
        self.assertEqual(status, 1)
        self.assertTrue(console.startswith(b"Fatal error: System Error.  Code: 5."), console)
        self.assertIncompleteContainer("c.qx4")


@unittest.skipUnless(LINUX, "flock and lockf of Linux")
class OtherProgramsLocks(Qx4Test):
    def test_locks_of_other_programs_neither_block_nor_refuse(self):
        data = text(20000)
        self.write("in.qx4", container(data))
        self.write("out", b"old")
        for name, lock in (("flock on the input", lambda f: fcntl.flock(f, fcntl.LOCK_SH)),
                           ("flock on the output", lambda f: fcntl.flock(f, fcntl.LOCK_EX)),
                           ("lockf on the input", lambda f: fcntl.lockf(f, fcntl.LOCK_SH))):
            with self.subTest(name):
                target = "out" if "output" in name else "in.qx4"
                with open(self.path(target), "rb") as held:
                    lock(held)
                    started = time.monotonic()
                    status, console, _ = self.qx4("in.qx4", "out")
                    self.assertLess(time.monotonic() - started, 30)  # no wait for the lock to go
                self.assertEqual((status, console), (0, lines("Done.") + REPORT))
                self.assertEqual(self.read("out"), data)


@unittest.skipIf(LINUX, "Windows' device names")
class WindowsDevices(Qx4Test):
    def test_device_names_are_opened_as_they_stand(self):
        # Without a console (as under these tests) the console devices cannot be opened: the run then
        # ends with the open's own error, never with a deletion.
        self.write("in.qx4", container(text(100)))
        for name in ("CON", "con", "CONOUT$", "Nul"):
            with self.subTest(name):
                status, console, _ = self.qx4("in.qx4", name)
                self.assertNotIn(b"Cannot delete file", console)
                if status != 0:
                    self.assertTrue(console.startswith(b"Fatal error: System Error.  Code: "), console)
                else:
                    self.assertIn(b"Done.\r\n", console)
                self.assertEqual(os.listdir(self.dir), ["in.qx4"])


if __name__ == "__main__":
    unittest.main()
