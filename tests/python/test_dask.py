"""tarnel.dask: a sharded index answers exactly as one index holding every row (ties across shard
boundaries, empty shards, k past a shard and past the whole), from arrays and .npy files, through a
save and load, and through a worker lost in the middle of a search; sharded tarnel.Index keeps
the caller's ids, filters and removals as one Index does; a shard file that cannot be
loaded is named in the error; saves into one directory take turns, remove only what saves
recorded (and a failed one what it wrote), keep the manifest's mode; hostile manifests are refused
naming the field."""
import copy
import errno
import fcntl
import json
import logging
import os
import stat
import subprocess
import sys
import threading

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import tarnel  # noqa: E402
import tarnel.dask  # noqa: E402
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
    with pytest.raises(TypeError, match="filter is a parameter of tarnel.Index searches, not of RankQuant"):
        sharded.search(q, 5, filter=[1, 2])
    with pytest.raises(AttributeError, match="a sharded RankQuant has no remove"):
        sharded.remove([1])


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
    machinery = {"manifest.json", ".tarnel.lock"}
    first = set(os.listdir(tmp_path / "s")) - machinery
    sharded.save(tmp_path / "s")  # a second save keeps the first one's files, until the next save
    second = set(os.listdir(tmp_path / "s")) - machinery - first
    assert len(second) == len(first) and first <= set(os.listdir(tmp_path / "s"))
    sharded.save(tmp_path / "s")  # a third save removes them
    third = set(os.listdir(tmp_path / "s")) - machinery - second
    assert len(third) == len(first) and not third & first
    assert set(os.listdir(tmp_path / "s")) == machinery | second | third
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


@pytest.mark.parametrize("source, removed", [("array", False), ("files", False), ("array", True)])
def test_a_worker_lost_during_a_search_changes_nothing(client, data, tmp_path, source, removed):
    """Shards built from array blocks are rebuilt from them (and the removals made since),
    loaded shards are loaded again."""
    x, q = data
    two_stage = tarnel.Index(DIM, bits=4, shortlist="sign", m=40)
    sharded = ShardedIndex.build(client, da.from_array(x, chunks=(CHUNKS, DIM)), two_stage)
    single = _single(two_stage, x)
    if removed:  # every shard compacts; a removal made outside the task graph would be lost with its worker
        assert sharded.remove(np.arange(0, N, 3)) == single.remove(np.arange(0, N, 3))
    if source == "files":
        sharded.save(tmp_path / "s")
        sharded = ShardedIndex.load(client, tmp_path / "s")
    want = single.search(q, 20)
    sentinel = tmp_path / "died"
    client.register_plugin(_DieAtFirstSearch(str(sentinel)), name="die-at-first-search")
    try:
        got = sharded.search(q, 20)
    finally:
        client.unregister_worker_plugin("die-at-first-search")
        client.wait_for_workers(2, timeout=60)
    assert sentinel.exists()  # a worker did die
    _assert_same(got, want)


# --- sharded tarnel.Index: the caller's ids, filters, removals ------------------------------------

STORES = {
    "sign": lambda: tarnel.Index(DIM, bits=4, shortlist="sign", m=40),
    "flat": lambda: tarnel.Index(DIM, bits=5),
}


@pytest.fixture(scope="module")
def ids():
    """Distinct ids of both signs in a shuffled order (ties between rows then fall to the order of
    the adds, not of the ids), one past 2**62."""
    rng = np.random.default_rng(11)
    out = (rng.permutation(N) * 7919 + 13) * np.where(rng.random(N) < 0.5, -1, 1)
    out[5] = 2**62 + 1
    return out.astype(np.int64)


def _filters(ids, nq):
    """One shared allow-list (a set, with ids no row has), and one list per query: empty, one id,
    within and past the shortlist of 40, every id, repeats and unknown ids."""
    shared = set(ids[::3].tolist()) | {2**40, 7}
    per_query = [ids[:0], ids[120:121], ids[::29], ids[900:1300], ids, np.concatenate([ids[:30], ids[:30], [99]])]
    return [shared, [per_query[i % len(per_query)] for i in range(nq)]]


