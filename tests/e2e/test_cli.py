"""The command tree as an operator meets it: help, version, and every
command-line failure as exactly one error line with exit status 1."""

import hashlib
import itertools
import os
import re
import shlex
import subprocess

import pytest

from archives import write_archive
from conftest import Untouched, run

ROOT_HELP = b"""\
kelvanectl backs up and restores the MongoDB database behind a Kelvane
control plane.

It talks to MongoDB directly and never to the Kelvane API, so it works
against a control plane that is down, half-migrated, or gone.

KEY_ENCRYPTION_KEY is never written into an archive. What an archive
records is a fingerprint of it, so a restore can tell you that the key
you hold is the wrong one before it writes a database nobody can read.

Usage:
  kelvanectl [command]

Available Commands:
  backup      Write an archive of the database
  restore     Load an archive into a database
  inspect     Print an archive's manifest
  diff        Compare two archives
  verify      Check an archive against the key in hand
  drill       Rehearse a restore into a scratch database
  list        List the archives in a directory
  prune       Remove the archives no keep rule wants
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command

Flags:
      --db NAME         database name (env MONGO_DB, or the URI path)
  -h, --help            help for kelvanectl
      --mongo-uri URI   MongoDB connection string (env MONGO_URI)
  -v, --version         version for kelvanectl

Use "kelvanectl [command] --help" for more information about a command.

Environment:
  MONGO_URI                 MongoDB connection string, when --mongo-uri is not given
  MONGO_DB                  database name, when --db is not given; else the URI path names it
  KEY_ENCRYPTION_KEY        the key the control plane encrypts with, 64 hexadecimal digits; never written into an archive
  KEY_ENCRYPTION_KEY_FILE   instead of KEY_ENCRYPTION_KEY, a file holding the key, such as a mounted secret; setting both is an error
  TMPDIR                    where restore keeps an archive read from a pipe, and backup --out - a large collection (default /tmp)

Exit Status:
  0     success; help and version too; for diff, the two archives hold the same data
  1     any failure, reported as one line "error: ..." on standard error; for diff, the archives differ (no error line)
  2     for diff, any failure, as diff(1) gives it: an archive that cannot be read or fails its checks, a usage error
  129   ended by SIGHUP, after cleaning up
  130   interrupted by SIGINT (Ctrl-C), after cleaning up
  143   ended by SIGTERM, after cleaning up
"""

GLOBAL_FLAGS = b"""\
Global Flags:
      --db NAME         database name (env MONGO_DB, or the URI path)
      --mongo-uri URI   MongoDB connection string (env MONGO_URI)
"""

BACKUP_FLAGS = b"""\
Flags:
      --allow-empty         write an archive even when the database holds no collections, or --exclude leaves none; either usually means a mistake
      --allow-no-key        back up without KEY_ENCRYPTION_KEY set; only for a deployment storing no encrypted data
      --exclude NAMES       collections to leave out, comma separated (recorded in the manifest)
  -h, --help                help for backup
      --json                print what was written as one JSON document on standard output (standard error with --out -)
      --level N             compression level, 1 (fastest) to 9 (smallest), as gzip takes it: zlib's level N for the single stream, libdeflate's level N for blocks (default 6)
      --metrics-file PATH   write the run's outcome and figures to this file, in the text format of Prometheus' node exporter (see docs/metrics.md)
      --no-progress         show no progress line, even when standard error is a terminal
      --no-snapshot         read each collection as it stands when its turn comes, even where the server could read them all at one moment
      --out DIR             directory, or s3://BUCKET/PREFIX/, to write the archive into, or - for stdout (default ".")
  -q, --quiet               on success print nothing but a warning of a risk you chose (no key recorded, a key mismatch passed over, a world-readable key file); on failure, the errors and verify's or drill's report; inspect, list without --max-age, prune --dry-run and restore --dry-run still print their report
      --single-stream       write one zlib stream, as --threads 1 does: a little smaller, but read only from its start
      --threads N           threads that compress the archive, by default one per processor this process may use
"""

