"""kelvanectl diff: two archives compared after both are checked, the exit
status as diff(1) gives it (0 the same data, 1 different, 2 no comparison),
the report in text and as one JSON document on every way out."""

import json

import pytest

from archives import write_archive
from conftest import run

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
OTHER_KEY = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"


def backup(mongo_uri, db, out, key=KEY):
    out.mkdir()
    result = run("backup", "--out", str(out), env={"MONGO_URI": mongo_uri, "MONGO_DB": db.name,
                                                   "KEY_ENCRYPTION_KEY": key})
    assert result.returncode == 0, result.stderr
    (archive,) = out.glob("*.tar.gz")
    return archive


def seed(db):
    db.users.insert_many([{"_id": i, "email": f"u{i}@example.com"} for i in range(20)])
    db.sessions.insert_many([{"user": i} for i in range(5)])
    db.apps.insert_one({"name": "console"})


@pytest.fixture
def two_nights(mongo_uri, db, tmp_path):
    """A backup, then a document added, an index added and a collection
    dropped, then another backup."""
    seed(db)
    first = backup(mongo_uri, db, tmp_path / "night1")
    db.users.insert_one({"_id": 20, "email": "new@example.com"})
    db.users.create_index("email", unique=True, name="email_1")
    db.sessions.drop()
    second = backup(mongo_uri, db, tmp_path / "night2")
    return first, second


def diff(*args):
    return run("diff", *(str(arg) for arg in args))


def table(report):
    """The rows of the report's table, each split into its cells."""
    lines = report.split("\n\n")[1].splitlines()
    assert lines[0].split() == ["CHANGE", "NAME", "KIND", "DOCUMENTS", "SIZE", "SHA-256"]
    return [line.split("  ") for line in lines[1:]]


def test_two_nights(kelvanectl, two_nights):
    first, second = two_nights
    result = diff(first, second)
    assert (result.returncode, result.stderr) == (1, b""), result.stderr
    report = result.stdout.decode()
    lines = report.splitlines()
    assert lines[0] == f"A             {first}, created " + lines[0].split(", created ")[1]
    assert lines[1].startswith(f"B             {second}, created ")
    assert f"Key           the same, " in report
    rows = [[cell.strip() for cell in row if cell.strip()] for row in table(report)]
    assert [row[:3] for row in rows] == [["removed", "sessions", "collection"], ["changed", "users", "collection"]]
    assert rows[0][3] == "5" and rows[1][3] == "20 -> 21"
    assert "\nindex email_1 on users: added, key {\"email\":1}\n" in report
    assert report.endswith("\n\nThe archives differ.\n")

    # Turned round, what was added is removed.
    back = diff(second, first)
    assert back.returncode == 1
    assert [row[0].strip() for row in table(back.stdout.decode())] == ["added", "changed"]
    assert "index email_1 on users: removed" in back.stdout.decode()


def test_two_nights_as_json(kelvanectl, two_nights):
    first, second = two_nights
    result = diff("--json", first, second)
    assert (result.returncode, result.stderr) == (1, b"")
    document = json.loads(result.stdout)
    assert list(document)[:3] == ["schema_version", "error", "same_data"]
    assert (document["schema_version"], document["error"], document["same_data"]) == (1, None, False)
    assert document["a"]["archive"] == str(first) and document["b"]["archive"] == str(second)
    assert document["a"]["manifest"]["collections"][1]["name"] == "sessions"
    assert document["key_fingerprint_changed"] is False
    changes = {c["name"]: (c["change"], c["a"] and c["a"]["documents"], c["b"] and c["b"]["documents"])
               for c in document["collections"]}
    assert changes == {"sessions": ("removed", 5, None), "users": ("changed", 20, 21)}
    (index,) = document["indexes"]
    assert (index["collection"], index["index"], index["field"], index["change"], index["a"]) == \
        ("users", "email_1", None, "added", None)
    assert index["b"]["key"] == {"email": 1} and index["b"]["unique"] is True
    assert document["options"] == []


def test_the_same_data_twice(kelvanectl, mongo_uri, db, tmp_path):
    seed(db)
    first = backup(mongo_uri, db, tmp_path / "night1")
    second = backup(mongo_uri, db, tmp_path / "night2")
    for pair in ((first, second), (first, first)):
        result = diff(*pair)
        assert (result.returncode, result.stderr) == (0, b""), result.stdout
        assert result.stdout.decode().endswith("\n\nThe archives hold the same data.\n")
        assert "CHANGE" not in result.stdout.decode()
    document = json.loads(diff("--json", first, second).stdout)
    assert (document["same_data"], document["collections"], document["indexes"]) == (True, [], [])


def test_another_key_is_a_difference(kelvanectl, mongo_uri, db, tmp_path):
    seed(db)
    first = backup(mongo_uri, db, tmp_path / "night1")
    second = backup(mongo_uri, db, tmp_path / "night2", key=OTHER_KEY)
    result = diff(first, second)
    assert result.returncode == 1
    assert "\nKey           A " in result.stdout.decode()
    assert json.loads(diff("--json", first, second).stdout)["key_fingerprint_changed"] is True


def damage(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))


