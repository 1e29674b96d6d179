"""--metrics-file: the node exporter's textfile, read back with the
Prometheus client's own parser, through a success and a failure."""

import os

from prometheus_client.parser import text_string_to_metric_families

from conftest import run

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
UNREACHABLE = "mongodb://127.0.0.1:9/?serverSelectionTimeoutMS=200&connectTimeoutMS=200"


def samples(path):
    """Each sample's value by (metric, command, database)."""
    found = {}
    for family in text_string_to_metric_families(path.read_text()):
        assert family.type == "gauge", family.name
        for sample in family.samples:
            found[(sample.name, sample.labels["command"], sample.labels["database"])] = sample.value
    return found


def test_a_failed_backup_keeps_the_last_success_for_the_alert(mongo_uri, db, tmp_path):
    db.users.insert_many([{"_id": i} for i in range(250)])
    out = tmp_path / "out"
    out.mkdir()
    metrics = tmp_path / "textfile" / "kelvanectl.prom"
    metrics.parent.mkdir()
    env = {"MONGO_URI": mongo_uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY}
    made = run("backup", "--out", str(out), "--metrics-file", str(metrics), env=env)
    assert made.returncode == 0, made.stderr
    (archive,) = out.iterdir()
    good = samples(metrics)
    series = lambda name: good[(name, "backup", db.name)]  # noqa: E731
    assert series("kelvanectl_last_run_exit_status") == 0
    assert series("kelvanectl_last_success_timestamp_seconds") == series("kelvanectl_last_run_timestamp_seconds")
    assert series("kelvanectl_last_success_archive_bytes") == archive.stat().st_size
    assert series("kelvanectl_last_success_documents") == 250
    assert oct(metrics.stat().st_mode & 0o777) == "0o644"

    failed = run("backup", "--out", str(out), "--metrics-file", str(metrics), env={**env, "MONGO_URI": UNREACHABLE})
    assert failed.returncode == 1
    after = samples(metrics)
    assert after[("kelvanectl_last_run_exit_status", "backup", db.name)] == 1
    assert after[("kelvanectl_last_run_timestamp_seconds", "backup", db.name)] > \
        good[("kelvanectl_last_run_timestamp_seconds", "backup", db.name)]
    for kept in ("kelvanectl_last_success_timestamp_seconds", "kelvanectl_last_success_archive_bytes",
                 "kelvanectl_last_success_documents"):
        assert after[(kept, "backup", db.name)] == good[(kept, "backup", db.name)], kept
    assert os.listdir(metrics.parent) == ["kelvanectl.prom"], "no temporary file is left"

    drilled = run("drill", "--metrics-file", str(metrics), str(archive), env={"MONGO_URI": mongo_uri, "KEY_ENCRYPTION_KEY": KEY})
    assert drilled.returncode == 0, drilled.stderr
    drill = samples(metrics)
    assert drill[("kelvanectl_last_success_documents", "drill", db.name)] == 250
    assert drill[("kelvanectl_drill_restore_seconds", "drill", db.name)] > 0
    assert drill[("kelvanectl_drill_documents_per_second", "drill", db.name)] > 0
    assert drill[("kelvanectl_last_run_exit_status", "backup", db.name)] == 1, "another command's series stay"


def test_a_metrics_file_that_cannot_be_written_fails_the_run(mongo_uri, db, tmp_path):
    db.users.insert_one({"_id": 1})
    result = run("backup", "--out", str(tmp_path), "--metrics-file", str(tmp_path / "no" / "such.prom"),
                 env={"MONGO_URI": mongo_uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY})
    assert result.returncode == 1
    assert b"error: metrics file: create " in result.stderr, result.stderr
