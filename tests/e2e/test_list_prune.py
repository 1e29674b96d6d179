"""kelvanectl list and prune on real directories: an archive the program wrote
against the server, copied under the names of other times and databases,
beside .partial files and files of other kinds that must be left alone."""

import datetime
import hashlib
import json
import os
import time

import pytest

from conftest import run

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)

# Names that only look like backup's, and files of other kinds under backup's names.
FOREIGN = [
    "notes.txt",
    "kelvane-backup-control-20261331T020000Z.tar.gz",
    "kelvane-backup-control-20200101T000000Z.tar.gz.bak",
    "kelvane-backup-control-20200101T000000.tar.gz",
    "old-kelvane-backup-control-20200101T000000Z.tar.gz",
    "control.tar.gz",
]


def name(db, moment, partial=False):
    return f"kelvane-backup-{db}-{moment:%Y%m%dT%H%M%SZ}.tar.gz" + (".partial" if partial else "")


@pytest.fixture
def archive(mongo_uri, db, tmp_path):
    """The bytes of a real archive of a small database."""
    db.keys.insert_many([{"_id": i} for i in range(3)])
    out = tmp_path / "made"
    out.mkdir()
    result = run("backup", "--out", str(out), env={"MONGO_URI": mongo_uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY})
    assert result.returncode == 0, result.stderr
    (made,) = out.iterdir()
    return made.read_bytes()


def fill(directory, archive, names):
    directory.mkdir(exist_ok=True)
    for n in names:
        (directory / n).write_bytes(archive)


def add_foreign(directory):
    """Every kind of file prune must not touch; returns their kinds and digests."""
    for n in FOREIGN:
        (directory / n).write_bytes(n.encode())
    odd = [name("control", NOW - datetime.timedelta(days=900)), name("control", NOW - datetime.timedelta(days=901))]
    (directory / odd[0]).mkdir()
    os.symlink("notes.txt", directory / odd[1])
    return snapshot(directory, lambda n: n in FOREIGN or n in odd)


def snapshot(directory, wanted=lambda n: True):
    """Each entry's kind and contents, to compare before and after."""
    seen = {}
    for entry in sorted(os.listdir(directory)):
        if not wanted(entry):
            continue
        path = directory / entry
        if path.is_symlink():
            seen[entry] = "link to " + os.readlink(path)
        elif path.is_dir():
            seen[entry] = "directory"
        else:
            seen[entry] = hashlib.sha256(path.read_bytes()).hexdigest()
    return seen


def days_ago(*days):
    return [NOW - datetime.timedelta(days=d) for d in days]


def test_list_shows_archives_newest_first_and_partials_apart(kelvanectl, archive, tmp_path):
    d = tmp_path / "backups"
    fill(d, archive, [name("control", t) for t in days_ago(3, 0.5, 10)] + [name("ctl-2", NOW - datetime.timedelta(hours=2))])
    (d / name("control", NOW - datetime.timedelta(minutes=5), partial=True)).write_bytes(archive[:100])
    add_foreign(d)

    result = run("list", str(d))
    assert (result.returncode, result.stderr) == (0, b"")
    lines = result.stdout.decode().splitlines()
    assert lines[0].split() == ["DATABASE", "TIME", "(UTC)", "AGE", "SIZE", "FILE"]
    rows = [line.split() for line in lines[1:5]]
    assert [row[0] for row in rows] == ["ctl-2", "control", "control", "control"]
    assert [row[-1] for row in rows] == [name("ctl-2", NOW - datetime.timedelta(hours=2))] + [
        name("control", t) for t in days_ago(0.5, 3, 10)]
    assert rows[0][3] == "2h" and rows[2][3] == "3d"
    assert lines[5:7] == ["", "Not finished:"]
    assert lines[8].split()[-1] == name("control", NOW - datetime.timedelta(minutes=5), partial=True)
    assert len(lines) == 9, "no foreign file is listed"

    only = run("list", "--db", "ctl-2", str(d))
    assert [line.split()[0] for line in only.stdout.decode().splitlines()[1:]] == ["ctl-2"]
    # --db goes before the command or after it, as everywhere.
    assert run("--db", "ctl-2", "list", str(d)).stdout == only.stdout


