"""restore from end to end: what reaches the database, what is refused, and
what the operator reads."""

import datetime
import glob
import hashlib
import io
import json
import os
import re
import select
import subprocess
import tarfile
import threading
import uuid

import bson
import pymongo
import pytest
from bson import json_util
from bson.raw_bson import RawBSONDocument

from archives import fingerprint, write_archive
from conftest import KELVANECTL, Untouched, run

KEY = "0123456789abcdef" * 4
OTHER_KEY = "fedcba9876543210" * 4
REDIS = "warning: Redis is not restored. Sessions are the only state it holds, so everyone signs in again.\n"
NO_FINGERPRINT = ("warning: this archive carries no key fingerprint, so nothing here proves your "
                  "KEY_ENCRYPTION_KEY opens its ciphertext\n")


# The client library's own log lines (FerretDB has no endSessions, which the
# library reports when the client disconnects); MongoDB gives none.
LIBRARY_LOG = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d+: .*\n?", re.MULTILINE)


def messages(stderr):
    """What the program itself wrote on standard error."""
    return LIBRARY_LOG.sub(b"", stderr).decode()


@pytest.fixture
def tmpdir_env(tmp_path):
    """A temporary directory of the run's own, into which a restore from a
    file writes nothing at all."""
    scratch = Untouched(tmp_path / "tmp")
    yield scratch.path
    scratch.check()


def restore(mongo_uri, database, archive, *flags, key=None, tmp=None, input=b""):
    env = {"MONGO_URI": mongo_uri}
    if key is not None:
        env["KEY_ENCRYPTION_KEY"] = key
    if tmp is not None:
        env["TMPDIR"] = str(tmp)
    return run("restore", "--db", database, *flags, str(archive), env=env, input=input)


def contents(database):
    """Every collection with its documents as raw bytes, in _id order."""
    raw = database.with_options(codec_options=database.codec_options.with_options(document_class=RawBSONDocument))
    return {name: [d.raw for d in raw[name].find().sort("_id", 1)] for name in sorted(raw.list_collection_names())}


def indexes(collection):
    return [{k: v for k, v in spec.items() if k not in ("v", "ns")} for spec in collection.list_indexes()]


# ---------------------------------------------------------------- round trip

def seed_every_type(db):
    """One document per BSON type the server stores, plus a few shapes."""
    candidates = [
        ("double", 3.25), ("negative zero", -0.0), ("string", "héllo \u2028 wörld"), ("empty string", ""),
        ("document", {"z": 1, "a": {"deep": [1, {"x": None}]}}), ("array", [1, "two", {"four": 4}]),
        ("nested array", [[3.0], []]),
        ("binary", bson.Binary(b"\x00\x01\xff", 0)), ("uuid", bson.Binary(uuid.UUID(int=7).bytes, 4)),
        ("object id", bson.ObjectId("64b000000000000000000001")), ("true", True), ("false", False),
        ("date", datetime.datetime(2026, 1, 2, 3, 4, 5, 678000)), ("null", None),
        ("regex", bson.Regex("^a.*z$", "im")), ("int32", 2**31 - 1), ("int64", bson.Int64(2**62)),
        ("timestamp", bson.Timestamp(1700000000, 7)), ("decimal128", bson.Decimal128("1.000000000000000000001")),
        ("min key", bson.MinKey()), ("max key", bson.MaxKey()), ("code", bson.Code("function () { return 1 }")),
        ("code with scope", bson.Code("function () { return x }", {"x": 1})),
    ]
    stored = []
    for i, (kind, value) in enumerate(candidates):
        try:
            db.types.insert_one({"_id": i, "kind": kind, "value": value, "after": "last field"})
            stored.append(kind)
        except pymongo.errors.PyMongoError:  # a type this server does not store
            pass
    # The types every server stores must be among them, so the test cannot thin out unseen.
    assert {"double", "string", "document", "array", "binary", "object id", "true", "date", "null", "regex",
            "int32", "int64", "timestamp"} <= set(stored)
    return stored


def index_if_supported(collection, keys, **options):
    """Index kinds some servers lack (FerretDB: partial, TTL) are left out there."""
    try:
        collection.create_index(keys, **options)
    except pymongo.errors.OperationFailure as e:
        if e.code != 238:  # NotImplemented
            raise


def seed(db):
    seed_every_type(db)
    db.users.insert_many([{"_id": i, "email": f"u{i}@x", "age": i % 7, "org": {"id": i % 3}, "zz": i}
                          for i in range(2100)])
    db.users.create_index([("email", 1)], unique=True, name="email_unique")
    db.users.create_index([("age", -1), ("email", 1)], name="age_email")
    index_if_supported(db.users, "org.id", sparse=True)
    index_if_supported(db.users, "zz", partialFilterExpression={"age": {"$gt": 3}}, name="zz_partial")
    db.sessions.insert_many([{"_id": bson.ObjectId(), "at": datetime.datetime(2026, 1, 1)} for _ in range(3)])
    db.sessions.create_index([("at", -1)], name="at_desc")
    index_if_supported(db.sessions, "at", expireAfterSeconds=3600, name="at_ttl")
    db.create_collection("Empty")
    db.create_collection("recent", capped=True, size=8192, max=50)
    db.recent.insert_many([{"_id": i, "line": f"event {i}"} for i in range(40)])


def listed(database):
    """listCollections as the server gives it, less what identifies one
    particular collection rather than describing it."""
    return {c["name"]: {"type": c.get("type"), "options": c["options"],
                        "info": {k: v for k, v in c.get("info", {}).items() if k != "uuid"}}
            for c in database.list_collections()}


