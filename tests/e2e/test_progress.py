"""The progress line, under a real pseudo-terminal as an operator sees it:
drawn only when standard error is a terminal, redrawn in place at most about
ten times a second, erased before every other message so that those read as
they do without it, off with --no-progress, and absent through a pipe."""

import fcntl
import os
import pty
import re
import struct
import subprocess
import termios
import time

import pytest

from archives import write_archive
from conftest import KELVANECTL, run

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
DOCUMENTS = 12000
ERASE = b"\r\x1b[K"
COLUMNS = 100


def environment(extra):
    base = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY")}
    # A terminal that takes control sequences, whatever the one running the
    # suite is (CI has none).
    return {**base, "TERM": "xterm", **extra}


def at_terminal(*args, env, columns=COLUMNS):
    """Runs kelvanectl with standard error on a pseudo-terminal of `columns`
    columns and standard output on a pipe; returns the status, standard
    output, what the terminal received (line ends as written) and the time
    the run took."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.ONLCR  # the bytes as written, without \n becoming \r\n
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    began = time.monotonic()
    process = subprocess.Popen([KELVANECTL, *args], env=environment(env), stdout=subprocess.PIPE, stderr=slave,
                               stdin=subprocess.DEVNULL)
    os.close(slave)
    screen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the last writer is gone
            break
        if not chunk:
            break
        screen += chunk
    out = process.stdout.read()
    process.wait(timeout=120)
    os.close(master)
    return process.returncode, out, screen, time.monotonic() - began


def progress_lines(screen):
    """Each line drawn in place: the text after an erase, up to the next
    control sequence or line break."""
    return [m.group(1).decode() for m in re.finditer(rb"\r\x1b\[K([^\r\n\x1b]+)(?=\r\x1b\[K)", screen)]


def without_progress(screen):
    """The terminal's text with every progress line and erase taken out."""
    return re.sub(rb"\r\x1b\[K[^\r\n\x1b]*(?=\r\x1b\[K)", b"", screen).replace(ERASE, b"")


def check_drawing(screen, seconds, columns=COLUMNS):
    lines = progress_lines(screen)
    assert lines, "no progress was drawn"
    assert all(len(line) <= columns - 1 for line in lines), "a line is wider than the terminal"
    # At most about ten a second, with a little slack for the clocks.
    assert len(lines) <= seconds * 10 + 3, (len(lines), seconds)
    # Every other message starts on a clean line: right after an erase, or
    # after a line break.
    for message in re.finditer(rb"(warning|note|wrote|error|stopped): ", screen):
        before = screen[: message.start()]
        assert before == b"" or before.endswith(ERASE) or before.endswith(b"\n"), screen[message.start() - 40:]
    return lines


@pytest.fixture(scope="module")
def big(client):
    name = f"e2e_progress_{os.getpid()}"
    database = client[name]
    for collection in ("alpha", "beta"):
        database[collection].insert_many([{"_id": i, "pad": "x" * 800} for i in range(DOCUMENTS)])
    yield database
    client.drop_database(name)


def backup_env(mongo_uri, database):
    return {"MONGO_URI": mongo_uri, "MONGO_DB": database.name, "KEY_ENCRYPTION_KEY": KEY}


def test_backup_shows_each_collections_documents_bytes_and_rate(mongo_uri, big, tmp_path):
    (tmp_path / "pipe").mkdir()
    (tmp_path / "tty").mkdir()
    piped = run("backup", "--out", str(tmp_path / "pipe"), env=backup_env(mongo_uri, big))
    status, out, screen, seconds = at_terminal("backup", "--out", str(tmp_path / "tty"),
                                               env=backup_env(mongo_uri, big))
    assert (status, out, piped.returncode, piped.stdout) == (0, b"", 0, b"")
    assert b"\r" not in piped.stderr and b"\x1b" not in piped.stderr, "a pipe saw progress"

    lines = check_drawing(screen, seconds)
    parsed = [re.fullmatch(r"backup (alpha|beta): (\d+) documents, [\d.]+ [KMG]?B, [\d.]+ [KMG]?B/s", line)
              for line in lines]
    assert all(parsed), lines
    alpha = [int(m.group(2)) for m in parsed if m.group(1) == "alpha"]
    assert alpha == sorted(alpha) and all(0 < n <= DOCUMENTS for n in alpha)
    # The summary reads as through the pipe, the archive's name aside.
    name = lambda text: re.sub(rb"\S+\.tar\.gz", b"ARCHIVE", text)
    assert name(without_progress(screen)) == name(piped.stderr)


