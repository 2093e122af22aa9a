#!/usr/bin/env python3
"""One summary line per figure of a bench: ours, the peer, and their ratio.

Every bench records its rounds as tab-separated lines

    figure <TAB> unit <TAB> ours <TAB> peer

one per round, ours and the peer measured back to back in that round. The
line printed for a figure gives the median and the range (min–max) of ours, of
the peer, and of the ratio ours/peer taken round by round, so a round that the
machine's load slowed down moves both sides of its own ratio.

    bench/summary.py RESULTS        (or imported: summary_lines(rows))
"""
import statistics
import sys

# Units where more is better; for every other unit less is better.
HIGHER_IS_BETTER = {"MiB/s"}


def _number(value, unit):
    if unit in ("s",):
        return f"{value:.3f}"
    if unit in ("ms", "MiB", "MiB/s"):
        return f"{value:.1f}"
    return f"{value:.0f}"


def _spread(values, unit):
    return (f"{_number(statistics.median(values), unit)} {unit} "
            f"({_number(min(values), unit)}–{_number(max(values), unit)})")


def summary_lines(rows):
    """rows: (figure, unit, ours, peer) per round, figures in first-seen order."""
    figures = {}
    for figure, unit, ours, peer in rows:
        entry = figures.setdefault(figure, {"unit": unit, "ours": [], "peer": []})
        entry["ours"].append(float(ours))
        entry["peer"].append(float(peer))
    lines = []
    for figure, entry in figures.items():
        unit = entry["unit"]
        ratios = [o / p for o, p in zip(entry["ours"], entry["peer"]) if p > 0]
        better = "higher" if unit in HIGHER_IS_BETTER else "lower"
        ratio = (f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})"
                 if ratios else "n/a")
        lines.append(f"{figure}: ours {_spread(entry['ours'], unit)}, "
                     f"peer {_spread(entry['peer'], unit)}, "
                     f"ratio {ratio} ({better} is better), {len(entry['ours'])} runs")
    return lines


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: summary.py RESULTS")
    rows = []
    with open(sys.argv[1], encoding="utf-8") as results:
        for line in results:
            if line.strip():
                rows.append(line.rstrip("\n").split("\t"))
    for line in summary_lines(rows):
        print(line)


if __name__ == "__main__":
    main()
