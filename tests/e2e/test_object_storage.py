"""Every command with an s3:// place, against the S3 store the suite starts
(`rclone serve s3`, which keeps each object as a plain file): the archive
written, listed, read, checked and pruned there as in a directory."""

import datetime
import json
import math
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import KELVANECTL, run
from test_restore import at_terminal, messages

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def name(db, moment):
    return f"kelvane-backup-{db}-{moment:%Y%m%dT%H%M%SZ}.tar.gz"


def env_for(store, mongo_uri, db=None, **extra):
    env = {**store.env(**extra), "MONGO_URI": mongo_uri, "KEY_ENCRYPTION_KEY": KEY}
    if db is not None:
        env["MONGO_DB"] = db.name
    return env


def backup(store, mongo_uri, db, place, *flags, **extra):
    return run("backup", "--out", place, *flags, env=env_for(store, mongo_uri, db, **extra))


def last_line(stderr):
    return messages(stderr).rstrip("\n").rsplit("\n", 1)[-1]


@pytest.fixture
def stored(s3_store, bucket, mongo_uri, db):
    """A backup of a small database written to the store under nightly/:
    (its s3:// address, its file in the store)."""
    db.users.insert_many([{"_id": i, "name": f"user {i}"} for i in range(500)])
    db.groups.insert_one({"_id": "admins"})
    bucket_name, path = bucket
    result = backup(s3_store, mongo_uri, db, f"s3://{bucket_name}/nightly/")
    assert result.returncode == 0, result.stderr
    (archive,) = (path / "nightly").iterdir()
    url = f"s3://{bucket_name}/nightly/{archive.name}"
    assert f"wrote {url}: 2 collections, 501 documents" in messages(result.stderr)
    return url, archive


def test_a_backup_goes_up_whole_under_its_name_and_comes_back(s3_store, bucket, stored, mongo_uri, client, db):
    url, archive = stored
    bucket_name, path = bucket
    assert archive.name.startswith(f"kelvane-backup-{db.name}-") and archive.name.endswith(".tar.gz")
    result = run("list", "--json", f"s3://{bucket_name}/nightly/", env=s3_store.env())
    assert result.returncode == 0, result.stderr
    listed = json.loads(result.stdout)
    assert [entry["file"] for entry in listed["archives"]] == [archive.name], listed
    assert listed["archives"][0]["bytes"] == archive.stat().st_size

    target = db.name + "_back"
    try:
        restored = run("restore", "--db", target, url, env=env_for(s3_store, mongo_uri))
        assert restored.returncode == 0, restored.stderr
        assert sorted(d["_id"] for d in client[target].users.find()) == list(range(500))
        # The prefix alone means its newest archive, as a directory does.
        again = run("restore", "--db", target + "2", f"s3://{bucket_name}/nightly/", env=env_for(s3_store, mongo_uri))
        assert again.returncode == 0, again.stderr
        assert client[target + "2"].groups.count_documents({}) == 1
    finally:
        client.drop_database(target)
        client.drop_database(target + "2")

    for command in (["verify"], ["inspect"], ["drill"]):
        checked = run(*command, url, env=env_for(s3_store, mongo_uri))
        assert checked.returncode == 0, (command, checked.stderr)
    verified = run("verify", "--json", url, env=env_for(s3_store, mongo_uri))
    assert json.loads(verified.stdout)["archive"] == url


def test_the_json_of_a_backup_names_its_s3_address(s3_store, bucket, mongo_uri, db):
    db.things.insert_one({"_id": 1})
    bucket_name, path = bucket
    result = backup(s3_store, mongo_uri, db, f"s3://{bucket_name}/", "--json")
    assert result.returncode == 0, result.stderr
    (archive,) = path.iterdir()
    report = json.loads(result.stdout)
    assert report["archive"] == f"s3://{bucket_name}/{archive.name}"


def test_a_second_backup_in_the_same_second_is_refused_and_the_first_kept(s3_store, bucket, stored, mongo_uri, db):
    """The name is to the second: objects under the names of the coming
    seconds stand for a first backup of the same second."""
    url, archive = stored
    bucket_name, path = bucket
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    taken = [path / "nightly" / name(db.name, now + datetime.timedelta(seconds=s)) for s in range(10)]
    for t in taken:
        if t != archive:
            shutil.copyfile(archive, t)
    result = backup(s3_store, mongo_uri, db, f"s3://{bucket_name}/nightly/")
    assert result.returncode == 1, result.stderr
    assert "already exists: a backup of the same database made it in the same second, and it is kept" in \
        last_line(result.stderr), result.stderr
    assert all(t.read_bytes() == archive.read_bytes() for t in taken)
    listed = json.loads(run("list", "--json", f"s3://{bucket_name}/nightly/", env=s3_store.env()).stdout)
    assert listed["partials"] == [], "no upload is left"


