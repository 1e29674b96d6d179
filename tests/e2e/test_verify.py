"""verify as an operator meets it: the report, the note without a database,
the live probe against envelopes sealed by an independent implementation, and
the exit status as the verdict."""

import gzip
import hashlib
import io
import json
import os
import re
import tarfile

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import run

ARCHIVE_OK = b"Archive       intact, every member matches its checksum\n"
NO_URI_NOTE = b"note: no MongoDB URI: pass --mongo-uri or set MONGO_URI, so this checks the archive and the key only\n"
FAILED = b"error: verification failed\n"
NEITHER = (b"problem: neither the archive nor this environment names a key; "
           b"nothing here proves the archive's ciphertext can ever be read\n")
NO_FINGERPRINT = b"problem: the archive carries no key fingerprint, so it cannot be matched against the key you hold\n"


# The client library's own log lines: FerretDB has no endSessions, which the
# library reports when the client disconnects; MongoDB gives none.
LIBRARY_LOG = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d+: .*\n?", re.MULTILINE)


def new_key():
    return os.urandom(32).hex()


def fingerprint(key):
    return hashlib.sha256(bytes.fromhex(key)).hexdigest()


def seal(key, secret=b"a stored secret"):
    """The control plane's envelope: nonce, ciphertext and tag, in hex."""
    nonce = os.urandom(12)
    return (nonce + AESGCM(bytes.fromhex(key)).encrypt(nonce, secret, None)).hex()


def write_archive(path, fingerprint=None, members=None, entries=None):
    """A gzip-compressed tar archive with a manifest recording `fingerprint`;
    `members` maps member names to bytes, `entries` are the manifest's
    collection rows."""
    manifest = {"format_version": 1, "created_at": "2026-01-01T00:00:00Z", "kelvane_version": "v0.2.0",
                "hostname": "tests", "mongo_db": "control", "mongo_server_version": "",
                "key_fingerprint": fingerprint, "collections": entries or [], "excluded": []}
    members = dict(members or {})
    members["manifest.json"] = json.dumps(manifest, indent=2).encode()
    with gzip.open(path, "wb") as gz, tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return str(path)


def verify(archive, tmp_path, key=None, uri=None, db=None):
    env = {"TMPDIR": str(tmp_path / "tmp")}
    os.makedirs(env["TMPDIR"], exist_ok=True)
    if key is not None:
        env["KEY_ENCRYPTION_KEY"] = key
    if uri is not None:
        env["MONGO_URI"] = uri
    if db is not None:
        env["MONGO_DB"] = db
    result = run("verify", archive, env=env)
    assert os.listdir(env["TMPDIR"]) == [], "the extraction directory was left behind"
    result.stderr = LIBRARY_LOG.sub(b"", result.stderr)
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
        [b"Archive key   " + fingerprint(o).encode() + b"\n", b"Your key      " + fingerprint(k).encode() + b"\n"],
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
    if live and in_hand:
        lines = lines + [probe_line("decrypted a value from keys")]
    return fp, (key if in_hand else None), lines, problem


@pytest.mark.parametrize("row", KEY_ROWS)
def test_key_judgement_without_a_database(kelvanectl, tmp_path, row):
    key, other = new_key(), new_key()
    fp, in_hand, lines, problem = judged(row, key, other, live=False)
    result = verify(write_archive(tmp_path / "a.tar.gz", fp), tmp_path, key=in_hand)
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
    result = verify(write_archive(tmp_path / "a.tar.gz", fp), tmp_path, key=in_hand, uri=mongo_uri, db=db.name)
    report = ARCHIVE_OK + b"".join(lines)
    if problem is None:
        assert (result.returncode, result.stdout, result.stderr) == (0, report + b"\nThis archive will restore.\n", b"")
    else:
        assert (result.returncode, result.stdout, result.stderr) == (1, report + b"\n" + problem, FAILED)


