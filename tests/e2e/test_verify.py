"""verify as an operator meets it: the report, the note without a database,
the live probe against envelopes sealed by an independent implementation, and
the exit status as the verdict."""

import json
import os

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from archives import fingerprint, write_archive
from conftest import Untouched, run

ARCHIVE_OK = b"Archive       intact, every member matches its checksum\n"
NO_URI_NOTE = b"note: no MongoDB URI: pass --mongo-uri or set MONGO_URI, so this checks the archive and the key only\n"
FAILED = b"error: verification failed\n"
NEITHER = (b"problem: neither the archive nor this environment names a key; "
           b"nothing here proves the archive's ciphertext can ever be read\n")
NO_FINGERPRINT = b"problem: the archive carries no key fingerprint, so it cannot be matched against the key you hold\n"


def new_key():
    return os.urandom(32).hex()


def seal(key, secret=b"a stored secret"):
    """The control plane's envelope: nonce, ciphertext and tag, in hex."""
    nonce = os.urandom(12)
    return (nonce + AESGCM(bytes.fromhex(key)).encrypt(nonce, secret, None)).hex()


def archive_recording(tmp_path, fingerprint, database="control"):
    """An archive of one small collection of `database` whose manifest records
    `fingerprint`."""
    return str(write_archive(tmp_path / "a.tar.gz", {"keys": [{"name": "signing"}]}, fingerprint=fingerprint,
                             database=database))


def verify(archive, tmp_path, key=None, uri=None, db=None, input=None):
    temp = Untouched(tmp_path / "tmp")
    env = {"TMPDIR": str(temp.path)}
    if key is not None:
        env["KEY_ENCRYPTION_KEY"] = key
    if uri is not None:
        env["MONGO_URI"] = uri
    if db is not None:
        env["MONGO_DB"] = db
    result = run("verify", archive, env=env, input=input)
    temp.check()
    return result


def probe_line(text):
    return b"Live probe    " + text.encode() + b"\n"


# The key judgement: (archive records, key in hand) -> report lines after the
# first and the problem, if any.
KEY_ROWS = {
    "neither": (None, None, lambda k, o: ([], NEITHER)),
    "no fingerprint": (None, "key", lambda k, o: ([b"Your key      " + fingerprint(k).encode() + b"\n"], NO_FINGERPRINT)),
    "match": ("key", "key", lambda k, o: ([b"Archive key   " + fingerprint(k).encode() + b"\n",
                                           b"Your key      " + fingerprint(k).encode() + b"\n",
                                           b"Key match     yes\n"], None)),
    "mismatch": ("other", "key", lambda k, o: (
        [b"Archive key   " + fingerprint(o).encode() + b"\n", b"Your key      " + fingerprint(k).encode() + b"\n",
         b"Key match     no\n"],
        f"problem: key mismatch: archive fingerprint {fingerprint(o)}, your key fingerprints as {fingerprint(k)}\n"
        .encode())),
    "no key": ("key", None, lambda k, o: (
        [b"Archive key   " + fingerprint(k).encode() + b"\n"],
        f"problem: KEY_ENCRYPTION_KEY is not set, so the archive's fingerprint {fingerprint(k)} cannot be checked "
        f"against anything\n".encode())),
}


def judged(row, key, other, live):
    recorded, in_hand, expect = KEY_ROWS[row]
    fp = {"key": fingerprint(key), "other": fingerprint(other), None: None}[recorded]
    lines, problem = expect(key, other)
    if live:
        lines = lines + [probe_line("decrypted a value from keys" if in_hand else
                                    "skipped; KEY_ENCRYPTION_KEY is not set, so there is no key to try")]
    return fp, (key if in_hand else None), lines, problem


@pytest.mark.parametrize("row", KEY_ROWS)
def test_key_judgement_without_a_database(kelvanectl, tmp_path, row):
    key, other = new_key(), new_key()
    fp, in_hand, lines, problem = judged(row, key, other, live=False)
    result = verify(archive_recording(tmp_path, fp), tmp_path, key=in_hand)
    report = ARCHIVE_OK + b"".join(lines)
    if problem is None:
        assert (result.returncode, result.stdout, result.stderr) == (0, report + b"\nThis archive will restore.\n",
                                                                     NO_URI_NOTE)
    else:
        assert (result.returncode, result.stdout, result.stderr) == (1, report + b"\n" + problem,
                                                                     NO_URI_NOTE + FAILED)


