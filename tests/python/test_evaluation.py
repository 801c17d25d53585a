"""tarnel.evaluation: exact search in chunks equals the whole score matrix sorted, recall@k, timing
by a fake clock, and the faiss peers (when faiss is installed)."""
import sys
import types

import numpy as np
import pytest

import tarnel
from tarnel import evaluation
from tarnel.evaluation import exact_search, faiss_peer, recall_at_k, time_per_call


def reference(x, q, k, metric):
    """Whole score matrix, sorted by (score descending, id ascending)."""
    if metric == "cosine":
        x = x / np.linalg.norm(x, axis=1, keepdims=True)
        q = q / np.linalg.norm(q, axis=1, keepdims=True)
    s = (q.astype(np.float64) @ x.T.astype(np.float64)).astype(np.float32)
    ids = np.stack([np.lexsort((np.arange(len(x)), -row)) for row in s])[:, :k]
    return np.take_along_axis(s, ids, 1), ids


@pytest.fixture
def tied(rng):
    """Rows with exact duplicates (every score tied with another row's), and queries that are rows."""
    x = rng.standard_normal((150, 16)).astype(np.float32)
    x = np.concatenate([x, x[::3], 2 * x[:40]])  # duplicates tie under both metrics; 2x ties only under cosine
    return x, x[[0, 5, 151, 199]]


@pytest.mark.parametrize("metric", ["ip", "cosine"])
@pytest.mark.parametrize("score_bytes", [4 * 4 * 7, 1 << 20])  # chunks of 7 rows, or one chunk
def test_exact_search_matches_whole_matrix(tied, monkeypatch, metric, score_bytes):
    x, q = tied
    monkeypatch.setattr(evaluation, "SCORE_BYTES", score_bytes)
    for k in (1, 10, 3 * len(x)):  # k past n gives all n
        scores, ids = exact_search(x, q, k, metric=metric)
        want_scores, want_ids = reference(x, q, k, metric)
        assert ids.dtype == np.int64 and ids.shape == (len(q), min(k, len(x)))
        np.testing.assert_array_equal(ids, want_ids)  # ties at the cut to the lower id, chunks or not
        np.testing.assert_allclose(scores, want_scores, rtol=1e-5, atol=1e-5)


def test_exact_search_reads_npy_paths_and_refuses_bad_input(tied, tmp_path):
    x, q = tied
    np.save(tmp_path / "x.npy", x)
    for a, b in zip(exact_search(tmp_path / "x.npy", q[0], 5), exact_search(x, q[:1], 5)):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match="do not match"):
        exact_search(x, q[:, :8], 5)
    with pytest.raises(ValueError, match="metric"):
        exact_search(x, q, 5, metric="l2")
    bad = x.copy()
    bad[100, 0] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        exact_search(bad, q, 5)


@pytest.mark.parametrize(
    "found, truth, k, want",
    [
        ([[1, 2, 3], [4, 5, 6]], [[3, 2, 1], [4, 9, 8]], None, (3 + 1) / 6),  # order within a row is ignored
        ([[1, 2, 3, 7, 8]], [[8, 1, 9]], None, 2 / 3),  # a longer row: the share of the true top k it holds
        ([[1, 2, 3, 7, 8]], [[8, 1, 9]], 2, 2 / 2),  # only truth's first k count
        ([[5, -1, -1]], [[5, 6, -1]], None, 1 / 3),  # padding never matches, not even padding
        ([[1, 1, 1]], [[1, 2, 3]], None, 1 / 3),  # a repeated id counts once
    ],
)
def test_recall_at_k(found, truth, k, want):
    assert recall_at_k(np.array(found), np.array(truth), k) == pytest.approx(want)


def test_recall_at_k_refuses_mismatched_rows():
    with pytest.raises(ValueError, match="one row per query"):
        recall_at_k(np.zeros((3, 10)), np.zeros((2, 10)))
    with pytest.raises(ValueError, match="k must be"):
        recall_at_k(np.zeros((2, 10)), np.zeros((2, 10)), k=11)


def test_time_per_call_loops_to_min_time_and_reduces(monkeypatch):
    """A fake clock: each call takes the next of `durations` seconds."""
    now = [0.0]
    durations = iter([9.0] + [0.01] * 3 + [0.04] * 4 + [0.02] * 4 + [0.03] * 4)
    monkeypatch.setattr(evaluation, "time", types.SimpleNamespace(perf_counter=lambda: now[0]))

    def fn():
        now[0] += next(durations)

    # warm-up (9 s, not timed); 1 call of 0.01 < 0.03, 2 calls 0.02 < 0.03, 4 calls of 0.04 each: 0.16 >= 0.03;
    # two more samples of 4 calls: per call 0.04, 0.02, 0.03 -> median 0.03
    assert time_per_call(fn, repeat=3, min_time=0.03) == pytest.approx(0.03)
    durations = iter([9.0] + [0.05, 0.02, 0.04])
    assert time_per_call(fn, repeat=3, min_time=0.0, best=True) == pytest.approx(0.02)
    durations = iter([9.0, 0.5, 0.25])
    assert evaluation.queries_per_second(lambda q: fn(), np.zeros((10, 4)), repeat=2) == pytest.approx(40.0)


def test_without_faiss_the_peers_are_skipped(monkeypatch):
    from tarnel import _bench

    monkeypatch.setitem(sys.modules, "faiss", None)  # import faiss raises ImportError
    assert evaluation.import_faiss() is None
    settings = _bench._settings(np.eye(64, dtype=np.float32))
    assert settings and not any(s.system.startswith("faiss") for s in settings)
    with pytest.raises(ImportError):
        faiss_peer("flat", np.eye(8, dtype=np.float32))


def test_faiss_peers(rng):
    pytest.importorskip("faiss")
    x = rng.standard_normal((2000, 64)).astype(np.float32)
    q = x[:20] + 0.1 * rng.standard_normal((20, 64)).astype(np.float32)
    truth = exact_search(x, q, 10)[1]
    assert recall_at_k(faiss_peer("flat", x).search(q, 10)[1], truth) == 1.0
    for name in ("sq4", "sq8", "rabitq4", "rabitq-fastscan4", "sq-fastscan4", "pq-fastscan4"):
        peer = faiss_peer(name, x)
        assert peer.ntotal == len(x), name
        assert recall_at_k(peer.search(q, 10)[1], truth) > 0.5, name
    assert faiss_peer("sq4-nosuchvariant", x) is None  # a quantiser this faiss lacks
    assert faiss_peer("rabitq-fastscan4", x[:, :60]) is None  # fast scan packs whole bytes
    bits = np.packbits(x > 0, axis=1)
    assert faiss_peer("binary", bits).ntotal == len(x)
    with pytest.raises(ValueError, match="unknown faiss peer"):
        faiss_peer("hnsw", x)


def test_public_module():
    assert tarnel.evaluation is evaluation