@pytest.fixture(scope="module")
def archive(big, mongo_uri, tmp_path_factory):
    out = tmp_path_factory.mktemp("archive")
    assert run("backup", "--out", str(out), env=backup_env(mongo_uri, big)).returncode == 0
    return next(out.glob("*.tar.gz"))


def test_restore_shows_documents_of_the_total_rate_and_time_left(mongo_uri, client, archive, tmp_path):
    targets = [client[f"e2e_progress_target_{os.getpid()}_{i}"] for i in range(2)]
    try:
        env = lambda target: {"MONGO_URI": mongo_uri, "MONGO_DB": target.name, "KEY_ENCRYPTION_KEY": KEY,
                              "TMPDIR": str(tmp_path)}
        piped = run("restore", str(archive), env=env(targets[0]))
        status, out, screen, seconds = at_terminal("restore", str(archive), env=env(targets[1]))
        assert (status, piped.returncode) == (0, 0)
        assert out == piped.stdout.replace(targets[0].name.encode(), targets[1].name.encode())
        assert b"\r" not in piped.stderr and b"\x1b" not in piped.stderr, "a pipe saw progress"

        lines = check_drawing(screen, seconds)
        loading = [re.fullmatch(rf"restore (alpha|beta): (\d+) of {DOCUMENTS} documents, \d+/s, about "
                                r"(\d+s|\d+m\d\ds|\d+h\d\dm) left", line) for line in lines
                   if line.startswith("restore ")]
        assert loading and all(loading), lines
        assert all(int(m.group(2)) % 1000 == 0 for m in loading), "progress between batches"
        assert without_progress(screen) == piped.stderr
        assert os.listdir(tmp_path) == []
    finally:
        for target in targets:
            client.drop_database(target.name)


@pytest.fixture(scope="module")
def large_archive(tmp_path_factory):
    """An archive whose reading takes a while: a collection member of random
    bytes, which do not compress."""
    path = tmp_path_factory.mktemp("large") / "large.tar.gz"
    return write_archive(path, {"blobs": os.urandom(160 << 20)}, compresslevel=1)


@pytest.mark.parametrize("command, columns", [("inspect", COLUMNS), ("verify", COLUMNS), ("inspect", 30)])
def test_reading_a_large_archive_shows_bytes_read_of_its_size(large_archive, tmp_path, command, columns):
    env = {"TMPDIR": str(tmp_path), "KEY_ENCRYPTION_KEY": KEY}
    piped = run(command, str(large_archive), env=env)
    status, out, screen, seconds = at_terminal(command, str(large_archive), env=env, columns=columns)
    assert (status, out) == (piped.returncode, piped.stdout)

    lines = check_drawing(screen, seconds, columns)
    size = os.path.getsize(large_archive)
    for line in lines:
        if columns < COLUMNS:  # cut to the terminal's width
            assert len(line) == columns - 1 and line.startswith("reading archive: "), line
            continue
        m = re.fullmatch(r"reading archive: ([\d.]+) ([KM]?)B of ([\d.]+) MB \((\d+)%\)", line)
        assert m, line
        assert float(m.group(3)) == round(size / (1 << 20), 1) and 0 <= int(m.group(4)) <= 100
    assert without_progress(screen) == piped.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args", [
    ["inspect", "--no-progress", "ARCHIVE"],
    ["verify", "--no-progress", "ARCHIVE"],
    ["restore", "--no-progress", "--force", "--confirm-db", "DB", "ARCHIVE"],
    ["backup", "--no-progress", "--out", "OUT"],
])
def test_no_progress_draws_nothing_at_a_terminal(mongo_uri, big, db, archive, tmp_path, args):
    args = [{"ARCHIVE": str(archive), "DB": db.name, "OUT": str(tmp_path)}.get(a, a) for a in args]
    database = db if args[0] == "restore" else big
    env = {**backup_env(mongo_uri, database), "TMPDIR": str(tmp_path)}
    status, _, screen, _ = at_terminal(*args, env=env)
    assert status == 0, screen
    assert b"\x1b" not in screen and b"\r" not in screen, screen[:200]
