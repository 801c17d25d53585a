"""rankquant_eval_search: argument checks in their order, shapes, the worked examples, a bit-exact
NumPy reference for the widths the store cannot hold, and equality with RankQuant.search."""
import numpy as np
import pytest

import _tarnel
from conftest import NON_CONTIGUOUS_FLOAT, NON_FINITE, NON_FLOAT, ordinal_codes, raises

VEC8 = np.array([0.5, -1, 2, 0, 3, 1, -2, 0.25], np.float32)
WIDTH = "corpus width must be in [2, 65535]"


def eval_reference(corpus, queries, bits, k):
    """The scores bit for bit: centred codes in float32, products and sums rounded one at a time
    in coordinate order (NumPy never fuses them), scaled by the exact inverse squared norm; then
    ranked by score descending and row ascending."""
    d = corpus.shape[1]
    t = (np.float32(1 << bits) - np.float32(1)) * np.float32(0.5)
    centred = lambda x: ordinal_codes(x, 1 << bits).astype(np.float32) - t
    qc, dc = centred(queries), centred(corpus)
    composition = ((np.arange(d) << bits) // d).astype(np.float32) - t
    norm = np.float32(np.sqrt(np.sum(composition.astype(np.float64) ** 2)))
    inv = np.float32(1) / (norm * norm)
    s = np.full((len(queries), len(corpus)), -0.0, np.float32)
    for i in range(d):
        s = s + qc[:, i, None] * dc[None, :, i]
    s = s * inv
    k_eff = min(k, len(corpus))
    ids = np.array([np.lexsort((np.arange(len(corpus)), -row))[:k_eff] for row in s], np.int64)
    ids = ids.reshape(len(queries), k_eff)
    return np.take_along_axis(s, ids, axis=1), ids


# --- checks, in order ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "corpus, queries, bits, k, exc, message",
    [
        # bits comes before either array is looked at
        ("not an array", None, 0, 1, ValueError, "bits must be in 1..=7"),
        ("not an array", None, 8, 1, ValueError, "bits must be in 1..=7"),
        (np.zeros((2, 4), np.float32), np.zeros((1, 4), np.float32), 256, 1, OverflowError, None),
        (np.zeros((2, 4), np.float32), np.zeros((1, 4), np.float32), 3, -1, OverflowError, None),
        (np.zeros((2, 4), np.float32), np.zeros((1, 4), np.float32), 3.0, 1, TypeError, None),
        # the corpus dtype and dimension tests come before its width ...
        (np.zeros((2, 1), np.int32), None, 3, 1, TypeError, NON_FLOAT.format("int32")),
        (np.zeros(4, np.float64), None, 3, 1, TypeError, "expected a 2-D float array"),
        # ... and the width before its contiguity and finiteness
        (np.zeros((2, 1), np.float32), None, 3, 1, ValueError, WIDTH),
        (np.zeros((0, 65536), np.float32), None, 3, 1, ValueError, WIDTH),
        (np.zeros((3, 2), np.float32)[:, ::2], None, 3, 1, ValueError, WIDTH),
        (np.full((2, 1), np.nan, np.float64), None, 3, 1, ValueError, WIDTH),
        (np.zeros((3, 4), np.float32)[:, ::2], None, 3, 1, ValueError, NON_CONTIGUOUS_FLOAT),
        (np.full((2, 4), np.inf, np.float32), None, 3, 1, ValueError, NON_FINITE),
        # then the queries, at the corpus width
        (np.zeros((2, 4), np.float32), np.zeros((1, 5), np.float32), 3, 1, ValueError,
         "array width 5 does not match index dimension 4"),
        (np.zeros((2, 4), np.float32), np.zeros((1, 4), np.int64), 3, 1, TypeError, NON_FLOAT.format("int64")),
        (np.zeros((2, 4), np.float32), np.full((1, 4), np.nan, np.float32), 3, 1, ValueError, NON_FINITE),
    ],
)
def test_refusals_in_order(corpus, queries, bits, k, exc, message):
    with raises(exc, message):
        _tarnel.rankquant_eval_search(corpus, queries, bits, k)


