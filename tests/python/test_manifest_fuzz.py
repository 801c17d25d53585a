"""Fuzzing of index directories: a saved directory's manifest mutated (types, missing and extra
fields, huge numbers, wrong, reserved and escaping file names, nesting, bytes cut or inserted) and
the files it names damaged or replaced (FIFOs, /dev/zero, directories, other files), then read by
Index.load, ShardedIndex.load and `tarnel info`: each loads correctly or raises ValueError or
OSError naming the directory's file, never another exception and never a hang.

A few hundred examples per target run with the tests (derandomised, a few seconds);
TARNEL_FUZZ_EXAMPLES=N runs N random ones per target instead (fuzz/README.md)."""
import contextlib
import io
import json
import os
import shutil
import signal
import tempfile

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import tarnel  # noqa: E402
from tarnel import cli  # noqa: E402
from tarnel._files import describe  # noqa: E402
from conftest import Hung  # noqa: E402

DIM = 64
LONG = int(os.environ.get("TARNEL_FUZZ_EXAMPLES", "0"))


def _settings(examples):
    return settings(max_examples=LONG or examples, derandomize=not LONG, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck))


# --- what a mutation puts in --------------------------------------------------------------------

NAMES = ["", ".", "..", "../x", "/etc/passwd", "a/b", "manifest.json", ".tarnel.lock", ".tarnel.pending",
         ".tarnel.tmp", "x\x00y", "\udc80", "\ud800", "a" * 300, "missing.tnnq", "codes-0.tnnq", "shard-00000-0.tnr"]
ATOMS = st.one_of(
    st.none(), st.booleans(),
    st.sampled_from([0, 1, -1, 2, 3, 5, 7, 63, 64, 400, 2**31, 2**32, 2**63, 2**64, 10**30, -10**30]),
    st.integers(), st.floats(allow_nan=False, allow_infinity=False),
    st.sampled_from(["tarnel.Index", "tarnel.ShardedIndex", "sign", "rotate", "auto", "none", "Rank", "Index"]),
    st.sampled_from(NAMES), st.text(max_size=12))
VALUES = st.recursive(ATOMS, lambda kids: st.lists(kids, max_size=4) | st.dictionaries(st.text(max_size=8), kids,
                                                                                       max_size=4), max_leaves=8)


def _paths(tree, here=()):
    """Every place in the JSON tree, the root included."""
    yield here
    if isinstance(tree, dict):
        for key, value in tree.items():
            yield from _paths(value, here + (key,))
    elif isinstance(tree, list):
        for i, value in enumerate(tree):
            yield from _paths(value, here + (i,))


def _at(tree, path):
    for key in path:
        tree = tree[key]
    return tree


def _mutate_tree(data, tree, names):
    """One change to the manifest's JSON tree (in place; returns the new root)."""
    path = data.draw(st.sampled_from(list(_paths(tree))), label="path")
    op = data.draw(st.sampled_from(["set", "set", "name", "delete", "add", "nest"]), label="op")
    if op in ("set", "name", "nest"):
        if op == "set":
            value = data.draw(VALUES, label="value")
        elif op == "name":
            value = data.draw(st.sampled_from(names + NAMES), label="name")
        else:
            value = _at(tree, path)
            for _ in range(data.draw(st.integers(1, 5), label="depth")):
                value = [value]
        if not path:
            return value
        _at(tree, path[:-1])[path[-1]] = value
    elif op == "delete" and path:
        parent = _at(tree, path[:-1])
        del parent[path[-1]]
    elif op == "add":
        target = _at(tree, path)
        value = data.draw(VALUES, label="value")
        if isinstance(target, dict):
            target[data.draw(st.text(max_size=8) | st.sampled_from(["previous", "files", "n", "rotation"]),
                             label="key")] = value
        elif isinstance(target, list):
            target.append(value)
    return tree


def _mutate_bytes(data, raw: bytes) -> bytes:
    op = data.draw(st.sampled_from(["cut", "insert", "flip", "deep"]), label="bytes op")
    at = data.draw(st.integers(0, len(raw)), label="at")
    if op == "cut":
        return raw[:at]
    if op == "insert":
        return raw[:at] + data.draw(st.binary(max_size=8) | st.sampled_from([b"[", b"{", b"NaN", b"1e999", b"\xff"]),
                                    label="inserted") + raw[at:]
    if op == "flip":
        return raw[:at] + bytes([data.draw(st.integers(0, 255), label="byte")]) + raw[at + 1:]
    depth = data.draw(st.sampled_from([10, 1000, 100_000]), label="nesting")
    return raw.replace(b'"n": ', b'"n": ' + b"[" * depth + b"0" + b"]" * depth, 1)


