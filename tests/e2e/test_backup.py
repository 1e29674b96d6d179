"""kelvanectl backup against a real server, its archive read back with
independent readers: Python's gzip, tarfile and json, and pymongo's bson."""

import datetime
import gzip
import hashlib
import io
import json
import os
import re
import resource
import signal
import socket
import subprocess
import tarfile
import threading
import time
import uuid

import bson
import pymongo
import pytest
from bson import json_util
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import Untouched, run

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
NO_KEY_WARNING = "warning: no key recorded; nothing in this archive proves its ciphertext can ever be read"
NAME_PATTERN = r"kelvane-backup-{db}-\d{{8}}T\d{{6}}Z\.tar\.gz"

OTHER_KEY = "4f1c2a9e8b7d6c5f4e3d2c1b0a99887766554433221100ffeeddccbbaa998877"


def seal(key, secret=b"a stored secret"):
    """The control plane's envelope: hex of nonce, ciphertext and tag."""
    nonce = os.urandom(12)
    return (nonce + AESGCM(bytes.fromhex(key)).encrypt(nonce, secret, None)).hex()


# One document per BSON type; the seed keeps those the server stores.
TYPED_VALUES = {
    "double": 3.25,
    "negative_zero": -0.0,
    "string": "a<b & c>d \u2028 caf\u00e9",
    "document": {"x": {"y": 1}},
    "array": [1, "two", {"three": 3}],
    "binary": bson.Binary(b"\x00\x01\xff", 0),
    "uuid": bson.Binary(uuid.UUID("12345678-1234-5678-1234-567812345678").bytes, 4),
    "objectid": bson.ObjectId("65a1b2c3d4e5f60718293a4b"),
    "bool": True,
    "date": datetime.datetime(2024, 1, 2, 3, 4, 5, 678000),
    "null": None,
    "regex": bson.Regex("^a.*z$", "im"),
    "int32": 42,
    "timestamp": bson.Timestamp(1700000000, 7),
    "int64": bson.Int64(1 << 40),
    "decimal128": bson.Decimal128("1.10"),
    "minkey": bson.MinKey(),
    "maxkey": bson.MaxKey(),
    "code": bson.Code("function () { return 1; }"),
}


def seed(db):
    """Collections sorting every which way, one empty, several indexes, a
    string holding < and &, and every BSON type the server stores."""
    db.Accounts.insert_many([{"_id": i, "email": f"user{i}@example.com"} for i in range(5)])
    db.Accounts.create_index("email", unique=True)
    db.keys.insert_many([{"owner": f"o{i}", "private_key_enc": seal(KEY)} for i in range(3)])
    db.keys.create_index([("owner", 1)], name="owner<&>")
    try:
        db.keys.create_index("expires", name="partial", partialFilterExpression={"expires": {"$gt": 0}})
    except Exception:
        pass  # a server without partial indexes
    db.create_collection("empty")
    db.secrets.insert_one({"_id": "s", "note": "<script>&amp;</script>"})
    stored = []
    for kind, value in TYPED_VALUES.items():
        try:
            db.types.insert_one({"_id": kind, "v": value})
            stored.append(kind)
        except Exception:
            pass  # a type this server does not store
    assert {"string", "document", "binary", "date", "int64"} <= set(stored)


def env_for(mongo_uri, db, key=KEY):
    env = {"MONGO_URI": mongo_uri, "MONGO_DB": db.name}
    if key is not None:
        env["KEY_ENCRYPTION_KEY"] = key
    return env


def archive_members(data):
    """(name, bytes) of every member, in archive order, read without the tool."""
    raw = gzip.decompress(data)
    with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tar:
        return [(m.name, tar.extractfile(m).read()) for m in tar.getmembers()]


def server_documents(db, name):
    """The collection's documents as the server sends them, in find order."""
    raw = db.get_collection(name, codec_options=CodecOptions(document_class=RawBSONDocument))
    return b"".join(doc.raw for doc in raw.find())


def documents_by_id(database, name):
    raw = database.get_collection(name, codec_options=CodecOptions(document_class=RawBSONDocument))
    return [doc.raw for doc in raw.find().sort("_id", 1)]


def written_path(stderr, directory):
    match = re.search(r"^wrote (\S+): ", stderr.decode(), re.MULTILINE)
    assert match, stderr
    return os.path.join(directory, match.group(1))  # the label itself when it is absolute


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def names_for_the_next_seconds(directory, db, seconds=10):
    now = datetime.datetime.now(datetime.timezone.utc)
    return [os.path.join(directory, "kelvane-backup-{}-{}.tar.gz".format(
        db.name, (now + datetime.timedelta(seconds=s)).strftime("%Y%m%dT%H%M%SZ"))) for s in range(-1, seconds)]


