#!/usr/bin/env python3
"""Side-by-side benchmarks of kelvanectl and the tools a person would use
instead. bench/run builds the binaries and calls this; see bench/README.md.

  bench.py --build DIR [--quick] [--runs N] [--threads N] [--cores LIST] [--json FILE] [...] [writer] [levels]
           [inspect] [dump] [s3] [wide] [small] [subset] [growth] [memory] [listing] [threads]

Every comparison runs ours and its peers in the same run, interleaved, and
reports the median of the runs and the ratio of the medians: the machine is
shared, and only what ran under the same load can be compared.
"""

import argparse
import contextlib
import gzip
import json
import multiprocessing
import os
import pathlib
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import zlib

import bson
import pymongo
from bson.raw_bson import RawBSONDocument

import corpus

ROOT = pathlib.Path(__file__).resolve().parent.parent
MIB = 1024 * 1024
# One command of a benchmark may take this long before the run is abandoned.
COMMAND_TIMEOUT = 900
# The key the corpus archive records the fingerprint of, so that verify finds it whole.
CORPUS_KEY = "6b" * 32


class Failure(Exception):
    pass


# ---------------------------------------------------------------- measuring


class Measured:
    def __init__(self, seconds, max_rss, written):
        self.seconds = seconds
        self.max_rss = max_rss  # bytes, the largest resident set of the process tree
        self.written = written  # bytes the process dirtied in files, whatever became of them


def measure(argv, *, env=None, stdin=None, stdout=None, during=None, timeout=COMMAND_TIMEOUT):
    """Runs argv to its end and returns its wall time and resource usage.

    The peak and the I/O are those of argv alone, as GNU time reports them
    from its wait4 of the command: a child of this process starts from a
    vfork whose memory is this process's, and the kernel carries that
    memory's peak into the resident set the child reports, so that
    anything under this process's own peak (a few dozen MiB, and more after
    a seed of large documents) would read as that peak. `during`, when
    given, is a context manager entered around the run, to observe it from
    outside."""
    with tempfile.TemporaryFile() as err, tempfile.NamedTemporaryFile("r") as usage, \
            contextlib.ExitStack() as stack:
        if during is not None:
            stack.enter_context(during)
        started = time.monotonic()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M %O", "-o", usage.name, *map(str, argv)], env=env,
                                   stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                   stdout=stdout if stdout is not None else subprocess.DEVNULL, stderr=err)
        timer = threading.Timer(timeout, kill_tree, [process.pid])
        timer.start()
        try:
            _, status, _ = os.wait4(process.pid, 0)
        finally:
            timer.cancel()
        elapsed = time.monotonic() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            err.seek(0)
            text = err.read().decode(errors="replace").strip()
            raise Failure(f"{shlex.join(map(str, argv))} exited with {process.returncode}: {text[-2000:]}")
        # The last line: time puts a line of the command's status before it when that is not 0.
        max_rss_kib, out_blocks = map(int, usage.read().strip().splitlines()[-1].split())
    # The output blocks are 512-byte blocks counted as the pages are
    # dirtied, so a file removed before it reached the disk still counts.
    return Measured(elapsed, max_rss_kib * 1024, out_blocks * 512)


def kill_tree(pid):
    """Kills a process and its children: the command under time first, then time."""
    with contextlib.suppress(OSError):
        children = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        for child in children:
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(child), signal.SIGKILL)
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)


def stop_group(process):
    """Ends a process group started by run_in_group. A terminate first:
    ninja puts each compiler in a group of its own and stops them itself
    when told to; what is left after a few seconds is killed."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGTERM)
        for _ in range(100):
            process.poll()  # a leader left a zombie would keep the group alive
            os.killpg(process.pid, 0)
            time.sleep(0.05)
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


def pinned(argv, threads):
    """argv on the first `threads` processors this benchmark may use: the
    reader takes a thread per processor it may use, so this is how it gets
    as many cores as the peer it is compared with."""
    cpus = sorted(os.sched_getaffinity(0))[:threads]
    return ["taskset", "-c", ",".join(map(str, cpus)), *argv]


def shell(command):
    return ["bash", "-o", "pipefail", "-c", command]


def run_in_group(argv, timeout=COMMAND_TIMEOUT):
    """Runs argv to its end in a process group of its own, stopped whole if
    the benchmark stops on the way: a build's compilers would otherwise go
    on writing into the work directory as it is removed."""
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=timeout)
    except BaseException:
        stop_group(process)
        raise
    if process.returncode != 0:
        raise Failure(f"{shlex.join(map(str, argv))} exited with {process.returncode}: {output.strip()[-2000:]}")


class DirectoryWatch:
    """Samples a directory tree while a command runs: the most bytes and
    entries it held at once, and a few of the names that appeared."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.peak_bytes = 0
        self.peak_entries = 0
        self.names = set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._sample()  # what is left behind counts too

    def _run(self):
        while not self._stop.is_set():
            self._sample()
            self._stop.wait(0.002)

    def _sample(self):
        total = entries = 0
        for dirpath, dirnames, filenames in os.walk(self.path):
            for name in dirnames + filenames:
                entries += 1
                full = os.path.join(dirpath, name)
                if len(self.names) < 20:
                    self.names.add(os.path.relpath(full, self.path))
                if name in filenames:
                    with contextlib.suppress(OSError):
                        total += os.lstat(full).st_size
        self.peak_bytes = max(self.peak_bytes, total)
        self.peak_entries = max(self.peak_entries, entries)


# ---------------------------------------------------------------- reporting


def median(values):
    return statistics.median(values)


def spread(values):
    return f"{min(values):.2f}-{max(values):.2f}" if len(values) > 1 else ""


def table(header, rows):
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]
    for row in [header] + rows:
        cells = [str(cell).ljust(widths[i]) if i == 0 else str(cell).rjust(widths[i]) for i, cell in enumerate(row)]
        print("  " + "  ".join(cells).rstrip())


def verdict(value, goal, better):
    """'met' or 'not met' for a ratio against its goal; better is 'low' or 'high'."""
    ok = value <= goal if better == "low" else value >= goal
    return "met" if ok else "NOT met"


def ratio_line(text, value, goal=None, better=None):
    line = f"  {text}: {value:.3f}x"
    if goal is not None:
        line += f"   (goal {'<=' if better == 'low' else '>='} {goal}x: {verdict(value, goal, better)})"
    print(line)


def by_cores(ctx, label, sides_at):
    """The sides `sides_at(cores)` gives (name to a callable giving seconds)
    at each of --cores, interleaved run by run; prints a column of medians
    per core count and returns {cores: {name: median seconds}}."""
    rows = {}
    for run in range(ctx.args.runs):
        progress(f"{label} by cores, run {run + 1} of {ctx.args.runs}")
        for cores in rotated(ctx.args.cores, run):
            sides = sides_at(cores)
            for name in rotated(list(sides), run):
                rows.setdefault(cores, {}).setdefault(name, []).append(sides[name]())
    names = list(sides_at(ctx.args.cores[0]))
    print(f"  {label} by cores, each side pinned to that many processors: median seconds")
    table(["", *(f"{cores} cores" for cores in ctx.args.cores)],
          [[name, *(f"{median(rows[cores][name]):.2f}" for cores in ctx.args.cores)] for name in names])
    return {str(cores): {name: median(times) for name, times in rows[cores].items()} for cores in ctx.args.cores}


def progress(text):
    """A line on standard error, so that a long run shows where it is."""
    print(f"bench: {text}", file=sys.stderr, flush=True)


def heading(text):
    print(f"\n== {text}", flush=True)


def rotated(items, run):
    """The order of the peers in one run: rotated each run, so that none is
    always first after a pause or always last after the others warmed the
    caches."""
    k = run % len(items)
    return items[k:] + items[:k]


# ---------------------------------------------------------------- context


class Context:
    def __init__(self, args):
        self.args = args
        self.build = pathlib.Path(args.build).resolve()
        self.kelvanectl = str(self.build / "src" / "kelvanectl")
        self.throughput = str(self.build / "bench" / "archive_throughput")
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-bench-"))
        self.results = {}
        self._help = {}
        self._archive = None
        self._baseline = None

    def help(self, command):
        if command not in self._help:
            done = subprocess.run([self.kelvanectl, command, "--help"], capture_output=True, text=True, timeout=60)
            self._help[command] = done.stdout + done.stderr
        return self._help[command]

    def has_flag(self, command, flag):
        return re.search(rf"(^|\s){re.escape(flag)}\b", self.help(command)) is not None

    def backup_flags(self):
        """Our backup on as many threads as the peers get, when it takes a number."""
        return ["--threads", str(self.args.threads)] if self.has_flag("backup", "--threads") else []

    def restore_flags(self):
        """Our restore as a user runs it: the defaults, which keep every collection's order."""
        return []

    def restore_parallel_flags(self):
        """Our restore with as many batches of a collection at once as the peers get threads (order not kept)."""
        return ["--parallel", str(self.args.threads)] if self.has_flag("restore", "--parallel") else []

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("KEY_ENCRYPTION_KEY", "MONGO_URI", "MONGO_DB")}
        tmp = self.work / "tmp"
        tmp.mkdir(exist_ok=True)
        env["TMPDIR"] = str(tmp)
        env.update(extra)
        return env

    def fresh(self, name):
        path = self.work / name
        shutil.rmtree(path, ignore_errors=True)
        path.mkdir(parents=True)
        return path

    def baseline(self):
        """(the --baseline build, None), (None, why it could not be built),
        or (None, None) when no --baseline was asked for; built once."""
        if self.args.baseline is None:
            return None, None
        if self._baseline is None:
            self._baseline = build_baseline(self.args.baseline, self.work / "baseline")
        return self._baseline

    def archive(self):
        """The corpus written once by our writer: (members dir, archive, document bytes)."""
        if self._archive is None:
            members = self.fresh("members")
            write_members(members, self.args.mb)
            archive = self.work / "corpus.tar.gz"
            line = subprocess.run([self.throughput, "--write", str(members), str(archive), str(self.args.threads)],
                                  check=True, capture_output=True, text=True, timeout=COMMAND_TIMEOUT,
                                  env={**os.environ, "KEY_ENCRYPTION_KEY": CORPUS_KEY}).stdout
            self._archive = (members, archive, json.loads(line)["bytes"])
        return self._archive


class Baseline:
    """The kelvanectl of an earlier revision, restoring beside this one."""

    def __init__(self, kelvanectl, commit):
        self.kelvanectl = kelvanectl
        self.commit = commit
        self.short = f"kelvanectl at {commit[:7]}"
        self.name = f"{self.short} (--baseline), its default"