def _damage_file(data, d, names):
    """Replaces one of the files the manifest names."""
    name = data.draw(st.sampled_from(names), label="file")
    path = os.path.join(d, name)
    how = data.draw(st.sampled_from(["fifo", "zero", "dir", "empty", "cut", "other", "gone"]), label="damage")
    content = b""
    if how in ("cut", "other") and os.path.isfile(path):
        with open(path, "rb") as f:
            content = f.read()
    other = os.path.join(d, data.draw(st.sampled_from(names), label="other"))
    if how == "other" and os.path.isfile(other):
        with open(other, "rb") as f:
            content = f.read()
    shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    if how == "fifo":
        os.mkfifo(path)
    elif how == "zero":
        os.symlink("/dev/zero", path)
    elif how == "dir":
        os.mkdir(path)
    elif how in ("empty", "cut", "other"):
        cut = data.draw(st.integers(0, len(content)), label="cut") if how == "cut" else len(content)
        with open(path, "wb") as f:
            f.write(content[:cut])


def _mutated_copy(data, pristine, names_of):
    """A copy of the directory `pristine` with its manifest or a file it names changed."""
    d = tempfile.mkdtemp(dir=os.path.dirname(pristine))
    shutil.rmtree(d)
    shutil.copytree(pristine, d, symlinks=True)
    manifest = os.path.join(d, "manifest.json")
    with open(manifest, "rb") as f:
        raw = f.read()
    names = names_of(json.loads(raw))
    what = data.draw(st.sampled_from(["tree", "tree", "tree", "bytes", "file"]), label="what")
    if what == "file":
        _damage_file(data, d, names)
        return d
    if what == "bytes":
        raw = _mutate_bytes(data, raw)
    else:
        tree = json.loads(raw)
        for _ in range(data.draw(st.integers(1, 3), label="changes")):
            tree = _mutate_tree(data, tree, names)
        raw = json.dumps(tree).encode("utf-8", "surrogatepass")
    with open(manifest, "wb") as f:
        f.write(raw)
    return d


# --- the checks ---------------------------------------------------------------------------------


@contextlib.contextmanager
def _bounded(seconds=20):
    """Raises Hung in a call that blocks."""
    def alarm(signum, frame):
        raise Hung()

    previous = signal.signal(signal.SIGALRM, alarm)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def _loads_or_refuses(d, load):
    """load(), or the ValueError / OSError it raises naming a file in `d`."""
    try:
        return load()
    except (ValueError, OSError) as e:
        names = [str(e), str(getattr(e, "filename", "") or "")]
        assert any(d in text for text in names), repr(e)
        return None


def _info(d):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = cli.main(["info", d])
    text = err.getvalue()
    assert status == 0 or (status == 1 and text.startswith("tarnel: error: ") and text.count("\n") == 1
                           and d in text), (status, text)
    _loads_or_refuses(d, lambda: describe(d))


@pytest.fixture(scope="module")
def index_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("fuzz-index") / "pristine"
    index = tarnel.Index(DIM, bits=4, shortlist="sign", m=40, preprocess="rotate", seed=2)
    index.add(np.random.default_rng(0).standard_normal((60, DIM)).astype(np.float32))
    index.save(d)
    return str(d)


def _index_files(m):
    return sorted(m["files"].values())


@_settings(300)
@given(data=st.data())
def test_mutated_index_directories_load_or_are_refused_naming_the_file(index_dir, data):
    d = _mutated_copy(data, index_dir, _index_files)
    try:
        with _bounded():
            index = _loads_or_refuses(d, lambda: tarnel.Index.load(d))
            if index is not None:
                index.search(np.ones((2, DIM), np.float32), 3)
            _info(d)
    finally:
        shutil.rmtree(d)


# --- sharded directories ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def sharded_dirs(tmp_path_factory):
    distributed = pytest.importorskip("distributed")
    da = pytest.importorskip("dask.array")
    from tarnel.dask import ShardedIndex

    x = np.random.default_rng(1).standard_normal((90, DIM)).astype(np.float32)
    root = tmp_path_factory.mktemp("fuzz-sharded")
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=2, dashboard_address=":0") as client:
        dirs = {}
        for kind in ("Rank", "Index"):
            proto = tarnel.Rank(DIM) if kind == "Rank" else tarnel.Index(DIM, bits=3, shortlist="sign", m=20)
            sharded = ShardedIndex.build(client, da.from_array(x, chunks=((40, 0, 50), DIM)), proto)
            sharded.save(root / kind)
            dirs[kind] = str(root / kind)
        yield client, dirs


def _sharded_files(m):
    return sorted([m["prototype"]] + [s["file"] for s in m["shards"]])


@_settings(80)
@given(data=st.data())
def test_mutated_sharded_directories_load_or_are_refused_naming_the_file(sharded_dirs, data):
    from tarnel.dask import ShardedIndex

    client, dirs = sharded_dirs
    d = _mutated_copy(data, dirs[data.draw(st.sampled_from(sorted(dirs)), label="kind")], _sharded_files)
    try:
        with _bounded():
            sharded = _loads_or_refuses(d, lambda: ShardedIndex.load(client, d))
            if sharded is not None:
                sharded.release()
            _info(d)
    finally:
        shutil.rmtree(d)
