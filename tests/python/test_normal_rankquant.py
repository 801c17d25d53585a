"""NormalRankQuant: the code book against an independent SciPy computation, scores against a NumPy
model of the integer formula (exact equality), packing, files and the class surface."""
import functools
import struct

import numpy as np
import pytest
from scipy.special import ndtr, ndtri

import tarnel
from conftest import ID_TYPE, exact, stable_double_argsort

NormalRankQuant = tarnel.NormalRankQuant


# --- an independent model of the code ------------------------------------------------


@functools.lru_cache(maxsize=None)
def lloyd_max(levels, tol=1e-15, max_iter=200_000):
    """Lloyd-Max thresholds of the standard normal for `levels` levels, by plain iteration."""
    t = ndtri(np.arange(1, levels) / levels)
    pdf = lambda x: np.exp(-0.5 * x * x) / np.sqrt(2 * np.pi)  # noqa: E731
    for _ in range(max_iter):
        edges = np.concatenate([[-np.inf], t, [np.inf]])
        a, b = edges[:-1], edges[1:]
        y = (pdf(a) - pdf(b)) / (ndtr(b) - ndtr(a))
        new = (y[:-1] + y[1:]) / 2
        if np.max(np.abs(new - t)) < tol:
            break
        t = new
    return (new - new[::-1]) / 2  # exactly symmetric, the middle threshold exactly 0


def round_half_away(x):
    a = np.abs(x)
    r = np.floor(a)
    r += (a - r) >= 0.5
    return np.copysign(r, x)


def model_book(dim, bits):
    levels = 1 << bits
    t = lloyd_max(levels)
    s = ndtri((np.arange(dim) + 0.5) / dim)
    code = np.searchsorted(t, s, side="left")
    sizes = np.bincount(code, minlength=levels)
    cent = np.array([s[code == j].mean() if sizes[j] else 0.0 for j in range(levels)])
    c_scale = np.abs(cent).max() / 127
    c8 = round_half_away(cent / c_scale).astype(np.int64)
    return dict(thresholds=t, code=code, sizes=sizes, cent=cent, c8=c8, norm8_sq=int((c8[code] ** 2).sum()))


def model_codes(x, book):
    ranks = np.stack([stable_double_argsort(r) for r in x]).astype(np.int64)
    return book["code"][ranks]


def model_query(q):
    """normalise (float32, coordinate-order sum) then int8 with one scale, ties away from zero."""
    q = np.asarray(q, np.float32)
    sq = np.cumsum(q * q, dtype=np.float32)[-1]
    norm = np.sqrt(sq, dtype=np.float32)
    if norm <= np.float32(1e-12):
        return np.zeros(q.shape, np.int64), 0.0
    qn = q * (np.float32(1) / norm)
    m = float(np.abs(qn).max())
    return round_half_away(qn.astype(np.float64) * 127.0 / m).astype(np.int64), m / 127.0


def model_asym_scores(docs, queries, book):
    c = book["c8"][model_codes(docs, book)]
    norm8 = np.sqrt(float(book["norm8_sq"]))
    out = []
    for q in queries:
        q8, q_scale = model_query(q)
        factor = q_scale / norm8
        out.append(((c @ q8).astype(np.float64) * factor).astype(np.float32))
    return np.stack(out)


def model_sym_scores(docs, queries, book):
    c = book["c8"][model_codes(docs, book)]
    cq = book["c8"][model_codes(queries, book)]
    return ((cq @ c.T).astype(np.float64) * (1.0 / float(book["norm8_sq"]))).astype(np.float32)


def ranked(scores, k):
    """(scores, ids) of each row's top k by score descending, ties by ascending id."""
    ids = np.stack([np.lexsort((np.arange(len(r)), -r))[:k] for r in scores])
    return np.take_along_axis(scores, ids, 1), ids


# --- the code book ---------------------------------------------------------------------


