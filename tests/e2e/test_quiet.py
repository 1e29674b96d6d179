"""--quiet on every command, run the way a scheduler runs it: nothing on
standard error for a run that went as asked, the result reports of inspect
and verify still on standard output, and the lines that say something asked
for did not happen, or failed, always."""

import pytest

from archives import fingerprint, write_archive
from conftest import run
from test_restore import KEY, LIBRARY_LOG, OTHER_KEY


def said(result):
    """What the program itself wrote on standard error."""
    return LIBRARY_LOG.sub(b"", result.stderr).decode()


@pytest.fixture
def env(mongo_uri, db, tmp_path):
    db.keys.insert_many([{"n": i} for i in range(5)])
    db.users.insert_one({"name": "root"})
    return {"MONGO_URI": mongo_uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY, "TMPDIR": str(tmp_path)}


@pytest.mark.parametrize("flag", ["--quiet", "-q"])
def test_a_nightly_round_prints_only_its_results(kelvanectl, client, env, db, tmp_path, flag):
    out = tmp_path / "out"
    out.mkdir()
    made = run("backup", flag, "--out", str(out), "--allow-no-key", env=env)
    assert (made.returncode, made.stdout, said(made)) == (0, b"", "")
    archive = next(out.glob("*.tar.gz"))

    target = db.name + "_r"
    try:
        loaded = run("restore", flag, "--db", target, str(archive), env=env)
        assert (loaded.returncode, loaded.stdout, said(loaded)) == (0, b"", "")
        assert client[target].keys.count_documents({}) == 5
    finally:
        client.drop_database(target)

    # Their reports are what these commands are for: they still print.
    for command in (["inspect"], ["verify"]):
        result = run(*command, flag, str(archive), env=env)
        loud = run(*command, str(archive), env=env)
        assert (result.returncode, said(result)) == (0, "")
        assert result.stdout == loud.stdout != b""


def test_verify_without_a_database_drops_its_note_but_not_its_report(kelvanectl, tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"keys": []}, fingerprint=fingerprint(KEY))
    result = run("verify", "-q", str(archive), env={"KEY_ENCRYPTION_KEY": KEY})
    assert (result.returncode, said(result)) == (0, "")
    assert result.stdout.endswith(b"This archive will restore.\n")


@pytest.mark.parametrize("case, command, expected", [
    ("an exclusion that matched nothing", ["backup", "--exclude", "ghost"],
     "warning: --exclude \"ghost\" matches no collection in {db}\n"),
    ("a key mismatch passed over", ["restore", "--ignore-key-mismatch"],
     "warning: proceeding past a key mismatch: ciphertext in"),
    ("collections the archive left out", ["restore"],
     "warning: this archive excluded audit; {db}_r will not have those collections after the restore\n"),
])
def test_warnings_that_something_asked_for_did_not_happen_still_print(kelvanectl, client, env, db, tmp_path, case,
                                                                     command, expected):
    archive = write_archive(tmp_path / "a.tar.gz", {"keys": [{"n": 1}]}, excluded=["audit"],
                            fingerprint=fingerprint(OTHER_KEY if "--ignore-key-mismatch" in command else KEY))
    target = db.name + "_r"
    args = ["--out", str(tmp_path)] if command[0] == "backup" else ["--db", target, str(archive)]
    try:
        result = run(command[0], "--quiet", *command[1:], *args, env=env)
    finally:
        client.drop_database(target)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b""
    assert said(result).startswith(expected.format(db=db.name)), case
    assert "Redis" not in said(result)


@pytest.mark.parametrize("command", [["backup", "--out", "/nonexistent/dir"], ["restore", "missing.tar.gz"],
                                     ["inspect", "missing.tar.gz"], ["verify", "missing.tar.gz"]])
def test_the_error_line_always_prints(kelvanectl, env, tmp_path, command):
    result = run(command[0], "--quiet", *command[1:], env=env, cwd=tmp_path)
    assert result.returncode == 1
    assert said(result).startswith("error: ")