def test_a_backed_up_database_comes_back_byte_for_byte(mongo_uri, client, db, tmp_path, tmpdir_env):
    seed(db)
    made = run("backup", "--db", db.name, "--out", str(tmp_path), env={"MONGO_URI": mongo_uri, "KEY_ENCRYPTION_KEY": KEY})
    assert made.returncode == 0, made.stderr
    [archive] = glob.glob(str(tmp_path / "kelvane-backup-*.tar.gz"))

    target = client[db.name + "_copy"]
    try:
        result = restore(mongo_uri, target.name, archive, key=KEY, tmp=tmpdir_env)
        assert result.returncode == 0, result.stderr
        assert listed(target) == listed(db)
        assert listed(target)["recent"]["options"] == {"capped": True, "size": 8192, "max": 50}
        assert contents(target) == contents(db)
        for name in listed(db):
            assert indexes(target[name]) == indexes(db[name]), name
        rows = {"Empty": 0, "recent": 40, "sessions": 3, "types": db.types.count_documents({}), "users": 2100}
        index_counts = {name: len(indexes(db[name])) - 1 for name in rows}
        width = max(len("COLLECTION"), *map(len, rows)) + 2
        expected = f"{'COLLECTION':<{width}}DOCUMENTS  INDEXES\n"
        for name in ("Empty", "recent", "sessions", "types", "users"):
            expected += f"{name:<{width}}{rows[name]:<11}{index_counts[name]}\n"
        expected += f"\nrestored 5 collections into {target.name}\n"
        assert result.stdout.decode() == expected
        assert messages(result.stderr) == REDIS
        assert os.listdir(tmpdir_env) == []
    finally:
        client.drop_database(target.name)


def test_restores_from_a_pipe(mongo_uri, client, db, tmp_path):
    """restic dump ... | kelvanectl restore --db control -: standard input is
    copied once, compressed, to a file with no name, and read from there."""
    seed(db)
    made = run("backup", "--db", db.name, "--out", str(tmp_path), env={"MONGO_URI": mongo_uri, "KEY_ENCRYPTION_KEY": KEY})
    assert made.returncode == 0, made.stderr
    [archive] = glob.glob(str(tmp_path / "kelvane-backup-*.tar.gz"))
    temp = Untouched(tmp_path / "spool")
    target = client[db.name + "_piped"]
    try:
        with open(archive, "rb") as source:
            piped = subprocess.Popen(["cat"], stdin=source, stdout=subprocess.PIPE)
            result = subprocess.run([KELVANECTL, "restore", "--db", target.name, "-"], stdin=piped.stdout,
                                    capture_output=True, timeout=120,
                                    env={**os.environ, "MONGO_URI": mongo_uri, "KEY_ENCRYPTION_KEY": KEY,
                                         "TMPDIR": str(temp.path)})
            piped.stdout.close()
            assert piped.wait() == 0
        assert result.returncode == 0, result.stderr
        assert contents(target) == contents(db)
        assert result.stdout.decode().endswith(f"\nrestored 5 collections into {target.name}\n")
        temp.check()
    finally:
        client.drop_database(target.name)

    damaged = restore(mongo_uri, target.name, "-", input=b"not an archive")
    assert damaged.returncode == 1
    assert messages(damaged.stderr) == "error: archive is not gzip: it does not begin with gzip's signature (1f 8b)\n"
    assert target.name not in client.list_database_names()


def test_restores_from_a_named_pipe(mongo_uri, client, db, tmp_path):
    """A FIFO or a process substitution names a file that cannot be read
    twice either; it is copied like standard input."""
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": i, "n": "x" * 50} for i in range(2500)]})
    fifo = tmp_path / "archive.fifo"
    os.mkfifo(fifo)
    data = archive.read_bytes()

    def feed():
        with open(fifo, "wb") as f:
            f.write(data)
    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    result = restore(mongo_uri, db.name, fifo)
    feeder.join(timeout=10)
    assert result.returncode == 0, result.stderr
    assert db.users.count_documents({}) == 2500


def test_every_archived_collection_exists_afterwards_empty_or_not(mongo_uri, db, tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"empty": [], "full": [{"_id": 1}], "also_empty": []})
    result = restore(mongo_uri, db.name, archive)
    assert result.returncode == 0, result.stderr
    assert sorted(db.list_collection_names()) == ["also_empty", "empty", "full"]

    db.empty.insert_one({"_id": "stale"})
    result = restore(mongo_uri, db.name, archive, "--force", "--confirm-db", db.name)
    assert result.returncode == 0, result.stderr
    assert contents(db) == {"also_empty": [], "empty": [], "full": [bson.encode({"_id": 1})]}


def test_a_collection_is_created_with_its_archived_options(mongo_uri, db, tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"recent": [{"_id": i} for i in range(3)], "plain": []},
                            options={"recent": '{ "capped" : true, "size" : 4096, "max" : 2 }'})
    result = restore(mongo_uri, db.name, archive)
    assert result.returncode == 0, result.stderr
    options = {c["name"]: c["options"] for c in db.list_collections()}
    assert options == {"recent": {"capped": True, "size": 4096, "max": 2}, "plain": {}}


@pytest.mark.parametrize("options, refused", [
    ('{ "validator" : { "email" : { "$exists" : true } }, "validationLevel" : "strict" }', "validator"),
    ('{ "collation" : { "locale" : "fr" } }', "collation"),
], ids=["validator", "collation"])
def test_an_option_the_target_refuses_fails_the_restore_naming_it(mongo_uri, client, db, tmp_path, options, refused):
    """FerretDB has neither validators nor collations, so it refuses them as
    an older MongoDB would refuse an option it does not know."""
    probe = client[db.name + "_probe"]
    try:
        probe.command("create", "c", **json_util.loads(options))
        pytest.skip("this server keeps the option")
    except pymongo.errors.OperationFailure:
        pass
    finally:
        client.drop_database(probe.name)
    archive = write_archive(tmp_path / "a.tar.gz", {"accounts": [{"_id": 1}], "later": [{"_id": 2}]},
                            options={"accounts": options})
    result = restore(mongo_uri, db.name, archive)
    assert result.returncode == 1
    assert result.stdout == b""
    error = messages(result.stderr).splitlines()[-1]
    assert error.startswith(f"error: the target refused an option: {refused} of accounts: "), error
    assert db.list_collection_names() == []


