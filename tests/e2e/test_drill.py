"""drill as an operator meets it: a good archive rehearsed and its scratch
database gone, a restore the server refuses or an index it does not keep
reported with exit 1, an interrupt that still drops the scratch database,
and no other database ever touched."""

import json
import os
import re
import signal
import subprocess
import time

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from archives import fingerprint, write_archive
from conftest import KELVANECTL, run

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
FAILED = b"error: drill failed\n"


def seal(key, secret=b"a stored secret"):
    nonce = os.urandom(12)
    return (nonce + AESGCM(bytes.fromhex(key)).encrypt(nonce, secret, None)).hex()


def env_for(mongo_uri, key=KEY):
    env = {"MONGO_URI": mongo_uri}
    if key is not None:
        env["KEY_ENCRYPTION_KEY"] = key
    return env


def drill_databases(client, source):
    return [name for name in client.list_database_names() if name.startswith(f"{source}_drill_")]


@pytest.fixture
def into(client, db):
    """A scratch name of the test's own, dropped afterwards whatever the drill did."""
    name = db.name + "_scratch"
    yield name
    client.drop_database(name)


@pytest.fixture
def good_archive(mongo_uri, db, tmp_path):
    """An archive the tool wrote of a capped and a plain collection with
    indexes and a sealed secret."""
    db.create_collection("events", capped=True, size=4 * 1024 * 1024)
    db.events.insert_many([{"_id": 5000 - i, "seq": i, "pad": "e" * 40} for i in range(5000)])
    db.users.insert_many([{"_id": i, "email": f"u{i}@example.com", "score": i * 1.5} for i in range(5000)])
    db.users.create_index("email", unique=True)
    db.users.create_index([("score", -1), ("email", 1)], name="score_email")
    db.keys.insert_one({"name": "signing", "private_key_enc": seal(KEY)})
    out = tmp_path / "out"
    out.mkdir()
    result = run("backup", "--out", str(out), env={**env_for(mongo_uri), "MONGO_DB": db.name})
    assert result.returncode == 0, result.stderr
    [archive] = out.iterdir()
    return str(archive)


def test_a_good_archive_is_rehearsed_and_leaves_no_database(mongo_uri, client, db, good_archive):
    before = {name: client[db.name][name].count_documents({}) for name in ("events", "users", "keys")}
    result = run("drill", good_archive, env=env_for(mongo_uri))
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    [scratch] = re.findall(r"^Scratch       (\S+), dropped$", out, re.MULTILINE)
    assert re.fullmatch(re.escape(db.name) + r"_drill_\d{8}T\d{6}Z", scratch)
    assert re.search(r"^Restore       10001 documents in \d+\.\d\ds, \d+ documents per second$", out, re.MULTILINE)
    assert "Read back     3 of 3 collections as archived\n" in out
    assert "Indexes       as archived\nOptions       as archived\n" in out
    assert "Live probe    decrypted a value from keys\n" in out
    assert out.endswith("\nThis archive restored, and read back as archived.\n")
    assert b"Redis" not in result.stderr
    assert drill_databases(client, db.name) == []
    assert scratch not in client.list_database_names()
    # The source is as it was.
    assert {name: client[db.name][name].count_documents({}) for name in before} == before


def test_json_gives_the_same_findings_with_the_time_to_recover(mongo_uri, client, db, good_archive, into):
    result = run("drill", "--json", "--into", into, good_archive, env=env_for(mongo_uri))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["schema_version"] == 1
    assert report["database"] == into and report["kept"] is False
    assert report["passed"] is True and report["problems"] == []
    findings = report["findings"]
    assert findings["key"]["state"] == "match"
    assert findings["probe"]["state"] == "decrypted"
    restore = findings["restore"]
    assert restore["passed"] is True and restore["documents"] == 10001
    assert restore["seconds"] > 0 and restore["documents_per_second"] == pytest.approx(10001 / restore["seconds"])
    by_name = {c["name"]: c for c in findings["collections"]}
    manifest = {c["name"]: c for c in report["manifest"]["collections"]}
    for name in ("events", "users", "keys"):
        assert by_name[name]["compared"] == "bytes"
        assert by_name[name]["sha256"] == manifest[name]["sha256"]
        assert by_name[name]["bytes"] == manifest[name]["bytes"]
        assert by_name[name]["passed"] is True
    assert into not in client.list_database_names()