@pytest.mark.parametrize("row", KEY_ROWS)
def test_key_judgement_with_a_database(kelvanectl, tmp_path, mongo_uri, db, row):
    key, other = new_key(), new_key()
    db.keys.insert_one({"name": "signing", "private_key_enc": seal(key)})
    fp, in_hand, lines, problem = judged(row, key, other, live=True)
    result = verify(archive_recording(tmp_path, fp), tmp_path, key=in_hand, uri=mongo_uri, db=db.name)
    report = ARCHIVE_OK + b"".join(lines)
    if problem is None:
        assert (result.returncode, result.stdout, result.stderr) == (0, report + b"\nThis archive will restore.\n", b"")
    else:
        assert (result.returncode, result.stdout, result.stderr) == (1, report + b"\n" + problem, FAILED)


# Seeds (collection, document) -> the live-probe line; "K" stands for an
# envelope under the key in hand, "O" for one under another key.
PROBE_CASES = {
    # A key rotation left half done: each collection decides for itself.
    "each collection decides": ([("secrets", {"encrypted_value": "K"}), ("keys", {"private_key_enc": "O"})],
                                "FAILED against keys; decrypted a value from secrets"),
    "private_key_enc before passphrase_enc": (
        [("keys", {"passphrase_enc": "K", "private_key_enc": "O"})], "FAILED against keys"),
    "passphrase_enc alone": ([("keys", {"passphrase_enc": "K"})], "decrypted a value from keys"),
    "embedded in encrypted_value": ([("secrets", {"encrypted_value": {"v1": {"data": "K"}}})],
                                    "decrypted a value from secrets"),
    "later collections": ([("console_sessions", {"rdp_user_enc": "K"}), ("auth_providers", {"client_secret_enc": 5})],
                          "decrypted a value from console_sessions"),
    "55 digits passed over": ([("keys", {"private_key_enc": "55"}), ("secrets", {"encrypted_value": "K"})],
                              "decrypted a value from secrets"),
    "56 digits accepted": ([("secrets", {"encrypted_value": "56"})], "decrypted a value from secrets"),
    "57 digits accepted and failing": ([("secrets", {"encrypted_value": "57"})], "FAILED against secrets"),
    "no ciphertext": ([("keys", {"private_key_enc": ["K"]}), ("user_mfa", {"totp_secret_enc": "K"}),
                       ("notes", {"private_key_enc": "K"})],
                      "skipped; this database stores no ciphertext yet"),
}


def materialise(value, key, other):
    if isinstance(value, dict):
        return {k: materialise(v, key, other) for k, v in value.items()}
    if isinstance(value, list):
        return [materialise(v, key, other) for v in value]
    empty = seal(key, b"")  # 56 digits
    return {"K": seal(key), "O": seal(other), "55": empty[:55], "56": empty, "57": empty + "0"}.get(value, value)


@pytest.mark.parametrize("case", PROBE_CASES)
def test_live_probe(kelvanectl, tmp_path, mongo_uri, db, case):
    key, other = new_key(), new_key()
    seeds, line = PROBE_CASES[case]
    for collection, document in seeds:
        db[collection].insert_one(materialise(document, key, other))
    result = verify(archive_recording(tmp_path, fingerprint(key), db.name), tmp_path, key=key, uri=mongo_uri,
                    db=db.name)
    report = (ARCHIVE_OK + b"Archive key   " + fingerprint(key).encode() + b"\nYour key      " +
              fingerprint(key).encode() + b"\nKey match     yes\n" + probe_line(line))
    if line.startswith("FAILED"):
        failed, _, opened = line.removeprefix("FAILED against ").partition("; decrypted a value from ")
        though = f", though it does in {opened}" if opened else ""
        problem = f"problem: the key in hand does not decrypt live ciphertext in {failed}{though}\n".encode()
        assert (result.returncode, result.stdout, result.stderr) == (1, report + b"\n" + problem, FAILED)
    else:
        assert (result.returncode, result.stdout, result.stderr) == (0, report + b"\nThis archive will restore.\n", b"")


