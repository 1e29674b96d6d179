"""What moment a backup shows. FerretDB, like a standalone MongoDB, has no
snapshot reads, so a backup against it reads the collections one after
another and says so; an archive that records its cluster time (as one made
from a replica set does) shows it."""

import json

import pytest

from archives import write_archive
from conftest import run
from test_backup import KEY, archive_members

READ_IN_TURN = "Snapshot      none - the collections were read one after another\n"


@pytest.mark.parametrize("flags", [[], ["--no-snapshot"]])
def test_without_snapshot_reads_the_collections_are_read_in_turn_and_said_to_be(kelvanectl, mongo_uri, db, tmp_path,
                                                                               flags):
    db.keys.insert_many([{"owner": f"o{i}"} for i in range(3)])
    db.secrets.insert_many([{"n": i} for i in range(250)])  # more than one batch
    env = {"MONGO_URI": mongo_uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY}
    made = run("backup", "--json", "--out", str(tmp_path), *flags, env=env)
    assert made.returncode == 0, made.stderr
    document = json.loads(made.stdout)
    assert document["snapshot_time"] is None
    assert "snapshot_time" not in document["manifest"]
    [archive] = tmp_path.iterdir()
    members = dict(archive_members(archive.read_bytes()))
    assert b"snapshot_time" not in members["manifest.json"], "other manifests keep their bytes"
    assert [m["documents"] for m in json.loads(members["manifest.json"])["collections"]] == [3, 250]

    shown = run("inspect", str(archive))
    assert shown.returncode == 0
    assert READ_IN_TURN in shown.stdout.decode()


def test_an_archive_read_at_one_cluster_time_shows_it(kelvanectl, tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"keys": [{"_id": 1}]},
                            extra={"snapshot_time": {"t": 1767225600, "i": 3}})
    shown = run("inspect", str(archive))
    assert shown.returncode == 0, shown.stderr
    assert ("Snapshot      cluster time 1767225600.3 (2026-01-01 00:00:00 UTC), every collection read at it\n"
            in shown.stdout.decode())
    as_json = json.loads(run("inspect", "--json", str(archive)).stdout)
    assert as_json["manifest"]["snapshot_time"] == {"t": 1767225600, "i": 3}

    broken = write_archive(tmp_path / "b.tar.gz", {"keys": [{"_id": 1}]}, extra={"snapshot_time": {"t": -1, "i": 0}})
    refused = run("inspect", str(broken))
    assert refused.returncode == 1
    assert '"snapshot_time.t" must be an unsigned 32-bit integer, not -1' in refused.stderr.decode()
