"""A backup under a limit on its address space (ulimit -v), run on the release
build: it succeeds, or ends with an error line and leaves no file, at any
number of threads. Documents of 16 MiB make each read of the server's reply
a large allocation, the one the client library cannot survive failing."""

import os
import struct
import subprocess
import time

import pytest

from conftest import KELVANECTL

BIG = 16 * 1024 * 1024 - 4096  # bytes of string per document, under the server's limit


@pytest.fixture
def big_documents(db):
    # Two: FerretDB sends a whole batch in one reply, and the client takes no
    # reply above 48 MB.
    for i in range(2):
        db.big.insert_one({"_id": i, "noise": os.urandom(BIG // 4).hex(), "fill": "k" * (BIG // 2)})
    return db


def backup(mongo_uri, db, out, threads, limit_kib=None):
    """Runs the backup in a shell that limits it first; its result and the
    peak of its virtual size in KiB, as /proc showed it."""
    limit = f"ulimit -v {limit_kib} && " if limit_kib else ""
    env = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY")}
    env.update(MONGO_URI=mongo_uri, MONGO_DB=db.name)
    process = subprocess.Popen(
        ["sh", "-c", f'{limit}exec "$0" backup --allow-no-key --no-progress --out "$1" --threads "$2"', KELVANECTL,
         str(out), str(threads)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = 0
    # VmPeak only grows, so the last look before the end misses little.
    while process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status") as status:
                for line in status:
                    if line.startswith("VmPeak:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.001)
    stdout, stderr = process.communicate()
    return process.returncode, stderr.decode(), peak


@pytest.mark.parametrize("threads", [1, 4, 16])
def test_a_backup_of_16_mib_documents_fits_in_500000_kib_at_any_thread_count(mongo_uri, big_documents, tmp_path,
                                                                             threads):
    returncode, stderr, _ = backup(mongo_uri, big_documents, tmp_path, threads, limit_kib=500000)
    assert returncode == 0, stderr
    [archive] = os.listdir(tmp_path)
    assert archive.endswith(".tar.gz")


def test_the_address_space_does_not_grow_with_threads_beyond_their_buffers(mongo_uri, big_documents, tmp_path):
    peaks = {}
    for threads in (1, 16):
        out = tmp_path / str(threads)
        out.mkdir()
        returncode, stderr, peaks[threads] = backup(mongo_uri, big_documents, out, threads)
        assert returncode == 0, stderr
    # Each compressor adds its stack, its compressor and its two 1 MiB blocks
    # in and out, some 6 MiB; a malloc arena of its own would reserve 64.
    assert peaks[16] - peaks[1] < 15 * 8 * 1024, peaks


@pytest.mark.parametrize("threads", [1, 16])
def test_memory_running_out_ends_with_an_error_line_and_leaves_no_file(mongo_uri, big_documents, tmp_path, threads):
    # Across the edge where the limit starts to bite, wherever that is on this
    # machine, every run ends cleanly: an archive, or an error line, exit 1
    # and no file at all (no ".partial", no abort). Finely at the low end,
    # where memory runs out as threads start and hold their first failures.
    outcomes = set()
    for limit in [*range(70000, 100000, 2000), *range(100000, 320001, 20000)]:
        out = tmp_path / str(limit)
        out.mkdir()
        returncode, stderr, _ = backup(mongo_uri, big_documents, out, threads, limit_kib=limit)
        files = os.listdir(out)
        if returncode == 0:
            assert len(files) == 1 and files[0].endswith(".tar.gz"), (limit, files)
        else:
            assert returncode == 1, (limit, stderr)
            assert stderr.splitlines()[-1].startswith("error: "), (limit, stderr)
            assert files == [], (limit, stderr)
        outcomes.add(returncode)
    assert outcomes == {0, 1}, "the limits tried cross the edge"


def test_a_member_length_past_any_member_is_damage_not_a_lack_of_memory(tmp_path):
    # 47 bytes whose one member's field claims 0xFFFFFFF0 bytes: a reader that
    # took memory for that claim before reading would run out of it here.
    field = struct.pack("<IQ", 0xFFFFFFF0, 0)
    header = b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff" + struct.pack("<H", 16) + b"KV" + struct.pack("<H", 12) + field
    archive = tmp_path / "lying.tar.gz"
    archive.write_bytes(header + b"\x03\x00" + bytes(17))
    assert archive.stat().st_size == 47
    result = subprocess.run(["sh", "-c", 'ulimit -v 1500000 && exec "$0" inspect "$1"', KELVANECTL, str(archive)],
                            capture_output=True, text=True)
    assert result.returncode == 1, result.stderr
    assert "out of memory" not in result.stderr
    assert "gzip member at byte 0 gives a length of 4294967280 bytes, past the" in result.stderr
