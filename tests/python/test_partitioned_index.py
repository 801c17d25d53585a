"""tarnel.Index with partitions (inverted lists over the codes) and refinement rows: every list
probed answers like the exhaustive index, training happens once (fit or the first add) inside the
add's transaction, probe counts follow the calibration, and the refinement rows rescore the codes'
best rows."""
import pickle

import numpy as np
import pytest

import tarnel
from tarnel import _ext, _partition
from tarnel.evaluation import exact_search, recall_at_k

from conftest import raises

DIM = 64


def clustered(rng, n, dim=DIM, centres=24):
    """Vectors around a few directions, as embeddings cluster."""
    c = rng.standard_normal((centres, dim)).astype(np.float32)
    x = c[rng.integers(0, centres, n)] + 0.6 * rng.standard_normal((n, dim)).astype(np.float32)
    return x.astype(np.float32)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    return clustered(rng, 3000), clustered(rng, 40)


@pytest.mark.parametrize("refine", [None, "int8", "float16"])
def test_every_list_probed_answers_like_the_exhaustive_index(data, refine):
    x, q = data
    flat = tarnel.Index(DIM, refine=refine)
    flat.add(x)
    lists = tarnel.Index(DIM, partitions=16, refine=refine)
    lists.add(x)
    assert lists.partitioned and lists.nlist == 16 and not flat.partitioned
    assert int(lists.list_sizes.sum()) == len(x)
    for k in (1, 10):
        got, want = lists.search(q, k, nprobe=16), flat.search(q, k)
        np.testing.assert_array_equal(got[1], want[1])
        np.testing.assert_array_equal(got[0], want[0])


def test_few_lists_find_most_neighbours_and_more_lists_find_more(data):
    x, q = data
    index = tarnel.Index(DIM, partitions=16)
    index.add(x)
    truth = exact_search(x, q, 10, metric="cosine")[1]
    recalls = [recall_at_k(index.search(q, 10, nprobe=p)[1], truth) for p in (1, 4, 16)]
    assert recalls[0] < recalls[2] and recalls[0] <= recalls[1] <= recalls[2]
    # the calibration ladder is ascending in nprobe and ends at every list or at recall 1
    cal = index.calibration
    assert [p for p, _ in cal] == sorted(p for p, _ in cal) and (cal[-1][0] == 16 or cal[-1][1] == 1.0)
    assert index.probe_count(recall=0.0001) == cal[0][0] and index.probe_count(nprobe=99) == 16
    # a target above the best calibrated recall takes the fewest lists near that best, not every list
    best = max(r for _, r in cal)
    assert index.probe_count(recall=1.0) == next(p for p, r in cal if r >= min(1.0, best - 0.002))
    assert _partition.nprobe_for([[1, 0.5], [2, 0.8], [4, 0.899], [8, 0.9]], 8, 0.95) == 4
    assert _partition.nprobe_for([], 8, 0.5) == 8


def test_refinement_lifts_recall_past_the_codes(data):
    x, q = data
    truth = exact_search(x, q, 10, metric="cosine")[1]
    plain, refined = tarnel.Index(DIM, bits=3), tarnel.Index(DIM, bits=3, refine="float16", refine_m=60)
    plain.add(x)
    refined.add(x)
    r_plain = recall_at_k(plain.search(q, 10)[1], truth)
    r_refined = recall_at_k(refined.search(q, 10)[1], truth)
    assert r_refined > r_plain and r_refined >= 0.97
    # rescored scores are the cosines of the float16 rows
    scores, ids = refined.search(q[:3], 5)
    xn = x / np.linalg.norm(x, axis=1, keepdims=True)
    qn = q[:3] / np.linalg.norm(q[:3], axis=1, keepdims=True)
    want = np.take_along_axis(qn @ xn.astype(np.float16).astype(np.float32).T, ids, 1)
    np.testing.assert_allclose(scores, want, atol=2e-3)
    assert refined.bytes_per_vec == plain.bytes_per_vec + 2 * DIM


def test_training_happens_in_the_first_add_and_is_undone_with_it(data, monkeypatch):
    """A first add that fails after the lists were trained leaves the index untrained; one that
    commits keeps them, and later adds are filed in them."""
    x, _ = data
    index = tarnel.Index(DIM, partitions=8)
    import tarnel.index as module

    real = module.add_to_stages

    def cut(*args, **kwargs):  # every row added to the trained stages, then the add is stopped
        real(*args, **kwargs)
        raise KeyboardInterrupt

    monkeypatch.setattr(module, "add_to_stages", cut)
    with pytest.raises(KeyboardInterrupt):
        index.add(x[:500])
    monkeypatch.undo()
    assert not index.partitioned and len(index) == 0 and index.calibration == []
    with raises(ValueError, "partitions=8 needs at least 8 vectors to train on, got 5; add more at once, or "
                            "call fit() with a larger sample first"):
        index.add(x[:5])
    assert not index.partitioned and len(index) == 0
    index.add(x[:500])
    centroids = index._scorer.native.centroids
    index.add(x[500:])  # later adds are filed in the trained lists
    np.testing.assert_array_equal(index._scorer.native.centroids, centroids)
    assert int(index.list_sizes.sum()) == len(x)