@pytest.mark.parametrize("bits", [2, 3, 4, 5])
@pytest.mark.parametrize("dim", [2, 7, 31, 100, 384, 385, 1000])
def test_code_book_matches_independent_model(dim, bits):
    got = tarnel.normal_code_book(dim, bits)
    want = model_book(dim, bits)
    np.testing.assert_allclose(got["thresholds"], want["thresholds"], rtol=0, atol=1e-12)
    np.testing.assert_array_equal(got["code_of_rank"], want["code"])
    np.testing.assert_array_equal(got["bucket_sizes"], want["sizes"])
    np.testing.assert_allclose(got["centroids"], want["cent"], rtol=0, atol=1e-13)
    np.testing.assert_array_equal(got["c8"], want["c8"])
    assert got["norm8_sq"] == want["norm8_sq"]
    assert got["bytes_per_vec"] == -(-dim // 8) * bits


def test_code_book_d384_b4_bucket_sizes():
    book = tarnel.normal_code_book(384, 4)
    assert book["bucket_sizes"].tolist() == [3, 10, 16, 23, 29, 34, 38, 39, 39, 38, 34, 29, 23, 16, 10, 3]
    assert book["thresholds"][7] == 0.0
    np.testing.assert_allclose(book["thresholds"], -book["thresholds"][::-1], rtol=0, atol=0)


# --- scores: exact equality with the integer model --------------------------------------


@pytest.mark.kernels
@pytest.mark.parametrize("bits", [2, 3, 4, 5])
@pytest.mark.parametrize("dim", [9, 64, 100, 384])
def test_scores_equal_integer_model(rng, dim, bits):
    docs = rng.standard_normal((300, dim)).astype(np.float32)
    queries = rng.standard_normal((5, dim)).astype(np.float32)
    queries[0] = 0.0  # a zero query scores every row 0: ids ascending
    index = NormalRankQuant(dim, bits)
    index.add(docs)
    book = model_book(dim, bits)
    for search, model in ((index.search_asymmetric, model_asym_scores), (index.search, model_sym_scores)):
        scores, ids = search(queries, 10)
        want_scores, want_ids = ranked(model(docs, queries, book), 10)
        np.testing.assert_array_equal(ids, want_ids)
        np.testing.assert_array_equal(scores, want_scores)


@pytest.mark.kernels
def test_many_queries_equal_one_at_a_time(rng):
    """Blocked many-query scans and one-query scans give the same bits."""
    docs = rng.standard_normal((2000, 384)).astype(np.float32)
    queries = rng.standard_normal((70, 384)).astype(np.float32)
    index = NormalRankQuant(384, 4)
    index.add(docs)
    for search in (index.search_asymmetric, index.search):
        scores, ids = search(queries, 7)
        for i in (0, 33, 69):
            s1, i1 = search(queries[i : i + 1], 7)
            np.testing.assert_array_equal(i1[0], ids[i])
            np.testing.assert_array_equal(s1[0], scores[i])


def test_ties_broken_by_id():
    docs = np.tile(np.arange(16, dtype=np.float32), (5, 1))  # five identical rows
    index = NormalRankQuant(16, 3)
    index.add(docs)
    scores, ids = index.search_asymmetric(docs[:1], 5)
    assert ids.tolist() == [[0, 1, 2, 3, 4]] and len(set(scores[0].tolist())) == 1


@pytest.mark.kernels
def test_subset_matches_full_search(rng):
    docs = rng.standard_normal((500, 96)).astype(np.float32)
    q = rng.standard_normal(96).astype(np.float32)
    index = NormalRankQuant(96, 5)
    index.add(docs)
    full_s, full_i = index.search_asymmetric(q[None], 500)
    cand = np.array([400, 3, 77, 3, 250], np.int64)
    s, i = index.search_asymmetric_subset(q, cand, 10)
    assert len(i) == 5 and i.tolist().count(3) == 2
    lookup = dict(zip(full_i[0].tolist(), full_s[0].tolist()))
    with pytest.raises(ValueError, match="candidate list length 501 exceeds n_vectors 500"):
        index.search_asymmetric_subset(q, np.zeros(501, np.int64), 3)
    assert s.tolist() == [lookup[j] for j in i.tolist()]
    assert list(s) == sorted(s, reverse=True)


@pytest.mark.kernels
def test_batched_subset_equals_one_query_at_a_time(rng):
    docs = rng.standard_normal((400, 64)).astype(np.float32)
    queries = rng.standard_normal((9, 64)).astype(np.float32)
    index = NormalRankQuant(64, 4)
    index.add(docs)
    cand = rng.integers(0, 400, size=(9, 30))
    scores, ids = index.search_asymmetric_subset_batched(queries, cand, 10)
    assert scores.shape == ids.shape == (9, 10)
    for q in range(9):
        s1, i1 = index.search_asymmetric_subset(queries[q], cand[q], 10)
        np.testing.assert_array_equal(ids[q], i1)
        np.testing.assert_array_equal(scores[q], s1)
    with pytest.raises(ValueError, match="candidates has 8 rows for 9 queries"):
        index.search_asymmetric_subset_batched(queries, cand[:8], 10)
    with pytest.raises(IndexError):
        index.search_asymmetric_subset_batched(queries, cand + 400, 10)


class _Hostile(np.ndarray):
    """An ndarray whose methods must not be needed: the lists are read through the buffer."""

    def reshape(self, *a, **k):
        raise AssertionError("reshape called")

    def __array__(self, *a, **k):
        raise AssertionError("__array__ called")

    def astype(self, *a, **k):
        raise AssertionError("astype called")

    @property
    def dtype(self):
        raise AssertionError("dtype read through the class")


@pytest.fixture
def ragged(rng):
    docs = rng.standard_normal((400, 64)).astype(np.float32)
    docs[200:210] = docs[3]  # equal rows: ties broken by id
    index = NormalRankQuant(64, 3)
    index.add(docs)
    lengths = [0, 7, 1, 30, 0, 400, 12, 2]
    queries = rng.standard_normal((len(lengths), 64)).astype(np.float32)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    cand = rng.integers(0, 400, size=offsets[-1])
    cand[offsets[3] : offsets[3] + 3] = [3, 205, 3]  # a repeat and a tie
    return index, queries, offsets, cand


@pytest.mark.kernels
@pytest.mark.parametrize("k", [1, 5, 30, 1000])
def test_ragged_subset_rows_are_subset_searches(ragged, k):
    index, queries, offsets, cand = ragged
    scores, ids = index.search_asymmetric_subset_ragged(queries, offsets, cand, k)
    width = min(k, int(np.diff(offsets).max()))
    assert scores.dtype == np.float32 and ids.dtype == np.int64 and scores.shape == ids.shape == (8, width)
    for q in range(8):
        s1, i1 = index.search_asymmetric_subset(queries[q], cand[offsets[q] : offsets[q + 1]], k)
        np.testing.assert_array_equal(ids[q, : len(i1)], i1)
        np.testing.assert_array_equal(scores[q, : len(s1)], s1)
        assert (ids[q, len(i1) :] == -1).all() and (scores[q, len(s1) :] == -np.inf).all()


def test_ragged_subset_reads_any_integer_arrays_through_their_buffers(ragged):
    index, queries, offsets, cand = ragged
    want = index.search_asymmetric_subset_ragged(queries, offsets, cand, 9)
    strided = np.zeros(2 * len(cand), np.uint32)[::2]  # not contiguous
    strided[:] = cand
    for q, off, ids in [
        (queries, offsets.astype(np.uint64), cand.astype(np.uint16)),
        (queries, offsets.astype(">i4"), cand.astype(">u4")),
        (queries.astype(np.float64).view(_Hostile), offsets.view(_Hostile), strided.view(_Hostile)),
        (queries.view(_Hostile), offsets, cand),
    ]:
        for a, b in zip(index.search_asymmetric_subset_ragged(q, off, ids, 9), want):
            np.testing.assert_array_equal(a, b)
    # The rectangular form reads its matrix the same way.
    matrix = np.ascontiguousarray(cand[:40].reshape(8, 5))
    want = index.search_asymmetric_subset_batched(queries, matrix, 3)
    for a, b in zip(index.search_asymmetric_subset_batched(queries, matrix.T.copy().T.view(_Hostile), 3), want):
        np.testing.assert_array_equal(a, b)


def test_ragged_subset_empty_shapes(ragged):
    index, queries, _, cand = ragged
    assert [a.shape for a in index.search_asymmetric_subset_ragged(queries[:0], np.zeros(1, int), cand[:0], 5)] == [
        (0, 0), (0, 0)]
    scores, ids = index.search_asymmetric_subset_ragged(queries[:2], np.zeros(3, int), cand[:0], 5)
    assert scores.shape == ids.shape == (2, 0)


@pytest.mark.parametrize(
    "offsets, cand, exc, message",
    [
        ([0, 2, 4], [1, 2, 3, 4], ValueError, "offsets has 3 entries for 3 queries; expected nq + 1 = 4"),
        ([1, 2, 3, 4], [1, 2, 3, 4], ValueError, "offsets must start at 0, got 1"),
        ([0, 3, 2, 4], [1, 2, 3, 4], ValueError, "offsets must be non-decreasing: offsets[1] = 3 > offsets[2] = 2"),
        ([0, 1, 2, 3], [1, 2, 3, 4], ValueError, "offsets must end at len(candidates) = 4, got 3"),
        ([0, 1, 2, 5], [1, 2, 3, 4], ValueError, "offsets must end at len(candidates) = 4, got 5"),
        ([0, -1, 2, 4], [1, 2, 3, 4], ValueError, "offsets[1] = -1 is negative"),
        ([0, 1, 2, 4], [1, 2, 3, 400], ValueError, "candidate id 400 out of range (index holds 400 vectors)"),
        ([0, 1, 2, 4], [1, 2, 3, -4], ValueError,
         "candidate id -4 is out of range for a u32 index (must be in 0..=4294967295)"),
        ([0, 0, 0, 401], [7] * 401, ValueError,
         "search_asymmetric_subset_ragged: list 2 has 401 candidates, more than n_vectors 400; "
         "deduplicate repeated ids before calling"),
        (np.array([0.0, 1, 2, 4]), [1, 2, 3, 4], TypeError, "offsets must be a 1-D integer NumPy array; got float64"),
        (np.zeros((2, 2), int), [1, 2, 3, 4], TypeError, "offsets must be a 1-D integer NumPy array; got int64"),
        ([0, 1, 2, 4], np.ones((2, 2), int), TypeError, ID_TYPE.format("int64")),
    ],
)
def test_ragged_subset_refuses_bad_lists(ragged, offsets, cand, exc, message):
    index, queries, _, _ = ragged
    with pytest.raises(exc, match=exact(message)):
        index.search_asymmetric_subset_ragged(queries[:3], np.asarray(offsets), np.asarray(cand), 5)


# --- surface ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dim, bits, message",
    [
        (384, 1, "bits must be 2, 3, 4, or 5"),
        (384, 6, "bits must be 2, 3, 4, or 5"),
        (1, 4, "dim must be in [2, 65535]"),
        (65536, 4, "dim must be in [2, 65535]"),
    ],
)
def test_constructor_refuses(dim, bits, message):
    with pytest.raises(ValueError, match=exact(message)):
        NormalRankQuant(dim, bits)


