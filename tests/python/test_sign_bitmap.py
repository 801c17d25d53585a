"""The SignBitmap class: construction rules, sign packing, shortlists and dense scores against
a NumPy reference, empty shapes, files."""
import inspect

import numpy as np
import pytest

import _tarnel
from tarnel import _ext
from conftest import exact, hamming_reference, load_bytes, raises, shortlist_reference, sign_bitmap_header

@pytest.fixture
def signs(rng):
    """A corpus with many equal distances (few coordinates, repeated rows) and its queries;
    query 0 is stored row 4."""
    docs = rng.choice(np.array([-1, -0.0, 0, 1, 1e-45], np.float32), size=(300, 64))
    docs[100:130] = docs[10]
    queries = rng.standard_normal((11, 64)).astype(np.float32)
    queries[0] = docs[4]
    index = _tarnel.SignBitmap(64)
    index.add(docs)
    return index, docs, queries


def test_surface():
    assert str(inspect.signature(_tarnel.SignBitmap)) == "(dim)"
    assert list(inspect.signature(_tarnel.SignBitmap.top_m_candidates).parameters) == ["self", "query", "m"]
    assert _tarnel.SignBitmap.score_all.__doc__ == (
        "Dense full-corpus sign-agreement scores for a single query. Returns a\n"
        "1-D `uint32` array of length `len(index)`, aligned by document id.")
    assert _tarnel.SignBitmap.top_m_candidates_batched.__doc__.endswith(
        "not `(0, 0)`, so callers get a consistent column count across batched calls.")
    assert _tarnel.SignBitmap.write.__doc__.startswith("Persist the sign-bitmap payload to a `.tnsb` file.")
    assert _tarnel.SignBitmap.load.__doc__.startswith("Load a `SignBitmap` from a `.tnsb` file previously")
    index = _tarnel.SignBitmap(128)
    assert repr(index) == "SignBitmap(dim=128, n=0)"
    assert (index.dim, index.bytes_per_vec, index.byte_size, len(index), index.is_empty()) == (128, 16, 0, 0, True)


@pytest.mark.parametrize(
    "dim, exc, message",
    [
        (0, ValueError, "dim must be a positive multiple of 64"),
        (100, ValueError, "dim must be a positive multiple of 64"),
        (16777280, ValueError, "dim 16777280 exceeds the maximum sign-bitmap dimension 16777216"),
        (-64, OverflowError, None),
        (64.0, TypeError, None),
    ],
)
def test_constructor_refuses(dim, exc, message):
    with raises(exc, message):
        _tarnel.SignBitmap(dim)


def test_packing_and_sizes():
    index = _tarnel.SignBitmap(128)
    x = np.full((3, 128), -1, np.float32)
    x[0, :3] = [-0.0, 0.0, 1e-45]
    x[1, 64] = 1
    x[2, 63] = 1
    index.add(x)
    index.add(np.zeros((0, 128), np.float32))
    assert (len(index), index.byte_size) == (3, 48)
    words = [index.build_query_bitmap(row) for row in x]
    assert [w.tolist() for w in words] == [[4, 0], [0, 1], [0x8000000000000000, 0]]
    assert words[0].dtype == np.uint64
    with raises(ValueError):
        index.build_query_bitmap(np.ones(64, np.float32))


def test_add_is_checked_before_anything_changes():
    index = _tarnel.SignBitmap(64)
    bad = np.ones((2, 64), np.float32)
    bad[1, 5] = np.inf
    with raises(ValueError, "input contains NaN or infinity; tarnel requires all-finite f32 embeddings"):
        index.add(bad)
    with raises(ValueError):
        index.add(np.ones((2, 128), np.float32))
    assert len(index) == 0


@pytest.mark.kernels
def test_shortlists_and_scores_match_numpy(signs):
    index, docs, queries = signs
    dist = hamming_reference(docs, queries)
    for m in (1, 7, 40, 300, 1000):
        want = shortlist_reference(dist, m)
        batched = index.top_m_candidates_batched(queries, m)
        assert batched.dtype == np.uint32 and batched.shape == want.shape
        assert np.array_equal(batched, want), m
        for q in (0, 3, 10):
            assert np.array_equal(index.top_m_candidates(queries[q], m), want[q])
    assert index.top_m_candidates(queries[0], 1).tolist() == [4]
    scores = index.score_all_batched(queries)
    assert scores.dtype == np.uint32 and np.array_equal(scores, 64 - dist)
    assert np.array_equal(index.score_all(queries[2]), 64 - dist[2])
    # The exact sign opposite (no zeros in the query) agrees wherever the query disagreed.
    assert np.array_equal(index.score_all(-queries[1]), dist[1])


