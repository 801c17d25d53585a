"""tarnel._ext's functions over every native index: shortlist (its argument checks against
top_m_candidates_batched's, and the types it takes), truncate and describe_file."""
import errno
import os
import threading

import numpy as np
import pytest

import _tarnel
from tarnel import _ext
from conftest import (NATIVE_KINDS, bitmap_header, exact, native_index, raises, rank_header, rankquant_header,
                      sign_bitmap_header)

DIM = 128

KINDS = list(NATIVE_KINDS)
# (kind, suffix, bytes_per_vec, header size, extra fields)
FILES = [
    ("Rank", "tnr", 2 * DIM, 13, {}),
    ("RankQuant", "tnrq", DIM // 2, 14, {"bits": 4}),
    ("SignBitmap", "tnsb", DIM // 8, 13, {}),
    ("Bitmap", "tnbm", DIM // 8, 17, {"n_top": 16}),
    ("NormalRankQuant", "tnnq", 3 * DIM // 8, 14, {"bits": 3}),
]


@pytest.fixture
def docs(rng):
    return rng.standard_normal((50, DIM)).astype(np.float32)


# --- shortlist --------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["SignBitmap", "Bitmap"])
@pytest.mark.parametrize(
    "queries, m",
    [
        (lambda q: q[:, :64], 5),  # width
        (lambda q: q[0], 5),  # 1-D
        (lambda q: q[:, ::2], 5),  # width, then contiguity
        (lambda q: np.asfortranarray(q), 5),  # contiguity
        (lambda q: np.where(q > 1, np.nan, q), 5),  # finiteness
        (lambda q: q.astype(np.int32), 5),  # dtype
        (lambda q: q, -1),
        (lambda q: q, "5"),
        (lambda q: q, 2**64),
    ],
)
def test_shortlist_checks_its_arguments_like_the_batched_method(docs, kind, queries, m):
    index = native_index(kind, docs)
    q = queries(np.ascontiguousarray(docs[:4]))
    with pytest.raises(Exception) as want:
        index.top_m_candidates_batched(q, m)
    with pytest.raises(want.type, match=exact(str(want.value))):
        _ext.shortlist(index, q, m)


@pytest.mark.parametrize("kind", ["Rank", "RankQuant", "NormalRankQuant"])
def test_shortlist_takes_only_the_bitmap_indexes(docs, kind):
    index = native_index(kind, docs)
    message = f"shortlist() argument 'index' must be a _tarnel.SignBitmap or _tarnel.Bitmap, not {kind}"
    with raises(TypeError, message):
        _ext.shortlist(index, docs[:2], 3)
    with raises(TypeError, "shortlist() argument 'index' must be a _tarnel.SignBitmap or _tarnel.Bitmap, not "
                           "ndarray"):
        _ext.shortlist(docs, docs[:2], 3)
    counts, ids = _ext.shortlist(index=native_index("SignBitmap", docs), queries=docs[:2], m=3)
    assert ids[:, 0].tolist() == [0, 1] and counts[:, 0].tolist() == [0, 0]


# --- truncate ---------------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_truncate_keeps_the_first_rows_as_they_were(docs, kind):
    index = native_index(kind, docs)
    first = native_index(kind, docs[:20])
    _ext.truncate(index, 50)
    assert len(index) == 50
    with raises(ValueError, "truncate: n = 51 exceeds the 50 vectors the index holds"):
        _ext.truncate(index, 51)
    with raises(OverflowError):
        _ext.truncate(index, -1)
    _ext.truncate(index, 20)
    assert len(index) == 20 and index.byte_size == first.byte_size
    search = "top_m_candidates_batched" if "Bitmap" in kind else "search"
    args = (docs[:5], 20) + ((4,) if kind == "Partitions" else ())  # every list probed
    for a, b in zip(getattr(index, search)(*args), getattr(first, search)(*args)):
        np.testing.assert_array_equal(a, b)
    index.add(docs[20:])  # grows again from where it was cut
    assert len(index) == 50
    _ext.truncate(index, 0)
    assert len(index) == 0 and index.is_empty()


def test_truncate_refuses_other_objects():
    with raises(TypeError, "truncate() argument 'index' must be a native index (Rank, RankQuant, SignBitmap, "
                           "Bitmap, NormalRankQuant, IdMap, Refine or Partitions), not list"):
        _ext.truncate([1, 2], 1)


def test_truncate_during_a_search_raises_the_mutators_error(rng):
    index = _tarnel.Rank(256)
    index.add(rng.standard_normal((20000, 256)).astype(np.float32))
    queries = rng.standard_normal((64, 256)).astype(np.float32)
    started, errors = threading.Event(), []

    def search():
        started.set()
        for _ in range(20):
            index.search(queries, 5)

    thread = threading.Thread(target=search)
    thread.start()
    started.wait()
    while thread.is_alive():
        try:
            _ext.truncate(index, len(index))  # drops nothing when it gets in
        except RuntimeError as e:
            errors.append(str(e))
    thread.join()
    assert errors, "the search never overlapped a truncate"
    assert errors[0] == "Rank is in use by another thread; this call needs exclusive access"
    assert len(index) == 20000


# --- describe_file ----------------------------------------------------------------------


@pytest.mark.parametrize("kind, suffix, per_vec, header, extra", FILES)
def test_describe_file_reads_every_format(tmp_path, docs, kind, suffix, per_vec, header, extra):
    path = tmp_path / f"i.{suffix}"
    native_index(kind, docs).write(str(path))
    info = _ext.describe_file(str(path))
    normal = kind == "NormalRankQuant"  # version 2: the rows start at 4096
    assert info == {"kind": kind, "version": 2 if normal else 1, "dim": DIM, "n": 50, "bytes_per_vec": per_vec,
                    "file_bytes": (4096 if normal else header) + 50 * per_vec, **extra}
    assert info["file_bytes"] == os.path.getsize(path)
    assert _ext.describe_file(path) == info  # os.PathLike
    assert _ext.describe_file(os.fsencode(path)) == info


@pytest.mark.parametrize(
    "content, want",
    [
        (rank_header(b"KWR1", dim=3, n=2), {"kind": "Rank", "dim": 3, "n": 2, "bytes_per_vec": 6}),
        (rankquant_header(b"KWRQ", bits=2, dim=8, n=1), {"kind": "RankQuant", "bits": 2, "bytes_per_vec": 2}),
        (sign_bitmap_header(b"KWSB", dim=128, n=4), {"kind": "SignBitmap", "n": 4, "bytes_per_vec": 16}),
        (bitmap_header(b"KWBM", dim=64, n_top=3, n=0), {"kind": "Bitmap", "n_top": 3, "n": 0}),
    ],
)
def test_describe_file_takes_the_older_magics_and_skips_the_payload(tmp_path, content, want):
    path = tmp_path / "old"
    path.write_bytes(content)  # a header alone: the payload is never read
    info = _ext.describe_file(str(path))
    assert {key: info[key] for key in want} == want and info["file_bytes"] == len(content)


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "index header truncated while reading magic"),
        (b"TNR", "index header truncated while reading magic"),
        (b"\x89PNG\r\n", "not a tarnel index file: unknown magic 0x89504e47"),
        (bitmap_header()[:11], "TNBM header truncated while reading n_top"),
        (rankquant_header(version=2), "unsupported TNRQ version: 2"),
        (rankquant_header(bits=3), "unsupported TNRQ bits: 3 (expected 1, 2, or 4)"),
        (sign_bitmap_header(dim=100), "TNSB dim 100 is not a multiple of 64"),
    ],
)
def test_describe_file_refuses_what_is_not_an_index_header(tmp_path, content, message):
    path = tmp_path / "bad.idx"
    path.write_bytes(content)
    with raises(ValueError, f"{path}: {message}"):
        _ext.describe_file(str(path))


def test_describe_file_os_errors(tmp_path):
    missing = str(tmp_path / "missing.tnr")
    with pytest.raises(FileNotFoundError) as e:
        _ext.describe_file(missing)
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, missing)
    with pytest.raises(IsADirectoryError) as e:
        _ext.describe_file(tmp_path)
    assert e.value.filename == str(tmp_path)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with raises(OSError, f"{fifo}: not a regular file"):  # at once: a FIFO is never waited on
        _ext.describe_file(str(fifo))
    with raises(TypeError):
        _ext.describe_file(3)


def test_describe_file_names_an_undecodable_path_as_python_does(tmp_path):
    path = os.path.join(os.fsencode(tmp_path), b"bad-\xff.tnr")
    with open(path, "wb") as f:
        f.write(b"NOPE\x01")
    with raises(ValueError, f"{os.fsdecode(path)}: not a tarnel index file: unknown magic 0x4e4f5045"):
        _ext.describe_file(path)
