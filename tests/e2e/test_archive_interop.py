"""Archives cross the tool boundary both ways: GNU tar, bsdtar, gzip and
Python's tarfile read what the writer wrote, and the reader opens what they
write, links and devices included."""

import gzip
import hashlib
import io
import json
import os
import pathlib
import struct
import subprocess
import tarfile

import pytest

from conftest import Untouched

TOOL = os.environ.get("KELVANE_ARCHIVE_TOOL", "")
DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
UTF8 = {**os.environ, "LC_ALL": "C.UTF-8"}

FULL_NAME = "f" * 83      # fills the 100-byte name field, with no terminator
LONG_SPLIT = "s" * 90     # fits the USTAR prefix/name split
LONG_PAX = "p" * 120      # needs a pax path (or a GNU long name)
NON_ASCII = "café-日本"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def doc(text, size=None):
    """One BSON document {t: text}; with size, text is padded to make the
    document exactly that long."""
    if size is not None:
        text = text.ljust(size - 13, "x")
    body = b"\x02t\x00" + struct.pack("<i", len(text.encode()) + 1) + text.encode() + b"\x00"
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


def run_tool(*args, stdin=None, tmpdir=None):
    env = dict(os.environ)
    if tmpdir is not None:
        env["TMPDIR"] = str(tmpdir)
    assert TOOL and os.access(TOOL, os.X_OK), "KELVANE_ARCHIVE_TOOL must name the built archive_tool"
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, env=env, timeout=120)


def write_archive(path, collections, threads=1):
    spec = [{"name": name, "data": data.hex(), "indexes": indexes} for name, data, indexes in collections]
    result = run_tool("write", str(path), str(threads), stdin=json.dumps(spec).encode())
    assert result.returncode == 0, result.stderr.decode()


def open_archive(path, tmp_path, threads=1):
    """Opens with a temporary directory of the test's own, into which the
    reader writes nothing at all, whatever the outcome. One thread reads any
    archive as a single stream, as every earlier release did (checking the
    fields of members in blocks, as they did not)."""
    temp = Untouched(tmp_path / "tmp")
    result = run_tool("open", str(path), str(threads), tmpdir=temp.path)
    temp.check()
    return result


def opened(path, tmp_path, threads=1):
    result = open_archive(path, tmp_path, threads)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


