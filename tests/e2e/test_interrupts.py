"""Real runs against the server, signalled part way: each ends with
"error: interrupted" and 128 + the signal, leaves no ".partial" file and
nothing under TMPDIR, never touches a finished archive, and a restore says
which collections it completed."""

import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import KELVANECTL, Untouched
from stalling_proxy import StallingProxy

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
INTERRUPTED = b"error: interrupted\n"
SIGNALS = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]
DOCUMENTS = 12000  # per collection: twelve insert batches


def start(*args, env, **kwargs):
    base = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY")}
    return subprocess.Popen([KELVANECTL, *args], env={**base, **env}, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kwargs)


def wait_for(condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the run never got there"
        time.sleep(0.02)


def finish(process, timeout=30):
    out, err = process.communicate(timeout=timeout)
    return process.returncode, out, err


def signal_taken(process, sig):
    """Whether the run has taken `sig` off its pending signals, so that a
    second one sent now comes after it."""
    with open(f"/proc/{process.pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status if ":" in line)
    return not int(fields["ShdPnd"], 16) & (1 << (sig - 1))


def has_partial(directory):
    return any(p.name.endswith(".partial") for p in directory.iterdir())


@pytest.fixture
def proxy(mongo_uri):
    """The test server behind a proxy that a test can stall and resume."""
    p = StallingProxy(mongo_uri)
    yield p
    p.close()


@pytest.fixture(scope="module")
def big(client):
    """A database of two collections of some size, shared by the module."""
    name = f"e2e_interrupts_{os.getpid()}"
    database = client[name]
    for collection in ("alpha", "beta"):
        database[collection].insert_many([{"_id": i, "pad": "x" * 800} for i in range(DOCUMENTS)])
    yield database
    client.drop_database(name)


@pytest.fixture
def tmpdir_env(tmp_path):
    """A TMPDIR into which no run writes anything, interrupted or not (a
    restore from a pipe spools to a file with no name, which leaves no trace)."""
    tmp = Untouched(tmp_path / "tmp")
    yield {"TMPDIR": str(tmp.path)}
    tmp.check()


def backup_env(mongo_uri, database):
    return {"MONGO_URI": mongo_uri, "MONGO_DB": database.name, "KEY_ENCRYPTION_KEY": KEY}


@pytest.fixture(scope="module")
def archive(big, mongo_uri, tmp_path_factory):
    out = tmp_path_factory.mktemp("archive")
    process = start("backup", "--out", str(out), env=backup_env(mongo_uri, big))
    assert finish(process, timeout=120)[0] == 0
    return next(out.glob("*.tar.gz"))


# The server is held once the archive is begun, so the signal lands part way
# through the dump however fast the machine is; let go, the run notices it
# and stops by itself.
@pytest.mark.parametrize("sig, status", SIGNALS, ids=lambda v: getattr(v, "name", str(v)))
def test_a_backup_interrupted_mid_dump_leaves_no_partial_and_keeps_finished_archives(
        proxy, big, tmp_path, sig, status):
    finished = tmp_path / "kelvane-backup-earlier-20260101T000000Z.tar.gz"
    finished.write_bytes(b"an archive finished before")
    process = start("backup", "--out", str(tmp_path), env=backup_env(proxy.uri, big))
    wait_for(lambda: has_partial(tmp_path))
    proxy.stall()
    process.send_signal(sig)
    proxy.resume()
    assert finish(process) == (status, b"", INTERRUPTED)
    assert os.listdir(tmp_path) == [finished.name]
    assert finished.read_bytes() == b"an archive finished before"


def test_a_streamed_backup_interrupted_ends_the_same_way(proxy, big):
    process = start("backup", "--out", "-", env=backup_env(proxy.uri, big))
    assert process.stdout.read(2) == b"\x1f\x8b", "the archive has begun"
    proxy.stall()
    process.send_signal(signal.SIGTERM)
    proxy.resume()
    status, _, err = finish(process)
    assert (status, err) == (143, INTERRUPTED)


# A run that cannot stop by itself, stuck waiting for the server with its
# ".partial" on disk: the second signal ends it at once, and the signal
# thread removes the file the run no longer can.
def test_a_backup_stuck_behind_the_server_is_ended_and_its_partial_removed(proxy, big, tmp_path):
    finished = tmp_path / "kelvane-backup-earlier-20260101T000000Z.tar.gz"
    finished.write_bytes(b"an archive finished before")
    process = start("backup", "--out", str(tmp_path), env=backup_env(proxy.uri, big))
    wait_for(lambda: has_partial(tmp_path))
    proxy.stall()
    wait_for(proxy.holding.is_set)
    process.send_signal(signal.SIGTERM)
    wait_for(lambda: signal_taken(process, signal.SIGTERM))
    process.send_signal(signal.SIGINT)
    assert finish(process, timeout=3) == (143, b"", INTERRUPTED)
    assert os.listdir(tmp_path) == [finished.name]
    assert finished.read_bytes() == b"an archive finished before"
    # Nor does the client library leave its counters' file, which only a
    # clean shutdown would remove.
    assert not os.path.exists(f"/dev/shm/mongoc-{process.pid}")


@pytest.fixture
def silent_server():
    """A port that accepts connections and never answers; the event is set
    once a client has connected."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    held = []
    stop = threading.Event()
    connected = threading.Event()

    def accept():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
                connected.set()
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"mongodb://127.0.0.1:{listener.getsockname()[1]}/?serverSelectionTimeoutMS=60000", connected
    stop.set()
    thread.join()
    for connection in held:
        connection.close()
    listener.close()


def test_a_backup_waiting_for_the_server_stops_at_once(silent_server, tmp_path):
    uri, connected = silent_server
    process = start("backup", "--out", str(tmp_path),
                    env={"MONGO_URI": uri, "MONGO_DB": "x", "KEY_ENCRYPTION_KEY": KEY})
    wait_for(connected.is_set)
    began = time.monotonic()
    process.send_signal(signal.SIGINT)
    assert finish(process) == (130, b"", INTERRUPTED)
    assert time.monotonic() - began < 2
    assert os.listdir(tmp_path) == []


def interrupt_restore(proxy, db, archive, tmpdir_env, *flags):
    """Interrupts a restore once beta has documents, with the server held so
    that no batch slips in between; returns its standard error's lines."""
    env = {**tmpdir_env, "MONGO_URI": proxy.uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY}
    process = start("restore", *flags, str(archive), env=env)
    wait_for(lambda: db.beta.estimated_document_count() > 0)
    proxy.stall()
    process.send_signal(signal.SIGINT)
    proxy.resume()
    status, out, err = finish(process)
    assert (status, out) == (130, b"")
    lines = err.decode().splitlines()
    assert lines[-1] == "error: interrupted"
    return lines


def test_a_restore_stops_after_the_batches_in_flight_and_says_how_far_it_got(
        proxy, client, db, archive, tmpdir_env):
    # Interrupted in the second collection, with the first one complete.
    lines = interrupt_restore(proxy, db, archive, tmpdir_env, "--parallel-collections", "1")
    beta = db.beta.count_documents({})
    assert beta % 1000 == 0 and 0 < beta < DOCUMENTS, "a batch was cut in the middle"
    assert lines[-4:-1] == [
        "COLLECTION  DOCUMENTS  INDEXES",
        f"alpha       {DOCUMENTS}      0",
        f"stopped after restoring 1 of 2 collections into {db.name}; beta has {beta} of its {DOCUMENTS} documents",
    ]
    assert db.alpha.count_documents({}) == DOCUMENTS
    assert os.listdir(tmpdir_env["TMPDIR"]) == []


def test_an_interrupted_restore_of_collections_at_once_says_what_each_holds(
        proxy, client, db, archive, tmpdir_env):
    lines = interrupt_restore(proxy, db, archive, tmpdir_env)
    report = lines[-2]
    completed = [name for name in ("alpha", "beta") if f"{name:<12}{DOCUMENTS}      0" in lines]
    assert report.startswith(f"stopped after restoring {len(completed)} of 2 collections into {db.name}"), report
    for name in ("alpha", "beta"):
        stored = db[name].count_documents({})
        assert stored % 1000 == 0, f"{name}: a batch was cut in the middle"
        if name in completed:
            assert stored == DOCUMENTS and f"; {name} " not in report, report
        else:
            assert f"; {name} has {stored} of its {DOCUMENTS} documents" in report, (name, stored, report)
    assert os.listdir(tmpdir_env["TMPDIR"]) == []


def feed_and_stall(fifo, data):
    """Writes the first half of an archive into a FIFO and keeps it open, so
    that the reader waits for the rest part way through; the event is set
    once the half is written."""
    written = threading.Event()

    def writer():
        with open(fifo, "wb") as f:
            f.write(data[: len(data) // 2])
            f.flush()
            written.set()
            time.sleep(30)
    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    return written


@pytest.mark.parametrize("command", ["inspect", "verify", "restore"])
def test_a_run_stuck_reading_its_archive_is_ended_by_a_second_signal(
        mongo_uri, db, archive, tmp_path, tmpdir_env, command):
    fifo = tmp_path / "archive.tar.gz"
    os.mkfifo(fifo)
    written = feed_and_stall(fifo, archive.read_bytes())
    env = {**tmpdir_env, "MONGO_URI": mongo_uri, "MONGO_DB": db.name, "KEY_ENCRYPTION_KEY": KEY}
    process = start(command, str(fifo), env=env)
    tmp = tmpdir_env["TMPDIR"]
    wait_for(written.is_set)
    process.send_signal(signal.SIGTERM)
    wait_for(lambda: signal_taken(process, signal.SIGTERM))
    process.send_signal(signal.SIGINT)
    assert finish(process, timeout=3) == (143, b"", INTERRUPTED)
    assert os.listdir(tmp) == []


def test_a_run_stuck_reading_its_archive_is_ended_after_a_grace_period(archive, tmp_path, tmpdir_env):
    fifo = tmp_path / "archive.tar.gz"
    os.mkfifo(fifo)
    written = feed_and_stall(fifo, archive.read_bytes())
    process = start("inspect", str(fifo), env=tmpdir_env)
    tmp = tmpdir_env["TMPDIR"]
    wait_for(written.is_set)
    process.send_signal(signal.SIGHUP)
    assert finish(process, timeout=15) == (129, b"", INTERRUPTED)
    assert os.listdir(tmp) == []


def test_a_signal_ignored_at_start_stays_ignored(proxy, big, tmp_path):
    """nohup, or a shell's background job, hands the run SIGHUP or SIGINT
    ignored: the backup carries on and finishes."""
    def ignore_hangup():
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    process = start("backup", "--out", str(tmp_path), env=backup_env(proxy.uri, big), preexec_fn=ignore_hangup)
    wait_for(lambda: has_partial(tmp_path))
    proxy.stall()
    process.send_signal(signal.SIGHUP)
    proxy.resume()
    status, out, err = finish(process, timeout=120)
    assert (status, out) == (0, b""), err
    assert [p.suffix for p in tmp_path.iterdir()] == [".gz"]