RESTORE_FLAGS = b"""\
Flags:
      --confirm-db NAME          name of the database being overwritten; required with --force when there is no terminal
      --dry-run                  check as a restore checks, then read the target and print what the restore would create, drop and reload, or refuse, and what the target would lose; write nothing, and exit 1 when it would be refused
      --exclude PATTERN          leave out these collections and views (names or globs, as --include takes them)
      --force                    drop each collection the restore writes before loading it
  -h, --help                     help for restore
      --ignore-key-mismatch      restore even though KEY_ENCRYPTION_KEY does not match the archive
      --include PATTERN          restore only these collections and views: names or shell globs (*, ?, [...]) matched against the whole name, comma-separated, repeatable; the target's other collections are left as they are
      --json                     print what was restored, or how far a failed restore got (with --dry-run, the plan), as one JSON document
      --no-progress              show no progress line, even when standard error is a terminal
      --parallel N               batches of a collection inserted at once, each on a connection of its own; above 1 a collection may come back in another natural order (capped ones never do) (default 1)
      --parallel-collections N   collections loaded at once, each in its archived order (default 4)
  -q, --quiet                    on success print nothing but a warning of a risk you chose (no key recorded, a key mismatch passed over, a world-readable key file); on failure, the errors and verify's or drill's report; inspect, list without --max-age, prune --dry-run and restore --dry-run still print their report
      --rename FROM=TO           restore a selected collection or view under another name; repeatable
      --source-db NAME           when ARCHIVE is a directory holding archives of several databases, read the newest of this one
"""

CONNECTING = ("backup", "restore", "verify")

# The first line of each long help text, and the usage line.
SUBCOMMANDS = {
    "backup": (b"backup writes every collection in the database to a gzipped tar\n", b"kelvanectl backup [flags]"),
    "restore": (b"restore loads an archive into a MongoDB database.\n", b"kelvanectl restore ARCHIVE [flags]"),
    "inspect": (b"inspect reads an archive and prints what it holds. It contacts no\n",
                b"kelvanectl inspect ARCHIVE [flags]"),
    "diff": (b"diff compares two archives: the collections and views one holds and\n", b"kelvanectl diff A B [flags]"),
    "verify": (b"verify checks that an archive is intact and that the\n", b"kelvanectl verify ARCHIVE... [flags]"),
    "drill": (b"drill rehearses a restore: it restores the archive into a scratch\n", b"kelvanectl drill ARCHIVE [flags]"),
    "list": (b"list shows the archives that backup wrote into DIR, newest first: the\n", b"kelvanectl list DIR [flags]"),
    "prune": (b"prune removes the archives in DIR that no keep rule wants, database by\n",
              b"kelvanectl prune DIR [flags]"),
    "completion": (b"completion prints a script that teaches a shell to complete kelvanectl's\n",
                   b"kelvanectl completion SHELL [flags]"),
}


def assert_output(result, stdout=b"", stderr=b"", status=0):
    assert (result.stdout, result.stderr, result.returncode) == (stdout, stderr, status)


@pytest.mark.parametrize("args", [[], ["-h"], ["--help"], ["help"], ["--db", "x"]])
def test_root_help_on_stdout(kelvanectl, args):
    assert_output(run(*args), stdout=ROOT_HELP)


@pytest.mark.parametrize("name", SUBCOMMANDS)
def test_subcommand_help_is_the_same_whichever_way_asked(kelvanectl, name):
    first_line, usage = SUBCOMMANDS[name]
    outputs = [run(name, "-h"), run(name, "--help"), run("help", name), run("-h", name), run(name, "a", "b", "-h")]
    for result in outputs:
        assert_output(result, stdout=outputs[0].stdout)
    help_text = outputs[0].stdout
    assert help_text.startswith(first_line)
    assert b"\n\nUsage:\n  " + usage + b"\n\nFlags:\n" in help_text
    # Only the commands that connect show the connection flags; drill names
    # its database with --into.
    if name in CONNECTING:
        assert help_text.endswith(b"\n\n" + GLOBAL_FLAGS)
    elif name == "drill":
        assert help_text.endswith(b"\n\nGlobal Flags:\n" + GLOBAL_FLAGS.splitlines(keepends=True)[2])
    else:
        # list's and prune's own --db picks a database's archives; the connection's is not there.
        assert b"Global Flags:" not in help_text and b"--mongo-uri" not in help_text
        assert b"env MONGO_DB" not in help_text
    assert b"--version" not in help_text


def test_help_of_help_shows_no_connection_flags(kelvanectl):
    help_text = run("help", "help").stdout
    assert help_text.startswith(b"Help provides help for any command") and b"--mongo-uri" not in help_text