@pytest.mark.kernels
def test_native_shortlist_keeps_the_distances(signs):
    """tarnel._ext.shortlist: the batched shortlists and, beside each id, its Hamming distance."""
    index, docs, queries = signs
    dist = hamming_reference(docs, queries)
    for m in (0, 1, 40, 300, 1000):
        counts, ids = _ext.shortlist(index, queries, m)
        assert counts.dtype == ids.dtype == np.uint32 and counts.shape == ids.shape == (11, min(m, 300))
        assert np.array_equal(ids, index.top_m_candidates_batched(queries, m)), m
        assert np.array_equal(counts, np.take_along_axis(dist, ids.astype(np.int64), 1)), m
    assert (np.diff(counts.astype(np.int64), axis=1) >= 0).all()
    assert [a.shape for a in _ext.shortlist(index, queries[:0], 5)] == [(0, 5), (0, 5)]


@pytest.mark.kernels
@pytest.mark.parametrize("dim", [64, 128, 448, 512, 576, 1024])
def test_every_dim_and_batch_matches_numpy(rng, dim):
    """Row lengths around the 512-bit block and query batches around the groups of eight,
    on whichever kernel tier the CPU-feature cap leaves."""
    docs = rng.standard_normal((203, dim)).astype(np.float32)
    queries = rng.standard_normal((17, dim)).astype(np.float32)
    queries[3] = docs[150]
    index = _tarnel.SignBitmap(dim)
    index.add(docs)
    dist = hamming_reference(docs, queries)
    want = shortlist_reference(dist, 20)
    for batch in (1, 3, 7, 8, 9, 11, 17):
        assert np.array_equal(index.score_all_batched(queries[:batch]), dim - dist[:batch]), batch
        assert np.array_equal(index.top_m_candidates_batched(queries[:batch], 20), want[:batch]), batch
    assert index.top_m_candidates(queries[3], 1).tolist() == [150]


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda s, q: s.top_m_candidates(q[0], 0), (0,)),
        (lambda s, q: s.top_m_candidates(q[0], 100), (5,)),
        (lambda s, q: s.top_m_candidates_batched(q[:0], 3), (0, 3)),
        (lambda s, q: s.top_m_candidates_batched(q[:0], 100), (0, 5)),
        (lambda s, q: s.top_m_candidates_batched(q, 0), (3, 0)),
        (lambda s, q: s.score_all_batched(q[:0]), (0, 5)),
    ],
)
def test_empty_shapes(rng, call, shape):
    index = _tarnel.SignBitmap(64)
    index.add(rng.standard_normal((5, 64)))
    out = call(index, rng.standard_normal((3, 64)).astype(np.float32))
    assert out.shape == shape and out.dtype == np.uint32


def test_empty_index(rng):
    index = _tarnel.SignBitmap(64)
    q = rng.standard_normal((3, 64)).astype(np.float32)
    assert index.score_all_batched(q).shape == (3, 0)
    assert index.top_m_candidates_batched(q, 4).shape == (3, 0)
    assert index.score_all(q[0]).shape == (0,)


def test_argument_rules(signs):
    index, _, queries = signs
    with raises(OverflowError):
        index.top_m_candidates(queries[0], -1)
    with pytest.raises(TypeError, match="m"):
        index.top_m_candidates(queries[0], "3")
    with raises(ValueError):
        index.top_m_candidates_batched(queries[:, :32], 3)
    assert np.array_equal(index.top_m_candidates(query=queries[1], m=2), index.top_m_candidates(queries[1], 2))


def test_round_trip_and_legacy(tmp_path, signs):
    index, _, queries = signs
    index.write(str(tmp_path / "s.tnsb"))
    loaded = _tarnel.SignBitmap.load(str(tmp_path / "s.tnsb"))
    assert repr(loaded) == repr(index)
    assert np.array_equal(loaded.score_all_batched(queries), index.score_all_batched(queries))
    assert (tmp_path / "s.tnsb").stat().st_size == 13 + 300 * 8
    words = np.array([0, 2**64 - 1], "<u8").tobytes()
    legacy = load_bytes(_tarnel.SignBitmap, tmp_path / "old.kwsb", sign_bitmap_header(b"KWSB") + words)
    legacy.write(str(tmp_path / "new.tnsb"))
    assert (tmp_path / "new.tnsb").read_bytes() == sign_bitmap_header() + words


# The core's file tests cover every corrupted header and payload; these check that a failure
# reaches Python as OSError with the core's message unchanged.
@pytest.mark.parametrize(
    "content, message",
    [
        (sign_bitmap_header(dim=32), "TNSB dim 32 out of range [64, 16777216]"),
        (sign_bitmap_header(dim=96), "TNSB dim 96 is not a multiple of 64"),
        (sign_bitmap_header(n=3) + bytes(47), "TNSB payload truncated: header declares 48 B but file has 47 B remaining"),
        (sign_bitmap_header(n=3) + bytes(49),
         "TNSB payload has trailing bytes: header declares 48 B but file has 49 B remaining"),
        (b"TNR1" + bytes(9), "not an TNSB/KWSB (SignBitmap) file: wrong magic"),
    ],
)
def test_load_errors(tmp_path, content, message):
    with pytest.raises(OSError, match=exact(message)) as info:
        load_bytes(_tarnel.SignBitmap, tmp_path / "bad.tnsb", content)
    assert info.type is OSError
