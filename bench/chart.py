"""Draws bench/run's table as a bar chart: python3 bench/chart.py TABLE.md OUT.png (Debian's
python3-matplotlib; run it with /usr/bin/python3 where another python3 comes first on PATH)."""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

table, out = sys.argv[1:]
rows = []
title = ""
for line in open(table, encoding="utf-8"):
    if not title and line.strip():
        title = line.strip()
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if len(cells) == 4 and cells[2].replace(".", "", 1).isdigit():
        rows.append((cells[0], float(cells[2])))

names = [r[0] for r in rows][::-1]
ratios = [r[1] for r in rows][::-1]
colors = ["#1f77b4" if n.startswith("qx4") else "#999999" for n in names]
fig, ax = plt.subplots(figsize=(9, 0.45 * len(rows) + 1.2))
bars = ax.barh(names, ratios, color=colors)
ax.bar_label(bars, labels=[f"{r:.2f}" for r in ratios], padding=3)
ax.axvline(1.0, color="black", linewidth=0.8)
ax.set_xlabel("time as a ratio to zlib-flate -uncompress (median; lower is faster)")
ax.set_title(title, fontsize=9)
ax.set_xlim(0, max(ratios) * 1.15)
fig.tight_layout()
fig.savefig(out, dpi=100)
