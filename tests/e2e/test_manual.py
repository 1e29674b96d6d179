"""The manual page the package installs, which the program writes from its own
help texts: it must be clean roff and say what the help says."""

import re
import subprocess

import pytest

from conftest import run

COMMANDS = ("backup", "restore", "inspect", "verify", "list", "prune", "completion", "help")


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
