"""tarnel._ext.Refine: rows kept as NumPy would encode them (float16, or int8 with a per-row
scale), rescores against a NumPy reference on the decoded rows, padding and argument checks,
take_rows and truncation inside a transaction, and .tnrf files read and mapped."""
import re

import numpy as np
import pytest

from tarnel import _ext
from conftest import raises

DIM = 48
KINDS = ["float16", "int8"]
READ_ONLY = "this index is memory-mapped and read-only; load it without mmap for a writable copy"


def normalised(x):
    x64 = np.asarray(x, np.float64)
    norm = np.linalg.norm(x64, axis=1, keepdims=True)
    return np.divide(x64, norm, out=np.zeros_like(x64), where=norm > 0).astype(np.float32)


def encoded(kind, x):
    """The payload of a store holding x: float16 rows, or int8 codes each followed by its scale."""
    y = normalised(x)
    if kind == "float16":
        return y.astype(np.float16).tobytes()
    scale = (np.abs(y).max(axis=1) / np.float32(127)).astype(np.float32)
    safe = np.where(scale > 0, scale, np.float32(1))[:, None]
    codes = np.clip(np.rint(y / safe), -127, 127).astype(np.int8)
    return b"".join(c.tobytes() + s.tobytes() for c, s in zip(codes, scale))


def decoded(kind, x):
    y = normalised(x)
    if kind == "float16":
        return y.astype(np.float16).astype(np.float64)
    scale = (np.abs(y).max(axis=1) / np.float32(127)).astype(np.float32)
    safe = np.where(scale > 0, scale, np.float32(1))[:, None]
    return np.clip(np.rint(y / safe), -127, 127) * scale[:, None].astype(np.float64)


def check_rescore(kind, docs, queries, rows, k, got):
    """got = (scores, rows) is each query's best min(k, m) candidates by the NumPy reference,
    rank by rank within float rounding (exact ties may come either way there), padded."""
    scores, ids = got
    x, q = decoded(kind, docs), normalised(queries).astype(np.float64)
    cols = min(k, rows.shape[1])
    assert scores.shape == ids.shape == (len(queries), cols)
    assert scores.dtype == np.float32 and ids.dtype == np.int64
    for i, cand in enumerate(rows):
        valid = cand[cand >= 0]
        want = np.sort(x[valid] @ q[i])[::-1][:cols]
        n = len(want)
        np.testing.assert_allclose(scores[i, :n], want, rtol=0, atol=1e-6)
        np.testing.assert_allclose(scores[i, :n], x[ids[i, :n]] @ q[i], rtol=0, atol=1e-6)
        assert np.all(scores[i, n:] == -np.inf) and np.all(ids[i, n:] == -1)
        assert np.all(np.diff(scores[i, :n]) <= 0)


@pytest.fixture
def docs(rng):
    d = rng.standard_normal((300, DIM)).astype(np.float32)
    d[10] = 0  # a zero row stays zero
    d[250] = d[7]  # two equal rows: equal scores, the lower row first
    return d


@pytest.fixture
def candidates(rng):
    rows = rng.integers(0, 300, size=(25, 30)).astype(np.int64)
    rows[rng.random(rows.shape) < 0.2] = -1
    rows[4] = -1  # a query with no candidates
    rows[5, :3] = [250, 7, 250]  # repeats are scored as often as given
    return rows


@pytest.mark.parametrize("kind", KINDS)
def test_rows_are_the_numpy_encoding(tmp_path, docs, kind):
    store = _ext.Refine(DIM, kind)
    assert repr(store) == f"Refine(dim=48, kind='{kind}', n=0)"
    store.add(docs[:100])
    store.add(docs[100:101])
    store.add(docs[101:])
    per_vec = 2 * DIM if kind == "float16" else DIM + 4
    assert (len(store), store.dim, store.kind, store.bytes_per_vec) == (300, DIM, kind, per_vec)
    assert store.byte_size == 300 * per_vec and not store.is_mapped
    path = tmp_path / "r.tnrf"
    store.write(str(path))
    data = path.read_bytes()
    assert data[:6] == b"TNRF\x01" + bytes([KINDS.index(kind)])
    assert data[6:14] == np.array([DIM, 300], "<u4").tobytes() and not any(data[14:4096])
    assert data[4096:] == encoded(kind, docs)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("k", [1, 10, 40])
