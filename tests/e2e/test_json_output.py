"""inspect --json and verify --json read back with Python's own JSON reader:
the manifest's fields as the archive's manifest.json holds them, each finding
of verify under its stable name, the same verdict and exit status as the text
report, and a document even for an archive that cannot be opened."""

import json
import os
import tarfile

import pytest

from archives import fingerprint, write_archive
from conftest import run
from test_verify import KEY_ROWS, judged, new_key, seal

FINDINGS = ["integrity", "key", "probe"]


def tmp_env(tmp_path, **extra):
    env = {"TMPDIR": str(tmp_path / "tmp"), **{k: v for k, v in extra.items() if v is not None}}
    os.makedirs(env["TMPDIR"], exist_ok=True)
    return env


def run_both(command, archive, tmp_path, **extra):
    """The command with --json and without, and its document parsed."""
    env = tmp_env(tmp_path, **extra)
    as_json = run(command, "--json", str(archive), env=env)
    as_text = run(command, str(archive), env=env)
    assert os.listdir(env["TMPDIR"]) == [], "the extraction directory was left behind"
    assert as_json.stdout.isascii(), "the document is not ASCII"
    document = json.loads(as_json.stdout)
    assert next(iter(document)) == "schema_version", "a reader learns the layout first"
    assert document["schema_version"] == 1
    return document, as_json, as_text


def manifest_in(archive):
    with tarfile.open(archive, "r:gz") as tar:
        return json.load(tar.extractfile("manifest.json"))


def text_problems(stdout):
    return [line[len(b"problem: "):].decode() for line in stdout.splitlines() if line.startswith(b"problem: ")]


