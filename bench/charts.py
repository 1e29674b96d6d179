#!/usr/bin/python3
"""Charts of bench/run --json output: one SVG per benchmark, for
docs/performance.md (bench/README.md says what each benchmark measures).

  bench/run charts [--out DIR] RESULTS.json...

Takes one or more files of `bench/run --json` (each run may hold different
benchmarks; a benchmark in two files is refused, since its figures would be
of two loads) and draws every chart whose benchmark is in them:

  writer.svg    the archive writer against tar | pigz -6, by cores (--cores)
  inspect.svg   inspect and verify against igzip -d, by cores (--cores)
  restore.svg   restore documents per second against mongorestore, by shape
                (dump, wide, small), one row per FerretDB backend
  growth.svg    backup and restore time and peak memory by documents and by
                collections (growth), one line per backend

A benchmark that is there but lacks a case its chart needs (mongorestore's
default, say, when mongo-tools did not build, or a sweep by cores) stops the
script with the case named: a chart missing its peer would mislead. The
same data gives the same SVG, byte for byte: no date, no version, fixed
hash salt for the element ids, text left as text.

Reading the data needs only the standard library; drawing needs matplotlib
(Debian's python3-matplotlib, which bench/run installs).
"""

import argparse
import json
import pathlib
import sys
import textwrap

OURS_DEFAULT = "kelvanectl restore (default: order kept, 4 collections at once)"
ONE_AT_A_TIME = "kelvanectl restore --parallel-collections 1 (one collection at a time)"
PARALLEL_PREFIX = "kelvanectl restore --parallel "
PEER_DEFAULTS = ("mongorestore, 1 insertion worker (its default)",
                 "mongorestore (default: 4 collections at once, 1 insertion worker each)")
PEER_WORKERS = "mongorestore, 4 insertion workers"
BACKENDS = {"sqlite": "FerretDB on SQLite", "postgresql": "FerretDB on PostgreSQL"}
MIB = 1024 * 1024

# kelvanectl in blues, the peers in warm colours, in every chart.
OURS = ["#1f4e79", "#4a90c8", "#9cc3e4"]
PEERS = ["#d9822b", "#f2c185"]


class MissingCase(Exception):
    """A benchmark in the data lacks a case its chart needs."""


# ---------------------------------------------------------------- reading


class Results:
    """The benchmarks of one or more bench/run --json files, each with the
    record of the run that measured it."""

    def __init__(self):
        self.benchmarks = {}
        self.runs = {}

    def add(self, name, data):
        run = data.get("run")
        if not isinstance(run, dict):
            raise MissingCase(f"{name} has no \"run\" record: it is not the output of bench/run --json")
        for key, value in data.items():
            if key == "run":
                continue
            if key in self.benchmarks:
                raise MissingCase(f"{key} is in {self.runs[key]['file']} and in {name}: give each benchmark once")
            self.benchmarks[key] = value
            self.runs[key] = {**run, "file": name}

    def get(self, key):
        return self.benchmarks.get(key)

    def caption(self, keys):
        """The runs behind `keys`: command, date, revision, cores and load."""
        lines = []
        for key in keys:
            run = self.runs[key]
            where = f"the run record of {run['file']}"
            # The load is recorded by benchmark: dump_postgresql is the dump's.
            load = run.get("load_average", {}).get(key.split("_")[0])
            load = f"load {load[0]:g}-{load[1]:g}" if load else "load not recorded"
            line = f"{need(run, 'command', where)}: {need(run, 'date', where)}, " \
                   f"{run.get('revision') or 'revision not recorded'}, {need(run, 'cores', where)} cores, {load}"
            if line not in lines:
                lines.append(line)
        return "\n".join(lines)


def load(paths):
    results = Results()
    for path in paths:
        try:
            data = json.loads(pathlib.Path(path).read_text())
        except (OSError, ValueError) as error:
            raise MissingCase(f"{path}: {error}") from error
        if not isinstance(data, dict):
            raise MissingCase(f"{path}: not the output of bench/run --json")
        results.add(str(path), data)
    return results


def need(mapping, key, where):
    if not isinstance(mapping, dict) or key not in mapping:
        raise MissingCase(f"{where} has no {key!r}")
    return mapping[key]


def by_cores(results, key, sides):
    """{cores: [seconds of each side]} of a benchmark's sweep, by cores in
    ascending order."""
    sweep = need(results.get(key), "by_cores", f"{key} (run it with --cores)")
    if not sweep:
        raise MissingCase(f"{key}'s by_cores is empty")
    return {int(cores): [need(times, side, f"{key} at {cores} cores") for side in sides]
            for cores, times in sorted(sweep.items(), key=lambda item: int(item[0]))}


