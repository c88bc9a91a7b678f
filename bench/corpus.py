"""Writes the benchmark corpus: this machine's programs and libraries, and its text, interleaved in
1 MiB pieces, cut to MiB.

    python3 bench/corpus.py PATH MIB
"""

import os
import sys

path, mib = sys.argv[1], int(sys.argv[2])


def files(roots, text):
    for root in roots:
        for d, _, names in sorted(os.walk(root)):
            for n in sorted(names):
                p = os.path.join(d, n)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                try:
                    with open(p, "rb") as f:
                        b = f.read(1 << 22)
                except OSError:
                    continue
                if text == (b"\0" not in b[:4096]):
                    yield b


def pieces(roots, text):
    buf = b""
    while True:
        for b in files(roots, text):
            buf += b
            while len(buf) >= 1 << 20:
                yield buf[:1 << 20]
                buf = buf[1 << 20:]


binary = pieces(["/usr/bin", "/usr/lib"], False)
text = pieces(["/usr/share", "/usr/include"], True)
with open(path, "wb") as f:
    for i in range(mib):
        f.write(next(binary if i % 2 else text))