def _same_searches(sharded, single, q, ids, ks=(10, 150, N + 50)):
    for filter in (None, *_filters(ids, len(q))):
        for k in ks:
            for m in (None, 5) if single.has_first_stage else (None,):
                _assert_same(sharded.search(q, k, m, filter=filter), single.search(q, k, m, filter=filter))
    _assert_same(sharded.search(q[:0], 10, filter=ids[:3]), single.search(q[:0], 10, filter=ids[:3]))


@pytest.mark.parametrize("name", list(STORES))
def test_ids_filters_and_removals_answer_as_one_index(client, data, ids, name):
    """Removals go only to the shards holding the ids: shard 0 stays below its compaction
    threshold, shard 3 passes it; the other shards keep their futures."""
    x, q = data
    sharded = ShardedIndex.build(client, da.from_array(x, chunks=(CHUNKS, DIM)), STORES[name](), ids=ids)
    single = STORES[name]()
    single.add(x, ids=ids)
    _same_searches(sharded, single, q, ids)
    grid = ids[np.arange(len(q) * 50).reshape(len(q), 50) * 2]  # a 2-D array: a row of ids per query
    _assert_same(sharded.search(q, 10, filter=grid), single.search(q, 10, filter=grid))
    with pytest.raises(ValueError) as want:
        single.search(q, 5, filter=[ids[:3]] * 2)
    with pytest.raises(ValueError, match=None) as got:
        sharded.search(q, 5, filter=[ids[:3]] * 2)
    assert str(got.value) == str(want.value)

    gone = np.concatenate([ids[:60], ids[1000:1100], ids[:2], [2**40]])  # repeats, an unknown id
    keys = [f.key for f in sharded.shards]
    assert sharded.remove(gone) == single.remove(gone) == 160
    np.testing.assert_array_equal(sharded.counts, [340, 0, 600, 37, 263])
    assert len(sharded) == len(single) == N - 160
    assert [f.key == k for f, k in zip(sharded.shards, keys)] == [False, True, True, False, True]
    _same_searches(sharded, single, q, ids)
    assert sharded.remove(gone) == 0
    sharded.compact()
    single.compact()
    _same_searches(sharded, single, q, ids, ks=(10,))
    assert sharded.remove(ids) == N - 160 and len(sharded) == 0
    assert [a.shape for a in sharded.search(q, 10)] == [(len(q), 0)] * 2


def test_a_sharded_index_with_removals_saves_and_loads(client, data, ids, tmp_path):
    """The manifest counts live rows (each shard directory records rows held and live); the
    loaded shards answer, and remove, as before."""
    x, q = data
    sharded = ShardedIndex.build(client, da.from_array(x, chunks=(CHUNKS, DIM)), STORES["sign"](), ids=ids)
    single = STORES["sign"]()
    single.add(x, ids=ids)
    gone = ids[::7]  # a seventh of every shard: none compacts
    assert sharded.remove(gone) == single.remove(gone)
    sharded.save(tmp_path / "s")
    manifest = json.loads((tmp_path / "s" / "manifest.json").read_text())
    assert manifest["n"] == len(single) and [s["count"] for s in manifest["shards"]] == sharded.counts.tolist()
    shard = json.loads((tmp_path / "s" / manifest["shards"][0]["file"] / "manifest.json").read_text())
    assert (shard["n"], shard["n_live"]) == (CHUNKS[0], sharded.counts[0])
    assert describe(tmp_path / "s")["n"] == len(single)
    loaded = ShardedIndex.load(client, tmp_path / "s")
    _assert_same(loaded.search(q, 30, filter=ids[:700]), single.search(q, 30, filter=ids[:700]))
    assert loaded.remove(ids[1:8]) == single.remove(ids[1:8]) == 6
    _assert_same(loaded.search(q, 30), single.search(q, 30))


def test_build_refuses_ids_one_index_would(client, data, ids):
    x, _ = data
    chunked = da.from_array(x, chunks=(CHUNKS, DIM))
    twice = ids.copy()
    twice[1300] = twice[2]  # in different shards
    for bad, error in [(twice, ValueError), (ids[:-1], ValueError), (np.where(ids == ids[9], -1, ids), ValueError),
                       (ids.astype(np.float64), TypeError)]:
        with pytest.raises(error) as want:
            tarnel.Index(DIM).add(x, ids=bad)
        with pytest.raises(error, match=None) as got:
            ShardedIndex.build(client, chunked, tarnel.Index(DIM), ids=bad)
        assert str(got.value) == str(want.value)
    with pytest.raises(TypeError, match="ids are for shards of tarnel.Index; a sharded Rank numbers its rows"):
        ShardedIndex.build(client, chunked, tarnel.Rank(DIM), ids=ids)


