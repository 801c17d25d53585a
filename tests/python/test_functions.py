"""The building-block functions: rank transform, buckets, packing, sizes and norms."""
import numpy as np
import pytest

import _tarnel
from conftest import raises, stable_double_argsort

# --- rank transform ---------------------------------------------------------


@pytest.mark.parametrize(
    "v, expected",
    [
        ([0.3, -1.0, 0.3, 2.0], [1, 0, 2, 3]),
        ([0.0, -0.0], [0, 1]),
        ([-0.0, 0.0], [0, 1]),
        ([5.0], [0]),
        ([], []),
        ([1e-45, -1e-45, 3.4028235e38, -3.4028235e38], [2, 1, 3, 0]),
    ],
)
def test_rank_transform_examples(v, expected):
    out = _tarnel.rank_transform(np.array(v, dtype=np.float32))
    assert out.dtype == np.uint16 and out.ndim == 1
    assert out.tolist() == expected


@pytest.mark.parametrize("d", [2, 7, 64, 384, 511, 512, 513, 4096, 20000])
def test_rank_transform_matches_stable_double_argsort(rng, d):
    # Few distinct values force many ties; signed zeros are mixed in.
    v = rng.integers(-3, 4, size=d).astype(np.float32) * np.float32(0.5)
    v[rng.random(d) < 0.1] = -0.0
    assert np.array_equal(_tarnel.rank_transform(v), stable_double_argsort(v))
    w = rng.standard_normal(d).astype(np.float32)
    assert np.array_equal(_tarnel.rank_transform(w), stable_double_argsort(w))


def test_rank_transform_length_limit():
    out = _tarnel.rank_transform(np.zeros(65535, np.float32))
    assert np.array_equal(out, np.arange(65535, dtype=np.uint16))
    with raises(ValueError, "length 65536 exceeds u16::MAX (65535)"):
        _tarnel.rank_transform(np.zeros(65536, np.float32))


# --- buckets, packing, sizes -------------------------------------------------


def test_rank_to_bucket_examples():
    assert [_tarnel.rank_to_bucket(r, 10, 2) for r in range(10)] == [0, 0, 0, 1, 1, 2, 2, 2, 3, 3]
    assert [_tarnel.rank_to_bucket(r, 8, 2) for r in range(8)] == [0, 0, 1, 1, 2, 2, 3, 3]
    assert _tarnel.rank_to_bucket(65534, 65535, 7) == 127
    assert _tarnel.rank_to_bucket(3, 10, 0) == 0


@pytest.mark.parametrize(
    "args, message",
    [
        ((10, 10, 2), "rank (10) must be < d (10)"),
        ((0, 10, 8), "bits must be <= 7"),
        ((0, 0, 2), "d must be > 0"),
        ((0, 0, 9), "bits must be <= 7"),
    ],
)
def test_rank_to_bucket_errors(args, message):
    with raises(ValueError, message):
        _tarnel.rank_to_bucket(*args)


def test_bucket_ranks(rng):
    out = _tarnel.bucket_ranks(np.array([1, 0, 3, 2], np.uint16), 1)
    assert out.dtype == np.uint8 and out.tolist() == [0, 0, 1, 1]
    ranks = rng.permutation(1000).astype(np.uint16)
    for bits in range(8):
        expected = (ranks.astype(np.uint64) << bits) // 1000
        assert np.array_equal(_tarnel.bucket_ranks(ranks, bits), expected)
    assert _tarnel.bucket_ranks(np.array([], np.uint16), 3).tolist() == []
    with raises(ValueError, "rank (4) must be < d (4)"):
        _tarnel.bucket_ranks(np.array([1, 0, 4, 2], np.uint16), 1)
    with raises(ValueError, "bits must be <= 7"):
        _tarnel.bucket_ranks(np.array([0], np.uint16), 8)