@pytest.mark.parametrize("dim, bits, per_vec", [(384, 4, 192), (384, 3, 144), (385, 5, 245), (7, 2, 2)])
def test_shape_and_sizes(rng, dim, bits, per_vec):
    index = NormalRankQuant(dim, bits)
    assert (index.dim, index.bits, index.bytes_per_vec, len(index)) == (dim, bits, per_vec, 0)
    assert index.is_empty() and repr(index) == f"NormalRankQuant(dim={dim}, bits={bits}, n=0)"
    index.add(rng.standard_normal((3, dim)))
    assert (len(index), index.byte_size) == (3, 3 * per_vec)
    scores, ids = index.search(rng.standard_normal((1, dim)), 10)
    assert scores.shape == ids.shape == (1, 3)


def test_add_refuses_bad_input_and_adds_nothing(rng):
    index = NormalRankQuant(16, 4)
    bad = rng.standard_normal((4, 16)).astype(np.float32)
    bad[3, 5] = np.nan
    with pytest.raises(ValueError):
        index.add(bad)
    with pytest.raises(ValueError):
        index.add(np.zeros((2, 15), np.float32))
    assert len(index) == 0


def test_reserve_keeps_contents_and_checks_the_count(rng):
    docs = rng.standard_normal((300, 32)).astype(np.float32)
    grown, reserved = NormalRankQuant(32, 4), NormalRankQuant(32, 4)
    grown.add(docs)
    reserved.add(docs[:100])
    reserved.reserve(50)  # below len: nothing to do
    reserved.reserve(1000)
    reserved.add(docs[100:])
    assert reserved.byte_size == grown.byte_size
    for a, b in zip(reserved.search_asymmetric(docs[:5], 7), grown.search_asymmetric(docs[:5], 7)):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match="MAX_VECTORS"):
        reserved.reserve(tarnel.MAX_VECTORS + 1)
    with pytest.raises((ValueError, OverflowError)):
        reserved.reserve(-1)
    assert len(reserved) == 300