def test_inspect_prints_the_manifest_as_the_archive_records_it(kelvanectl, mongo_uri, db, tmp_path):
    db.keys.insert_many([{"n": i, "text": "ключ \x1b[31m <&>"} for i in range(40)])
    db.users.insert_one({"name": "root"})
    db.audit.insert_one({"event": "x"})
    key = new_key()
    made = run("backup", "--out", str(tmp_path), "--exclude", "audit",
               env={"MONGO_URI": mongo_uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": key})
    assert made.returncode == 0, made.stderr
    archive = next(tmp_path.glob("*.tar.gz"))

    document, as_json, as_text = run_both("inspect", archive, tmp_path)
    assert (as_json.returncode, as_json.stderr) == (0, b"")
    assert document == {"schema_version": 1, "archive": str(archive), "manifest": manifest_in(archive)}
    assert [c["name"] for c in document["manifest"]["collections"]] == ["keys", "users"]
    assert document["manifest"]["key_fingerprint"] == fingerprint(key)
    assert as_text.stdout.startswith(b"Created       ")


def test_texts_with_control_characters_come_back_exactly(kelvanectl, tmp_path):
    forged = "0f\nKey match     yes\x1b[0m\u0085é"
    archive = write_archive(tmp_path / "a.tar.gz", {"we\x1bird\u2028": [{"a": 1}]}, fingerprint=forged,
                            excluded=["x\ty"], views={"recent": '{"viewOn": "we", "pipeline": []}'})
    document, as_json, _ = run_both("inspect", archive, tmp_path)
    assert as_json.returncode == 0
    assert document["manifest"] == manifest_in(archive)
    assert document["manifest"]["views"] == ["recent"]
    # Nothing the archive says reaches the terminal raw: no control byte but
    # the document's own line breaks.
    assert all(byte >= 0x20 or byte == 0x0A for byte in as_json.stdout)
    assert as_json.stdout.count(b"\n") == len(json.dumps(document, indent=2).splitlines())


def expected_key(row, fp, in_hand, problem):
    state = {"neither": "neither", "no fingerprint": "no_fingerprint", "match": "match", "mismatch": "mismatch",
             "no key": "no_key"}[row]
    return {"passed": problem is None, "state": state, "archive_fingerprint": fp,
            "your_fingerprint": fingerprint(in_hand) if in_hand else None,
            "problem": problem.decode()[len("problem: "):-1] if problem else None}


@pytest.mark.parametrize("live", [False, True])
@pytest.mark.parametrize("row", KEY_ROWS)
def test_verify_names_each_finding_and_keeps_the_verdict(kelvanectl, tmp_path, mongo_uri, db, row, live):
    key, other = new_key(), new_key()
    db.keys.insert_one({"name": "signing", "private_key_enc": seal(key)})
    fp, in_hand, _, problem = judged(row, key, other, live=live)
    archive = write_archive(tmp_path / "a.tar.gz", {"keys": [{"name": "signing"}]}, fingerprint=fp)
    document, as_json, as_text = run_both("verify", archive, tmp_path, KEY_ENCRYPTION_KEY=in_hand,
                                          MONGO_URI=mongo_uri if live else None, MONGO_DB=db.name)

    assert as_json.returncode == as_text.returncode == (0 if problem is None else 1)
    assert as_json.stderr == as_text.stderr
    assert list(document) == ["schema_version", "archive", "manifest", "findings", "problems", "passed"]
    assert document["manifest"] == manifest_in(archive)
    assert list(document["findings"]) == FINDINGS
    assert document["findings"]["integrity"] == {"passed": True, "state": "intact", "problem": None}
    assert document["findings"]["key"] == expected_key(row, fp, in_hand, problem)
    probe = document["findings"]["probe"]
    if live and in_hand:
        assert probe == {"passed": True, "state": "decrypted", "collection": "keys",
                         "collections": [{"name": "keys", "decrypted": True}], "problem": None}
    else:
        assert probe == {"passed": None, "state": "not_run", "collection": None, "collections": [], "problem": None}
    assert document["problems"] == text_problems(as_text.stdout)
    assert document["passed"] is (problem is None)


@pytest.mark.parametrize("seed, probe", [
    ({"secrets": {"encrypted_value": "O"}},
     {"passed": False, "state": "failed", "collection": "secrets",
      "collections": [{"name": "secrets", "decrypted": False}],
      "problem": "the key in hand does not decrypt live ciphertext in secrets"}),
    ({"notes": {"private_key_enc": "K"}},
     {"passed": True, "state": "no_ciphertext", "collection": None, "collections": [], "problem": None}),
    ({}, {"passed": False, "state": "database_empty", "collection": None, "collections": [], "problem": "DB"}),
])
def test_verify_reports_the_probe(kelvanectl, tmp_path, mongo_uri, db, seed, probe):
    key, other = new_key(), new_key()
    for collection, document in seed.items():
        db[collection].insert_one({f: seal({"K": key, "O": other}[v]) for f, v in document.items()})
    archive = write_archive(tmp_path / "a.tar.gz", {"keys": []}, fingerprint=fingerprint(key))
    document, as_json, as_text = run_both("verify", archive, tmp_path, KEY_ENCRYPTION_KEY=key, MONGO_URI=mongo_uri,
                                          MONGO_DB=db.name)
    if probe["problem"] == "DB":
        probe = {**probe, "problem": f"database {db.name} holds no collections; check the database name"}
    assert document["findings"]["probe"] == probe
    assert document["findings"]["key"]["state"] == "match"
    assert document["passed"] is probe["passed"]
    assert as_json.returncode == as_text.returncode == (0 if probe["passed"] else 1)
    assert document["problems"] == text_problems(as_text.stdout)


@pytest.mark.parametrize("content", [None, b"not an archive\n"])
def test_an_archive_that_cannot_be_opened_is_an_integrity_finding(kelvanectl, tmp_path, content):
    archive = tmp_path / "bad.tar.gz"
    if content is not None:
        archive.write_bytes(content)
    document, as_json, as_text = run_both("verify", archive, tmp_path, KEY_ENCRYPTION_KEY=new_key())
    error = as_text.stderr.decode().splitlines()[-1]
    assert error.startswith("error: ")
    assert (as_json.returncode, as_json.stderr) == (1, as_text.stderr)
    assert document["manifest"] is None
    assert document["findings"]["integrity"] == {"passed": False, "state": "unreadable",
                                                 "problem": error[len("error: "):]}
    assert document["findings"]["key"]["state"] == document["findings"]["probe"]["state"] == "not_run"
    assert (document["problems"], document["passed"]) == ([error[len("error: "):]], False)


def test_inspect_of_an_unusable_archive_prints_no_document(kelvanectl, tmp_path):
    env = tmp_env(tmp_path)
    result = run("inspect", "--json", str(tmp_path / "missing.tar.gz"), env=env)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.startswith(b"error: open archive: ")


@pytest.mark.parametrize("args, error", [
    (["backup", "--threads", "0"], '--threads: "0" is not a positive integer: kelvanectl backup takes no arguments'),
    (["backup", "--bogus"], 'unknown flag "--bogus" for "kelvanectl backup": kelvanectl backup takes no arguments'),
    (["restore", "--parallel", "0", "a.tar.gz"], '--parallel: "0" is not a positive integer: kelvanectl restore'),
    (["list"], "accepts 1 arg(s), received 0: kelvanectl list takes DIR"),
    (["list", "--max-age", "1y", "."], '--max-age: "1y" is not a duration'),
    (["prune", "."], "prune needs a keep rule"),
    (["prune", "--keep-last", "-1", "."], '--keep-last: "-1" is not a positive integer'),
])
def test_a_refused_command_line_still_prints_its_document(kelvanectl, tmp_path, args, error):
    # --json last, past the word the parser stopped at.
    result = run(*args, "--json", cwd=tmp_path)
    assert result.returncode == 1
    document = json.loads(result.stdout)
    assert document["schema_version"] == 1
    assert document["error"].startswith(error), document["error"]
    assert result.stderr.decode() == f"error: {document['error']}\n"
    if args[0] in ("backup", "restore"):
        assert document["ok"] is False
    else:
        assert (document["archives"], document["partials"]) == ([], [])