def test_archive_holds_the_database_as_the_server_sends_it(kelvanectl, mongo_uri, client, db, tmp_path):
    seed(db)
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    result = run("backup", "--out", str(tmp_path), "--exclude", "secrets,ghost", env=env_for(mongo_uri, db))
    after = datetime.datetime.now(datetime.timezone.utc)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b""
    path = written_path(result.stderr, tmp_path)
    assert re.fullmatch(NAME_PATTERN.format(db=db.name), os.path.basename(path))
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert sorted(os.listdir(tmp_path)) == [os.path.basename(path)]

    with open(path, "rb") as f:
        data = f.read()
    # The fixed gzip header; its flag byte depends on the layout, tested below.
    assert data[:3] == bytes.fromhex("1f8b08") and data[4:10] == bytes.fromhex("0000000000ff")
    members = archive_members(data)
    dumped = ["Accounts", "empty", "keys", "types"]  # bytewise: upper case first
    expected_order = [m for n in dumped for m in (f"collections/{n}.bson", f"indexes/{n}.json")]
    assert [name for name, _ in members] == expected_order + ["manifest.json"]
    contents = dict(members)

    manifest = json.loads(contents["manifest.json"])
    assert list(manifest) == ["format_version", "created_at", "kelvane_version", "hostname", "mongo_db",
                              "mongo_server_version", "key_fingerprint", "collections", "excluded"]
    assert manifest["format_version"] == 1
    assert manifest["mongo_db"] == db.name
    assert manifest["hostname"] == socket.gethostname()
    assert manifest["mongo_server_version"] == client.server_info()["version"]
    assert manifest["key_fingerprint"] == hashlib.sha256(bytes.fromhex(KEY)).hexdigest()
    assert manifest["excluded"] == ["secrets", "ghost"]
    created = datetime.datetime.fromisoformat(manifest["created_at"].replace("Z", "+00:00"))
    assert before <= created <= after

    total = 0
    for entry, name in zip(manifest["collections"], dumped, strict=True):
        member = contents[f"collections/{name}.bson"]
        assert member == server_documents(db, name), name
        documents = bson.decode_all(member)
        assert entry == {"name": name, "documents": len(documents), "bytes": len(member),
                         "sha256": hashlib.sha256(member).hexdigest()}
        total += len(documents)
    assert contents["collections/empty.bson"] == b""
    assert result.stderr.decode() == (f'warning: --exclude "ghost" matches no collection in {db.name}\n'
                                      f"wrote {path}: 4 collections, {total} documents\n")


def test_large_documents_back_up_from_a_server_that_answers_a_find_in_one_reply(kelvanectl, mongo_uri, db, tmp_path):
    # FerretDB answers with as many documents as a find allows, past the
    # 48,000,000 bytes the client takes in one message: the batches are
    # bounded by the collection's average document, and, where a few large
    # documents among many small ones defeat the average, made smaller again.
    large = "x" * (16 * 1024 * 1024 - 64)
    db.big.insert_many([{"_id": i, "b": large} for i in range(4)])
    db.mixed.insert_many([{"_id": i} for i in range(2000)])
    db.mixed.insert_many([{"_id": 2000 + i, "b": large} for i in range(4)])
    made = run("backup", "--allow-no-key", "--out", str(tmp_path), env=env_for(mongo_uri, db, key=None))
    assert made.returncode == 0, made.stderr
    with open(written_path(made.stderr, tmp_path), "rb") as f:
        members = dict(archive_members(f.read()))
    for name in ("big", "mixed"):
        raw = db.get_collection(name, codec_options=CodecOptions(document_class=RawBSONDocument))
        assert members[f"collections/{name}.bson"] == b"".join(doc.raw for doc in raw.find().batch_size(1)), name


def test_index_member_is_the_servers_specifications_in_html_safe_extended_json(kelvanectl, mongo_uri, db, tmp_path):
    seed(db)
    result = run("backup", "--out", str(tmp_path), env=env_for(mongo_uri, db))
    assert result.returncode == 0, result.stderr
    with open(written_path(result.stderr, tmp_path), "rb") as f:
        contents = dict(archive_members(f.read()))

    for name in ["Accounts", "empty", "keys", "secrets", "types"]:
        text = contents[f"indexes/{name}.json"].decode()
        assert text.startswith("[{") and text.endswith("}]") and "\n" not in text, text
        assert not set("<>&") & set(text), text
        specs = json_util.loads(text)
        assert specs == [dict(spec) for spec in db[name].list_indexes()], name
        assert {"v", "key", "name"} <= set(specs[0]), specs[0]
    keys = contents["indexes/keys.json"].decode()
    assert "},{" in keys  # elements joined with nothing between them
    assert '"owner\\u003c\\u0026\\u003e"' in keys
    accounts = json_util.loads(contents["indexes/Accounts.json"])
    assert any(spec.get("unique") is True and spec["key"] == {"email": 1} for spec in accounts)


