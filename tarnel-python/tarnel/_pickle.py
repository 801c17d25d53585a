"""Pickling of the native index classes, through their own file formats.

An index pickles as its kind and the bytes of its index file, so it passes
through ``multiprocessing``, ``concurrent.futures``, joblib and Dask, and
``copy.deepcopy`` works. The file is written to, and read back from, a private
temporary directory that is removed before the call returns, whatever happens.
"""
from __future__ import annotations

import copyreg
import os
import tempfile

from ._kinds import NATIVE

STORES = ("IdMap", "Partitions", "Refine")  # native stores of tarnel.Index that are not index kinds


def index_bytes(index) -> bytes:
    """The bytes of `index`'s file, as its ``write`` makes them."""
    with tempfile.TemporaryDirectory(prefix="tarnel-") as scratch:
        path = os.path.join(scratch, "index")
        index.write(path)
        with open(path, "rb") as f:
            return f.read()


def index_from_bytes(kind: str, data: bytes):
    """The index of kind `kind` ("Rank", "RankQuant", ..., or one of the stores ``STORES``) whose
    file holds `data`."""
    if kind not in NATIVE and kind not in STORES:
        raise ValueError(f"unknown index kind {kind!r}; expected one of {', '.join(NATIVE)}")
    with tempfile.TemporaryDirectory(prefix="tarnel-") as scratch:
        path = os.path.join(scratch, "index")
        with open(path, "wb") as f:
            f.write(data)
        if kind in STORES:
            from . import _ext

            return getattr(_ext, kind).load(path)
        return NATIVE[kind].load(path)


def _reduce(index):
    return index_from_bytes, (type(index).__name__, index_bytes(index))


def register() -> None:
    from . import _ext

    for cls in [kind.cls for kind in NATIVE.values()] + [getattr(_ext, name) for name in STORES]:
        copyreg.pickle(cls, _reduce)