# Seeds (collection, document) -> the live-probe line; "K" stands for an
# envelope under the key in hand, "O" for one under another key.
PROBE_CASES = {
    "keys before secrets": ([("secrets", {"encrypted_value": "K"}), ("keys", {"private_key_enc": "O"})],
                            "FAILED against keys"),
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
    result = verify(write_archive(tmp_path / "a.tar.gz", fingerprint(key)), tmp_path, key=key, uri=mongo_uri,
                    db=db.name)
    report = (ARCHIVE_OK + b"Archive key   " + fingerprint(key).encode() + b"\nYour key      " +
              fingerprint(key).encode() + b"\nKey match     yes\n" + probe_line(line))
    if line.startswith("FAILED"):
        collection = line.split()[-1]
        problem = f"problem: the key in hand does not decrypt live ciphertext in {collection}\n".encode()
        assert (result.returncode, result.stdout, result.stderr) == (1, report + b"\n" + problem, FAILED)
    else:
        assert (result.returncode, result.stdout, result.stderr) == (0, report + b"\nThis archive will restore.\n", b"")


def test_a_wrong_key_matches_no_fingerprint_and_still_probes(kelvanectl, tmp_path, mongo_uri, db):
    key, wrong = new_key(), new_key()
    db.secrets.insert_one({"encrypted_value": seal(key)})
    result = verify(write_archive(tmp_path / "a.tar.gz", fingerprint(key)), tmp_path, key=wrong, uri=mongo_uri,
                    db=db.name)
    assert result.returncode == 1
    assert result.stdout == (
        ARCHIVE_OK + f"Archive key   {fingerprint(key)}\nYour key      {fingerprint(wrong)}\n".encode() +
        probe_line("FAILED against secrets") + b"\n" +
        f"problem: key mismatch: archive fingerprint {fingerprint(key)}, your key fingerprints as "
        f"{fingerprint(wrong)}\n".encode() +
        b"problem: the key in hand does not decrypt live ciphertext in secrets\n")
    assert result.stderr == FAILED


@pytest.mark.parametrize("with_database", [False, True])
def test_a_malformed_key_is_an_error_not_a_report(kelvanectl, tmp_path, mongo_uri, db, with_database):
    uri = mongo_uri if with_database else None
    result = verify(write_archive(tmp_path / "a.tar.gz", fingerprint(new_key())), tmp_path, key=new_key()[:63],
                    uri=uri, db=db.name)
    note = b"" if with_database else NO_URI_NOTE
    assert (result.returncode, result.stdout, result.stderr) == (
        1, b"", note + b"error: KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): not hexadecimal\n")


def test_the_key_is_trimmed_from_the_environment(kelvanectl, tmp_path):
    key = new_key()
    result = verify(write_archive(tmp_path / "a.tar.gz", fingerprint(key)), tmp_path, key=f"  {key.upper()}\n")
    assert result.returncode == 0, result.stderr
    assert b"Key match     yes\n" in result.stdout


def test_a_damaged_archive_reports_the_readers_error_and_nothing_else(kelvanectl, tmp_path, mongo_uri):
    data = b"\x10\x00\x00\x00\x02k\x00\x02\x00\x00\x00v\x00\x00"
    entry = {"name": "keys", "documents": 1, "bytes": len(data), "sha256": hashlib.sha256(b"other").hexdigest()}
    archive = write_archive(tmp_path / "a.tar.gz", None, {"collections/keys.bson": data}, [entry])
    result = verify(archive, tmp_path, key=new_key(), uri=mongo_uri, db="control")
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.startswith(b"error: archive member failed its checksum: keys checksum "), result.stderr

    (tmp_path / "plain.txt").write_text("not an archive")
    result = verify(str(tmp_path / "plain.txt"), tmp_path)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.startswith(b"error: archive is not gzip: "), result.stderr


def test_an_unreachable_database_is_an_error(kelvanectl, tmp_path):
    key = new_key()
    result = verify(write_archive(tmp_path / "a.tar.gz", fingerprint(key)), tmp_path, key=key,
                    uri="mongodb://127.0.0.1:1/control?serverSelectionTimeoutMS=300")
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.startswith(b"error: MongoDB did not answer: "), result.stderr


def test_a_uri_without_a_database_name_checks_archive_and_key_only(kelvanectl, tmp_path):
    key = new_key()
    # Nothing listens there: a connection attempt would fail the command.
    result = verify(write_archive(tmp_path / "a.tar.gz", fingerprint(key)), tmp_path, key=key,
                    uri="mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300")
    assert result.returncode == 0
    assert result.stderr == (b"note: no database name: pass --db, set MONGO_DB, or put one in the URI path, "
                             b"so this checks the archive and the key only\n")
    assert result.stdout.endswith(b"Key match     yes\n\nThis archive will restore.\n")