# --- shapes ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, nq, k, shape",
    [(7, 3, 0, (3, 0)), (0, 3, 5, (3, 0)), (7, 0, 5, (0, 5)), (7, 3, 50, (3, 7)), (7, 3, 2, (3, 2))],
)
def test_result_shapes(rng, n, nq, k, shape):
    corpus = rng.standard_normal((n, 6)).astype(np.float32)
    queries = rng.standard_normal((nq, 6)).astype(np.float32)
    scores, ids = _tarnel.rankquant_eval_search(corpus, queries, 5, k)
    assert scores.shape == ids.shape == shape
    assert scores.dtype == np.float32 and ids.dtype == np.int64
    if k >= n:
        assert all(sorted(row) == list(range(n)) for row in ids.tolist())


# --- scores ------------------------------------------------------------------------------------


def test_three_bit_examples(rng):
    corpus = np.stack([VEC8, -VEC8])
    scores, ids = _tarnel.rankquant_eval_search(corpus, VEC8[None], bits=3, k=2)
    norm = np.float32(np.sqrt(42.0))
    self_score = np.float32(42) * (np.float32(1) / (norm * norm))
    assert ids.tolist() == [[0, 1]]
    assert scores.tolist() == [[self_score, -self_score]]
    assert scores[0, 0] == pytest.approx(1.0000001, abs=1e-7)

    # dim 10: codes 0 and 4 twice, the others once; the exact norm still gives 1 for a match.
    corpus10 = rng.standard_normal((5, 10)).astype(np.float32)
    scores, ids = _tarnel.rankquant_eval_search(corpus10, corpus10[3:4], bits=3, k=1)
    assert ids.tolist() == [[3]]
    assert scores[0, 0] == pytest.approx(1.0, abs=1e-6)


@pytest.mark.kernels
@pytest.mark.parametrize("bits", [3, 5, 6, 7])
@pytest.mark.parametrize("dim", [37, 64])
def test_matches_numpy_reference_bit_for_bit(rng, bits, dim):
    corpus = rng.standard_normal((301, dim)).astype(np.float32)
    corpus[200:210] = corpus[:10]  # exact ties, listed by row
    queries = np.concatenate([rng.standard_normal((6, dim)), corpus[:1]]).astype(np.float32)
    want_scores, want_ids = eval_reference(corpus, queries, bits, 25)
    scores, ids = _tarnel.rankquant_eval_search(corpus, queries, bits, 25)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(scores.view(np.uint32), want_scores.view(np.uint32))
    # one query: the rows are split across the pool and merged
    scores1, ids1 = _tarnel.rankquant_eval_search(corpus, queries[:1], bits, 25)
    np.testing.assert_array_equal(ids1, want_ids[:1])
    np.testing.assert_array_equal(scores1, want_scores[:1])


@pytest.mark.kernels
@pytest.mark.parametrize("bits", [1, 2, 4])
def test_equals_rankquant_search(rng, bits):
    corpus = rng.standard_normal((700, 32)).astype(np.float32)
    corpus[500:520] = corpus[:20]
    queries = rng.standard_normal((9, 32)).astype(np.float32)
    index = _tarnel.RankQuant(32, bits)
    index.add(corpus)
    want_scores, want_ids = index.search(queries, 15)
    scores, ids = _tarnel.rankquant_eval_search(corpus, queries, bits, 15)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(scores, want_scores)


def test_float64_input_equals_its_float32_cast(rng):
    corpus = rng.standard_normal((40, 12))
    queries = rng.standard_normal((3, 12))
    got = _tarnel.rankquant_eval_search(corpus, queries, 3, 5)
    want = _tarnel.rankquant_eval_search(corpus.astype(np.float32), queries.astype(np.float32), 3, 5)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