def test_a_wrong_key_matches_no_fingerprint_and_still_probes(kelvanectl, tmp_path, mongo_uri, db):
    key, wrong = new_key(), new_key()
    db.secrets.insert_one({"encrypted_value": seal(key)})
    result = verify(archive_recording(tmp_path, fingerprint(key), db.name), tmp_path, key=wrong, uri=mongo_uri,
                    db=db.name)
    assert result.returncode == 1
    assert result.stdout == (
        ARCHIVE_OK + f"Archive key   {fingerprint(key)}\nYour key      {fingerprint(wrong)}\n".encode() +
        b"Key match     no\n" + probe_line("FAILED against secrets") + b"\n" +
        f"problem: key mismatch: archive fingerprint {fingerprint(key)}, your key fingerprints as "
        f"{fingerprint(wrong)}\n".encode() +
        b"problem: the key in hand does not decrypt live ciphertext in secrets\n")
    assert result.stderr == FAILED


@pytest.mark.parametrize("with_database", [False, True])
def test_a_malformed_key_is_an_error_not_a_report(kelvanectl, tmp_path, mongo_uri, db, with_database):
    uri = mongo_uri if with_database else None
    result = verify(archive_recording(tmp_path, fingerprint(new_key())), tmp_path, key=new_key()[:63],
                    uri=uri, db=db.name)
    # Judged before the connection string is, or the server.
    assert (result.returncode, result.stdout, result.stderr) == (
        1, b"", b"error: KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): it has 63 of the 64 "
                b"digits\n")


def test_a_key_file_that_is_no_regular_file_is_refused_at_once(kelvanectl, tmp_path):
    # A FIFO with no writer held the open for ever: a cron verify never ended.
    archive = archive_recording(tmp_path, fingerprint(new_key()))
    fifo = tmp_path / "kek"
    os.mkfifo(fifo)
    for path, kind in ((fifo, "a FIFO"), (tmp_path, "a directory")):
        result = run("verify", archive, env={"KEY_ENCRYPTION_KEY_FILE": str(path)}, timeout=20)
        assert (result.returncode, result.stdout, result.stderr.decode()) == (
            1, b"", f'error: read KEY_ENCRYPTION_KEY_FILE "{path}": it is {kind}, not a regular file; name the file '
                    "that holds the key\n")


def test_the_archives_fingerprint_is_shown_with_its_control_characters_escaped(kelvanectl, tmp_path):
    key = new_key()
    forged = "0f\nKey match     yes\x1b[0m"
    result = verify(archive_recording(tmp_path, forged), tmp_path, key=key)
    shown = "0f\\nKey match     yes\\x1b[0m"
    assert (result.returncode, result.stderr) == (1, NO_URI_NOTE + FAILED)
    assert result.stdout == (ARCHIVE_OK + f"Archive key   {shown}\nYour key      {fingerprint(key)}\nKey match     no\n\n"
                             f"problem: key mismatch: archive fingerprint {shown}, your key fingerprints as "
                             f"{fingerprint(key)}\n".encode())


def test_the_key_is_trimmed_from_the_environment(kelvanectl, tmp_path):
    key = new_key()
    result = verify(archive_recording(tmp_path, fingerprint(key)), tmp_path, key=f"  {key.upper()}\n")
    assert result.returncode == 0, result.stderr
    assert b"Key match     yes\n" in result.stdout


