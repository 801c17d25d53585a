"""tarnel._ext.Partitions and kmeans: every list probed is NormalRankQuant.search_asymmetric over
the same rows; filters and the rule that probes on until k allowed rows are scored; probe and
search_lists; take_rows and a truncate undone by a transaction; read and mapped files; k-means
the same for any thread count."""
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import tarnel
from tarnel import _ext
from conftest import raises

DIM, NLIST = 48, 6


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    dirs = rng.standard_normal((8, DIM))
    rows = (rng.standard_normal((900, DIM)) + 2 * dirs[np.arange(900) % 8]).astype(np.float32)
    return rows, rng.standard_normal((10, DIM)).astype(np.float32)


@pytest.fixture(scope="module")
def centroids(data):
    return _ext.kmeans(data[0], NLIST, iterations=5, seed=3)


def store(rows, centroids, bits=4):
    p = _ext.Partitions(DIM, bits, centroids)
    p.add(rows[:300])  # rows are numbered across adds
    p.add(rows[300:])
    return p


def flat(rows, bits=4):
    n = tarnel.NormalRankQuant(DIM, bits)
    n.add(rows)
    return n


def same(a, b):
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("bits", [2, 4])
@pytest.mark.parametrize("nq, k", [(1, 10), (10, 1), (10, 50), (3, 2000)])
def test_every_list_probed_is_the_flat_search(data, centroids, bits, nq, k):
    rows, queries = data
    p = store(rows, centroids, bits)
    assert repr(p) == f"Partitions(dim={DIM}, bits={bits}, nlist={NLIST}, n=900)"
    assert p.list_sizes.dtype == np.uint64 and p.list_sizes.sum() == len(p) == 900
    same(p.search(queries[:nq], k, NLIST), flat(rows, bits).search_asymmetric(queries[:nq], k))


def test_filters_and_probing_on_until_k_allowed_rows(data, centroids):
    rows, queries = data
    p, f = store(rows, centroids), flat(rows)
    ids = _ext.IdMap()
    ids.add(900)
    allowed = ids.allowed(np.arange(0, 900, 11, dtype=np.int64))
    for nprobe in (1, NLIST):
        # Whatever nprobe, each query scores lists until its row can fill: the filtered rows
        # of a flat search when k is all the allowed rows.
        same(p.search(queries, 200, nprobe, allowed), f.search_asymmetric_allowed(queries, 200, allowed))
    scores, got = p.search(queries, 20, 1, allowed)
    assert got.shape == (10, 20) and (got % 11 == 0).all() and np.isfinite(scores).all()
    # Past the first list: k rows come back, from the first lists in centroid order.
    _, lists = p.probe(queries[:1], NLIST)
    first = int(p.list_sizes[lists[0, 0]])
    same(p.search(queries[:1], first + 5, 1), p.search_lists(queries[:1], first + 5, lists[:, :2]))
    assert (p.search(queries[:1], first + 5, 1)[1] >= 0).all()


def test_probe_and_search_lists(data, centroids):
    rows, queries = data
    p = store(rows, centroids)
    scores, lists = p.probe(queries, 3)
    assert lists.dtype == np.int64 and lists.shape == scores.shape == (10, 3)
    c = p.centroids
    qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    np.testing.assert_allclose(scores, np.take_along_axis(qn @ c.T, lists, 1), rtol=1e-5)
    assert (np.diff(scores, axis=1) <= 0).all()
    # The lists of a probe that covers k rows: the same answer as the search.
    same(p.search(queries, 5, 3), p.search_lists(queries, 5, lists))
    padded = np.full((10, 4), -1, dtype=np.int64)
    _, got = p.search_lists(queries, 5, padded)
    assert (got == -1).all()
    with raises(ValueError, "list 1 given twice for query 0"):
        p.search_lists(queries[:1], 5, np.array([[1, 1]], dtype=np.int64))
    with raises(ValueError, "nprobe must be at least 1"):
        p.search(queries, 5, 0)


def test_many_queries_are_each_query_searched_alone(data, centroids):
    # Enough queries to be batched by list, with and without a filter and a thread limit.
    rows = data[0]
    queries = np.random.default_rng(8).standard_normal((70, DIM)).astype(np.float32)
    p = store(rows, centroids, 2)
    ids = _ext.IdMap()
    ids.add(900)
    for allowed in (None, ids.allowed(np.arange(3, 900, 4, dtype=np.int64))):
        for limit in (1, 2):
            with tarnel.thread_limit(limit):
                scores, got = p.search(queries, 12, 2, allowed)
            for q in range(len(queries)):
                same((scores[q:q + 1], got[q:q + 1]), p.search(queries[q:q + 1], 12, 2, allowed))


def shard_allowed(n, keep):
    ids = _ext.IdMap()
    ids.add(n)
    return None if keep is None else ids.allowed(keep.astype(np.int64))


