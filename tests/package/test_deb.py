"""The Debian package, made as the README says: a release build of its own
(never the sanitized test build), `--target package`, then what the package
holds and declares, and that what it installs works."""

import gzip
import os
import re
import subprocess

import pytest

SOURCE = os.environ.get("KELVANE_SOURCE_DIR", "")
RELEASE = os.environ.get("KELVANE_RELEASE_DIR", "")

INSTALLED = {
    "./usr/bin/kelvanectl": "-rwxr-xr-x",
    "./usr/share/bash-completion/completions/kelvanectl": "-rw-r--r--",
    "./usr/share/zsh/vendor-completions/_kelvanectl": "-rw-r--r--",
    "./usr/share/fish/vendor_completions.d/kelvanectl.fish": "-rw-r--r--",
    "./usr/share/man/man1/kelvanectl.1.gz": "-rw-r--r--",
    "./usr/share/doc/kelvanectl/copyright": "-rw-r--r--",
    "./usr/share/doc/kelvanectl/README.md": "-rw-r--r--",
}


def documents():
    """docs/ as the package installs it, the guide in guide/ among it."""
    top = os.path.join(SOURCE, "docs")
    for folder, _, files in os.walk(top):
        for name in files:
            if name.endswith((".md", ".svg")):
                relative = os.path.relpath(os.path.join(folder, name), top)
                yield f"./usr/share/doc/kelvanectl/{relative}"


@pytest.fixture(scope="module")
def package():
    assert SOURCE and RELEASE, "KELVANE_SOURCE_DIR and KELVANE_RELEASE_DIR must be set; run this through ctest"
    subprocess.run(["cmake", "-S", SOURCE, "-B", RELEASE, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKELVANE_TESTS=OFF", "-DKELVANE_SANITIZE=OFF", "-DKELVANE_FUZZ=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", RELEASE, "--target", "package"], check=True, stdout=subprocess.DEVNULL)
    debs = [os.path.join(RELEASE, name) for name in os.listdir(RELEASE) if name.endswith(".deb")]
    assert debs, "the package target wrote no .deb"
    return max(debs, key=os.path.getmtime)  # an older version's package may lie beside it


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", package, root], check=True)
    return root


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], check=True, capture_output=True, text=True).stdout


def test_holds_the_program_its_completions_its_manual_page_and_the_guide(package):
    modes = {line.split()[-1]: line.split()[0] for line in dpkg_deb("-c", package).splitlines()}
    installed = INSTALLED | dict.fromkeys(documents(), "-rw-r--r--")
    assert "./usr/share/doc/kelvanectl/guide/restoring.md" in installed
    assert {path: modes.get(path) for path in installed} == installed
    assert {path for path, mode in modes.items() if not mode.startswith("d")} == set(installed)


def test_declares_the_libraries_the_program_links(package, unpacked):
    version = subprocess.run([unpacked / "usr/bin/kelvanectl", "--version"], check=True, capture_output=True,
                             text=True).stdout
    assert version.startswith("kelvanectl version v")
    assert dpkg_deb("-f", package, "Package").strip() == "kelvanectl"
    assert dpkg_deb("-f", package, "Version").strip() == version.split()[-1].removeprefix("v")
    depends = dpkg_deb("-f", package, "Depends")
    for library in ("libc6", "libmongoc-1.0-0", "libssl3", "zlib1g"):
        assert library in depends, depends
    assert "libasan" not in depends and "libubsan" not in depends, depends
    assert dpkg_deb("-f", package, "Recommends").strip() == "bash-completion"


@pytest.mark.parametrize("path, command", [
    ("usr/share/bash-completion/completions/kelvanectl", ["completion", "bash"]),
    ("usr/share/zsh/vendor-completions/_kelvanectl", ["completion", "zsh"]),
    ("usr/share/fish/vendor_completions.d/kelvanectl.fish", ["completion", "fish"]),
])
def test_completion_scripts_are_the_packaged_programs_own(unpacked, path, command):
    printed = subprocess.run([unpacked / "usr/bin/kelvanectl", *command], check=True, capture_output=True).stdout
    assert (unpacked / path).read_bytes() == printed


def test_manual_page_is_compressed_as_debian_wants_and_renders(unpacked):
    compressed = (unpacked / "usr/share/man/man1/kelvanectl.1.gz").read_bytes()
    # "gzip -n": no name and no time stamp, so that the package builds the same each time.
    assert compressed[3] & 0x08 == 0 and compressed[4:8] == b"\0\0\0\0"
    page = gzip.decompress(compressed)
    printed = subprocess.run([unpacked / "usr/bin/kelvanectl", "__man"], check=True, capture_output=True).stdout
    assert page == printed
    shown = subprocess.run(["man", "-l", "-"], input=page, capture_output=True, env=dict(os.environ, MANWIDTH="100"),
                           check=True).stdout.decode()
    assert "kelvanectl - Back up and restore a Kelvane control plane" in shown


def test_the_documents_the_manual_page_names_are_installed(unpacked):
    page = subprocess.run([unpacked / "usr/bin/kelvanectl", "__man"], check=True, capture_output=True).stdout.decode()
    named = re.findall(r"/usr/share/doc/kelvanectl/[\w.-]+", page.replace("\\-", "-"))
    assert named
    for path in named:
        assert (unpacked / path.lstrip("/")).is_file(), path
    copyright_file = (unpacked / "usr/share/doc/kelvanectl/copyright").read_text()
    assert copyright_file.startswith("Format: ")
    assert "\nLicense: Apache-2.0\n" in copyright_file and "unpublished" not in copyright_file


def test_every_link_of_the_installed_documents_resolves_there(unpacked):
    doc = unpacked / "usr/share/doc/kelvanectl"
    readme = (doc / "README.md").read_text()
    for page in ("guide/backing-up.md", "guide/restoring.md", "json-output.md", "performance.md"):
        assert f"]({page})" in readme, page
    # The links to files of the source that the package does not hold keep
    # their text: performance.md names bench/README.md.
    assert "](../" not in (doc / "performance.md").read_text()
    checked = subprocess.run([os.path.join(SOURCE, "scripts", "check-links"), doc], capture_output=True, text=True)
    assert (checked.returncode, checked.stderr) == (0, "")