def test_stdout_carries_the_same_archive_as_a_file(kelvanectl, mongo_uri, db, tmp_path):
    seed(db)
    streamed = run("backup", "--out", "-", env=env_for(mongo_uri, db))
    assert streamed.returncode == 0, streamed.stderr
    lines = streamed.stderr.decode().splitlines()
    assert re.fullmatch(r"wrote stdout: 5 collections, \d+ documents", lines[0]) and len(lines) == 1, lines
    filed = run("backup", "--out", str(tmp_path), env=env_for(mongo_uri, db))
    assert filed.returncode == 0, filed.stderr
    with open(written_path(filed.stderr, tmp_path), "rb") as f:
        from_file = archive_members(f.read())
    from_stdout = archive_members(streamed.stdout)

    def without_time(members):
        out = []
        for name, content in members:
            if name == "manifest.json":
                manifest = json.loads(content)
                del manifest["created_at"]
                content = manifest
            out.append((name, content))
        return out

    assert without_time(from_stdout) == without_time(from_file)


def test_default_out_is_the_working_directory(kelvanectl, mongo_uri, db, tmp_path):
    db.things.insert_one({"_id": 1})
    # A local zone nine hours off UTC: the name must carry the UTC time all the same.
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    result = run("backup", env={**env_for(mongo_uri, db), "TZ": "JST-9"}, cwd=tmp_path)
    after = datetime.datetime.now(datetime.timezone.utc)
    assert result.returncode == 0, result.stderr
    match = re.fullmatch(r"wrote (\S+): 1 collection, 1 document\n", result.stderr.decode())
    assert match, result.stderr
    assert re.fullmatch(NAME_PATTERN.format(db=db.name), match.group(1))
    assert os.listdir(tmp_path) == [match.group(1)]
    stamp = re.search(r"-(\d{8}T\d{6})Z\.tar\.gz$", match.group(1)).group(1)
    named = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%S").replace(tzinfo=datetime.timezone.utc)
    assert before <= named <= after, (before, named, after)


def test_missing_directory_is_reported_before_connecting(kelvanectl, mongo_uri, db, tmp_path):
    missing = tmp_path / "missing"
    unreachable = f"mongodb://127.0.0.1:{closed_port()}/?serverSelectionTimeoutMS=500"
    for uri in (mongo_uri, unreachable):
        result = run("backup", "--out", str(missing), env=env_for(uri, db))
        assert (result.returncode, result.stderr.decode()) == (1, f'error: output directory "{missing}" does not exist\n')
        assert not missing.exists()


TAKEN = (r'error: archive "(?P<path>\S+)" (already exists: a backup of the same database made it in the same second, '
         r'and it is kept|is being written: "(?P=path)\.partial" exists, from another backup of the same database '
         r'started in the same second); run the backup again, or pass another --out\n')


def test_existing_partial_file_stops_the_backup_before_any_dump(kelvanectl, mongo_uri, db, tmp_path):
    db.things.insert_one({"_id": 1})
    partials = [name + ".partial" for name in names_for_the_next_seconds(tmp_path, db)]
    for path in partials:
        with open(path, "wb") as f:
            f.write(b"another backup at work")
    result = run("backup", "--out", str(tmp_path), env=env_for(mongo_uri, db))
    assert result.returncode == 1
    assert re.fullmatch(TAKEN, result.stderr.decode()) and "is being written" in result.stderr.decode(), result.stderr
    assert sorted(os.path.join(tmp_path, n) for n in os.listdir(tmp_path)) == sorted(partials)
    for path in partials:
        with open(path, "rb") as f:
            assert f.read() == b"another backup at work"


def test_existing_archive_of_the_same_name_is_kept(kelvanectl, mongo_uri, db, tmp_path):
    db.things.insert_one({"_id": 1})
    finals = names_for_the_next_seconds(tmp_path, db)
    inodes = {}
    for path in finals:
        with open(path, "wb") as f:
            f.write(b"older archive")
        inodes[path] = os.stat(path).st_ino
    result = run("backup", "--out", str(tmp_path), env=env_for(mongo_uri, db))
    assert result.returncode == 1
    match = re.fullmatch(TAKEN, result.stderr.decode())
    assert match and "already exists" in match.group(0), result.stderr
    assert match.group("path") in finals
    assert sorted(os.path.join(tmp_path, n) for n in os.listdir(tmp_path)) == sorted(finals)
    for path in finals:
        with open(path, "rb") as f:
            assert f.read() == b"older archive"
        assert os.stat(path).st_ino == inodes[path]