@pytest.mark.parametrize("name", SUBCOMMANDS)
def test_examples_follow_the_long_help_and_use_only_flags_the_command_has(kelvanectl, name):
    help_text = run(name, "--help").stdout.decode()
    description, rest = help_text.split("\n\nExamples:\n", 1)
    assert description.startswith(SUBCOMMANDS[name][0].decode()) and "Usage:" not in description
    examples, rest = rest.split("\n\nUsage:\n", 1)
    blocks = examples.split("\n\n")
    assert 2 <= len(blocks) <= 3, examples
    for block in blocks:
        comment, command_line = block.split("\n")
        assert comment.startswith("  # ") and command_line.startswith("  "), block
        assert f"kelvanectl {name}" in command_line, block
        # Every flag an example passes to kelvanectl is in the flag lists below it.
        words = shlex.split(command_line)
        start = next(i for i, word in enumerate(words) if word.endswith("kelvanectl")) + 1  # "<(kelvanectl" too
        words = list(itertools.takewhile(lambda w: w not in ("|", "||", ">"), words[start:]))
        for flag in (w.split("=")[0] for w in words if w.startswith("-") and w != "-"):
            assert re.search(rf"^\s+(-\w, )?{flag}\b", rest, re.M), (flag, block)


@pytest.mark.parametrize("name, flags", [("backup", BACKUP_FLAGS), ("restore", RESTORE_FLAGS)])
def test_flag_help_texts(kelvanectl, name, flags):
    assert b"\n\n" + flags + b"\n" in run(name, "--help").stdout


@pytest.mark.parametrize("flag", ["-v", "--version"])
def test_version(kelvanectl, flag):
    assert_output(run(flag), stdout=b"kelvanectl version v0.2.0\n")


def usage(command, takes):
    """The tail every usage error of a command ends with."""
    return f"kelvanectl {command} takes {takes}; run 'kelvanectl {command} --help'"


BACKUP, RESTORE = usage("backup", "no arguments"), usage("restore", "ARCHIVE")
VERIFY, INSPECT, HELP = usage("verify", "ARCHIVE..."), usage("inspect", "ARCHIVE"), usage("help", "[command]")