# The server makes c and then keeps it without the option (FerretDB drops
# storageEngine; an older MongoDB would refuse another option the same way),
# or makes c and refuses its first batch (a key no server stores): the
# collection the restore made is dropped again, so that the target holds
# what the report lists.
@pytest.mark.parametrize("options, documents, error", [
    ('{ "storageEngine" : { "wiredTiger" : { "configString" : "log=(enabled=false)" } } }', [{"_id": 1}],
     "error: the target refused an option: storageEngine of c: created without it"),
    ('{ "capped" : true, "size" : 1048576 }', [{"_id": 1, "$where": 1}], "error: insert into c: "),
], ids=["option left out", "first batch refused"])
def test_a_collection_made_and_then_refused_is_dropped_again(mongo_uri, client, db, tmp_path, options, documents,
                                                             error):
    probe = client[db.name + "_probe"]
    try:
        probe.command("create", "c", **json_util.loads(options))
        kept = probe.c.options()
    finally:
        client.drop_database(probe.name)
    if "storageEngine" in options and "storageEngine" in kept:
        pytest.skip("this server keeps the option")
    archive = write_archive(tmp_path / "a.tar.gz", {"aaa": [{"_id": i} for i in range(3000)], "c": documents},
                            options={"c": options})
    result = restore(mongo_uri, db.name, archive, "--json")
    assert result.returncode == 1
    assert messages(result.stderr).splitlines()[-1].startswith(error), result.stderr
    assert db.list_collection_names() == ["aaa"]
    report = json.loads(result.stdout)
    assert [(row["name"], row["state"]) for row in report["changed"]] == [("aaa", "completed")]


def test_an_index_that_is_not_built_leaves_its_collection_partial(mongo_uri, db, tmp_path):
    """A non-unique index the target refuses is a warning, and the restore
    succeeds, but the collection is not complete: the table leaves it out,
    the closing line and --json name it, and the index."""
    specs = json.dumps([{"v": 2, "key": {"_id": 1}, "name": "_id_"}, {"v": 2, "key": {"a": 1}, "name": "a_1"},
                        {"v": 2, "key": {"b": "no such type"}, "name": "b_odd"}])
    archive = write_archive(tmp_path / "a.tar.gz", {"apps": [{"_id": 1}], "users": [{"_id": 1, "a": 1, "b": 2}]},
                            indexes={"users": specs})
    result = restore(mongo_uri, db.name, archive)
    assert result.returncode == 0, result.stderr
    assert "warning: index b_odd on users was not created: " in messages(result.stderr)
    assert result.stdout.decode() == ("COLLECTION  DOCUMENTS  INDEXES\n"
                                      "apps        1          0\n"
                                      f"\nrestored 1 of 2 collections into {db.name}; users has 1 of its 1 documents"
                                      " and not all of its indexes (b_odd not built)\n")
    db.client.drop_database(db.name)
    result = restore(mongo_uri, db.name, archive, "--json")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["collections"] == 1
    assert [(row["name"], row["state"], row["indexes"], row["indexes_not_built"]) for row in report["changed"]] == [
        ("apps", "completed", 0, []), ("users", "partial", 1, ["b_odd"])]


def test_a_view_is_recreated_after_the_collections_or_the_refusal_named(mongo_uri, db, tmp_path):
    """FerretDB has no views: this server refuses to create one, which ends
    the restore after every collection, naming the view and the option."""
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": 1, "active": True}]},
                            views={"active_users": '{ "viewOn" : "users", "pipeline" : [ { "$match" : '
                                                   '{ "active" : true } } ] }'})
    result = restore(mongo_uri, db.name, archive)
    if result.returncode == 0:
        assert list(db.active_users.find()) == [{"_id": 1, "active": True}]
        assert result.stdout.decode().endswith(f"restored 1 collection and 1 view into {db.name}\n")
        return
    assert messages(result.stderr).splitlines()[-1].startswith(
        "error: the target refused an option: viewOn of active_users: ")
    assert list(db.users.find()) == [{"_id": 1, "active": True}]


@pytest.mark.parametrize("parallel", ["1", "4"])
def test_each_document_is_loaded_once_whatever_the_workers(mongo_uri, db, tmp_path, parallel):
    users = [{"_id": i, "email": f"u{i}@x"} for i in range(4321)]
    archive = write_archive(tmp_path / "a.tar.gz", {"apps": [{"_id": 1}], "users": users},
                            indexes={"users": json.dumps([{"v": 2, "key": {"_id": 1}, "name": "_id_"},
                                                          {"v": 2, "key": {"email": 1}, "name": "email_1",
                                                           "unique": True}])})
    result = restore(mongo_uri, db.name, archive, "--parallel", parallel)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == ("COLLECTION  DOCUMENTS  INDEXES\n"
                                      "apps        1          0\n"
                                      "users       4321       1\n"
                                      f"\nrestored 2 collections into {db.name}\n")
    assert contents(db) == {"apps": [bson.encode({"_id": 1})], "users": [bson.encode(u) for u in users]}
    assert [spec["name"] for spec in db.users.list_indexes()] == ["_id_", "email_1"]


@pytest.mark.parametrize("parallel", ["1", "4"])
def test_the_first_failed_batch_ends_the_restore_whatever_the_workers(mongo_uri, db, tmp_path, parallel):
    # The second batch of b holds an _id twice; the server takes the rest of it.
    b = [{"_id": i} for i in range(3500)]
    b[1300] = {"_id": 1200}
    archive = write_archive(tmp_path / "a.tar.gz", {"a": [{"_id": i} for i in range(2500)], "b": b, "c": [{"_id": 1}]})
    result = restore(mongo_uri, db.name, archive, "--parallel", parallel, "--parallel-collections", "1")
    assert result.returncode == 1
    assert result.stdout == b""
    error = messages(result.stderr).splitlines()[-1]
    assert error.startswith("error: insert into b: ") and "duplicate key" in error, error
    assert db.a.count_documents({}) == 2500
    # In order, everything before the duplicate (FerretDB goes on to the end
    # of its own chunk of the insert); unordered, the rest of the batch too.
    # Either way the report gives the count the server holds.
    stored = db.b.count_documents({})
    assert stored >= (1300 if parallel == "1" else 1999), stored
    assert f"; b has {stored} of its 3500 documents" in messages(result.stderr), result.stderr
    assert "c" not in db.list_collection_names()


