"""Every index kind described once: its class, file suffix, constructor parameters, the searches it
answers, and what ``tarnel search`` writes for it. Any index file's header reads through
``describe_file`` (``_ext.describe_file``).

Pickling, the command line, ``Index.save`` and ``tarnel.dask`` look a kind up here (``kinds()``,
``kind_of``, ``kind_named``) instead of keeping tables of their own. The five native kinds are
index files; ``Index`` is a directory, described here too so the sharded index and the command line
treat it like any other kind.
"""
from __future__ import annotations

import functools
import os
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np

import _tarnel

from . import _ext
from ._ext import NormalRankQuant
from ._io import naming


def _codes_answer(index, queries, k: int, m: Optional[int]):
    return index.search_asymmetric(queries, k)


def _shortlist_answer(index, queries, k: int, m: Optional[int]):
    """The bitmaps' answer is their shortlist, ``m`` long when given (else ``k``), best first:
    scores are the overlaps (Bitmap) or the agreeing sign bits, ``dim - distance`` (SignBitmap)."""
    counts, ids = _ext.shortlist(index, queries, int(k if m is None else m))
    if isinstance(index, _tarnel.SignBitmap):
        counts = index.dim - counts.astype(np.int64)
    return counts.astype(np.float32), ids.astype(np.int64)


@dataclass(frozen=True)
class Kind:
    """One index kind.

    ``params`` are the constructor's keyword parameters, each readable from an instance under the
    same name, so ``make(**params_of(index))`` builds an empty index like `index`. ``searches`` are
    the whole-index searches it answers (a sharded index of the kind offers these).
    ``shortlist_order`` is ``"ascending"`` or ``"descending"`` for the kinds whose shortlists
    ``_ext.shortlist`` takes (the order of its counts), else ``None``. ``cli`` is the name
    ``tarnel build --kind`` takes and ``defaults(dim)`` the parameters it fills in; ``answer(index,
    queries, k, m)`` is the ``(scores, ids)`` that ``tarnel search`` writes, best first."""

    name: str
    cls: type
    suffix: str
    params: tuple
    searches: tuple
    cli: str
    answer: Callable
    defaults: Callable = lambda dim: {}
    shortlist_order: Optional[str] = None

    def params_of(self, index) -> dict:
        return {p: getattr(index, p) for p in self.params}

    def make(self, **params):
        return self.cls(**params)

    def load(self, path):
        with naming(path):
            return self.cls.load(os.fspath(path))

    def save(self, index, path) -> None:
        with naming(path):
            index.write(os.fspath(path))

    def add(self, index, source, *, progress: bool = False) -> None:
        from ._feed import add_in_slices

        add_in_slices(index, source, progress=progress)


class _IndexKind(Kind):
    """``tarnel.Index``: a directory, fed and saved through its own methods."""

    def save(self, index, path) -> None:
        index.save(path)

    def add(self, index, source, *, progress: bool = False) -> None:
        index.add(source, progress=progress)


NATIVE = {k.name: k for k in (
    Kind("Rank", _tarnel.Rank, ".tnr", ("dim",), ("search", "search_asymmetric"), "rank", _codes_answer),
    Kind("RankQuant", _tarnel.RankQuant, ".tnrq", ("dim", "bits"), ("search", "search_asymmetric"), "rankquant",
         _codes_answer, defaults=lambda dim: {"bits": 4}),
    Kind("SignBitmap", _tarnel.SignBitmap, ".tnsb", ("dim",), ("top_m_candidates", "top_m_candidates_batched"),
         "signbitmap", _shortlist_answer, shortlist_order="ascending"),
    Kind("Bitmap", _tarnel.Bitmap, ".tnbm", ("dim", "n_top"),
         ("search", "top_m_candidates", "top_m_candidates_batched"), "bitmap", _shortlist_answer,
         defaults=lambda dim: {"n_top": max(1, dim // 8)}, shortlist_order="descending"),
    Kind("NormalRankQuant", NormalRankQuant, ".tnnq", ("dim", "bits"), ("search", "search_asymmetric"), "normal",
         _codes_answer, defaults=lambda dim: {"bits": 4}),
)}


@functools.lru_cache(maxsize=None)
def _index_kind() -> Kind:
    from .index import Index  # index.py reads this module: the kind is made on first use

    return _IndexKind("Index", Index, "", ("dim", "bits", "shortlist", "m", "preprocess", "seed", "partitions", "nprobe",
                                           "refine", "refine_m"), ("search",),
                      "index", lambda index, q, k, m: index.search(q, k, m))


def kinds() -> dict:
    """Every kind by name: the native ones, then ``Index``."""
    return {**NATIVE, "Index": _index_kind()}


def kind_named(name: str) -> Kind:
    """The kind called `name` (a class name, as manifests and pickles record it)."""
    all_kinds = kinds()
    if name not in all_kinds:
        raise ValueError(f"unknown index kind {name!r}; expected one of {', '.join(all_kinds)}")
    return all_kinds[name]


def kind_of(index) -> Kind:
    for kind in kinds().values():
        if type(index) is kind.cls:
            return kind
    raise TypeError(f"expected an index of kind {', '.join(kinds())}, got {type(index).__name__}")


def kind_for_cli(name: str) -> Kind:
    for kind in kinds().values():
        if kind.cli == name:
            return kind
    raise ValueError(f"unknown index kind {name!r}")


def describe_file(path) -> dict:
    """The header of an index file of any native kind: ``kind`` (a key of ``NATIVE``),
    ``version``, ``dim``, ``n``, ``bytes_per_vec``, ``file_bytes``, and ``bits`` or ``n_top`` where
    the kind has them. A file that is not an index raises ``ValueError`` naming it, and a file
    that cannot be read an ``OSError`` naming it."""
    with naming(path):
        return _ext.describe_file(os.fspath(path))