@pytest.mark.parametrize(
    "codes, bits, packed",
    [
        ([3, 0, 1, 2], 2, [0xC6]),
        ([1, 0, 1, 1, 0, 0, 0, 1], 1, [0xB1]),
        ([0xA, 0xC, 0x8, 0xD], 4, [0xAC, 0x8D]),
        ([], 4, []),
    ],
)
def test_pack_unpack_examples(codes, bits, packed):
    out = _tarnel.pack_buckets(np.array(codes, np.uint8), bits)
    assert out.dtype == np.uint8 and out.tolist() == packed
    back = _tarnel.unpack_buckets(np.array(packed, np.uint8), len(codes), bits)
    assert back.dtype == np.uint8 and back.tolist() == codes


@pytest.mark.parametrize("bits", [1, 2, 4])
def test_pack_unpack_round_trip(rng, bits):
    codes = rng.integers(0, 1 << bits, size=768, dtype=np.uint8)
    packed = _tarnel.pack_buckets(codes, bits)
    assert len(packed) == _tarnel.rankquant_bytes_per_vec(768, bits) == 768 * bits // 8
    assert np.array_equal(_tarnel.unpack_buckets(packed, 768, bits), codes)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _tarnel.pack_buckets(np.array([3, 0, 1, 2, 1], np.uint8), 2), "len 5 must be a multiple of 4 for bits = 2"),
        (lambda: _tarnel.pack_buckets(np.array([3, 0, 4, 2], np.uint8), 2), "bucket value 4 out of range [0, 4) for bits = 2"),
        (lambda: _tarnel.pack_buckets(np.array([3], np.uint8), 8), "bits must be 1, 2, or 4"),
        (lambda: _tarnel.pack_buckets(np.array([3, 0], np.uint8), 3), "bits must be 1, 2, or 4"),
        (lambda: _tarnel.unpack_buckets(np.array([0xC6], np.uint8), 5, 2), "packed length 1 * 4 codes/byte != d = 5"),
        (lambda: _tarnel.unpack_buckets(np.array([0xC6], np.uint8), 1, 8), "bits must be 1, 2, or 4"),
        (lambda: _tarnel.rankquant_bytes_per_vec(6, 1), "d 6 must be a multiple of 8 for bits = 1"),
        (lambda: _tarnel.rankquant_bytes_per_vec(768, 8), "bits must be 1, 2, or 4"),
        (lambda: _tarnel.bucket_centre(4, 2), "bucket 4 out of range [0, 4) for bits = 2"),
        (lambda: _tarnel.bucket_centre(0, 8), "bits must be <= 7"),
        (lambda: _tarnel.rankquant_norm(768, 8), "bits must be 1, 2, or 4"),
    ],
)
def test_value_errors(call, message):
    with raises(ValueError, message):
        call()


def test_sizes_and_centres():
    assert _tarnel.rankquant_bytes_per_vec(768, 4) == 384
    assert _tarnel.rankquant_bytes_per_vec(6, 4) == 3
    assert [_tarnel.bucket_centre(b, 2) for b in range(4)] == [-1.5, -0.5, 0.5, 1.5]
    assert _tarnel.bucket_centre(0, 0) == 0.0
    assert _tarnel.bucket_centre(0, 1) == -0.5
    assert _tarnel.bucket_centre(127, 7) == 63.5


def test_norms():
    assert _tarnel.rank_norm(4) == float(np.float32(np.sqrt(5.0)))
    assert _tarnel.rank_norm(4) == 2.2360680103302
    r0 = _tarnel.rank_norm(0)
    assert r0 == 0.0 and np.signbit(r0)
    assert _tarnel.rank_norm(1) == 0.0 and not np.signbit(_tarnel.rank_norm(1))
    assert _tarnel.rankquant_norm(768, 2) == 30.983867645263672
    # The norms are the L2 norms of centred permutation vectors.
    for d in (2, 16, 384):
        centred = np.arange(d) - (d - 1) / 2
        assert _tarnel.rank_norm(d) == pytest.approx(np.linalg.norm(centred), rel=1e-6)
        for bits in (b for b in (1, 2, 4) if d % (1 << b) == 0):
            codes = (np.arange(d) << bits) // d
            assert _tarnel.rankquant_norm(d, bits) == pytest.approx(
                np.linalg.norm(codes - ((1 << bits) - 1) / 2), rel=1e-6
            )
