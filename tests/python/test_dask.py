"""tarnel.dask: a sharded index answers exactly as one index holding every row (ties across shard
boundaries, empty shards, k past a shard and past the whole), from arrays and .npy files, through a
save and load, and through a worker lost in the middle of a search; a shard file that cannot be
loaded is named in the error."""
import copy
import json
import logging
import os
import subprocess
import sys

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import tarnel  # noqa: E402
from tarnel._files import describe  # noqa: E402
from tarnel.dask import ShardedIndex, ShardLoadError  # noqa: E402

DIM = 128
# Rows per shard: an empty shard, shards smaller than the largest k, duplicates of the first
# shard's leading rows placed in the last one.
CHUNKS = (400, 0, 600, 137, 263)
N = sum(CHUNKS)


@pytest.fixture(scope="module")
def client():
    # The failures some tests cause on purpose would fill the log: only critical records are kept.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  worker_dashboard_address=None, silence_logs=logging.CRITICAL) as cluster, \
            distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    x = rng.standard_normal((N, DIM)).astype(np.float32)
    x[-120:] = x[:120]  # every duplicate pair straddles shard boundaries and ties exactly
    q = np.concatenate([x[:6], x[300:303] + 0.5 * rng.standard_normal((3, DIM)).astype(np.float32),
                        rng.standard_normal((4, DIM)).astype(np.float32)])
    return x, q


def _single(prototype, x):
    index = copy.deepcopy(prototype)
    index.add(x)
    return index


def _assert_same(got, want):
    if isinstance(want, tuple):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert g.shape == w.shape and g.dtype == w.dtype
            np.testing.assert_array_equal(g, w)
    else:  # a shortlist: the same ids, as int64
        assert got.shape == want.shape and got.dtype == np.int64
        np.testing.assert_array_equal(got, want)


KINDS = {
    "Rank": lambda: tarnel.Rank(DIM),
    "RankQuant-4": lambda: tarnel.RankQuant(DIM, 4),
    "RankQuant-1": lambda: tarnel.RankQuant(DIM, 1),
    "NormalRankQuant": lambda: tarnel.NormalRankQuant(DIM, 3),
    "Bitmap": lambda: tarnel.Bitmap(DIM, 16),
    "SignBitmap": lambda: tarnel.SignBitmap(DIM),
    "Index": lambda: tarnel.Index(DIM, bits=4, shortlist="sign", m=40),
    "Index-rotate": lambda: tarnel.Index(DIM, bits=4, shortlist="sign", m=40, preprocess="rotate", seed=3),
    "Index-flat": lambda: tarnel.Index(DIM, bits=5, shortlist=None),
}
# (method, extra keyword arguments) per kind, each run for every k in KS.
CALLS = {
    "Rank": [("search", {}), ("search_asymmetric", {})],
    "RankQuant-4": [("search", {}), ("search_asymmetric", {})],
    "RankQuant-1": [("search", {}), ("search_asymmetric", {})],
    "NormalRankQuant": [("search", {}), ("search_asymmetric", {})],
    "Bitmap": [("search", {}), ("top_m_candidates_batched", {})],
    "SignBitmap": [("top_m_candidates_batched", {})],
    # m below k, within one shard, and past the largest shard
    "Index": [("search", {}), ("search", {"m": 5}), ("search", {"m": 700})],
    "Index-rotate": [("search", {}), ("search", {"m": 300})],
    "Index-flat": [("search", {})],
}
KS = [0, 1, 10, 150, 500, N + 50]


@pytest.fixture(scope="module")
def built(client, data):
    """Each kind sharded from a dask array (float64: any float dtype is converted as one index
    converts it) and built whole, once for the module."""
    x, _ = data
    chunked = da.from_array(x.astype(np.float64), chunks=(CHUNKS, DIM))
    out = {}
    for name, make in KINDS.items():
        out[name] = (ShardedIndex.build(client, chunked, make()), _single(make(), x.astype(np.float64)))
    return out


@pytest.mark.parametrize("name", list(KINDS))
def test_every_search_equals_one_index(built, data, name):
    sharded, single = built[name]
    _, q = data
    assert (len(sharded), sharded.n_shards, sharded.dim) == (N, len(CHUNKS), DIM)
    np.testing.assert_array_equal(sharded.counts, CHUNKS)
    np.testing.assert_array_equal(sharded.offsets, np.cumsum((0,) + CHUNKS[:-1]))
    for method, kw in CALLS[name]:
        for k in KS:
            _assert_same(getattr(sharded, method)(q, k, **kw), getattr(single, method)(q, k, **kw))
    # no queries, and one query through the one-query forms
    method, kw = CALLS[name][0]
    _assert_same(getattr(sharded, method)(q[:0], 10, **kw), getattr(single, method)(q[:0], 10, **kw))
    if hasattr(single, "top_m_candidates"):
        _assert_same(sharded.top_m_candidates(q[0], 25), single.top_m_candidates(q[0], 25).astype(np.int64))
    if name.startswith("Index"):
        _assert_same(sharded.search(q[0], 10), single.search(q[0], 10))


