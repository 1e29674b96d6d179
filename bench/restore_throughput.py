#!/usr/bin/env python3
"""Restore throughput: builds an archive holding one collection of a few
hundred MB, restores it with the built program into a fresh database and
reports documents per second and the restore process's peak memory.

  bench/restore_throughput.py [--megabytes 300] [--kelvanectl build/release/src/kelvanectl] [--uri URI]

Without --uri it starts a throwaway test server (scripts/test-server) and
stops it afterwards. Build the program without sanitizers for numbers that
mean anything (cmake -DCMAKE_BUILD_TYPE=Release -B build/release).
"""

import argparse
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import bson  # noqa: E402
import pymongo  # noqa: E402

from archives import write_archive  # noqa: E402

DOCUMENT_BYTES = 1024


def member(megabytes):
    """Documents of about 1 KiB each, back to back, up to `megabytes`."""
    padding = "x" * (DOCUMENT_BYTES - 120)
    chunks = []
    total = 0
    i = 0
    while total < megabytes * 1024 * 1024:
        doc = bson.encode({"_id": i, "name": f"user-{i}", "n": i, "tags": ["a", "b", i % 17],
                           "created": bson.Int64(1700000000000 + i), "payload": padding})
        chunks.append(doc)
        total += len(doc)
        i += 1
    return b"".join(chunks), i


def build_archive(path, megabytes):
    """Writes the archive and returns (member bytes, documents)."""
    data, documents = member(megabytes)
    write_archive(path, {"bench": data},
                  indexes={"bench": '[{"v":2,"key":{"_id":1},"name":"_id_"},{"v":2,"key":{"n":1},"name":"n_1"}]'})
    return len(data), documents


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=300)
    parser.add_argument("--kelvanectl", default=os.path.join(ROOT, "build", "release", "src", "kelvanectl"))
    parser.add_argument("--uri", default="")
    args = parser.parse_args()

    server_dir = None
    uri = args.uri
    if not uri:
        server_dir = tempfile.mkdtemp(prefix="kelvane-bench-server-")
        uri = subprocess.run([os.path.join(ROOT, "scripts", "test-server"), "start", server_dir],
                             check=True, capture_output=True, text=True).stdout.strip()
    database = "bench_" + uuid.uuid4().hex[:8]
    client = pymongo.MongoClient(uri)
    try:
        with tempfile.TemporaryDirectory() as work:
            archive = os.path.join(work, "bench.tar.gz")
            # Built in a process of its own: a child's peak resident size
            # starts from its parent's at the fork, so this process stays small.
            with multiprocessing.get_context("fork").Pool(1) as pool:
                size, documents = pool.apply(build_archive, (archive, args.megabytes))
            env = {k: v for k, v in os.environ.items() if k not in ("MONGO_DB", "KEY_ENCRYPTION_KEY")}
            env["MONGO_URI"] = uri
            with open(os.path.join(work, "stderr"), "w+b") as err:
                started = time.monotonic()
                proc = subprocess.Popen([args.kelvanectl, "restore", "--db", database, archive], env=env,
                                        stdout=subprocess.DEVNULL, stderr=err)
                # wait4 gives this process's own peak, not that of every child so far.
                _, status, usage = os.wait4(proc.pid, 0)
                elapsed = time.monotonic() - started
                if os.waitstatus_to_exitcode(status) != 0:
                    err.seek(0)
                    sys.exit(f"restore failed: {err.read().decode()}")
            peak_kib = usage.ru_maxrss
            stored = client[database].bench.count_documents({})
            assert stored == documents, (stored, documents)
            print(f"member        {size / 2**20:.1f} MiB, {documents} documents")
            print(f"archive       {os.path.getsize(archive) / 2**20:.1f} MiB compressed")
            print(f"restore       {elapsed:.2f} s (unpack, verify, load, one index)")
            print(f"throughput    {documents / elapsed:,.0f} documents/s, {size / 2**20 / elapsed:.1f} MiB/s")
            print(f"peak memory   {peak_kib / 1024:.1f} MiB resident")
    finally:
        client.drop_database(database)
        client.close()
        if server_dir:
            subprocess.run([os.path.join(ROOT, "scripts", "test-server"), "stop", server_dir], check=False)


if __name__ == "__main__":
    main()