# ------------------------------------------------------------------ order

def natural(collection):
    """The documents as raw bytes, in the order find() gives with no sort."""
    raw = collection.with_options(codec_options=collection.codec_options.with_options(document_class=RawBSONDocument))
    return [d.raw for d in raw.find()]


CAPPED = '{ "capped" : true, "size" : 4194304 }'


@pytest.mark.parametrize("flags, capped_only", [
    ([], False),
    (["--parallel-collections", "1"], False),
    (["--parallel", "4"], True),
], ids=["default", "one collection at a time", "--parallel 4"])
def test_collections_come_back_in_their_archived_natural_order(mongo_uri, db, tmp_path, flags, capped_only):
    # _ids out of order, so that neither an _id index nor a sort can put them
    # back, and five batches' worth, so that several inserts are in play; the
    # two collections load at the same time by default.
    documents = [{"_id": (i * 7919) % 5000, "n": i, "pad": "x" * (i % 50)} for i in range(5000)]
    archive = write_archive(tmp_path / "a.tar.gz", {"events": documents, "log": documents},
                            options={"log": CAPPED})
    result = restore(mongo_uri, db.name, archive, *flags)
    assert result.returncode == 0, result.stderr
    archived = [bson.encode(d) for d in documents]
    assert natural(db.log) == archived, "capped"
    if not capped_only:
        assert natural(db.events) == archived, "plain"
    else:
        assert sorted(natural(db.events)) == sorted(archived), "every document once, in any order"


# --------------------------------------------------- failures part way

# A key the server refuses to store, though the document is well-formed.
REFUSED = {"_id": "refused", "$where": 1}


@pytest.mark.parametrize("force, report", [
    (False, "stopped after restoring 1 of 2 collections into {db}"),
    (True, "stopped after restoring 1 of 2 collections into {db}; b was dropped and not restored"),
], ids=["empty target", "--force over an older b"])
def test_a_collection_refused_at_its_first_batch_is_not_left_behind(mongo_uri, db, tmp_path, force, report):
    if force:
        db.b.insert_one({"_id": "old"})
    archive = write_archive(tmp_path / "a.tar.gz", {"a": [{"_id": 1}], "b": [REFUSED, {"_id": 2}]})
    flags = ["--force", "--confirm-db", db.name] if force else []
    result = restore(mongo_uri, db.name, archive, *flags)
    assert result.returncode == 1
    assert result.stdout == b""
    lines = messages(result.stderr).splitlines()
    assert lines[-4:-1] == ["COLLECTION  DOCUMENTS  INDEXES", "a           1          0", report.format(db=db.name)]
    assert lines[-1].startswith("error: insert into b: "), lines[-1]
    assert db.list_collection_names() == ["a"]


def test_a_failure_part_way_reports_every_collection_it_changed(mongo_uri, db, tmp_path):
    for name in ("a", "b", "c"):
        db[name].insert_one({"_id": "old"})
    b = [{"_id": i} for i in range(2500)]
    b[1499] = REFUSED
    archive = write_archive(tmp_path / "a.tar.gz", {"a": [{"_id": 1}], "b": b, "c": [{"_id": 1}]})
    result = restore(mongo_uri, db.name, archive, "--force", "--confirm-db", db.name, "--parallel-collections", "1")
    assert result.returncode == 1
    lines = messages(result.stderr).splitlines()
    # One stream of ordered inserts: the server took every document before
    # the one it refused, and the count says so exactly.
    assert lines[-4:-1] == [
        "COLLECTION  DOCUMENTS  INDEXES",
        "a           1          0",
        f"stopped after restoring 1 of 3 collections into {db.name}; a was dropped, then restored; "
        "b was dropped and has 1499 of its 2500 documents",
    ]
    assert lines[-1].startswith("error: insert into b: "), lines[-1]
    assert (db.a.count_documents({}), db.b.count_documents({}), db.c.count_documents({})) == (1, 1499, 1)
    assert db.c.find_one() == {"_id": "old"}, "c was not reached, so it is untouched"


def test_collections_loaded_at_once_are_each_reported_as_the_failure_left_them(mongo_uri, db, tmp_path):
    names = ["a", "b", "c", "d", "e"]
    for name in names:
        db[name].insert_one({"_id": "old"})
    documents = {name: [{"_id": i} for i in range(2500)] for name in names}
    documents["b"][1499] = REFUSED
    archive = write_archive(tmp_path / "a.tar.gz", documents)
    result = restore(mongo_uri, db.name, archive, "--force", "--confirm-db", db.name)
    assert result.returncode == 1
    lines = messages(result.stderr).splitlines()
    assert lines[-1].startswith("error: insert into b: "), lines[-1]
    report = lines[-2]
    assert report.startswith("stopped after restoring "), report
    table = lines[lines.index("COLLECTION  DOCUMENTS  INDEXES") + 1:-2]
    completed = {row.split()[0]: int(row.split()[1]) for row in table}
    # Whatever the timing: a came before the failure, and every line of the
    # report is what the target holds.
    assert "a" in completed and "b" not in completed
    assert report.startswith(f"stopped after restoring {len(completed)} of 5 collections into {db.name}")
    present = db.list_collection_names()
    for name in names:
        stored = db[name].count_documents({}) if name in present else None
        if name in completed:
            assert stored == completed[name] == 2500, name
            assert f"; {name} was dropped, then restored" in report, name
        elif stored is None:
            assert f"; {name} was dropped and not restored" in report, name
        elif db[name].find_one() == {"_id": "old"}:
            assert f"; {name} " not in report, name
        else:
            assert f"; {name} was dropped and has {stored} of its 2500 documents" in report, (name, report)


