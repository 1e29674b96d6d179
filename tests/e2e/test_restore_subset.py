"""restore of a subset, and under new names: what reaches the database, what
is left as it was, and what is refused before anything is written."""

import json

import bson
import pytest
from bson.raw_bson import RawBSONDocument

from archives import fingerprint, write_archive
from conftest import run

KEY = "0123456789abcdef" * 4
APPS = [{"_id": i, "name": f"app{i}"} for i in range(1500)]
INDEXES = json.dumps([{"v": 2, "key": {"_id": 1}, "name": "_id_"}, {"v": 2, "key": {"name": 1}, "name": "name_1"}])


def restore(mongo_uri, database, archive, *flags, key=None, input=b""):
    env = {"MONGO_URI": mongo_uri}
    if key is not None:
        env["KEY_ENCRYPTION_KEY"] = key
    return run("restore", "--db", database, *flags, str(archive), env=env, input=input)


def raw_contents(database):
    """Every collection with its documents as raw bytes in natural order,
    and its index names: what "left as it is" is checked against."""
    raw = database.with_options(codec_options=database.codec_options.with_options(document_class=RawBSONDocument))
    return {name: ([d.raw for d in raw[name].find()], sorted(i["name"] for i in raw[name].list_indexes()))
            for name in sorted(raw.list_collection_names())}


@pytest.fixture
def nightly(tmp_path):
    """The control plane's archive of last night, with apps' index."""
    return write_archive(tmp_path / "a.tar.gz",
                         {"apps": APPS, "audit_log": [{"_id": i} for i in range(10)],
                          "audit_old": [{"_id": 1}], "users": [{"_id": 1, "email": "a@x"}]},
                         indexes={"apps": INDEXES})


def live(db):
    """A live database that has lost apps and changed everything else."""
    db.users.insert_many([{"_id": 1, "email": "a@x"}, {"_id": 2, "email": "new@x"}])
    db.audit_log.insert_one({"_id": 99})
    db.sessions.insert_one({"_id": "s"})


def test_one_collection_comes_back_into_a_live_database_without_force(mongo_uri, db, nightly):
    live(db)
    before = raw_contents(db)
    result = restore(mongo_uri, db.name, nightly, "--include", "apps")
    assert result.returncode == 0, result.stderr
    after = raw_contents(db)
    assert after.pop("apps") == ([bson.encode(d) for d in APPS], ["_id_", "name_1"])
    assert after == before, "the rest of the target is untouched, byte for byte"
    err = result.stderr.decode()
    assert f"note: audit_log, sessions, users of {db.name} are not written by this restore and are left as they are" in err
    assert result.stdout.decode().endswith(f"restored 1 collection into {db.name}\n")


def test_a_forced_subset_drops_and_reloads_only_the_selected_names(mongo_uri, db, nightly):
    live(db)
    refused = restore(mongo_uri, db.name, nightly, "--include", "audit_*,users")
    assert refused.returncode == 1
    assert refused.stderr.decode().splitlines()[-1] == (
        f"error: target database is not empty: {db.name} already holds audit_log (1), users (2) of the names this "
        f"restore writes; pass --force --confirm-db {db.name} to drop and reload those only, --rename them, or "
        "restore into another --db")
    sessions = raw_contents(db)["sessions"]
    result = restore(mongo_uri, db.name, nightly, "--include", "audit_*", "--include", "users", "--force",
                     "--confirm-db", db.name, "--json")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert [(row["name"], row["dropped"], row["state"]) for row in report["changed"]] == [
        ("audit_log", True, "completed"), ("audit_old", False, "completed"), ("users", True, "completed")]
    assert "apps" not in db.list_collection_names()
    assert raw_contents(db)["sessions"] == sessions
    assert sorted(d["_id"] for d in db.audit_log.find()) == list(range(10))
    assert list(db.users.find()) == [{"_id": 1, "email": "a@x"}]


def test_exclude_takes_all_but_the_named(mongo_uri, db, nightly):
    result = restore(mongo_uri, db.name, nightly, "--exclude", "audit_*")
    assert result.returncode == 0, result.stderr
    assert sorted(db.list_collection_names()) == ["apps", "users"]