WRITER_SIDES = ["kelvanectl writer", "tar | pigz -6"]
INSPECT_SIDES = ["kelvanectl inspect", "kelvanectl verify", "igzip -d"]


def restore_colour(series):
    if series.startswith(PARALLEL_PREFIX):
        return OURS[1]
    return {"kelvanectl restore, defaults (order kept)": OURS[0], "kelvanectl restore --parallel-collections 1": OURS[2],
            "mongorestore, its default": PEERS[0], "mongorestore, 4 insertion workers": PEERS[1]}[series]


def restore_shapes(results, backend):
    """[(shape label, {series label: documents/s})] of the restore shapes
    measured on `backend`, the peer's default required in each."""
    shapes = []
    for key, label in ((("dump" if backend == "sqlite" else f"dump_{backend}"), "control-plane corpus"),
                       (f"wide_{backend}", "few large collections"), (f"small_{backend}", "many small collections")):
        result = results.get(key)
        if result is None:
            continue
        rates = need(result, "restore_documents_per_second" if key.startswith("dump") else "documents_per_second", key)
        collections = need(result, "collections", key)
        documents = need(result, "documents", key)
        peer = next((rates[name] for name in PEER_DEFAULTS if name in rates), None)
        if peer is None:
            raise MissingCase(f"{key} has no restore by mongorestore's default: mongo-tools did not build in that run")
        # In the order of RESTORE_COLOURS, which gives each its colour in every panel.
        series = {"kelvanectl restore, defaults (order kept)": need(rates, OURS_DEFAULT, key)}
        series.update({name: rate for name, rate in rates.items() if name.startswith(PARALLEL_PREFIX)})
        if ONE_AT_A_TIME in rates:
            series["kelvanectl restore --parallel-collections 1"] = rates[ONE_AT_A_TIME]
        series["mongorestore, its default"] = peer
        if PEER_WORKERS in rates:
            series["mongorestore, 4 insertion workers"] = rates[PEER_WORKERS]
        shapes.append((f"{label}:\n{documents:,} documents in {collections:,} collection"
                       f"{'s' if collections != 1 else ''}", series, key))
    return shapes


GROWTH_FIGURES = ("documents", "backup_seconds", "restore_seconds", "backup_max_rss", "restore_max_rss")


def growth(results, backend):
    """{"by_documents": {n: case}, "by_collections": {n: case}} of `backend`,
    each case holding every figure the chart draws."""
    key = f"growth_{backend}"
    result = results.get(key)
    sweeps = {}
    for sweep in ("by_documents", "by_collections"):
        cases = need(result, sweep, key)
        if len(cases) < 2:
            raise MissingCase(f"{key}'s {sweep} has {len(cases)} case: a growth needs two at least")
        sweeps[sweep] = {int(n): {figure: need(case, figure, f"{key} {sweep} {n}") for figure in GROWTH_FIGURES}
                         for n, case in sorted(cases.items(), key=lambda item: int(item[0]))}
    return sweeps


# ---------------------------------------------------------------- drawing


def matplotlib_figure(width, height):
    import matplotlib
    matplotlib.use("svg")
    matplotlib.rcParams.update({
        "svg.hashsalt": "kelvanectl",  # element ids from a fixed salt, not a random one
        "svg.fonttype": "none",        # text as text: smaller, and the same whatever font files are found
        "font.family": "DejaVu Sans",
        "font.size": 9,
        "axes.spines.top": False,
        "axes.spines.right": False,
        "axes.grid": True,
        "axes.grid.axis": "y",
        "grid.color": "#dddddd",
        "axes.axisbelow": True,
    })
    from matplotlib.figure import Figure
    return Figure(figsize=(width, height))


