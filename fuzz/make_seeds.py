"""Writes small valid archives as seeds: gzip files for archive_open_fuzzer,
raw tar streams (behind the two control bytes) for tar_stream_fuzzer."""

import gzip
import hashlib
import io
import json
import pathlib
import sys
import tarfile


def manifest(collections):
    return json.dumps({
        "format_version": 1,
        "created_at": "2025-03-01T04:05:06Z",
        "kelvane_version": "v0.2.0",
        "hostname": "seed",
        "mongo_db": "control",
        "mongo_server_version": "7.0.12",
        "key_fingerprint": None,
        "collections": [{"name": n, "documents": 1, "bytes": len(d), "sha256": hashlib.sha256(d).hexdigest()}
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
    doc = b"\x16\x00\x00\x00\x02name\x00\x06\x00\x00\x00value\x00\x00"
    long_name = "l" * 120
    sets = {
        "plain": [("collections/keys.bson", doc), ("indexes/keys.json", b"[]"),
                  ("manifest.json", manifest([("keys", doc)]))],
        "empty": [("manifest.json", manifest([]))],
        "long": [(f"collections/{long_name}.bson", doc), ("collections/caf\u00e9.bson", b""),
                 ("manifest.json", manifest([(long_name, doc), ("caf\u00e9", b"")]))],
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
            else:
                (out / name).write_bytes(b"\x00\x00" + stream)
                (out / f"{name}-split").write_bytes(b"\x01\x21" + stream)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
