"""drill as an operator meets it: a good archive rehearsed and its scratch
database gone, a restore the server refuses or an index it does not keep
reported with exit 1, an interrupt that still drops the scratch database,
drills started together that never share one, a database left behind always
named, a JSON document on every way out, and no other database ever
touched."""

import json
import os
import re
import signal
import subprocess
import time

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from archives import fingerprint, write_archive
from stalling_proxy import StallingProxy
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
    assert re.fullmatch(re.escape(db.name) + r"_drill_\d{8}T\d{6}Z_[0-9a-f]{8}", scratch)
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


def test_a_drill_refused_before_its_first_write_says_it_wrote_nothing(mongo_uri, client, good_archive, into):
    result = run("drill", "--into", into, good_archive, env=env_for(mongo_uri, key=None))
    assert result.returncode == 1
    assert f"Scratch       {into}, never written to\n".encode() in result.stdout
    assert into not in client.list_database_names()


def test_keep_leaves_the_scratch_database_as_restored(mongo_uri, client, db, good_archive, into):
    result = run("drill", "--keep", "--into", into, good_archive, env=env_for(mongo_uri))
    assert result.returncode == 0, result.stderr
    assert f"Scratch       {into}, kept\n".encode() in result.stdout
    assert client[into].users.count_documents({}) == 5000
    assert client[into].events.options()["capped"] is True


def test_an_existing_or_reserved_database_is_refused_untouched(mongo_uri, client, db, good_archive):
    refusals = {db.name: b"error: the scratch database exists already: ",
                **{name: b"error: the scratch database is one the server keeps for itself: " + name.encode()
                   for name in ("admin", "local", "config")}}
    for name, error in refusals.items():
        result = run("drill", "--into", name, good_archive, env=env_for(mongo_uri))
        assert result.returncode == 1
        assert result.stdout == b""
        assert result.stderr.startswith(error), result.stderr
    assert client[db.name].users.count_documents({}) == 5000
    assert "kelvane_drill_claim" not in client[db.name].list_collection_names()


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


@pytest.fixture(scope="module")
def big_archive(tmp_path_factory):
    """An archive whose restore takes long enough to be caught under way."""
    return str(write_archive(tmp_path_factory.mktemp("big") / "big.tar.gz",
                             {"alpha": [{"_id": i, "pad": "x" * 800} for i in range(40000)]},
                             fingerprint=fingerprint(KEY)))


