"""Shared fixtures: the built program, a real server, and a database per test."""

import ctypes
import os
import pathlib
import re
import shutil
import struct
import subprocess
import uuid

import pymongo
import pytest

KELVANECTL = os.environ.get("KELVANECTL", "")


def run(*args, env=None, input=None, cwd=None, timeout=120):
    """Runs kelvanectl with exactly the environment given (nothing inherited
    from MONGO_URI, MONGO_DB or KEY_ENCRYPTION_KEY)."""
    base = {k: v for k, v in os.environ.items() if k not in ("MONGO_URI", "MONGO_DB", "KEY_ENCRYPTION_KEY")}
    base.update(env or {})
    return subprocess.run([KELVANECTL, *args], env=base, input=input, cwd=cwd,
                          capture_output=True, timeout=timeout)


def pytest_configure(config):
    config.addinivalue_line("markers", "database: the case needs the server named by KELVANE_TEST_URI")


def pytest_collection_modifyitems(items):
    """Marks each case that needs the server, found by the fixtures it uses
    (every fixture of the server starts from mongo_uri), so that a file of
    cases that mostly need none runs its two kinds apart: `-m "not database"`
    with no server, `-m database` with one."""
    for item in items:
        if "mongo_uri" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.database)


def pytest_sessionfinish(session, exitstatus):
    # A file with no case of the kind selected has nothing to fail.
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED and session.config.option.markexpr:
        session.exitstatus = pytest.ExitCode.OK


@pytest.fixture(scope="session")
def kelvanectl():
    assert KELVANECTL and os.access(KELVANECTL, os.X_OK), "KELVANECTL must name the built program"
    return KELVANECTL


@pytest.fixture(scope="session")
def mongo_uri():
    uri = os.environ.get("KELVANE_TEST_URI", "")
    assert uri, "KELVANE_TEST_URI is not set: run the suite through scripts/test"
    return uri


@pytest.fixture(scope="session")
def client(mongo_uri):
    c = pymongo.MongoClient(mongo_uri)
    yield c
    c.close()


@pytest.fixture
def db(client):
    """A database of the test's own, dropped afterwards."""
    name = "e2e_" + uuid.uuid4().hex[:12]
    yield client[name]
    client.drop_database(name)


_libc = ctypes.CDLL(None, use_errno=True)
_IN_MOVED_TO, _IN_CREATE = 0x80, 0x100
_IN_NONBLOCK, _IN_CLOEXEC = os.O_NONBLOCK, os.O_CLOEXEC
# ThreadSanitizer's runtime maps a file of its own from TMPDIR at start-up
# and removes it at once; it is no file of the program's.
_SANITIZER_FILES = re.compile(r"tsan\.rodata\.\d+")


class Untouched:
    """A directory, such as a TMPDIR, checked to have been written nothing at
    all: still empty, and no entry created there even for a while (watched
    with inotify from the start), but for a sanitizer runtime's own."""

    def __init__(self, path):
        self.path = path
        path.mkdir(exist_ok=True)
        self._watch = _libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        assert self._watch >= 0, os.strerror(ctypes.get_errno())
        if _libc.inotify_add_watch(self._watch, os.fsencode(path), _IN_CREATE | _IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), str(path))

    def created(self):
        """The names created in the directory since the watch began."""
        names = []
        while True:
            try:
                events = os.read(self._watch, 65536)
            except BlockingIOError:
                return names
            offset = 0
            while offset < len(events):
                _, _, _, length = struct.unpack_from("iIII", events, offset)
                offset += 16
                names.append(events[offset:offset + length].rstrip(b"\0").decode(errors="replace"))
                offset += length

    def check(self):
        created = [name for name in self.created() if not _SANITIZER_FILES.fullmatch(name)]
        os.close(self._watch)
        assert list(self.path.iterdir()) == [], "nothing is left in the directory"
        assert created == [], "nothing was created there, even for a while"


# The S3 store scripts/test starts (`rclone serve s3`), and its test keys.
S3_ACCESS_KEY, S3_SECRET_KEY = "kelvane-test", "kelvane-test-secret"
SOURCE_DIR = os.environ.get("KELVANE_SOURCE_DIR", "")


class Store:
    """An S3 store on loopback whose buckets are folders of `root` and whose
    objects are plain files there, so that a test can reach what was stored."""

    def __init__(self, endpoint, root):
        self.endpoint = endpoint
        self.root = root

    def env(self, **extra):
        """The settings that reach the store, and no shared file of the
        machine's: the test decides every one."""
        env = {"AWS_ACCESS_KEY_ID": S3_ACCESS_KEY, "AWS_SECRET_ACCESS_KEY": S3_SECRET_KEY,
               "AWS_REGION": "us-east-1", "AWS_ENDPOINT_URL": self.endpoint,
               "AWS_SHARED_CREDENTIALS_FILE": "/nonexistent/credentials", "AWS_CONFIG_FILE": "/nonexistent/config"}
        env.update(extra)
        return env


@pytest.fixture(scope="session")
def s3_store():
    endpoint = os.environ.get("KELVANE_TEST_S3_ENDPOINT", "")
    root = os.environ.get("KELVANE_TEST_S3_ROOT", "")
    assert endpoint and root, "KELVANE_TEST_S3_ENDPOINT is not set: run the suite through scripts/test"
    return Store(endpoint, pathlib.Path(root))


@pytest.fixture
def bucket(s3_store):
    """A bucket of the test's own, as a folder of the store, removed after."""
    name = "e2e-" + uuid.uuid4().hex[:12]
    path = s3_store.root / name
    path.mkdir()
    yield name, path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def private_store(tmp_path):
    """A store of the test's own, whose server (`pid`) it may end; its files
    stay until the test is over."""
    directory = tmp_path / "store"
    script = os.path.join(SOURCE_DIR, "scripts", "test-server")
    endpoint = subprocess.run([script, "start", str(directory), "s3"], check=True, capture_output=True,
                              text=True, timeout=60).stdout.strip()
    store = Store(endpoint, directory / "data")
    store.pid = int((directory / "pid").read_text())
    yield store
    subprocess.run([script, "stop", str(directory)], check=True, timeout=60)