def build_baseline(revision, directory):
    """Builds the kelvanectl of git revision `revision` as bench/run builds
    this one (Release, no tests, that target alone, 4 jobs), under
    `directory`, which goes with the work directory: (Baseline, None) or
    (None, why not). The sources are exported rather than checked out in a
    worktree, so that nothing is registered in the repository that a
    stopped run could leave behind."""
    source, build = directory / "source", directory / "build"
    progress(f"building kelvanectl at {revision}")
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", "--quiet", f"{revision}^{{commit}}"],
                                capture_output=True, text=True, timeout=60).stdout.strip()
        if not commit:
            return None, f"no revision {revision} in {ROOT}"
        source.mkdir(parents=True)
        run_in_group(shell(f"git -C {shlex.quote(str(ROOT))} archive {commit} | "
                           f"tar -x -C {shlex.quote(str(source))}"))
        run_in_group(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                      "-DKELVANE_TESTS=OFF"])
        run_in_group(["cmake", "--build", str(build), "-j4", "--target", "kelvanectl"])
    except (Failure, subprocess.TimeoutExpired, OSError) as error:
        # The command and the last lines it printed: where a compiler stopped.
        return None, "; ".join(str(error).strip().splitlines()[-5:])
    return Baseline(str(build / "src" / "kelvanectl"), commit), None


@contextlib.contextmanager
def server(ctx, name, backend="sqlite"):
    """A FerretDB of this benchmark's own on SQLite, which takes one write at
    a time, or on PostgreSQL, which takes them in parallel; stopped (and its
    PostgreSQL with it) whatever happens."""
    directory = ctx.work / f"server-{name}"
    started = subprocess.run([str(ROOT / "scripts" / "test-server"), "start", str(directory), backend],
                             capture_output=True, text=True, timeout=120)
    if started.returncode != 0:
        raise Failure(f"the test server did not start: {started.stderr.strip()}")
    uri = started.stdout.strip()
    try:
        yield uri
    finally:
        subprocess.run([str(ROOT / "scripts" / "test-server"), "stop", str(directory)], check=False, timeout=120)


def pool():
    """Workers for generating and seeding: enough to keep the server busy,
    few enough to leave the machine to the others who share it."""
    return multiprocessing.get_context("fork").Pool(min(4, os.cpu_count() or 1))


# ---------------------------------------------------------------- corpus


def _chunk_bytes(job):
    name, number, count = job
    return b"".join(corpus.chunk(name, number, count))


def corpus_counts_for_mb(mb):
    # The corpus averages about 309 bytes a document.
    return corpus.counts(max(1000, int(mb * 1e6 / 309)))


def write_members(directory, mb):
    counts = corpus_counts_for_mb(mb)
    with pool() as workers:
        for name, count in counts.items():
            jobs = [(name, number, count) for number in range(corpus.chunks(count))]
            with open(directory / f"{name}.bson", "wb") as out:
                for data in workers.imap(_chunk_bytes, jobs, chunksize=4):
                    out.write(data)


_seed_uri = None


def _seed_chunk(job):
    database, name, number, count = job
    client = pymongo.MongoClient(_seed_uri)
    documents = [RawBSONDocument(data) for data in corpus.chunk(name, number, count)]
    client[database][name].insert_many(documents, ordered=False)
    client.close()
    return len(documents)


def seed_corpus(uri, database, documents, counts=None):
    """Inserts the corpus (or `counts` documents of each of its collections)
    with insert_many, several clients side by side, and builds its indexes;
    returns the documents per collection."""
    global _seed_uri
    _seed_uri = uri
    counts = counts or corpus.counts(documents)
    jobs = [(database, name, number, count) for name, count in counts.items() for number in range(corpus.chunks(count))]
    with pool() as workers:
        inserted = sum(workers.imap_unordered(_seed_chunk, jobs))
    if inserted != sum(counts.values()):
        raise Failure(f"seeded {inserted} documents, not {sum(counts.values())}")
    client = pymongo.MongoClient(uri)
    for name in counts:
        create_indexes(client[database], name)
    client.close()
    return counts


def create_indexes(database, name):
    specs = corpus.indexes(name)
    if specs:
        database.command({"createIndexes": name, "indexes": specs})


def check_restored(client, database, counts):
    db = client[database]
    for name, count in counts.items():
        stored = db[name].count_documents({})
        if stored != count:
            raise Failure(f"{database}.{name} holds {stored} documents after the restore, not {count}")
        names = {index["name"] for index in db[name].list_indexes()}
        wanted = {index["name"] for index in corpus.indexes(name)}
        if not wanted <= names:
            raise Failure(f"{database}.{name} lacks the indexes {sorted(wanted - names)} after the restore")


# ---------------------------------------------------------------- 1. writer


def zlib_stream_size(argv):
    """The size of argv's output compressed as one gzip member by zlib at
    level 6: what the writer's output would be without any parallelism."""
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    total = 0
    with subprocess.Popen(argv, stdout=subprocess.PIPE) as process:
        while block := process.stdout.read(1 << 20):
            total += len(compressor.compress(block))
    if process.returncode != 0:
        raise Failure(f"{shlex.join(argv)} exited with {process.returncode}")
    return total + len(compressor.flush())


def bench_writer(ctx):
    args = ctx.args
    threads = args.threads
    members, archive, size = ctx.archive()
    heading(f"archive writer vs tar | pigz -6 and tar | gzip -6: {size / 1e6:.0f} MB of control-plane-like "
            f"documents in {len(list(members.iterdir()))} collections, {args.runs} runs, medians")
    # The peers compress the members our writer wrote, in its order.
    tree = ctx.fresh("writer-tree")
    subprocess.run(["tar", "-xzf", str(archive), "-C", str(tree)], check=True, timeout=COMMAND_TIMEOUT)
    order = subprocess.run(["tar", "-tzf", str(archive)], check=True, capture_output=True, text=True,
                           timeout=COMMAND_TIMEOUT).stdout.split()
    tar = f"tar -cf - -C {shlex.quote(str(tree))} {shlex.join(order)}"
    out = ctx.work / "writer-out.gz"
    single = zlib_stream_size(shell(tar))

    def ours(cores=threads, pin=False):
        argv = [ctx.throughput, "--write", str(members), str(out), str(cores)]
        line = subprocess.run(pinned(argv, cores) if pin else argv, check=True, capture_output=True, text=True,
                              timeout=COMMAND_TIMEOUT).stdout
        return json.loads(line)["seconds"]

    writer, pigz, gzip = f"kelvanectl writer, {threads} threads", f"tar | pigz -6 -p {threads}", "tar | gzip -6"
    peers = {writer: ours,
             pigz: lambda: measure(shell(f"{tar} | pigz -6 -p {threads} > {out}")).seconds,
             gzip: lambda: measure(shell(f"{tar} | gzip -6 > {out}")).seconds}
    rows = {}
    sizes = {}
    for run in range(args.runs):
        progress(f"writer, run {run + 1} of {args.runs}")
        for name in rotated(list(peers), run):
            rows.setdefault(name, []).append(peers[name]())
            sizes[name] = out.stat().st_size
    table(["", "seconds", "range", "MB/s", "compressed MB"],
          [[name, f"{median(t):.2f}", spread(t), f"{size / 1e6 / median(t):.1f}", f"{sizes[name] / 1e6:.2f}"]
           for name, t in rows.items()])
    rate = {name: size / median(t) for name, t in rows.items()}
    wall_ratio = median(rows[writer]) / median(rows[pigz])
    pigz_size_ratio = sizes[writer] / sizes[pigz]
    ratio_line(f"writer's wall time / pigz's on the same {threads} cores", wall_ratio, 0.5, "low")
    ratio_line("compressed size / pigz's", pigz_size_ratio, 1.0, "low")
    ratio_line(f"writer throughput / pigz's on the same {threads} cores", rate[writer] / rate[pigz])
    ratio_line("writer throughput / gzip -6's", rate[writer] / rate[gzip])
    ratio_line("compressed size / gzip -6's", sizes[writer] / sizes[gzip])
    size_ratio = sizes[writer] / single
    ratio_line(f"compressed size / one zlib stream's at level 6 ({single / 1e6:.2f} MB)", size_ratio)
    result = {}
    if ctx.args.cores:
        # As many threads as cores for both, each pinned to its cores.
        result["by_cores"] = by_cores(ctx, "writer", lambda cores: {
            "kelvanectl writer": lambda: ours(cores, pin=True),
            "tar | pigz -6": lambda: measure(pinned(shell(f"{tar} | pigz -6 -p {cores} > {out}"), cores)).seconds})
    ctx.results["writer"] = {**result, "document_bytes": size, "threads": threads,
                             "seconds": {k: median(v) for k, v in rows.items()}, "compressed_bytes": sizes,
                             "zlib_stream_bytes": single, "wall_ratio_vs_pigz": wall_ratio,
                             "size_ratio_vs_pigz": pigz_size_ratio, "throughput_ratio_vs_pigz": rate[writer] / rate[pigz],
                             "throughput_ratio_vs_gzip": rate[writer] / rate[gzip], "size_ratio_vs_zlib_stream": size_ratio}


# ---------------------------------------------------------------- levels


DEMO_KEY = "11" * 32


def level_table(ctx, label, sides, runs):
    """Runs each side (a callable giving seconds and compressed bytes) `runs`
    times, interleaved; prints the medians, each size against pigz -6's, and
    each level in blocks against pigz at that level."""
    threads = ctx.args.threads
    rows, sizes = {}, {}
    for run in range(runs):
        progress(f"levels, {label}, run {run + 1} of {runs}")
        for name in rotated(list(sides), run):
            seconds, sizes[name] = sides[name]()
            rows.setdefault(name, []).append(seconds)
    pigz6 = sizes[f"tar | pigz -6 -p {threads}"]
    table(["", "seconds", "range", "compressed bytes", "size / pigz -6's"],
          [[name, f"{median(t):.3f}", spread(t), f"{sizes[name]:,}", f"{sizes[name] / pigz6:.3f}x"]
           for name, t in rows.items()])
    for level in (6, 7):
        [blocks] = [name for name in rows if name.startswith(f"--level {level}, blocks")]
        pigz = f"tar | pigz -{level} -p {threads}"
        ratio_line(f"level {level} in blocks: size / pigz -{level}'s", sizes[blocks] / sizes[pigz])
        ratio_line(f"level {level} in blocks: time / pigz -{level}'s on the same {threads} cores",
                   median(rows[blocks]) / median(rows[pigz]))
    ctx.results.setdefault("levels", {})[label] = {
        "threads": threads, "compressed_bytes": sizes, "seconds": {k: median(v) for k, v in rows.items()}}


def pigz_side(tar, level, threads, out):
    def run():
        seconds = measure(shell(f"{tar} | pigz -{level} -p {threads} > {out}")).seconds
        return seconds, out.stat().st_size
    return run