def test_rescore_matches_numpy(rng, docs, candidates, kind, k):
    store = _ext.Refine(DIM, kind)
    store.add(docs)
    queries = rng.standard_normal((25, DIM)).astype(np.float32)
    queries[5] = docs[7] * 3  # finds rows 7 and 250 first
    got = store.rescore(queries, candidates, k)
    check_rescore(kind, docs, queries, candidates, k, got)
    scores, ids = got
    assert ids[5, :min(k, 3)].tolist() == [7, 250, 250][:k]
    assert ids[4].tolist() == [-1] * min(k, 30)
    # Every query alone gives its row of the batch.
    for i in (0, 5, 24):
        one = store.rescore(queries[i:i + 1], candidates[i:i + 1], k)
        np.testing.assert_array_equal(one[0], scores[i:i + 1])
        np.testing.assert_array_equal(one[1], ids[i:i + 1])


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s, q, r: s.rescore(q, np.array([[0, 300]]), 2), ValueError,
         "rescore: candidate 300 of query 0 is out of range (the store holds 300 rows; -1 marks an empty slot)"),
        (lambda s, q, r: s.rescore(q, np.array([[0, -2]]), 2), ValueError,
         "rescore: candidate -2 of query 0 is out of range (the store holds 300 rows; -1 marks an empty slot)"),
        (lambda s, q, r: s.rescore(q, r.astype(np.int32), 2), TypeError, None),
        (lambda s, q, r: s.rescore(q, r[0], 2), TypeError, None),
        (lambda s, q, r: s.rescore(np.vstack([q, q]), r, 2), ValueError, "rows has 1 rows for 2 queries"),
        (lambda s, q, r: s.rescore(q, np.array([[0, 5, 1, 6]])[:, ::2], 2), ValueError,
         "array must be C-contiguous; call np.ascontiguousarray() first"),
        (lambda s, q, r: s.rescore(q * np.nan, r, 2), ValueError, None),
        (lambda s, q, r: s.rescore(q[:, :10], r, 2), ValueError, None),
        (lambda s, q, r: _ext.Refine(DIM, "float32"), ValueError, "kind must be 'float16' or 'int8'"),
        (lambda s, q, r: _ext.Refine(0, "int8"), ValueError, "dim must be in [1, 65535]"),
    ],
)
def test_checks(docs, call, exc, message):
    store = _ext.Refine(DIM, "int8")
    store.add(docs)
    with raises(exc, message):
        call(store, docs[:1], np.array([[0, 1]], np.int64))


@pytest.mark.parametrize("kind", KINDS)
def test_take_rows_and_truncate_in_a_transaction(rng, docs, kind):
    store = _ext.Refine(DIM, kind)
    store.add(docs[:200])
    queries = rng.standard_normal((3, DIM)).astype(np.float32)
    picked = np.array([199, 3, 3, 150])
    taken = _ext.take_rows(store, picked)
    assert type(taken) is _ext.Refine and len(taken) == 4
    check_rescore(kind, docs[picked], queries, np.tile(np.arange(4), (3, 1)), 4,
                  taken.rescore(queries, np.tile(np.arange(4), (3, 1)), 4))

    before = store.rescore(queries, np.tile(np.arange(200), (3, 1)), 7)
    with pytest.raises(RuntimeError, match="boom"):
        with _ext.Transaction([store]) as txn:
            assert txn.counts == (200,)
            store.reserve(400)
            store.add(docs[200:])
            assert len(store) == 300
            raise RuntimeError("boom")
    assert len(store) == 200 and store.byte_size == 200 * store.bytes_per_vec
    after = store.rescore(queries, np.tile(np.arange(200), (3, 1)), 7)
    np.testing.assert_array_equal(after[1], before[1])
    _ext.truncate(store, 150)
    assert len(store) == 150
    with raises(ValueError, "truncate: n = 151 exceeds the 150 vectors the index holds"):
        _ext.truncate(store, 151)


@pytest.mark.parametrize("kind", KINDS)
def test_write_and_load_read_and_mapped(tmp_path, rng, docs, candidates, kind):
    store = _ext.Refine(DIM, kind)
    store.add(docs)
    path = str(tmp_path / "r.tnrf")
    store.write(path)
    queries = rng.standard_normal((25, DIM)).astype(np.float32)
    want = store.rescore(queries, candidates, 10)
    read, mapped = _ext.Refine.load(path), _ext.Refine.load(path, mmap=True)
    assert not read.is_mapped and mapped.is_mapped
    for loaded in (read, mapped):
        assert (repr(loaded), loaded.byte_size, loaded.kind) == (repr(store), store.byte_size, kind)
        got = loaded.rescore(queries, candidates, 10)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
    for change in (lambda: mapped.add(docs[:1]), lambda: mapped.reserve(1000), lambda: _ext.truncate(mapped, 10)):
        with raises(ValueError, READ_ONLY):
            change()
    assert len(mapped) == 300
    # The rows of a mapped store are not read: a bad value is refused by a read load only.
    data = bytearray(open(path, "rb").read())
    if kind == "float16":
        data[4096 + 2 * DIM + 6:4096 + 2 * DIM + 8] = np.float16(np.inf).tobytes()
        message = "TNRF row 1 holds a non-finite value at coordinate 3"
    else:
        data[4096 + 2 * (DIM + 4) - 4:4096 + 2 * (DIM + 4)] = np.float32(-1).tobytes()
        message = "TNRF row 1 has scale -1 (expected finite and not negative)"
    bad = tmp_path / "bad.tnrf"
    bad.write_bytes(bytes(data))
    with pytest.raises(OSError, match=re.escape(f"{bad}: {message}")):
        _ext.Refine.load(str(bad))
    assert len(_ext.Refine.load(str(bad), mmap=True)) == 300
