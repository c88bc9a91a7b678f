"""Draws bench/run's tables as bar charts: python3 bench/chart.py TABLE.md EXTRACT.png PAIRS.png
(Debian's python3-matplotlib; run it with /usr/bin/python3 where another python3 comes first on PATH).
The first table's ratios are to zlib-flate; the second's are paired ratios to each row's anchor."""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

table, extract_png, pairs_png = sys.argv[1:]
title = ""
extract, pairs = [], []
for line in open(table, encoding="utf-8"):
    if not title and line.strip():
        title = line.strip()
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if len(cells) == 4 and cells[2].replace(".", "", 1).isdigit():
        extract.append((cells[0], float(cells[2])))
    elif len(cells) == 7 and cells[4].replace(".", "", 1).isdigit():
        pairs.append((f"{cells[0]}  vs  {cells[1]}", float(cells[4])))


def draw(rows, xlabel, out, chart_title):
    names = [r[0] for r in rows][::-1]
    ratios = [r[1] for r in rows][::-1]
    colors = ["#1f77b4" if n.startswith("qx4") else "#999999" for n in names]
    fig, ax = plt.subplots(figsize=(10, 0.45 * len(rows) + 1.2))
    bars = ax.barh(names, ratios, color=colors)
    ax.bar_label(bars, labels=[f"{r:.2f}" for r in ratios], padding=3)
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel(xlabel)
    ax.set_title(chart_title, fontsize=9)
    ax.set_xlim(0, max(ratios) * 1.15)
    fig.tight_layout()
    fig.savefig(out, dpi=100)


draw(extract, "time as a ratio to zlib-flate -uncompress (median; lower is faster)", extract_png, title)
if pairs:
    draw(pairs, "time as a ratio to the anchor (median of paired runs; lower is faster)", pairs_png,
         "qx4 and qx4pack against their peers, paired runs")