def levels_on_corpus(ctx):
    """The archive writer alone on the bench corpus's members, beside pigz on
    a tar of the same members."""
    threads = ctx.args.threads
    members, _, size = ctx.archive()
    heading(f"--level 6 and 7, blocks and one stream, vs pigz -6 and -7: the bench corpus, {size / 1e6:.0f} MB in "
            f"{len(list(members.iterdir()))} collections, the writer alone, {ctx.args.runs} runs, medians")
    tar = f"tar -cf - -C {shlex.quote(str(members))} {shlex.join(sorted(p.name for p in members.iterdir()))}"
    out = ctx.work / "levels-out.gz"

    def ours(level, layout):
        def run():
            line = subprocess.run([ctx.throughput, "--write", str(members), str(out),
                                   str(threads if layout == "blocks" else 1), str(level), layout],
                                  check=True, capture_output=True, text=True, timeout=COMMAND_TIMEOUT).stdout
            return json.loads(line)["seconds"], out.stat().st_size
        return run

    sides = {}
    for level in (6, 7):
        sides[f"--level {level}, blocks, {threads} threads (libdeflate {level})"] = ours(level, "blocks")
        sides[f"--level {level}, one stream (zlib {level})"] = ours(level, "single")
        sides[f"tar | pigz -{level} -p {threads}"] = pigz_side(tar, level, threads, out)
    level_table(ctx, "the bench corpus", sides, ctx.args.runs)


def levels_on_control_plane(ctx):
    """Backups of the control plane scripts/demo-seed seeds for the demo and
    the tests, beside pigz on the very tar stream inside the archive: a few
    dozen KB, less than one block, so that the times (of a whole backup for
    ours) say little and the sizes much."""
    threads = ctx.args.threads
    with server(ctx, "levels") as uri:
        subprocess.run([sys.executable, str(ROOT / "scripts" / "demo-seed"), "seed", uri, "control", DEMO_KEY],
                       check=True, timeout=COMMAND_TIMEOUT)
        env = ctx.env(MONGO_URI=uri, MONGO_DB="control", KEY_ENCRYPTION_KEY=DEMO_KEY)
        tar_file = ctx.work / "control-plane.tar"

        def ours(level, layout):
            flags = ["--threads", str(threads)] if layout == "blocks" else ["--single-stream"]

            def run():
                out = ctx.fresh("levels-backup")
                seconds = measure([ctx.kelvanectl, "backup", "--no-progress", "--quiet", "--level", str(level),
                                   *flags, "--out", str(out)], env=env).seconds
                [archive] = list(out.iterdir())
                if not tar_file.exists():
                    tar_file.write_bytes(gzip.decompress(archive.read_bytes()))
                return seconds, archive.stat().st_size
            return run

        sides = {}
        for level in (6, 7):
            sides[f"--level {level}, blocks, {threads} threads (libdeflate {level}), backup"] = ours(level, "blocks")
            sides[f"--level {level}, one stream (zlib {level}), backup"] = ours(level, "single")
        # A first backup gives pigz its tar.
        sides[next(iter(sides))]()
        size = tar_file.stat().st_size
        heading(f"--level 6 and 7, blocks and one stream, vs pigz -6 and -7: the demo's control plane, a tar of "
                f"{size / 1e3:.0f} KB, {ctx.args.runs} runs, medians")
        out = ctx.work / "levels-pigz.gz"
        for level in (6, 7):
            sides[f"tar | pigz -{level} -p {threads}"] = pigz_side(f"cat {shlex.quote(str(tar_file))}", level,
                                                                  threads, out)
        level_table(ctx, "the demo's control plane", sides, ctx.args.runs)


def bench_levels(ctx):
    """Size and time at levels 6 and 7, in blocks and as one stream, beside
    pigz at the same levels, on the bench corpus and the demo's control plane."""
    levels_on_corpus(ctx)
    levels_on_control_plane(ctx)


# ---------------------------------------------------------------- 2. inspect


def bench_inspect(ctx):
    args = ctx.args
    _, archive, size = ctx.archive()
    compressed = archive.stat().st_size
    threads = args.threads
    heading(f"kelvanectl inspect and verify on {threads} cores vs igzip -d and tar -xzf + sha256sum: an archive of "
            f"{compressed / 1e6:.0f} MB ({size / 1e6:.0f} MB of documents), {args.runs} runs, medians")
    out = ctx.work / "inspect-out"
    watches = []
    resident = []
    extra = {}

    def inspect(stdin=False, command="inspect", cores=threads):
        tmp = ctx.fresh("inspect-tmp")
        watch = DirectoryWatch(tmp)
        # verify checks the archive and the key it was written with; no server is named, so it probes nothing.
        env = ctx.env(TMPDIR=str(tmp), KEY_ENCRYPTION_KEY=CORPUS_KEY)
        argv = pinned([ctx.kelvanectl, command, "-" if stdin else str(archive)], cores)
        if stdin:
            with open(archive, "rb") as source:
                m = measure(argv, env=env, stdin=source, during=watch)
        else:
            m = measure(argv, env=env, during=watch)
        # The client library behind verify keeps its counters in a file of /dev/shm; only inspect
        # promises to write nothing at all.
        if command == "inspect":
            watches.append((watch, m))
        resident.append(m.max_rss)
        return m.seconds

    def by_hand():
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        seconds = measure(shell(f"tar -xzf {shlex.quote(str(archive))} -C {shlex.quote(str(out))} && "
                                f"sha256sum {shlex.quote(str(out))}/collections/*.bson")).seconds
        shutil.rmtree(out, ignore_errors=True)
        return seconds

    peers = {"kelvanectl inspect": inspect,
             "kelvanectl verify": lambda: inspect(command="verify"),
             # On the same cores, so that both meet the same neighbours on a shared machine.
             "igzip -d": lambda: measure(pinned(["igzip", "-d", "-c", str(archive)], threads)).seconds,
             "tar -xzf + sha256sum": by_hand}
    # With more cores than the peer's one and our four, the largest member's hash, checked beside the
    # rest, is what is left on the critical path.
    everything = len(os.sched_getaffinity(0))
    if everything > threads:
        peers[f"kelvanectl inspect, all {everything} cores"] = lambda: inspect(cores=everything)
        peers[f"kelvanectl verify, all {everything} cores"] = lambda: inspect(command="verify", cores=everything)
    # A reader that streams takes the archive on standard input as well.
    with contextlib.suppress(Failure):
        with open(archive, "rb") as source:
            measure([ctx.kelvanectl, "inspect", "-"], env=ctx.env(), stdin=source, timeout=300)
        peers["kelvanectl inspect - (stdin)"] = lambda: inspect(stdin=True)
        extra["stdin"] = True
    rows = {}
    for run in range(args.runs):
        progress(f"inspect, run {run + 1} of {args.runs}")
        for name in rotated(list(peers), run):
            rows.setdefault(name, []).append(peers[name]())
    table(["", "seconds", "range", "MB/s"],
          [[name, f"{median(t):.2f}", spread(t), f"{size / 1e6 / median(t):.1f}"] for name, t in rows.items()])
    ours = median(rows["kelvanectl inspect"])
    igzip = median(rows["igzip -d"])
    ratio_line(f"inspect's time on {threads} cores / igzip -d's", ours / igzip, 0.75, "low")
    ratio_line(f"verify's time on {threads} cores / igzip -d's", median(rows["kelvanectl verify"]) / igzip, 0.75, "low")
    if everything > threads:
        for command in ("inspect", "verify"):
            ratio_line(f"{command}'s time on all {everything} cores / igzip -d's",
                       median(rows[f"kelvanectl {command}, all {everything} cores"]) / igzip)
    ratio_line("inspect's time / tar -xzf + sha256sum's", ours / median(rows["tar -xzf + sha256sum"]))
    peak = max(w.peak_bytes for w, _ in watches)
    entries = max(w.peak_entries for w, _ in watches)
    written = max(m.written for _, m in watches)
    peak_resident = max(resident)
    print(f"  peak resident set of inspect and verify: {peak_resident / 1e6:.0f} MB")
    names = sorted(set().union(*(w.names for w, _ in watches)))
    print(f"  TMPDIR during inspect: at most {peak / 1e6:.1f} MB in {entries} entries"
          + (f" ({', '.join(names[:2])}, ...)" if names else "")
          + f"; file writes by the process: {written / 1e6:.1f} MB   (goal 0: {'met' if peak == written == 0 else 'NOT met'})")
    if args.cores:
        extra["by_cores"] = by_cores(ctx, "inspect", lambda cores: {
            "kelvanectl inspect": lambda: inspect(cores=cores),
            "kelvanectl verify": lambda: inspect(command="verify", cores=cores),
            "igzip -d": lambda: measure(pinned(["igzip", "-d", "-c", str(archive)], cores)).seconds})
    ctx.results["inspect"] = {"document_bytes": size, "archive_bytes": compressed,
                              "seconds": {k: median(v) for k, v in rows.items()}, "tmpdir_peak_bytes": peak,
                              "tmpdir_peak_entries": entries, "file_bytes_written": written, "threads": threads,
                              "peak_resident_bytes": peak_resident, **extra}


# ---------------------------------------------------------------- 3. dump