def spread_out(size):
    """Documents that compress a little, so that a member spans several blocks."""
    return b"".join(doc(hashlib.sha256(str(i % 997).encode()).hexdigest() + "-" * 51) for i in range(size // 128))


COLLECTIONS = [
    ("big", spread_out(2_600_000), "[]"),
    ("keys", b"\x05\x00\x00\x00\x00" * 3, '[{"v": 2, "key": {"_id": 1}, "name": "_id_"}]'),
    ("exact", doc("", size=1024), "[]"),
    ("empty", b"", None),
    (NON_ASCII, doc("non-ascii name"), "[]"),
    (FULL_NAME, doc("full name field"), "[]"),
    (LONG_SPLIT, doc("split path"), None),
    (LONG_PAX, doc("pax path"), "[]"),
]


def expected_members():
    members = {}
    for name, data, indexes in COLLECTIONS:
        members[f"collections/{name}.bson"] = data
        if indexes is not None:
            members[f"indexes/{name}.json"] = indexes.encode()
    return members


# One thread writes the single zlib stream; more write a gzip member per block.
@pytest.fixture(params=[1, 4], ids=["single-stream", "blocks"])
def written(request, tmp_path):
    path = tmp_path / "written.tar.gz"
    write_archive(path, COLLECTIONS, threads=request.param)
    return path


def block_members(raw):
    """Walks a block-layout file by the size fields alone, as a reader that
    wants to inflate members side by side does: (offset field, member bytes)."""
    members, at = [], 0
    while at < len(raw):
        assert raw[at:at + 4] == bytes.fromhex("1f8b0804"), f"a member with an extra field at {at}"
        assert raw[at + 4:at + 10] == bytes(5) + b"\xff"
        assert raw[at + 10:at + 16] == bytes.fromhex("1000") + b"KV" + bytes.fromhex("0c00")
        size = int.from_bytes(raw[at + 16:at + 20], "little")
        offset = int.from_bytes(raw[at + 20:at + 28], "little")
        members.append((offset, raw[at:at + size]))
        at += size
    assert at == len(raw), "the last size field ends exactly at the end of the file"
    return members


def test_gzip_accepts_the_archive(written):
    assert subprocess.run(["gzip", "-t", str(written)], capture_output=True).returncode == 0
    raw = written.read_bytes()
    if raw[3] == 0:
        assert raw[:10] == bytes.fromhex("1f8b08000000000000ff")
        return
    # Each member inflates alone, its data where its offset field puts it.
    members = block_members(raw)
    assert len(members) >= 3, "the large member spans several blocks"
    whole = b""
    for offset, member in members:
        assert offset == len(whole)
        whole += gzip.decompress(member)
    assert whole == gzip.decompress(raw)


def test_python_tarfile_reads_what_the_writer_wrote(written):
    with tarfile.open(written, "r:gz") as tar:
        members = tar.getmembers()
        assert [m.name for m in members] == [*expected_members(), "manifest.json"]
        assert all(m.isreg() and m.mode == 0o600 and m.uid == 0 and m.gid == 0 for m in members)
        assert all(m.uname == "" and m.gname == "" for m in members)
        contents = {m.name: tar.extractfile(m).read() for m in members}
    manifest = json.loads(contents.pop("manifest.json"))
    assert contents == expected_members()
    assert [(c["name"], c["bytes"], c["sha256"]) for c in manifest["collections"]] == [
        (name, len(data), sha(data)) for name, data, _ in COLLECTIONS]


def test_gnu_tar_and_bsdtar_list_and_extract_the_same(written, tmp_path):
    expected = [*expected_members(), "manifest.json"]
    for lister in (["tar", "--quoting-style=literal", "-tzf"], ["bsdtar", "-tf"]):
        listed = subprocess.run([*lister, str(written)], capture_output=True, env=UTF8, check=True)
        assert listed.stdout.decode().splitlines() == expected, lister
    out = tmp_path / "gnu"
    out.mkdir()
    subprocess.run(["tar", "-xzf", str(written), "-C", str(out)], check=True, env=UTF8)
    for name, data in expected_members().items():
        assert (out / name).read_bytes() == data, name


def test_archive_ends_with_two_zero_blocks(written):
    raw = gzip.decompress(written.read_bytes())
    assert len(raw) % 512 == 0
    assert raw[-1024:] == bytes(1024)
    assert raw[-1536:-1024] != bytes(512), "nothing pads the stream beyond the two blocks"


@pytest.mark.parametrize("threads", [1, 4], ids=["one-stream-reader", "block-reader"])
def test_reader_opens_its_own_archive(written, tmp_path, threads):
    report = opened(written, tmp_path, threads)
    assert {k: v["sha256"] for k, v in report["files"].items()} == {
        **{k: sha(v) for k, v in expected_members().items()},
        "manifest.json": report["files"]["manifest.json"]["sha256"]}
    assert report["indexes"][NON_ASCII] == "[]" and report["indexes"]["empty"] is None


@pytest.mark.parametrize("threads", [1, 4], ids=["one-stream-reader", "block-reader"])
def test_the_frozen_block_layout_still_opens(tmp_path, threads):
    """The block layout as first written, frozen (2.7 MB of tar in three
    members): every release after it reads it."""
    path = DATA / "blocks-v1.tar.gz"
    assert len(block_members(path.read_bytes())) == 3
    report = opened(path, tmp_path, threads)
    assert [(m["name"], m["bytes"], m["sha256"]) for m in report["manifest"]] == [
        ("big", 2728000, "485c1f5755ba5c448df6ff3af1fd4a7c6eea94fdc3d402858ee134cc17d25ced"),
        ("empty", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
        ("keys", 5115, "4885998e6525b64f34f9cf7b63f062b9f3806d8b78f5ba9ccf7602c92f7f732a")]
    assert all(report["files"][f"collections/{m['name']}.bson"]["sha256"] == m["sha256"] for m in report["manifest"])
    assert report["indexes"] == {"big": '[{ "v" : 2, "key" : { "_id" : 1 }, "name" : "_id_" }]', "empty": "[]",
                                 "keys": None}


def damaged_blocks(tmp_path, how):
    """A block-layout archive with its second member, which lies inside the
    data of collections/big.bson, damaged: (the file, where that member starts)."""
    path = tmp_path / "blocks.tar.gz"
    write_archive(path, COLLECTIONS, threads=4)
    raw = bytearray(path.read_bytes())
    starts = [0]
    for _, member in block_members(bytes(raw)):
        starts.append(starts[-1] + len(member))
    second, third, fourth = starts[1:4]
    if how == "size field lies":
        raw[second + 16:second + 20] = (third - second + 1).to_bytes(4, "little")
    elif how == "member cut short":
        del raw[second + 1000:]
    elif how == "CRC wrong":
        raw[third - 8] ^= 1
    elif how == "members reordered":
        raw[second:fourth] = raw[third:fourth] + raw[second:third]
    path.write_bytes(bytes(raw))
    return path, second, third - second


# Refused in the words a damaged single stream gets: the member being
# extracted, then what the decompressor found; on one thread, which inflates
# the members back to back, as on four.
@pytest.mark.parametrize("how, message", [
    ("size field lies", "extract collections/big.bson: gzip member at byte {at} ends before the {size} bytes its "
     "header gives"),
    ("member cut short", "extract collections/big.bson: unexpected end of compressed data"),
    ("CRC wrong", "extract collections/big.bson: incorrect data check"),
    ("members reordered", "extract collections/big.bson: gzip member at byte {at} holds the data from byte 2097152 "
     "on, where byte 1048576 is due"),
])
def test_damaged_blocks_are_refused_in_todays_words(tmp_path, how, message):
    path, at, size = damaged_blocks(tmp_path, how)
    for threads in (4, 1):
        result = open_archive(path, tmp_path, threads=threads)
        assert result.returncode == 1, f"{threads} threads"
        assert result.stderr.decode().startswith(message.format(at=at, size=size + 1)), result.stderr.decode()


# --- archives written by other tools ---------------------------------------------------------

DOC = b"\x15\x00\x00\x00\x02name\x00\x06\x00\x00\x00value\x00\x00"


def manifest_for(names):
    return json.dumps({"format_version": 1, "collections": [
        {"name": n, "documents": 1, "bytes": len(DOC), "sha256": sha(DOC)} for n in names]}).encode()


def add_file(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o644
    tar.addfile(info, io.BytesIO(data))


def add_special(tar, name, kind, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mode = 0o755
    tar.addfile(info)


def python_archive(path, fmt, names):
    with tarfile.open(path, "w:gz", format=fmt) as tar:
        add_special(tar, "collections", tarfile.DIRTYPE)
        for n in names:
            add_file(tar, f"collections/{n}.bson", DOC)
        add_file(tar, "indexes/keys.json", b"[]")
        add_special(tar, "evil", tarfile.SYMTYPE, "/etc/passwd")
        add_special(tar, "collections/sneaky.bson", tarfile.SYMTYPE, "../../x")
        add_file(tar, "linked-a", b"linked")
        add_special(tar, "linked-b", tarfile.LNKTYPE, "linked-a")
        add_special(tar, "fifo", tarfile.FIFOTYPE)
        add_special(tar, "tty", tarfile.CHRTYPE)
        add_file(tar, "manifest.json", manifest_for(names))


def tree_for(root, names):
    (root / "collections").mkdir(parents=True)
    (root / "indexes").mkdir()
    for n in names:
        (root / "collections" / f"{n}.bson").write_bytes(DOC)
    (root / "indexes" / "keys.json").write_bytes(b"[]")
    (root / "manifest.json").write_bytes(manifest_for(names))
    os.symlink("/etc/passwd", root / "evil")
    os.symlink("../../x", root / "collections" / "sneaky.bson")
    # Which of two linked names a tool stores as the file and which as the
    # link depends on its walk; the link creates nothing either way.
    (root / "linked-a").write_bytes(b"linked")
    os.link(root / "linked-a", root / "linked-b")
    os.mkfifo(root / "fifo")


def gnu_tar(fmt):
    def make(path, root):
        subprocess.run(["tar", f"--format={fmt}", "-czf", str(path), "-C", str(root), "."], check=True, env=UTF8)
    return make


def bsdtar(fmt):
    def make(path, root):
        subprocess.run(["bsdtar", "--format", fmt, "-czf", str(path), "-C", str(root), "."], check=True, env=UTF8)
    return make


FOREIGN = [
    ("tarfile-ustar", lambda p, _: python_archive(p, tarfile.USTAR_FORMAT, ["keys", LONG_SPLIT]), ["keys", LONG_SPLIT]),
    ("tarfile-gnu", lambda p, _: python_archive(p, tarfile.GNU_FORMAT, ["keys", LONG_PAX, NON_ASCII]),
     ["keys", LONG_PAX, NON_ASCII]),
    ("tarfile-pax", lambda p, _: python_archive(p, tarfile.PAX_FORMAT, ["keys", LONG_PAX, NON_ASCII]),
     ["keys", LONG_PAX, NON_ASCII]),
    ("gnu-tar-gnu", gnu_tar("gnu"), ["keys", LONG_PAX, NON_ASCII]),
    ("gnu-tar-posix", gnu_tar("posix"), ["keys", LONG_PAX, NON_ASCII]),
    ("gnu-tar-ustar", gnu_tar("ustar"), ["keys", LONG_SPLIT]),
    ("bsdtar-pax", bsdtar("pax"), ["keys", LONG_PAX, NON_ASCII]),
    ("bsdtar-ustar", bsdtar("ustar"), ["keys", LONG_SPLIT]),
    ("bsdtar-gnutar", bsdtar("gnutar"), ["keys", LONG_PAX, NON_ASCII]),
]


@pytest.mark.parametrize("make, names", [(m, n) for _, m, n in FOREIGN], ids=[i for i, _, _ in FOREIGN])
def test_reader_opens_archives_of_other_tools(make, names, tmp_path):
    tree = tmp_path / "tree"
    tree_for(tree, names)
    archive = tmp_path / "foreign.tar.gz"
    make(archive, tree)
    report = opened(archive, tmp_path)
    expected = {f"collections/{n}.bson" for n in names} | {"indexes/keys.json", "manifest.json"}
    linked = {"linked-a", "linked-b"} & set(report["files"])
    assert len(linked) == 1, "of two linked names, only the one stored as a file is unpacked"
    expected |= linked
    assert set(report["files"]) == expected, "links, devices, FIFOs and directories are no members"
    for n in names:
        assert report["files"][f"collections/{n}.bson"] == {"size": len(DOC), "sha256": sha(DOC)}
    assert report["indexes"]["keys"] == "[]"


def test_hostile_names_stay_inside(tmp_path):
    archive = tmp_path / "hostile.tar.gz"
    with tarfile.open(archive, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        add_file(tar, "../../../../escaped-by-dots", b"x")
        add_file(tar, "/absolute/escaped", b"y")
        add_file(tar, "p" * 200 + "/../../../escaped-by-pax", b"z")
        add_file(tar, "collections/keys.bson", DOC)
        add_file(tar, "./manifest.json", manifest_for(["keys"]))
    files = set(opened(archive, tmp_path)["files"])
    assert files == {"escaped-by-dots", "absolute/escaped", "escaped-by-pax", "collections/keys.bson", "manifest.json"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hostile.tar.gz", "tmp"], "and nothing is written anywhere"


@pytest.mark.parametrize("content, message", [
    (b"", "archive is not gzip: "),
    (b"plain text\n", "archive is not gzip: "),
    (gzip.compress(b"not a tar stream " * 40), "read archive: "),
])
def test_reader_refuses_what_is_no_archive(content, message, tmp_path):
    archive = tmp_path / "bad.tar.gz"
    archive.write_bytes(content)
    result = open_archive(archive, tmp_path)
    assert result.returncode == 1
    assert result.stderr.decode().startswith(message), result.stderr.decode()
