"""The Bitmap class: construction rules, the two tie rules, searches, shortlists and subset
overlaps against a NumPy reference, argument checks in order, empty shapes, files."""
import inspect

import numpy as np
import pytest

import _tarnel
from tarnel import _ext
from conftest import bitmap_header, exact, load_bytes, overlap_ranking, raises, top_bits_reference


@pytest.fixture
def ties(rng):
    """Values from a small set (ties straddle the cut) and repeated rows, dim 64, n_top 8."""
    docs = rng.choice(np.array([-1, -0.0, 0, 0.5, 1, 2], np.float32), size=(300, 64))
    docs[100:120] = docs[7]
    queries = rng.choice(np.array([-1, 0, 0.5, 1, 2], np.float32), size=(17, 64))
    index = _tarnel.Bitmap(64, 8)
    index.add(docs)
    return index, docs, queries


def overlaps_of(docs, queries, n_top):
    return top_bits_reference(queries, n_top, True) @ top_bits_reference(docs, n_top, False).T


def test_surface():
    assert str(inspect.signature(_tarnel.Bitmap)) == "(dim, n_top)"
    assert list(inspect.signature(_tarnel.Bitmap.top_m_candidates_batched_chunked).parameters) == [
        "self", "queries", "m", "batch_size"]
    assert _tarnel.Bitmap.search.__doc__.startswith("Bitmap-overlap search: returns the top-`k` doc indices by\n")
    assert "probe \u2192 exact RankQuant rerank" in _tarnel.Bitmap.top_m_candidates.__doc__
    assert "in parallel \u2014 use when" in _tarnel.Bitmap.top_m_candidates_batched_chunked.__doc__
    assert _tarnel.Bitmap.write.__doc__.startswith("Serialise the bitmap index to a `.tnbm` file.\n\n")
    index = _tarnel.Bitmap(128, 5)
    assert repr(index) == "Bitmap(dim=128, n_top=5, n=0)"
    assert (index.dim, index.n_top, index.bytes_per_vec, index.byte_size, index.is_empty()) == (128, 5, 16, 0, True)


@pytest.mark.parametrize(
    "dim, n_top, exc, message",
    [
        (0, 1, ValueError, "dim must be a positive multiple of 64"),
        (96, 10, ValueError, "dim must be a positive multiple of 64"),
        (65536, 10, ValueError, "dim 65536 exceeds the maximum bitmap dimension 65535 (u16 rank invariant)"),
        (64, 0, ValueError, "n_top must satisfy 0 < n_top < dim (got n_top = 0, dim = 64)"),
        (64, 64, ValueError, "n_top must satisfy 0 < n_top < dim (got n_top = 64, dim = 64)"),
        (64, -1, OverflowError, None),
    ],
)
def test_constructor_refuses(dim, n_top, exc, message):
    with raises(exc, message):
        _tarnel.Bitmap(dim, n_top)


def test_tie_rules_and_add():
    index = _tarnel.Bitmap(64, 2)
    x = np.stack([np.arange(64), np.full(64, 7.0)]).astype(np.float64)  # converted to float32
    index.add(x)
    index.add(np.zeros((0, 64), np.float32))
    assert len(index) == 2 and index.byte_size == 16
    q_equal = index.build_query_bitmap_fp32(x[1])
    assert q_equal.dtype == np.uint64 and q_equal.tolist() == [3]  # lowest indices win
    assert index.build_query_bitmap_fp32(x[0]).tolist() == [3 << 62]
    # The document side keeps bits 62 and 63 of the all-equal row: no overlap with its own query.
    assert index.body_overlap_scores_subset(q_equal, np.array([1])).tolist() == [0]
    assert index.body_overlap_scores_subset(index.build_query_bitmap_fp32(x[0]), np.arange(2)).tolist() == [2, 2]


@pytest.mark.kernels
@pytest.mark.parametrize("dim, n_top", [(64, 8), (448, 40), (512, 64), (576, 50), (1024, 128)])
def test_overlaps_and_shortlists_match_numpy(rng, dim, n_top):
    """Row lengths around the 512-bit block and batches around the groups of eight, on whichever
    kernel tier the CPU-feature cap leaves."""
    docs = rng.choice(np.array([-1, 0, 0.5, 1, 2], np.float32), size=(203, dim))
    queries = rng.standard_normal((17, dim)).astype(np.float32)
    index = _tarnel.Bitmap(dim, n_top)
    index.add(docs)
    overlaps = overlaps_of(docs, queries, n_top)
    want = overlap_ranking(overlaps, 20)
    for batch in (1, 7, 8, 9, 17):
        assert np.array_equal(index.top_m_candidates_batched(queries[:batch], 20), want[:batch]), batch
    scores, ids = index.search(queries, 10)
    assert np.array_equal(ids, want[:, :10])
    assert np.array_equal(scores, np.take_along_axis(overlaps, want[:, :10], 1).astype(np.float32))
    assert np.array_equal(index.top_m_candidates(queries[4], 20), want[4])
    every = np.arange(len(index))
    assert np.array_equal(index.body_overlap_scores_subset(index.build_query_bitmap_fp32(queries[2]), every),
                          overlaps[2])


