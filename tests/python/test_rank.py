"""The Rank class: construction, add, both searches, swap_remove, files, concurrency."""
import inspect
import os
import struct
import threading

import numpy as np
import pytest

import _tarnel
from conftest import (
    asymmetric_reference,
    exact,
    load_bytes,
    rank_header,
    rank_index,
    stable_double_argsort,
    symmetric_reference,
)

PATH_PARAGRAPH = (
    "`path` is forwarded to the filesystem unmodified \u2014 no `..` / traversal\n"
    "sanitisation \u2014 so treat it as trusted input (see the module docstring)."
)


def reference_sym(docs, queries):
    """Spearman correlation: the codes are the ranks themselves."""
    return symmetric_reference(docs, queries, docs.shape[1])


def reference_asym(docs, queries):
    return asymmetric_reference(docs, queries, docs.shape[1])


@pytest.fixture
def data(rng):
    return rng.standard_normal((500, 48)).astype(np.float32), rng.standard_normal((7, 48)).astype(np.float32)


def test_surface():
    assert list(vars(_tarnel))[6] == "Rank"
    index = _tarnel.Rank(4)
    assert (len(index), index.is_empty(), repr(index), index.byte_size) == (0, True, "Rank(dim=4, n=0)", 0)
    assert (index.dim, index.bytes_per_vec) == (4, 8)
    assert str(inspect.signature(_tarnel.Rank)) == "(dim)"
    assert list(inspect.signature(_tarnel.Rank.is_empty).parameters) == ["self"]
    assert list(inspect.signature(_tarnel.Rank.search).parameters) == ["self", "queries", "k"]
    assert str(inspect.signature(_tarnel.Rank.load)) == "(path)"
    assert _tarnel.Rank.write.__doc__ == "Serialise the rank index to a `.tnr` file.\n\n" + PATH_PARAGRAPH
    assert _tarnel.Rank.load.__doc__ == (
        "Load a `Rank` index from a `.tnr` file previously written by [`Rank::write`]\n"
        "(legacy `.kwr` files are also accepted).\n\n" + PATH_PARAGRAPH
    )
    assert _tarnel.Rank.search_asymmetric.__doc__ == (
        "Asymmetric rank-cosine search: queries stay as L2-normalised FP32, stored\ndocuments are integer ranks."
    )
    with pytest.raises(AttributeError):
        index.dim = 5


@pytest.mark.parametrize("dim, exc", [(1, ValueError), (65536, ValueError), (0, ValueError), (-1, OverflowError)])
def test_constructor_limits(dim, exc):
    with pytest.raises(exc, match=exact("dim must be in [2, 65535]") if exc is ValueError else None):
        _tarnel.Rank(dim)
    assert _tarnel.Rank(2).dim == 2 and _tarnel.Rank(65535).dim == 65535


def test_add_stores_ranks_and_sizes():
    index = _tarnel.Rank(3)
    assert index.add(np.array([[3.0, 1.0, 2.0], [1.0, 1.0, 0.0]], np.float32)) is None
    assert (len(index), index.byte_size, index.bytes_per_vec, repr(index)) == (2, 12, 6, "Rank(dim=3, n=2)")
    index.add(np.zeros((0, 3), np.float32))
    assert len(index) == 2
    # The stored ranks are the permutations: each row scores 1.0 against itself.
    scores, ids = index.search(np.array([[3.0, 1.0, 2.0], [1.0, 1.0, 0.0]]), 1)
    assert ids.tolist() == [[0], [1]] and np.allclose(scores, 1.0)


def test_search_argument_rules():
    index = _tarnel.Rank(4)
    q = np.ones((1, 4), np.float32)
    with pytest.raises(OverflowError):
        index.search(q, -1)
    with pytest.raises(TypeError, match="'k'"):
        index.search(q, "3")
    s, i = index.search(queries=q, k=3)
    assert s.shape == i.shape == (1, 0)


@pytest.mark.parametrize("method", ["search", "search_asymmetric"])
def test_result_shapes(rng, method):
    index = _tarnel.Rank(8)
    q = rng.standard_normal((3, 8)).astype(np.float32)
    s, i = getattr(index, method)(q, 5)
    assert s.shape == i.shape == (3, 0)
    index.add(rng.standard_normal((5, 8)).astype(np.float32))
    s, i = getattr(index, method)(q, 0)
    assert s.shape == i.shape == (3, 0)
    s, i = getattr(index, method)(q, 10**6)
    assert s.shape == i.shape == (3, 5) and s.dtype == np.float32 and i.dtype == np.int64
    assert sorted(i[0].tolist()) == [0, 1, 2, 3, 4]
    s, i = getattr(index, method)(np.zeros((0, 8), np.float32), 2)
    assert s.shape == i.shape == (0, 2)
    s, i = getattr(index, method)(q[:1], 2)
    assert s.shape == (1, 2) and s.flags.c_contiguous and s.flags.writeable