@pytest.mark.parametrize("args, message", [
    (["restore"], "accepts 1 arg(s), received 0: kelvanectl restore takes ARCHIVE; run 'kelvanectl restore --help'"),
    (["restore", "a", "b"],
     "accepts 1 arg(s), received 2: kelvanectl restore takes ARCHIVE; run 'kelvanectl restore --help'"),
    (["restore", "a", "--force", "b"],
     "accepts 1 arg(s), received 2: kelvanectl restore takes ARCHIVE; run 'kelvanectl restore --help'"),
    (["inspect"], "accepts 1 arg(s), received 0: kelvanectl inspect takes ARCHIVE; run 'kelvanectl inspect --help'"),
    (["inspect", "a", "b", "c"],
     "accepts 1 arg(s), received 3: kelvanectl inspect takes ARCHIVE; run 'kelvanectl inspect --help'"),
    (["verify"],
     "requires at least 1 arg(s), received 0: kelvanectl verify takes ARCHIVE...; run 'kelvanectl verify --help'"),
    # A word naming another command is still an argument once a command is chosen.
    (["verify", "--all", "restore", "inspect"],
     "accepts 1 arg(s), received 2: kelvanectl verify takes ARCHIVE...; run 'kelvanectl verify --help'"),
    (["backup", "extra"],
     'unknown command "extra" for "kelvanectl backup": kelvanectl backup takes no arguments; run \'kelvanectl backup --help\''),
    (["backup", "--exclude", "a", "b"],
     'unknown command "b" for "kelvanectl backup": kelvanectl backup takes no arguments; run \'kelvanectl backup --help\''),
    (["backup", "--", "-x"],
     'unknown command "-x" for "kelvanectl backup": kelvanectl backup takes no arguments; run \'kelvanectl backup --help\''),
    (["bakup"], 'unknown command "bakup" for "kelvanectl"; did you mean "backup"? run \'kelvanectl --help\''),
    (["Verify", "x"], 'unknown command "Verify" for "kelvanectl"; did you mean "verify"? run \'kelvanectl --help\''),
    (["xyz"], 'unknown command "xyz" for "kelvanectl"; run \'kelvanectl --help\''),
    (["xyz", "backup"], 'unknown command "xyz" for "kelvanectl"; run \'kelvanectl --help\''),
    (["help", "xyz"], 'unknown help topic "xyz": ' + HELP),
    (["help", "bakup"], 'unknown help topic "bakup"; did you mean "backup"? ' + HELP),
    (["hepl"], 'unknown command "hepl" for "kelvanectl"; did you mean "help"? run \'kelvanectl --help\''),
    # After "--" a command's name is an argument, which kelvanectl takes none of.
    (["--", "backup"], 'unknown command "backup" for "kelvanectl"; run \'kelvanectl --help\''),
    (["completion"],
     "accepts 1 arg(s), received 0: kelvanectl completion takes SHELL; run 'kelvanectl completion --help'"),
    (["completion", "tcsh"], 'unsupported shell "tcsh": choose bash, zsh, fish or powershell'),
    (["backup", "--otu", "x"], 'unknown flag "--otu" for "kelvanectl backup"; did you mean "--out"? ' + BACKUP),
    (["backup", "--otu=x"], 'unknown flag "--otu" for "kelvanectl backup"; did you mean "--out"? ' + BACKUP),
    (["restore", "x", "-force"], 'unknown flag "-force" for "kelvanectl restore"; did you mean "--force"? ' + RESTORE),
    (["verify", "x", "--mongo-url"],
     'unknown flag "--mongo-url" for "kelvanectl verify"; did you mean "--mongo-uri"? ' + VERIFY),
    # inspect reads no database, so it suggests no connection flag.
    (["inspect", "x", "--mongo-url"], 'unknown flag "--mongo-url" for "kelvanectl inspect": ' + INSPECT),
    (["--verison"], 'unknown flag "--verison" for "kelvanectl"; did you mean "--version"? run \'kelvanectl --help\''),
    # Only kelvanectl itself has the version flag, so no command suggests it.
    (["backup", "--verison"], 'unknown flag "--verison" for "kelvanectl backup": ' + BACKUP),
    # One letter is too little to guess from.
    (["backup", "-x"], 'unknown flag "-x" for "kelvanectl backup": ' + BACKUP),
    (["backup", "--bogus"], 'unknown flag "--bogus" for "kelvanectl backup": ' + BACKUP),
    # A flag is never cut short, so one that begins another is no slip for it.
    (["backup", "--all"], 'unknown flag "--all" for "kelvanectl backup": ' + BACKUP),
    (["--db", "a", "--db", "b", "backup"], "flag --db given more than once: " + BACKUP),
    (["--db", "a", "backup", "--db="], "flag --db given more than once: " + BACKUP),
    (["backup", "--out", "a", "--out=b"], "flag --out given more than once: " + BACKUP),
    (["restore", "--confirm-db", "a", "x", "--confirm-db", "a"], "flag --confirm-db given more than once: " + RESTORE),
    (["backup", "-v"], 'the version flag belongs to kelvanectl alone, not to "kelvanectl backup": ' + BACKUP),
    # --db before a command that reads no database is refused as after it.
    (["--db", "other", "inspect", "x"], 'unknown flag "--db" for "kelvanectl inspect": ' + INSPECT),
    (["inspect", "--db", "other", "x"], 'unknown flag "--db" for "kelvanectl inspect": ' + INSPECT),
    (["--db", "other", "drill", "x"], 'unknown flag "--db" for "kelvanectl drill": ' + usage("drill", "ARCHIVE")),
    (["--db", "a", "list", "--db", "b", "."],
     '--db names "a" before the command and "b" after it; give it once'),
    (["backup", "--threads", "0"], '--threads: "0" is not a positive integer: ' + BACKUP),
    (["backup", "--threads", "-2"], '--threads: "-2" is not a positive integer: ' + BACKUP),
    (["backup", "--threads", "four"], '--threads: "four" is not a positive integer: ' + BACKUP),
    (["backup", "--threads", "+4"], '--threads: "+4" is not a positive integer: ' + BACKUP),
    (["backup", "--threads="], '--threads: "" is not a positive integer: ' + BACKUP),
    (["--version", "inspect", "x"], 'the version flag belongs to kelvanectl alone, not to "kelvanectl inspect": ' + INSPECT),
    (["restore", "--parallel", "0", "a"], '--parallel: "0" is not a positive integer: ' + RESTORE),
    (["restore", "--parallel", "abc", "a"], '--parallel: "abc" is not a positive integer: ' + RESTORE),
    (["restore", "--parallel", "-1", "a"], '--parallel: "-1" is not a positive integer: ' + RESTORE),
    (["restore", "--parallel", "+4", "a"], '--parallel: "+4" is not a positive integer: ' + RESTORE),
    (["restore", "--parallel=", "a"], '--parallel: "" is not a positive integer: ' + RESTORE),
])
def test_command_line_errors(kelvanectl, args, message):
    assert_output(run(*args), stderr=f"error: {message}\n".encode(), status=1)


