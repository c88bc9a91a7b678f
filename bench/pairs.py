"""Times commands against their anchors in paired runs, and prints a Markdown table.

    python3 bench/pairs.py RUNS ROWS.json

ROWS is a list of rows {"name", "command", "anchor_name", "anchor", "output"?, "reference"?}: each
command and its anchor are run in turn (A B, then B A, and so on, after one warm-up each), so that a
change in the machine's speed falls on both alike. A row's ratio is the median of the pair-by-pair
ratios of wall time. Peak memory is the largest resident size of the command's processes (GNU time's
figure, from the kernel's accounting). Where a row names its "output" file, its size is given as a
percentage of the row's "reference" file (the single-threaded container, say). A row's "status" is
the exit status both of its commands must give (0 unless said: a damaged container's is 1), and its
"runs" how many pairs it takes, where not RUNS (short commands need more to outlast the machine's
swings).
"""

import json
import os
import statistics
import subprocess
import sys
import time


def run(command, expected=0):
    """Wall seconds and peak resident MiB of one run of a shell command, which must exit with `expected`."""
    started = time.perf_counter()
    pid = subprocess.Popen(["bash", "-c", command], stdout=subprocess.DEVNULL).pid
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != expected:
        sys.exit(f"exit status {os.waitstatus_to_exitcode(status)}, not {expected}: {command}")
    return wall, usage.ru_maxrss / 1024


def main():
    runs, rows = int(sys.argv[1]), json.load(open(sys.argv[2]))
    print("| command | anchor | median (s) | anchor median (s) | ratio (paired median) | size | peak memory (MiB) |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        expected = row.get("status", 0)
        run(row["command"], expected)
        run(row["anchor"], expected)
        a, b, ratios, memory = [], [], [], 0.0
        for i in range(row.get("runs", runs)):
            order = (row["command"], row["anchor"]) if i % 2 == 0 else (row["anchor"], row["command"])
            times = {}
            for command in order:
                wall, mib = run(command, expected)
                times[command] = wall
                if command == row["command"]:
                    memory = max(memory, mib)
            a.append(times[row["command"]])
            b.append(times[row["anchor"]])
            ratios.append(times[row["command"]] / times[row["anchor"]])
        size = ""
        if row.get("output"):
            size = f"{100 * os.path.getsize(row['output']) / os.path.getsize(row['reference']):.2f}%"
        print(f"| {row['name']} | {row['anchor_name']} | {statistics.median(a):.3f} | {statistics.median(b):.3f} "
              f"| {statistics.median(ratios):.2f} | {size} | {memory:.0f} |", flush=True)


if __name__ == "__main__":
    main()