def test_ties_across_shards_go_to_the_lower_global_id(built, data):
    """The fixture's duplicate pairs are rows i and N - 120 + i; their scores tie exactly."""
    sharded, _ = built["RankQuant-4"]
    _, q = data
    scores, ids = sharded.search_asymmetric(q[:6], 2)
    np.testing.assert_array_equal(ids, np.stack([np.arange(6), N - 120 + np.arange(6)], axis=1))
    np.testing.assert_array_equal(scores[:, 0], scores[:, 1])


def test_bad_arguments_fail_as_one_index_fails(built, data):
    sharded, single = built["RankQuant-4"]
    _, q = data
    for call in (lambda i: i.search_asymmetric(q[:, :64], 5), lambda i: i.search_asymmetric(q[0], 5),
                 lambda i: i.search_asymmetric(q.astype(np.int32), 5), lambda i: i.search_asymmetric(q, -1)):
        with pytest.raises(Exception) as want:
            call(single)
        with pytest.raises(type(want.value), match=None) as got:
            call(sharded)
        assert str(got.value) == str(want.value)
    with pytest.raises(AttributeError, match="has no top_m_candidates_batched"):
        sharded.top_m_candidates_batched(q, 5)


def test_build_refuses_what_one_index_would(client, data):
    x, _ = data
    with pytest.raises(ValueError, match="vectors have 128 columns, the index has dim 64"):
        ShardedIndex.build(client, da.from_array(x, chunks=(500, DIM)), tarnel.Rank(64))
    with pytest.raises(TypeError, match="floating-point"):
        ShardedIndex.build(client, da.from_array(x.astype(np.int32), chunks=(500, DIM)), "Rank")
    full = tarnel.Rank(DIM)
    full.add(x[:3])
    with pytest.raises(ValueError, match="must be empty"):
        ShardedIndex.build(client, da.from_array(x, chunks=(500, DIM)), full)


def test_npy_files_and_kind_names(client, data, tmp_path):
    """One shard per file, any float dtype, the prototype made from a kind name and the data's
    dim; an unfitted rotation is fitted on the leading rows of all files, as one add fits it."""
    x, q = data
    paths = []
    for i, (lo, hi) in enumerate([(0, 700), (700, 700), (700, N)]):
        paths.append(tmp_path / f"part{i}.npy")
        np.save(paths[-1], x[lo:hi].astype(np.float16 if i == 2 else np.float64))
    xs = np.concatenate([np.load(p).astype(np.float32) for p in paths])
    sharded = ShardedIndex.build(client, paths, "NormalRankQuant", bits=4)
    assert repr(sharded) == f"ShardedIndex(NormalRankQuant(dim={DIM}, bits=4), n={N}, n_shards=3)"
    _assert_same(sharded.search_asymmetric(q, 30), _single(tarnel.NormalRankQuant(DIM, 4), xs).search_asymmetric(q, 30))
    rotated = ShardedIndex.build(client, paths, "Index", bits=3, shortlist="sign", m=60, preprocess="rotate")
    want = _single(tarnel.Index(DIM, 3, shortlist="sign", m=60, preprocess="rotate"), xs).search(q, 30)
    _assert_same(rotated.search(q, 30), want)


@pytest.mark.parametrize("name", ["RankQuant-4", "SignBitmap", "Index-rotate"])
def test_save_and_load(client, built, data, tmp_path, name):
    sharded, single = built[name]
    _, q = data
    method = CALLS[name][-1][0]
    sharded.save(tmp_path / "s")
    manifest = json.loads((tmp_path / "s" / "manifest.json").read_text())
    assert manifest["kind"] == name.split("-")[0] and manifest["n"] == N and manifest["version"] == 1
    assert [(s["offset"], s["count"]) for s in manifest["shards"]] == list(zip(sharded.offsets, sharded.counts))
    info = describe(tmp_path / "s")  # what `tarnel info` prints
    assert info["kind"] == f"ShardedIndex of {manifest['kind']}" and info["shards"] == len(sharded.offsets)
    first = set(os.listdir(tmp_path / "s"))
    sharded.save(tmp_path / "s")  # a second save replaces the first one's files
    second = set(os.listdir(tmp_path / "s"))
    assert len(second) == len(first) and not (first & second) - {"manifest.json"}
    loaded = ShardedIndex.load(client, tmp_path / "s")
    assert repr(loaded) == repr(sharded)
    for k in (10, 500):
        _assert_same(getattr(loaded, method)(q, k), getattr(single, method)(q, k))
    with pytest.warns(DeprecationWarning, match="use ShardedIndex.save"):
        sharded.persist(tmp_path / "old-name")
    assert repr(ShardedIndex.load(client, tmp_path / "old-name")) == repr(sharded)


