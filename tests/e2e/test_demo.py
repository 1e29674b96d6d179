"""A new user's path: a fresh clone, one command, every command of the tool shown."""

import os
import re
import subprocess

SOURCE = os.environ.get("KELVANE_SOURCE_DIR", "")


def ferretdb_processes_under(path):
    out = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if "ferretdb" in line and path in line]


def test_demo_runs_from_a_fresh_clone_and_leaves_nothing_behind(tmp_path):
    assert SOURCE, "KELVANE_SOURCE_DIR must name the repository"
    clone = tmp_path / "clone"
    subprocess.run(["git", "clone", "-q", SOURCE, str(clone)], check=True)
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "KEY_ENCRYPTION_KEY"}
    env.update(TMPDIR=str(scratch), MONGO_URI="mongodb://192.0.2.1:1/never", MONGO_DB="never")

    # One pipe for both streams keeps the lines in the order a user sees them.
    result = subprocess.run([str(clone / "scripts" / "demo")], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=1200)
    out = result.stdout
    assert result.returncode == 0, out

    assert "demo: ignoring MONGO_URI and MONGO_DB" in out
    assert re.search(r"wrote \S+kelvane-backup-control-\d{8}T\d{6}Z\.tar\.gz: 7 collections, 89 documents", out)
    assert "\n7 collections, 89 documents, " in out
    assert "This archive will restore." in out
    assert "problem: key mismatch: archive fingerprint" in out
    assert "error: verification failed\n(exit status 1)" in out
    assert "error: target database is not empty: control holds apps (8)" in out
    assert "restored 7 collections into restored" in out
    assert "This archive restored, and read back as archived." in out
    assert re.search(r"\ncontrol +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .* kelvane-backup-control-", out)
    assert "would remove 0 files (0 B), kept 1" in out
    assert "$ kelvanectl completion bash | sed -n 1,3p\n# bash completion for kelvanectl" in out
    assert "control and restored match: 7 collections, 89 documents byte for byte" in out
    assert "KEY_ENCRYPTION_KEY=…" in out and not re.search(r"KEY_ENCRYPTION_KEY=[0-9a-f]{64}", out)

    assert list(scratch.iterdir()) == [], "the demo left files in its temporary directory"
    assert ferretdb_processes_under(str(clone)) == [], "the demo left its server running"
