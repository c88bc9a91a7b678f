"""Makes the seed corpus of the inflate_engines fuzz target: zlib streams from python3's zlib at levels
0-9 and window bits 9-15, from pigz -z and zlib-flate when they are installed, stored blocks, preset
dictionaries, streams with full and sync flushes (pieces that stand alone, and pieces that refer back
across the flush), single streams of many small blocks, and truncations and bit flips of them, each behind a container header and a few
read steps. Run from the project folder: python3 tests/fuzz/make_inflate_engines_corpus.py"""

import os
import random
import shutil
import subprocess
import zlib

OUT = "tests/fuzz/corpus/inflate_engines"
rng = random.Random(2026)
text = b"".join(b"%d the quick brown fox jumps over the lazy dog %d\n" % (i, i * i) for i in range(40))
samples = {"text": text, "noise": rng.randbytes(700), "mixed": text[:600] + rng.randbytes(300) + text[:400]}


def steps():
    n = rng.randrange(1, 12)
    return bytes([n]) + bytes(rng.choice([rng.randrange(0, 0xf0), 0xff, 0xf3]) for _ in range(n))


def write(name, stream, header):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(steps() + header.to_bytes(8, "little", signed=True) + stream)


def write_variants(name, stream, length):
    """The stream behind a size-unknown header, cut short, and with one bit flipped."""
    write(name + "-guess", stream, 8)
    write(name + "-cut", stream[: rng.randrange(2, len(stream))], length)
    flipped = bytearray(stream)
    flipped[rng.randrange(len(flipped))] ^= 1 << rng.randrange(8)
    write(name + "-flip", bytes(flipped), length)


streams = {}
for sname, data in samples.items():
    for level in range(10):
        for wbits in (9, 12, 15):
            c = zlib.compressobj(level, zlib.DEFLATED, wbits)
            streams[f"py-{sname}-l{level}-w{wbits}"] = (c.compress(data) + c.flush(), len(data))
    c = zlib.compressobj(6, zlib.DEFLATED, 15, zdict=text[:200])
    streams[f"dict-{sname}"] = (c.compress(data) + c.flush(), len(data))
    for tool, args in (("pigz", ["pigz", "-z", "-c"]), ("zlib-flate", ["zlib-flate", "-compress"])):
        if shutil.which(args[0]):
            streams[f"{tool}-{sname}"] = (subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout,
                                          len(data))

os.makedirs(OUT, exist_ok=True)
for name, (stream, length) in streams.items():
    write(name, stream, length)
    if "l6-w15" in name or name.startswith(("pigz", "zlib-flate", "dict")):
        write_variants(name, stream, length)

# Flushed streams, for reading on several threads: each piece after a full flush stands alone; after a
# sync flush the next piece may refer back across it.
rng = random.Random(2027)
for sname, data in samples.items():
    for flush, fname in ((zlib.Z_FULL_FLUSH, "full"), (zlib.Z_SYNC_FLUSH, "sync")):
        for every in (150, 400):
            c = zlib.compressobj(6)
            stream = b"".join(c.compress(data[i:i + every]) + c.flush(flush) for i in range(0, len(data), every))
            stream += c.flush()
            name = f"flushed-{fname}-{every}-{sname}"
            write(name, stream, len(data))
            write_variants(name, stream, len(data))

# Single streams of many small blocks (no place that stands alone): regions begin at blocks a search
# finds, their windows not known yet.
rng = random.Random(2028)
vocabulary = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randrange(2, 9))) for _ in range(300)]
words = b" ".join(vocabulary[int(rng.random() ** 2 * len(vocabulary))] for _ in range(1500))
for sname, data in {"words": words, "words-noise": words[:3000] + rng.randbytes(1500) + words[3000:]}.items():
    for level, mem in ((6, 1), (9, 1), (1, 2)):
        c = zlib.compressobj(level, zlib.DEFLATED, 15, mem)
        stream = c.compress(data) + c.flush()
        name = f"blocks-{sname}-l{level}-m{mem}"
        write(name, stream, len(data))
        write_variants(name, stream, len(data))
print(len(os.listdir(OUT)), "files in", OUT)