def test_list_and_prune_see_only_the_names_backup_gives(s3_store, bucket, stored, mongo_uri, db):
    url, archive = stored
    bucket_name, path = bucket
    nightly = path / "nightly"
    old = [name(db.name, NOW - datetime.timedelta(days=d)) for d in (40, 50)]
    for n in old:
        shutil.copyfile(archive, nightly / n)
    foreign = ["notes.txt", name(db.name, NOW - datetime.timedelta(days=60)) + ".bak",
               "old-" + name(db.name, NOW - datetime.timedelta(days=70))]
    for n in foreign:
        (nightly / n).write_bytes(b"not an archive")
    (nightly / "deeper").mkdir()
    shutil.copyfile(archive, nightly / "deeper" / old[0])
    shutil.copyfile(archive, path / name(db.name, NOW - datetime.timedelta(days=80)))

    listed = run("list", f"s3://{bucket_name}/nightly/", env=s3_store.env())
    assert listed.returncode == 0, listed.stderr
    for n in [archive.name, *old]:
        assert n in listed.stdout.decode()
    for n in foreign:
        assert n not in listed.stdout.decode()

    dry = run("prune", "--keep-last", "1", "--dry-run", f"s3://{bucket_name}/nightly/", env=s3_store.env())
    assert dry.returncode == 0, dry.stderr
    assert sorted(os.listdir(nightly)) == sorted([archive.name, *old, *foreign, "deeper"])

    pruned = run("prune", "--keep-last", "1", f"s3://{bucket_name}/nightly/", env=s3_store.env())
    assert pruned.returncode == 0, pruned.stderr
    assert sorted(os.listdir(nightly)) == sorted([archive.name, *foreign, "deeper"])
    assert (nightly / "deeper" / old[0]).exists() and len(os.listdir(path)) == 2


PART = 8 << 20


def test_prune_aborts_the_uploads_idle_longer_than_asked_and_no_other(s3_store, bucket, mongo_uri, db):
    """Two backups killed part way leave their uploads open, each listed as
    a .partial with its parts' bytes and the time its last part went up;
    --partial-older-than aborts the one idle that long, and not the one
    written to since."""
    # A collection is read whole before it goes into the archive: with
    # several, the first parts go up while the last are still being read.
    for number in range(4):
        db[f"big{number}"].insert_many([{"_id": i, "pad": os.urandom(3000).hex()} for i in range(3000)])
    bucket_name, path = bucket
    place = f"s3://{bucket_name}/nightly/"
    (path / "nightly").mkdir()

    def partials():
        listed = run("list", "--json", place, env=s3_store.env())
        assert listed.returncode == 0, listed.stderr
        return {entry["file"]: entry for entry in json.loads(listed.stdout)["partials"]}

    def killed_once_a_part_is_up():
        before = set(partials())
        proc = subprocess.Popen([KELVANECTL, "backup", "--threads", "1", "--out", place], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env={**os.environ, **env_for(s3_store, mongo_uri, db)})
        try:
            for _ in range(600):
                up = {f: e for f, e in partials().items() if f not in before and e["bytes"] > 0}
                if up:
                    return up
                assert proc.poll() is None, "the backup ended before a part of it was listed"
                time.sleep(0.1)
            raise AssertionError("no part of the backup was listed in a minute")
        finally:
            # No abort runs: what a backup killed by the system leaves.
            proc.kill()
            proc.wait()

    # Margins of seconds either side of the limit, for a loaded machine.
    older = killed_once_a_part_is_up()
    time.sleep(12)
    newer = killed_once_a_part_is_up()
    newer_killed = time.monotonic()
    listed = partials()
    assert set(listed) == set(older) | set(newer), listed
    for entry in listed.values():
        assert entry["file"].endswith(".tar.gz.partial")
        assert entry["bytes"] > 0 and entry["bytes"] % PART == 0, entry
    (older_file,) = older
    assert listed[older_file]["idle_seconds"] >= 12, listed

    def between_the_two():
        # Idle longer than the newer upload by 6 s and shorter than the older
        # one by 6 s however slowly the steps before ran (a sanitizer build).
        return f"{math.ceil(time.monotonic() - newer_killed) + 6}s"

    dry = run("prune", "--dry-run", "--keep-last", "1", "--partial-older-than", between_the_two(), place,
              env=s3_store.env())
    assert dry.returncode == 0, dry.stderr
    assert set(partials()) == set(listed)

    pruned = run("prune", "--keep-last", "1", "--partial-older-than", between_the_two(), place, env=s3_store.env())
    assert pruned.returncode == 0, pruned.stderr
    assert set(partials()) == set(newer), "only the upload idle the longer is aborted"
    # rclone keeps an upload's parts in a file of its own beside the objects.
    assert list((path / "nightly").glob("kelvane-backup-*")) == [], "no archive was made"


