"""The mistakes a new operator makes, each met with a message that says what
is wrong and how to put it right: one row a mistake, with the command, its exit
status and the line it must print. Where a terminal changes what happens, the
row runs at a real pseudo-terminal."""

import fcntl
import os
import re
import subprocess
import termios
import threading
import time

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from archives import fingerprint, write_archive
from conftest import KELVANECTL, SOURCE_DIR

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
OTHER = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"
# Nothing listens there: a row that reaches its message with this URI
# refused before it tried to connect.
NOWHERE = "mongodb://127.0.0.1:9/ctl?serverSelectionTimeoutMS=200&connectTimeoutMS=200"
# The library's refusal quotes the value it refuses, here the password too.
BAD_URI = "mongodb://ops:hunter2@127.0.0.1:9/ctl?connectTimeoutMS=hunter2"


def seal(key):
    nonce = os.urandom(12)
    return (nonce + AESGCM(bytes.fromhex(key)).encrypt(nonce, b"a stored secret", None)).hex()


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    folder = tmp_path_factory.mktemp("archives")
    return {
        "users": write_archive(folder / "users.tar.gz", {"users": [{"_id": 1}]}, fingerprint=fingerprint(KEY)),
        # keys, auth_providers and console_sessions hold ciphertext too, but
        # this archive carries none of them.
        "secrets": write_archive(folder / "secrets.tar.gz", {"secrets": [{"encrypted_value": seal(KEY)}],
                                                             "users": [{"_id": 1}]}, fingerprint=fingerprint(KEY)),
        "excluding": write_archive(folder / "excluding.tar.gz", {"users": [{"_id": 1}]}, excluded=["events"],
                                   fingerprint=fingerprint(KEY)),
    }


def environment(extra):
    base = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY", "TERM")}
    return {**base, **extra}


def fill(value, place):
    if isinstance(value, list):
        return [fill(v, place) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, place) for k, v in value.items()}
    return value.format(**place) if isinstance(value, str) else value


@pytest.fixture
def place(mongo_uri, db, archives, tmp_path):
    """What the rows' {names} stand for."""
    return {"uri": mongo_uri, "db": db.name, "tmp": str(tmp_path), "key": KEY, "other": OTHER,
            "fp": fingerprint(KEY), "other_fp": fingerprint(OTHER), "bad_uri": BAD_URI, "nowhere": NOWHERE,
            **{name: str(path) for name, path in archives.items()}}


