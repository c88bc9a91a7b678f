"""Predicts how fast qx4 reads a single-stream container on 1 to 64 processors, from the CPU time each role
takes per byte on this machine (bench/roles), and checks the prediction against runs on 1 and 2 here.

    python3 bench/model.py ROLES.json CONTAINER GZIP_TWIN [RUNS] [--bandwidth GB/s]

ROLES.json is what `roles CONTAINER` printed. The model, per region of the reader's (1.5 times the part
size of output, 3 MiB by default), with c its compressed bytes and o its output:
- a worker: the search for its first block; one run (c at the run's cost per compressed byte); the bytes
  inflated twice until those that name the window end (at the two runs' cost, less the one run's);
  making those bytes exact; the Adler-32 of o. A region whose bytes name the window to its end (the
  share of cuts that persisted past the second run's 1 MiB room) runs twice, or again from its start,
  over its whole data: it costs two runs.
- the reading thread: the scan of c for places behind an empty stored block, and the copy of o out.
On P processors there are P workers and the reading thread. The time is the largest of:
- all CPU time spread over P processors;
- the reading thread's time (it is one thread);
- the regions in rounds of P (a region is no one's to share): ceil(regions / P) regions' worker time;
- the memory traffic over the bandwidth: each output byte is written by a worker, read by the Adler-32
  and by the copy out, and written by it (4 bytes of traffic a byte), at --bandwidth GB/s (default 100,
  a server's of 8 memory channels; this machine's own can't show a many-core server's).
The memory the slots write to for the first time (2P + 1 of them, or one a region where there are
fewer; a slot's share measured as the peak memory on 2 processors less that on 1, over 5 slots) costs
the system's clearing of its pages, spread over the processors; and each run costs what a run of one
byte costs (the process, its first memory). On 1 processor qx4 reads on the calling thread alone: one
run, the Adler-32 and the copy.
"""

import json
import math
import statistics
import sys
import zlib

from pairs import run


def wall(command, runs):
    """The median wall time of `runs` runs of a shell command, after one run not counted, and the
    largest peak resident size of its processes, in bytes (each run as bench/pairs.py times it)."""
    run(command)
    results = [run(command) for _ in range(runs)]
    return statistics.median(w for w, _ in results), max(m for _, m in results) * (1 << 20)


def predict(r, processors, bandwidth, start, slot_memory):
    """Predicted wall seconds on `processors`, and what limits it. `start`: the seconds a run takes
    whatever its data (the process, its first memory); `slot_memory`: the bytes a slot's first use
    writes to for the first time."""
    compressed, output = r["compressed"], r["output"]
    once = r["once_s_per_compressed"]
    copy = r["copy_s_per_output"] * output
    adler = r["adler_s_per_output"] * output
    if processors == 1:
        return start + compressed * once + adler + copy, "one thread"
    region_output = 3 << 20
    regions = max(1, round(output / region_output))
    c = compressed / regions
    persisting = r["persisting_cuts"] / r["cuts"]
    fading_extra = r["twice_compressed_per_cut"] * (r["twice_s_per_compressed"] - once)
    worker_region = (r["search_s"] + c * once + adler / regions + r["resolve_s_per_unknown"] * r["unknown_per_cut"]
                     + (1 - persisting) * fading_extra + persisting * c * once)
    reader = compressed * r["scan_s_per_compressed"] + copy
    fresh = min(regions, 2 * processors + 1) * slot_memory * r["fresh_s_per_byte"]
    limits = {
        "all processors busy": (regions * worker_region + reader + fresh) / processors,
        "the reading thread": reader,
        "regions in rounds": math.ceil(regions / processors) * worker_region,
        "memory bandwidth": 4 * output / (bandwidth * 1e9),
    }
    limit = max(limits, key=limits.get)
    return start + limits[limit], limit


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    bandwidth = 100.0
    if "--bandwidth" in sys.argv:
        bandwidth = float(sys.argv[sys.argv.index("--bandwidth") + 1])
        args.remove(sys.argv[sys.argv.index("--bandwidth") + 1])
    roles_file, container, gzip = args[:3]
    runs = int(args[3]) if len(args) > 3 else 11
    r = json.load(open(roles_file))
    igzip, _ = wall(f"igzip -dc {gzip} > /dev/null", runs)
    one, one_peak = wall(f"taskset -c 0 build/qx4 {container} NUL", runs)
    two, two_peak = wall(f"taskset -c 0,1 build/qx4 {container} NUL", runs)
    measured = {1: one, 2: two}
    # A run whatever its data: a container of one byte.
    with open("/tmp/qx4-model-tiny.qx4", "wb") as f:
        f.write((1).to_bytes(8, "little") + zlib.compress(b"x"))
    start, _ = wall("build/qx4 /tmp/qx4-model-tiny.qx4 NUL", runs)
    # What the slots of 2 processors (5) took more than one thread's reading.
    slot_memory = max(0, two_peak - one_peak) / 5
    mib = r["output"] / (1 << 20)
    print(f"Per byte on one thread: a run {r['once_s_per_compressed'] * 1e9:.2f} ns a compressed byte, two runs "
          f"{r['twice_s_per_compressed'] * 1e9:.2f}; the Adler-32 {r['adler_s_per_output'] * 1e9:.3f} ns an output "
          f"byte, the copy out {r['copy_s_per_output'] * 1e9:.3f}; the scan {r['scan_s_per_compressed'] * 1e9:.3f} "
          f"ns a compressed byte; making exact {r['resolve_s_per_unknown'] * 1e9:.2f} ns a byte; a search "
          f"{r['search_s'] * 1e6:.0f} us. At {r['cuts']} cuts: {r['twice_compressed_per_cut'] / 1024:.0f} KiB "
          f"inflated twice, {r['unknown_per_cut'] / 1024:.0f} KiB made exact, {r['persisting_cuts']} persisting. "
          f"igzip -d: {igzip:.3f} s. A run of one byte: {start * 1e3:.1f} ms. Memory written for the first time: "
          f"{r['fresh_s_per_byte'] * 1e9:.2f} ns a byte, {slot_memory / (1 << 20):.1f} MiB a slot. Memory "
          f"bandwidth taken: {bandwidth:.0f} GB/s.")
    print()
    print("| processors | predicted (s) | measured (s) | MiB/s predicted | against igzip -d | what limits it |")
    print("|---|---|---|---|---|---|")
    for p in (1, 2, 4, 8, 16, 32, 64):
        seconds, limit = predict(r, p, bandwidth, start, slot_memory)
        m = f"{measured[p]:.3f}" if p in measured else ""
        print(f"| {p} | {seconds:.3f} | {m} | {mib / seconds:.0f} | {seconds / igzip:.2f} | {limit} |")


if __name__ == "__main__":
    main()