@pytest.mark.parametrize("args", [
    ["--bogus"], ["backup", "--bogus"], ["inspect", "x", "-q"], ["backup", "--out"], ["restore", "x", "--confirm-db"],
    ["backup", "--exclude", 'a"b'], ["backup", "--exclude", '"a,b'], ["--bo\ngus"], ["backup", "--exclude", 'a\n"b'],
])
def test_flag_errors_are_one_line(kelvanectl, args):
    result = run(*args)
    assert (result.stdout, result.returncode) == (b"", 1)
    assert result.stderr.startswith(b"error: ") and result.stderr.count(b"\n") == 1, result.stderr


@pytest.mark.parametrize("path, shown", [
    ("a\nb.tar.gz", "a\\nb.tar.gz"),
    ("\x1b]0;owned\x07\x1b[2Jx\r", "\\x1b]0;owned\\a\\x1b[2Jx\\r"),
])
def test_a_failing_command_still_reports_on_one_line(kelvanectl, tmp_path, path, shown):
    result = run("inspect", path, cwd=tmp_path)
    assert_output(result, stderr=f"error: open archive: {shown}: No such file or directory\n".encode(), status=1)


@pytest.mark.parametrize("command, status, stderr", [
    ("inspect", 0, b""),
    ("verify", 1, b"note: no MongoDB URI: pass --mongo-uri or set MONGO_URI, so this checks the archive and the key "
                  b"only\nerror: verification failed\n"),
])
def test_a_reader_that_goes_away_leaves_the_verdict_and_writes_nothing(kelvanectl, tmp_path, command, status, stderr):
    archive = write_archive(tmp_path / "a.tar.gz", {"keys": [{"name": "signing"}]})
    untouched = Untouched(tmp_path / "tmp")
    temp = untouched.path
    env = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY")}
    read_end, write_end = os.pipe()
    os.close(read_end)  # gone before a word is written
    try:
        result = subprocess.run([kelvanectl, command, str(archive)], stdout=write_end, stderr=subprocess.PIPE,
                                env=dict(env, TMPDIR=str(temp)), timeout=60)
    finally:
        os.close(write_end)
    assert (result.returncode, result.stderr) == (status, stderr)
    untouched.check()


@pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="no POSIX shared memory to leave counters in")
@pytest.mark.parametrize("args", [["--version"], ["inspect", "absent.tar.gz"]])
def test_counters_a_killed_process_left_behind_add_nothing_to_standard_error(kelvanectl, tmp_path, args):
    """The MongoDB client library names its shared-memory counters after the
    process id and complains, as it loads, when a process of that id was
    killed before removing them; the run after it must not show that."""
    go_read, go_write = os.pipe()
    err_read, err_write = os.pipe()
    pid = os.fork()
    if pid == 0:  # waits until its stale counters are in place
        try:
            os.read(go_read, 1)
            os.chdir(tmp_path)
            os.dup2(err_write, 2)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
            os.execv(kelvanectl, [kelvanectl, *args])
        finally:
            os._exit(127)
    os.close(go_read)
    os.close(err_write)
    stale = f"/dev/shm/mongoc-{pid}"
    placed = not os.path.exists(stale)
    if placed:
        open(stale, "wb").close()
    try:
        os.write(go_write, b"x")
        os.close(go_write)
        with os.fdopen(err_read, "rb") as err:
            stderr = err.read()
        _, status = os.waitpid(pid, 0)
    finally:
        if placed and os.path.exists(stale):
            os.unlink(stale)
    expected = b"" if args == ["--version"] else b"error: open archive: absent.tar.gz: No such file or directory\n"
    assert stderr == expected


