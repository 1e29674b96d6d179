"""restore --dry-run: the restore's own checks and refusals, then the plan
read off the live target, and nothing written anywhere."""

import json

import bson
import pytest
from bson.raw_bson import RawBSONDocument

from archives import fingerprint, write_archive
from conftest import run

# The database the archives are of: a name no other test uses, so that a
# database named after it is one a run of this file made, whatever runs beside.
SOURCE_DB = "dry_run_source"
KEY = "0123456789abcdef" * 4
APPS = [{"_id": i, "name": f"app{i}"} for i in range(1500)]
AUDIT = [{"_id": i, "event": "login"} for i in range(10)]
USERS = [{"_id": 1, "email": "a@x"}, {"_id": 3, "email": "c@x"}]
INDEXES = json.dumps([{"v": 2, "key": {"_id": 1}, "name": "_id_"}, {"v": 2, "key": {"name": 1}, "name": "name_1"}])


def restore(mongo_uri, database, archive, *flags, key=None):
    env = {"MONGO_URI": mongo_uri}
    if key is not None:
        env["KEY_ENCRYPTION_KEY"] = key
    return run("restore", "--db", database, *flags, str(archive), env=env, input=b"")


def dry_run(mongo_uri, database, archive, *flags, key=None):
    return restore(mongo_uri, database, archive, "--dry-run", *flags, key=key)


def size(documents):
    """The SIZE column: bytes below 1 KiB, then KiB to one decimal."""
    n = sum(len(bson.encode(d)) for d in documents)
    return f"{n} B" if n < 1024 else f"{n / 1024:.1f} KB"


def server_state(client, database):
    """The databases the server lists that the run could have made (the
    target, or a scratch one named after it or after the archive's database;
    other tests make and drop theirs meanwhile), and of the target every
    collection's listing, index specifications and documents as raw bytes in
    natural order: what "nothing written" is checked against."""
    raw = client[database].with_options(
        codec_options=client.codec_options.with_options(document_class=RawBSONDocument))
    collections = {}
    for entry in raw.list_collections():
        name = entry["name"]
        collections[name] = (bson.encode(entry), [bson.encode(i) for i in raw[name].list_indexes()],
                             [d.raw for d in raw[name].find(hint=[("$natural", 1)])])
    ours = sorted(name for name in client.list_database_names() if name.startswith((database, SOURCE_DB)))
    return ours, collections


@pytest.fixture
def nightly(tmp_path):
    return write_archive(tmp_path / "a.tar.gz", {"apps": APPS, "audit_log": AUDIT, "users": USERS},
                         indexes={"apps": INDEXES}, database=SOURCE_DB)


def live(db):
    """Since last night: apps dropped, audit_log as it was, users changed
    (one edited, one added, one deleted), and a collection of its own."""
    db.audit_log.insert_many(AUDIT)
    db.users.insert_many([{"_id": 1, "email": "edited@x"}, {"_id": 2, "email": "new@x"}])
    db.sessions.insert_one({"_id": "s"})


def test_the_plan_names_changed_and_identical_collections_and_what_would_be_lost(client, mongo_uri, db, nightly):
    live(db)
    before = server_state(client, db.name)
    result = dry_run(mongo_uri, db.name, nightly, "--force", "--confirm-db", db.name, "--json")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert (report["schema_version"], report["dry_run"], report["ok"], report["force"]) == (1, True, True, True)
    rows = {row["name"]: row for row in report["plan"]}
    assert list(rows) == ["apps", "audit_log", "users"]
    assert rows["apps"]["action"] == "create" and rows["apps"]["target"] is None
    assert rows["apps"]["archived"] == {"documents": 1500, "bytes": len(b"".join(map(bson.encode, APPS))),
                                        "indexes": 2}
    assert rows["audit_log"]["action"] == "drop_and_reload"
    assert rows["audit_log"]["target"] == {"view": False, "documents": 10,
                                           "bytes": len(b"".join(map(bson.encode, AUDIT))), "content": "identical",
                                           "documents_changed": 0, "documents_lost": 0}
    users = rows["users"]["target"]
    assert (users["documents"], users["content"], users["documents_changed"], users["documents_lost"]) == (
        2, "differs", 1, 1)
    assert report["untouched"] == [{"name": "sessions", "view": False}]
    assert (report["documents_changed"], report["documents_lost"]) == (1, 1)
    assert server_state(client, db.name) == before

    text = dry_run(mongo_uri, db.name, nightly, "--force", "--confirm-db", db.name)
    assert text.returncode == 0, text.stderr
    lines = [" ".join(line.split()) for line in text.stdout.decode().splitlines()]
    assert lines[:5] == [
        "NAME ACTION DOCUMENTS SIZE INDEXES IN TARGET CONTENT CHANGED LOST",
        f"apps create 1500 {size(APPS)} 2 - - - -",
        f"audit_log drop and reload 10 {size(AUDIT)} 0 10 identical 0 0",
        f"users drop and reload 2 {size(USERS)} 0 2 differs 1 1",
        "sessions untouched - - - - - - -",
    ]
    verdict, losses = lines[-2:]
    assert verdict.startswith("dry run, nothing written: the restore would go ahead; it would create 1, drop and "
                              f'reload 2, leave 1 untouched in "{db.name}" on 127.0.0.1:')
    assert losses == ("of what the target holds, it would lose 1 document that the archive does not hold, and put 1 "
                      "document changed since back as archived")
    assert server_state(client, db.name) == before