@pytest.mark.parametrize("nprobe, step", [(2, None), (1, None), (2, 3), (1, 40)])
def test_summed_list_counts_decide_the_lists_search_probes(data, centroids, nprobe, step):
    # Two stores sharing centroids (rows 0..449 and 450..899): their summed list_counts,
    # by search's rule (the first nprobe lists in centroid order, then more until k allowed
    # rows are covered), give lists whose search_lists on each, merged, is search's answer.
    rows, queries = data
    p, k = store(rows, centroids), 10
    keep = None if step is None else np.arange(0, 900, step)
    shards = [(_ext.take_rows(p, np.arange(a, a + 450)), a) for a in (0, 450)]
    allowed = [shard_allowed(450, None if keep is None else keep[(keep >= a) & (keep < a + 450)] - a)
               for _, a in shards]
    counts = sum(s.list_counts(al) for (s, _), al in zip(shards, allowed))
    assert counts.dtype == np.uint64 and counts.shape == (NLIST,)
    np.testing.assert_array_equal(counts, p.list_counts(shard_allowed(900, keep)))
    if keep is None:
        np.testing.assert_array_equal(counts, p.list_sizes)
    _, order = p.probe(queries, NLIST)
    lists = np.full((len(queries), NLIST), -1, dtype=np.int64)
    need = min(k, int(counts.sum()))
    for q in range(len(queries)):
        covered = 0
        for j, l in enumerate(order[q]):
            if j >= nprobe and covered >= need:
                break
            lists[q, j], covered = l, covered + int(counts[l])
    want = p.search(queries, k, nprobe, shard_allowed(900, keep))
    same(p.search_lists(queries, k, lists, shard_allowed(900, keep)), want)
    parts = [s.search_lists(queries, k, lists, al) for (s, _), al in zip(shards, allowed)]
    scores = np.concatenate([sc for sc, _ in parts], axis=1)
    ids = np.concatenate([np.where(r >= 0, r + a, -1) for (_, r), (_, a) in zip(parts, shards)], axis=1)
    for q in range(len(queries)):
        best = np.lexsort((np.where(ids[q] >= 0, ids[q], 1 << 40), -scores[q]))[:want[1].shape[1]]
        same((scores[q, best], ids[q, best]), (want[0][q], want[1][q]))
    if step == 40:
        assert (lists[:, 1] >= 0).any()  # a selective filter probes on past nprobe = 1
    with raises(ValueError, "the RowSet is over 450 rows, the index holds 900"):
        p.list_counts(shard_allowed(450, np.arange(3)))


def test_ragged_candidates_and_take_rows(data, centroids):
    rows, queries = data
    p, f = store(rows, centroids), flat(rows)
    offsets, cands = np.array([0, 4, 4, 9]), np.array([899, 0, 5, 5, 10, 11, 12, 400, 3])
    same(p.search_asymmetric_subset_ragged(queries[:3], offsets, cands, 3),
         f.search_asymmetric_subset_ragged(queries[:3], offsets, cands, 3))
    keep = np.array([7, 800, 3, 450, 0])
    taken = _ext.take_rows(p, keep)
    want = _ext.Partitions(DIM, 4, centroids)
    want.add(rows[keep])
    same(taken.search(queries, 5, NLIST), want.search(queries, 5, NLIST))
    np.testing.assert_array_equal(taken.list_sizes, want.list_sizes)


def test_a_truncate_in_a_transaction_is_undone_with_it(data, centroids):
    rows, queries = data
    p = store(rows[:500], centroids)
    before = len(p), p.byte_size, p.search(queries, 7, 2)
    with pytest.raises(KeyError):
        with _ext.Transaction([p]):
            p.add(rows[500:])
            raise KeyError
    assert (len(p), p.byte_size) == before[:2]
    same(p.search(queries, 7, 2), before[2])
    _ext.truncate(p, 100)
    same(p.search(queries, 7, NLIST), flat(rows[:100]).search_asymmetric(queries, 7))


def test_files_read_and_mapped_answer_alike(data, centroids, tmp_path):
    rows, queries = data
    p = store(rows, centroids, 3)
    path = tmp_path / "p.tnpl"
    p.write(str(path))
    for mmap in (False, True):
        q = _ext.Partitions.load(str(path), mmap=mmap)
        assert q.is_mapped == mmap and repr(q) == repr(p)
        np.testing.assert_array_equal(q.list_sizes, p.list_sizes)
        np.testing.assert_array_equal(q.centroids, p.centroids)
        same(q.search(queries, 9, 2), p.search(queries, 9, 2))
    with raises(ValueError, "this index is memory-mapped and read-only; load it without mmap for a writable copy"):
        q.add(rows[:1])
    same(pickle.loads(pickle.dumps(p)).search(queries, 4, 1), p.search(queries, 4, 1))
    path.write_bytes(path.read_bytes()[:-1])
    with pytest.raises(OSError, match="TNPL payload truncated"):
        _ext.Partitions.load(str(path))


def test_kmeans_is_seeded_and_the_same_for_any_thread_count(data, tmp_path):
    rows = data[0]
    c = _ext.kmeans(rows, 13, iterations=4, seed=9)
    assert c.shape == (13, DIM) and c.dtype == np.float32
    np.testing.assert_allclose(np.linalg.norm(c, axis=1), 1, rtol=1e-5)
    with tarnel.thread_limit(1):
        np.testing.assert_array_equal(_ext.kmeans(rows, 13, iterations=4, seed=9), c)
    assert not np.array_equal(_ext.kmeans(rows, 13, iterations=4, seed=10), c)
    code = ("import sys, numpy as np; from tarnel import _ext; r = np.load(sys.argv[1]); "
            "sys.stdout.buffer.write(_ext.kmeans(r, 13, iterations=4, seed=9).tobytes())")
    np.save(tmp_path / "rows.npy", rows)
    for threads in ("1", "2"):
        out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "rows.npy")],
                             env={**os.environ, "TARNEL_NUM_THREADS": threads}, check=True, capture_output=True).stdout
        assert out == c.tobytes()
    with raises(ValueError, "k-means nlist 901 exceeds the 900 sample rows"):
        _ext.kmeans(rows, 901)
    with raises(ValueError, "centroids must hold at least one row"):
        _ext.Partitions(DIM, 4, np.zeros((0, DIM), dtype=np.float32))