def test_two_backups_in_the_same_second_leave_one_archive_and_one_error(kelvanectl, mongo_uri, db, tmp_path):
    """Two real processes, started together just after a second begins;
    tried again in a fresh directory should the clock split them."""
    db.things.insert_many([{"_id": i} for i in range(100)])
    db.a.insert_one({"_id": "a"})
    db.b.insert_one({"_id": "b"})
    base = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY")}
    for attempt in range(10):
        out = tmp_path / str(attempt)
        out.mkdir()
        time.sleep(1 - time.time() % 1 + 0.01)
        runs = [subprocess.Popen([kelvanectl, "backup", "--out", str(out), "--exclude", exclude],
                                 env={**base, **env_for(mongo_uri, db)}, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE) for exclude in ("a", "b")]
        results = [(p.wait(timeout=120), p.stderr.read().decode()) for p in runs]
        for p in runs:
            p.stderr.close()
        if all(code == 0 for code, _ in results):
            continue
        (won, won_said), (lost, lost_said) = sorted(results)
        assert (won, lost) == (0, 1), results
        [archive] = os.listdir(out)
        assert won_said == f"wrote {out / archive}: 2 collections, 101 documents\n", won_said
        match = re.fullmatch(TAKEN, lost_said)
        assert match and match.group("path") == str(out / archive), lost_said
        assert "wrote" not in lost_said
        with open(out / archive, "rb") as f:
            assert [name for name, _ in archive_members(f.read())][-1] == "manifest.json"
        return
    pytest.fail("ten pairs of backups never shared a second")


def test_exclude_lists_accumulate(kelvanectl, mongo_uri, db, tmp_path):
    for name in ["a", "b", "c", "d"]:
        db[name].insert_one({"_id": name})
    result = run("backup", "--out", "-", "--exclude", "a,b", "--exclude", "c", env=env_for(mongo_uri, db))
    assert result.returncode == 0, result.stderr
    contents = dict(archive_members(result.stdout))
    assert json.loads(contents["manifest.json"])["excluded"] == ["a", "b", "c"]
    assert [name for name in contents if name.startswith("collections/")] == ["collections/d.bson"]


@pytest.mark.parametrize("collections, exclude, excluded", [
    ([], ["--allow-empty"], []),
    (["a", "b"], ["--exclude", "b,a", "--allow-empty"], ["b", "a"]),
])
def test_nothing_to_dump_gives_only_a_manifest(kelvanectl, mongo_uri, db, collections, exclude, excluded):
    for name in collections:
        db[name].insert_one({"_id": name})
    result = run("backup", "--out", "-", *exclude, env=env_for(mongo_uri, db))
    assert result.returncode == 0, result.stderr
    assert result.stderr.decode() == "wrote stdout: 0 collections, 0 documents\n"
    members = archive_members(result.stdout)
    assert [name for name, _ in members] == ["manifest.json"]
    manifest = json.loads(members[0][1])
    assert manifest["collections"] == []
    assert manifest["excluded"] == excluded
    assert manifest["mongo_server_version"]  # buildInfo is asked all the same


def test_a_database_with_no_collections_is_refused_as_a_mistyped_name(kelvanectl, mongo_uri, client, db, tmp_path):
    db.things.insert_one({"_id": 1})
    typo = db.name + "x"
    result = run("backup", "--out", str(tmp_path), env=env_for(mongo_uri, db) | {"MONGO_DB": typo})
    assert result.returncode == 1
    message = result.stderr.decode()
    assert re.fullmatch(
        rf"error: database holds no collections: {typo}; the server has (\S+, )*{db.name}(, \S+)* "
        r"\(check the database name, or pass --allow-empty to back up an empty database\)\n", message), message
    assert os.listdir(tmp_path) == []

    result = run("backup", "--out", str(tmp_path), "--allow-empty", env=env_for(mongo_uri, db) | {"MONGO_DB": typo})
    assert result.returncode == 0, result.stderr
    assert typo not in client.list_database_names()


@pytest.mark.parametrize("name", ["a/b", "a\\b", "x..y"])
def test_a_name_no_archive_can_hold_stops_the_backup_before_a_byte_is_written(kelvanectl, mongo_uri, db, tmp_path,
                                                                              name):
    db.fine.insert_one({"_id": 1})
    try:
        db[name].insert_one({"_id": 1})
    except pymongo.errors.PyMongoError:
        pytest.skip(f"this server refuses the name {name!r} itself")
    result = run("backup", "--out", "-", env=env_for(mongo_uri, db))
    assert result.returncode == 1
    assert result.stdout == b""
    escaped = name.replace("\\", "\\\\")
    assert result.stderr.decode() == (
        f'error: collection cannot be archived: "{escaped}": a restore would refuse its name, which holds "/", "\\", '
        '".." or a zero byte; leave it out with --exclude\n')

    left_out = run("backup", "--out", "-", "--exclude", name, env=env_for(mongo_uri, db))
    assert left_out.returncode == 0, left_out.stderr
    assert [n for n, _ in archive_members(left_out.stdout)] == [
        "collections/fine.bson", "indexes/fine.json", "manifest.json"]


def test_an_exclusion_that_matches_nothing_is_warned_of_and_recorded_as_given(kelvanectl, mongo_uri, db):
    for name in ["users", "audit_log", "keys"]:
        db[name].insert_one({"_id": 1})
    result = run("backup", "--out", "-", "--exclude", "users, audit_log", "--exclude", "ghost,users",
                 env=env_for(mongo_uri, db))
    assert result.returncode == 0, result.stderr
    assert result.stderr.decode().splitlines()[:2] == [
        f'warning: --exclude " audit_log" matches no collection in {db.name}; without its surrounding blanks it '
        'would match "audit_log"',
        f'warning: --exclude "ghost" matches no collection in {db.name}',
    ]
    contents = dict(archive_members(result.stdout))
    assert json.loads(contents["manifest.json"])["excluded"] == ["users", " audit_log", "ghost"]
    assert [n for n in contents if n.startswith("collections/")] == ["collections/audit_log.bson",
                                                                     "collections/keys.bson"]