def test_swap_remove(rng):
    docs = rng.standard_normal((5, 32)).astype(np.float32)
    index = NormalRankQuant(32, 4)
    index.add(docs)
    assert index.swap_remove(1) == 4
    _, ids = index.search_asymmetric(docs[4:5], 1)
    assert ids.tolist() == [[1]]
    with pytest.raises(IndexError):
        index.swap_remove(4)


# --- files -----------------------------------------------------------------------------


def test_file_round_trip(tmp_path, rng):
    docs = rng.standard_normal((50, 100)).astype(np.float32)
    index = NormalRankQuant(100, 3)
    index.add(docs)
    path = tmp_path / "i.tnnq"
    index.write(str(path))
    loaded = NormalRankQuant.load(str(path))
    assert (loaded.dim, loaded.bits, len(loaded)) == (100, 3, 50)
    q = rng.standard_normal((4, 100))
    for a, b in zip(index.search_asymmetric(q, 5), loaded.search_asymmetric(q, 5)):
        np.testing.assert_array_equal(a, b)
    raw = path.read_bytes()
    # Version 2: the header, the payload offset 4096, zeros up to it, then the rows.
    assert raw[:5] == b"TNNQ\x02" and struct.unpack("<I", raw[14:18]) == (4096,) and not any(raw[18:4096])
    assert len(raw) == 4096 + 50 * 13 * 3
    # A version-1 file of the same rows loads to the same index.
    old = tmp_path / "old.tnnq"
    old.write_bytes(_file(3, 100, 50, raw[4096:]))
    np.testing.assert_array_equal(NormalRankQuant.load(str(old)).search_asymmetric(q, 5)[1],
                                  index.search_asymmetric(q, 5)[1])


