"""How every command that reaches MongoDB connects: the same settings read
the same way, a refused login said as such, and a server slow to answer told
at a terminal."""

import os
import socket

import pytest

from archives import write_archive
from conftest import run
from test_progress import at_terminal

ARCHIVE_COMMANDS = ["restore", "drill", "verify"]


@pytest.fixture
def archive(tmp_path):
    return str(write_archive(tmp_path / "a.tar.gz", {"things": [{"_id": 1}]}))


@pytest.fixture
def silent_port():
    """A port that takes the connection and never says a word."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    yield listener.getsockname()[1]
    listener.close()


def connecting(command, archive, out):
    """The command line of `command` that connects with what the environment gives."""
    if command == "backup":
        return ["backup", "--allow-no-key", "--out", str(out)]
    return [command, "--allow-no-key", archive] if command != "restore" else [command, archive]


@pytest.mark.parametrize("command", ["backup", *ARCHIVE_COMMANDS])
def test_server_selection_try_once_gives_up_at_once_for_every_command(kelvanectl, archive, tmp_path, command):
    uri = "mongodb://127.0.0.1:1/zz?serverSelectionTryOnce=true&serverSelectionTimeoutMS=60000"
    result = run(*connecting(command, archive, tmp_path), env={"MONGO_URI": uri}, timeout=30)
    assert result.returncode == 1
    said = result.stderr.decode()
    assert said.startswith("error: MongoDB did not answer: ") and "serverSelectionTryOnce" in said, said


@pytest.mark.parametrize("command", ["backup", *ARCHIVE_COMMANDS])
def test_a_refused_login_says_so_on_one_line(kelvanectl, mongo_uri, archive, tmp_path, command):
    uri = mongo_uri.replace("://", "://intruder:hunter2hunter2@").rstrip("/") + "/zz?authSource=admin"
    result = run(*connecting(command, archive, tmp_path), env={"MONGO_URI": uri})
    assert result.returncode == 1
    said = result.stderr.decode()
    assert said.startswith("error: authentication failed (mechanism SCRAM-SHA-256 or SCRAM-SHA-1, as the server "
                           "offers; authSource admin): "), said
    assert said.count("\n") == 1 and "\\n" not in said and "hunter2" not in said


def test_a_server_slow_to_answer_is_told_at_a_terminal(kelvanectl, archive, tmp_path, silent_port):
    uri = f"mongodb://127.0.0.1:{silent_port}/zz?serverSelectionTimeoutMS=1500&connectTimeoutMS=2500"
    note = b"note: MongoDB is not answering yet; waiting up to 3s for it (Ctrl-C stops)\n"
    for command in ["backup", *ARCHIVE_COMMANDS]:
        status, _, screen, _ = at_terminal(*connecting(command, archive, tmp_path), env={"MONGO_URI": uri})
        assert status == 1
        assert screen.startswith(note) and screen.count(note) == 1, (command, screen)
        assert b"error: MongoDB did not answer: " in screen, (command, screen)
    # Quiet, or not at a terminal, the wait goes unsaid.
    status, _, screen, _ = at_terminal("verify", "--quiet", "--allow-no-key", archive, env={"MONGO_URI": uri})
    assert status == 1 and b"note:" not in screen, screen
    piped = run("verify", "--allow-no-key", archive, env={"MONGO_URI": uri})
    assert piped.returncode == 1 and b"note:" not in piped.stderr, piped.stderr
