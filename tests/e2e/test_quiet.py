"""--quiet on every command, run the way a scheduler runs it, by one rule:
a run that succeeds prints nothing on either stream but a warning of a risk
the operator chose; a run that fails prints its errors, and verify and drill
the report that shows why; inspect, list without --max-age and prune
--dry-run still print their report."""

import json
import os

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
def test_a_nightly_round_that_succeeds_prints_nothing(kelvanectl, client, env, db, tmp_path, flag):
    out = tmp_path / "out"
    out.mkdir()
    made = run("backup", flag, "--out", str(out), env=env)
    assert (made.returncode, made.stdout, said(made)) == (0, b"", "")
    archive = next(out.glob("*.tar.gz"))

    target = db.name + "_r"
    try:
        loaded = run("restore", flag, "--db", target, str(archive), env=env)
        assert (loaded.returncode, loaded.stdout, said(loaded)) == (0, b"", "")
        assert client[target].keys.count_documents({}) == 5
    finally:
        client.drop_database(target)

    checks = [["verify", str(archive)], ["list", "--max-age", "1h", str(out)], ["prune", "--keep-last", "1", str(out)],
              ["drill", "--into", db.name + "_q", str(archive)]]
    for command in checks:
        result = run(command[0], flag, *command[1:], env=env)
        assert (result.returncode, result.stdout, said(result)) == (0, b"", ""), command
    assert db.name + "_q" not in client.list_database_names()

    # Their reports are what these commands are for: they still print (an
    # age in the listing may tick between two runs).
    for command in (["inspect", str(archive)], ["list", str(out)], ["prune", "--keep-last", "1", "--dry-run", str(out)]):
        result = run(command[0], flag, *command[1:], env=env)
        loud = run(*command, env=env)
        assert (result.returncode, said(result)) == (0, ""), command
        assert len(result.stdout.splitlines()) == len(loud.stdout.splitlines()) > 1, command
        assert archive.name.encode() in result.stdout or command[0] == "inspect", command


def test_a_failing_check_prints_its_report_and_its_error(kelvanectl, env, tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"keys": []}, fingerprint=fingerprint(OTHER_KEY))
    result = run("verify", "-q", str(archive), env={"KEY_ENCRYPTION_KEY": KEY})
    loud = run("verify", str(archive), env={"KEY_ENCRYPTION_KEY": KEY})
    assert (result.returncode, result.stdout, said(result)) == (1, loud.stdout, "error: verification failed\n")
    assert b"\nproblem: " in result.stdout

    stale = run("list", "-q", "--max-age", "1h", str(tmp_path))
    assert (stale.returncode, stale.stdout) == (1, b"")
    assert said(stale).startswith("error: no archive newer than --max-age 1h")


@pytest.mark.parametrize("case, command, printed", [
    ("a key mismatch passed over", ["restore", "--ignore-key-mismatch"],
     "warning: proceeding past a key mismatch: ciphertext in"),
    ("no key recorded", ["backup", "--allow-no-key"],
     "warning: no key recorded; nothing in this archive proves its ciphertext can ever be read\n"),
    ("a world-readable key file", ["backup"], "warning: KEY_ENCRYPTION_KEY_FILE "),
    ("an exclusion that matched nothing", ["backup", "--exclude", "ghost"], ""),
    ("collections the archive left out", ["restore"], ""),
])
def test_only_the_warnings_of_a_risk_chosen_print(kelvanectl, client, env, db, tmp_path, case, command, printed):
    archive = write_archive(tmp_path / "a.tar.gz", {"keys": [{"n": 1}]}, excluded=["audit"],
                            fingerprint=fingerprint(OTHER_KEY if "--ignore-key-mismatch" in command else KEY))
    run_env = dict(env)
    if "--allow-no-key" in command:
        del run_env["KEY_ENCRYPTION_KEY"]
    if case == "a world-readable key file":
        key_file = tmp_path / "kek"
        key_file.write_text(KEY)
        os.chmod(key_file, 0o644)
        del run_env["KEY_ENCRYPTION_KEY"]
        run_env["KEY_ENCRYPTION_KEY_FILE"] = str(key_file)
    target = db.name + "_r"

    def args(suffix):
        if command[0] != "backup":
            return ["--db", target + suffix, str(archive)]
        out = tmp_path / ("out" + suffix)
        out.mkdir()
        return ["--out", str(out)]

    try:
        result = run(command[0], "--quiet", *command[1:], *args(""), env=run_env)
        document = run(command[0], "--quiet", "--json", *command[1:], *args("j"), env=run_env)
    finally:
        client.drop_database(target)
        client.drop_database(target + "j")
    assert result.returncode == 0, result.stderr
    assert result.stdout == b""
    assert said(result).startswith(printed) and (printed or said(result) == ""), case
    assert "Redis" not in said(result)
    # Out of sight or not, every warning is in the document.
    assert document.returncode == 0, document.stderr
    assert json.loads(document.stdout)["warnings"], case


@pytest.mark.parametrize("command", [["backup", "--out", "/nonexistent/dir"], ["restore", "missing.tar.gz"],
                                     ["inspect", "missing.tar.gz"], ["verify", "missing.tar.gz"],
                                     ["list", "missing"], ["prune", "--keep-last", "1", "missing"]])
def test_the_error_line_always_prints(kelvanectl, env, tmp_path, command):
    result = run(command[0], "--quiet", *command[1:], env=env, cwd=tmp_path)
    assert result.returncode == 1
    assert said(result).startswith("error: ")
