"""Writes data whose bytes keep coming from the 32 KiB before any place: pieces of 30 KiB, each the one
before with 2% of its bytes changed (at random places, to random bytes), cut to MiB.

    python3 bench/drifting.py PATH MIB
"""

import random
import sys

path, mib = sys.argv[1], int(sys.argv[2])
piece_size = 30 * 1024
rng = random.Random(42)
piece = bytearray(rng.randbytes(piece_size))
left = mib << 20
with open(path, "wb") as out:
    while left > 0:
        out.write(piece[:left])
        left -= min(left, piece_size)
        for _ in range(piece_size // 50):
            piece[rng.randrange(piece_size)] = rng.randrange(256)
