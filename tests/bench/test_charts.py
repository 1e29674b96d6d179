"""bench/charts.py reads bench/run --json output without matplotlib: a
chart is refused, with the case named, when its data lacks a case, rather
than drawn without its peer. Drawing needs Debian's matplotlib, which the
bench installs and the suite does not: where it is there, a chart drawn
twice from the same data is the same file."""

import copy
import json
import os
import pathlib
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(os.environ.get("KELVANE_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "bench"))

import charts  # noqa: E402

OURS = "kelvanectl restore (default: order kept, 4 collections at once)"
RUN = {"date": "2027-01-04T08:00Z", "revision": "abc1234", "version": "kelvanectl version v0.2.0", "cores": 15,
       "threads": 4, "runs": 5, "dump_runs": 3, "command": "bench/run --cores 1,2,8,15 writer inspect small growth",
       "load_average": {"writer": [3.1, 4.0], "small": [5.0, 6.5]}}


def run_output():
    """A bench/run --json output with every chart's benchmark, in the shapes bench.py writes."""
    def growth_case(documents):
        return {"documents": documents, "archive_bytes": 1, "backup_seconds": 2.0, "backup_max_rss": 30 * 2**20,
                "restore_seconds": 1.0, "restore_max_rss": 40 * 2**20}
    return {
        "run": copy.deepcopy(RUN),
        # Core counts as bench.py writes them: strings, which sort 15 before 2.
        "writer": {"document_bytes": 301e6, "by_cores": {
            str(c): {"kelvanectl writer": 3.0 / c, "tar | pigz -6": 6.0 / c} for c in (15, 2, 1, 8)}},
        "inspect": {"archive_bytes": 71e6, "by_cores": {
            str(c): {"kelvanectl inspect": 1.0 / c, "kelvanectl verify": 1.1 / c, "igzip -d": 0.26} for c in (1, 2)}},
        "small_postgresql": {"collections": 2000, "documents": 20000, "documents_per_second": {
            OURS: 3000.0,
            "kelvanectl restore --parallel-collections 1 (one collection at a time)": 2000.0,
            "mongorestore (default: 4 collections at once, 1 insertion worker each)": 600.0,
            "kelvanectl at f3ffed2 (--baseline), its default": 1800.0}},
        "growth_sqlite": {"by_documents": {"25000": growth_case(25000), "50000": growth_case(50000)},
                          "by_collections": {"1": growth_case(20000), "10": growth_case(20000)}},
    }


def results(*outputs):
    loaded = charts.Results()
    for number, output in enumerate(outputs):
        loaded.add(f"run{number}.json", output)
    return loaded


def test_what_each_chart_draws_comes_from_the_run_in_order():
    data = results(run_output())
    sweep = charts.by_cores(data, "writer", charts.WRITER_SIDES)
    assert list(sweep) == [1, 2, 8, 15]
    assert sweep[2] == [1.5, 3.0]
    [(label, series, key)] = charts.restore_shapes(data, "postgresql")
    assert key == "small_postgresql" and "2,000 collections" in label
    # The peer's default is drawn beside ours; the baseline is not a peer.
    assert series == {"kelvanectl restore, defaults (order kept)": 3000.0,
                      "kelvanectl restore --parallel-collections 1": 2000.0, "mongorestore, its default": 600.0}
    assert charts.restore_shapes(data, "sqlite") == []
    assert list(charts.growth(data, "sqlite")["by_documents"]) == [25000, 50000]
    assert data.caption(["writer", "small_postgresql"]).splitlines() == [
        f"{RUN['command']}: 2027-01-04T08:00Z, abc1234, 15 cores, load 3.1-4",
        f"{RUN['command']}: 2027-01-04T08:00Z, abc1234, 15 cores, load 5-6.5"]
    assert set(charts.read_charts(data)) == {"writer.svg", "inspect.svg", "restore.svg", "growth.svg"}


def without(path):
    """run_output() with the key at `path` (keys separated by /) taken out."""
    output = run_output()
    *parents, last = path.split("/")
    node = output
    for key in parents:
        node = node[key]
    del node[last]
    return output


@pytest.mark.parametrize("output, named", [
    (without("small_postgresql/documents_per_second/mongorestore (default: 4 collections at once, 1 insertion "
             "worker each)"), "mongo-tools did not build"),
    (without("writer/by_cores"), "run it with --cores"),
    (without("inspect/by_cores/2/igzip -d"), "inspect at 2 cores has no 'igzip -d'"),
    (without("growth_sqlite/by_collections/10"), "a growth needs two at least"),
    (without("growth_sqlite/by_documents/50000/restore_max_rss"), "by_documents 50000 has no 'restore_max_rss'"),
    (without("small_postgresql/collections"), "small_postgresql has no 'collections'"),
], ids=["peer's default", "sweep by cores", "peer at one core count", "one case of a growth",
        "one figure of a case", "shape of a restore"])
def test_a_chart_whose_data_lacks_a_case_is_refused_with_the_case_named(output, named):
    with pytest.raises(charts.MissingCase, match=named):
        charts.read_charts(results(output))


def test_files_that_cannot_be_drawn_from_together_are_refused(tmp_path):
    with pytest.raises(charts.MissingCase, match="give each benchmark once"):
        results(run_output(), {"run": RUN, "writer": run_output()["writer"]})
    with pytest.raises(charts.MissingCase, match="not the output of bench/run --json"):
        results({"writer": run_output()["writer"]})
    broken = tmp_path / "broken.json"
    broken.write_text('{"run": ')
    with pytest.raises(charts.MissingCase, match="broken.json"):
        charts.load([broken])


def debian_python_with_matplotlib():
    python = "/usr/bin/python3"
    if not os.access(python, os.X_OK) or subprocess.run([python, "-c", "import matplotlib"],
                                                        capture_output=True).returncode != 0:
        pytest.skip("drawing needs Debian's python3-matplotlib, which bench/run installs")
    return python


def test_a_chart_drawn_twice_from_the_same_data_is_the_same_file(tmp_path):
    python = debian_python_with_matplotlib()
    data = tmp_path / "run.json"
    data.write_text(json.dumps(run_output()))
    drawn = []
    for attempt in ("first", "second"):
        subprocess.run([python, str(SOURCE / "bench" / "charts.py"), "--out", str(tmp_path / attempt), str(data)],
                       check=True, capture_output=True, timeout=120)
        drawn.append({path.name: path.read_bytes() for path in (tmp_path / attempt).iterdir()})
    assert set(drawn[0]) == {"writer.svg", "inspect.svg", "restore.svg", "growth.svg"}
    assert drawn[0] == drawn[1]
    # Nothing of the day it was drawn or of the drawing library's version.
    assert b"<dc:date>" not in drawn[0]["writer.svg"] and b"Matplotlib v" not in drawn[0]["writer.svg"]
    refused = subprocess.run([python, str(SOURCE / "bench" / "charts.py"), "--out", str(tmp_path / "none"),
                              str(tmp_path / "missing.json")], capture_output=True, text=True, timeout=120)
    assert refused.returncode == 1 and "missing.json" in refused.stderr and not (tmp_path / "none").exists()
