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
    "./usr/share/doc/kelvanectl/archive-format.md": "-rw-r--r--",
    "./usr/share/doc/kelvanectl/json-output.md": "-rw-r--r--",
    "./usr/share/doc/kelvanectl/metrics.md": "-rw-r--r--",
}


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


def test_holds_the_program_its_completions_and_its_manual_page(package):
    modes = {line.split()[-1]: line.split()[0] for line in dpkg_deb("-c", package).splitlines()}
    assert {path: modes.get(path) for path in INSTALLED} == INSTALLED
    assert {path for path, mode in modes.items() if not mode.startswith("d")} == set(INSTALLED)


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


def test_the_readme_links_the_documents_installed_beside_it(unpacked):
    doc = unpacked / "usr/share/doc/kelvanectl"
    links = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", (doc / "README.md").read_text())
    local = [link for link in links if "://" not in link]
    assert local, "the README links no document"
    assert [link for link in local if not (doc / link).is_file()] == []