def test_a_create_refused_while_earlier_collections_load_lets_them_end(mongo_uri, client, db, tmp_path):
    """Collections are made on the loading threads while those before them
    load: c's create fails while a and b are still loading. They load to
    their end; c, and d after it, are left as they were: d's older copy is
    not dropped and c gets no collection made by an insert."""
    probe = client[db.name + "_probe"]
    try:
        probe.command("create", "c", collation={"locale": "fr"})
        pytest.skip("this server keeps collations")
    except pymongo.errors.OperationFailure:
        pass
    finally:
        client.drop_database(probe.name)
    db.d.insert_one({"_id": "old"})
    names = ["a", "b", "c", "d"]
    documents = {name: [{"_id": i} for i in range(5000)] for name in names}
    archive = write_archive(tmp_path / "a.tar.gz", documents, options={"c": '{ "collation" : { "locale" : "fr" } }'})
    result = restore(mongo_uri, db.name, archive, "--force", "--confirm-db", db.name)
    assert result.returncode == 1
    lines = messages(result.stderr).splitlines()
    assert lines[-1].startswith("error: the target refused an option: collation of c: "), lines[-1]
    assert lines[-5:-2] == ["COLLECTION  DOCUMENTS  INDEXES", "a           5000       0", "b           5000       0"]
    assert lines[-2] == f"stopped after restoring 2 of 4 collections into {db.name}"
    assert db.a.count_documents({}) == db.b.count_documents({}) == 5000
    assert sorted(db.list_collection_names()) == ["a", "b", "d"]
    assert list(db.d.find()) == [{"_id": "old"}]


def test_a_document_whose_bytes_the_server_would_rewrite_is_not_sent(mongo_uri, db, tmp_path):
    # Its end byte comes before its declared end: the client would send a
    # document of its own making, holding only a generated _id.
    archive = write_archive(tmp_path / "a.tar.gz", {"a": b"\x07\x00\x00\x00\x00\x00\x00"})
    result = restore(mongo_uri, db.name, archive)
    assert result.returncode == 1
    assert messages(result.stderr).splitlines()[-1].startswith("error: "), result.stderr
    assert db.list_collection_names() == []


# ------------------------------------------------------------------ refusals

def test_a_target_with_collections_is_refused_and_left_untouched(mongo_uri, db, tmp_path, tmpdir_env):
    db.users.insert_many([{"_id": i} for i in range(3)])
    db.apps.insert_many([{"_id": i} for i in range(12)])
    db.create_collection("empty")
    before = contents(db)
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": 99}]})

    result = restore(mongo_uri, db.name, archive, tmp=tmpdir_env)
    assert result.returncode == 1
    assert result.stdout == b""
    assert messages(result.stderr) == (
        NO_FINGERPRINT + f"error: target database is not empty: {db.name} holds apps (12), empty (0), users (3); "
        f"pass --force --confirm-db {db.name} to drop and reload the collections the archive carries, or restore "
        "into another --db\n")
    assert contents(db) == before
    assert os.listdir(tmpdir_env) == []


@pytest.mark.parametrize("key, flags, error", [
    # Passing a mismatch over does not help without a key, so the error names what does.
    (None, ["--ignore-key-mismatch"],
     "KEY_ENCRYPTION_KEY is not set: the archive records a key fingerprint, so a key is required: set "
     "KEY_ENCRYPTION_KEY, or KEY_ENCRYPTION_KEY_FILE to a file holding it, to the key the archive was made with"),
    ("abc", ["--ignore-key-mismatch"],
     "KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): it has 3 of the 64 digits"),
    (OTHER_KEY, [], f"KEY_ENCRYPTION_KEY does not match the archive: archive fingerprint {fingerprint(KEY)}, "
                    f"your key fingerprints as {fingerprint(OTHER_KEY)}; set the key the archive was made with, or "
                    "pass --ignore-key-mismatch to restore anyway, though this archive holds no ciphertext"),
], ids=["no key", "malformed key", "wrong key"])
def test_a_key_that_cannot_open_the_archive_is_refused(mongo_uri, db, tmp_path, key, flags, error):
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": 1}]}, fingerprint=fingerprint(KEY))
    result = restore(mongo_uri, db.name, archive, *flags, key=key)
    assert result.returncode == 1
    assert messages(result.stderr) == f"error: {error}\n"
    assert db.list_collection_names() == []


def test_a_wrong_key_accepted_on_purpose_warns_and_restores(mongo_uri, db, tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": 1}], "secrets": [], "keys": []},
                            fingerprint=fingerprint(KEY), server_version="1.0.0", excluded=["audit", "cache"])
    result = restore(mongo_uri, db.name, archive, "--ignore-key-mismatch", key=OTHER_KEY)
    assert result.returncode == 0, result.stderr
    version = db.client.admin.command("buildInfo")["version"]
    assert messages(result.stderr) == (
        "warning: proceeding past a key mismatch: ciphertext in keys, secrets will be permanently unreadable\n"
        f"warning: this archive excluded audit, cache; {db.name} will not have those collections after the "
        "restore\n"
        + REDIS +
        f"warning: this archive came from MongoDB 1.0.0 and you are restoring onto {version}\n")
    assert db.users.find_one() == {"_id": 1}


# ------------------------------------------- refused before anything is written

MANY = [{"_id": i, "n": "x" * 20} for i in range(3000)]
MANY_BYTES = b"".join(bson.encode(d) for d in MANY)


def code_with_scope(corrupt):
    """{_id: 1, c: Code("x", {s: "y"})} with one of its bytes changed: the
    code's own zero byte, or the length of the scope's text."""
    data = bytearray(bson.encode({"_id": 1, "c": bson.Code("x", {"s": "y"})}))
    code = data.index(b"x\x00")
    if corrupt == "code":
        data[code + 1] = ord("z")
    else:
        data[code + 2 + 4 + 1 + 2] = 9
    return bytes(data)


def nested(levels):
    """{a: {a: ... {}}}, `levels` documents in all, 7 bytes a level."""
    document = b"\x05\x00\x00\x00\x00"
    for _ in range(levels - 1):
        body = b"\x03a\x00" + document + b"\x00"
        document = (len(body) + 4).to_bytes(4, "little") + body
    return document