@pytest.mark.parametrize("kind", ["SignBitmap", "Index"])
def test_sign_shortlists_cut_inside_ties_as_one_index(client, kind):
    """Rows of only 24 sign patterns: Hamming distances tie in large groups spread over every
    shard, so each shortlist (and the rerank behind it) is cut inside a tie group."""
    rng = np.random.default_rng(3)
    patterns = np.where(rng.random((24, DIM)) < 0.5, -1.0, 1.0)
    x = (patterns[rng.integers(0, 24, N)] * rng.uniform(0.5, 2.0, (N, DIM))).astype(np.float32)
    q = rng.standard_normal((9, DIM)).astype(np.float32)
    make = {"SignBitmap": lambda: tarnel.SignBitmap(DIM),
            "Index": lambda: tarnel.Index(DIM, bits=3, shortlist="sign", m=90)}[kind]
    sharded = ShardedIndex.build(client, da.from_array(x, chunks=(CHUNKS, DIM)), make())
    single = _single(make(), x)
    for k in (1, 37, 90, 400):
        if kind == "SignBitmap":
            _assert_same(sharded.top_m_candidates_batched(q, k), single.top_m_candidates_batched(q, k).astype(np.int64))
        else:
            _assert_same(sharded.search(q, k), single.search(q, k))
            _assert_same(sharded.search(q, 10, m=k), single.search(q, 10, m=k))


@pytest.mark.parametrize("damage", ["garbage", "truncated", "missing", "other rows", "other dim"])
def test_a_shard_that_cannot_be_loaded_is_named(client, built, data, tmp_path, damage):
    sharded, _ = built["Rank"]
    sharded.save(tmp_path / "s")
    shard = json.loads((tmp_path / "s" / "manifest.json").read_text())["shards"][2]["file"]
    path = tmp_path / "s" / shard
    problem = "cannot load "
    if damage == "garbage":
        path.write_bytes(b"not an index file" * 10)
    elif damage == "truncated":
        path.write_bytes(path.read_bytes()[:-7])
    elif damage == "missing":
        path.unlink()
    else:  # a sound index file, but not the one the manifest records
        other = tarnel.Rank(DIM) if damage == "other rows" else tarnel.Rank(DIM // 2)
        other.add(np.ascontiguousarray(data[0][:5] if damage == "other rows" else data[0][:CHUNKS[2], :DIM // 2]))
        other.write(str(path))
        problem = ""
    with pytest.raises(ShardLoadError, match=f"shard 2: {problem}{path}") as e:
        ShardedIndex.load(client, tmp_path / "s")
    assert (e.value.path, e.value.shard) == (str(path), 2)


class _DieAtFirstSearch(distributed.WorkerPlugin):
    """Ends its worker's process when the worker starts a shard search, once per sentinel file:
    whichever worker gets there first dies, the other one and the nanny's replacement go on."""

    def __init__(self, sentinel):
        self.sentinel = sentinel

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith("tarnel-search"):
            try:
                open(self.sentinel, "x").close()
            except FileExistsError:
                return
            os._exit(1)


@pytest.mark.parametrize("source", ["array", "files"])
def test_a_worker_lost_during_a_search_changes_nothing(client, data, tmp_path, source):
    """Shards built from array blocks are rebuilt from them, loaded shards are loaded again."""
    x, q = data
    two_stage = tarnel.Index(DIM, bits=4, shortlist="sign", m=40)
    sharded = ShardedIndex.build(client, da.from_array(x, chunks=(CHUNKS, DIM)), two_stage)
    if source == "files":
        sharded.save(tmp_path / "s")
        sharded = ShardedIndex.load(client, tmp_path / "s")
    want = _single(two_stage, x).search(q, 20)
    sentinel = tmp_path / "died"
    client.register_plugin(_DieAtFirstSearch(str(sentinel)), name="die-at-first-search")
    try:
        got = sharded.search(q, 20)
    finally:
        client.unregister_worker_plugin("die-at-first-search")
        client.wait_for_workers(2, timeout=60)
    assert sentinel.exists()  # a worker did die
    _assert_same(got, want)


def test_a_lost_shard_whose_file_is_gone_fails_the_search_naming_it(client, data, tmp_path):
    x, q = data
    sharded = ShardedIndex.build(client, da.from_array(x, chunks=(CHUNKS, DIM)), tarnel.Rank(DIM))
    sharded.save(tmp_path / "s")
    loaded = ShardedIndex.load(client, tmp_path / "s")
    for s in json.loads((tmp_path / "s" / "manifest.json").read_text())["shards"]:
        (tmp_path / "s" / s["file"]).unlink()
    client.restart_workers(list(client.scheduler_info()["workers"]))  # every shard is lost
    with pytest.raises(ShardLoadError, match=f"cannot load {tmp_path / 's'}/shard-"):
        loaded.search(q, 5)


def test_import_tarnel_does_not_import_dask():
    code = "import sys, tarnel; print(sorted(m for m in ('dask', 'distributed') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"