def frame(figure, title, caption, legend=None, columns=2, above=0.1, below=0.55, left=0.75, wspace=0.25,
          hspace=0.45):
    """Lays the figure out by hand, in inches, so that the layout is the
    same in every matplotlib: the title at the top, then the legend of
    (handles, names) in `columns` columns, room `above` the plots for their
    titles, the plots, room `below` them for their tick labels and axis
    label, and the caption of the runs last, folded to the width."""
    width, height = figure.get_size_inches()
    caption = "\n".join(textwrap.fill(line, int(width * 17), subsequent_indent="    ")
                         for line in caption.splitlines())
    figure.text(0.12 / width, 1 - 0.12 / height, title, fontsize=10, fontweight="bold", va="top")
    top = 0.42
    if legend is not None:
        handles, names = legend
        rows = -(-len(names) // columns)
        figure.legend(handles, names, loc="upper left", bbox_to_anchor=(0.1 / width, 1 - top / height), ncols=columns,
                      frameon=False, fontsize=8, borderaxespad=0)
        top += 0.2 * rows + 0.05
    top += above
    lines = caption.count("\n") + 1
    figure.text(0.12 / width, 0.08 / height, caption, fontsize=7, color="#555555", va="bottom", linespacing=1.4)
    bottom = below + 0.16 * lines + 0.1
    figure.subplots_adjust(left=left / width, right=1 - 0.15 / width, top=1 - top / height, bottom=bottom / height,
                           wspace=wspace, hspace=hspace)


def save(figure, path):
    figure.savefig(path, format="svg", metadata={"Date": None, "Creator": None})


def grouped_bars(axes, groups, series, values, colours, label_format):
    """Bars of each series side by side in each group, values[group][series]."""
    width = 0.8 / len(series)
    for s, (name, colour) in enumerate(zip(series, colours)):
        xs = [g + (s - (len(series) - 1) / 2) * width for g in range(len(groups))]
        bars = axes.bar(xs, [row[s] for row in values], width * 0.92, label=name, color=colour)
        axes.bar_label(bars, labels=[label_format(row[s]) for row in values], fontsize=7, padding=2)
    axes.set_xticks(range(len(groups)), groups)


# Each chart is read from the data first, into what its drawing needs
# (title, caption, figures), and drawn after: a case missing anywhere
# stops the script before any file is written.


def read_cores(results, key, sides, title, reference):
    return {"sweep": by_cores(results, key, sides), "sides": sides, "title": title, "reference": reference,
            "caption": results.caption([key])}


def read_writer(results):
    megabytes = need(results.get("writer"), "document_bytes", "writer") / 1e6
    return read_cores(results, "writer", WRITER_SIDES,
                      f"Archive writer against tar | pigz -6, {megabytes:.0f} MB of documents, each side on N cores",
                      "pigz")


def read_inspect(results):
    megabytes = need(results.get("inspect"), "archive_bytes", "inspect") / 1e6
    return read_cores(results, "inspect", INSPECT_SIDES,
                      f"inspect and verify against igzip -d (one thread), an archive of {megabytes:.0f} MB, on N cores",
                      "igzip")


def draw_cores(chart, path):
    sweep, sides = chart["sweep"], chart["sides"]
    figure = matplotlib_figure(7.5, 4.4)
    axes = figure.subplots()
    colours = OURS[:len(sides) - 1] + PEERS[:1]
    # Under each group, the first side's time against the last's.
    groups = [f"{c} core{'s' if c != 1 else ''}\n{sweep[c][0] / sweep[c][-1]:.2f}x" for c in sweep]
    grouped_bars(axes, groups, sides, list(sweep.values()), colours, lambda v: f"{v:.2f}")
    axes.set_ylabel("seconds (median; lower is better)")
    axes.set_xlabel(f"cores, and {sides[0].split()[-1]}'s time against {chart['reference']}'s")
    frame(figure, chart["title"], chart["caption"], axes.get_legend_handles_labels(), columns=len(sides), below=0.75)
    save(figure, path)


def read_restore(results):
    rows = [(b, shapes) for b in BACKENDS if (shapes := restore_shapes(results, b))]
    keys = [key for _, shapes in rows for _, _, key in shapes]
    return {"rows": rows, "caption": results.caption(keys)}


def draw_restore(chart, path):
    rows = chart["rows"]
    columns = max(len(shapes) for _, shapes in rows)
    figure = matplotlib_figure(max(8.0, 2.8 * columns + 0.8), 3.0 * len(rows) + 1.6)
    grid = figure.subplots(len(rows), columns, squeeze=False)
    handles = {}
    for r, (backend, shapes) in enumerate(rows):
        for c in range(columns):
            axes = grid[r][c]
            if c >= len(shapes):
                axes.set_visible(False)
                continue
            label, series, _ = shapes[c]
            bars = axes.bar(range(len(series)), list(series.values()), 0.8, color=list(map(restore_colour, series)),
                            label=list(series))
            axes.bar_label(bars, labels=[f"{v / 1000:.1f}k" for v in series.values()], fontsize=7, padding=2)
            axes.set_xticks([])
            axes.yaxis.set_major_formatter(lambda value, _: f"{value / 1000:g}k")
            axes.set_title(label, fontsize=8, loc="left")
            if c == 0:
                axes.set_ylabel(f"{BACKENDS[backend]}\ndocuments per second (median)")
            for handle, name in zip(*axes.get_legend_handles_labels()):
                handles.setdefault(name, handle)
    frame(figure, "Restore against mongorestore, by shape of the database (documents per second; higher is better)",
          chart["caption"], legend_in_order(handles), columns=2, above=0.4, below=0.15, left=0.9,
          hspace=0.35)
    save(figure, path)


def legend_in_order(handles):
    """(handles, names) of the restore series, ours first, in the order of their colours."""
    order = [*OURS, *PEERS]
    names = sorted(handles, key=lambda name: order.index(restore_colour(name)))
    return [handles[name] for name in names], names


def read_growth(results):
    backends = [b for b in BACKENDS if results.get(f"growth_{b}") is not None]
    return {"sweeps": {b: growth(results, b) for b in backends},
            "caption": results.caption([f"growth_{b}" for b in backends])}


def draw_growth(chart, path):
    sweeps = chart["sweeps"]
    figure = matplotlib_figure(8, 6.2)
    grid = figure.subplots(2, 2)
    styles = {"sqlite": "-", "postgresql": "--"}
    spread = next(iter(next(iter(sweeps.values()))["by_collections"].values()))["documents"]
    for c, (sweep, xlabel) in enumerate((("by_documents", "documents in one collection"),
                                          ("by_collections", f"collections holding {spread:,} documents in all"))):
        for r, (unit, scale, ylabel) in enumerate((("seconds", 1, "seconds (median)"),
                                                    ("max_rss", MIB, "peak resident set, MiB"))):
            axes = grid[r][c]
            for backend, data in sweeps.items():
                cases = data[sweep]
                for command, colour in (("backup", OURS[0]), ("restore", OURS[1])):
                    axes.plot(list(cases), [case[f"{command}_{unit}"] / scale for case in cases.values()],
                              styles[backend], color=colour, marker="o", markersize=3,
                              label=f"{command}, {BACKENDS[backend]}")
            xs = sorted({x for data in sweeps.values() for x in data[sweep]})
            # Documents on a linear scale, where growth in proportion is a
            # straight line; collections, from 1 to thousands, on a log scale.
            if sweep == "by_collections":
                axes.set_xscale("log")
                axes.minorticks_off()
                axes.set_xticks(xs, [f"{x:,}" for x in xs])
            else:
                axes.set_xticks(xs, [f"{x / 1000:g}k" for x in xs])
                axes.set_xlim(left=0)
            axes.set_xlabel(xlabel)
            axes.set_ylabel(ylabel)
            axes.set_ylim(bottom=0)
    frame(figure, "Backup and restore (defaults): time and memory as documents and collections grow",
          chart["caption"], grid[0][0].get_legend_handles_labels(), columns=2, below=0.45, hspace=0.4)
    save(figure, path)


# Each chart, drawn when any of the benchmarks named beside it is in the data.
CHARTS = {
    "writer.svg": (read_writer, draw_cores, ["writer"]),
    "inspect.svg": (read_inspect, draw_cores, ["inspect"]),
    "restore.svg": (read_restore, draw_restore, ["dump", "dump_postgresql", "wide_sqlite", "wide_postgresql",
                                                 "small_sqlite", "small_postgresql"]),
    "growth.svg": (read_growth, draw_growth, ["growth_sqlite", "growth_postgresql"]),
}


def read_charts(results):
    """{file name: (what its drawing needs, its drawing)} of every chart the
    data holds a benchmark of; MissingCase when one lacks a case."""
    return {name: (read(results), draw) for name, (read, draw, keys) in CHARTS.items()
            if any(results.get(k) is not None for k in keys)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("results", nargs="+", metavar="RESULTS.json", help="output of bench/run --json")
    parser.add_argument("--out", default=".", help="the directory the SVG files go to (default: here)")
    args = parser.parse_args(argv)
    try:
        charts = read_charts(load(args.results))
        if not charts:
            raise MissingCase(f"no benchmark with a chart in {', '.join(args.results)}; there are charts of "
                              f"{', '.join(sorted({k for _, _, keys in CHARTS.values() for k in keys}))}")
    except MissingCase as error:
        print(f"charts: {error}", file=sys.stderr)
        return 1
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    for name, (chart, draw) in charts.items():
        draw(chart, out / name)
        print(f"charts: wrote {out / name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