def _file(bits, dim, n, payload, magic=b"TNNQ", version=1):
    return magic + bytes([version, bits]) + struct.pack("<II", dim, n) + payload


@pytest.mark.parametrize(
    "make",
    [
        lambda row: _file(4, 16, 1, row, magic=b"TNRQ"),
        lambda row: _file(4, 16, 1, row, version=9),
        lambda row: _file(6, 16, 1, row),
        lambda row: _file(4, 1, 1, row),
        lambda row: _file(4, 16, 2, row),
        lambda row: _file(4, 16, 1, row + b"\0"),
        lambda row: _file(4, 16, 1, bytes(len(row))),  # every code 0: not a coded rank vector
    ],
    ids=["magic", "version", "bits", "dim", "truncated", "trailing", "composition"],
)
def test_load_refuses_bad_files(tmp_path, rng, make):
    index = NormalRankQuant(16, 4)
    index.add(rng.standard_normal((1, 16)))
    good = tmp_path / "good.tnnq"
    index.write(str(good))
    row = good.read_bytes()[14:]
    bad = tmp_path / "bad.tnnq"
    bad.write_bytes(make(row))
    with pytest.raises(OSError):
        NormalRankQuant.load(str(bad))


def test_file_errors_name_the_file(tmp_path, rng):
    """As Python's own file functions raise: with several files per index, the error says which."""
    missing = str(tmp_path / "gone" / "i.tnnq")
    index = NormalRankQuant(16, 4)
    for call in (lambda: NormalRankQuant.load(missing), lambda: index.write(missing)):
        with pytest.raises(FileNotFoundError) as e:
            call()
        assert (e.value.errno, e.value.strerror, e.value.filename) == (2, "No such file or directory", missing)
        assert str(e.value) == f"[Errno 2] No such file or directory: {missing!r}"
    # Content refusals have no error number: the text names the file.
    bad = tmp_path / "bad.tnnq"
    bad.write_bytes(_file(4, 16, 1, bytes(8)))
    with pytest.raises(OSError) as e:
        NormalRankQuant.load(str(bad))
    assert type(e.value) is OSError and e.value.errno is None
    assert str(e.value).startswith(f"{bad}: TNNQ row 0 violates constant composition: ")