def start_drill(*args, env):
    base = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY")}
    return subprocess.Popen([KELVANECTL, "drill", *args], env={**base, **env}, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def wait_for_the_restore(process, client, into):
    """Once the scratch database holds documents, the restore is under way."""
    deadline = time.monotonic() + 60
    while client[into].alpha.estimated_document_count() == 0:
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, "the restore never started"
        time.sleep(0.02)


def test_an_interrupted_drill_drops_the_scratch_database(mongo_uri, client, db, big_archive, into):
    process = start_drill("--into", into, big_archive, env=env_for(mongo_uri))
    wait_for_the_restore(process, client, into)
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


@pytest.fixture
def small_archive(tmp_path):
    source = f"small{os.getpid()}"
    archive = write_archive(tmp_path / "small.tar.gz", {"big": [{"_id": i, "pad": "b" * 100} for i in range(3000)]},
                            database=source, fingerprint=fingerprint(KEY))
    return source, str(archive)


def test_two_drills_into_one_name_never_share_it(mongo_uri, client, small_archive, into):
    """Started together, one claims the name and rehearses; the other is
    refused before it writes, and drops nothing of the first's."""
    _, archive = small_archive
    for attempt in range(20):
        runs = [start_drill("--into", into, archive, env=env_for(mongo_uri)) for _ in range(2)]
        results = [(p.wait(timeout=120), *p.communicate()) for p in runs]
        for code, out, err in results:
            if code == 0:
                assert out.endswith(b"This archive restored, and read back as archived.\n"), (attempt, out)
            else:
                assert code == 1 and err.startswith(b"error: the scratch database exists already: "), (attempt, err)
        assert any(code == 0 for code, _, _ in results), (attempt, results)
        assert into not in client.list_database_names(), attempt


def test_two_drills_of_one_archive_in_one_second_pick_two_names(mongo_uri, client, small_archive):
    source, archive = small_archive
    for _ in range(3):
        runs = [start_drill(archive, env=env_for(mongo_uri)) for _ in range(2)]
        results = [(p.wait(timeout=120), *p.communicate()) for p in runs]
        assert [code for code, _, _ in results] == [0, 0], results
        names = {re.search(rb"^Scratch       (\S+), dropped$", out, re.MULTILINE).group(1) for _, out, _ in results}
        assert len(names) == 2, names
    assert drill_databases(client, source) == []


def test_a_second_signal_names_the_scratch_database_it_leaves(mongo_uri, client, big_archive, into):
    process = start_drill("--json", "--into", into, big_archive, env=env_for(mongo_uri))
    wait_for_the_restore(process, client, into)
    process.send_signal(signal.SIGINT)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert process.returncode == 130, err
    report = json.loads(out)
    assert report["database"] == into and report["passed"] is False
    if into in client.list_database_names():
        # Ended at once: what it leaves is named on both streams.
        assert err.endswith(f"error: interrupted; the scratch database is left in place: {into}\n".encode()), err
        assert report["left_in_place"] is True and report["dropped"] is False
        assert report["error"] == f"interrupted; the scratch database is left in place: {into}"
    else:
        # The drop was done before the second signal came.
        assert err.endswith(b"error: interrupted\n"), err
        assert report["left_in_place"] is False and report["dropped"] is True


def test_a_server_lost_mid_drill_names_both_failures_and_the_database_left(mongo_uri, client, big_archive, into):
    proxy = StallingProxy(mongo_uri)
    try:
        uri = proxy.uri.rstrip("/") + "/?serverSelectionTimeoutMS=2000"
        process = start_drill("--json", "--into", into, big_archive, env=env_for(uri))
        wait_for_the_restore(process, client, into)
        proxy.close()
        out, err = process.communicate(timeout=60)
    finally:
        proxy.close()
    assert process.returncode == 1, err
    [line] = err.decode().splitlines()[-1:]
    assert line.startswith(f"error: the restore into {into} failed: "), line
    assert f"; drop the scratch database {into}" in line or f"; read the claim on {into}" in line, line
    assert line.endswith(f"; the scratch database is left in place: {into}"), line
    report = json.loads(out)
    assert report["database"] == into and report["left_in_place"] is True and report["passed"] is False
    assert report["error"] == line.removeprefix("error: ")
    assert report["findings"]["restore"]["state"] == "failed"
    assert into in client.list_database_names()


def json_ways_out(mongo_uri, existing, good_archive, tmp_path):
    garbage = tmp_path / "garbage.tar.gz"
    garbage.write_bytes(b"\x1f\x8b\x08\x00" + b"\x00" * 60)
    plain = tmp_path / "plain.tar"
    plain.write_bytes(b"not gzip at all" * 40)
    return {
        "a damaged archive": ([str(garbage)], env_for(mongo_uri), "unreadable"),
        "a file that is not gzip": ([str(plain)], env_for(mongo_uri), "unreadable"),
        "an existing --into": (["--into", existing, good_archive], env_for(mongo_uri), "intact"),
        "a reserved --into": (["--into", "admin", good_archive], env_for(mongo_uri), "intact"),
        "an unreachable server": ([good_archive], env_for("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=500"),
                                  "intact"),
        "no URI": ([good_archive], {"KEY_ENCRYPTION_KEY": KEY}, "not_run"),
    }


def test_json_gives_a_document_on_every_way_out(mongo_uri, db, good_archive, tmp_path):
    # A database of this test's own: another test's may be dropped under it.
    db.held.insert_one({"_id": 1})
    for case, (args, env, integrity) in json_ways_out(mongo_uri, db.name, good_archive, tmp_path).items():
        result = run("drill", "--json", *args, env=env)
        assert result.returncode == 1, (case, result.stderr)
        report = json.loads(result.stdout)
        [line] = result.stderr.decode().splitlines()[-1:]
        assert report["passed"] is False, case
        assert report["error"] == line.removeprefix("error: "), (case, line)
        assert report["problems"][-1] == report["error"], case
        assert report["findings"]["integrity"]["state"] == integrity, case
        assert report["left_in_place"] is False and report["dropped"] is False, case


def test_a_drill_without_the_key_names_what_would_let_the_restore_run(mongo_uri, client, small_archive):
    source, archive = small_archive
    result = run("drill", archive, env=env_for(mongo_uri, key=None))
    assert result.returncode == 1
    out = result.stdout.decode()
    assert "problem: the restore into " in out and "set KEY_ENCRYPTION_KEY or KEY_ENCRYPTION_KEY_FILE" in out, out
    assert "--ignore-key-mismatch" not in out
    assert drill_databases(client, source) == []


def test_a_subset_is_rehearsed_alone_and_needs_the_key_only_for_ciphertext(mongo_uri, client, db, good_archive,
                                                                           into):
    result = run("drill", "--include", "users", "--into", into, "--keep", good_archive, env=env_for(mongo_uri, None))
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout.decode()
    assert "\nKey           not needed: the selected collections hold no ciphertext\n" in out
    assert "\nSelected      users (1 of 3)\n" in out
    assert "\nRead back     1 of 1 collections as archived\n" in out
    assert re.search(r"^Restore       5000 documents in ", out, re.MULTILINE)
    assert "Live probe" not in out
    assert out.endswith("\nThe selection restored, and read back as archived.\n")
    assert set(client[into].list_collection_names()) == {"users", "kelvane_drill_claim"}
    client.drop_database(into)

    # keys can hold ciphertext: without the key the restore of it is refused, with it the probe opens it.
    refused = run("drill", "--include", "k*", "--into", into, good_archive, env=env_for(mongo_uri, None))
    assert refused.returncode == 1
    assert "set KEY_ENCRYPTION_KEY or KEY_ENCRYPTION_KEY_FILE" in refused.stdout.decode()
    passed = run("drill", "--include", "k*", "--into", into, good_archive, env=env_for(mongo_uri))
    assert passed.returncode == 0, passed.stdout + passed.stderr
    assert "\nKey match     yes\nSelected      keys (1 of 3)\n" in passed.stdout.decode()
    assert "\nLive probe    decrypted a value from keys\n" in passed.stdout.decode()
    assert into not in client.list_database_names()


def test_json_says_what_a_subset_rehearsed(mongo_uri, client, good_archive, into):
    result = run("drill", "--json", "--exclude", "keys,ev*", "--into", into, good_archive,
                 env=env_for(mongo_uri, None))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["selection"] == {"include": [], "exclude": ["keys", "ev*"], "collections": ["users"], "views": []}
    findings = report["findings"]
    assert (findings["key"]["state"], findings["key"]["passed"]) == ("not_needed", True)
    assert findings["key"]["archive_fingerprint"] == report["manifest"]["key_fingerprint"]
    assert findings["probe"]["state"] == "not_run"
    assert [c["name"] for c in findings["collections"]] == ["users"]
    assert findings["restore"]["documents"] == 5000 and report["passed"] is True
    whole = json.loads(run("drill", "--json", "--into", into, good_archive, env=env_for(mongo_uri)).stdout)
    assert whole["selection"] is None and whole["passed"] is True


@pytest.mark.parametrize("flags, error", [
    (["--include", "user"], 'the selection does not fit the archive: --include "user" matches nothing in the '
                            'archive, which holds events, keys, users; did you mean "users"?'),
    (["--exclude", "*"], "the selection does not fit the archive: --include and --exclude leave nothing of the "
                         "archive to restore"),
])
def test_a_selection_that_does_not_fit_is_refused_before_connecting(good_archive, flags, error):
    # No server at this address: the refusal comes before any connection.
    env = env_for("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=60000")
    result = run("drill", *flags, good_archive, env=env)
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", f"error: {error}\n".encode())
    report = json.loads(run("drill", "--json", *flags, good_archive, env=env).stdout)
    assert (report["error"], report["passed"], report["database"]) == (error, False, None)