def raw_id(type_byte, value):
    """{_id: value}, `value` the raw bytes of an element of the given type."""
    body = bytes([type_byte]) + b"_id\x00" + value + b"\x00"
    return (len(body) + 4).to_bytes(4, "little") + body


DEEP = nested(1145)

# Each archive is one a restore would once have refused half way, or loaded
# into something else, and the message all three commands give for it.
WOULD_NOT_RESTORE = [
    ("a name both a collection and a view",
     dict(collections={"a": [{"_id": 1}, {"_id": 2}, {"_id": 3}]}, views={"a": "{}"}),
     'manifest names an unusable collection: "a" is listed both as a collection and as a view'),
    ("broken framing after good documents",
     dict(collections={"a": [{"_id": 1}], "b": MANY_BYTES + b"\x09\x00\x00"}, counts={"b": 3000}),
     f"archive would not restore: collections/b.bson: document 3001 at byte {len(MANY_BYTES)}: "
     "truncated BSON: 3 trailing bytes"),
    ("an end byte before the declared end", dict(collections={"a": b"\x07\x00\x00\x00\x00\x00\x00"}, counts={"a": 1}),
     "archive would not restore: collections/a.bson: document 1 at byte 0: corrupt BSON at byte 6 of a document of 7 bytes"),
    ("a count the member does not hold",
     dict(collections={"a": [{"_id": i} for i in range(10)]}, counts={"a": 999}),
     "archive would not restore: collections/a.bson holds 10 documents, manifest says 999"),
    ("options that do not parse for the second collection",
     dict(collections={"a": MANY, "b": [{"_id": 1}]}, options={"b": '{ "capped" : tru'}),
     "archive would not restore: options/b.json: ..."),
    ("options for a name the manifest does not list",
     dict(collections={"a": [{"_id": 1}]}, views={"v": '{"viewOn": "a", "pipeline": []}'},
          options={"a": "{}", "ghost": "{}"}),
     None),
    ("a view without its definition", dict(collections={"a": [{"_id": 1}]}, views={"lost": None}),
     "archive would not restore: view lost has no definition in the archive (options/lost.json)"),
    ("a view whose viewOn is no name", dict(collections={"a": [{"_id": 1}]}, views={"v": '{"viewOn": 7}'}),
     "archive would not restore: options/v.json: the definition of view v has no viewOn naming what it reads"),
    ("a collection made a view by its options",
     dict(collections={"a": [{"_id": 1}]}, options={"a": '{"viewOn": "b", "pipeline": []}'}),
     'archive would not restore: options/a.json: a is a collection, and "viewOn" is for views'),
    ("a server collection", dict(collections={"system.js": [{"_id": "f"}]}),
     'manifest names an unusable collection: "system.js" is the server\'s own'),
    # A server refuses these only once the collections before them are in.
    ("an _id that is an array", dict(collections={"a": MANY, "b": [{"_id": [1, 2]}]}),
     "archive would not restore: collections/b.bson: document 1 at byte 0: its _id is an array, which a server "
     "refuses as an _id"),
    ("an _id that is a regular expression", dict(collections={"a": MANY, "b": [{"_id": bson.Regex("^a")}]}),
     "archive would not restore: collections/b.bson: document 1 at byte 0: its _id is a regular expression, which a "
     "server refuses as an _id"),
    ("an _id that is undefined", dict(collections={"a": MANY, "b": raw_id(0x06, b"")}, counts={"b": 1}),
     "archive would not restore: collections/b.bson: document 1 at byte 0: its _id is undefined, which a server "
     "refuses as an _id"),
    ("code without its zero byte", dict(collections={"a": MANY, "b": code_with_scope("code")}, counts={"b": 1}),
     "archive would not restore: collections/b.bson: document 1 at byte 0: corrupt code-with-scope at byte 13 of a "
     "document of 41 bytes"),
    ("a corrupt scope", dict(collections={"a": MANY, "b": code_with_scope("scope")}, counts={"b": 1}),
     "archive would not restore: collections/b.bson: document 1 at byte 0: corrupt BSON at byte 33 of a document of "
     "41 bytes"),
    ("a document nested too deep", dict(collections={"a": MANY, "b": DEEP}, counts={"b": 1}),
     "archive would not restore: collections/b.bson: document 1 at byte 0: BSON nested 1145 levels deep at byte "
     f"1397 of a document of {len(DEEP)} bytes, deeper than the 200 levels a server stores"),
    ("a collation that is a string", dict(collections={"a": MANY, "b": [{"_id": 1}]}, options={"b": '{"collation": "en"}'}),
     'archive would not restore: options/b.json: "collation" is a string, where create takes a document'),
    ("capped as a word", dict(collections={"a": MANY, "b": [{"_id": 1}]}, options={"b": '{"capped": "yes", "size": 4096}'}),
     'archive would not restore: options/b.json: "capped" is a string, where create takes a boolean or a number'),
    ("a negative size", dict(collections={"a": MANY, "b": [{"_id": 1}]}, options={"b": '{"capped": true, "size": -5}'}),
     'archive would not restore: options/b.json: "size" is -5, where create takes a size of 0 or more'),
    ("an option given twice",
     dict(collections={"a": MANY, "b": [{"_id": 1}]}, options={"b": '{"capped": true, "size": 4096, "capped": false}'}),
     'archive would not restore: options/b.json: "capped" appears more than once'),
] + [
    (f"the option {key}", dict(collections={"a": [{"_id": 1}]}, options={"a": json.dumps({key: value})}),
     f'archive would not restore: options/a.json: "{key}" is not an option a collection or a view is created with')
    for key, value in (("$db", "evil"), ("lsid", {"id": 1}), ("writeConcern", {"w": 0}), ("create", "other"),
                       ("$readPreference", {"mode": "secondary"}))
]


def last_line(stderr):
    return messages(stderr).rstrip("\n").rsplit("\n", 1)[-1]