def mongo_tools():
    """(directory of mongodump and mongorestore, None) or (None, why not)."""
    try:
        done = subprocess.run([str(ROOT / "bench" / "mongo-tools")], capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired:
        return None, "building mongo-tools took more than 15 minutes"
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "its build failed"
    return pathlib.Path(done.stdout.strip().splitlines()[-1]), None


def timed_restores(client, restores, runs, label, documents, check):
    """Documents per second of each restore (name to a function of the target
    database), interleaved, each run into a fresh database; the first run of
    each is checked with check(name, database)."""
    rates = {}
    for run in range(runs):
        progress(f"{label}, run {run + 1} of {runs}")
        for number, name in enumerate(rotated(list(restores), run)):
            database = f"restore_{run}_{number}"
            client.drop_database(database)
            started = time.monotonic()
            restores[name](database)
            elapsed = time.monotonic() - started
            if run == 0:
                check(name, database)
            client.drop_database(database)
            rates.setdefault(name, []).append(documents / elapsed)
    return rates


def bench_dump(ctx):
    for backend in ctx.args.backends:
        dump_on(ctx, backend)


def dump_on(ctx, backend):
    args = ctx.args
    tools, why = mongo_tools()
    runs = args.dump_runs
    heading(f"backup and restore vs mongodump and mongorestore (--archive --gzip): {args.docs} control-plane-like "
            f"documents on one FerretDB on {backend}, {runs} runs, medians")
    if tools is None:
        print(f"  mongo-tools could not be built ({why}); measuring kelvanectl alone")
    with server(ctx, f"dump-{backend}", backend) as uri:
        started = time.monotonic()
        counts = seed_corpus(uri, "control", args.docs)
        print(f"  seeded {args.docs} documents in {len(counts)} collections in {time.monotonic() - started:.0f} s")
        client = pymongo.MongoClient(uri)
        env = ctx.env(MONGO_URI=uri, MONGO_DB="control")
        kept = {}

        def our_backup(run):
            out = ctx.fresh(f"dump-ours-{run}")
            m = measure([ctx.kelvanectl, "backup", "--allow-no-key", "--out", str(out), *ctx.backup_flags()], env=env)
            [archive] = list(out.iterdir())
            keep("ours", archive)
            return m.seconds

        def mongodump(run):
            archive = ctx.work / f"mongodump-{run}.gz"
            m = measure([str(tools / "mongodump"), "--uri", uri, "--db", "control", f"--archive={archive}", "--gzip",
                         "--quiet"])
            keep("mongodump", archive)
            return m.seconds

        def keep(name, archive):
            if name in kept and kept[name] != archive:
                kept[name].unlink()
            kept[name] = archive

        backups = {f"kelvanectl backup{' ' + ' '.join(ctx.backup_flags()) if ctx.backup_flags() else ''}": our_backup}
        if tools is not None:
            backups["mongodump --archive --gzip"] = mongodump
        times = {}
        for run in range(runs):
            progress(f"dump, backups, run {run + 1} of {runs}")
            for name in rotated(list(backups), run):
                times.setdefault(name, []).append(backups[name](run))
        ours_name = next(iter(backups))
        table(["backup", "seconds", "range", "archive MB"],
              [[name, f"{median(t):.2f}", spread(t),
                f"{kept['ours' if name == ours_name else 'mongodump'].stat().st_size / 1e6:.1f}"]
               for name, t in times.items()])
        result = {"documents": args.docs, "collections": len(counts),
                  "backup_seconds": {k: median(v) for k, v in times.items()}}
        if tools is not None:
            value = median(times[ours_name]) / median(times["mongodump --archive --gzip"])
            ratio_line("backup's wall time / mongodump's", value, 0.5, "low")
            result["backup_time_ratio"] = value

        def our_restore(flags):
            def restore(database):
                measure([ctx.kelvanectl, "restore", "--db", database, str(kept["ours"]), *flags],
                        env=ctx.env(MONGO_URI=uri))
            return restore

        def mongorestore(workers):
            def restore(database):
                # FerretDB refuses the index option "ns" that mongorestore adds,
                # so it loads the documents alone and the same indexes are then
                # built here, inside the time measured.
                measure([str(tools / "mongorestore"), "--uri", uri, f"--archive={kept['mongodump']}", "--gzip",
                         "--nsFrom=control.*", f"--nsTo={database}.*", f"--numInsertionWorkersPerCollection={workers}",
                         "--noIndexRestore", "--quiet"])
                for name in counts:
                    create_indexes(client[database], name)
            return restore

        ours_default = "kelvanectl restore (default: order kept, 4 collections at once)"
        ours_parallel = f"kelvanectl restore {' '.join(ctx.restore_parallel_flags())} (order not kept)"
        restores = {ours_default: our_restore(ctx.restore_flags())}
        if ctx.restore_parallel_flags():
            restores[ours_parallel] = our_restore(ctx.restore_parallel_flags())
        if tools is not None:
            # Its default: four collections at once, one insertion worker each.
            restores["mongorestore, 1 insertion worker (its default)"] = mongorestore(1)
            restores["mongorestore, 4 insertion workers"] = mongorestore(4)
        rates = timed_restores(client, restores, runs, "dump, restores", args.docs,
                               lambda name, database: check_restored(client, database, counts))
        table(["restore", "documents/s", "range", "seconds"],
              [[name, f"{median(r):,.0f}", f"{min(r):,.0f}-{max(r):,.0f}" if len(r) > 1 else "",
                f"{args.docs / median(r):.2f}"]
               for name, r in rates.items()])
        result["restore_documents_per_second"] = {k: median(v) for k, v in rates.items()}
        if tools is not None:
            peer_default = median(rates["mongorestore, 1 insertion worker (its default)"])
            value = median(rates[ours_default]) / peer_default
            ratio_line("default restore's documents/s / mongorestore's default", value, 1.0, "high")
            result["restore_rate_ratio_default_vs_default"] = value
            if ours_parallel in rates:
                value = median(rates[ours_parallel]) / peer_default
                ratio_line(f"restore {' '.join(ctx.restore_parallel_flags())}'s documents/s / mongorestore's default",
                           value, 1.3, "high")
                result["restore_rate_ratio_parallel_vs_default"] = value
                value = median(rates[ours_parallel]) / median(rates["mongorestore, 4 insertion workers"])
                ratio_line(f"restore {' '.join(ctx.restore_parallel_flags())}'s documents/s / mongorestore's with 4 "
                           "workers", value, 1.5, "high")
                result["restore_rate_ratio_vs_4_workers"] = value
            print("  (mongorestore runs with --noIndexRestore and the indexes are built afterwards, timed with it:"
                  " FerretDB refuses the index option it adds)")
        client.close()
    ctx.results["dump" if backend == "sqlite" else f"dump_{backend}"] = result


# ---------------------------------------------------------------- restore shapes


def _seed_shape(job):
    database, names, count = job
    client = pymongo.MongoClient(_seed_uri)
    for name in names:
        for number in range(corpus.chunks(count)):
            documents = [RawBSONDocument(data) for data in corpus.chunk("audit_log", number, count)]
            client[database][name].insert_many(documents, ordered=False)
    client.close()


def seed_shape(uri, database, collections, count):
    """`collections` collections of `count` audit-log documents each, no
    indexes: the restore's cost per collection and per document, alone."""
    global _seed_uri
    _seed_uri = uri
    names = [f"c{i:05d}" for i in range(collections)]
    # Many small collections go to each client, large ones one by one.
    step = max(1, len(names) // 16)
    jobs = [(database, names[i:i + step], count) for i in range(0, len(names), step)]
    with pool() as workers:
        list(workers.imap_unordered(_seed_shape, jobs))
    return dict.fromkeys(names, count)


def restore_shape(ctx, backend, collections, count, restores_of):
    """Restores of one archive of `collections` collections of `count`
    documents, ours and mongorestore's, interleaved; returns the medians in
    documents per second, and what the --baseline row restored."""
    args = ctx.args
    tools, why = mongo_tools()
    baseline, why_not = ctx.baseline()
    runs = args.dump_runs
    total = collections * count
    heading(f"restore of {collections:,} collections of {count:,} documents on one FerretDB on {backend}, "
            f"{runs} runs, medians")
    if tools is None:
        print(f"  mongo-tools could not be built ({why}); measuring kelvanectl alone")
    if why_not is not None:
        print(f"  kelvanectl at {args.baseline} could not be built ({why_not}); measuring without it")
    extra = {"collections": collections, "documents": total}
    with server(ctx, f"shape-{backend}-{collections}", backend) as uri:
        started = time.monotonic()
        counts = seed_shape(uri, "shape", collections, count)
        print(f"  seeded in {time.monotonic() - started:.0f} s; load average {os.getloadavg()[0]:.1f}")
        client = pymongo.MongoClient(uri)
        out = ctx.fresh(f"shape-{backend}-{collections}")
        subprocess.run([ctx.kelvanectl, "backup", "--allow-no-key", "--out", str(out), *ctx.backup_flags()],
                       env=ctx.env(MONGO_URI=uri, MONGO_DB="shape"), check=True, capture_output=True,
                       timeout=COMMAND_TIMEOUT)
        [ours] = list(out.iterdir())
        theirs = ctx.work / f"shape-{backend}-{collections}.mongodump.gz"
        if tools is not None:
            subprocess.run([str(tools / "mongodump"), "--uri", uri, "--db", "shape", f"--archive={theirs}", "--gzip",
                            "--quiet"], check=True, timeout=COMMAND_TIMEOUT)

        def our_restore(flags, kelvanectl=ctx.kelvanectl, archive=ours):
            return lambda database: measure([kelvanectl, "restore", "--db", database, str(archive), *flags],
                                            env=ctx.env(MONGO_URI=uri))

        def mongorestore(workers):
            return lambda database: measure(
                [str(tools / "mongorestore"), "--uri", uri, f"--archive={theirs}", "--gzip", "--nsFrom=shape.*",
                 f"--nsTo={database}.*", f"--numInsertionWorkersPerCollection={workers}", "--quiet"])

        restores = {name: (our_restore(flags) if workers is None else mongorestore(workers))
                    for name, flags, workers in restores_of(ctx)
                    if workers is None or tools is not None}
        if baseline is not None:
            archive, which = baseline_archive(ctx, baseline, ours, uri, out.with_name(out.name + "-baseline"))
            print(f"  {baseline.short} restores {which}")
            # Its defaults, the flags every release has: it may lack the later ones.
            restores[baseline.name] = our_restore([], baseline.kelvanectl, archive)
            extra["baseline"] = {"revision": baseline.commit, "archive": which}

        # Collections of more than one batch: each comes back in its natural
        # order, or in so many runs of consecutive source positions.
        order = {}
        source = natural_order(client, "shape", counts) if count > ORDER_BATCH else None

        def check(name, database):
            stored = sum(client[database][c].estimated_document_count() for c in counts)
            if stored != total:
                raise Failure(f"{name} restored {stored} documents, not {total}")
            if source is not None:
                order[name] = order_runs(client, database, source)

        rates = timed_restores(client, restores, runs, f"restores of {collections} collections on {backend}", total,
                               check)
        if source is not None:
            order[ORDER_CONTROL] = control_order(uri, client, source)
            order[ORDER_CONTROL_SERIAL] = control_order(uri, client, source, one_at_a_time=True)
        client.close()
    table(["restore", "documents/s", "range", "seconds"],
          [[name, f"{median(r):,.0f}", f"{min(r):,.0f}-{max(r):,.0f}" if len(r) > 1 else "", f"{total / median(r):.2f}"]
           for name, r in rates.items()])
    if order:
        print("  each collection read back in $natural order against the source's: the same order, or the runs of"
              " consecutive source positions it falls into")
        table(["restore", *counts],
              [[name, *("same" if n == 1 else f"{n} runs" for n in runs_of.values())]
               for name, runs_of in order.items()])
        extra["natural_order_runs"] = order
    print(f"  load average at the end {os.getloadavg()[0]:.1f}")
    return {name: median(r) for name, r in rates.items()}, extra


ORDER_BATCH = 1000
ORDER_CONTROL = "pymongo, a thread and client per collection, one ordered insert of 1,000 at a time each"
ORDER_CONTROL_SERIAL = "pymongo, the same, one insert at a time over all collections"


def in_natural_order(client, database, name):
    """The collection's _ids in $natural order (FerretDB ignores the hint
    and reads the table as it lies, which is its natural order)."""
    return [d["_id"] for d in client[database][name].find({}, {"_id": 1}).hint([("$natural", 1)])]


def natural_order(client, database, names):
    """Each collection's _ids in natural order."""
    return {name: in_natural_order(client, database, name) for name in names}


def order_runs(client, database, source):
    """Per collection, the runs of consecutive source positions that its
    natural order in `database` falls into: 1 when the order is the source's."""
    runs = {}
    for name, ids in source.items():
        position = {value: i for i, value in enumerate(ids)}
        restored = [position[value] for value in in_natural_order(client, database, name)]
        runs[name] = 1 + sum(1 for a, b in zip(restored, restored[1:]) if b != a + 1)
    return runs


def control_order(uri, client, source, one_at_a_time=False):
    """The source's documents written again by pymongo, every collection at
    once, each by one stream of ordered inserts on a client (and so one
    connection) of its own: what the server itself does with the order of
    writes that never overlap within a collection. `one_at_a_time` takes the
    collections in turns, a batch of each, with no two inserts at once
    whatever their collection."""
    database = "order_control"
    client.drop_database(database)
    clients = {name: pymongo.MongoClient(uri, document_class=RawBSONDocument, maxPoolSize=1) for name in source}
    documents = {name: list(own["shape"][name].find()) for name, own in clients.items()}

    def load(name, start):
        clients[name][database][name].insert_many(documents[name][start:start + ORDER_BATCH], ordered=True)

    def stream(name):
        for start in range(0, len(documents[name]), ORDER_BATCH):
            load(name, start)

    if one_at_a_time:
        for start in range(0, max(len(d) for d in documents.values()), ORDER_BATCH):
            for name in source:
                load(name, start)
    else:
        threads = [threading.Thread(target=stream, args=(name,)) for name in source]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    for own in clients.values():
        own.close()
    runs = order_runs(client, database, source)
    client.drop_database(database)
    return runs


def baseline_archive(ctx, baseline, ours, uri, out):
    """The archive the baseline restores, and which it is: the one this
    build wrote when its reader takes it (an earlier reader reads the
    blocks as one gzip stream), else one of its own backup."""
    if subprocess.run([baseline.kelvanectl, "inspect", str(ours)], env=ctx.env(), capture_output=True,
                      timeout=COMMAND_TIMEOUT).returncode == 0:
        return ours, "the archive this build wrote"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    subprocess.run([baseline.kelvanectl, "backup", "--allow-no-key", "--out", str(out)],
                   env=ctx.env(MONGO_URI=uri, MONGO_DB="shape"), check=True, capture_output=True,
                   timeout=COMMAND_TIMEOUT)
    [archive] = list(out.iterdir())
    return archive, "an archive of its own backup (it refuses the one this build wrote)"


def baseline_ratios(ctx, rates, result, goal=None):
    """The default restore's speed against the --baseline build's default."""
    baseline, _ = ctx.baseline()
    if baseline is None or baseline.name not in rates:
        return
    value = rates[OURS_DEFAULT] / rates[baseline.name]
    ratio_line(f"default restore's speed / {baseline.short}'s default", value, goal, "high")
    ratio_line(f"default restore's time / {baseline.short}'s default", 1 / value)
    result["speedup_vs_baseline"] = value


OURS_DEFAULT = "kelvanectl restore (default: order kept, 4 collections at once)"
THEIRS_DEFAULT = "mongorestore (default: 4 collections at once, 1 insertion worker each)"
ONE_AT_A_TIME = "kelvanectl restore --parallel-collections 1 (one collection at a time)"
EIGHT_AT_ONCE = "kelvanectl restore --parallel-collections 8"


def bench_wide(ctx):
    """Four large collections: the pace of one ordered stream per collection."""
    parallel = " ".join(ctx.restore_parallel_flags())

    def restores(ctx):
        return [(OURS_DEFAULT, ctx.restore_flags(), None),
                (ONE_AT_A_TIME, ["--parallel-collections", "1"], None),
                (EIGHT_AT_ONCE, ["--parallel-collections", "8"], None),
                (f"kelvanectl restore {parallel} (order not kept)", ctx.restore_parallel_flags(), None),
                (THEIRS_DEFAULT, None, 1),
                ("mongorestore, 4 insertion workers", None, 4)]

    for backend in ctx.args.backends:
        count = 25000 if ctx.args.quick else 100000
        rates, extra = restore_shape(ctx, backend, 4, count, restores)
        result = {"documents_per_second": rates, **extra}
        value = rates[OURS_DEFAULT] / rates[ONE_AT_A_TIME]
        ratio_line("default restore's documents/s / one collection at a time", value)
        result["ratio one at a time"] = value
        if THEIRS_DEFAULT in rates:
            for name, goal in ((OURS_DEFAULT, 1.0), (f"kelvanectl restore {parallel} (order not kept)", 1.3)):
                value = rates[name] / rates[THEIRS_DEFAULT]
                ratio_line(f"{name.split(' (')[0]}'s documents/s / mongorestore's default", value, goal, "high")
                result[f"ratio {name}"] = value
            value = rates[f"kelvanectl restore {parallel} (order not kept)"] / rates["mongorestore, 4 insertion workers"]
            ratio_line(f"kelvanectl restore {parallel}'s documents/s / mongorestore's with 4 workers", value)
        baseline_ratios(ctx, rates, result)
        ctx.results[f"wide_{backend}"] = result


def bench_small(ctx):
    """Thousands of small collections: what a restore costs per collection."""
    one = ONE_AT_A_TIME

    def restores(ctx):
        return [(OURS_DEFAULT, ctx.restore_flags(), None),
                (one, ["--parallel-collections", "1"], None),
                (THEIRS_DEFAULT, None, 1)]

    for backend in ctx.args.backends:
        collections = 500 if ctx.args.quick else 2000
        rates, extra = restore_shape(ctx, backend, collections, 10, restores)
        result = {"documents_per_second": rates, **extra}
        # Rates of the same documents: their ratio is the ratio of the times.
        value = rates[OURS_DEFAULT] / rates[one]
        ratio_line("default restore's speed / one collection at a time", value, 3.0 if backend == "postgresql" else None,
                   "high")
        result["speedup_vs_one_at_a_time"] = value
        if THEIRS_DEFAULT in rates:
            value = rates[OURS_DEFAULT] / rates[THEIRS_DEFAULT]
            ratio_line("default restore's speed / mongorestore's default", value,
                       5.0 if backend == "postgresql" else None, "high")
            result["speedup_vs_mongorestore"] = value
        # At least 3x the speed, that is at most a third of the time.
        baseline_ratios(ctx, rates, result, 3.0 if backend == "postgresql" else None)
        ctx.results[f"small_{backend}"] = result


# ---------------------------------------------------------------- subset


SUBSET_COLLECTION = "apps"
SUBSET_DOCUMENTS = 1000


def bench_subset(ctx):
    """One collection of 1,000 documents restored out of the archive of
    `--mb` MB of documents, beside the archive's inspect (the checking pass
    a restore makes first) and mongorestore --nsInclude on mongodump's
    archive of the same database."""
    args = ctx.args
    tools, why = mongo_tools()
    runs = args.runs
    threads = args.threads
    counts = corpus_counts_for_mb(args.mb)
    # The rest of the database keeps its size; the one collection restored is small.
    counts["audit_log"] += counts[SUBSET_COLLECTION] - SUBSET_DOCUMENTS
    counts[SUBSET_COLLECTION] = SUBSET_DOCUMENTS
    total = sum(counts.values())
    heading(f"restore --include {SUBSET_COLLECTION} ({SUBSET_DOCUMENTS:,} documents) out of a database of {total:,} "
            f"documents (about {args.mb} MB) on one FerretDB on SQLite, vs the archive's inspect and mongorestore "
            f"--nsInclude on mongodump's archive of it, all on {threads} cores, {runs} runs, medians")
    if tools is None:
        print(f"  mongo-tools could not be built ({why}); measuring kelvanectl alone")
    with server(ctx, "subset") as uri:
        started = time.monotonic()
        seed_corpus(uri, "control", total, counts)
        seeded = time.monotonic() - started
        client = pymongo.MongoClient(uri)
        out = ctx.fresh("subset")
        subprocess.run([ctx.kelvanectl, "backup", "--allow-no-key", "--out", str(out), *ctx.backup_flags()],
                       env=ctx.env(MONGO_URI=uri, MONGO_DB="control"), check=True, capture_output=True,
                       timeout=COMMAND_TIMEOUT)
        [ours] = list(out.iterdir())
        theirs = ctx.work / "subset.mongodump.gz"
        if tools is not None:
            subprocess.run([str(tools / "mongodump"), "--uri", uri, "--db", "control", f"--archive={theirs}",
                            "--gzip", "--quiet"], check=True, timeout=COMMAND_TIMEOUT)
        print(f"  seeded in {seeded:.0f} s; our archive {ours.stat().st_size / 1e6:.0f} MB"
              + (f", mongodump's {theirs.stat().st_size / 1e6:.0f} MB" if tools is not None else "")
              + f"; load average {os.getloadavg()[0]:.1f}")
        env = ctx.env(MONGO_URI=uri)

        def inspect(database):
            measure(pinned([ctx.kelvanectl, "inspect", str(ours)], threads), env=env)

        def restore(database):
            measure(pinned([ctx.kelvanectl, "restore", "--db", database, "--include", SUBSET_COLLECTION, str(ours),
                            *ctx.restore_flags()], threads), env=env)

        def mongorestore(database):
            # FerretDB refuses the index option "ns" that mongorestore adds: the
            # index is built here, inside the time measured, as for the dump case.
            measure(pinned([str(tools / "mongorestore"), "--uri", uri, f"--archive={theirs}", "--gzip",
                            f"--nsInclude=control.{SUBSET_COLLECTION}", f"--nsFrom=control.{SUBSET_COLLECTION}",
                            f"--nsTo={database}.{SUBSET_COLLECTION}", "--noIndexRestore", "--quiet"], threads))
            create_indexes(client[database], SUBSET_COLLECTION)

        inspect_name = "kelvanectl inspect (the whole archive checked)"
        ours_name = f"kelvanectl restore --include {SUBSET_COLLECTION}"
        theirs_name = f"mongorestore --nsInclude control.{SUBSET_COLLECTION}"
        sides = {inspect_name: inspect, ours_name: restore}
        if tools is not None:
            sides[theirs_name] = mongorestore

        def check(name, database):
            if name == inspect_name:
                return
            names = client[database].list_collection_names()
            stored = client[database][SUBSET_COLLECTION].count_documents({})
            if names != [SUBSET_COLLECTION] or stored != SUBSET_DOCUMENTS:
                raise Failure(f"{name} left {names} with {stored} documents in {SUBSET_COLLECTION}")
            check_restored(client, database, {SUBSET_COLLECTION: SUBSET_DOCUMENTS})

        # Rates of SUBSET_DOCUMENTS each; only their times are compared.
        rates = timed_restores(client, sides, runs, "subset", SUBSET_DOCUMENTS, check)
        client.close()
    seconds = {name: SUBSET_DOCUMENTS / median(r) for name, r in rates.items()}
    table(["", "seconds", "range"],
          [[name, f"{seconds[name]:.2f}",
            spread([SUBSET_DOCUMENTS / r for r in rates[name]])] for name in rates])
    over = seconds[ours_name] - seconds[inspect_name]
    print(f"  restore --include's time less inspect's: {over:.2f} s   (goal <= 1.00 s: "
          f"{'met' if over <= 1.0 else 'NOT met'})")
    result = {"documents": total, "archive_bytes": ours.stat().st_size, "seconds": seconds,
              "restore_less_inspect_seconds": over}
    ratio_line("restore --include's time / inspect's", seconds[ours_name] / seconds[inspect_name])
    if tools is not None:
        value = seconds[ours_name] / seconds[theirs_name]
        ratio_line("restore --include's time / mongorestore --nsInclude's", value)
        result["time_ratio_vs_mongorestore"] = value
    ctx.results["subset"] = result


# ---------------------------------------------------------------- growth

# The documents the collection sweep spreads over its collections.
GROWTH_TOTAL = 20000


def grow_collection(uri, database, start, stop):
    """Audit-log documents [start, stop) of one collection `audit_log`, in
    the corpus's chunks of a thousand, several clients side by side: the
    collection grows from one size of the sweep to the next."""
    global _seed_uri
    _seed_uri = uri
    jobs = [(database, "audit_log", number, stop) for number in range(start // corpus.CHUNK, corpus.chunks(stop))]
    with pool() as workers:
        inserted = sum(workers.imap_unordered(_seed_chunk, jobs))
    if inserted != stop - start:
        raise Failure(f"seeded {inserted} documents into {database}.audit_log, not {stop - start}")


def backup_and_restore(ctx, client, uri, database, total, runs, label):
    """Medians of a backup of `database` and of the default restore of its
    archive into a fresh database: wall time, peak resident set, archive
    size. The first restore is checked for its number of documents."""
    backups, restores, archive_bytes = [], [], 0
    for run in range(runs):
        progress(f"{label}, run {run + 1} of {runs}")
        out = ctx.fresh("growth-out")
        backups.append(measure([ctx.kelvanectl, "backup", "--allow-no-key", "--no-progress", "--out", str(out),
                                *ctx.backup_flags()], env=ctx.env(MONGO_URI=uri, MONGO_DB=database)))
        [archive] = list(out.iterdir())
        archive_bytes = archive.stat().st_size
        target = f"{database}_restored"
        client.drop_database(target)
        restores.append(measure([ctx.kelvanectl, "restore", "--no-progress", "--db", target, str(archive),
                                 *ctx.restore_flags()], env=ctx.env(MONGO_URI=uri)))
        if run == 0:
            stored = sum(client[target][name].estimated_document_count()
                         for name in client[target].list_collection_names())
            if stored != total:
                raise Failure(f"the restore of {database} holds {stored} documents, not {total}")
        client.drop_database(target)
        shutil.rmtree(out)
    return {"documents": total, "archive_bytes": archive_bytes,
            "backup_seconds": median([m.seconds for m in backups]),
            "backup_max_rss": median([m.max_rss for m in backups]),
            "restore_seconds": median([m.seconds for m in restores]),
            "restore_max_rss": median([m.max_rss for m in restores])}


def growth_table(title, key, cases):
    print(f"  {title}")
    table([key, "documents", "archive MB", "backup s", "backup RSS MiB", "restore s", "restore RSS MiB"],
          [[name, f"{c['documents']:,}", f"{c['archive_bytes'] / 1e6:.1f}", f"{c['backup_seconds']:.2f}",
            f"{c['backup_max_rss'] / MIB:.1f}", f"{c['restore_seconds']:.2f}", f"{c['restore_max_rss'] / MIB:.1f}"]
           for name, c in cases.items()])


def bench_growth(ctx):
    """How a backup's and a restore's time and memory grow: with the
    documents of one collection, and with the collections the same
    documents are spread over."""
    args = ctx.args
    total = GROWTH_TOTAL // 2 if args.quick else GROWTH_TOTAL
    for backend in args.backends:
        heading(f"backup and restore (defaults) by documents in one collection ({', '.join(map(str, args.growth_docs))}"
                f") and by collections holding {total:,} documents ({', '.join(map(str, args.growth_collections))}) on"
                f" one FerretDB on {backend}, {args.dump_runs} runs, medians")
        result = {"by_documents": {}, "by_collections": {}}
        with server(ctx, f"growth-{backend}", backend) as uri:
            client = pymongo.MongoClient(uri)
            seeded = 0
            for documents in args.growth_docs:
                grow_collection(uri, "growth", seeded, documents)
                seeded = documents
                result["by_documents"][str(documents)] = backup_and_restore(
                    ctx, client, uri, "growth", documents, args.dump_runs, f"growth, {documents} documents on {backend}")
            client.drop_database("growth")
            for collections in args.growth_collections:
                database = f"growth_{collections}"
                seed_shape(uri, database, collections, total // collections)
                result["by_collections"][str(collections)] = backup_and_restore(
                    ctx, client, uri, database, total // collections * collections, args.dump_runs,
                    f"growth, {collections} collections on {backend}")
                client.drop_database(database)
            client.close()
        growth_table("by documents in one collection", "documents", result["by_documents"])
        growth_table(f"by collections, {total:,} documents in all", "collections", result["by_collections"])
        ctx.results[f"growth_{backend}"] = result


# ---------------------------------------------------------------- 4. memory

# Small and as large as a server stores (16 MiB, less room for the field
# names and the _id).
DOCUMENT_SIZES = {"16 KiB": 16 * 1024, "16 MiB": 16 * MIB - 64 * 1024}


def _big_document(i, size):
    # Half random, half repeated, so that compression has some work to do.
    return {"_id": i, "noise": os.urandom(size // 4).hex(), "fill": "k" * (size // 2)}


def _seed_big(job):
    database, size, start, stop = job
    client = pymongo.MongoClient(_seed_uri)
    client[database].big.insert_many([_big_document(i, size) for i in range(start, stop)], ordered=False)
    client.close()
    return stop - start


def seed_big(uri, database, mib, size):
    global _seed_uri
    _seed_uri = uri
    count = max(1, mib * MIB // size)
    chunk = max(1, 200 * 16 * 1024 // size)
    jobs = [(database, size, start, min(count, start + chunk)) for start in range(0, count, chunk)]
    with pool() as workers:
        inserted = sum(workers.imap_unordered(_seed_big, jobs))
    if inserted != count:
        raise Failure(f"seeded {inserted} documents into {database}.big, not {count}")
    return count, count * len(bson.encode(_big_document(0, size)))


# FerretDB puts any number of documents in one reply to find, where MongoDB
# stops at 16 MiB: documents much larger than this cannot be read back from it.
SERVED_DOCUMENT = 1 * MIB


def write_big(ctx, mib, size):
    """The archive of one collection `big` as the archive writer makes it, at
    ctx.work / "big.tar.gz"; returns its documents and their bytes."""
    count = max(1, mib * MIB // size)
    members = ctx.fresh("big-members")
    with open(members / "big.bson", "wb") as out:
        for i in range(count):
            out.write(bson.encode(_big_document(i, size)))
    subprocess.run([ctx.throughput, "--write", str(members), str(ctx.work / "big.tar.gz"), str(ctx.args.threads)],
                   check=True, capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
    shutil.rmtree(members)
    return count, count * len(bson.encode(_big_document(0, size)))


def bench_memory(ctx):
    args = ctx.args
    sizes = args.sizes + ([1024] if args.big and 1024 not in args.sizes else [])
    restores = {"default": ctx.restore_flags()}
    if ctx.restore_parallel_flags():
        restores[" ".join(ctx.restore_parallel_flags())] = ctx.restore_parallel_flags()
    heading(f"peak memory of backup and restore, one collection of {', '.join(f'{s} MiB' for s in sizes)}"
            f" of {' and '.join(DOCUMENT_SIZES)} documents; backup [{' '.join(ctx.backup_flags())}], restore"
            f" {' and '.join(f'[{name}]' for name in restores)}; {args.memory_runs} run"
            f"{'s' if args.memory_runs > 1 else ''}")
    rows = []
    result = {}
    with server(ctx, "memory") as uri:
        client = pymongo.MongoClient(uri)
        for label, document_size in DOCUMENT_SIZES.items():
            for mib in sizes:
                database = f"memory_{mib}_{document_size}"
                progress(f"memory, {mib} MiB of {label} documents")
                backed_up = document_size <= SERVED_DOCUMENT
                count, size = (seed_big(uri, database, mib, document_size) if backed_up
                               else write_big(ctx, mib, document_size))
                backup, restored = [], {name: [] for name in restores}
                for run in range(args.memory_runs):
                    out = ctx.fresh("memory-out")
                    if backed_up:
                        backup.append(measure([ctx.kelvanectl, "backup", "--allow-no-key", "--out", str(out),
                                               *ctx.backup_flags()], env=ctx.env(MONGO_URI=uri, MONGO_DB=database)))
                        [archive] = list(out.iterdir())
                    else:
                        archive = ctx.work / "big.tar.gz"
                    for name, flags in restores.items():
                        target = f"{database}_restored"
                        client.drop_database(target)
                        restored[name].append(measure([ctx.kelvanectl, "restore", "--db", target, str(archive),
                                                       *flags], env=ctx.env(MONGO_URI=uri)))
                        if run == 0 and client[target].big.estimated_document_count() != count:
                            raise Failure(f"the restore [{name}] of {database} holds the wrong number of documents")
                        client.drop_database(target)
                    shutil.rmtree(out)
                client.drop_database(database)
                case = {"documents": count, "document_bytes": document_size, "collection_bytes": size,
                        "backup_max_rss": median([m.max_rss for m in backup]) if backup else None,
                        "backup_seconds": median([m.seconds for m in backup]) if backup else None,
                        "backup_file_bytes_written": median([m.written for m in backup]) if backup else None,
                        "restores": {name: {"max_rss": median([m.max_rss for m in runs]),
                                            "seconds": median([m.seconds for m in runs]),
                                            "file_bytes_written": median([m.written for m in runs])}
                                     for name, runs in restored.items()}}
                result[f"{mib} MiB of {label}"] = case
                rows.append([f"{mib} MiB of {label}", f"{count}", f"{size / MIB:.0f}",
                             f"{case['backup_max_rss'] / MIB:.1f}" if backup else "-",
                             f"{case['backup_seconds']:.1f}" if backup else "-"]
                            + [cell for r in case["restores"].values()
                               for cell in (f"{r['max_rss'] / MIB:.1f}", f"{r['seconds']:.1f}")]
                            + [f"{max(r['file_bytes_written'] for r in case['restores'].values()) / MIB:.0f}"])
        client.close()
    table(["collection", "documents", "MiB", "backup RSS MiB", "s"]
          + [cell for name in restores for cell in (f"restore [{name}] RSS MiB", "s")] + ["restore wrote MiB"], rows)
    for label in DOCUMENT_SIZES:
        first, last = result[f"{sizes[0]} MiB of {label}"], result[f"{sizes[-1]} MiB of {label}"]
        if last["backup_max_rss"] is not None:
            grew = (last["backup_max_rss"] - first["backup_max_rss"]) / MIB
            print(f"  backup, {label} documents: peak RSS grew {grew:.0f} MiB from {sizes[0]} to {sizes[-1]} MiB")
        for name in restores:
            peak = max(result[f"{mib} MiB of {label}"]["restores"][name]["max_rss"] for mib in sizes)
            grew = (last["restores"][name]["max_rss"] - first["restores"][name]["max_rss"]) / MIB
            print(f"  restore [{name}], {label} documents: peak RSS grew {grew:.0f} MiB from {sizes[0]} to "
                  f"{sizes[-1]} MiB; at most {peak / MIB:.1f} MiB (goal < 128 MiB: "
                  f"{'met' if peak < 128 * MIB else 'NOT met'})")
    print("  (\"wrote\" counts the bytes the restore put in files: anything spilled or extracted on the way)")
    print(f"  (documents above {SERVED_DOCUMENT // 1024} KiB are not backed up here: FerretDB answers a find of them "
          "with a batch past the 48 MB a message may hold, which the client refuses, so their archive comes from "
          "the archive writer)")
    ctx.results["memory"] = result


def peak_virtual(argv, env):
    """Runs argv to its end; the peak of its virtual size in bytes, sampled
    from /proc (VmPeak only grows, so the last sample misses little)."""
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    peak = 0
    while process.poll() is None:
        with contextlib.suppress(OSError, ValueError):
            with open(f"/proc/{process.pid}/status") as status:
                for line in status:
                    if line.startswith("VmPeak:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
        time.sleep(0.001)
    stderr = process.stderr.read().decode(errors="replace").strip()
    process.stderr.close()
    if process.returncode != 0:
        raise Failure(f"{shlex.join(map(str, argv))} exited with {process.returncode}: {stderr[-2000:]}")
    return peak


HUGE_DOCUMENT = 16 * MIB - 4096  # bytes of string, under the server's limit


def bench_threads_memory(ctx):
    """The backup's peak virtual size against --threads, for documents of
    16 MiB: a limit on the address space (ulimit -v) meets this figure, not
    the resident set, and each thread must add no more than its buffers."""
    args = ctx.args
    counts = [1, 4, 16]
    heading(f"peak virtual size of a backup of two 16 MiB documents by --threads, {args.memory_runs} "
            f"run{'s' if args.memory_runs > 1 else ''}")
    peaks = {}
    with server(ctx, "threads") as uri:
        client = pymongo.MongoClient(uri)
        database = "threads_memory"
        # Two: FerretDB sends a whole batch in one reply, and the client takes
        # no reply above 48 MB.
        for i in range(2):
            client[database].big.insert_one({"_id": i, "noise": os.urandom(HUGE_DOCUMENT // 4).hex(),
                                             "fill": "k" * (HUGE_DOCUMENT // 2)})
        for threads in counts:
            runs = []
            for _ in range(args.memory_runs):
                out = ctx.fresh("threads-out")
                runs.append(peak_virtual([ctx.kelvanectl, "backup", "--allow-no-key", "--no-progress", "--out",
                                          str(out), "--threads", str(threads)],
                                         ctx.env(MONGO_URI=uri, MONGO_DB=database)))
                shutil.rmtree(out)
            peaks[threads] = median(runs)
        client.drop_database(database)
        client.close()
    table(["--threads", "peak virtual MiB", "more than --threads 1, per added thread"],
          [[str(t), f"{peaks[t] / MIB:.0f}",
            "" if t == 1 else f"{(peaks[t] - peaks[1]) / (t - 1) / MIB:.1f} MiB"] for t in counts])
    ctx.results["threads_memory"] = {str(t): {"backup_peak_virtual": peaks[t]} for t in counts}


# ---------------------------------------------------------------- main

# ---------------------------------------------------------------- 5. listing


def bench_listing(ctx):
    """list and prune read names and one stat per archive: as quick as ls -l
    on the same directory, however many archives it holds."""
    args = ctx.args
    directory = ctx.fresh("listing")
    databases = ("control", "control-eu", "staging", "audit")
    now = int(time.time())
    # Hourly archives of four databases, a few KB each, and files of others.
    per_database = args.archives // len(databases)
    payload = os.urandom(4096)
    for database in databases:
        for hour in range(per_database):
            moment = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(now - 3600 * hour))
            (directory / f"kelvane-backup-{database}-{moment}.tar.gz").write_bytes(payload)
    for i in range(args.archives // 100):
        (directory / f"notes-{i}.txt").write_bytes(b"")
    total = per_database * len(databases)
    heading(f"kelvanectl list and prune --dry-run vs ls -l and find -mtime: {total} archives of {len(databases)} "
            f"databases in one directory, {args.runs} runs, medians")
    quoted = shlex.quote(str(directory))
    peers = {
        "kelvanectl list": lambda: measure([ctx.kelvanectl, "list", str(directory)]).seconds,
        "kelvanectl prune --dry-run": lambda: measure(
            [ctx.kelvanectl, "prune", "--dry-run", "--keep-daily", "7", "--keep-weekly", "5", "--keep-monthly", "12",
             str(directory)]).seconds,
        "ls -l": lambda: measure(["ls", "-l", str(directory)]).seconds,
        "find -mtime +7": lambda: measure(shell(f"find {quoted} -name 'kelvane-backup-*.tar.gz' -mtime +7")).seconds,
    }
    rows = {}
    for run in range(args.runs):
        progress(f"listing, run {run + 1} of {args.runs}")
        for name in rotated(list(peers), run):
            rows.setdefault(name, []).append(peers[name]())
    table(["", "ms", "range"],
          [[name, f"{median(t) * 1000:.1f}", f"{min(t) * 1000:.1f}-{max(t) * 1000:.1f}"] for name, t in rows.items()])
    ratio_line("list's time / ls -l's", median(rows["kelvanectl list"]) / median(rows["ls -l"]))
    ratio_line("prune --dry-run's time / find -mtime's",
               median(rows["kelvanectl prune --dry-run"]) / median(rows["find -mtime +7"]))
    ctx.results["listing"] = {"archives": total, "seconds": {k: median(v) for k, v in rows.items()}}


# ---------------------------------------------------------------- object storage


def aws_cli(ctx):
    """The AWS command line from its Python package, in a virtual environment
    of the run's own: (the aws program, None) or (None, why not)."""
    venv = ctx.work / "awscli"
    try:
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, capture_output=True, timeout=300)
        subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "awscli==1.46.2"], check=True, capture_output=True, timeout=600)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        return None, f"awscli did not install: {error}"
    return str(venv / "bin" / "aws"), None


def s3_store(ctx, name):
    """`rclone serve s3` of this benchmark's own, as the test suite starts it: (endpoint, its data directory)."""
    directory = ctx.work / f"store-{name}"
    started = subprocess.run([str(ROOT / "scripts" / "test-server"), "start", str(directory), "s3"],
                             capture_output=True, text=True, timeout=120)
    if started.returncode != 0:
        raise Failure(f"the S3 test server did not start: {started.stderr.strip()}")
    return started.stdout.strip(), directory


LARGER_COLLECTIONS = 4
LARGER_MIB = 80


def restore_larger(ctx, client, uri, s3env, store, runs, peaks):
    """The restore, from the store and from the file, of an archive the
    archive writer makes of 4 collections of 80 MiB of 16 KiB documents (a few
    hundred MiB, as the corpus's archive is not): a restore that reads fast
    enough for the ranged reads, and the memory they hold, to show."""
    size = DOCUMENT_SIZES["16 KiB"]
    count = LARGER_MIB * MIB // size
    members = ctx.fresh("s3-larger-members")
    for number in range(LARGER_COLLECTIONS):
        with open(members / f"big{number}.bson", "wb") as out:
            for i in range(count):
                out.write(bson.encode(_big_document(number * count + i, size)))
    archive = ctx.work / "kelvane-backup-larger-20270101T000000Z.tar.gz"
    subprocess.run([ctx.throughput, "--write", str(members), str(archive), str(ctx.args.threads)],
                   check=True, capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
    shutil.rmtree(members)
    # The store keeps each object as a plain file: the same bytes, uploaded.
    shutil.copyfile(archive, store / "data" / "bench" / archive.name)
    sources = {"larger archive, restore from the store": f"s3://bench/{archive.name}",
               "larger archive, restore from the file": str(archive)}

    def restore_from(label):
        def restore(database):
            m = measure([ctx.kelvanectl, "restore", "--db", database, sources[label]],
                        env=ctx.env(MONGO_URI=uri, **s3env))
            peaks.setdefault(label, []).append(m.max_rss)
        return restore

    def check(name, database):
        for number in range(LARGER_COLLECTIONS):
            stored = client[database][f"big{number}"].estimated_document_count()
            if stored != count:
                raise Failure(f"{name}: {database}.big{number} holds {stored} documents, not {count}")

    documents = LARGER_COLLECTIONS * count
    rates = timed_restores(client, {name: restore_from(name) for name in sources}, runs, "s3, larger archive",
                           documents, check)
    print(f"  a larger archive: {LARGER_COLLECTIONS} collections of {LARGER_MIB} MiB of 16 KiB documents, "
          f"{archive.stat().st_size / MIB:.0f} MiB in blocks")
    table(["restore", "documents/s", "seconds"],
          [[n, f"{median(r):,.0f}", f"{documents / median(r):.2f}"] for n, r in rates.items()])
    value = median(rates["larger archive, restore from the file"]) / median(
        rates["larger archive, restore from the store"])
    ratio_line("larger archive: restore from the store's time / from the file's", value, 1.15, "low")
    return {"documents": documents, "archive_mib": archive.stat().st_size / MIB, "restore_store_vs_file": value}


def bench_s3(ctx):
    args = ctx.args
    runs = args.dump_runs
    heading(f"backup and restore with object storage (rclone serve s3 on loopback): {args.docs} control-plane-like "
            f"documents on one FerretDB on SQLite, {runs} runs, medians")
    aws, why = aws_cli(ctx)
    if aws is None:
        print(f"  {why}; the aws s3 cp comparison is left out")
    endpoint, store = s3_store(ctx, "s3")
    try:
        (store / "data" / "bench").mkdir(parents=True)
        s3env = {"AWS_ACCESS_KEY_ID": "kelvane-test", "AWS_SECRET_ACCESS_KEY": "kelvane-test-secret",
                 "AWS_REGION": "us-east-1", "AWS_ENDPOINT_URL": endpoint,
                 "AWS_SHARED_CREDENTIALS_FILE": "/nonexistent", "AWS_CONFIG_FILE": "/nonexistent"}
        with server(ctx, "s3") as uri:
            started = time.monotonic()
            counts = seed_corpus(uri, "control", args.docs)
            print(f"  seeded {args.docs} documents in {len(counts)} collections in {time.monotonic() - started:.0f} s")
            client = pymongo.MongoClient(uri)
            env = ctx.env(MONGO_URI=uri, MONGO_DB="control", **s3env)
            flags = ["--allow-no-key", *ctx.backup_flags()]
            peaks = {}
            kept = {}

            def clear_bucket():
                shutil.rmtree(store / "data" / "bench")
                (store / "data" / "bench").mkdir()

            def to_store(run):
                clear_bucket()
                m = measure([ctx.kelvanectl, "backup", "--out", "s3://bench/", *flags], env=env)
                peaks.setdefault("backup to the store", []).append(m.max_rss)
                [kept["object"]] = [f"s3://bench/{p.name}" for p in (store / "data" / "bench").iterdir()]
                return m.seconds

            def to_directory(run):
                out = ctx.fresh(f"s3-dir-{run}")
                m = measure([ctx.kelvanectl, "backup", "--out", str(out), *flags], env=env)
                [kept["file"]] = list(out.iterdir())
                return m.seconds

            copies = []

            def then_copy(run):
                seconds = to_directory(run)
                m = measure([aws, "--endpoint-url", endpoint, "s3", "cp", "--quiet", str(kept["file"]),
                             f"s3://bench/copy/{kept['file'].name}"], env=env)
                copies.append(m.seconds)
                return seconds + m.seconds

            backups = {"backup --out s3://": to_store, "backup --out DIR": to_directory}
            if aws is not None:
                backups["backup --out DIR, then aws s3 cp"] = then_copy
            times = {}
            for run in range(runs):
                progress(f"s3, backups, run {run + 1} of {runs}")
                for name in rotated(list(backups), run):
                    times.setdefault(name, []).append(backups[name](run))
            if copies:
                times["  of which aws s3 cp"] = copies
            table(["backup", "seconds", "range"], [[n, f"{median(t):.2f}", spread(t)] for n, t in times.items()])
            archive_mib = kept["file"].stat().st_size / MIB
            print(f"  the archive: {archive_mib:.1f} MiB")
            result = {"backup_seconds": {k.strip(): median(v) for k, v in times.items()}, "archive_mib": archive_mib}
            value = median(times["backup --out s3://"]) / median(times["backup --out DIR"])
            ratio_line("backup to the store / backup to a directory", value, 1.15, "low")
            result["backup_store_vs_directory"] = value
            if aws is not None:
                value = median(times["backup --out s3://"]) / median(times["backup --out DIR, then aws s3 cp"])
                ratio_line("backup to the store / backup to a directory and aws s3 cp", value, 0.6, "low")
                result["backup_store_vs_directory_and_copy"] = value
                # A backup to the store reads the database as one to a
                # directory does; what it can save is at most the copy.
                floor = median(times["backup --out DIR"]) / median(times["backup --out DIR, then aws s3 cp"])
                print(f"  the least that ratio can be, were the upload free: backup to a directory / backup to a "
                      f"directory and aws s3 cp = {floor:.3f}x")
                result["backup_directory_vs_directory_and_copy"] = floor

            def restore_from(source, label):
                def restore(database):
                    m = measure([ctx.kelvanectl, "restore", "--db", database, str(kept[source])],
                                env=ctx.env(MONGO_URI=uri, **s3env))
                    peaks.setdefault(label, []).append(m.max_rss)
                return restore

            restores = {"restore from the store": restore_from("object", "restore from the store"),
                        "restore from the file": restore_from("file", "restore from the file")}
            rates = timed_restores(client, restores, runs, "s3, restores", args.docs,
                                   lambda name, database: check_restored(client, database, counts))
            table(["restore", "documents/s", "seconds"],
                  [[n, f"{median(r):,.0f}", f"{args.docs / median(r):.2f}"] for n, r in rates.items()])
            value = median(rates["restore from the file"]) / median(rates["restore from the store"])
            ratio_line("restore from the store's time / from the file's", value, 1.15, "low")
            result["restore_store_vs_file"] = value
            result["larger_archive"] = restore_larger(ctx, client, uri, s3env, store, runs, peaks)
            table(["peak memory", "MiB"], [[n, f"{max(p) / 2**20:.0f}"] for n, p in peaks.items()])
            result["peak_rss_mib"] = {n: max(p) / 2**20 for n, p in peaks.items()}
            for name in ("backup to the store", "restore from the store", "larger archive, restore from the store"):
                print(f"  {name}: peak {max(peaks[name]) / 2**20:.0f} MiB   (goal < 128 MiB: "
                      f"{'met' if max(peaks[name]) < 128 * 2**20 else 'NOT met'})")
            client.close()
    finally:
        subprocess.run([str(ROOT / "scripts" / "test-server"), "stop", str(store)], check=False, timeout=120)
    ctx.results["s3"] = result


BENCHMARKS = {"writer": bench_writer, "levels": bench_levels, "inspect": bench_inspect, "dump": bench_dump, "s3": bench_s3,
              "wide": bench_wide,
              "small": bench_small, "subset": bench_subset, "growth": bench_growth, "memory": bench_memory,
              "listing": bench_listing, "threads": bench_threads_memory}


def run_record(args, version):
    """What a figure needs beside it to be read: when, of which code, on
    what machine, with which command; the load of each benchmark is added
    as it runs (the one-minute average at its start and at its end)."""
    # bench/run passes its build directory first; the rest is what the person typed.
    typed = sys.argv[3:] if sys.argv[1:2] == ["--build"] else sys.argv[1:]
    revision = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty", "--abbrev=7"],
                              capture_output=True, text=True).stdout.strip()
    return {"date": time.strftime("%Y-%m-%dT%H:%MZ", time.gmtime()), "revision": revision or None,
            "version": version, "cores": os.cpu_count(), "threads": args.threads, "runs": args.runs,
            "dump_runs": args.dump_runs,
            "command": shlex.join(["bench/run", *typed]),
            "load_average": {}}


def numbers(parser, flag, text):
    """A comma-separated list of positive numbers, in the order given."""
    try:
        values = [int(value) for value in text.split(",") if value]
    except ValueError:
        parser.error(f"{flag} takes numbers separated by commas, not {text!r}")
    if any(value < 1 for value in values):
        parser.error(f"{flag} takes positive numbers")
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("benchmarks", nargs="*", metavar="BENCHMARK", help=f"any of {', '.join(BENCHMARKS)} (default: all)")
    parser.add_argument("--build", required=True, help="the build directory of the release binary and benchmarks")
    parser.add_argument("--quick", action="store_true", help="fewer runs and smaller data, for a first look")
    parser.add_argument("--runs", type=int, help="runs of each side, whose median is reported (default 5, quick 3)")
    parser.add_argument("--dump-runs", type=int,
                        help="runs of the backup and restore comparison (default 3, or --runs when given: one "
                             "mongodump of 200,000 documents from FerretDB takes a minute and a half)")
    parser.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1),
                        help="cores for the parallel side of every comparison (default 4)")
    parser.add_argument("--mb", type=int, help="megabytes of documents for the writer, inspect and subset (default 300)")
    parser.add_argument("--docs", type=int, help="documents for the backup and restore comparison (default 200000)")
    parser.add_argument("--sizes", help="collection sizes in MiB for the memory benchmark (default 100,400)")
    parser.add_argument("--big", action="store_true", help="add the 1 GiB collection to the memory benchmark")
    parser.add_argument("--memory-runs", type=int, default=1,
                        help="runs of each memory case (default 1: a peak resident set varies little)")
    parser.add_argument("--archives", type=int, help="archives in the directory list and prune read (default 20000)")
    parser.add_argument("--backends", default="sqlite,postgresql",
                        help="FerretDB backends the backup and restore comparison runs on, comma separated (default "
                             "sqlite,postgresql: SQLite takes one write at a time, PostgreSQL several)")
    parser.add_argument("--baseline", metavar="REV",
                        help="also restore with the kelvanectl of git revision REV in the wide and small tables, "
                             "built in the work directory and removed with it")
    parser.add_argument("--cores", help="also run the writer and inspect, and their peers, pinned to each of these "
                                        "numbers of processors, comma separated (e.g. 1,2,4,8)")
    parser.add_argument("--growth-docs", help="documents of the one collection the growth benchmark backs up and "
                                              "restores, comma separated (default 25000,50000,100000,200000)")
    parser.add_argument("--growth-collections", help="collections the growth benchmark spreads 20,000 documents over, "
                                                     "comma separated (default 1,10,100,1000)")
    parser.add_argument("--json", help="also write the medians and ratios to this file")
    parser.add_argument("--keep", action="store_true", help="keep the work directory (archives, corpus)")
    args = parser.parse_args()
    quick = args.quick
    args.dump_runs = args.dump_runs or args.runs or 3
    args.runs = args.runs or (3 if quick else 5)
    args.mb = args.mb or (100 if quick else 300)
    args.docs = args.docs or (50000 if quick else 200000)
    args.archives = args.archives or (5000 if quick else 20000)
    args.sizes = [int(s) for s in (args.sizes or ("50,200" if quick else "100,400")).split(",")]
    args.backends = args.backends.split(",")
    args.cores = numbers(parser, "--cores", args.cores or "")
    if args.cores and max(args.cores) > len(os.sched_getaffinity(0)):
        parser.error(f"--cores goes up to the {len(os.sched_getaffinity(0))} processors this benchmark may use")
    args.growth_docs = numbers(parser, "--growth-docs", args.growth_docs or ("10000,20000,40000" if quick else
                                                                             "25000,50000,100000,200000"))
    args.growth_collections = numbers(parser, "--growth-collections", args.growth_collections or
                                      ("1,10,100" if quick else "1,10,100,1000"))
    if args.growth_docs != sorted(set(args.growth_docs)) or any(n % corpus.CHUNK for n in args.growth_docs):
        parser.error(f"--growth-docs takes growing multiples of {corpus.CHUNK:,}: the collection grows from one to "
                     "the next by whole chunks of the corpus")
    if max(args.growth_collections) > (GROWTH_TOTAL // 2 if quick else GROWTH_TOTAL):
        parser.error("--growth-collections takes at most as many collections as the documents spread over them")
    if not set(args.backends) <= {"sqlite", "postgresql"}:
        parser.error("--backends takes sqlite, postgresql or both")
    if min(args.runs, args.dump_runs, args.memory_runs, args.threads) < 1:
        parser.error("--runs, --dump-runs, --memory-runs and --threads take a positive number")
    chosen = args.benchmarks or list(BENCHMARKS)
    unknown = [name for name in chosen if name not in BENCHMARKS]
    if unknown:
        parser.error(f"no benchmark {', '.join(unknown)}; there are {', '.join(BENCHMARKS)}")

    # A SIGTERM cleans up like a Ctrl-C: servers stopped, work removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    ctx = Context(args)
    started = time.monotonic()
    version = subprocess.run([ctx.kelvanectl, '--version'], capture_output=True, text=True).stdout.strip()
    ctx.results["run"] = run_record(args, version)
    print(f"{version}; {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; {args.threads} threads for the parallel"
          f" side; backup flags [{' '.join(ctx.backup_flags())}], restore flags [{' '.join(ctx.restore_flags())}] and [{' '.join(ctx.restore_parallel_flags())}]"
          + (f"; baseline {args.baseline}" if args.baseline else ""))
    failed = []
    try:
        for name in chosen:
            load = os.getloadavg()[0]
            try:
                BENCHMARKS[name](ctx)
            except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired, pymongo.errors.PyMongoError,
                    OSError) as error:
                print(f"  {name} failed: {error}", flush=True)
                failed.append(name)
            finally:
                ctx.results["run"]["load_average"][name] = [round(load, 1), round(os.getloadavg()[0], 1)]
    finally:
        if args.keep:
            print(f"\nwork directory kept: {ctx.work}")
        else:
            shutil.rmtree(ctx.work, ignore_errors=True)
    print(f"\n{len(chosen) - len(failed)} benchmarks ran in {(time.monotonic() - started) / 60:.1f} min"
          + (f"; failed: {', '.join(failed)}" if failed else ""))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(ctx.results, indent=2) + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
