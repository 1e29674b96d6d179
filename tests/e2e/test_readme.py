"""The README and the guide in docs/guide/ are what an operator works from:
every command and flag they show must be one the program has, and every
shell block marked runnable (```sh runnable) must run as written: the
README's tour against a server of its own, as the demo starts it, the
guide's against the test server, with /var/backups/kelvane standing for a
directory that holds two nights' archives of a sample control plane."""

import datetime
import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import KELVANECTL, run

SOURCE = os.environ.get("KELVANE_SOURCE_DIR", "")
README = os.path.join(SOURCE, "README.md")
GUIDE = sorted(glob.glob(os.path.join(SOURCE, "docs", "guide", "*.md")))
COMMANDS = ("backup", "restore", "inspect", "diff", "verify", "drill", "list", "prune", "completion")
KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
BACKUPS = "/var/backups/kelvane"
# The bucket the guide's off-site blocks write to, in the test store.
BUCKET = "backups"


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def runnable_blocks(path):
    return re.findall(r"^```sh runnable\n(.*?)^```$", read(path), re.M | re.S)


def help_texts():
    texts = {}
    for command in ("",) + COMMANDS:
        result = run(*([command] if command else []), "--help")
        assert result.returncode == 0, result.stderr
        texts[command] = result.stdout.decode()
    return texts


def test_the_readme_is_a_door_to_one_page_per_task():
    readme = read(README)
    assert len(readme.splitlines()) <= 150
    assert GUIDE, "docs/guide/ holds no page"
    for page in GUIDE:
        assert f"](docs/guide/{os.path.basename(page)})" in readme, page
    for document in ("performance.md", "json-output.md", "archive-format.md", "metrics.md", "places.md"):
        assert f"](docs/{document})" in readme, document
    assert "`man kelvanectl`" in readme
    assert runnable_blocks(README), "the README's tour is marked runnable"


@pytest.mark.parametrize("page", GUIDE, ids=os.path.basename)
def test_each_page_starts_with_its_task_and_the_command_that_does_it(page):
    title, sentence, block = read(page).split("\n\n", 3)[:3]
    assert title.startswith("# ") and "\n" not in title, title
    assert sentence.endswith(":") and not sentence.startswith(("#", "`")), (title, sentence)
    assert block.startswith("```sh"), (title, block)


def test_every_flag_shown_is_in_the_help_of_a_command(kelvanectl):
    texts = help_texts()
    for path in [README, *GUIDE]:
        shown = set(re.findall(r"(?<![\w-])--[a-z][a-z-]+", read(path)))
        # Flags of the other tools the pages use (cmake, restic, scripts/test,
        # aws, the peers of the benchmark figures, mongorestore's --nsInclude
        # in an error the guide quotes).
        shown -= {"--build", "--target", "--stdin", "--stdin-filename", "--archive", "--gzip", "--tsan", "--format",
                  "--ns"}
        for flag in sorted(shown):
            assert any(re.search(rf"\s{re.escape(flag)}\b", text) for text in texts.values()), (path, flag)


def code_of(text):
    """The code blocks and code spans of a document."""
    blocks = re.findall(r"^```.*?\n(.*?)^```$", text, re.M | re.S)
    spans = re.findall(r"`([^`\n]+)`", re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S))
    return blocks + spans


def test_every_kelvanectl_command_line_shown_names_a_command():
    named = set()
    for path in [README, *GUIDE]:
        for code in code_of(read(path)):
            named |= set(re.findall(r"kelvanectl ([a-z]+)", code))
    assert named == set(COMMANDS)


def test_the_headline_figures_are_those_of_the_performance_tables():
    readme = read(README)
    table = readme.split("\n## How fast\n", 1)[1].split("\n## ", 1)[0]
    figures = re.findall(r"\d[\d,.]*\d(?: s|x| MiB| documents/s)", table)
    assert len(figures) >= 8, table
    performance = read(os.path.join(SOURCE, "docs", "performance.md"))
    assert [figure for figure in figures if figure not in performance] == []


def ferretdb_processes_under(path):
    out = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if "ferretdb" in line and path in line]


def settings(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY", "KEY_ENCRYPTION_KEY_FILE")
           and not k.startswith("AWS_")}
    env["PATH"] = os.path.dirname(KELVANECTL) + os.pathsep + env.get("PATH", "")
    env.update(extra)
    return env


def bash(script, env, cwd):
    # One pipe for both streams keeps the lines in the order a user sees them.
    return subprocess.run(["bash", "-euo", "pipefail", "-c", script], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)