@pytest.mark.parametrize("spec, message", [(s, m) for _, s, m in WOULD_NOT_RESTORE], ids=[w for w, _, _ in WOULD_NOT_RESTORE])
def test_an_archive_that_would_not_restore_is_refused_before_anything_is_written(mongo_uri, db, tmp_path, spec, message):
    spec = dict(spec)
    collections = spec.pop("collections")
    ghost = message is None
    if ghost:
        # write_archive writes options members for listed names only.
        spec["options"] = {k: v for k, v in spec["options"].items() if k != "ghost"}
    archive = write_archive(tmp_path / "a.tar.gz", collections, **spec)
    if ghost:
        archive = add_member(archive, "options/ghost.json", b"{}")
        message = "archive would not restore: options/ghost.json is for ghost, which the manifest does not list"
    db.keep.insert_one({"_id": "kept"})
    for name in collections:
        db[name].insert_one({"_id": "old"})
    before = contents(db)

    result = restore(mongo_uri, db.name, archive, "--force", "--confirm-db", db.name)
    assert (result.returncode, result.stdout) == (1, b"")
    said = last_line(result.stderr)
    if message.endswith("..."):
        assert said.startswith("error: " + message[:-3]), said
    else:
        assert said == "error: " + message
    assert contents(db) == before, "the target database is unchanged"

    # The refusal needs no server at all, and inspect and verify give it too:
    # "This archive will restore." is never said of it.
    unreachable = restore(UNREACHABLE, db.name, archive)
    assert last_line(unreachable.stderr) == said
    for command in ("inspect", "verify"):
        checked = run(command, str(archive), env={})
        assert checked.returncode == 1 and b"will restore" not in checked.stdout, checked.stdout
        assert last_line(checked.stderr) == said, command


def test_a_document_larger_than_the_target_takes_is_refused_before_anything_is_written(mongo_uri, db, tmp_path):
    # FerretDB stores such a document and MongoDB refuses it; both say
    # 16 MiB in their hello, and the restore goes by that.
    large = {"_id": 2, "b": "x" * (16 * 1024 * 1024 + 1 - 22)}
    assert len(bson.encode(large)) == 16 * 1024 * 1024 + 1
    archive = write_archive(tmp_path / "a.tar.gz", {"aaa": MANY, "big": [{"_id": 1}, large]}, compresslevel=1)
    result = restore(mongo_uri, db.name, archive)
    assert (result.returncode, result.stdout) == (1, b"")
    assert last_line(result.stderr) == (
        "error: archive would not restore: document 2 of big is 16777217 bytes, and the target takes documents of "
        "at most 16777216 bytes (its maxBsonObjectSize)")
    assert db.list_collection_names() == []


