#!/usr/bin/python3
"""Draws the benchmarks' figures as two plots, from the "@" lines that
exchange_bench and upgrade_bench print beside their table rows (scripts/bench
collects them into build-bench/bench-plot-data.txt):

  @ run jobs=16 adapters=16 interfaces=1 seconds=1.302
  @ exchange what=short tool_median_us=5.70 tool_p99_us=17.00 floor_median_us=4.70 floor_p99_us=11.90

usage: plot.py DATA OUTPUT_FOLDER [CAPTION]

Writes OUTPUT_FOLDER/bench-jobs.png (a run's time against the number of
adapters behind one interface, for -j 1 and two wider settings, with one
adapter alone as a line) and OUTPUT_FOLDER/bench-exchange.png (each exchange's
time, the tool against the bare socket, median and 99th percentile).
"""

import sys

import matplotlib

matplotlib.use("Agg")  # files only: no display
import matplotlib.pyplot as plt  # noqa: E402


def read_lines(path):
    """The "@" lines of `path`, as (kind, {key: text})."""
    records = []
    with open(path, encoding="utf-8") as data:
        for line in data:
            words = line.split()
            if len(words) < 2 or words[0] != "@":
                continue
            fields = dict(word.split("=", 1) for word in words[2:] if "=" in word)
            records.append((words[1], fields))
    return records


def plot_jobs(runs, path, caption):
    """Run time against adapters behind one interface, a line per -j."""
    alone = [r for r in runs if r["jobs"] == 1 and r["adapters"] == 1]
    figure, axes = plt.subplots(figsize=(7, 4.5), dpi=110)
    styles = {1: ("tab:red", "o"), 4: ("tab:orange", "s"), 16: ("tab:blue", "^")}
    for jobs in sorted({r["jobs"] for r in runs}):
        points = sorted((r["adapters"], r["seconds"]) for r in runs if r["jobs"] == jobs)
        # One adapter alone is every width's first point: with one adapter
        # there is nothing to run beside it.
        if alone and points[0][0] != 1:
            points.insert(0, (1, alone[0]["seconds"]))
        if len(points) < 2:
            continue
        colour, marker = styles.get(jobs, ("tab:gray", "x"))
        label = "-j 1 (one after another)" if jobs == 1 else f"-j {jobs}"
        axes.plot(*zip(*points), marker=marker, color=colour, label=label)
    if alone:
        axes.axhline(alone[0]["seconds"], color="black", linestyle="--", linewidth=1,
                     label=f"one adapter alone ({alone[0]['seconds']:.2f} s)")
    adapters = sorted({r["adapters"] for r in runs})
    axes.set_xticks(adapters)
    axes.set_xlabel("adapters behind one interface (every restart 300 ms)")
    axes.set_ylabel("time of the whole run (s, median of the rounds)")
    axes.set_ylim(bottom=0)
    axes.set_title("plc-upgrade: a run's time against the number of adapters")
    axes.grid(True, alpha=0.3)
    axes.legend()
    if caption:
        figure.text(0.01, 0.01, caption, fontsize=7, color="dimgray")
    figure.tight_layout(rect=(0, 0.03, 1, 1))
    figure.savefig(path)
    plt.close(figure)


def plot_exchanges(exchanges, path, caption):
    """Per exchange, the tool against the bare socket: median bars, p99 marks."""
    names = {"short": "64-byte request\n(plc_send/plc_read)",
             "chunk": "write_module chunk\n(1056-byte request)"}
    shown = [e for e in exchanges if e["what"] in names]
    figure, axes = plt.subplots(figsize=(7, 4.5), dpi=110)
    width = 0.38
    highest = 0.0
    for offset, side, colour, label in ((-width / 2, "tool", "tab:blue", "plc-upgrade's channel"),
                                        (width / 2, "floor", "tab:gray", "bare AF_PACKET socket")):
        places = [i + offset for i in range(len(shown))]
        medians = [e[side + "_median_us"] for e in shown]
        p99s = [e[side + "_p99_us"] for e in shown]
        bars = axes.bar(places, medians, width, color=colour, label=label + ", median")
        axes.bar_label(bars, labels=[f"{m:.1f} µs" for m in medians], padding=2, fontsize=8)
        axes.scatter(places, p99s, marker="_", s=600, color=colour, linewidths=2,
                     label=label + ", 99th percentile")
        for place, p99 in zip(places, p99s):
            axes.annotate(f"{p99:.1f}", (place, p99), textcoords="offset points", xytext=(0, 4),
                          ha="center", fontsize=8, color=colour)
        highest = max([highest] + p99s + medians)
    axes.set_xticks(range(len(shown)), [names[e["what"]] for e in shown])
    # Logarithmic: on a busy machine the 99th percentile can be a hundred
    # times the median, and both must stay readable.
    axes.set_yscale("log")
    axes.set_ylabel("round trip, request to confirm (µs, logarithmic)")
    # Room above the highest mark for the legend.
    axes.set_ylim(1, highest * 20)
    axes.set_title("One exchange over a veth pair: the tool against the bare socket")
    axes.grid(True, axis="y", alpha=0.3)
    axes.legend(fontsize=8)
    if caption:
        figure.text(0.01, 0.01, caption, fontsize=7, color="dimgray")
    figure.tight_layout(rect=(0, 0.03, 1, 1))
    figure.savefig(path)
    plt.close(figure)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: plot.py DATA OUTPUT_FOLDER [CAPTION]")
    data, folder = sys.argv[1], sys.argv[2]
    caption = sys.argv[3] if len(sys.argv) == 4 else ""
    runs, exchanges = [], []
    for kind, fields in read_lines(data):
        if kind == "run" and fields.get("interfaces") == "1":
            runs.append({"jobs": int(fields["jobs"]), "adapters": int(fields["adapters"]),
                         "seconds": float(fields["seconds"])})
        elif kind == "exchange":
            exchanges.append({k: (v if k == "what" else float(v)) for k, v in fields.items()})
    if not runs or not exchanges:
        sys.exit(f"plot.py: {data} holds no runs or no exchanges")
    plot_jobs(runs, f"{folder}/bench-jobs.png", caption)
    plot_exchanges(exchanges, f"{folder}/bench-exchange.png", caption)


if __name__ == "__main__":
    main()