def test_list_json(kelvanectl, archive, tmp_path):
    d = tmp_path / "backups"
    fill(d, archive, [name("control", NOW - datetime.timedelta(hours=1))])
    partial = d / name("control", NOW, partial=True)
    partial.write_bytes(b"x" * 10)
    os.utime(partial, (time.time() - 7200, time.time() - 7200))
    add_foreign(d)

    result = run("list", "--json", "--max-age", "26h", str(d))
    assert (result.returncode, result.stderr) == (0, b"")
    doc = json.loads(result.stdout)
    assert list(doc)[0] == "schema_version" and doc["schema_version"] == 1
    assert doc["directory"] == str(d) and doc["database"] is None
    (entry,) = doc["archives"]
    assert entry["file"] == name("control", NOW - datetime.timedelta(hours=1))
    assert entry["database"] == "control" and entry["bytes"] == len(archive)
    assert entry["time"] == (NOW - datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
    assert 3600 <= entry["age_seconds"] < 3900
    (unfinished,) = doc["partials"]
    assert unfinished["bytes"] == 10 and 7200 <= unfinished["idle_seconds"] < 7500
    assert doc["max_age"] == {"seconds": 26 * 3600, "passed": True, "stale": []}


@pytest.mark.parametrize("case, flags, ages, message", [
    ("fresh", ["--max-age", "26h"], {"control": [1, 30], "other": [20]}, None),
    ("one database stale", ["--max-age", "26h"], {"control": [1], "other": [27, 40]},
     'no archive newer than --max-age 26h in {d}: database "other" has its newest from 1d 3h ago; check that the '
     "scheduled backup runs and writes into that directory; to check one database alone (the directory holds "
     "archives of 2 databases), pass --db NAME"),
    ("the database asked for stale", ["--db", "control", "--max-age", "7d"], {"control": [24 * 8], "other": [1]},
     'no archive newer than --max-age 7d in {d}: database "control" has its newest from 8d ago; check that the '
     "scheduled backup runs and writes into that directory"),
    ("the database asked for absent", ["--db", "ctl", "--max-age", "7d"], {"control": [1]},
     'no archive newer than --max-age 7d in {d}: database "ctl" has none; check that the scheduled backup runs and '
     "writes into that directory"),
    ("no archive at all", ["--max-age", "1w"], {},
     "no archive newer than --max-age 1w in {d}: no archive at all; check that the scheduled backup runs and writes "
     "into that directory"),
])
def test_list_max_age_is_a_freshness_check(kelvanectl, archive, tmp_path, case, flags, ages, message):
    d = tmp_path / "backups"
    d.mkdir()
    for db, hours in ages.items():
        fill(d, archive, [name(db, NOW - datetime.timedelta(hours=h)) for h in hours])
    # A newer, unfinished one does not count.
    (d / name("other", NOW, partial=True)).write_bytes(b"")
    result = run("list", *flags, str(d))
    if message is None:
        assert (result.returncode, result.stderr) == (0, b""), case
    else:
        assert (result.returncode, result.stderr.decode()) == (1, "error: " + message.format(d=d) + "\n"), case


def test_list_errors(kelvanectl, tmp_path):
    result = run("list", str(tmp_path / "absent"))
    assert result.returncode == 1
    assert result.stderr.decode() == f'error: directory "{tmp_path / "absent"}" does not exist\n'
    assert run("list", "--max-age", "7", str(tmp_path)).returncode == 1
    empty = run("list", str(tmp_path))
    assert (empty.returncode, empty.stdout, empty.stderr.decode()) == (0, b"", f"note: no archives in {tmp_path}\n")
    assert run("list", "-q", str(tmp_path)).stderr == b""


def survivors(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith("kelvane-backup-") and n.endswith(".tar.gz")
                  and n not in FOREIGN and "T" in n and (directory / n).is_file() and not (directory / n).is_symlink())


# Nightly archives at 02:00 UTC over many days, and two more on the newest day.
LAST_NIGHT = (NOW - datetime.timedelta(days=1)).replace(hour=2, minute=0, second=0)
NIGHTS = [LAST_NIGHT - datetime.timedelta(days=d) for d in range(0, 120, 3)]
EXTRA = [NIGHTS[0] - datetime.timedelta(hours=1), NIGHTS[0] - datetime.timedelta(hours=2)]


def test_prune_applies_the_keep_rules_and_touches_nothing_else(kelvanectl, archive, tmp_path):
    d = tmp_path / "backups"
    fill(d, archive, [name("control", t) for t in NIGHTS + EXTRA] + [name("ctl-2", t) for t in NIGHTS[-2:]])
    foreign = add_foreign(d)
    partial = d / name("control", NOW, partial=True)
    partial.write_bytes(b"half")
    os.utime(partial, (time.time() - 10 * 86400,) * 2)

    plan = run("prune", "--keep-last", "2", "--keep-weekly", "3", "--keep-monthly", "3", "--dry-run", str(d))
    assert plan.returncode == 0, plan.stderr
    assert len(survivors(d)) == len(NIGHTS) + len(EXTRA) + 2, "a dry run removes nothing"

    result = run("prune", "--keep-last", "2", "--keep-weekly", "3", "--keep-monthly", "3", str(d))
    assert result.returncode == 0, result.stderr

    def words(report):
        return [line.replace("would remove", "remove").replace("removed", "remove").split()
                for line in report.decode().splitlines()]

    assert words(result.stdout) == words(plan.stdout), "the plan is what happened"

    def week(t):
        return t.isocalendar()[:2]

    # --keep-last 2: the newest two, both on the newest night.
    expected = {name("control", t) for t in sorted(NIGHTS + EXTRA, reverse=True)[:2]}
    weeks, months = [], []
    for t in NIGHTS:
        if week(t) not in weeks:
            weeks.append(week(t))
            if len(weeks) <= 3:
                expected.add(name("control", t))
        if (t.year, t.month) not in months:
            months.append((t.year, t.month))
            if len(months) <= 3:
                expected.add(name("control", t))
    # ctl-2 is another database, with rules of its own; both of its archives fit.
    expected |= {name("ctl-2", t) for t in NIGHTS[-2:]}
    assert survivors(d) == sorted(expected)
    assert snapshot(d, lambda n: n in foreign) == foreign
    assert partial.exists(), ".partial files stay without --partial-older-than"
    assert b"note: .partial files are left alone; pass --partial-older-than DURATION" in result.stderr
    # The kept ones survive intact: a kept copy still inspects.
    kept = run("inspect", str(d / name("control", NIGHTS[0])))
    assert kept.returncode == 0, kept.stderr


def test_prune_report_lines(kelvanectl, archive, tmp_path):
    d = tmp_path / "backups"
    fill(d, archive, [name("control", t) for t in [NIGHTS[0], EXTRA[0], NIGHTS[1]]])
    result = run("prune", "--keep-daily", "1", "--keep-last", "2", str(d))
    assert (result.returncode, result.stderr) == (0, b"")
    rows = [line.split(None, 2) for line in result.stdout.decode().splitlines()]
    assert rows[:3] == [["keep", name("control", NIGHTS[0]), "last, daily"], ["keep", name("control", EXTRA[0]), "last"],
                        ["remove", name("control", NIGHTS[1])]]
    size = f"{len(archive)} B" if len(archive) < 1024 else f"{len(archive) / 1024:.1f} KB"
    assert rows[3:] == [["removed", "1", f"file ({size}), kept 2"]]


@pytest.mark.parametrize("flags", [[], ["--db", "control"], ["--dry-run"], ["--partial-older-than", "1d"]])
def test_prune_needs_a_keep_rule(kelvanectl, archive, tmp_path, flags):
    d = tmp_path / "backups"
    fill(d, archive, [name("control", t) for t in days_ago(1, 2, 3)])
    before = snapshot(d)
    result = run("prune", *flags, str(d))
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == (b"error: prune needs a keep rule, or it would remove everything but the newest archives: "
                             b"pass --keep-last N, --keep-daily N, --keep-weekly N or --keep-monthly N\n")
    assert snapshot(d) == before


def test_prune_never_removes_a_databases_newest(kelvanectl, archive, tmp_path):
    d = tmp_path / "backups"
    # One database's only archive is years old; the other's newest is a minute old.
    fill(d, archive, [name("old", NOW - datetime.timedelta(days=1000)),
                      *[name("new", NOW - datetime.timedelta(minutes=m)) for m in (1, 2, 3)]])
    result = run("prune", "--keep-last", "1", str(d))
    assert result.returncode == 0, result.stderr
    assert survivors(d) == sorted([name("old", NOW - datetime.timedelta(days=1000)),
                                   name("new", NOW - datetime.timedelta(minutes=1))])
    only = run("prune", "--keep-last", "1", "--db", "new", str(d))
    assert only.returncode == 0 and b"old" not in only.stdout
    before = run("--db", "new", "prune", "--keep-last", "1", "--dry-run", str(d))
    assert before.returncode == 0 and b"old" not in before.stdout and b"new" in before.stdout


def test_prune_removes_partials_only_when_asked_and_idle(kelvanectl, archive, tmp_path):
    d = tmp_path / "backups"
    fill(d, archive, [name("control", NOW - datetime.timedelta(days=1))])
    idle = d / name("control", NOW - datetime.timedelta(days=5), partial=True)
    busy = d / name("control", NOW - datetime.timedelta(days=4), partial=True)  # started long ago, still written
    idle.write_bytes(b"a")
    busy.write_bytes(b"b")
    os.utime(idle, (time.time() - 3 * 86400,) * 2)
    (d / "stray.partial").write_bytes(b"not ours")
    os.utime(d / "stray.partial", (time.time() - 30 * 86400,) * 2)

    result = run("prune", "--keep-last", "1", "--partial-older-than", "2d", str(d))
    assert (result.returncode, result.stderr) == (0, b"")
    assert not idle.exists() and busy.exists() and (d / "stray.partial").exists()
    assert f"remove  {idle.name}  unfinished, idle 3d".encode() in result.stdout


def test_prune_json_and_quiet(kelvanectl, archive, tmp_path):
    d = tmp_path / "backups"
    fill(d, archive, [name("control", t) for t in days_ago(0, 1, 2)])
    result = run("prune", "--keep-last", "2", "--json", "--dry-run", str(d))
    assert (result.returncode, result.stderr) == (0, b"")
    doc = json.loads(result.stdout)
    assert list(doc)[:4] == ["schema_version", "directory", "database", "dry_run"]
    assert doc["schema_version"] == 1 and doc["dry_run"] is True
    assert doc["rules"] == {"keep_last": 2, "keep_daily": None, "keep_weekly": None, "keep_monthly": None,
                            "partial_older_than_seconds": None}
    assert [(a["file"], a["action"], a["reasons"], a["error"]) for a in doc["archives"]] == [
        (name("control", days_ago(0)[0]), "keep", ["last"], None),
        (name("control", days_ago(1)[0]), "keep", ["last"], None),
        (name("control", days_ago(2)[0]), "remove", [], None),
    ]
    assert doc["partials"] == [] and doc["kept"] == 2 and doc["removed"] == {"files": 1, "bytes": len(archive)}
    assert len(survivors(d)) == 3

    quiet = run("prune", "--keep-last", "2", "-q", str(d))
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, b"", b"")
    assert len(survivors(d)) == 2