def test_keep_leaves_the_scratch_database_as_restored(mongo_uri, client, db, good_archive, into):
    result = run("drill", "--keep", "--into", into, good_archive, env=env_for(mongo_uri))
    assert result.returncode == 0, result.stderr
    assert f"Scratch       {into}, kept\n".encode() in result.stdout
    assert client[into].users.count_documents({}) == 5000
    assert client[into].events.options()["capped"] is True


def test_an_existing_database_is_refused_untouched(mongo_uri, client, db, good_archive):
    for name in (db.name, "admin"):
        result = run("drill", "--into", name, good_archive, env=env_for(mongo_uri))
        assert result.returncode == 1
        assert result.stdout == b""
        assert result.stderr.startswith(b"error: the scratch database exists already: "), result.stderr
    assert client[db.name].users.count_documents({}) == 5000


# What the server does not keep, and how the drill reports it.
REFUSALS = {
    # FerretDB implements no validators: the restore itself fails.
    "option the server refuses": (
        {"options": {"a": '{"validator": {"n": {"$exists": true}}}'}},
        rb"problem: the restore into \S+ failed: .*validator"),
    # FerretDB builds the index but drops "sparse" without a word.
    "index option the server drops": (
        {"indexes": {"a": '[{"v": 2, "key": {"_id": 1}, "name": "_id_"}, '
                          '{"v": 2, "key": {"n": 1}, "name": "n_1", "sparse": true}]'}},
        rb"problem: index n_1 of a came back without its sparse"),
    # A TTL index is refused; the restore warns and goes on.
    "index the server refuses": (
        {"indexes": {"a": '[{"v": 2, "key": {"_id": 1}, "name": "_id_"}, '
                          '{"v": 2, "key": {"n": 1}, "name": "n_1", "expireAfterSeconds": 60}]'}},
        rb"problem: index n_1 of a is missing"),
}


@pytest.mark.parametrize("members, problem", REFUSALS.values(), ids=REFUSALS.keys())
def test_what_the_server_does_not_keep_fails_the_drill_and_leaves_no_database(mongo_uri, client, tmp_path, members,
                                                                             problem):
    source = f"refused{os.getpid()}"
    archive = write_archive(tmp_path / "a.tar.gz", {"a": [{"_id": i, "n": i} for i in range(3)]}, database=source,
                            fingerprint=fingerprint(KEY), **members)
    result = run("drill", str(archive), env=env_for(mongo_uri))
    assert result.returncode == 1, result.stderr
    assert result.stderr.endswith(FAILED), result.stderr
    assert re.search(problem, result.stdout), result.stdout
    assert drill_databases(client, source) == []


def test_an_interrupted_drill_drops_the_scratch_database(mongo_uri, client, db, tmp_path, into):
    archive = write_archive(tmp_path / "big.tar.gz",
                            {"alpha": [{"_id": i, "pad": "x" * 800} for i in range(40000)]},
                            fingerprint=fingerprint(KEY))
    env = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY")}
    process = subprocess.Popen([KELVANECTL, "drill", "--into", into, str(archive)], env={**env, **env_for(mongo_uri)},
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Once the scratch database holds documents, the restore is under way.
    deadline = time.monotonic() + 60
    while client[into].alpha.estimated_document_count() == 0:
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, "the restore never started"
        time.sleep(0.02)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert process.returncode == 130, err
    assert err.endswith(b"error: interrupted\n"), err
    assert out == b""
    assert into not in client.list_database_names()


def test_allow_no_key_passes_an_archive_and_environment_that_name_none(mongo_uri, client, tmp_path):
    source = f"keyless{os.getpid()}"
    archive = str(write_archive(tmp_path / "a.tar.gz", {"a": [{"_id": 1}]}, database=source))
    refused = run("drill", archive, env=env_for(mongo_uri, key=None))
    assert refused.returncode == 1
    assert b"problem: neither the archive nor this environment names a key" in refused.stdout
    accepted = run("drill", "--allow-no-key", archive, env=env_for(mongo_uri, key=None))
    assert accepted.returncode == 0, accepted.stdout + accepted.stderr
    assert drill_databases(client, source) == []