@pytest.mark.kernels
def test_native_shortlist_keeps_the_overlaps(ties):
    """tarnel._ext.shortlist: the batched shortlists with each entry's overlap (never its
    complement), the scores search() reports for its first k."""
    index, docs, queries = ties
    overlaps = overlaps_of(docs, queries, 8)
    for m in (1, 30, 300, 301):
        counts, ids = _ext.shortlist(index, queries, m)
        assert counts.dtype == ids.dtype == np.uint32 and counts.shape == ids.shape == (17, min(m, 300))
        assert np.array_equal(ids, index.top_m_candidates_batched(queries, m)), m
        assert np.array_equal(counts, np.take_along_axis(overlaps, ids.astype(np.int64), 1)), m
    assert (np.diff(counts.astype(np.int64), axis=1) <= 0).all()
    scores, top = index.search(queries, 30)
    counts, ids = _ext.shortlist(index, queries, 30)
    assert np.array_equal(top, ids) and np.array_equal(scores, counts.astype(np.float32))


def test_chunked_and_subset(ties):
    index, docs, queries = ties
    batched = index.top_m_candidates_batched(queries, 30)
    for b in (1, 3, 40):
        assert np.array_equal(index.top_m_candidates_batched_chunked(queries, 30, b), batched)
    overlaps = overlaps_of(docs, queries[:1], 8)[0]
    ids = np.array([250, 7, 100, 7, 3, 299], np.int64)
    scores, got = index.search_subset(queries[0], ids, 4)
    order = sorted(range(len(ids)), key=lambda i: (-overlaps[ids[i]], ids[i]))[:4]
    assert got.tolist() == ids[order].tolist() and scores.tolist() == overlaps[ids[order]].tolist()
    assert [a.shape for a in index.search_subset(queries[0], ids[:0], 4)] == [(0,), (0,)]


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda b, q: b.search(q, 0)[0], (3, 0)),
        (lambda b, q: b.search(q, 0)[1], (3, 0)),
        (lambda b, q: b.top_m_candidates(q[0], 0), (0,)),
        (lambda b, q: b.top_m_candidates_batched(q[:0], 5), (0, 5)),
        (lambda b, q: b.top_m_candidates_batched_chunked(q[:0], 50, 4), (0, 10)),
    ],
)
def test_empty_shapes(rng, call, shape):
    index = _tarnel.Bitmap(64, 8)
    index.add(rng.standard_normal((10, 64)))
    assert call(index, rng.standard_normal((3, 64)).astype(np.float32)).shape == shape
    empty = _tarnel.Bitmap(64, 8)
    assert empty.top_m_candidates_batched(rng.standard_normal((3, 64)), 5).shape == (3, 0)


def test_argument_checks_in_order(ties):
    index, _, queries = ties
    qb = index.build_query_bitmap_fp32(queries[0])
    with raises(ValueError, "batch_size must be > 0"):
        index.top_m_candidates_batched_chunked("not an array", 5, 0)
    with raises(OverflowError):
        index.search(np.full((1, 64), np.nan), -1)  # k is converted before the array
    with raises(ValueError, "doc_ids must be sorted in ascending order"):
        index.body_overlap_scores_subset(qb, np.array([3, 1]))
    assert index.body_overlap_scores_subset(qb, np.array([1, 1, 3])).shape == (3,)
    with raises(ValueError, "q_bitmap length 2 does not match dim/64 = 1"):
        index.body_overlap_scores_subset(np.zeros(2, np.uint64), np.array([1]))
    with pytest.raises(TypeError, match="q_bitmap"):
        index.body_overlap_scores_subset(qb.astype(np.float64), np.array([1]))
    with pytest.raises(IndexError):
        index.body_overlap_scores_subset(qb, np.array([len(index)]))
    with pytest.raises(IndexError):
        index.search_subset(queries[0], np.array([len(index)]), 3)


def test_round_trip_and_legacy(tmp_path, ties):
    index, _, queries = ties
    index.write(str(tmp_path / "b.tnbm"))
    loaded = _tarnel.Bitmap.load(str(tmp_path / "b.tnbm"))
    assert repr(loaded) == repr(index)
    assert np.array_equal(loaded.top_m_candidates_batched(queries, 10), index.top_m_candidates_batched(queries, 10))
    words = np.array([0x7, 0x70], "<u8").tobytes()
    legacy = load_bytes(_tarnel.Bitmap, tmp_path / "old.kwbm", bitmap_header(b"KWBM", n=2) + words)
    legacy.write(str(tmp_path / "new.tnbm"))
    assert (tmp_path / "new.tnbm").read_bytes() == bitmap_header(n=2) + words


# The core's file tests cover every corrupted header and payload; these check that a failure
# reaches Python as OSError with the core's message unchanged.
@pytest.mark.parametrize(
    "content, message",
    [
        (bitmap_header(dim=32), "TNBM dim 32 is not a multiple of 64"),
        (bitmap_header(n_top=64), "TNBM n_top 64 must satisfy 0 < n_top < dim (64)"),
        (bitmap_header() + np.array([0xF], "<u8").tobytes(), "TNBM row 0 has 4 bits set, expected n_top = 3"),
    ],
)
def test_load_errors(tmp_path, content, message):
    with pytest.raises(OSError, match=exact(message)) as info:
        load_bytes(_tarnel.Bitmap, tmp_path / "bad.tnbm", content)
    assert info.type is OSError