def test_a_damaged_archive_reports_the_readers_error_and_nothing_else(kelvanectl, tmp_path, mongo_uri, db):
    whole = tmp_path / "whole.tar.gz"
    write_archive(whole, {"keys": [{"private_key_enc": "ab" * 40 + str(i)} for i in range(200)]})
    cut = tmp_path / "cut.tar.gz"
    cut.write_bytes(whole.read_bytes()[: whole.stat().st_size // 2])
    plain = tmp_path / "plain.txt"
    plain.write_text("not an archive")
    for archive, prefix in ((cut, (b"error: read archive: ", b"error: extract collections/keys.bson: ")),
                            (plain, (b"error: archive is not gzip: ",))):
        result = verify(str(archive), tmp_path, key=new_key(), uri=mongo_uri, db=db.name)
        assert (result.returncode, result.stdout) == (1, b"")
        assert result.stderr.startswith(prefix) and result.stderr.count(b"\n") == 1, result.stderr


def test_reads_standard_input_in_one_pass(kelvanectl, tmp_path, mongo_uri, db):
    key = new_key()
    db.keys.insert_one({"name": "signing", "private_key_enc": seal(key)})
    archive = archive_recording(tmp_path, fingerprint(key))
    with open(archive, "rb") as f:
        data = f.read()
    from_file = verify(archive, tmp_path, key=key, uri=mongo_uri, db=db.name)
    from_pipe = verify("-", tmp_path, key=key, uri=mongo_uri, db=db.name, input=data)
    assert (from_pipe.returncode, from_pipe.stdout, from_pipe.stderr) == (0, from_file.stdout, b"")
    assert from_pipe.stdout.endswith(b"\nThis archive will restore.\n")

    cut = verify("-", tmp_path, key=key, input=data[: len(data) // 2])
    assert (cut.returncode, cut.stdout) == (1, b"")
    assert cut.stderr.startswith(b"error: ") and cut.stderr.endswith(b": unexpected end of compressed data\n"), cut.stderr


def test_an_unreachable_database_is_an_error(kelvanectl, tmp_path):
    key = new_key()
    result = verify(archive_recording(tmp_path, fingerprint(key)), tmp_path, key=key,
                    uri="mongodb://127.0.0.1:1/control?serverSelectionTimeoutMS=300")
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.startswith(b"error: MongoDB did not answer: "), result.stderr


def test_a_uri_without_a_database_name_probes_the_archives_own_database(kelvanectl, tmp_path, mongo_uri, db):
    key = new_key()
    db.keys.insert_one({"name": "signing", "private_key_enc": seal(key)})
    archive = str(write_archive(tmp_path / "a.tar.gz", {"keys": [{"name": "signing"}]}, database=db.name,
                                fingerprint=fingerprint(key)))
    bare = mongo_uri.split("?")[0].rstrip("/") + "/"
    result = verify(archive, tmp_path, key=key, uri=bare)
    assert (result.returncode, result.stderr) == (0, (
        f'note: no database name given, so the live probe reads "{db.name}", the database this archive was made '
        f'from\n').encode())
    assert result.stdout.endswith(probe_line("decrypted a value from keys") + b"\nThis archive will restore.\n")

    # Quiet, a pass is the status alone.
    quiet = run("verify", "--quiet", archive, env={"MONGO_URI": bare, "KEY_ENCRYPTION_KEY": key})
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, b"", b"")


KEYLESS_NOTE = (b"note: neither the archive nor this environment names a key, which --allow-no-key accepts; "
                b"nothing here proves any ciphertext can be read\n")


# --allow-no-key passes only the archive and environment that both name no
# key; every other judgement stays as it is.
@pytest.mark.parametrize("recorded, in_hand, passed, problem", [
    (None, None, True, None),
    (None, "key", False, NO_FINGERPRINT),
    ("key", None, False, b"problem: KEY_ENCRYPTION_KEY is not set"),
])
def test_allow_no_key_passes_only_a_deployment_without_any_key(kelvanectl, tmp_path, recorded, in_hand, passed,
                                                               problem):
    key = new_key()
    archive = archive_recording(tmp_path, fingerprint(key) if recorded else None)
    env = {"KEY_ENCRYPTION_KEY": key} if in_hand else {}
    result = run("verify", "--allow-no-key", archive, env=env)
    if passed:
        assert (result.returncode, result.stdout, result.stderr) == (
            0, ARCHIVE_OK + b"\nThis archive will restore.\n", NO_URI_NOTE + KEYLESS_NOTE)
        as_json = run("verify", "--allow-no-key", "--json", "--quiet", archive, env=env)
        assert (as_json.returncode, as_json.stderr) == (0, b"")
        document = json.loads(as_json.stdout)
        assert document["findings"]["key"] == {"passed": True, "state": "none_allowed", "archive_fingerprint": None,
                                               "your_fingerprint": None, "problem": None}
        assert document["passed"] is True
    else:
        assert (result.returncode, result.stderr) == (1, NO_URI_NOTE + FAILED)
        assert problem in result.stdout


def test_an_archive_made_with_allow_no_key_verifies_with_it_against_its_database(kelvanectl, tmp_path, mongo_uri, db):
    db.users.insert_one({"name": "root"})
    out = tmp_path / "out"
    out.mkdir()
    made = run("backup", "--allow-no-key", "--quiet", "--out", str(out), env={"MONGO_URI": mongo_uri,
                                                                             "MONGO_DB": db.name})
    assert made.returncode == 0, made.stderr
    [archive] = [str(p) for p in out.iterdir()]
    env = {"MONGO_URI": mongo_uri, "MONGO_DB": db.name}
    without = run("verify", archive, env=env)
    assert (without.returncode, without.stderr) == (1, FAILED)
    assert NEITHER in without.stdout
    result = run("verify", "--allow-no-key", archive, env=env)
    assert (result.returncode, result.stdout, result.stderr) == (0, ARCHIVE_OK + b"\nThis archive will restore.\n",
                                                                 KEYLESS_NOTE)


def test_the_key_may_come_from_a_file(kelvanectl, tmp_path):
    key = new_key()
    key_file = tmp_path / "key"
    key_file.write_text(key + "\n")
    key_file.chmod(0o600)
    archive = archive_recording(tmp_path, fingerprint(key))
    result = run("verify", archive, env={"KEY_ENCRYPTION_KEY_FILE": str(key_file)})
    assert (result.returncode, result.stderr) == (0, NO_URI_NOTE)
    assert b"Key match     yes\n" in result.stdout

    both = run("verify", archive, env={"KEY_ENCRYPTION_KEY_FILE": str(key_file), "KEY_ENCRYPTION_KEY": key})
    assert (both.returncode, both.stdout, both.stderr) == (
        1, b"", b"error: KEY_ENCRYPTION_KEY and KEY_ENCRYPTION_KEY_FILE are both set; set only one of them\n")


def test_an_archive_made_by_backup_verifies_with_its_key_and_database(kelvanectl, tmp_path, mongo_uri, db):
    key, other = new_key(), new_key()
    db.keys.insert_one({"name": "signing", "private_key_enc": seal(key, b"-----BEGIN PRIVATE KEY-----")})
    db.secrets.insert_one({"name": "api", "encrypted_value": seal(key)})
    out = tmp_path / "out"
    out.mkdir()
    made = run("backup", "--out", str(out), env={"MONGO_URI": mongo_uri, "MONGO_DB": db.name,
                                                  "KEY_ENCRYPTION_KEY": key})
    assert made.returncode == 0, made.stderr
    [archive] = [str(p) for p in out.iterdir()]

    result = verify(archive, tmp_path, key=key, uri=mongo_uri, db=db.name)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == (ARCHIVE_OK + f"Archive key   {fingerprint(key)}\nYour key      {fingerprint(key)}\n"
                             .encode() + b"Key match     yes\n" + probe_line("decrypted a value from keys, secrets") +
                             b"\nThis archive will restore.\n")

    result = verify(archive, tmp_path, key=other, uri=mongo_uri, db=db.name)
    assert (result.returncode, result.stderr) == (1, FAILED)
    assert probe_line("FAILED against keys, secrets") in result.stdout


@pytest.mark.parametrize("with_key", [True, False])
def test_a_database_with_no_collections_is_a_problem_not_a_skipped_probe(kelvanectl, tmp_path, mongo_uri, db,
                                                                         with_key):
    key = new_key()
    db.keys.insert_one({"private_key_enc": seal(key)})
    typo = db.name + "x"
    result = verify(archive_recording(tmp_path, fingerprint(key)), tmp_path, key=key if with_key else None,
                    uri=mongo_uri, db=typo)
    assert (result.returncode, result.stderr) == (1, FAILED)
    assert b"Live probe" not in result.stdout
    assert result.stdout.endswith(f"problem: database {typo} holds no collections; check the database name\n"
                                  .encode())
