"""Shell completion as the shells run it. The bash script is sourced in a real
bash and its completion function asked for the candidates of a line, the way
bash asks it; bash and zsh are also driven through their line editors on a
terminal, and fish through its own `complete -C`. Every flag a command's help
lists must be among what the scripts offer."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

from conftest import run

COMMANDS = {"backup", "restore", "inspect", "diff", "verify", "drill", "list", "prune", "completion", "help"}


@pytest.fixture(scope="module")
def scripts(kelvanectl, tmp_path_factory):
    """Each shell's script, written to a file."""
    folder = tmp_path_factory.mktemp("scripts")
    paths = {}
    for shell in ("bash", "zsh", "fish", "powershell"):
        result = run("completion", shell)
        assert (result.returncode, result.stderr) == (0, b""), shell
        paths[shell] = folder / shell
        paths[shell].write_bytes(result.stdout)
    return paths


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A working directory with archives, other files and directories."""
    cwd = tmp_path_factory.mktemp("cwd")
    (cwd / "dumps").mkdir()
    (cwd / "dumps" / "old.tar.gz").touch()
    (cwd / "two words").mkdir()
    (cwd / "a.tar.gz").touch()
    (cwd / "notes.txt").touch()
    return cwd


def readline_words(line):
    """COMP_WORDS as bash fills it: split at blanks, with each run of "=" or
    ":" a word of its own, and an empty word when the line ends in a blank."""
    words = re.findall(r"[=:]+|[^\s=:]+", line)
    if not line or line[-1].isspace():
        words.append("")
    return words


# Sets COMP_LINE, COMP_POINT, COMP_WORDS and COMP_CWORD as bash does, finds
# the function `complete` registered for kelvanectl and calls it as bash does.
BASH_DRIVER = r"""
source "$1"
COMP_LINE=$2
COMP_POINT=${#2}
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
[[ $(complete -p kelvanectl) =~ -F\ ([^ ]+) ]] || exit 3
"${BASH_REMATCH[1]}" kelvanectl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" || exit 4
printf '%s\n' "${COMPREPLY[@]}"
"""


def bash_candidates(script, line, cwd):
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "bash", script, line,
                             *readline_words(line)], cwd=cwd, capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stderr) == (0, ""), line
    return set(result.stdout.splitlines()) - {""}


@pytest.mark.parametrize("line, expected", [
    ("kelvanectl ", COMMANDS),
    ("kelvanectl re", {"restore"}),
    ("kelvanectl --", {"--db", "--help", "--mongo-uri", "--version"}),
    ("kelvanectl backup --", lambda: {flag for flag in help_flags("backup") if flag.startswith("--")}),
    # With no argument to take, the flags are what may come.
    ("kelvanectl backup ", lambda: help_flags("backup")),
    ("kelvanectl backup --out ", {"-", "dumps", "two words"}),
    # Readline replaces only what follows the "=", so that is all a candidate holds.
    ("kelvanectl backup --out=d", {"dumps"}),
    ("kelvanectl backup --out=", {"-", "dumps", "two words"}),
    ("kelvanectl restore ", {"-", "a.tar.gz", "dumps", "two words"}),
    ("kelvanectl inspect dumps/", {"dumps/old.tar.gz"}),
    # diff takes two archives.
    ("kelvanectl diff a.tar.gz dumps/", {"dumps/old.tar.gz"}),
    # list and prune take a directory of archives, never an archive.
    ("kelvanectl list ", {"dumps", "two words"}),
    ("kelvanectl prune --keep-daily 7 ", {"dumps", "two words"}),
    ("kelvanectl prune --keep-", {"--keep-last", "--keep-daily", "--keep-weekly", "--keep-monthly"}),
    ("kelvanectl verify --db x t", {"two words"}),
    ("kelvanectl restore a.tar.gz --f", {"--force"}),
    ("kelvanectl drill dumps/", {"dumps/old.tar.gz"}),
    ("kelvanectl drill a.tar.gz --k", {"--keep"}),
    # "-" is an archive as well, standard input.
    ("kelvanectl inspect -", lambda: help_flags("inspect") | {"-"}),
    ("kelvanectl inspect - -", lambda: help_flags("inspect")),
    # The URI's colons split it into pieces; they must not count as words.
    ("kelvanectl --mongo-uri mongodb://db1:27017/control backup --o", {"--out"}),
    ("kelvanectl --mongo-uri=mongodb://db1:27017/control backup --o", {"--out"}),
    ("kelvanectl backup --exclude=a,b --allow-n", {"--allow-no-key"}),
    ("kelvanectl completion ", {"bash", "zsh", "fish", "powershell"}),
    ("kelvanectl help i", {"inspect"}),
    # A database name is free text, not a place for a command.
    ("kelvanectl --db ba", set()),
    ("kelvanectl backup --exclude ", set()),
    # After "--" there are no flags, and neither kelvanectl nor backup takes an argument.
    ("kelvanectl -- ", set()),
    ("kelvanectl backup -- --", set()),
    # restore takes one archive.
    ("kelvanectl restore a.tar.gz a", set()),
])
def test_bash_offers_what_the_command_line_can_take(scripts, files, line, expected):
    assert bash_candidates(scripts["bash"], line, files) == (expected() if callable(expected) else expected)


def help_flags(name):
    """The flags, short and long, that a command's help lists, the global ones included."""
    text = run(*([name] if name else []), "--help").stdout.decode()
    listed = text.split("\nFlags:\n", 1)[1]
    return {flag for pair in re.findall(r"^\s+(?:(-\w), )?(--[\w-]+)", listed, re.M) for flag in pair if flag}


@pytest.mark.parametrize("name", [""] + sorted(COMMANDS))
def test_every_flag_in_a_commands_help_is_completed(scripts, files, name):
    line = f"kelvanectl {name} -" if name else "kelvanectl -"
    # Beside the flags, "-" alone is an archive: standard input.
    assert bash_candidates(scripts["bash"], line, files) - {"-"} == help_flags(name)
    fish = subprocess.run(["fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", scripts["fish"], line],
                          cwd=files, capture_output=True, text=True, timeout=30)
    assert {candidate.split("\t")[0] for candidate in fish.stdout.splitlines()} - {"-"} == help_flags(name)


class Terminal:
    """A shell on a pseudo-terminal, typed at as a user would."""

    def __init__(self, argv, cwd, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.output = b""

    def type(self, text):
        os.write(self.fd, text.encode())

    def wait_for(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while not (match := re.search(pattern, self.output)):
            left = deadline - time.monotonic()
            assert left > 0, f"no {pattern!r} in {self.output[-500:]!r}"
            if select.select([self.fd], [], [], left)[0]:
                try:
                    self.output += os.read(self.fd, 4096)
                except OSError:  # the shell has gone
                    pass
        return match

    def completed_line(self, typed):
        """The line after typing `typed` and a tab: Ctrl-A goes to its start and
        "echo" prints it. Keys are read in order, so the completion is done
        before the echo is typed."""
        self.output = b""
        self.type(typed + "\t\x01echo KELVANE-LINE \r")
        return self.wait_for(rb"\nKELVANE-LINE ([^\r\n]*)\r?\n").group(1).decode().rstrip()

    def close(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


# Lines with a single completion, which the line editor then writes in.
TYPED = [
    ("kelvanectl backup --ou", "kelvanectl backup --out"),
    ("kelvanectl backup --out=du", "kelvanectl backup --out=dumps/"),
    ("kelvanectl --mongo-uri mongodb://db1:27017/c inspect a.", "kelvanectl --mongo-uri mongodb://db1:27017/c inspect a.tar.gz"),
    ("kelvanectl completion fi", "kelvanectl completion fish"),
]


@pytest.fixture
def shell_env(tmp_path):
    return {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "TERM": "dumb", "LC_ALL": "C.UTF-8"}


def test_bash_line_editor_completes_through_the_script(scripts, files, shell_env):
    terminal = Terminal(["bash", "--norc", "--noprofile", "-i"], files, shell_env)
    try:
        terminal.type(f"PS1='ready> '; source '{scripts['bash']}'; echo SOURCED\r")
        terminal.wait_for(rb"\nSOURCED\r?\n")
        for typed, completed in TYPED:
            assert terminal.completed_line(typed) == completed
    finally:
        terminal.close()


def test_zsh_line_editor_completes_through_the_script(scripts, files, shell_env):
    terminal = Terminal(["zsh", "-f", "-i"], files, shell_env)
    try:
        terminal.type(f"autoload -Uz compinit && compinit -u -D && source '{scripts['zsh']}' && echo SOURCED\r")
        terminal.wait_for(rb"\nSOURCED\r?\n")
        for typed, completed in TYPED:
            # zsh leaves out the slash it added once the word is done.
            assert terminal.completed_line(typed).rstrip("/") == completed.rstrip("/")
    finally:
        terminal.close()


@pytest.mark.parametrize("shell", ["zsh", "fish"])
def test_script_syntax(scripts, shell):
    result = subprocess.run([shell, "-n", scripts[shell]], capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.parametrize("line, expected", [
    ("kelvanectl ", COMMANDS),
    ("kelvanectl backup --out ", {"-", "dumps/", "two words/"}),
    ("kelvanectl backup --out=d", {"--out=dumps/"}),
    ("kelvanectl restore ", {"-", "a.tar.gz", "dumps/", "two words/"}),
    ("kelvanectl verify dumps/", {"dumps/old.tar.gz"}),
    ("kelvanectl diff a.tar.gz ", {"-", "a.tar.gz", "dumps/", "two words/"}),
    ("kelvanectl --mongo-uri mongodb://db1:27017/control backup --o", {"--out"}),
    ("kelvanectl completion ", {"bash", "zsh", "fish", "powershell"}),
    ("kelvanectl -- ", set()),
    ("kelvanectl backup --exclude ", set()),
])
def test_fish_offers_what_the_command_line_can_take(scripts, files, line, expected):
    result = subprocess.run(["fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", scripts["fish"], line],
                            cwd=files, capture_output=True, text=True, timeout=30)
    assert result.stderr == ""
    assert {candidate.split("\t")[0] for candidate in result.stdout.splitlines()} == expected


@pytest.mark.skipif(shutil.which("pwsh") is None, reason="PowerShell is not installed (Debian does not package it)")
def test_powershell_offers_what_the_command_line_can_take(scripts, files):
    probe = (f"Get-Content -Raw '{scripts['powershell']}' | Invoke-Expression; "
             "foreach ($line in 'kelvanectl ba', 'kelvanectl backup --o', 'kelvanectl restore a.') {"
             " (TabExpansion2 $line $line.Length).CompletionMatches.CompletionText -join ' ' }")
    result = subprocess.run(["pwsh", "-NoProfile", "-Command", probe], cwd=files, capture_output=True, text=True,
                            timeout=60)
    lines = result.stdout.splitlines()
    assert len(lines) == 3 and lines[:2] == ["backup", "--out"] and lines[2].endswith("a.tar.gz"), result
