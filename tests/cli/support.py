"""Shared pieces of the end-to-end tests: a fresh folder per test and containers made with zlib."""

import os
import random
import shutil
import tempfile
import unittest
import zlib

CACHE = 7340032  # the commands' cache size


def container(data, header=None, level=6):
    """An 8-byte little-endian header (the data's length unless given) and a zlib stream of `data`."""
    size = len(data) if header is None else header
    return size.to_bytes(8, "little", signed=True) + zlib.compress(data, level)


def text(n):
    """`n` bytes that compress well."""
    line = b"".join(b"line %d of some text that compresses well\n" % i for i in range(64))
    return (line * (n // len(line) + 1))[:n]


def noise(n, seed=1):
    """`n` bytes that zlib cannot shrink."""
    return random.Random(seed).randbytes(n)


def on_terminal(args, cwd, stream="stderr", env=None):
    """Runs a command with one of its output streams ("stderr" or "stdout") on a pseudo-terminal and
    the progress line's wait lowered to nothing (a testing aid, so that no run needs to be slow), in
    `env` (the test's own environment by default); returns (status, what the other stream carried,
    what the terminal showed)."""
    import pty
    import subprocess
    env = dict(env or os.environ, QX4_PROGRESS_DELAY="0")
    leader, follower = pty.openpty()
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, stream: follower}
    try:
        p = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, env=env, **streams)
        os.close(follower)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        out, err = p.communicate(timeout=300)
    finally:
        os.close(leader)
    return p.returncode, err if stream == "stdout" else out, shown


def run_alone(launcher, program, argument, cwd):
    """Runs a program with one argument; returns (status, standard output, standard error)."""
    import subprocess
    p = subprocess.run(launcher + [program, argument], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=300)
    return p.returncode, p.stdout, p.stderr


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qx4-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()
