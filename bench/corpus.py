"""Control-plane-like documents for the benchmarks.

A control plane's database is mostly its audit log, with users, apps, keys,
secrets and console sessions beside it; the secrets are hex of AES-GCM
envelopes, which compress about 2:1, the rest is field names, ids, e-mail
addresses and timestamps, which compress far better. The mix below gives an
archive of about a third of the documents' size, close to what a real one
shows, so that compression costs what it would cost in production.

Documents come in chunks of a thousand, each a function of (collection, chunk
number): the same call gives the same bytes in every process, which lets
workers generate disjoint ranges.
"""

import datetime
import random

import bson

# (collection, share of the documents, indexes beyond _id)
COLLECTIONS = [
    ("apps", 0.04, [{"key": {"owner": 1, "_id": 1}, "name": "by_owner"}]),
    ("audit_log", 0.70, [{"key": {"at": 1}, "name": "by_time"}, {"key": {"actor": 1, "at": 1}, "name": "by_actor"}]),
    ("console_sessions", 0.08, [{"key": {"host": 1}, "name": "by_host"}]),
    ("keys", 0.02, []),
    ("secrets", 0.10, [{"key": {"app": 1, "name": 1}, "name": "app_name", "unique": True}]),
    ("users", 0.06, [{"key": {"email": 1}, "name": "email_unique", "unique": True}]),
]

_EPOCH = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
_ACTIONS = ["sign-in", "sign-out", "app.deploy", "app.scale", "key.rotate", "secret.read", "secret.write",
            "vm.console", "user.invite", "policy.update"]
_REGIONS = ["eu-west-1", "eu-central-1", "us-east-2", "ap-southeast-1"]
_IMAGES = ["registry.internal/api", "registry.internal/worker", "registry.internal/web", "registry.internal/cron"]


def _sealed(rng, plaintext_bytes):
    """Hex of nonce, ciphertext and tag, as the control plane stores a secret."""
    return rng.randbytes(12 + plaintext_bytes + 16).hex()


CHUNK = 1000


def document(rng, collection, i):
    at = _EPOCH + datetime.timedelta(seconds=i * 7 + rng.randrange(7), milliseconds=rng.randrange(1000))
    if collection == "audit_log":
        return {"_id": bson.ObjectId(i.to_bytes(12, "big")), "at": at,
                "actor": f"user{rng.randrange(20000)}@example.com", "action": rng.choice(_ACTIONS),
                "target": {"kind": "app", "id": f"app-{rng.randrange(5000)}", "region": rng.choice(_REGIONS)},
                "ip": f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)}",
                "user_agent": "kelvane-console/3.14 (X11; Linux x86_64)", "ok": rng.random() < 0.97,
                "request_id": rng.randbytes(16).hex(), "latency_ms": rng.randrange(2, 900)}
    if collection == "users":
        return {"_id": i, "email": f"user{i}@example.com", "name": f"User {i}", "admin": i % 50 == 0,
                "joined": at, "roles": rng.sample(["viewer", "deployer", "operator", "billing", "owner"], 2),
                "mfa": {"totp": rng.random() < 0.8, "webauthn_keys": rng.randrange(3)},
                "password_hash": "$argon2id$v=19$m=65536,t=3,p=4$" + rng.randbytes(16).hex() + "$" +
                                 rng.randbytes(32).hex()}
    if collection == "apps":
        return {"_id": f"app-{i}", "owner": i % 997, "replicas": 1 + i % 9, "image": rng.choice(_IMAGES),
                "tag": f"v{rng.randrange(40)}.{rng.randrange(20)}.{rng.randrange(10)}", "region": rng.choice(_REGIONS),
                "env": {"LOG_LEVEL": "info", "WORKERS": str(1 + i % 8), "FEATURE_FLAGS": "billing,console"},
                "created": at, "updated": at + datetime.timedelta(days=rng.randrange(300))}
    if collection == "secrets":
        return {"_id": f"secret-{i}", "app": f"app-{i // 3}", "name": f"SECRET_{i % 3}", "version": 1 + i % 4,
                "encrypted_value": _sealed(rng, 48 + rng.randrange(64)), "created": at, "updated": at}
    if collection == "keys":
        return {"_id": f"key-{i}", "algorithm": "ed25519", "created": at, "private_key_enc": _sealed(rng, 64),
                "passphrase_enc": _sealed(rng, 24), "rotated_from": f"key-{i - 1}" if i else None}
    if collection == "console_sessions":
        return {"_id": f"session-{i}", "host": f"vm-{rng.randrange(3000)}", "user": rng.randrange(20000),
                "started": at, "ended": at + datetime.timedelta(minutes=rng.randrange(240)),
                "rdp_user_enc": _sealed(rng, 8), "rdp_pass_enc": _sealed(rng, 20)}
    raise ValueError(collection)


def counts(total):
    """Documents per collection for a corpus of `total` documents."""
    result = {name: int(total * share) for name, share, _ in COLLECTIONS}
    result["audit_log"] += total - sum(result.values())
    return result


def chunk(collection, number, count):
    """Documents [number * CHUNK, min(count, (number + 1) * CHUNK)) of a
    collection of `count` documents, as a list of BSON documents."""
    rng = random.Random(f"{collection}:{number}")
    start = number * CHUNK
    return [bson.encode(document(rng, collection, i)) for i in range(start, min(count, start + CHUNK))]


def chunks(count):
    return (count + CHUNK - 1) // CHUNK


def indexes(collection):
    return next(extra for name, _, extra in COLLECTIONS if name == collection)
