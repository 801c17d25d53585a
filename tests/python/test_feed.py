"""add_in_slices: arrays, memory maps and .npy paths added a slice at a time equal one add; bad input
adds nothing, and neither does an add stopped after some slices went in; the progress bars count
every vector once in each pass; .npy paths that are not regular files are refused without blocking,
and a file cut short while it is read is named."""
import os

import numpy as np
import pytest

import _tarnel
import tarnel
from tarnel._feed import NpyRows
from tarnel.evaluation import exact_search


@pytest.fixture
def data(rng, tmp_path):
    x = rng.standard_normal((1000, 48)).astype(np.float32)
    path = tmp_path / "x.npy"
    np.save(path, x)
    return x, path


@pytest.mark.parametrize("kind", ["array", "float64", "memmap", "path", "str"])
def test_sliced_add_equals_one_add(data, kind):
    x, path = data
    source = {"array": x, "float64": x.astype(np.float64), "memmap": np.load(path, mmap_mode="r"),
              "path": path, "str": str(path)}[kind]
    whole, sliced = tarnel.NormalRankQuant(48, 4), tarnel.NormalRankQuant(48, 4)
    whole.add(x)
    assert tarnel.add_in_slices(sliced, source, slice_rows=77, progress=True) == 1000
    q = x[:5]
    for a, b in zip(whole.search_asymmetric(q, 10), sliced.search_asymmetric(q, 10)):
        np.testing.assert_array_equal(a, b)
    assert sliced.byte_size == whole.byte_size


def test_bad_input_adds_nothing(data):
    x, _ = data
    bad = x.copy()
    bad[-1, 3] = np.inf  # in the last slice
    index = tarnel.RankQuant(48, 4)
    with pytest.raises(ValueError, match="NaN or infinity"):
        tarnel.add_in_slices(index, bad, slice_rows=100)
    assert len(index) == 0
    overflows = x.astype(np.float64)
    overflows[-1, 3] = 1e300  # finite, but not as float32
    with pytest.raises(ValueError, match="NaN or infinity"):
        tarnel.add_in_slices(index, overflows, slice_rows=100)
    assert len(index) == 0
    with pytest.raises(ValueError, match="index has dim 48"):
        tarnel.add_in_slices(index, np.zeros((3, 47), np.float32))
    with pytest.raises(TypeError, match="floating-point"):
        tarnel.add_in_slices(index, np.zeros((3, 48), np.int32))


NATIVE = {"Rank": lambda: _tarnel.Rank(64), "RankQuant": lambda: _tarnel.RankQuant(64, 4),
          "SignBitmap": lambda: _tarnel.SignBitmap(64), "Bitmap": lambda: _tarnel.Bitmap(64, 8),
          "NormalRankQuant": lambda: tarnel.NormalRankQuant(64, 4)}


@pytest.mark.parametrize("kind", NATIVE)
@pytest.mark.parametrize("failure, error", [("Ctrl-C", KeyboardInterrupt), ("a slice refused", ValueError)])
def test_an_add_stopped_after_some_slices_adds_nothing(rng, tmp_path, kind, failure, error):
    """Stopped in its third slice, after two went in (by Ctrl-C, or by a slice the index itself
    refuses): the index holds what it held, and takes the same rows later as if never tried."""
    x = rng.standard_normal((500, 64)).astype(np.float32)
    index, whole = NATIVE[kind](), NATIVE[kind]()
    index.add(x[:10])
    before = (len(index), index.byte_size)
    slices = []

    def transform(rows):
        slices.append(len(rows))
        if len(slices) == 3 and failure == "Ctrl-C":
            raise KeyboardInterrupt
        if len(slices) == 3:
            rows = rows.copy()
            rows[-1, 0] = np.nan
        return rows

    with pytest.raises(error):
        tarnel.add_in_slices(index, x[10:], slice_rows=100, transform=transform)
    assert len(slices) == 3 and (len(index), index.byte_size) == before
    tarnel.add_in_slices(index, x[10:], slice_rows=100)
    whole.add(x)
    index.write(str(tmp_path / "a"))
    whole.write(str(tmp_path / "b"))
    assert (tmp_path / "a").read_bytes() == (tmp_path / "b").read_bytes()


@pytest.mark.parametrize("make", [lambda: tarnel.RankQuant(48, 4), lambda: tarnel.Index(64, shortlist="sign")],
                         ids=["one stage", "two stages"])
def test_progress_counts_each_vector_once_per_phase(rng, bars, make):
    index = make()
    x = rng.standard_normal((1000, index.dim)).astype(np.float32)
    if isinstance(index, tarnel.Index):
        index.add(x, progress=True)
    else:
        tarnel.add_in_slices(index, x, slice_rows=77, progress=True)
    assert bars == [["check", 1000, 1000, True], ["add", 1000, 1000, True]]


@pytest.mark.parametrize("make", [os.mkfifo, lambda p: p.symlink_to("/dev/zero"), os.mkdir],
                         ids=["FIFO", "link to /dev/zero", "directory"])
def test_npy_paths_that_are_not_regular_files_are_refused_naming_them(tmp_path, no_hang, make):
    path = tmp_path / "x.npy"
    make(path)
    for add in (lambda: tarnel.add_in_slices(tarnel.RankQuant(48, 4), path), lambda: tarnel.Index(48).add(path),
                lambda: exact_search(path, np.ones((1, 48), np.float32), 1)):
        with pytest.raises(OSError) as e:
            add()
        assert e.value.filename == str(path)


def test_a_npy_file_cut_short_while_it_is_read_is_named(data):
    x, path = data
    rows = NpyRows(str(path))
    os.truncate(path, os.path.getsize(path) - 100)
    index = tarnel.RankQuant(48, 4)
    with pytest.raises(ValueError, match=f"^{path}: the file ended after 38300 of 38400 bytes"):  # its last slice
        tarnel.add_in_slices(index, rows, slice_rows=400)
    assert len(index) == 0
