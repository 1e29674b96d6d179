"""backup --json and restore --json as a scheduler reads them: one document
for every run, a failed one too, with what the text says and more; with
--out - the document is the only thing on standard error, so it never mixes
with the archive."""

import json

from archives import fingerprint, write_archive
from conftest import run
from test_backup import KEY, archive_members
from test_restore import REFUSED, messages


def document_of(text):
    document = json.loads(text)
    assert next(iter(document)) == "schema_version"
    assert document["schema_version"] == 1
    return document


def test_a_backup_reports_its_archive_in_one_document(kelvanectl, mongo_uri, db, tmp_path):
    db.keys.insert_many([{"n": i} for i in range(3)])
    db.users.insert_one({"name": "root"})
    env = {"MONGO_URI": mongo_uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY}
    result = run("backup", "--json", "--out", str(tmp_path), "--exclude", "users", env=env)
    assert (result.returncode, messages(result.stderr)) == (0, "")
    document = document_of(result.stdout)
    [archive] = tmp_path.iterdir()
    manifest = json.loads(dict(archive_members(archive.read_bytes()))["manifest.json"])
    assert {k: document[k] for k in ("ok", "error", "archive", "streamed", "size", "database", "collections",
                                     "views", "documents", "bytes", "snapshot_time", "warnings")} == {
        "ok": True, "error": None, "archive": str(archive), "streamed": False, "size": archive.stat().st_size,
        "database": db.name, "collections": 1, "views": 0, "documents": 3,
        "bytes": manifest["collections"][0]["bytes"], "snapshot_time": None, "warnings": []}
    assert document["duration_seconds"] >= 0
    assert document["manifest"]["collections"] == manifest["collections"]
    assert document["manifest"]["excluded"] == ["users"]


def test_a_streamed_backup_puts_its_document_alone_on_standard_error(kelvanectl, mongo_uri, db):
    db.keys.insert_one({"n": 1})
    env = {"MONGO_URI": mongo_uri, "MONGO_DB": db.name}
    result = run("backup", "--json", "--out", "-", "--allow-no-key", "--exclude", "ghost", env=env)
    assert result.returncode == 0
    document = document_of(messages(result.stderr))
    assert (document["ok"], document["archive"], document["streamed"], document["size"]) == (
        True, None, True, len(result.stdout))
    assert document["warnings"] == [
        f'--exclude "ghost" matches no collection in {db.name}',
        "no key recorded; nothing in this archive proves its ciphertext can ever be read"]
    assert [name for name, _ in archive_members(result.stdout)][-1] == "manifest.json"

    failed = run("backup", "--json", "--out", "-", env=env)
    assert (failed.returncode, failed.stdout) == (1, b"")
    document = document_of(messages(failed.stderr))
    assert (document["ok"], document["error"], document["manifest"], document["database"]) == (
        False, "KEY_ENCRYPTION_KEY is not set: pass --allow-no-key only if this deployment stores no encrypted data",
        None, db.name)


def test_a_failed_backup_to_a_directory_reports_no_archive(kelvanectl, mongo_uri, db, tmp_path):
    db.keys.insert_one({"n": 1})
    missing = tmp_path / "missing"
    result = run("backup", "--json", "--out", str(missing), env={"MONGO_URI": mongo_uri, "MONGO_DB": db.name,
                                                                   "KEY_ENCRYPTION_KEY": KEY})
    assert result.returncode == 1
    document = document_of(result.stdout)
    assert (document["ok"], document["archive"], document["size"], document["collections"]) == (False, None, None, 0)
    assert document["error"] == f'output directory "{missing}" does not exist'
    assert messages(result.stderr) == f"error: {document['error']}\n"


def test_a_restore_reports_its_rows_and_after_a_failure_what_it_changed(kelvanectl, mongo_uri, client, db, tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"a": [{"_id": 1}, {"_id": 2}], "b": [{"_id": 1}]},
                            fingerprint=fingerprint(KEY))
    target = db.name
    env = {"MONGO_URI": mongo_uri, "KEY_ENCRYPTION_KEY": KEY}
    result = run("restore", "--json", "--quiet", "--db", target, str(archive), env=env)
    assert (result.returncode, messages(result.stderr)) == (0, "")
    document = document_of(result.stdout)
    assert {k: document[k] for k in ("ok", "error", "archive", "database", "collections", "views", "documents")} == {
        "ok": True, "error": None, "archive": str(archive), "database": target, "collections": 2, "views": 0,
        "documents": 3}
    assert [(r["name"], r["state"], r["dropped"], r["documents"], r["archived_documents"]) for r in
            document["changed"]] == [("a", "completed", False, 2, 2), ("b", "completed", False, 1, 1)]
    assert document["warnings"][-1].startswith("Redis")

    b = [{"_id": i} for i in range(2500)]
    b[1499] = REFUSED
    broken = write_archive(tmp_path / "b.tar.gz", {"a": [{"_id": 1}], "b": b}, fingerprint=fingerprint(KEY))
    failed = run("restore", "--json", "--force", "--confirm-db", target, "--db", target, str(broken), env=env)
    assert failed.returncode == 1
    document = document_of(failed.stdout)
    assert document["ok"] is False and document["error"].startswith("insert into b: ")
    assert [(r["name"], r["state"], r["dropped"], r["documents"], r["archived_documents"]) for r in
            document["changed"]] == [("a", "completed", True, 1, 1), ("b", "partial", True, 1499, 2500)]
    # The document tells how far it got; standard error keeps only the error line.
    assert messages(failed.stderr).splitlines()[-1] == f"error: {document['error']}"
    assert "stopped after" not in messages(failed.stderr)
