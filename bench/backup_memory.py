#!/usr/bin/env python3
"""Peak memory of a backup beside the size of the collection it holds.

A backup holds its largest collection whole in memory, so its peak resident
set should stay close to that collection's size and never approach a
multiple of it. This seeds one collection of the size asked for, runs
`kelvanectl backup` on it and reports the child's maximum RSS.

Build an optimised binary first (the sanitizers of the test build inflate
memory several times):

  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF
  ninja -C build/release
  .tools/venv/bin/python bench/backup_memory.py --mb 300

Without --uri it starts a throwaway FerretDB with scripts/test-server.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import pymongo

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATABASE = "bench_backup_memory"
DOCUMENT_BYTES = 16 * 1024


def seed(client, megabytes):
    collection = client[DATABASE].big
    collection.drop()
    # Half random, half repeated, so that compression has some work to do.
    count = megabytes * 1024 * 1024 // DOCUMENT_BYTES
    batch = []
    for i in range(count):
        batch.append({"_id": i, "noise": os.urandom(DOCUMENT_BYTES // 4).hex(), "fill": "k" * (DOCUMENT_BYTES // 2)})
        if len(batch) == 500:
            collection.insert_many(batch, ordered=False)
            batch = []
    if batch:
        collection.insert_many(batch, ordered=False)


def collection_bytes(client):
    """Exactly what the collection member will hold: the documents' raw BSON."""
    return sum(len(batch) for batch in client[DATABASE].big.find_raw_batches())


def measure(kelvanectl, uri, out_dir):
    env = {k: v for k, v in os.environ.items() if k not in ("KEY_ENCRYPTION_KEY",)}
    env.update({"MONGO_URI": uri, "MONGO_DB": DATABASE})
    started = time.monotonic()
    process = subprocess.Popen([kelvanectl, "backup", "--allow-no-key", "--out", out_dir], env=env,
                               stderr=subprocess.PIPE)
    stderr = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"backup failed: {stderr.decode()}")
    archive = sum(p.stat().st_size for p in pathlib.Path(out_dir).iterdir())
    return usage.ru_maxrss * 1024, archive, elapsed  # ru_maxrss is in KiB on Linux


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kelvanectl", default=str(ROOT / "build/release/src/kelvanectl"))
    parser.add_argument("--uri", help="server to use instead of a throwaway FerretDB")
    parser.add_argument("--mb", type=int, default=300, help="collection size to seed, in MiB")
    args = parser.parse_args()

    server_dir = None
    uri = args.uri
    if uri is None:
        server_dir = tempfile.mkdtemp(prefix="kelvane-bench-server-")
        uri = subprocess.run([str(ROOT / "scripts/test-server"), "start", server_dir], check=True,
                             capture_output=True, text=True).stdout.strip()
    try:
        client = pymongo.MongoClient(uri)
        seed(client, args.mb)
        size = collection_bytes(client)
        with tempfile.TemporaryDirectory(prefix="kelvane-bench-out-") as out_dir:
            peak, archive, elapsed = measure(args.kelvanectl, uri, out_dir)
        client.drop_database(DATABASE)
        mib = 1024 * 1024
        print(f"collection   {size / mib:10.1f} MiB")
        print(f"archive      {archive / mib:10.1f} MiB")
        print(f"peak RSS     {peak / mib:10.1f} MiB   ({peak / size:.2f} x the collection)")
        print(f"elapsed      {elapsed:10.1f} s")
    finally:
        if server_dir is not None:
            subprocess.run([str(ROOT / "scripts/test-server"), "stop", server_dir], check=False)


if __name__ == "__main__":
    main()