def test_a_damaged_archive_is_an_error_naming_it(kelvanectl, tmp_path):
    good = write_archive(tmp_path / "good.tar.gz", {"users": [{"_id": i, "pad": "x" * 200} for i in range(200)]})
    bad = write_archive(tmp_path / "bad.tar.gz", {"users": [{"_id": i, "pad": "x" * 200} for i in range(200)]})
    damage(bad)
    for pair in ((good, bad), (bad, good)):
        result = diff(*pair)
        assert (result.returncode, result.stdout) == (2, b"")
        assert result.stderr.startswith(f"error: {bad}: ".encode()) and result.stderr.count(b"\n") == 1, result.stderr
        document = json.loads(diff("--json", *pair).stdout)
        assert document["error"] == result.stderr.decode()[len("error: "):-1]
        assert document["same_data"] is None and document["collections"] == []
        assert document["b" if pair[1] == bad else "a"]["manifest"] is None


@pytest.mark.parametrize("args, message", [
    (["a.tar.gz"], "accepts 2 arg(s), received 1: kelvanectl diff takes A B; run 'kelvanectl diff --help'"),
    (["a", "b", "c"], "accepts 2 arg(s), received 3: kelvanectl diff takes A B; run 'kelvanectl diff --help'"),
    (["a", "b", "--bogus"],
     'unknown flag "--bogus" for "kelvanectl diff": kelvanectl diff takes A B; run \'kelvanectl diff --help\''),
    (["-", "-"], "standard input can be only one of the two archives"),
    (["absent.tar.gz", "b"], "absent.tar.gz: open archive: absent.tar.gz: No such file or directory"),
])
def test_failures_exit_2(kelvanectl, tmp_path, args, message):
    result = run("diff", *args, cwd=tmp_path)
    assert (result.stdout, result.stderr, result.returncode) == (b"", f"error: {message}\n".encode(), 2)


def test_other_commands_keep_their_failure_status(kelvanectl, tmp_path):
    assert run("inspect", "absent.tar.gz", cwd=tmp_path).returncode == 1
    assert run("inspect", cwd=tmp_path).returncode == 1


# Views, options and index fields that FerretDB does not keep, in archives
# written as the format defines them.
VIEW = '{ "viewOn" : "users", "pipeline" : [ { "$match" : { "active" : true } } ] }'
OTHER_VIEW = '{ "viewOn" : "users", "pipeline" : [ { "$match" : { "active" : false } } ] }'
ID = '{ "v" : 2, "key" : { "_id" : 1 }, "name" : "_id_" }'
TTL = '{ "v" : 2, "key" : { "at" : 1 }, "name" : "at_1", "expireAfterSeconds" : %d }'


@pytest.mark.parametrize("a, b, lines, status", [
    ({"views": {"active": VIEW}}, {"views": {"active": VIEW}}, [], 0),
    ({"views": {"active": VIEW}}, {"views": {"active": OTHER_VIEW}},
     ['view active: pipeline changed from [{"$match":{"active":true}}] to [{"$match":{"active":false}}]'], 1),
    ({"options": {"users": '{ "capped" : true, "size" : 4096 }'}},
     {"options": {"users": '{ "capped" : true, "size" : 8192 }'}},
     ["collection users: size changed from 4096 to 8192"], 1),
    ({"indexes": {"users": f"[{ID},{TTL % 3600}]"}}, {"indexes": {"users": f"[{ID},{TTL % 7200}]"}},
     ["index at_1 on users: expireAfterSeconds changed from 3600 to 7200"], 1),
    # Another server may list the same index as another version.
    ({"indexes": {"users": f"[{ID}]"}}, {"indexes": {"users": f"[{ID.replace('2', '1', 1)}]"}}, [], 0),
])
def test_definitions(kelvanectl, tmp_path, a, b, lines, status):
    users = {"users": [{"_id": 1, "active": True}]}
    first = write_archive(tmp_path / "a.tar.gz", users, **a)
    second = write_archive(tmp_path / "b.tar.gz", users, **b)
    result = diff(first, second)
    assert (result.returncode, result.stderr) == (status, b"")
    report = result.stdout.decode()
    assert [line for line in report.splitlines() if line.startswith(("view ", "collection ", "index "))] == lines


def test_texts_from_the_archive_cannot_drive_the_terminal(kelvanectl, tmp_path):
    first = write_archive(tmp_path / "a.tar.gz", {"users": []})
    second = write_archive(tmp_path / "b.tar.gz", {"users": [], "evil\x1b[2J\nname": []}, database="x\x1b]0;t\x07")
    result = diff(first, second)
    assert result.returncode == 1
    assert b"\x1b" not in result.stdout and b"\x07" not in result.stdout
    assert "evil\\x1b[2J\\nname" in result.stdout.decode()


def test_an_s3_side_is_read_through_its_place(kelvanectl, s3_store, bucket, mongo_uri, db, tmp_path):
    seed(db)
    bucket_name, path = bucket
    made = run("backup", "--out", f"s3://{bucket_name}/nightly/",
               env={**s3_store.env(), "MONGO_URI": mongo_uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY})
    assert made.returncode == 0, made.stderr
    (stored,) = (path / "nightly").iterdir()
    local = tmp_path / stored.name
    local.write_bytes(stored.read_bytes())
    # The object by its name, and the prefix for its newest archive.
    for side in (f"s3://{bucket_name}/nightly/{stored.name}", f"s3://{bucket_name}/nightly/"):
        result = run("diff", side, str(local), env=s3_store.env())
        assert result.returncode == 0, result.stderr
        assert result.stdout.decode().endswith("\n\nThe archives hold the same data.\n")
    db.users.delete_one({"_id": 0})
    local.unlink()
    assert backup(mongo_uri, db, tmp_path / "later").exists()
    (later,) = (tmp_path / "later").glob("*.tar.gz")
    result = run("diff", f"s3://{bucket_name}/nightly/", str(later), env=s3_store.env())
    assert result.returncode == 1, result.stderr
