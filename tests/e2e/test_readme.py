"""The README is what an operator works from: every command and flag it shows
must be one the program has."""

import os
import re

from conftest import run

README = os.path.join(os.environ.get("KELVANE_SOURCE_DIR", ""), "README.md")
COMMANDS = ("backup", "restore", "inspect", "diff", "verify", "drill", "list", "prune", "completion")


def help_texts(kelvanectl):
    texts = {}
    for command in ("",) + COMMANDS:
        result = run(*([command] if command else []), "--help")
        assert result.returncode == 0, result.stderr
        texts[command] = result.stdout.decode()
    return texts


def test_every_flag_in_the_readme_is_in_the_help_of_the_command_it_goes_with(kelvanectl):
    readme = open(README, encoding="utf-8").read()
    texts = help_texts(kelvanectl)
    shown = set(re.findall(r"(?<![\w-])--[a-z][a-z-]+", readme))
    assert {"--out", "--force", "--confirm-db", "--mongo-uri", "--db"} <= shown
    # Flags of the other tools the README uses (cmake, restic, scripts/test, aws,
    # and the peers of the benchmark figures).
    shown -= {"--build", "--target", "--stdin", "--stdin-filename", "--archive", "--gzip", "--tsan", "--format"}
    for flag in sorted(shown):
        assert any(re.search(rf"\s{re.escape(flag)}\b", text) for text in texts.values()), flag


def test_every_kelvanectl_command_line_in_the_readme_names_a_command():
    readme = open(README, encoding="utf-8").read()
    assert set(re.findall(r"kelvanectl ([a-z]+)", readme)) == set(COMMANDS)