# id: (what the database holds first, command line, environment, exit status,
#      the stream and line it must print, a text it must not print)
NO_TERMINAL = {
    "an unusable connection string": (
        {}, ["backup"], {"MONGO_URI": "{bad_uri}"}, 1,
        "err", 'error: connect to MongoDB: not a usable connection string: Unsupported value for "connecttimeoutms": '
               '"xxxxx"', "hunter2"),
    "an unusable connection string for verify": (
        {}, ["verify", "{users}"], {"MONGO_URI": "{bad_uri}", "KEY_ENCRYPTION_KEY": "{key}"}, 1,
        "err", 'error: connect to MongoDB: not a usable connection string: Unsupported value for "connecttimeoutms": '
               '"xxxxx"', "note:"),
    "an empty --out": (
        {}, ["backup", "--out="], {"MONGO_URI": "{nowhere}"}, 1,
        "err", "error: --out is empty: pass a directory, or - for standard output", None),
    "a missing output directory": (
        {}, ["backup", "--out", "{tmp}/missing"], {"MONGO_URI": "{nowhere}"}, 1,
        "err", 'error: output directory "{tmp}/missing" does not exist', None),
    "a key of three digits": (
        {"users": 1}, ["backup", "--out", "{tmp}"], {"MONGO_URI": "{uri}", "MONGO_DB": "{db}",
                                                     "KEY_ENCRYPTION_KEY": "abc"}, 1,
        "err", "error: KEY_ENCRYPTION_KEY must be a 64-character hex string (32 bytes): it has 3 of the 64 digits",
        None),
    "a target that holds data": (
        {"users": 2}, ["restore", "{users}"], {"MONGO_URI": "{uri}", "MONGO_DB": "{db}", "KEY_ENCRYPTION_KEY": "{key}"},
        1, "err", "error: target database is not empty: {db} holds users (2); pass --force --confirm-db {db} to drop "
                  "and reload the collections the archive carries, or restore into another --db", None),
    "a key that does not match": (
        {}, ["restore", "{secrets}"], {"MONGO_URI": "{uri}", "MONGO_DB": "{db}", "KEY_ENCRYPTION_KEY": "{other}"}, 1,
        "err", "error: KEY_ENCRYPTION_KEY does not match the archive: archive fingerprint {fp}, your key fingerprints "
               "as {other_fp}; set the key the archive was made with, or pass --ignore-key-mismatch to restore "
               "anyway, leaving the ciphertext in secrets unreadable for good", None),
    "a mismatch accepted": (
        {}, ["restore", "--ignore-key-mismatch", "{secrets}"],
        {"MONGO_URI": "{uri}", "MONGO_DB": "{db}", "KEY_ENCRYPTION_KEY": "{other}"}, 0,
        "err", "warning: proceeding past a key mismatch: ciphertext in secrets will be permanently unreadable",
        "keys, secrets"),
    "an excluded collection the target lacks": (
        {}, ["restore", "{excluding}"], {"MONGO_URI": "{uri}", "MONGO_DB": "{db}", "KEY_ENCRYPTION_KEY": "{key}"}, 0,
        "err", "warning: this archive excluded events; {db} will not have those collections after the restore",
        "empty after"),
    "an excluded collection the target holds": (
        {"events": 3}, ["restore", "--force", "--confirm-db", "{db}", "{excluding}"],
        {"MONGO_URI": "{uri}", "MONGO_DB": "{db}", "KEY_ENCRYPTION_KEY": "{key}"}, 0,
        "err", "warning: {db} already holds the collection events, which this archive does not carry: it is left "
               "untouched, beside the restored data", "excluded"),
    "verify with the wrong key": (
        {}, ["verify", "{users}"], {"KEY_ENCRYPTION_KEY": "{other}"}, 1,
        "out", "Key match     no", None),
    "verify against another database": (
        {"secrets": "sealed by other"}, ["verify", "{secrets}"],
        {"MONGO_URI": "{uri}", "MONGO_DB": "{db}", "KEY_ENCRYPTION_KEY": "{key}"}, 1,
        "out", "Live probe    FAILED against secrets in {db}, though the archive came from control", None),
    "verify with no key set": (
        {"secrets": "sealed"}, ["verify", "{secrets}"], {"MONGO_URI": "{uri}", "MONGO_DB": "{db}"}, 1,
        "out", "Live probe    skipped; KEY_ENCRYPTION_KEY is not set, so there is no key to try", None),
    "restore without its archive": (
        {}, ["restore"], {}, 1,
        "err", "error: accepts 1 arg(s), received 0: kelvanectl restore takes ARCHIVE; "
               "run 'kelvanectl restore --help'", None),
    "a word backup does not take": (
        {}, ["backup", "ex"], {}, 1,
        "err", "error: unknown command \"ex\" for \"kelvanectl backup\": kelvanectl backup takes no arguments; "
               "run 'kelvanectl backup --help'", None),
    "a command that does not exist": (
        {}, ["ex"], {}, 1,
        "err", "error: unknown command \"ex\" for \"kelvanectl\"; run 'kelvanectl --help'", None),
    "a mistyped command": (
        {}, ["bakup"], {}, 1,
        "err", "error: unknown command \"bakup\" for \"kelvanectl\"; did you mean \"backup\"? "
               "run 'kelvanectl --help'", None),
}


# The lines of the cases at a terminal, below.
NOT_CONFIRMED_WITHOUT_TERMINAL = "error: restore not confirmed: --force with no terminal needs --confirm-db {db}"
ARCHIVE_TO_A_TERMINAL = "error: refusing to write the archive to a terminal; redirect standard output or pass --out DIR"


def test_the_guide_says_what_each_mistake_means_and_what_to_do():
    """docs/guide/when-something-fails.md quotes every line of the tables,
    a name standing for any value of the row's {names}."""
    with open(os.path.join(SOURCE_DIR, "docs", "guide", "when-something-fails.md"), encoding="utf-8") as file:
        page = " ".join(file.read().split())
    lines = [row[5] for row in NO_TERMINAL.values()]
    lines += ['error: restore not confirmed: that is not "{db}"', "error: interrupted", NOT_CONFIRMED_WITHOUT_TERMINAL,
              ARCHIVE_TO_A_TERMINAL]
    for line in lines:
        shape = re.sub(r"\\\{\w+\\\}", ".+?", re.escape(" ".join(line.split())))
        assert re.search(shape, page), line


def seed(db, holds):
    for name, what in holds.items():
        if isinstance(what, int):
            db[name].insert_many([{"_id": i} for i in range(what)])
        else:
            db[name].insert_one({"encrypted_value": seal(OTHER if "other" in what else KEY)})


@pytest.mark.parametrize("case", NO_TERMINAL)
def test_a_mistake_without_a_terminal(kelvanectl, db, place, case):
    holds, args, env, status, stream, line, absent = NO_TERMINAL[case]
    seed(db, holds)
    # A session of its own has no controlling terminal, as under cron.
    result = subprocess.run([KELVANECTL, *fill(args, place)], env=environment(fill(env, place)),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120, start_new_session=True)
    printed = (result.stdout if stream == "out" else result.stderr).decode()
    assert result.returncode == status, result.stderr
    assert fill(line, place) in printed.splitlines(), printed
    if absent is not None:
        assert absent not in result.stdout.decode() + result.stderr.decode()