@pytest.mark.parametrize("flags, message", [
    (["--keep-last", "0"], '"0" is not a positive integer'),
    (["--keep-daily", "x"], '"x" is not a positive integer'),
    (["--keep-last", "1", "--partial-older-than", "2"], '"2" is not a duration'),
])
def test_prune_refuses_malformed_rules(kelvanectl, tmp_path, flags, message):
    result = run("prune", *flags, str(tmp_path))
    assert result.returncode == 1 and message.encode() in result.stderr, result.stderr


@pytest.mark.parametrize("command", [["list"], ["list", "--max-age", "26h"], ["prune", "--keep-last", "1"]])
def test_an_empty_dir_is_refused_not_taken_for_the_working_directory(kelvanectl, archive, tmp_path, command):
    # What `kelvanectl prune --keep-last 1 "$BACKUP_DIR"` runs with the variable unset.
    fill(tmp_path, archive, [name("control", t) for t in days_ago(1, 2, 3)])
    before = snapshot(tmp_path)
    result = run(*command, "", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == (b"error: DIR is empty: pass the directory that holds the archives (an unset variable "
                             b"in a script gives this)\n")
    assert snapshot(tmp_path) == before


FUTURE = datetime.datetime(2099, 12, 31, tzinfo=datetime.timezone.utc)


def test_an_archive_dated_in_the_future_is_never_fresh_and_keeps_nothing_out(kelvanectl, archive, tmp_path):
    # A clock set wrong named one archive for 2099; the real newest is three days old.
    d = tmp_path / "backups"
    fill(d, archive, [name("control", t) for t in (FUTURE, *days_ago(3, 4))])
    future, newest, older = (d / name("control", t) for t in (FUTURE, *days_ago(3, 4)))

    listed = run("list", "--max-age", "26h", str(d))
    assert listed.returncode == 1
    warning, error = listed.stderr.decode().splitlines()
    assert warning.startswith(f"warning: {future} is dated in the future (2099-12-31 00:00:00 UTC, ")
    assert warning.endswith("it is not counted as a fresh backup")
    assert error == (f'error: no archive newer than --max-age 26h in {d}: database "control" has its newest from 3d '
                     "ago; check that the scheduled backup runs and writes into that directory")
    assert b"in the future" in listed.stdout

    only = d.parent / "only-future"
    fill(only, archive, [name("control", FUTURE)])
    alone = run("list", "--max-age", "26h", "--json", str(only))
    doc = json.loads(alone.stdout)
    assert alone.returncode == 1 and doc["max_age"]["passed"] is False
    assert len(doc["warnings"]) == 1 and "is dated in the future" in doc["warnings"][0]
    assert "has none but archives dated in the future" in alone.stderr.decode()

    pruned = run("prune", "--keep-last", "1", "--json", str(d))
    assert pruned.returncode == 0, pruned.stderr
    doc = json.loads(pruned.stdout)
    assert [(a["file"], a["action"], a["reasons"], a["dated_in_future"]) for a in doc["archives"]] == [
        (future.name, "keep", ["future"], True),
        (newest.name, "keep", ["last"], False),
        (older.name, "remove", [], False),
    ]
    assert len(doc["warnings"]) == 1 and doc["warnings"][0].endswith("it is kept, and the rules keep among the others")
    assert future.exists() and newest.exists() and not older.exists()


def test_a_stray_database_is_pruned_only_when_asked(kelvanectl, archive, tmp_path):
    # A stray archive of another database, copied in long ago, beside the nightly ones.
    d = tmp_path / "backups"
    fill(d, archive, [name("control", NOW - datetime.timedelta(hours=h)) for h in (1, 25, 49)])
    stray = [name("stray", t) for t in days_ago(40, 41)]
    fill(d, archive, stray)

    listed = run("list", "--max-age", "26h", str(d))
    assert listed.returncode == 1
    assert listed.stderr.decode().endswith(
        "check that the scheduled backup runs and writes into that directory; to check one database alone (the "
        "directory holds archives of 2 databases), pass --db NAME\n")
    assert run("list", "--max-age", "26h", "--db", "control", str(d)).returncode == 0

    # --db names the databases pruned; the stray's archives stay.
    only = run("prune", "--keep-last", "1", "--db", "control", str(d))
    assert only.returncode == 0, only.stderr
    assert survivors(d) == sorted([name("control", NOW - datetime.timedelta(hours=1)), *stray])
    # Without --remove-db a database's newest is never removed.
    assert run("prune", "--keep-last", "1", str(d)).returncode == 0
    assert survivors(d) == sorted([name("control", NOW - datetime.timedelta(hours=1)), stray[0]])
    # Asked for, every archive of it goes, and, with no keep rule, nothing else is looked at.
    removed = run("prune", "--remove-db", "stray", str(d))
    assert removed.returncode == 0, removed.stderr
    assert f"remove  {stray[0]}  every archive of its database, as --remove-db asks".encode() in removed.stdout
    assert b"control" not in removed.stdout
    assert survivors(d) == [name("control", NOW - datetime.timedelta(hours=1))]
