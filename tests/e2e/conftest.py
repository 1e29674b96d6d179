"""Shared fixtures: the built program, a real server, and a database per test."""

import os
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


class Untouched:
    """A directory, such as a TMPDIR, checked to have been written nothing at
    all: still empty and, since creating or removing an entry changes it, with
    the modification time it had."""

    def __init__(self, path):
        self.path = path
        path.mkdir(exist_ok=True)
        self.mtime = os.stat(path).st_mtime_ns

    def check(self):
        assert list(self.path.iterdir()) == [], "nothing is left in the directory"
        assert os.stat(self.path).st_mtime_ns == self.mtime, "nothing was created there, even for a while"