@pytest.mark.parametrize("exclude, returncode, said, excluded", [
    (["--exclude", ","], 1,
     "error: --exclude holds an empty name; a comma with nothing on one side of it names no collection\n", None),
    (["--exclude", "a,", "--exclude", "b"], 1,
     "error: --exclude holds an empty name; a comma with nothing on one side of it names no collection\n", None),
    (["--exclude", "a,a", "--exclude", "a"], 0, "", ["a"]),
    (["--exclude", "a,b"], 1,
     "error: nothing left to back up: --exclude leaves out every collection of {db} "
     "(pass --allow-empty to write an archive without collections)\n", None),
    (["--exclude", "a,b", "--allow-empty"], 0, "", ["a", "b"]),
    (["--exclude", ""], 0, "", []),
])
def test_exclusion_lists_are_checked_before_anything_is_read(kelvanectl, mongo_uri, db, tmp_path, exclude, returncode,
                                                             said, excluded):
    db.a.insert_one({"_id": 1})
    db.b.insert_one({"_id": 1})
    result = run("backup", "--quiet", "--out", str(tmp_path), *exclude, env=env_for(mongo_uri, db))
    assert (result.returncode, result.stderr.decode()) == (returncode, said.format(db=db.name))
    archives = list(tmp_path.iterdir())
    if excluded is None:
        assert archives == []
        return
    [archive] = archives
    manifest = json.loads(dict(archive_members(archive.read_bytes()))["manifest.json"])
    assert manifest["excluded"] == excluded
    assert [c["name"] for c in manifest["collections"]] == sorted({"a", "b"} - set(excluded))


def test_the_servers_own_collections_are_not_dumped(kelvanectl, mongo_uri, db):
    db.things.insert_one({"_id": 1})
    try:
        db["system.profile_like"].insert_one({"_id": 1})
    except pymongo.errors.PyMongoError:
        pytest.skip("this server makes no system.* collection for a user")
    result = run("backup", "--out", "-", env=env_for(mongo_uri, db))
    assert result.returncode == 0, result.stderr
    assert [n for n, _ in archive_members(result.stdout)] == [
        "collections/things.bson", "indexes/things.json", "manifest.json"]


def test_a_capped_collection_carries_its_options(kelvanectl, mongo_uri, db):
    db.create_collection("recent", capped=True, size=65536, max=100)
    db.recent.insert_one({"_id": 1})
    db.plain.insert_one({"_id": 1})
    result = run("backup", "--out", "-", env=env_for(mongo_uri, db))
    assert result.returncode == 0, result.stderr
    members = archive_members(result.stdout)
    assert [n for n, _ in members] == [
        "collections/plain.bson", "indexes/plain.json",
        "options/recent.json", "collections/recent.bson", "indexes/recent.json", "manifest.json"]
    text = dict(members)["options/recent.json"].decode()
    [listed] = [c for c in db.list_collections() if c["name"] == "recent"]
    assert json_util.loads(text) == listed["options"]
    assert text.startswith("{ ") and "\n" not in text


@pytest.mark.parametrize("key, args, returncode, stderr", [
    (None, [], 1,
     "error: KEY_ENCRYPTION_KEY is not set: pass --allow-no-key only if this deployment stores no encrypted data\n"),
    ("  \n", [], 1,
     "error: KEY_ENCRYPTION_KEY is not set: pass --allow-no-key only if this deployment stores no encrypted data\n"),
    ("0x" + KEY[2:], ["--allow-no-key"], 1,
     "error: KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): not hexadecimal: character 2 is not a "
     "digit 0-9 or a-f\n"),
    (KEY[:62], [], 1, "error: KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): it has 62 of the 64 "
                      "digits\n"),
    (None, ["--allow-no-key"], 0, "wrote {path}: 1 collection, 1 document\n" + NO_KEY_WARNING + "\n"),
    (KEY, ["--allow-no-key"], 0, "wrote {path}: 1 collection, 1 document\n"),
])
def test_key_rules(kelvanectl, mongo_uri, db, tmp_path, key, args, returncode, stderr):
    db.things.insert_one({"_id": 1})
    result = run("backup", "--out", str(tmp_path), *args, env=env_for(mongo_uri, db, key))
    assert result.returncode == returncode, result.stderr
    if returncode == 0:
        path = written_path(result.stderr, tmp_path)
        assert result.stderr.decode() == stderr.format(path=path)
        with open(path, "rb") as f:
            fingerprint = json.loads(dict(archive_members(f.read()))["manifest.json"])["key_fingerprint"]
        assert fingerprint == (hashlib.sha256(bytes.fromhex(KEY)).hexdigest() if key else None)
    else:
        assert result.stderr.decode() == stderr
        assert os.listdir(tmp_path) == []


