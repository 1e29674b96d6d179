"""Runs with a standard descriptor closed by the caller (`>&-`, `2>&-`), as a
scheduler or a careless shell line starts them: no file or socket may take
the closed number and receive what was meant for the terminal."""

import glob
import os
import subprocess

import bson

from archives import write_archive
from conftest import KELVANECTL

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
UNREACHABLE = "mongodb://127.0.0.1:9/?serverSelectionTimeoutMS=500"


def with_closed(fds, *args, env, **kwargs):
    """Runs the program with descriptors `fds` really closed, not redirected."""
    base = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY")}

    def close():
        for fd in fds:
            os.close(fd)

    return subprocess.run([KELVANECTL, *args], env={**base, **env}, preexec_fn=close, timeout=120, **kwargs)


def test_backup_to_a_closed_standard_output_fails_before_connecting():
    result = with_closed([1], "backup", "--out", "-", env={"MONGO_URI": UNREACHABLE, "MONGO_DB": "control",
                                                             "KEY_ENCRYPTION_KEY": KEY}, stderr=subprocess.PIPE)
    assert (result.returncode, result.stderr) == (1, b"error: standard output is not open\n")


def test_backup_into_a_directory_with_every_standard_descriptor_closed(mongo_uri, db, tmp_path):
    db.things.insert_many([{"_id": i, "pad": "x" * 100} for i in range(50)])
    result = with_closed([0, 1, 2], "backup", "--out", str(tmp_path),
                         env={"MONGO_URI": mongo_uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY})
    assert result.returncode == 0
    [archive] = glob.glob(str(tmp_path / "kelvane-backup-*.tar.gz"))
    listed = subprocess.run(["tar", "-tzf", archive], capture_output=True, check=True).stdout.decode().split()
    assert listed == ["collections/things.bson", "indexes/things.json", "manifest.json"]


def test_restore_and_verify_with_standard_error_closed(mongo_uri, db, tmp_path):
    """Both give warnings or notes on standard error while the connection is
    open; with descriptor 2 taken by the socket they would write into it."""
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [{"_id": i} for i in range(5)]},
                            excluded=["audit"], server_version="1.0.0")
    env = {"MONGO_URI": mongo_uri}
    result = with_closed([2], "restore", "--db", db.name, str(archive), env=env, stdout=subprocess.PIPE)
    assert result.returncode == 0
    assert result.stdout.decode().endswith(f"restored 1 collection into {db.name}\n")
    assert [d["_id"] for d in db.users.find().sort("_id", 1)] == list(range(5))

    result = with_closed([2], "verify", str(archive), env={**env, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY},
                         stdout=subprocess.PIPE)
    assert result.returncode == 1  # the archive records no key: a problem, reported on standard output
    assert b"problem: the archive carries no key fingerprint" in result.stdout


def test_restore_with_standard_input_closed_still_needs_its_confirmation(tmp_path):
    archive = write_archive(tmp_path / "a.tar.gz", {"users": [bson.decode(bson.encode({"_id": 1}))]})
    result = with_closed([0], "restore", "--db", "ops", "--force", str(archive), env={"MONGO_URI": UNREACHABLE},
                         capture_output=True)
    assert (result.returncode, result.stderr) == (
        1, b"error: restore not confirmed: --force with no terminal needs --confirm-db ops\n")