def test_fit_trains_the_lists_before_any_add_and_is_deterministic(data):
    x, q = data
    a, b = tarnel.Index(DIM, partitions=8, seed=3), tarnel.Index(DIM, partitions=8, seed=3)
    a.fit(x[:1000])
    b.fit(x[:1000])
    assert a.partitioned and a.calibration == b.calibration
    np.testing.assert_array_equal(a._scorer.native.centroids, b._scorer.native.centroids)
    a.add(x)
    c = tarnel.Index(DIM, partitions=8, seed=4)
    c.fit(x[:1000])
    assert not np.array_equal(a._scorer.native.centroids, c._scorer.native.centroids)


def test_auto_leaves_small_indexes_exhaustive(data):
    x, q = data
    index = tarnel.Index(DIM, partitions="auto")
    index.add(x)
    assert not index.partitioned and index.nlist == 0


@pytest.mark.parametrize("kwargs, error, message", [
    ({"partitions": 8, "shortlist": "sign"}, ValueError,
     "shortlist and partitions do not combine: a partitioned index probes its lists instead"),
    ({"partitions": 0}, ValueError, "partitions must be in [1, 1048576], got 0"),
    ({"partitions": "many"}, TypeError, "partitions must be None, 'auto' or an integer, got 'many'"),
    ({"refine": "int4"}, ValueError, "refine must be 'int8' or 'float16' or None, got 'int4'"),
    ({"nprobe": 0}, ValueError, "nprobe must be in [1, 1048576], got 0"),
    ({"refine_m": 0}, ValueError, "refine_m must be in [1, 67108864], got 0"),
])
def test_bad_arguments_are_refused(kwargs, error, message):
    with raises(error, message):
        tarnel.Index(DIM, **kwargs)


def test_searches_refuse_bad_probe_arguments(data):
    x, q = data
    index = tarnel.Index(DIM, partitions=8)
    index.add(x[:800])
    with raises(ValueError, "recall must be a number in (0, 1], got 1.5"):
        index.search(q, 5, recall=1.5)
    with raises(ValueError, "nprobe must be in [1, 1048576], got 0"):
        index.search(q, 5, nprobe=0)


@pytest.mark.parametrize("mmap", [False, True])
def test_lists_refinement_ids_and_calibration_survive_save_load_and_pickle(tmp_path, data, mmap):
    x, q = data
    index = tarnel.Index(DIM, partitions=8, nprobe=3, refine="int8", refine_m=30)
    ids = np.arange(len(x), dtype=np.int64) * 3 + 11
    index.add(x, ids=ids)
    index.remove(ids[::7])
    want = index.search(q, 10)
    index.save(tmp_path / "i")
    for again in (tarnel.Index.load(tmp_path / "i", mmap=mmap), pickle.loads(pickle.dumps(index))):
        assert again.partitioned and again.nlist == 8 and again.nprobe == 3 and again.refine == "int8"
        assert again.refine_m == 30 and again.calibration == index.calibration
        got = again.search(q, 10)
        np.testing.assert_array_equal(got[1], want[1])
        np.testing.assert_array_equal(got[0], want[0])
    assert tarnel.Index.load(tmp_path / "i", mmap=mmap).is_mapped == mmap


def test_filters_and_removes_hold_in_the_probed_lists(data):
    x, q = data
    index = tarnel.Index(DIM, partitions=16, nprobe=1)
    index.add(x)
    allowed = np.arange(0, len(x), 97)
    scores, ids = index.search(q, 10, filter=allowed)
    # one list rarely holds ten of 31 allowed rows: the search probes on until it has found k
    assert np.isin(ids, allowed).all() and (ids >= 0).all()
    index.remove(ids[:, 0])
    _, again = index.search(q, 10, filter=allowed)
    assert not np.isin(again, ids[:, 0]).any() and (again >= 0).all()
    flat = tarnel.Index(DIM)
    flat.add(x[allowed])
    flat.remove(np.flatnonzero(np.isin(allowed, ids[:, 0])))
    index.compact()
    got = index.search(q, 10, filter=allowed, nprobe=16)
    want = flat.search(q, 10)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], allowed[want[1]])


def test_kmeans_is_exposed_for_the_sharded_index(data):
    x, _ = data
    c = _ext.kmeans(x[:600], 6, seed=1)
    assert c.shape == (6, DIM) and np.allclose(np.linalg.norm(c, axis=1), 1, atol=1e-5)