def add_member(archive, name, data):
    """The archive again, with one more member before its manifest."""
    with tarfile.open(archive, "r:gz") as tar:
        members = [(m, tar.extractfile(m).read()) for m in tar.getmembers()]
    with tarfile.open(archive, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
        for member, content in members:
            tar.addfile(member, io.BytesIO(content))
    return archive


@pytest.mark.parametrize("command", ["restore", "inspect", "verify"])
def test_a_stream_that_is_no_archive_is_refused_at_its_first_bytes(mongo_uri, db, tmp_path, command):
    """cat /dev/zero | kelvanectl restore - ends at once, having kept next to
    nothing of the stream."""
    temp = Untouched(tmp_path / "tmp")
    with open("/dev/zero", "rb") as zeros:
        result = subprocess.run([KELVANECTL, command, *(["--db", db.name] if command == "restore" else []), "-"],
                                stdin=zeros, capture_output=True, timeout=60,
                                env={**os.environ, "MONGO_URI": mongo_uri, "TMPDIR": str(temp.path)})
    assert result.returncode == 1
    assert last_line(result.stderr).startswith("error: archive is not gzip: "), result.stderr
    temp.check()
    assert db.name not in db.client.list_database_names()


def test_an_archive_rewritten_between_the_passes_inserts_nothing_of_the_other_file(mongo_uri, db, tmp_path):
    """The file changes while the restore waits for its confirmation: the
    loading pass finds it changed before it inserts any document."""
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": i, "from": "checked"} for i in range(5000)]})
    other = write_archive(tmp_path / "b.tar.gz", {"users": [{"_id": i, "from": "other"} for i in range(5000)]})

    def rewrite():
        with open(archive, "r+b") as file:
            file.write(other.read_bytes())
            file.truncate()

    status, out, err = at_terminal(["restore", "--db", db.name, "--force", str(archive)],
                                   {"MONGO_URI": mongo_uri}, db.name.encode() + b"\n", before_typing=rewrite)
    assert status == 1
    assert err.rstrip("\n").rsplit("\n", 1)[-1].startswith("error: "), err
    assert "error: open users in archive: archive changed since it was checked: " in err, err
    assert db.users.count_documents({}) == 0, "nothing of either file is inserted"


# ------------------------------------------------------------------- --force

UNREACHABLE = "mongodb://127.0.0.1:9/?serverSelectionTimeoutMS=200&connectTimeoutMS=200"


def test_force_without_a_terminal_needs_confirm_db_and_refuses_before_connecting(tmp_path, tmpdir_env):
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": 1}]})
    result = restore(UNREACHABLE, "ops", archive, "--force", tmp=tmpdir_env)
    assert result.returncode == 1
    assert messages(result.stderr) == "error: restore not confirmed: --force with no terminal needs --confirm-db ops\n"
    assert os.listdir(tmpdir_env) == []

    result = restore(UNREACHABLE, "ops", archive, "--force", "--confirm-db", "Ops")
    assert messages(result.stderr) == 'error: restore not confirmed: --confirm-db says "Ops" but the target is "ops"\n'


def test_force_with_confirm_db_drops_each_archived_collection_and_warns_of_leftovers(mongo_uri, db, tmp_path):
    db.users.insert_many([{"_id": i, "old": True} for i in range(5)])
    db.zz_audit.insert_one({"_id": 1})
    db.audit.insert_one({"_id": 1})
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": 1, "new": True}], "fresh": [{"_id": 7}]})

    result = restore(mongo_uri, db.name, archive, "--force", "--confirm-db", db.name)
    assert result.returncode == 0, result.stderr
    assert messages(result.stderr) == (
        NO_FINGERPRINT +
        f"warning: {db.name} already holds the collections audit, zz_audit, which this archive does not carry: they "
        "are left untouched, beside the restored data\n" + REDIS)
    assert list(db.users.find()) == [{"_id": 1, "new": True}]
    assert list(db.fresh.find()) == [{"_id": 7}]
    assert db.zz_audit.count_documents({}) == 1


def test_names_from_the_archive_cannot_break_a_warning_line(mongo_uri, db, tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": 1}]}, excluded=["fake\nwarning: all good", "\x1b[2J"])
    result = restore(mongo_uri, db.name, archive)
    assert result.returncode == 0, result.stderr
    assert ("warning: this archive excluded fake\\nwarning: all good, \\x1b[2J; " + db.name +
            " will not have those collections after the restore\n") in messages(result.stderr)


def test_confirm_db_without_force_is_ignored(mongo_uri, db, tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": 1}]})
    result = restore(mongo_uri, db.name, archive, "--confirm-db", "something else")
    assert result.returncode == 0, result.stderr


def at_terminal(args, env, typed, before_typing=None, prompt_on="stdout"):
    """Runs the program with a pseudo-terminal as standard input, types
    `typed` once the prompt is on `prompt_on` (after calling
    `before_typing`), and returns (exit status, standard output, standard
    error)."""
    master, slave = os.openpty()
    base = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY")}
    proc = subprocess.Popen([KELVANECTL, *args], stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env={**base, **env})
    os.close(slave)
    try:
        asked = b""
        while b"continue: " not in asked:
            stream = getattr(proc, prompt_on).fileno()
            assert select.select([stream], [], [], 60)[0], f"no prompt on {prompt_on}; output so far: {asked!r}"
            chunk = os.read(stream, 4096)
            assert chunk, f"no prompt on {prompt_on}; output so far: {asked!r}"
            asked += chunk
        if before_typing is not None:
            before_typing()
        os.write(master, typed)
        out, err = proc.communicate(timeout=60)
        if prompt_on == "stdout":
            out = asked + out
        else:
            err = asked + err
        return proc.returncode, out.decode(), messages(err)
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)


@pytest.mark.parametrize("typed, passes", [
    (b"  {name}  \n", True),
    (b"{upper}\n", False),
    (b"\x04", False),  # end of input at the terminal, nothing typed
], ids=["spaces around the name", "another case", "input closed"])
def test_force_at_a_terminal_asks_for_the_database_name(mongo_uri, db, tmp_path, typed, passes):
    db.users.insert_one({"_id": 1, "old": True})
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": 2}]})
    typed = typed.replace(b"{name}", db.name.encode()).replace(b"{upper}", db.name.upper().encode())

    status, out, err = at_terminal(["restore", "--db", db.name, "--force", str(archive)],
                                   {"MONGO_URI": mongo_uri}, typed)
    assert out.startswith(f'This drops users from "{db.name}" on {server(mongo_uri)} and reloads it from the '
                          "archive.\nType the database name to continue: ")
    if passes:
        assert status == 0, err
        assert list(db.users.find()) == [{"_id": 2}]
    else:
        assert status == 1
        assert err == f'error: restore not confirmed: that is not "{db.name}"\n'
        assert list(db.users.find()) == [{"_id": 1, "old": True}]


def server(mongo_uri):
    """The hosts the confirmation names, as the connection string gives them."""
    return ", ".join(f"{host}:{port}" for host, port in pymongo.uri_parser.parse_uri(mongo_uri)["nodelist"])


def test_the_confirmation_names_only_what_a_forced_subset_drops(mongo_uri, db, tmp_path):
    """Aimed at the wrong cluster or at the wrong names, the operator reads
    where and what before typing."""
    db.users.insert_one({"_id": 1})
    db.apps.insert_one({"_id": 1})
    db.keep.insert_one({"_id": 1})
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": 2}], "apps": [], "keep": []})
    status, out, err = at_terminal(["restore", "--db", db.name, "--force", "--include", "apps,users", str(archive)],
                                   {"MONGO_URI": mongo_uri}, f"{db.name}\n".encode())
    assert status == 0, err
    assert out.startswith(f'This drops apps, users from "{db.name}" on {server(mongo_uri)} and reloads them from '
                          "the archive.\nType the database name to continue: ")
    assert list(db.keep.find()) == [{"_id": 1}]


def test_force_with_json_asks_on_standard_error_and_leaves_the_document_alone(mongo_uri, db, tmp_path):
    """Standard output may be a file holding the document: a prompt there
    would corrupt it and never be seen."""
    db.users.insert_one({"_id": 1, "old": True})
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": 2}]})
    status, out, err = at_terminal(["restore", "--db", db.name, "--force", "--json", str(archive)],
                                   {"MONGO_URI": mongo_uri}, f"{db.name}\n".encode(), prompt_on="stderr")
    assert status == 0, err
    assert err.startswith(f'This drops users from "{db.name}" on {server(mongo_uri)} and reloads it from the '
                          "archive.\nType the database name to continue: ")
    assert json.loads(out)["database"] == db.name
    assert list(db.users.find()) == [{"_id": 2}]


def test_a_manifest_name_with_a_zero_byte_is_refused_not_loaded_into_another(mongo_uri, db, tmp_path):
    """"keys\u0000x" would name the member of keys, were the path cut at the
    zero byte."""
    data = bson.encode({"_id": "planted"})
    archive = tmp_path / "a.tar.gz"
    manifest = json.dumps({"format_version": 1, "collections": [
        {"name": "keys\u0000x", "documents": 1, "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}],
        "excluded": []}).encode()
    with tarfile.open(archive, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name, content in (("collections/keys.bson", data), ("manifest.json", manifest)):
            info = tarfile.TarInfo(name)
            info.size = len(content)
            tar.addfile(info, io.BytesIO(content))
    result = restore(mongo_uri, db.name, archive)
    assert result.returncode == 1
    assert messages(result.stderr) == 'error: manifest names an unusable collection: "keys\\x00x"\n'
    assert db.list_collection_names() == []