def test_a_key_that_opens_none_of_the_ciphertext_is_refused_before_any_file_is_made(kelvanectl, mongo_uri, db,
                                                                                   tmp_path):
    """A stale key in a cron environment would record the fingerprint of a
    key that reads nothing, and send a recovery looking for the wrong key."""
    db.keys.insert_one({"_id": "k", "private_key_enc": seal(OTHER_KEY)})
    db.secrets.insert_one({"_id": "s", "encrypted_value": seal(OTHER_KEY)})
    db.users.insert_one({"_id": 1})
    out = Untouched(tmp_path / "out")
    result = run("backup", "--out", str(out.path), env=env_for(mongo_uri, db, KEY))
    assert result.returncode == 1, result.stderr
    assert result.stderr.decode() == (
        f"error: KEY_ENCRYPTION_KEY opens none of the database's ciphertext: tried keys, secrets in {db.name}; an "
        "archive made with it would record the fingerprint of a key that reads none of its data. Set the control "
        "plane's key, or unset it and pass --allow-no-key to back up with no key recorded\n")
    out.check()
    # The fix it names: the right key, or no key at all.
    assert run("backup", "--out", str(tmp_path), "--quiet", env=env_for(mongo_uri, db, OTHER_KEY)).returncode == 0
    assert run("backup", "--out", "-", "--allow-no-key", env=env_for(mongo_uri, db, None)).returncode == 0


def test_a_rotation_left_half_done_is_archived_with_a_warning_and_fails_verify_and_drill(kelvanectl, mongo_uri,
                                                                                        client, db, tmp_path):
    db.keys.insert_one({"_id": "k", "private_key_enc": seal(KEY)})
    db.secrets.insert_one({"_id": "s", "encrypted_value": seal(OTHER_KEY)})
    db.auth_providers.insert_one({"_id": "a", "issuer": "no secret here"})
    result = run("backup", "--out", str(tmp_path), env=env_for(mongo_uri, db, KEY))
    assert result.returncode == 0, result.stderr
    assert (f"warning: KEY_ENCRYPTION_KEY does not open the ciphertext in secrets of {db.name}, though it does in "
            "keys, as after a key rotation left half done; the archive records this key's fingerprint\n"
            ).encode() in result.stderr
    path = written_path(result.stderr, tmp_path)
    env = env_for(mongo_uri, db, KEY)
    verified = run("verify", "--json", path, env=env)
    assert verified.returncode == 1
    probe = json.loads(verified.stdout)["findings"]["probe"]
    assert probe["state"] == "failed" and probe["collection"] == "secrets"
    assert probe["collections"] == [{"name": "keys", "decrypted": True}, {"name": "secrets", "decrypted": False}]
    assert probe["problem"] == "the key in hand does not decrypt live ciphertext in secrets, though it does in keys"
    drilled = run("drill", path, env=env)
    assert drilled.returncode == 1
    assert b"Live probe    FAILED against secrets; decrypted a value from keys\n" in drilled.stdout
    assert b"problem: the key in hand does not decrypt live ciphertext in secrets, though it does in keys\n" in (
        drilled.stdout)
    assert not [name for name in client.list_database_names() if name.startswith(db.name + "_drill_")]