def test_an_object_with_one_byte_changed_is_refused_before_any_write(s3_store, stored, mongo_uri, client, db):
    url, archive = stored
    data = bytearray(archive.read_bytes())
    data[len(data) // 2] ^= 0x01
    archive.write_bytes(bytes(data))
    target = db.name + "_damaged"
    result = run("restore", "--db", target, url, env=env_for(s3_store, mongo_uri))
    assert result.returncode == 1
    assert last_line(result.stderr).startswith("error: "), result.stderr
    assert target not in client.list_database_names(), "nothing is written"
    assert run("verify", url, env=env_for(s3_store, mongo_uri)).returncode == 1


def test_an_object_replaced_between_the_passes_inserts_nothing(s3_store, bucket, mongo_uri, client, db):
    from archives import write_archive

    bucket_name, path = bucket
    checked = write_archive(path / "a.tar.gz", {"users": [{"_id": i, "from": "checked"} for i in range(5000)]})
    other = write_archive(path / "b.tmp", {"users": [{"_id": i, "from": "other"} for i in range(5000)]})
    target = db.name + "_replaced"
    client[target].placeholder.insert_one({"_id": 0})

    def replace():
        os.replace(other, checked)

    status, out, err = at_terminal(["restore", "--db", target, "--force", f"s3://{bucket_name}/a.tar.gz"],
                                   env_for(s3_store, mongo_uri), target.encode() + b"\n", before_typing=replace)
    try:
        assert status == 1, err
        assert "archive changed since it was checked" in err, err
        assert client[target].users.count_documents({}) == 0, "nothing of either object is inserted"
    finally:
        client.drop_database(target)


@pytest.mark.parametrize("settings, says", [
    ({"AWS_SECRET_ACCESS_KEY": "not-the-secret"}, "check the credentials from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"),
    ({"AWS_ACCESS_KEY_ID": ""}, "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"),
])
def test_wrong_credentials_are_refused_naming_where_they_came_from(s3_store, bucket, mongo_uri, db, settings, says):
    bucket_name, path = bucket
    for args in (["backup", "--out", f"s3://{bucket_name}/"], ["list", f"s3://{bucket_name}/"],
                 ["verify", f"s3://{bucket_name}/{name(db.name, NOW)}"]):
        result = run(*args, env=env_for(s3_store, mongo_uri, db, **settings))
        assert result.returncode == 1, (args, result.stderr)
        assert says in last_line(result.stderr), result.stderr
        assert b"not-the-secret" not in result.stderr + result.stdout
    assert list(path.iterdir()) == []


def test_a_missing_bucket_and_a_missing_key_are_named(s3_store, bucket, mongo_uri, db):
    bucket_name, path = bucket
    missing = backup(s3_store, mongo_uri, db, "s3://no-such-bucket-here/")
    assert missing.returncode == 1
    assert 'bucket "no-such-bucket-here" does not exist' in last_line(missing.stderr), missing.stderr
    listed = run("list", "s3://no-such-bucket-here/", env=s3_store.env())
    assert listed.returncode == 1
    assert 'bucket "no-such-bucket-here" does not exist' in last_line(listed.stderr), listed.stderr
    key = f"s3://{bucket_name}/{name(db.name, NOW)}"
    absent = run("verify", key, env=env_for(s3_store, mongo_uri))
    assert absent.returncode == 1
    assert f"{key}: no such object" in last_line(absent.stderr), absent.stderr
    empty = run("restore", "--db", db.name + "_x", f"s3://{bucket_name}/", env=env_for(s3_store, mongo_uri))
    assert empty.returncode == 1, empty.stderr


def test_a_store_stopped_part_way_leaves_no_object_and_fails(private_store, mongo_uri, db):
    """The store goes while the archive is going up: the backup says so
    naming the place, exits 1, and leaves no object (the abort cannot reach a
    stopped store, so the upload itself may stay: it is what a bucket's
    lifecycle rule for incomplete uploads removes)."""
    db.big.insert_many([{"_id": i, "pad": os.urandom(3000).hex()} for i in range(10000)])
    (private_store.root / "bucket").mkdir(parents=True)
    proc = subprocess.Popen([KELVANECTL, "backup", "--out", "s3://bucket/"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env={**os.environ, **env_for(private_store, mongo_uri, db)})
    time.sleep(1.5)
    assert proc.poll() is None, "the backup is still running when the store stops"
    os.kill(private_store.pid, signal.SIGKILL)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 1, err
    assert last_line(err).startswith("error: "), err
    assert "s3://bucket/" in last_line(err), err
    # rclone holds an open upload's parts in a hidden file of its own, no object.
    objects = [p for p in (private_store.root / "bucket").rglob("*")
               if p.is_file() and not p.name.startswith(".rclone_temp_multipart_")]
    assert objects == [], "no object is left"