@pytest.mark.kernels
@pytest.mark.parametrize("method, reference", [("search", reference_sym), ("search_asymmetric", reference_asym)])
def test_scores_match_numpy_reference(data, method, reference):
    docs, queries = data
    index = rank_index(docs)
    scores, ids = getattr(index, method)(queries, 10)
    expected = reference(docs, queries)
    np.testing.assert_allclose(scores, np.take_along_axis(expected, ids, axis=1), atol=2e-6)
    # Ids are the true top 10 (up to near-ties within rounding).
    best = np.sort(expected, axis=1)[:, ::-1][:, :10]
    np.testing.assert_allclose(scores, best, atol=2e-6)
    assert np.all(np.diff(scores, axis=1) <= 0)


@pytest.mark.kernels
def test_ties_break_by_id_at_the_cut():
    # Four documents with the same ordering tie at every score; two more are reversed.
    base = np.arange(16, dtype=np.float32)
    docs = np.stack([base, base[::-1], base * 2, base + 1, base[::-1] * 3, base * 0.5])
    index = _tarnel.Rank(16)
    index.add(docs)
    for method in ("search", "search_asymmetric"):
        scores, ids = getattr(index, method)(base[None, :], 3)
        assert ids.tolist() == [[0, 2, 3]], method
        scores, ids = getattr(index, method)(base[None, ::-1].copy(), 6)
        assert ids.tolist() == [[1, 4, 0, 2, 3, 5]], method
    scores, _ = index.search(base[None, :], 6)
    assert scores[0, 0] == pytest.approx(1.0, abs=1e-6) and scores[0, -1] == pytest.approx(-1.0, abs=1e-6)


def test_dim_two_and_zero_query():
    index = _tarnel.Rank(2)
    index.add(np.array([[0.0, 1.0], [1.0, 0.0]], np.float32))
    s, i = index.search(np.array([[0.0, 1.0]], np.float32), 2)
    assert i.tolist() == [[0, 1]] and s[0] == pytest.approx([1.0, -1.0], abs=2e-7)
    s, i = index.search_asymmetric(np.array([[0.0, 1.0]], np.float32), 2)
    assert i.tolist() == [[0, 1]] and s[0] == pytest.approx([0.70710677, -0.70710677])
    s, i = index.search_asymmetric(np.zeros((1, 2), np.float32), 2)
    assert i.tolist() == [[0, 1]] and s.tolist() == [[0.0, 0.0]]


def test_swap_remove():
    rows = np.array([[1, 2, 3], [3, 2, 1], [2, 3, 1]], np.float32)
    index = _tarnel.Rank(3)
    index.add(rows)
    assert index.swap_remove(0) == 2
    assert len(index) == 2
    _, ids = index.search(rows[2:3], 1)
    assert ids.tolist() == [[0]]  # the former row 2 now sits at 0
    assert index.swap_remove(1) == 1 and len(index) == 1
    with pytest.raises(IndexError, match=exact("index 1 out of range (index holds 1 vectors)")):
        index.swap_remove(1)
    with pytest.raises(OverflowError):
        index.swap_remove(-1)
    assert index.swap_remove(0) == 0 and index.is_empty()
    with pytest.raises(IndexError, match=exact("index 0 out of range (index holds 0 vectors)")):
        index.swap_remove(0)


# --- files ---------------------------------------------------------------------


def test_write_load_round_trip(tmp_path, data):
    docs, queries = data
    index = rank_index(docs)
    path = tmp_path / "index.tnr"
    assert index.write(str(path)) is None
    raw = path.read_bytes()
    assert raw[:13] == rank_header(dim=48, n=500) and len(raw) == 13 + 2 * 48 * 500
    assert np.array_equal(np.frombuffer(raw[13:13 + 96], "<u2"), stable_double_argsort(docs[0]))
    loaded = _tarnel.Rank.load(str(path))
    assert isinstance(loaded, _tarnel.Rank) and repr(loaded) == "Rank(dim=48, n=500)"
    for method in ("search", "search_asymmetric"):
        a, b = getattr(index, method)(queries, 10), getattr(loaded, method)(queries, 10)
        assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    empty = tmp_path / "empty.tnr"
    _tarnel.Rank(5).write(str(empty))
    assert empty.read_bytes() == rank_header(dim=5, n=0)
    assert repr(_tarnel.Rank.load(str(empty))) == "Rank(dim=5, n=0)"


