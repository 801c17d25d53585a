"""Adding large inputs in bounded memory: arrays, memory maps and ``.npy`` files fed to an index a
slice at a time, with optional progress bars.

The native ``add`` copies its whole input (it works on a private copy), so adding a 1.5 GB float32
array at once costs another 1.5 GB or more. ``add_in_slices`` converts and adds one slice at a
time, so the extra memory is one slice. All slices are checked first (float dtype, shape, finite
values), so an input the index would refuse adds nothing, as a single ``add`` would; and the whole
add is one transaction (``_ext.Transaction``), so a failure after some slices went in (a piece the
index refuses, Ctrl-C, a fork) leaves the index as it was too.
"""
from __future__ import annotations

import contextlib
import os
from typing import Optional, Union

import numpy as np

import _tarnel

from . import _ext, _progress
from ._io import NpyFile, naming, open_regular, read_all

SLICE_BYTES = 64 << 20  # float32 bytes per slice by default
# The native add keeps a private copy of what it is given (no other thread can change it under the
# encoder), so a slice goes in pieces of this size: the copy costs a piece, not a second slice.
CALL_BYTES = 8 << 20

Source = Union[np.ndarray, str, "os.PathLike[str]"]


class NpyRows:
    """Rows of a C-order ``.npy`` file read on demand with plain reads: unlike a memory map, the
    rows read do not stay resident in the process, so adding a large file costs one slice. Only a
    regular file is read (a FIFO or a device is refused without blocking); a file cut short, now
    or while it is read, raises ``ValueError`` naming it."""

    def __init__(self, path: str):
        self.path = path
        fd = open_regular(path)
        try:
            header = NpyFile(fd, path)
        finally:
            os.close(fd)
        if header.fortran or header.dtype.hasobject:
            raise ValueError(f"{path}: only C-order numeric .npy files can be read in slices")
        header.check_length()
        self.shape, self.dtype, self.ndim, self.offset = header.shape, header.dtype, len(header.shape), header.offset

    def __len__(self) -> int:
        return self.shape[0]

    def __getitem__(self, rows: slice) -> np.ndarray:
        lo, hi, step = rows.indices(self.shape[0])
        if step != 1:
            raise IndexError("NpyRows takes contiguous row slices")
        out = np.empty((max(0, hi - lo),) + self.shape[1:], dtype=self.dtype)
        row_bytes = int(np.prod(self.shape[1:], dtype=np.int64)) * self.dtype.itemsize
        fd = open_regular(self.path)
        try:
            with naming(self.path):
                os.lseek(fd, self.offset + lo * row_bytes, os.SEEK_SET)
            read_all(fd, out, self.path)
        finally:
            os.close(fd)
        return out


def open_source(source: Source):
    """`source` as 2-D rows: an array or memory map as it is, a path as the rows of the ``.npy``
    file it names (read a slice at a time)."""
    if isinstance(source, NpyRows):
        return source
    if isinstance(source, (str, os.PathLike)):
        rows = NpyRows(os.fspath(source))
        if rows.ndim != 2:
            raise ValueError(f"{rows.path}: expected a 2-D array of vectors, got {rows.ndim} dimensions")
        if not np.issubdtype(rows.dtype, np.floating):
            raise TypeError(f"{rows.path}: expected a floating-point array (float16/float32/float64), got {rows.dtype}")
        return rows
    if not isinstance(source, np.ndarray):
        raise TypeError(f"expected a NumPy array, a memory map or a .npy path, got {type(source).__name__}")
    if source.ndim == 1:
        source = source.reshape(1, -1)
    if source.ndim != 2:
        raise ValueError(f"expected a 2-D array of vectors, got {source.ndim} dimensions")
    if not np.issubdtype(source.dtype, np.floating):
        raise TypeError(f"expected a floating-point array (float16/float32/float64), got {source.dtype}")
    return source


def slice_rows_for(dim: int, slice_bytes: int = SLICE_BYTES) -> int:
    return max(1, slice_bytes // max(4 * dim, 1))


def add_in_slices(index, source: Source, *, slice_rows: Optional[int] = None, progress: bool = False,
                  transform=None) -> int:
    """Adds the rows of `source` to `index` (a native index) a slice at a time, all or nothing;
    returns how many were added.

    `progress` shows two progress bars when tqdm is installed (nothing otherwise), one per pass
    over the input: "check" (every row is finite) then "add". `transform`, when given, maps each
    checked float32 slice to the rows that are added."""
    return add_to_stages([index], source, slice_rows=slice_rows, progress=progress, transform=transform)


def check_fits(stages, n: int, dim: int) -> None:
    """Refuses `n` vectors of `dim` columns that some of `stages` cannot take, before any of the
    input is read: a dim of its own, or more rows than ``MAX_VECTORS`` in all."""
    for index in stages:
        if dim != index.dim:
            raise ValueError(f"vectors have {dim} columns, the index has dim {index.dim}")
        if len(index) + n > _tarnel.MAX_VECTORS:
            raise ValueError(f"index would exceed MAX_VECTORS ({_tarnel.MAX_VECTORS}); had {len(index)}, adding {n}")


def add_to_stages(stages, source: Source, *, slice_rows: Optional[int] = None, progress: bool = False,
                  transform=None, transaction=None) -> int:
    """add_in_slices for several indexes of one dimension fed the same rows: the input is checked
    once, and each slice is read and transformed once for all of them. `stages` are native indexes
    or stages over them (their ``native``).

    The reserve and every piece of every slice on every index are one transaction over the native
    indexes: each gets every row or none does, whatever stops the add. A caller that holds one over
    them already (it does more in the same transaction) passes it as `transaction` and ends it."""
    x = open_source(source)
    n, dim = x.shape
    check_fits(stages, n, dim)
    step = slice_rows or slice_rows_for(dim)
    if step < 1:
        raise ValueError(f"slice_rows must be positive, got {step}")
    bounds = [(lo, min(n, lo + step)) for lo in range(0, n, step)]
    # Two passes over the input, each with its own bar of n vectors: every slice is checked before
    # anything is added (bad input adds nothing), then converted and added. The check is made on the
    # float32 values that are added, which a finite float64 can overflow.
    with _progress.progress_bar(total=n, enabled=progress, desc="check", unit="vec") as bar:
        for lo, hi in bounds:
            with np.errstate(over="ignore"):
                finite = np.isfinite(np.asarray(x[lo:hi], dtype=np.float32)).all()
            if not finite:
                raise ValueError("input contains NaN or infinity; tarnel requires all-finite f32 embeddings")
            bar.update(hi - lo)
    held = contextlib.nullcontext() if transaction is not None else \
        _ext.Transaction([getattr(index, "native", index) for index in stages])
    with held:
        for index in stages:  # room for all rows at once: a growing store would briefly hold two copies
            reserve = getattr(index, "reserve", None)
            if reserve is not None:
                reserve(len(index) + n)
        piece = slice_rows_for(dim, CALL_BYTES)
        with _progress.progress_bar(total=n, enabled=progress, desc="add", unit="vec") as bar:
            for lo, hi in bounds:
                rows = np.ascontiguousarray(x[lo:hi], dtype=np.float32)
                if transform is not None:
                    rows = transform(rows)
                for a in range(0, len(rows), piece):
                    for index in stages:
                        index.add(rows[a:a + piece])
                del rows  # before the next slice is read, or two would be alive at once
                bar.update(hi - lo)
    return n
