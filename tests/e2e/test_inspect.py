"""kelvanectl inspect on archives that kelvanectl backup wrote, its report
compared byte for byte with one built from the manifest as Python reads it."""

import datetime
import json
import os
import tarfile

import pytest

from conftest import Untouched, run
from test_verify import seal

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
LONG_NAME = "a_collection_name_much_longer_than_the_header"


def human_bytes(n):
    if n < 1024:
        return f"{n} B"
    q, k = n // 1024, 0
    while q >= 1024 and k < 4:
        q, k = q // 1024, k + 1
    return f"{n / 1024 ** (k + 1):.1f} {'KMGTP'[k]}B"


def expected_report(manifest):
    created = datetime.datetime.fromisoformat(manifest["created_at"].replace("Z", "+00:00"))
    created = created.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    fingerprint = manifest["key_fingerprint"]
    lines = [
        f"Created       {created}",
        f"Database      {manifest['mongo_db']}",
        f"MongoDB       {manifest['mongo_server_version']}",
        f"Written by    kelvanectl {manifest['kelvane_version']} on {manifest['hostname']}",
        f"Format        version {manifest['format_version']}",
        f"Key           {fingerprint}" if fingerprint is not None else
        "Key           none recorded - this archive cannot be checked against any KEY_ENCRYPTION_KEY",
    ]
    if manifest["excluded"]:
        lines.append("Excluded      " + ", ".join(manifest["excluded"]))
    lines.append("Snapshot      none - the collections were read one after another")
    rows = manifest["collections"]
    lines += ["", f"{len(rows)} collections, {sum(r['documents'] for r in rows)} documents, "
                  f"{human_bytes(sum(r['bytes'] for r in rows))}", ""]
    table = [("COLLECTION", "DOCUMENTS", "SIZE")] + [(r["name"], str(r["documents"]), human_bytes(r["bytes"]))
                                                     for r in rows]
    first = max(len(row[0]) for row in table) + 2
    second = max(len(row[1]) for row in table) + 2
    lines += [row[0].ljust(first) + row[1].ljust(second) + row[2] for row in table]
    return ("\n".join(lines) + "\n").encode()


def read_manifest(archive):
    with tarfile.open(archive, "r:gz") as tar:
        return json.loads(tar.extractfile("manifest.json").read())


@pytest.fixture
def tmpdir_env(tmp_path):
    """A TMPDIR of the test's own, into which no run writes anything."""
    temp = Untouched(tmp_path / "tmp")
    yield {"TMPDIR": str(temp.path)}
    temp.check()


def backup(mongo_uri, db, out, *flags, key=KEY):
    env = {"MONGO_URI": mongo_uri, "MONGO_DB": db.name}
    if key:
        env["KEY_ENCRYPTION_KEY"] = key
    result = run("backup", "--out", str(out), *flags, env=env)
    assert result.returncode == 0, result.stderr
    (archive,) = out.glob("*.tar.gz")
    return archive


def seed_small(db):
    db.keys.insert_many([{"owner": f"o{i}", "private_key_enc": seal(KEY)} for i in range(12)])
    db.users.insert_many([{"_id": i, "bio": "x" * 1000} for i in range(1500)])
    db.audit.insert_one({"event": "left out"})


@pytest.mark.parametrize("what, seed, flags, key, check", [
    ("key and no exclusions", seed_small, [], KEY,
     lambda m: m["key_fingerprint"] is not None and m["excluded"] == []),
    ("no key, with exclusions", seed_small, ["--allow-no-key", "--exclude", "audit, spaced", "--exclude", "x"], "",
     lambda m: m["key_fingerprint"] is None and m["excluded"] == ["audit", " spaced", "x"]),
    ("no collections", lambda db: None, ["--allow-empty"], KEY, lambda m: m["collections"] == []),
    ("a long collection name", lambda db: db[LONG_NAME].insert_one({"a": 1}), [], KEY,
     lambda m: [r["name"] for r in m["collections"]] == [LONG_NAME]),
])
def test_prints_the_manifest_report(kelvanectl, mongo_uri, db, tmp_path, tmpdir_env, what, seed, flags, key, check):
    seed(db)
    archive = backup(mongo_uri, db, tmp_path, *flags, key=key)
    manifest = read_manifest(archive)
    assert check(manifest), what

    result = run("inspect", str(archive), env=tmpdir_env)
    assert (result.stdout, result.stderr, result.returncode) == (expected_report(manifest), b"", 0)


def test_report_shapes(kelvanectl, mongo_uri, db, tmp_path, tmpdir_env):
    """The details the expected report above could share a mistake with."""
    seed_small(db)
    archive = backup(mongo_uri, db, tmp_path, "--exclude", "audit")
    report = run("inspect", str(archive), env=tmpdir_env).stdout.decode()
    assert ("\nExcluded      audit\nSnapshot      none - the collections were read one after another\n\n"
            "2 collections, 1512 documents, ") in report
    assert "\nCOLLECTION  DOCUMENTS  SIZE\nkeys        12         " in report


def damage(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]


@pytest.mark.parametrize("spoil", [
    damage,
    lambda data: data[: len(data) // 2],
    lambda data: b"not an archive at all\n",
    lambda data: b"",
])
def test_refuses_a_damaged_archive(kelvanectl, mongo_uri, db, tmp_path, tmpdir_env, spoil):
    seed_small(db)
    good = backup(mongo_uri, db, tmp_path)
    bad = tmp_path / "bad.tar.gz"
    bad.write_bytes(spoil(good.read_bytes()))

    result = run("inspect", str(bad), env=tmpdir_env)
    assert (result.stdout, result.returncode) == (b"", 1)
    assert result.stderr.startswith(b"error: ") and result.stderr.count(b"\n") == 1, result.stderr


def test_reads_standard_input_in_one_pass(kelvanectl, mongo_uri, db, tmp_path, tmpdir_env):
    seed_small(db)
    archive = backup(mongo_uri, db, tmp_path)
    from_file = run("inspect", str(archive), env=tmpdir_env)
    from_pipe = run("inspect", "-", env=tmpdir_env, input=archive.read_bytes())
    assert (from_pipe.stdout, from_pipe.stderr, from_pipe.returncode) == (from_file.stdout, b"", 0)

    bad = tmp_path / "bad.tar.gz"
    bad.write_bytes(damage(archive.read_bytes()))
    damaged = run("inspect", "-", env=tmpdir_env, input=bad.read_bytes())
    assert (damaged.stdout, damaged.returncode) == (b"", 1)
    assert damaged.stderr.startswith(b"error: ")
    assert damaged.stderr == run("inspect", str(bad), env=tmpdir_env).stderr, "the same verdict as from the file"


def test_needs_no_database_or_key(kelvanectl, mongo_uri, db, tmp_path, tmpdir_env):
    seed_small(db)
    archive = backup(mongo_uri, db, tmp_path)
    env = dict(tmpdir_env, MONGO_URI="mongodb://127.0.0.1:9/", KEY_ENCRYPTION_KEY="not a key")
    with_env = run("inspect", str(archive), env=env)
    without = run("inspect", str(archive), env=tmpdir_env)
    assert with_env.returncode == without.returncode == 0
    assert with_env.stdout == without.stdout


def test_missing_archive(kelvanectl, tmp_path, tmpdir_env):
    result = run("inspect", str(tmp_path / "absent.tar.gz"), env=tmpdir_env)
    assert (result.stdout, result.returncode) == (b"", 1)
    assert result.stderr.startswith(b"error: ") and b"absent.tar.gz" in result.stderr