def test_the_same_documents_in_another_order_are_no_loss(mongo_uri, db, nightly):
    db.audit_log.insert_many(list(reversed(AUDIT)))
    result = dry_run(mongo_uri, db.name, nightly, "--include", "audit_log", "--json")
    assert result.returncode == 1
    row, = json.loads(result.stdout)["plan"]
    assert (row["action"], row["target"]["content"], row["target"]["documents_lost"]) == (
        "refused", "reordered", 0)


def test_a_rename_plans_the_new_name_beside_the_live_one(client, mongo_uri, db, nightly):
    db.apps.insert_one({"_id": "today"})
    before = server_state(client, db.name)
    result = dry_run(mongo_uri, db.name, nightly, "--include", "apps", "--rename", "apps=apps_restored", "--json")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    row, = report["plan"]
    assert (row["name"], row["archived_as"], row["action"], row["target"]) == (
        "apps_restored", "apps", "create", None)
    assert report["untouched"] == [{"name": "apps", "view": False}]
    assert server_state(client, db.name) == before


def test_a_dry_run_into_a_database_that_is_not_there_creates_none(client, mongo_uri, db, nightly):
    before = server_state(client, db.name)
    result = dry_run(mongo_uri, db.name, nightly, "--include", "users")
    assert result.returncode == 0, result.stderr
    assert "users  create" in result.stdout.decode()
    assert server_state(client, db.name) == before == ([], {})


@pytest.mark.parametrize("flags, key, archived_key, plan", [
    # A target that holds archived names, without --force: the plan, then the refusal.
    ([], None, None, True),
    # A key the archive's ciphertext needs and nobody set.
    (["--include", "users,secrets", "--force", "--confirm-db", "{db}"], None, KEY, True),
    (["--force", "--confirm-db", "{db}"], "ab" * 32, KEY, True),
    # Refused before connecting: no plan to print.
    (["--force"], None, None, False),
    (["--force", "--confirm-db", "other"], None, None, False),
])
def test_a_refusal_is_the_real_restores_and_writes_nothing(client, mongo_uri, db, tmp_path, flags, key,
                                                           archived_key, plan):
    archive = write_archive(tmp_path / "a.tar.gz", {"users": USERS, "secrets": [{"_id": 1}]}, database=SOURCE_DB,
                            fingerprint=fingerprint(archived_key) if archived_key else None)
    live(db)
    flags = [flag.format(db=db.name) for flag in flags]
    before = server_state(client, db.name)
    dry = dry_run(mongo_uri, db.name, archive, *flags, key=key)
    assert server_state(client, db.name) == before
    real = restore(mongo_uri, db.name, archive, *flags, key=key)
    assert real.returncode == dry.returncode == 1
    assert dry.stderr.decode().splitlines()[-1] == real.stderr.decode().splitlines()[-1]
    assert server_state(client, db.name) == before, "the real restore refused too"
    assert dry.stdout.decode().startswith("NAME ") == plan


def test_the_servers_own_databases_are_refused_as_by_the_restore(tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"apps": [{"_id": 1}]}, database=SOURCE_DB)
    result = run("restore", "--dry-run", str(archive), env={"MONGO_URI": "mongodb://127.0.0.1:1/admin"})
    assert result.returncode == 1
    assert result.stderr.decode().splitlines()[-1].startswith(
        "error: the server's own databases are never a restore's target: admin holds ")