NO_URI = "no MongoDB URI: pass --mongo-uri or set MONGO_URI"
NO_DATABASE = "no database name: pass --db, set MONGO_DB, or put one in the URI path"
# Nothing listens here, so a command that got past its global options would
# report a connection failure instead.
UNREACHABLE = "mongodb://127.0.0.1:9/?serverSelectionTimeoutMS=500"


@pytest.mark.parametrize("args, env, message", [
    ([], {}, NO_URI),
    (["--mongo-uri", ""], {"MONGO_URI": UNREACHABLE}, NO_URI),
    (["--mongo-uri="], {"MONGO_URI": UNREACHABLE}, NO_URI),
    ([], {"MONGO_URI": ""}, NO_URI),
    # Only the URI is reported when both are missing.
    ([], {"MONGO_DB": ""}, NO_URI),
    ([], {"MONGO_URI": UNREACHABLE}, NO_DATABASE),
    (["--db", ""], {"MONGO_URI": UNREACHABLE, "MONGO_DB": "control"}, NO_DATABASE),
    (["--db="], {"MONGO_URI": UNREACHABLE, "MONGO_DB": "control"}, NO_DATABASE),
    # A string the client library refuses names no database either; what is
    # wrong is the string.
    (["--mongo-uri", "mongodb://127.0.0.1:9///"], {},
     "connect to MongoDB: not a usable connection string: Invalid database name in URI"),
    ([], {"MONGO_URI": "not a uri/control"},
     "connect to MongoDB: not a usable connection string: Invalid URI Schema, expecting 'mongodb://' or "
     "'mongodb+srv://'"),
])
@pytest.mark.parametrize("command", [["backup"], ["restore", "archive.tar.gz"]])
def test_global_options_are_resolved_before_anything_else(kelvanectl, command, args, env, message):
    assert_output(run(*command, *args, env=env), stderr=f"error: {message}\n".encode(), status=1)


@pytest.mark.parametrize("command", [["inspect"], ["verify"], ["restore", "--db", "x", "--mongo-uri", UNREACHABLE]])
def test_a_directory_given_as_the_archive_is_named_as_one(kelvanectl, tmp_path, command):
    # A directory stands for its newest archive; one that holds none says so,
    # which is neither a format fault nor a failed read of an archive.
    os.mkdir(tmp_path / "dir.tar.gz")
    result = run(*command, "dir.tar.gz", cwd=tmp_path)
    assert_output(result, stderr=b"error: open archive: dir.tar.gz holds no archive: a directory given as ARCHIVE "
                                 b"stands for its newest complete archive\n", status=1)


@pytest.mark.parametrize("args, message", [
    (["--db=", "backup"], NO_DATABASE),
    (["--mongo-uri=", "--db", "x", "backup"], NO_URI),
])
def test_an_empty_value_after_equals_does_not_take_the_next_word(kelvanectl, args, message):
    assert_output(run(*args, env={"MONGO_URI": UNREACHABLE}), stderr=f"error: {message}\n".encode(), status=1)


KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


def test_key_loses_its_surrounding_white_space(kelvanectl, mongo_uri, db, tmp_path):
    db.users.insert_one({"name": "a"})
    made = run("backup", "--out", str(tmp_path), env={"MONGO_URI": mongo_uri, "MONGO_DB": db.name,
                                                      "KEY_ENCRYPTION_KEY": KEY})
    assert made.returncode == 0, made.stderr
    (archive,) = tmp_path.glob("*.tar.gz")
    fingerprint = hashlib.sha256(bytes.fromhex(KEY)).hexdigest()

    for padded in [KEY + "\n", "  " + KEY + " \r\n", "\t" + KEY, "\u00a0" + KEY + "\u2003\u3000"]:
        result = run("verify", str(archive), env={"KEY_ENCRYPTION_KEY": padded})
        assert result.returncode == 0, (padded, result.stderr)
        assert f"Your key      {fingerprint}\nKey match     yes\n".encode() in result.stdout

    # Only white space is no key at all.
    unset = run("verify", str(archive))
    blank = run("verify", str(archive), env={"KEY_ENCRYPTION_KEY": " \n\t "})
    assert blank.returncode == unset.returncode == 1
    assert (blank.stdout, blank.stderr) == (unset.stdout, unset.stderr)
    assert b"Your key" not in blank.stdout
