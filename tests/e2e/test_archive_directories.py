"""Commands given a directory where they take an archive: the newest complete
archive of the right database, and verify over several archives or every
archive of a directory."""

import json

from archives import fingerprint, write_archive
from conftest import run

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
WITH_KEY = {"KEY_ENCRYPTION_KEY": KEY}
# Refused before anything connects to it.
NOWHERE = {"MONGO_URI": "mongodb://127.0.0.1:1/nowhere", **WITH_KEY}


def name(db, stamp, partial=False):
    return f"kelvane-backup-{db}-{stamp}.tar.gz" + (".partial" if partial else "")


def make(directory, db, stamp, documents=1):
    """An archive of `documents` documents of `db`, named and dated `stamp`."""
    directory.mkdir(exist_ok=True)
    path = directory / name(db, stamp)
    made = f"{stamp[:4]}-{stamp[4:6]}-{stamp[6:8]}T{stamp[9:11]}:{stamp[11:13]}:{stamp[13:15]}Z"
    write_archive(path, {"keys": [{"_id": i} for i in range(documents)]}, database=db, fingerprint=fingerprint(KEY),
                  extra={"created_at": made})
    return path


def test_a_directory_stands_for_its_newest_archive_of_the_right_database(kelvanectl, tmp_path):
    d = tmp_path / "backups"
    make(d, "control", "20261230T020000Z", documents=1)
    newest = make(d, "control", "20261231T020000Z", documents=2)
    (d / name("control", "20270101T020000Z", partial=True)).write_bytes(b"unfinished")
    result = run("inspect", "--json", str(d))
    assert result.returncode == 0, result.stderr
    doc = json.loads(result.stdout)
    assert doc["archive"] == str(newest) and doc["manifest"]["collections"][0]["documents"] == 2
    assert result.stderr.decode() == f'note: reading {newest}, the newest archive of database "control" in {d}\n'
    assert run("inspect", "--quiet", str(d)).stderr == b""

    other = make(d, "other", "20270102T020000Z", documents=3)
    several = run("inspect", str(d))
    assert (several.returncode, several.stdout) == (1, b"")
    assert several.stderr.decode() == (f'error: open archive: {d} holds archives of several databases ("control", '
                                       '"other"): pass --source-db NAME to pick one\n')
    picked = run("inspect", "--json", "--source-db", "control", str(d))
    assert json.loads(picked.stdout)["archive"] == str(newest)
    verified = run("verify", "--json", "--source-db", "other", str(d), env=WITH_KEY)
    assert verified.returncode == 0, verified.stderr
    assert json.loads(verified.stdout)["archive"] == str(other)
    absent = run("inspect", "--source-db", "ctl", str(d))
    assert absent.stderr.decode() == (f'error: open archive: {d} holds no archive of database "ctl"; it holds '
                                      'archives of "control", "other"\n')
    for given in (str(newest), "-"):
        refused = run("inspect", "--source-db", "control", given, input=b"")
        assert refused.returncode == 1 and b"--source-db picks an archive of a directory" in refused.stderr


def test_an_empty_directory_is_an_error_that_says_so(kelvanectl, tmp_path):
    (tmp_path / name("control", "20261231T020000Z", partial=True)).write_bytes(b"unfinished")
    for command in (["inspect"], ["verify"], ["restore"], ["drill"]):
        result = run(*command, str(tmp_path), env=NOWHERE)
        assert (result.returncode, result.stdout) == (1, b""), command
        assert result.stderr.decode() == (f"error: open archive: {tmp_path} holds no archive, only unfinished .partial "
                                          "files: a directory given as ARCHIVE stands for its newest complete "
                                          "archive\n"), command


def test_restore_and_drill_read_the_newest_archive_of_the_database_asked_for(kelvanectl, tmp_path, mongo_uri, db):
    d = tmp_path / "backups"
    make(d, "control", "20261230T020000Z", documents=1)
    newest = make(d, "control", "20261231T020000Z", documents=2)
    make(d, "other", "20270101T020000Z", documents=3)
    env = {"MONGO_URI": mongo_uri, "MONGO_DB": db.name, **WITH_KEY}
    restored = run("restore", "--json", "--source-db", "control", str(d), env=env)
    assert restored.returncode == 0, restored.stderr
    assert json.loads(restored.stdout)["archive"] == str(newest)
    assert db.keys.count_documents({}) == 2
    drilled = run("drill", "--json", "--allow-no-key", "--source-db", "control", str(d), env=env)
    assert json.loads(drilled.stdout)["archive"] == str(newest), drilled.stderr


