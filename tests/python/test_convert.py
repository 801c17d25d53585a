"""Array argument conversion: float vectors and matrices, exact-dtype arrays and id lists, seen through
the functions and methods that use each converter."""
import numpy as np
import pytest

import _tarnel
from conftest import (
    ID_TYPE,
    NON_CONTIGUOUS,
    NON_CONTIGUOUS_FLOAT,
    NON_FINITE,
    NON_FLOAT,
    raises,
    rank_index,
    rankquant_index,
)

# --- float vectors and matrices ---------------------------------------------------------


@pytest.mark.parametrize(
    "arg, exc, message",
    [
        (np.arange(4), TypeError, NON_FLOAT.format("int64")),
        (np.arange(4, dtype=np.int32), TypeError, NON_FLOAT.format("int32")),
        (np.ones(4, dtype=bool), TypeError, NON_FLOAT.format("bool")),
        (np.ones(4, dtype=np.complex128), TypeError, NON_FLOAT.format("complex128")),
        ([1.0, 2.0], TypeError, NON_FLOAT.format("a non-array object")),
        (np.ones((2, 2), np.float32), TypeError, "expected a 1-D float array"),
        (np.ones((2, 2), np.float64), TypeError, "expected a 1-D float array"),
        (np.float32(1.0), TypeError, "expected a 1-D float array"),
        (np.ones(8, np.float32)[::2], ValueError, NON_CONTIGUOUS_FLOAT),
        (np.ones(8, np.float64)[::2], ValueError, NON_CONTIGUOUS_FLOAT),
        (np.array([1.0, np.nan], np.float32), ValueError, NON_FINITE),
        (np.array([np.inf, 1.0], np.float32), ValueError, NON_FINITE),
        (np.array([1.0, -np.inf], np.float64), ValueError, NON_FINITE),
        (np.frombuffer(np.uint32(0xFFC00001).tobytes(), np.float32), ValueError, NON_FINITE),
    ],
)
def test_float_vector_errors(arg, exc, message):
    with raises(exc, message):
        _tarnel.rank_transform(arg)


@pytest.mark.parametrize("make", [lambda: _tarnel.Rank(4), lambda: _tarnel.RankQuant(4, 2)], ids=["Rank", "RankQuant"])
@pytest.mark.parametrize(
    "arg, exc, message",
    [
        (np.ones((2, 5), np.float32), ValueError, "array width 5 does not match index dimension 4"),
        (np.ones((2, 5)), ValueError, "array width 5 does not match index dimension 4"),
        (np.ones(4, np.float32), TypeError, "expected a 2-D float array"),
        (np.ones(4), TypeError, "expected a 2-D float array"),
        (np.ones((2, 8), np.float32)[:, ::2], ValueError, NON_CONTIGUOUS_FLOAT),
        (np.array([[1, 2, 3, np.nan]], np.float32), ValueError, NON_FINITE),
        (np.ones((2, 4), np.int64), TypeError, NON_FLOAT.format("int64")),
    ],
)
def test_float_matrix_errors_leave_the_index_unchanged(make, arg, exc, message):
    index = make()
    index.add(np.arange(12, dtype=np.float32).reshape(3, 4))
    for call in (index.add, lambda x: index.search(x, 2), lambda x: index.search_asymmetric(x, 2)):
        with raises(exc, message):
            call(arg)
    assert len(index) == 3


@pytest.mark.parametrize("dtype", ["<f8", ">f8", ">f4"])
def test_other_float_dtypes_and_byte_orders_act_as_float32(rng, dtype):
    # Float32 values survive the round trip through every form exactly, so every result must be
    # identical to the native float32 one; a byte-swapped array read in place would not be.
    docs = rng.standard_normal((300, 32)).astype(np.float32)
    queries = rng.standard_normal((5, 32)).astype(np.float32)
    assert np.array_equal(_tarnel.rank_transform(docs[0].astype(dtype)), _tarnel.rank_transform(docs[0]))
    rq = rankquant_index(docs, 4)
    for native, other in [(rank_index(docs), rank_index(docs.astype(dtype))), (rq, rankquant_index(docs.astype(dtype), 4))]:
        for method in ("search", "search_asymmetric"):
            a = getattr(native, method)(queries, 5)
            b = getattr(other, method)(queries.astype(dtype), 5)
            assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1]), (type(native), method)
    cand = np.arange(0, 300, 7)
    a = rq.search_asymmetric_subset(queries[0], cand, 10)
    b = rq.search_asymmetric_subset(queries[0].astype(dtype), cand, 10)
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])


def test_float_widths_convert_to_float32(rng):
    v64 = rng.standard_normal(300)
    assert np.array_equal(_tarnel.rank_transform(v64), _tarnel.rank_transform(v64.astype(np.float32)))
    v16 = rng.standard_normal(300).astype(np.float16)
    assert np.array_equal(_tarnel.rank_transform(v16), _tarnel.rank_transform(v16.astype(np.float32)))
    # A float64 value beyond the float32 range becomes infinite and is refused.
    with raises(ValueError, NON_FINITE), np.errstate(over="ignore"):
        _tarnel.rank_transform(np.array([1.0, 1e300]))


