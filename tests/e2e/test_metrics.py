"""--metrics-file: the node exporter's textfile, read back with the
Prometheus client's own parser, through a success and a failure."""

import os
import time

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


def test_list_max_age_tells_the_age_of_the_newest_archive(tmp_path):
    archives = tmp_path / "archives"
    archives.mkdir()
    (archives / "kelvane-backup-control-20200101T000000Z.tar.gz").write_bytes(b"x")
    metrics = tmp_path / "kelvanectl.prom"
    stale = run("list", "--quiet", "--db", "control", "--max-age", "1h", "--metrics-file", str(metrics), str(archives))
    assert stale.returncode == 1
    found = samples(metrics)
    assert found[("kelvanectl_last_run_exit_status", "list", "control")] == 1
    assert ("kelvanectl_newest_archive_age_seconds", "list", "control") not in found, "no success to keep yet"

    fresh = run("list", "--quiet", "--db", "control", "--max-age", "100000d", "--metrics-file", str(metrics),
                str(archives))
    assert fresh.returncode == 0, fresh.stderr
    age = samples(metrics)[("kelvanectl_newest_archive_age_seconds", "list", "control")]
    assert abs(age - (time.time() - 1577836800)) < 60, "the age of 2020-01-01T00:00:00Z, from now"

    refused = run("list", "--metrics-file", str(metrics), str(archives))
    assert refused.returncode == 1
    assert refused.stderr == b"error: --metrics-file needs --max-age on list: the metrics tell the age of the newest archive\n"