def test_a_lost_shard_whose_file_is_gone_fails_the_search_naming_it(client, data, tmp_path):
    x, q = data
    sharded = ShardedIndex.build(client, da.from_array(x, chunks=(CHUNKS, DIM)), tarnel.Rank(DIM))
    sharded.save(tmp_path / "s")
    loaded = ShardedIndex.load(client, tmp_path / "s")
    for s in json.loads((tmp_path / "s" / "manifest.json").read_text())["shards"]:
        (tmp_path / "s" / s["file"]).unlink()
    # Every shard is lost. A restarted worker sometimes takes longer than the restart's own wait to
    # come back on a loaded machine (sanitizers, two cores); one is enough for the search.
    client.restart_workers(list(client.scheduler_info()["workers"]), raise_for_error=False)
    client.wait_for_workers(1, timeout=120)
    with pytest.raises(ShardLoadError, match=f"cannot load {tmp_path / 's'}/shard-"):
        loaded.search(q, 5)


def test_import_tarnel_does_not_import_dask():
    code = "import sys, tarnel; print(sorted(m for m in ('dask', 'distributed') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


# --- sharded directories -----------------------------------------------------------------------


def _ours(d):
    """The current save's files, the previous save's, the manifest and the lock."""
    m = json.loads((d / "manifest.json").read_text())
    previous = m["previous"]
    return {m["prototype"], *(s["file"] for s in m["shards"]), *previous["files"], *previous["dirs"],
            "manifest.json", ".tarnel.lock"}


def _contents(d):
    return {p.name: (p.read_bytes() if p.is_file() else sorted(os.listdir(p))) for p in d.iterdir()}


def test_sharded_saves_remove_only_what_saves_recorded_and_a_failed_one_its_own(built, tmp_path, monkeypatch):
    """Shards of tarnel.Index are directories: removed whole when a manifest recorded them, and a
    user's directory of a similar name never is."""
    sharded, _ = built["Index"]
    d = tmp_path / "s"
    d.mkdir()
    user = {"shard-notes.txt": b"the user's", "prototype-0.tnr": b"the user's", "manifest.json.bak": b"the user's"}
    for name, data in user.items():
        (d / name).write_bytes(data)
    (d / "shard-00000-mine").mkdir()
    (d / "shard-00000-mine" / "inside").write_bytes(b"the user's")
    for _ in range(3):
        sharded.save(d)
    assert {name: (d / name).read_bytes() for name in user} == user
    assert (d / "shard-00000-mine" / "inside").read_bytes() == b"the user's"
    assert set(os.listdir(d)) == _ours(d) | set(user) | {"shard-00000-mine"}
    before = _contents(d)

    def full(*args, **kwargs):  # the disk fills as the manifest is written, after every shard
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), str(d / "manifest.json"))

    monkeypatch.setattr(tarnel.dask, "write_atomic", full)
    with pytest.raises(OSError, match="No space left"):
        sharded.save(d)
    assert _contents(d) == before


def test_sharded_saves_take_turns_and_keep_the_manifest_mode(client, built, tmp_path):
    d = tmp_path / "s"
    savers = [built["Rank"][0], built["RankQuant-4"][0]]
    savers[0].save(d)
    os.chmod(d / "manifest.json", 0o600)
    errors = []

    def run(sharded):
        try:
            for _ in range(3):
                sharded.save(d)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(s,)) for s in savers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    loaded = ShardedIndex.load(client, d)
    assert loaded.kind in ("Rank", "RankQuant") and len(loaded) == N
    assert set(os.listdir(d)) == _ours(d)
    m = json.loads((d / "manifest.json").read_text())
    for name in ["manifest.json", m["prototype"], *(s["file"] for s in m["shards"])]:
        assert stat.S_IMODE(os.stat(d / name).st_mode) == 0o600, name