def test_float32_input_is_not_modified_or_copied_needlessly():
    v = np.array([3.0, 1.0, 2.0], np.float32)
    v.flags.writeable = False  # read-only input is fine: nothing is written
    assert _tarnel.rank_transform(v).tolist() == [2, 0, 1]
    assert v.tolist() == [3.0, 1.0, 2.0]


# --- exact-dtype arrays -------------------------------------------------------------------


def test_exact_dtype_arrays():
    with raises(ValueError, NON_CONTIGUOUS):
        _tarnel.bucket_ranks(np.arange(8, dtype=np.uint16)[::2], 1)
    with pytest.raises(TypeError, match="'ranks'"):
        _tarnel.bucket_ranks(np.array([1, 0], np.int64), 1)
    with pytest.raises(TypeError, match="'ranks'"):
        _tarnel.bucket_ranks(np.zeros((2, 2), np.uint16), 1)
    # Read in place, so the other byte order is refused as another dtype rather than misread.
    with raises(TypeError, "argument 'ranks': expected a 1-D numpy array of dtype uint16, got a 1-D array of dtype >u2"):
        _tarnel.bucket_ranks(np.array([1, 0, 3, 2], ">u2"), 1)
    # Single bytes have no byte order.
    assert _tarnel.pack_buckets(np.array([3, 0, 1, 2], ">u1"), 2).tolist() == [0xC6]


# --- id lists ---------------------------------------------------------------------------------


@pytest.fixture
def subset_index(rng):
    return rankquant_index(rng.standard_normal((300, 16)).astype(np.float32), 4)


def test_ids_of_any_integer_dtype(rng, subset_index):
    q = rng.standard_normal(16).astype(np.float32)
    cand = rng.permutation(300)[:50]
    expected = subset_index.search_asymmetric_subset(q, cand, 10)
    for dtype in (np.uint32, np.int64, np.uint64, np.int32, np.int16, np.uint16):
        s, g = subset_index.search_asymmetric_subset(q, cand.astype(dtype), 10)
        assert g.tolist() == expected[1].tolist() and np.array_equal(s, expected[0]), dtype
    # Small dtypes, and a strided array of a dtype that is converted rather than used in place.
    assert sorted(subset_index.search_asymmetric_subset(q, np.array([7, 2], np.int8), 5)[1].tolist()) == [2, 7]
    assert sorted(subset_index.search_asymmetric_subset(q, np.array([7, 2], np.uint8), 5)[1].tolist()) == [2, 7]
    strided = np.arange(6, dtype=np.int64)[::2][:2]
    assert sorted(subset_index.search_asymmetric_subset(q, strided, 5)[1].tolist()) == [0, 2]


@pytest.mark.parametrize("dtype", [">u4", ">i8", ">u8", ">i4", ">u2", ">i2"])
def test_ids_in_the_other_byte_order(rng, subset_index, dtype):
    q = rng.standard_normal(16).astype(np.float32)
    cand = np.array([1, 3, 5, 258, 299, 3])  # above 255, so a swapped read cannot pass as the right id
    expected = subset_index.search_asymmetric_subset(q, cand.astype(np.uint32), 10)
    s, g = subset_index.search_asymmetric_subset(q, cand.astype(dtype), 10)
    assert g.tolist() == expected[1].tolist() and np.array_equal(s, expected[0])
    # Converted rather than used in place, so any stride will do.
    strided = np.repeat(cand, 2).astype(dtype)[::2]
    assert subset_index.search_asymmetric_subset(q, strided, 10)[1].tolist() == expected[1].tolist()


@pytest.mark.parametrize(
    "candidates, exc, message",
    [
        (np.array([3]), IndexError, "candidate id 3 out of range (index holds 3 vectors)"),
        (np.array([-1]), ValueError, "candidate id -1 is out of range for a u32 index (must be in 0..=4294967295)"),
        (np.array([2**32], np.uint64), ValueError, "candidate id 4294967296 is out of range for a u32 index (must be in 0..=4294967295)"),
        # The other byte order: values, and so the range checks and messages, are those of the native array.
        (np.array([3], ">u4"), IndexError, "candidate id 3 out of range (index holds 3 vectors)"),
        (np.array([0, -2], ">i8"), ValueError, "candidate id -2 is out of range for a u32 index (must be in 0..=4294967295)"),
        (np.array([2**32 + 1], ">u8"), ValueError, "candidate id 4294967297 is out of range for a u32 index (must be in 0..=4294967295)"),
        (np.array([1.0]), TypeError, ID_TYPE.format("float64")),
        ([1, 2], TypeError, ID_TYPE.format("a non-array object")),
        (np.array([[1]]), TypeError, ID_TYPE.format("int64")),
        (np.array([True]), TypeError, ID_TYPE.format("bool")),
        (np.arange(6, dtype=np.uint32)[::2], ValueError, NON_CONTIGUOUS),
    ],
)
def test_id_errors(rng, candidates, exc, message):
    index = rankquant_index(rng.standard_normal((3, 16)).astype(np.float32), 4)
    with raises(exc, message):
        index.search_asymmetric_subset(np.ones(16, np.float32), candidates, 2)
