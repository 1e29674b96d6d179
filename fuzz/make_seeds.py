"""Writes small valid archives as seeds: gzip files for archive_open_fuzzer,
raw tar streams (behind the two control bytes) for tar_stream_fuzzer, and
gzip files in blocks (small ones, so that a seed has several) for
archive_blocks_fuzzer, two of them with a member whose length field lies."""

import gzip
import hashlib
import io
import json
import pathlib
import random
import struct
import sys
import tarfile
import zlib

SEED_BLOCK = 4096


def block_member(data, offset, claimed=None):
    """One member of the block layout: its header's field gives its length
    (or `claimed`) and where its data begins in the stream."""
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    trailer = struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)
    total = 28 + len(body) + len(trailer)
    field = struct.pack("<IQ", total if claimed is None else claimed, offset)
    header = b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff" + struct.pack("<H", 16) + b"KV" + struct.pack("<H", 12)
    return header + field + body + trailer


def in_blocks(stream, lying=None):
    """The stream cut into members; member number `lying` claims 0xFFFFFFF0 bytes."""
    pieces = [stream[at:at + SEED_BLOCK] for at in range(0, len(stream), SEED_BLOCK)] or [b""]
    return b"".join(block_member(piece, i * SEED_BLOCK, 0xFFFFFFF0 if i == lying else None)
                    for i, piece in enumerate(pieces))


def documents(data):
    """How many BSON documents lie back to back in `data`."""
    count, at = 0, 0
    while at + 4 <= len(data):
        at += struct.unpack_from("<i", data, at)[0]
        count += 1
    return count


def manifest(collections):
    return json.dumps({
        "format_version": 1,
        "created_at": "2025-03-01T04:05:06Z",
        "kelvane_version": "v0.2.0",
        "hostname": "seed",
        "mongo_db": "control",
        "mongo_server_version": "7.0.12",
        "key_fingerprint": None,
        "collections": [{"name": n, "documents": documents(d), "bytes": len(d), "sha256": hashlib.sha256(d).hexdigest()}
                        for n, d in collections],
        "excluded": [],
    }, indent=2).encode()


def tar_of(members, fmt):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tar:
        for name, data in members:
            if data is None:
                info = tarfile.TarInfo(name)
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
                continue
            if isinstance(data, tuple):
                info = tarfile.TarInfo(name)
                info.type, info.linkname = data
                tar.addfile(info)
                continue
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def main(out_dir, kind):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    doc = b"\x15\x00\x00\x00\x02name\x00\x06\x00\x00\x00value\x00\x00"
    long_name = "l" * 120
    rng = random.Random(7)
    large = b"".join(b"\x15\x00\x00\x00\x02name\x00\x06\x00\x00\x00" + bytes(rng.choice(b"abcdef") for _ in range(5)) +
                     b"\x00\x00" for _ in range(800))
    sets = {
        "plain": [("collections/keys.bson", doc), ("indexes/keys.json", b"[]"),
                  ("manifest.json", manifest([("keys", doc)]))],
        "empty": [("manifest.json", manifest([]))],
        "long": [(f"collections/{long_name}.bson", doc), ("collections/caf\u00e9.bson", b""),
                 ("manifest.json", manifest([(long_name, doc), ("caf\u00e9", b"")]))],
        # A collection member past the harness's threshold for checking one
        # beside the pass.
        "large": [("collections/audit.bson", large), ("manifest.json", manifest([("audit", large)]))],
        "links": [("collections", None), ("collections/keys.bson", doc),
                  ("link", (tarfile.SYMTYPE, "/etc/passwd")), ("hard", (tarfile.LNKTYPE, "manifest.json")),
                  ("../../escape", b"x"), ("manifest.json", manifest([("keys", doc)]))],
    }
    for fmt_name, fmt in (("ustar", tarfile.USTAR_FORMAT), ("gnu", tarfile.GNU_FORMAT), ("pax", tarfile.PAX_FORMAT)):
        for set_name, members in sets.items():
            if fmt == tarfile.USTAR_FORMAT and set_name == "long":
                continue
            stream = tar_of(members, fmt)
            name = f"{fmt_name}-{set_name}"
            if kind == "gzip":
                (out / f"{name}.tar.gz").write_bytes(gzip.compress(stream, mtime=0))
            elif kind == "blocks":
                (out / f"{name}.tar.gz").write_bytes(in_blocks(stream))
                if set_name == "large":
                    for lying in (0, 2):
                        (out / f"{name}-lying-{lying}.tar.gz").write_bytes(in_blocks(stream, lying))
            else:
                (out / name).write_bytes(b"\x00\x00" + stream)
                (out / f"{name}-split").write_bytes(b"\x01\x21" + stream)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