def test_a_sharded_save_that_cannot_get_the_lock_in_time_changes_nothing(built, tmp_path):
    sharded, _ = built["Rank"]
    d = tmp_path / "s"
    sharded.save(d)
    before = _contents(d)
    with open(d / ".tarnel.lock") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(TimeoutError):
            sharded.save(d, timeout=0.2)
    assert _contents(d) == before


def _edit(change):
    def edit(m):
        change(m)
        return m
    return edit


HOSTILE = {
    "shards not a list": (_edit(lambda m: m.update(shards={})), "field 'shards': expected a list"),
    "count a bool": (_edit(lambda m: m["shards"][0].update(count=True)), "field 'shards[0].count'"),
    "count a string": (_edit(lambda m: m["shards"][1].update(count="0")), "field 'shards[1].count'"),
    "offsets off": (_edit(lambda m: m["shards"][2].update(offset=m["shards"][2]["offset"] + 1)),
                    "field 'shards[2].offset'"),
    "n off": (_edit(lambda m: m.update(n=m["n"] + 1)), "field 'n'"),
    "no count": (_edit(lambda m: m["shards"][0].pop("count")), "field 'shards[0].count': expected a value"),
    "shard outside": (_edit(lambda m: m["shards"][0].update(file="../x.tnr")), "field 'shards[0].file'"),
    "prototype a shard": (_edit(lambda m: m.update(prototype=m["shards"][0]["file"])), "field 'shards'"),
    "unknown kind": (_edit(lambda m: m.update(kind="Faiss")), "field 'kind'"),
    "other parameters": (_edit(lambda m: m["params"].update(n_top=3)), "field 'params.n_top'"),
    "a parameter nested": (_edit(lambda m: m["params"].update(dim=[[m["params"]["dim"]]])), "field 'params.dim'"),
    "previous outside": (_edit(lambda m: m.update(previous={"dirs": ["/tmp"]})), "field 'previous.dirs[0]'"),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_sharded_manifests_are_refused_naming_the_field(client, built, tmp_path, case):
    change, message = HOSTILE[case]
    d = tmp_path / "s"
    built["Rank"][0].save(d)
    m = change(json.loads((d / "manifest.json").read_text()))
    (d / "manifest.json").write_text(json.dumps(m))
    for read in (lambda: ShardedIndex.load(client, d), lambda: describe(d)):
        with pytest.raises(ValueError) as e:
            read()
        assert str(e.value).startswith(f"{d / 'manifest.json'}: ") and message in str(e.value), e.value


def test_a_sharded_load_outlives_two_saves_made_while_it_reads(client, built, tmp_path, monkeypatch):
    """The files of the manifest it read are removed under it: it reads the new manifest, once."""
    from tarnel._kinds import Kind

    d = tmp_path / "s"
    built["Rank"][0].save(d)
    other = built["RankQuant-4"][0]
    real, plan = Kind.load, [2]

    def load(self, path):
        if plan:
            for _ in range(plan.pop()):
                other.save(d)
        return real(self, path)

    monkeypatch.setattr(Kind, "load", load)
    loaded = ShardedIndex.load(client, d)
    assert loaded.kind == "RankQuant" and not plan


def test_partitioned_refined_shards_answer_as_one_index(client, data, ids):
    """Shards of a partitioned, refined index share the prototype's lists; one probe decision over
    the shards' summed counts and a second round of rescoring give one index's answer, filters,
    removals and probe options included."""
    x, q = data
    proto = tarnel.Index(DIM, bits=5, partitions=8, nprobe=2, refine="int8", refine_m=20)
    proto.fit(x)
    single = copy.deepcopy(proto)
    single.add(x, ids=ids)
    sharded = ShardedIndex.build(client, da.from_array(x, chunks=(CHUNKS, DIM)), proto, ids=ids)
    _same_searches(sharded, single, q, ids, ks=(10, 150))
    for kw in ({"nprobe": 1}, {"nprobe": 8}, {"recall": 0.5}, {"refine_m": 60}):
        _assert_same(sharded.search(q, 10, filter=ids[::40], **kw), single.search(q, 10, filter=ids[::40], **kw))
    gone = ids[::5]
    assert sharded.remove(gone) == single.remove(gone)
    _same_searches(sharded, single, q, ids, ks=(10,))
