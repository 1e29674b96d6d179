"""The manual page the package installs, which the program writes from its own
help texts: it must be clean roff and say what the help says."""

import re
import subprocess

import pytest

from conftest import run

COMMANDS = ("backup", "restore", "inspect", "diff", "verify", "drill", "list", "prune", "completion", "help")


@pytest.fixture(scope="module")
def page(kelvanectl):
    result = run("__man")
    assert (result.returncode, result.stderr) == (0, b"")
    return result.stdout


@pytest.fixture(scope="module")
def rendered(page):
    """The page as plain text, each run of white space made one blank, since
    roff fills the lines of a paragraph anew."""
    result = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=200n", "-ww"], input=page,
                            capture_output=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, b""), result.stderr
    return " ".join(result.stdout.decode().split())


def flat(text):
    return " ".join(text.split())


def test_is_a_manual_page_of_section_one(page):
    assert page.startswith(b'.TH KELVANECTL 1 "" "kelvanectl v0.2.0" "User Commands"\n')
    # A line beginning with a dot or a quote would be read as a request.
    for line in page.decode().splitlines():
        assert not re.match(r"['.](?!(TH|SH|SS|PP|TP|RS|RE|nf|fi|nh|ad|B)\b)", line), line


@pytest.mark.parametrize("command", ("",) + COMMANDS)
def test_carries_each_commands_help(kelvanectl, rendered, command):
    help_text = run(*([command] if command else []), "--help").stdout.decode()
    description = help_text.split("\n\nExamples:\n")[0].split("\n\nUsage:\n")[0]
    assert flat(description) in rendered
    if "\nExamples:\n" in help_text:
        examples = help_text.split("\nExamples:\n", 1)[1].split("\n\nUsage:\n")[0]
        for line in examples.splitlines():
            assert flat(line) in rendered
    flags = help_text.split("\nFlags:\n", 1)[1].split("\nGlobal Flags:\n")[0]
    for spelling, usage in re.findall(r"^ +(\S.*?)   +(.*)$", flags, re.M):
        assert flat(spelling) in rendered and flat(usage) in rendered, spelling


def reference_list(help_text, title):
    """The entries of a list the root's help ends with: {name: text}."""
    section = help_text.split(f"\n\n{title}:\n", 1)[1].split("\n\n")[0]
    return dict(re.match(r"^  (\S+(?: \S+)*?)   +(.*)$", line).groups() for line in section.splitlines())


def test_the_root_help_ends_with_every_exit_status(kelvanectl):
    help_text = run("--help").stdout.decode()
    statuses = reference_list(help_text, "Exit Status")
    assert list(statuses) == ["0", "1", "2", "129", "130", "143"]
    assert help_text.endswith(f"  143   {statuses['143']}\n")


@pytest.mark.parametrize("title, section", [("Environment", "ENVIRONMENT"), ("Exit Status", "EXIT STATUS")])
def test_reference_sections_say_what_the_root_help_says(kelvanectl, rendered, title, section):
    entries = reference_list(run("--help").stdout.decode(), title)
    assert entries
    body = rendered.split(f" {section} ", 1)[1]
    for name, text in entries.items():
        assert f"{flat(name)} {flat(text)}" in body, name


def test_environment_names_every_variable_the_program_reads(kelvanectl):
    names = set(reference_list(run("--help").stdout.decode(), "Environment"))
    assert names == {"MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY", "KEY_ENCRYPTION_KEY_FILE", "TMPDIR"}


def test_no_line_claims_every_command_takes_the_connection_flags(rendered):
    assert "accepted by every command" not in rendered
    assert ("--db and --mongo-uri go before the command or after it; backup, restore and verify read them; "
            "drill reads --mongo-uri alone.") in rendered


def test_files_name_the_archive_backup_writes(kelvanectl, rendered, mongo_uri, db, tmp_path):
    db.users.insert_one({"name": "a"})
    made = run("backup", "--allow-no-key", "--out", str(tmp_path), env={"MONGO_URI": mongo_uri, "MONGO_DB": db.name})
    assert made.returncode == 0, made.stderr
    (archive,) = tmp_path.iterdir()
    files = rendered.split(" FILES ", 1)[1].split(" SEE ALSO ")[0]
    pattern = re.search(r"DIR/(kelvane-backup-DATABASE-YYYYMMDDTHHMMSSZ\.tar\.gz) ", files).group(1)
    shape = re.escape(pattern).replace("DATABASE", re.escape(db.name)).replace("YYYYMMDD", r"\d{8}")
    assert re.fullmatch(shape.replace("HHMMSS", r"\d{6}"), archive.name), (pattern, archive.name)
    assert f"DIR/{pattern}.partial " in files