def test_rename_restores_beside_the_live_collection(mongo_uri, db, nightly):
    db.apps.insert_one({"_id": "today"})
    result = restore(mongo_uri, db.name, nightly, "--include", "apps", "--rename", "apps=apps_restored", "--json")
    assert result.returncode == 0, result.stderr
    assert list(db.apps.find()) == [{"_id": "today"}]
    assert db.apps_restored.count_documents({}) == len(APPS)
    assert sorted(i["name"] for i in db.apps_restored.list_indexes()) == ["_id_", "name_1"]
    row, = json.loads(result.stdout)["changed"]
    assert (row["name"], row["archived_as"], row["archived_documents"]) == ("apps_restored", "apps", len(APPS))
    db.apps_restored.drop()
    text = restore(mongo_uri, db.name, nightly, "--include", "apps", "--rename", "apps=apps_restored")
    assert text.returncode == 0, text.stderr
    assert f"apps_restored (archived as apps)  {len(APPS)}" in text.stdout.decode()
    # The live apps was selected, under another name: the note must not call it unselected.
    assert f"note: apps of {db.name} are not written by this restore and are left as they are" in text.stderr.decode()


@pytest.mark.parametrize("flags, error", [
    (["--include", "ap"], 'error: the selection does not fit the archive: --include "ap" matches nothing in the '
                          'archive, which holds apps, audit_log, audit_old, users; did you mean "apps"?'),
    (["--include", "x*"], 'error: the selection does not fit the archive: --include "x*" matches nothing in the '
                          'archive, which holds apps, audit_log, audit_old, users'),
    (["--exclude", "*"], "error: the selection does not fit the archive: --include and --exclude leave nothing of "
                         "the archive to restore"),
    (["--include", "apps", "--rename", "users=u2"],
     'error: the selection does not fit the archive: --rename users=u2: "users" is not a selected collection or '
     'view'),
    (["--include", "apps", "--rename", "apps=system.apps"],
     'error: the selection does not fit the archive: --rename apps=system.apps: "system.apps" cannot be a '
     "collection's name"),
    (["--include", "apps,users", "--rename", "apps=users"],
     'error: the selection does not fit the archive: two restored collections would both be named "users"'),
    (["--rename", "apps"], 'error: --rename "apps" is not FROM=TO: name the archived collection and its new name'),
])
def test_a_selection_that_does_not_fit_is_refused_before_connecting(db, nightly, flags, error):
    # No server at this address: the refusal comes before any connection.
    result = restore("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=60000", db.name, nightly, *flags)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines()[-1] == error


def test_only_a_collection_that_can_hold_ciphertext_needs_the_key(mongo_uri, db, tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"apps": [{"_id": 1}], "secrets": [{"_id": 1}]},
                            fingerprint=fingerprint(KEY))
    needs = restore(mongo_uri, db.name, archive, "--include", "secrets")
    assert needs.returncode == 1
    assert "KEY_ENCRYPTION_KEY is not set" in needs.stderr.decode().splitlines()[-1]
    result = restore(mongo_uri, db.name, archive, "--include", "apps")
    assert result.returncode == 0, result.stderr
    assert "note: the selected collections hold no ciphertext" in result.stderr.decode()


@pytest.mark.parametrize("database", ["admin", "local", "config"])
def test_the_servers_own_databases_are_refused(tmp_path, database):
    archive = write_archive(tmp_path / "a.tar.gz", {"apps": [{"_id": 1}]})
    result = run("restore", str(archive), env={"MONGO_URI": f"mongodb://127.0.0.1:1/{database}"})
    assert result.returncode == 1
    line = result.stderr.decode().splitlines()[-1]
    assert line.startswith(f"error: the server's own databases are never a restore's target: {database} holds ")
    assert "authSource=" in line


def test_an_oversized_document_outside_the_selection_does_not_refuse_it(mongo_uri, db, tmp_path):
    # One byte over the 16 MiB the target's hello gives (FerretDB's too).
    large = {"_id": 2, "b": "x" * (16 * 1024 * 1024 + 1 - 22)}
    archive = write_archive(tmp_path / "a.tar.gz", {"apps": APPS, "big": [{"_id": 1}, large]}, compresslevel=1)
    refused = restore(mongo_uri, db.name, archive, "--include", "b*")
    assert refused.returncode == 1
    assert refused.stderr.decode().splitlines()[-1] == (
        "error: archive would not restore: document 2 of big is 16777217 bytes, and the target takes documents of "
        "at most 16777216 bytes (its maxBsonObjectSize)")
    assert db.list_collection_names() == []
    result = restore(mongo_uri, db.name, archive, "--include", "apps")
    assert result.returncode == 0, result.stderr
    assert db.list_collection_names() == ["apps"] and db.apps.count_documents({}) == len(APPS)
    drilled = run("drill", "--include", "apps", str(archive), env={"MONGO_URI": mongo_uri})
    assert drilled.returncode == 0, drilled.stdout + drilled.stderr
