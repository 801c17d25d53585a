"""The RankQuant class: construction rules, add, three searches, swap_remove, files."""
import inspect

import numpy as np
import pytest

import _tarnel
import tarnel
from conftest import (
    asymmetric_reference,
    exact,
    load_bytes,
    rankquant_header,
    rankquant_index,
    stable_double_argsort,
    symmetric_reference,
)

VEC8 = np.array([0.5, -1, 2, 0, 3, 1, -2, 0.25], np.float32)


def reference_sym(docs, queries, bits):
    return symmetric_reference(docs, queries, 1 << bits)


def reference_asym(docs, queries, bits):
    return asymmetric_reference(docs, queries, 1 << bits)


# --- construction and storage ----------------------------------------------------


@pytest.mark.parametrize("dim, bits", [(8, 1), (4, 2), (16, 4), (65528, 1), (384, 4)])
def test_constructor_accepts(dim, bits):
    index = _tarnel.RankQuant(dim, bits)
    assert (index.dim, index.bits, index.bytes_per_vec, index.byte_size) == (dim, bits, dim * bits // 8, 0)
    assert index.is_empty() and len(index) == 0
    assert repr(index) == f"RankQuant(dim={dim}, bits={bits}, n=0)"


@pytest.mark.parametrize(
    "dim, bits, exc, message",
    [
        (12, 4, ValueError, "dim 12 must be a multiple of 16 for bits = 4"),
        (6, 2, ValueError, "dim 6 must be a multiple of 4 for bits = 2"),
        (4, 1, ValueError, "dim 4 must be a multiple of 8 for bits = 1"),
        (256, 8, ValueError, "bits must be 1, 2, or 4"),
        (256, 3, ValueError, "bits must be 1, 2, or 4"),
        (1, 3, ValueError, "bits must be 1, 2, or 4"),
        (1, 2, ValueError, "dim must be in [2, 65535]"),
        (65536, 1, ValueError, "dim must be in [2, 65535]"),
        (16, 256, OverflowError, None),
        (-16, 4, OverflowError, None),
    ],
)
def test_constructor_refuses(dim, bits, exc, message):
    with pytest.raises(exc, match=exact(message) if message else None):
        _tarnel.RankQuant(dim, bits)


def test_surface():
    names = [n for n in vars(_tarnel) if not n.startswith("__")]
    assert names[:2] == ["Rank", "RankQuant"]
    assert str(inspect.signature(_tarnel.RankQuant)) == "(dim, bits)"
    assert list(inspect.signature(_tarnel.RankQuant.search_asymmetric_subset).parameters) == [
        "self", "query", "candidates", "k"]
    assert _tarnel.RankQuant.search_asymmetric.__doc__ == (
        "Asymmetric search via the AVX-512 / AVX2 / scalar dispatch path.")
    assert _tarnel.RankQuant.swap_remove.__doc__ == (
        "Remove the vector at `idx` in O(1) by swapping with the last vector.\n"
        "Raises `IndexError` if `idx >= len(self)`.")
    doc = _tarnel.RankQuant.search_asymmetric_subset.__doc__
    assert doc.startswith("Asymmetric scoring restricted to a candidate subset (e.g. the top-M\n")
    assert "\u2014 **not**\n" in doc and "AVX-512 \u2192 AVX2 \u2192 scalar" in doc
    assert doc.endswith("or one ``>= len(self)`` raises a ``ValueError``/``IndexError``.")
    assert _tarnel.RankQuant.write.__doc__.startswith("Serialise the quantised index to a `.tnrq` file.\n\n")


@pytest.mark.parametrize("bits, packed", [(1, [0xAC]), (2, [0x8D, 0xE1])])
def test_add_packs_bucketed_ranks(tmp_path, bits, packed):
    index = rankquant_index(VEC8[None, :], bits)
    index.add(np.zeros((0, 8), np.float32))
    assert (len(index), index.byte_size, index.bytes_per_vec) == (1, len(packed), len(packed))
    path = tmp_path / "x.tnrq"
    index.write(str(path))
    assert list(path.read_bytes()[14:]) == packed


def test_dim16_bits4_codes_are_ranks(tmp_path, rng):
    x = rng.standard_normal((3, 16)).astype(np.float32)
    index = rankquant_index(x, 4)
    path = tmp_path / "x.tnrq"
    index.write(str(path))
    stored = np.frombuffer(path.read_bytes()[14:], np.uint8).reshape(3, 8)
    expected = np.stack([_tarnel.pack_buckets(stable_double_argsort(r).astype(np.uint8), 4) for r in x])
    assert np.array_equal(stored, expected)


# --- searches ----------------------------------------------------------------------


@pytest.fixture
def corpus(rng):
    return rng.standard_normal((400, 64)).astype(np.float32), rng.standard_normal((6, 64)).astype(np.float32)


@pytest.mark.kernels
@pytest.mark.parametrize("bits", [1, 2, 4])
@pytest.mark.parametrize("method, reference", [("search", reference_sym), ("search_asymmetric", reference_asym)])
def test_scores_match_numpy_reference(corpus, bits, method, reference):
    docs, queries = corpus
    index = rankquant_index(docs, bits)
    scores, ids = getattr(index, method)(queries, 10)
    assert scores.shape == ids.shape == (6, 10) and scores.dtype == np.float32 and ids.dtype == np.int64
    expected = reference(docs, queries, bits)
    np.testing.assert_allclose(scores, np.take_along_axis(expected, ids, axis=1), atol=3e-6)
    np.testing.assert_allclose(scores, -np.sort(-expected, axis=1)[:, :10], atol=3e-6)


@pytest.mark.kernels
@pytest.mark.parametrize("dim, bits", [(128, 2), (48, 2), (40, 2), (16, 4), (80, 4), (384, 4), (384, 2)])
def test_asymmetric_kernel_classes(rng, dim, bits):
    # Dimensions chosen to land on every kernel tier and their fall-throughs.
    docs = rng.standard_normal((300, dim)).astype(np.float32)
    queries = rng.standard_normal((4, dim)).astype(np.float32)
    index = rankquant_index(docs, bits)
    scores, ids = index.search_asymmetric(queries, 300)
    expected = reference_asym(docs, queries, bits)
    np.testing.assert_allclose(scores, np.take_along_axis(expected, ids, axis=1), atol=4e-6)


def test_examples_dim8():
    index = rankquant_index(VEC8[None, :], 2)
    assert index.search(VEC8[None, :], 1)[0].tolist() == [[1.0]]
    assert index.search(-VEC8[None, :], 1)[0].tolist() == [[-1.0]]
    index1 = _tarnel.RankQuant(8, 1)
    index1.add(VEC8[None, :])
    s = index1.search(np.stack([VEC8, -VEC8]), 1)[0]
    assert s[0, 0] == np.float32(1.0000001) and s[1, 0] == np.float32(-1.0000001)
    q = np.array([0.5, -0.5, 0.5, -0.5, 0.5, 0.5, -0.5, -0.5], np.float32)
    s = index1.search_asymmetric(np.stack([q, -q]), 1)[0]
    assert s[0, 0] == pytest.approx(0.9999999, abs=2e-7) and s[1, 0] == pytest.approx(-0.9999999, abs=2e-7)


@pytest.mark.parametrize("method", ["search", "search_asymmetric"])
def test_shapes_and_ties(rng, method):
    index = _tarnel.RankQuant(16, 4)
    q = rng.standard_normal((2, 16)).astype(np.float32)
    assert getattr(index, method)(q, 5)[0].shape == (2, 0)
    x = rng.standard_normal((3, 16)).astype(np.float32)
    index.add(np.concatenate([x, x]))  # ids 0-2 equal to ids 3-5
    s, i = getattr(index, method)(q, 5)
    assert s.shape == i.shape == (2, 5)
    for row_s, row_i in zip(s, i):
        for a in range(4):
            if row_s[a] == row_s[a + 1]:
                assert row_i[a] < row_i[a + 1]
    assert getattr(index, method)(q, 0)[0].shape == (2, 0)
    assert getattr(index, method)(np.zeros((0, 16), np.float32), 3)[1].shape == (0, 3)
    if method == "search_asymmetric":
        s, i = index.search_asymmetric(np.zeros((1, 16), np.float32), 4)
        assert i.tolist() == [[0, 1, 2, 3]] and s.tolist() == [[0.0] * 4]


# --- subset rerank ------------------------------------------------------------------


def test_subset_rerank(rng, corpus):
    docs, queries = corpus
    index = rankquant_index(docs, 4)
    q = queries[0]
    full_s, full_i = index.search_asymmetric(q[None, :], 400)
    cand = rng.permutation(400)[:50]
    s, g = index.search_asymmetric_subset(q, cand, 10)
    assert s.shape == g.shape == (10,) and s.dtype == np.float32 and g.dtype == np.int64
    keep = np.isin(full_i[0], cand)
    assert g.tolist() == full_i[0][keep][:10].tolist()
    np.testing.assert_array_equal(s, full_s[0][keep][:10])
    s, g = index.search_asymmetric_subset(q, np.array([2, 2, 0]), 10)
    assert len(g) == 3 and g.tolist().count(2) == 2 and s[g == 2][0] == s[g == 2][1]
    assert index.search_asymmetric_subset(q, np.array([], np.int64), 10)[0].shape == (0,)
    assert index.search_asymmetric_subset(q, np.array([1, 2]), 0)[1].shape == (0,)


def test_subset_ties_by_global_id():
    index = _tarnel.RankQuant(16, 4)
    x = np.arange(16, dtype=np.float32)
    index.add(np.stack([x] * 6))
    s, g = index.search_asymmetric_subset(x, np.array([5, 3]), 1)
    assert g.tolist() == [3]
    s, g = index.search_asymmetric_subset(np.zeros(16, np.float32), np.array([4, 1, 4, 0]), 10)
    assert g.tolist() == [0, 1, 4, 4] and s.tolist() == [0.0] * 4


def test_subset_longer_than_index_is_fatal(rng):
    index = rankquant_index(rng.standard_normal((3, 16)).astype(np.float32), 4)
    message = ("search_asymmetric_subset: candidate list length 4 exceeds n_vectors 3; "
               "deduplicate repeated ids before calling")
    with pytest.raises(tarnel.FatalCoreError, match=exact(message)):
        index.search_asymmetric_subset(np.ones(16, np.float32), np.array([0, 0, 0, 0]), 0)
    try:
        index.search_asymmetric_subset(np.ones(16, np.float32), np.array([0, 0, 0, 0]), 1)
    except Exception:  # noqa: BLE001
        pytest.fail("FatalCoreError must not be caught by `except Exception`")
    except tarnel.FatalCoreError:
        pass
    assert len(index) == 3


def test_swap_remove(rng):
    x = rng.standard_normal((3, 16)).astype(np.float32)
    index = _tarnel.RankQuant(16, 4)
    with pytest.raises(IndexError, match=exact("index 0 out of range (index holds 0 vectors)")):
        index.swap_remove(0)
    index.add(x)
    assert index.swap_remove(0) == 2 and index.byte_size == 16
    assert index.search_asymmetric(x[2:3], 1)[1].tolist() == [[0]]
    assert index.swap_remove(1) == 1 and len(index) == 1


# --- files -------------------------------------------------------------------------


def test_round_trip_and_legacy(tmp_path, corpus):
    docs, queries = corpus
    for bits in (1, 2, 4):
        index = rankquant_index(docs, bits)
        path = tmp_path / f"i{bits}.tnrq"
        index.write(str(path))
        loaded = _tarnel.RankQuant.load(str(path))
        assert repr(loaded) == repr(index)
        for method in ("search", "search_asymmetric"):
            a, b = getattr(index, method)(queries, 5), getattr(loaded, method)(queries, 5)
            assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    empty = tmp_path / "e.tnrq"
    _tarnel.RankQuant(16, 4).write(str(empty))
    assert empty.read_bytes() == rankquant_header(bits=4, dim=16, n=0)
    legacy = load_bytes(_tarnel.RankQuant, tmp_path / "old.kwrq", rankquant_header(b"KWRQ") + bytes([0x1B, 0x1B]))
    legacy.write(str(tmp_path / "new.tnrq"))
    assert (tmp_path / "new.tnrq").read_bytes() == rankquant_header() + bytes([0x1B, 0x1B])


# The core's file tests cover every corrupted header and payload; these check that a file
# failure reaches Python as OSError with the core's message unchanged.
@pytest.mark.parametrize(
    "content, message",
    [
        (rankquant_header()[:10], "TNRQ header truncated while reading n_vectors"),
        (b"TNR1\x01\x02" + bytes(8), "not an TNRQ/KWRQ (RankQuant) file: wrong magic"),
        (rankquant_header() + bytes([0x1B]), "TNRQ payload truncated: header declares 2 B but file has 1 B remaining"),
    ],
)
def test_load_errors(tmp_path, content, message):
    with pytest.raises(OSError, match=exact(message)) as info:
        load_bytes(_tarnel.RankQuant, tmp_path / "bad.tnrq", content)
    assert info.type is OSError


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError, match="No such file or directory"):
        _tarnel.RankQuant.load(str(tmp_path / "missing.tnrq"))