def test_legacy_magic_loads_and_rewrites_current(tmp_path):
    index = load_bytes(_tarnel.Rank, tmp_path / "old.kwr", rank_header(b"KWR1") + struct.pack("<3H", 2, 0, 1))
    assert len(index) == 1
    index.write(str(tmp_path / "new.tnr"))
    assert (tmp_path / "new.tnr").read_bytes() == rank_header() + struct.pack("<3H", 2, 0, 1)


# The core's file tests cover every corrupted header and payload; these check that a file
# failure reaches Python as OSError with the core's message unchanged.
@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "TNR1 header truncated while reading magic"),
        (b"XXXX\x01" + bytes(8), "not an TNR1/KWR1 (Rank) file: wrong magic"),
        (rank_header() + b"\x00" * 5, "TNR1 payload truncated: header declares 6 B but file has 5 B remaining"),
    ],
)
def test_load_errors(tmp_path, content, message):
    with pytest.raises(OSError, match=exact(message)) as info:
        load_bytes(_tarnel.Rank, tmp_path / "bad.tnr", content)
    assert info.type is OSError


def test_file_system_errors(tmp_path):
    with pytest.raises(OSError) as info:
        _tarnel.Rank.load(str(tmp_path / "missing" / "x.tnr"))
    # The subclass for the error number, with the message as it is.
    assert type(info.value) is FileNotFoundError and info.value.errno == 2
    assert str(info.value) == "No such file or directory (os error 2)"
    with pytest.raises(OSError):
        _tarnel.Rank(4).write(str(tmp_path / "missing" / "x.tnr"))
    with pytest.raises(TypeError):
        _tarnel.Rank.load(tmp_path / "x.tnr")
    with pytest.raises(TypeError):
        _tarnel.Rank(4).write(tmp_path / "x.tnr")


def test_failed_write_keeps_existing_file(tmp_path, rng):
    index = _tarnel.Rank(8)
    index.add(rng.standard_normal((4, 8)).astype(np.float32))
    target = tmp_path / "keep"
    target.mkdir()  # a directory cannot be replaced by the finished file
    (target / "inside").write_bytes(b"x")
    with pytest.raises(OSError):
        index.write(str(target))
    assert (target / "inside").read_bytes() == b"x"
    assert sorted(os.listdir(tmp_path)) == ["keep"]  # no temporary file left behind
    good = tmp_path / "good.tnr"
    index.write(str(good))
    before = good.read_bytes()
    _tarnel.Rank(8).write(str(good))  # overwrite works and replaces whole
    assert good.read_bytes() == rank_header(dim=8, n=0) and before != good.read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["good.tnr", "keep"]


# --- concurrency ---------------------------------------------------------------


def test_add_during_search_raises_and_leaves_index_unchanged(rng):
    index = _tarnel.Rank(256)
    index.add(rng.standard_normal((20000, 256)).astype(np.float32))
    queries = rng.standard_normal((64, 256)).astype(np.float32)
    extra = rng.standard_normal((1, 256)).astype(np.float32)
    expected = index.search(queries, 5)
    started, errors, results = threading.Event(), [], []

    def search():
        started.set()
        for _ in range(20):
            results.append(index.search(queries, 5))

    thread = threading.Thread(target=search)
    thread.start()
    started.wait()
    while thread.is_alive():
        try:
            index.add(extra)
        except RuntimeError as e:
            errors.append(str(e))
            continue
        while True:  # undo the add once the searches let us
            try:
                index.swap_remove(len(index) - 1)
                break
            except RuntimeError:
                pass
    thread.join()
    assert errors, "the search never overlapped an add"
    assert errors[0] == "Rank is in use by another thread; this call needs exclusive access"
    assert len(index) == 20000 and len(results) == 20
    after = index.search(queries, 5)
    assert np.array_equal(after[0], expected[0]) and np.array_equal(after[1], expected[1])


def test_concurrent_searches_share_the_index(rng):
    index = _tarnel.Rank(64)
    index.add(rng.standard_normal((5000, 64)).astype(np.float32))
    queries = rng.standard_normal((32, 64)).astype(np.float32)
    expected = index.search_asymmetric(queries, 4)
    out = []

    def work():
        out.append(all(np.array_equal(index.search_asymmetric(queries, 4)[1], expected[1]) for _ in range(10)))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [True] * 4