def test_the_tour_runs_as_written_and_shows_what_its_comments_say(kelvanectl, tmp_path):
    (tour,) = runnable_blocks(README)
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    result = bash(tour, settings(TMPDIR=str(scratch)), SOURCE)
    assert result.returncode == 0, result.stdout
    for comment in re.findall(r"  # (.+)$", tour, re.M):
        for shown in comment.split("…"):
            assert shown.strip() in result.stdout, (shown, result.stdout)
    assert list(scratch.iterdir()) == [], "the tour left files behind"
    assert ferretdb_processes_under(str(scratch)) == [], "the tour left its server running"


def archive_name(database, moment):
    return f"kelvane-backup-{database}-{moment:%Y%m%dT%H%M%SZ}.tar.gz"


@pytest.fixture(scope="module")
def nights(mongo_uri, client, tmp_path_factory):
    """Two nights' archives of the sample control plane, a user added
    between them, named as made a day and a minute ago: fresh for
    `list --max-age 26h`, and never in the second a block's backup takes."""
    made_in = tmp_path_factory.mktemp("made")
    nights = tmp_path_factory.mktemp("nights")
    seed(mongo_uri, client)
    now = datetime.datetime.now(datetime.timezone.utc)
    for age in (datetime.timedelta(hours=25), datetime.timedelta(minutes=1)):
        made = run("backup", "--quiet", "--db", "control", "--out", str(made_in),
                   env={"MONGO_URI": mongo_uri, "KEY_ENCRYPTION_KEY": KEY})
        assert made.returncode == 0, made.stderr
        (archive,) = made_in.iterdir()
        archive.rename(nights / archive_name("control", now - age))
        client.control.users.insert_one({"_id": f"user-{age}", "name": "added the next day"})
    yield nights
    drop_samples(client)


def drop_samples(client):
    for name in client.list_database_names():
        if name == "control" or name.startswith(("control_", "control-")):
            client.drop_database(name)


def seed(mongo_uri, client):
    drop_samples(client)
    subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "demo-seed"), "seed", mongo_uri, "control", KEY],
                   check=True, timeout=120)


@pytest.mark.parametrize("page", [page for page in GUIDE if runnable_blocks(page)], ids=os.path.basename)
def test_the_runnable_blocks_of_each_page_run_in_turn(kelvanectl, mongo_uri, client, nights, tmp_path, request, page):
    seed(mongo_uri, client)
    backups = tmp_path / "backups"
    shutil.copytree(nights, backups)
    work = tmp_path / "work"
    work.mkdir()
    env = settings(MONGO_URI=mongo_uri, KEY_ENCRYPTION_KEY=KEY, TMPDIR=str(tmp_path))
    blocks = runnable_blocks(page)
    bucket = None
    if any("s3://" in block for block in blocks):
        store = request.getfixturevalue("s3_store")
        env.update(store.env())
        bucket = store.root / BUCKET
        bucket.mkdir()
    try:
        for block in blocks:
            result = bash(block.replace(BACKUPS, str(backups)), env, work)
            assert result.returncode == 0, f"{block}\n{result.stdout}"
    finally:
        if bucket is not None:
            shutil.rmtree(bucket, ignore_errors=True)


def test_the_link_check_finds_a_missing_file_or_heading_and_passes_code_and_other_sites(tmp_path):
    (tmp_path / "guide").mkdir()
    (tmp_path / "top.md").write_text("# The top\n\n## `restore --json`, in short\n")
    (tmp_path / "guide" / "page.md").write_text(
        "# A page\n\n"
        "[fine](../top.md#restore---json-in-short), [here](#a-page), [site](https://example.com/x.md)\n"
        "`[code](missing.md)`\n\n```\n[fenced](missing.md)\n```\n\n"
        "[gone](../gone.md) and ![chart](chart.svg)\n"
        "[wrong heading](../top.md#the-bottom)\n")
    result = subprocess.run([os.path.join(SOURCE, "scripts", "check-links"), str(tmp_path)], capture_output=True,
                            text=True)
    assert result.returncode == 1
    page = tmp_path / "guide" / "page.md"
    assert result.stderr.splitlines() == [
        f"check-links: {page}:10: ../gone.md: no such file",
        f"check-links: {page}:10: chart.svg: no such file",
        f"check-links: {page}:11: ../top.md#the-bottom: no heading makes the anchor #the-bottom"]