def test_verify_all_checks_every_archive_and_names_the_damaged_one(kelvanectl, tmp_path):
    d = tmp_path / "backups"
    oldest = make(d, "control", "20261229T020000Z", documents=50)
    damaged = make(d, "control", "20261230T020000Z", documents=50)
    newest = make(d, "control", "20261231T020000Z", documents=50)
    damaged.write_bytes(damaged.read_bytes()[: damaged.stat().st_size // 2])

    result = run("verify", "--all", str(d), env=WITH_KEY)
    assert result.returncode == 1
    rows = [line.split() for line in result.stdout.decode().splitlines()[1:4]]
    assert rows[0][:5] == [str(oldest), "2026-12-29", "02:00:00", "will", "restore"]
    assert rows[1][:3] == [str(damaged), "-", "FAILS"] and len(rows[1]) > 3
    assert rows[2][:5] == [str(newest), "2026-12-31", "02:00:00", "will", "restore"]
    assert result.stderr.decode().endswith(f"error: verification failed: 1 of 3 archives fail: {damaged}\n")

    document = run("verify", "--all", "--json", str(d), env=WITH_KEY)
    assert document.returncode == 1
    doc = json.loads(document.stdout)
    assert [(a["archive"], a["passed"]) for a in doc["archives"]] == [
        (str(oldest), True), (str(damaged), False), (str(newest), True)]
    assert doc["passed"] is False and doc["archives"][1]["findings"]["integrity"]["state"] == "unreadable"

    # Several archives named, in any order, come back in the order they were made.
    given = run("verify", str(newest), str(oldest), env=WITH_KEY)
    assert given.returncode == 0, given.stderr
    assert [line.split()[0] for line in given.stdout.decode().splitlines()[1:3]] == [str(oldest), str(newest)]
    assert given.stdout.decode().endswith("\nAll 2 archives will restore.\n")


def test_verify_all_probes_once_with_the_newest(kelvanectl, tmp_path, mongo_uri, db):
    # The database holds no collections, which the probe reports as a problem:
    # only the archive it ran with fails for it.
    d = tmp_path / "backups"
    older = make(d, "control", "20261230T020000Z")
    newest = make(d, "control", "20261231T020000Z")
    result = run("verify", "--all", "--json", str(d), env={"MONGO_URI": mongo_uri, "MONGO_DB": db.name, **WITH_KEY})
    doc = json.loads(result.stdout)
    assert [(a["archive"], a["probed"], a["findings"]["probe"]["state"]) for a in doc["archives"]] == [
        (str(older), False, "not_run"), (str(newest), True, "database_empty")]
    assert result.returncode == 1


def test_diff_reads_the_newest_archive_of_a_directory_on_either_side(kelvanectl, tmp_path):
    d = tmp_path / "backups"
    older = make(d, "control", "20261230T020000Z", documents=1)
    newest = make(d, "control", "20261231T020000Z", documents=2)
    note = f'note: reading {newest}, the newest archive of database "control" in {d}\n'
    result = run("diff", "--json", str(older), str(d))
    assert (result.returncode, result.stderr.decode()) == (1, note)
    doc = json.loads(result.stdout)
    assert (doc["a"]["archive"], doc["b"]["archive"]) == (str(older), str(newest))
    assert [(c["name"], c["change"], c["a"]["documents"], c["b"]["documents"]) for c in doc["collections"]] == [
        ("keys", "changed", 1, 2)]
    same = run("diff", str(d), str(newest))
    assert (same.returncode, same.stderr.decode()) == (0, note)
    assert same.stdout.decode().startswith(f"A             {newest}, created ")
    assert run("diff", "--quiet", str(d), str(newest)).stderr == b""

    make(d, "other", "20270101T020000Z", documents=3)
    several = run("diff", str(older), str(d))
    assert (several.returncode, several.stdout) == (2, b"")
    assert several.stderr.decode() == (f'error: {d}: open archive: {d} holds archives of several databases '
                                       '("control", "other"): pass --source-db NAME to pick one\n')
    # --source-db is for the side that is a directory; the file beside it is read as it is.
    picked = run("diff", "--json", "--source-db", "control", str(older), str(d))
    assert picked.returncode == 1, picked.stderr
    assert json.loads(picked.stdout)["b"]["archive"] == str(newest)
    neither = run("diff", "--source-db", "control", str(older), str(newest))
    assert (neither.returncode, neither.stderr.decode()) == (
        2, "error: --source-db picks the archive of a directory, and neither A nor B is one; pass a directory, or "
           "leave --source-db out\n")