def feed(pipe, data, pause):
    try:
        for start in range(0, len(data), 1 << 16):
            pipe.write(data[start:start + (1 << 16)])
            pipe.flush()
            time.sleep(pause)
    except BrokenPipeError:  # a refusal need not read it all
        pass
    finally:
        pipe.close()


def at_terminal(args, env, *, typed=b"", stdin=None, keys_at=b"continue: ", trickle=0.0):
    """Runs kelvanectl in a session whose controlling terminal is a
    pseudo-terminal that also takes its standard output and error (and its
    standard input, unless `stdin` gives bytes for a pipe, fed in 64 KiB
    pieces `trickle` seconds apart). `typed` is keyed in once the screen shows
    `keys_at`. Returns the status and the screen."""
    master, slave = os.openpty()

    def take_terminal():
        fcntl.ioctl(1, termios.TIOCSCTTY, 0)

    process = subprocess.Popen([KELVANECTL, *args], env=environment(env), stdout=slave, stderr=slave,
                               stdin=slave if stdin is None else subprocess.PIPE, start_new_session=True,
                               preexec_fn=take_terminal)
    os.close(slave)
    if stdin is not None:
        threading.Thread(target=feed, args=(process.stdin, stdin, trickle), daemon=True).start()
    screen = b""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once nothing holds the terminal open
            break
        if not chunk:
            break
        screen += chunk
        if typed and keys_at in screen:
            os.write(master, typed)
            typed = b""
    process.wait(timeout=60)
    os.close(master)
    return process.returncode, screen


def test_progress_stays_off_a_terminal_that_takes_no_control_sequences(kelvanectl, tmp_path):
    # Fed slowly through a pipe, so that reading it lasts long enough to draw.
    blobs = [{"_id": i, "b": os.urandom(64 << 10)} for i in range(64)]
    archive = write_archive(tmp_path / "a.tar.gz", {"blobs": blobs}, compresslevel=1).read_bytes()
    screens = {term: at_terminal(["inspect", "-"], {"TMPDIR": str(tmp_path), "TERM": term}, stdin=archive,
                                 trickle=0.02)
               for term in ("xterm", "dumb")}
    assert [status for status, _ in screens.values()] == [0, 0], screens
    assert b"\r\x1b[K" in screens["xterm"][1]
    assert b"\x1b" not in screens["dumb"][1], screens["dumb"][1][:200]


# id: (what the database holds first, flags after "restore --force", whether
#      standard input carries the archive, keys typed, exit status, a pattern
#      of the screen)
AT_A_TERMINAL = {
    "input ended at the confirmation": (
        ["{users}"], False, b"\x04", 1,
        rb"continue: \r\nerror: restore not confirmed: that is not \"{db}\"\r\n"),
    "interrupted at the confirmation": (
        ["{users}"], False, b"\x03", 130, rb"continue: (\^C)?\r\nerror: interrupted\r\n"),
    "a piped archive, confirmed at the terminal": (
        ["-"], True, b"{db}\n", 0, rb"\r\nrestored 1 collection into {db}\r\n"),
}


@pytest.mark.parametrize("case", AT_A_TERMINAL)
def test_the_typed_confirmation_at_a_terminal(kelvanectl, db, place, archives, case):
    args, piped, typed, status, pattern = AT_A_TERMINAL[case]
    db.users.insert_one({"_id": "old"})
    code, screen = at_terminal(["restore", "--force", *fill(args, place)],
                               {"MONGO_URI": place["uri"], "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY},
                               typed=typed.replace(b"{db}", db.name.encode()),
                               stdin=archives["users"].read_bytes() if piped else None)
    assert code == status, screen
    assert re.search(pattern.replace(b"{db}", re.escape(db.name).encode()), screen), screen
    assert list(db.users.find()) == ([{"_id": 1}] if status == 0 else [{"_id": "old"}])


def test_a_piped_archive_without_a_terminal_asks_for_confirm_db(kelvanectl, db, place, archives):
    result = subprocess.run([KELVANECTL, "restore", "--force", "-"], input=archives["users"].read_bytes(),
                            env=environment({"MONGO_URI": place["uri"], "MONGO_DB": db.name,
                                             "KEY_ENCRYPTION_KEY": KEY}),
                            capture_output=True, timeout=120, start_new_session=True)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines()[-1] == NOT_CONFIRMED_WITHOUT_TERMINAL.format(db=db.name)


def test_backup_refuses_to_write_the_archive_to_a_terminal(kelvanectl):
    code, screen = at_terminal(["backup", "--out", "-"], {"MONGO_URI": NOWHERE})
    assert code == 1
    assert screen == ARCHIVE_TO_A_TERMINAL.encode() + b"\r\n"
