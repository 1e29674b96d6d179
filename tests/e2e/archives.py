"""Builds archives the way the format defines them, independently of the
program, so that tests can hand it exactly the archive a case needs."""

import gzip
import hashlib
import io
import json
import tarfile

import bson


def fingerprint(key_hex):
    return hashlib.sha256(bytes.fromhex(key_hex)).hexdigest()


def write_archive(path, collections, *, database="control", fingerprint=None, server_version="",
                  excluded=(), indexes=None, options=None, views=None, counts=None, compresslevel=9, extra=None):
    """collections maps a name to a list of documents (dicts, or bytes taken
    as one collection member whole); indexes and options map a name to its
    index or options member's JSON text; views maps a view's name to its
    definition's JSON text (None for no member); counts maps a name to the
    document count the manifest records, when it is not the true one; extra
    adds manifest keys."""
    indexes = indexes or {}
    options = options or {}
    members = []
    entries = []
    for name, documents in collections.items():
        data = documents if isinstance(documents, bytes) else b"".join(bson.encode(d) for d in documents)
        count = (counts or {}).get(name, 0 if isinstance(documents, bytes) else len(documents))
        if name in options:
            members.append((f"options/{name}.json", options[name].encode()))
        members.append((f"collections/{name}.bson", data))
        if name in indexes:
            members.append((f"indexes/{name}.json", indexes[name].encode()))
        entries.append({"name": name, "documents": count, "bytes": len(data),
                        "sha256": hashlib.sha256(data).hexdigest()})
    manifest = {
        "format_version": 1,
        "created_at": "2026-01-01T00:00:00Z",
        "kelvane_version": "v0.2.0",
        "hostname": "tests",
        "mongo_db": database,
        "mongo_server_version": server_version,
        "key_fingerprint": fingerprint,
        "collections": entries,
        "excluded": list(excluded),
    }
    manifest.update(extra or {})
    if views:
        manifest["views"] = sorted(views)
        members += [(f"options/{name}.json", text.encode()) for name, text in sorted(views.items()) if text is not None]
    members.append(("manifest.json", json.dumps(manifest, indent=2).encode()))
    with gzip.open(path, "wb", compresslevel=compresslevel) as gz, tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o600
            tar.addfile(info, io.BytesIO(data))
    return path