def test_the_key_from_a_file_is_recorded_as_from_the_variable(kelvanectl, mongo_uri, db, tmp_path):
    db.things.insert_one({"_id": 1})
    key_file = tmp_path / "key"
    key_file.write_text(f"  {KEY}\n")
    env = {"MONGO_URI": mongo_uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY_FILE": str(key_file)}
    expected = json.loads(dict(archive_members(run("backup", "--out", "-", env=env_for(mongo_uri, db)).stdout))[
        "manifest.json"])["key_fingerprint"]
    for mode, warning in ((0o600, ""), (0o640, "its group"), (0o644, "every user")):
        key_file.chmod(mode)
        result = run("backup", "--out", "-", "--quiet", env=env)
        assert result.returncode == 0, result.stderr
        said = (f'warning: KEY_ENCRYPTION_KEY_FILE "{key_file}" is readable by {warning}; make it readable by its '
                f'owner alone (chmod 600)\n') if warning else ""
        assert result.stderr.decode() == said
        assert json.loads(dict(archive_members(result.stdout))["manifest.json"])["key_fingerprint"] == expected

    missing = tmp_path / "missing"
    result = run("backup", "--out", str(tmp_path), env={**env, "KEY_ENCRYPTION_KEY_FILE": str(missing)})
    assert (result.returncode, result.stderr.decode()) == (
        1, f'error: read KEY_ENCRYPTION_KEY_FILE "{missing}": No such file or directory\n')
    result = run("backup", "--out", str(tmp_path), env={**env, "KEY_ENCRYPTION_KEY": KEY})
    assert (result.returncode, result.stderr.decode()) == (
        1, "error: KEY_ENCRYPTION_KEY and KEY_ENCRYPTION_KEY_FILE are both set; set only one of them\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["key"]


@pytest.mark.parametrize("key, key_file, error", [
    (KEY[:62], None, "error: KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): it has 62 of the 64 "
                     "digits\n"),
    (None, None, "error: KEY_ENCRYPTION_KEY is not set: pass --allow-no-key only if this deployment stores no "
                 "encrypted data\n"),
    (None, "zz" + KEY[2:], 'error: KEY_ENCRYPTION_KEY_FILE "{file}": KEY_ENCRYPTION_KEY must be a 64-character hex '
                           "string (32 bytes): not hexadecimal: character 1 is not a digit 0-9 or a-f\n"),
    (None, "fifo", 'error: read KEY_ENCRYPTION_KEY_FILE "{file}": it is a FIFO, not a regular file; name the file '
                   "that holds the key\n"),
])
def test_the_key_is_judged_before_the_destination_and_the_server(kelvanectl, db, tmp_path, key, key_file, error):
    # An archive of this very second is there already and no server answers:
    # the key's own fault is what the run reports, at once.
    out = tmp_path / "out"
    out.mkdir()
    finals = names_for_the_next_seconds(out, db)
    for path in finals:
        with open(path, "wb") as f:
            f.write(b"older archive")
    env = env_for(f"mongodb://127.0.0.1:{closed_port()}/?serverSelectionTimeoutMS=5000", db, key)
    file = tmp_path / "kek"
    if key_file == "fifo":
        os.mkfifo(file)  # with no writer, it held the open for ever
    elif key_file is not None:
        file.write_text(key_file)
        file.chmod(0o600)
    if key_file is not None:
        env["KEY_ENCRYPTION_KEY_FILE"] = str(file)
    started = time.monotonic()
    result = run("backup", "--out", str(out), env=env, timeout=20)
    assert time.monotonic() - started < 4, "no server was asked"
    assert (result.returncode, result.stderr.decode()) == (1, error.format(file=file))
    assert sorted(os.path.join(out, n) for n in os.listdir(out)) == sorted(finals)


def test_unreachable_server_fails_within_the_strings_timeout(kelvanectl, db, tmp_path):
    uri = f"mongodb://127.0.0.1:{closed_port()}/?serverSelectionTimeoutMS=500"
    started = time.monotonic()
    result = run("backup", "--out", str(tmp_path), env=env_for(uri, db), timeout=60)
    assert time.monotonic() - started < 15
    assert result.returncode == 1
    assert result.stderr.decode().startswith("error: MongoDB did not answer: "), result.stderr
    assert result.stderr.decode().count("\n") == 1
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("uri_of", [
    # a login the server refuses
    lambda uri: uri.replace("://", "://intruder:hunter2hunter2@"),
    # a string the client library refuses, quoting the password
    lambda uri: uri.replace("://", "://intruder:hunter2:hunter2@"),
])
def test_errors_never_show_the_password(kelvanectl, mongo_uri, db, tmp_path, uri_of):
    result = run("backup", "--out", str(tmp_path), env=env_for(uri_of(mongo_uri), db))
    assert result.returncode == 1
    assert re.match(r"error: (connect to MongoDB|authentication failed)", result.stderr.decode()), result.stderr
    assert b"hunter2" not in result.stderr + result.stdout


def spawn(kelvanectl, *args, env, **kwargs):
    """Like run, for the cases that need their own output or limits."""
    base = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY")}
    return subprocess.run([kelvanectl, *args], env={**base, **env}, timeout=120, **kwargs)


def big_collection(db, documents=2000):
    db.big.insert_many([{"_id": i, "pad": os.urandom(512).hex()} for i in range(documents)])


def test_archive_compressed_on_four_threads_is_read_by_gzip_and_tar_and_restores(
        kelvanectl, mongo_uri, client, db, tmp_path):
    seed(db)
    big_collection(db, documents=4000)  # many compression blocks
    result = run("backup", "--out", str(tmp_path), "--threads", "4", env=env_for(mongo_uri, db))
    assert result.returncode == 0, result.stderr
    path = written_path(result.stderr, tmp_path)

    subprocess.run(["gzip", "-t", path], check=True)
    listed = subprocess.run(["tar", "-tzf", path], capture_output=True, check=True)
    members = archive_members(open(path, "rb").read())
    assert listed.stdout.decode().splitlines() == [name for name, _ in members]
    assert dict(members)["collections/big.bson"] == server_documents(db, "big")

    target = client["e2e_" + uuid.uuid4().hex[:12]]
    try:
        restored = run("restore", "--db", target.name, path, env={"MONGO_URI": mongo_uri, "KEY_ENCRYPTION_KEY": KEY})
        assert restored.returncode == 0, restored.stderr
        for name in db.list_collection_names():
            assert documents_by_id(target, name) == documents_by_id(db, name), name
    finally:
        client.drop_database(target.name)


# The gzip header's flag byte tells the layouts apart: 4 (an extra field
# with each member's size) in blocks, 0 for zlib's single stream.
@pytest.mark.parametrize("flags, header_flags", [
    (["--threads", "4"], 4),
    (["--threads", "1"], 0),
    (["--threads", "4", "--single-stream"], 0),
])
def test_threads_write_blocks_unless_one_or_single_stream_is_asked_for(
        kelvanectl, mongo_uri, db, tmp_path, flags, header_flags):
    seed(db)
    big_collection(db, documents=3000)
    result = run("backup", "--out", str(tmp_path), *flags, env=env_for(mongo_uri, db))
    assert result.returncode == 0, result.stderr
    path = written_path(result.stderr, tmp_path)
    raw = open(path, "rb").read()
    assert raw[3] == header_flags
    assert dict(archive_members(raw))["collections/big.bson"] == server_documents(db, "big")


@pytest.mark.parametrize("threads", ["1", "4"])
def test_level_trades_time_for_size_in_either_layout(kelvanectl, mongo_uri, db, tmp_path, threads):
    seed(db)
    big_collection(db, documents=3000)
    sizes = {}
    for level in ("1", "9"):
        out = tmp_path / level
        out.mkdir()
        result = run("backup", "--out", str(out), "--threads", threads, "--level", level,
                     env=env_for(mongo_uri, db))
        assert result.returncode == 0, result.stderr
        raw = open(written_path(result.stderr, out), "rb").read()
        assert dict(archive_members(raw))["collections/big.bson"] == server_documents(db, "big")
        sizes[level] = len(raw)
    assert sizes["1"] > sizes["9"], sizes


def test_dump_failing_part_way_leaves_no_file(kelvanectl, mongo_uri, db, tmp_path):
    """A file size limit makes the output fail mid-archive, as a full disk would."""
    big_collection(db)

    def limit_file_size():
        # Ignored signals stay ignored across exec, so the write fails with
        # EFBIG instead of the signal ending the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))

    result = spawn(kelvanectl, "backup", "--out", str(tmp_path), env=env_for(mongo_uri, db),
                   capture_output=True, preexec_fn=limit_file_size)
    assert result.returncode == 1
    assert re.fullmatch(r"error: write (header )?\S+: write \S+\.partial: File too large\n",
                        result.stderr.decode()), result.stderr
    assert os.listdir(tmp_path) == []


def test_stream_into_a_closed_pipe_fails_with_an_error(kelvanectl, mongo_uri, db):
    big_collection(db)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = spawn(kelvanectl, "backup", "--out", "-", env=env_for(mongo_uri, db),
                       stdout=write_end, stderr=subprocess.PIPE)
    finally:
        os.close(write_end)
    assert result.returncode == 1
    assert re.fullmatch(r"error: write (header )?\S+: write stdout: Broken pipe\n", result.stderr.decode()), result.stderr


def forward_later(port, target, delay):
    """After `delay` seconds, listens on `port` and relays each connection to
    `target` (host, port), as a server coming back from a restart would
    appear; returns a function that stops it."""
    stop = threading.Event()
    sockets = []

    def pipe(source, sink):
        try:
            while chunk := source.recv(65536):
                sink.sendall(chunk)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def serve():
        if stop.wait(delay):
            return
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen()
        listener.settimeout(0.2)
        sockets.append(listener)
        deadline = time.monotonic() + 60
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                client, _ = listener.accept()
            except socket.timeout:
                continue
            upstream = socket.create_connection(target)
            sockets.extend([client, upstream])
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=pipe, args=(a, b), daemon=True).start()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()

    def close():
        stop.set()
        thread.join()
        for s in sockets:
            s.close()
    return close


def test_a_server_that_comes_back_within_the_time_out_is_waited_for(kelvanectl, mongo_uri, db, tmp_path):
    """Server selection is retried until its time-out: a backup started while
    the server restarts (or a primary is elected) waits for it."""
    db.things.insert_one({"_id": 1})
    host, port = re.match(r"mongodb://([^:/]+):(\d+)/", mongo_uri).groups()
    later = closed_port()
    stop = forward_later(later, (host, int(port)), delay=2)
    try:
        started = time.monotonic()
        result = run("backup", "--out", str(tmp_path),
                     env=env_for(f"mongodb://127.0.0.1:{later}/?serverSelectionTimeoutMS=20000", db))
        assert result.returncode == 0, result.stderr
        assert time.monotonic() - started >= 2
    finally:
        stop()


def test_a_connection_string_that_asks_to_try_once_gives_up_at_once(kelvanectl, db, tmp_path):
    uri = f"mongodb://127.0.0.1:{closed_port()}/?serverSelectionTimeoutMS=20000&serverSelectionTryOnce=true"
    started = time.monotonic()
    result = run("backup", "--out", str(tmp_path), env=env_for(uri, db))
    assert time.monotonic() - started < 10
    assert result.returncode == 1
    assert result.stderr.decode().startswith("error: MongoDB did not answer: "), result.stderr
