"""The stages a ``tarnel.Index`` is made of, behind one interface, and the recipe that picks them.

An Index is a preprocessing stage (rows and queries mapped before anything else sees them) and a
list of row stages, each holding one entry per added vector, in the order of the adds:

- a *first stage* (``role = "first"``, at most one) answers ``first_stage(q, m) -> (counts,
  ids)``: each query's ``m`` best rows, ids ``uint32`` of shape ``(nq, min(m, len))``, ranked by
  the counts (ascending when ``descending`` is false), ties by id;
- the *scoring stage* (``role = "score"``, exactly one) answers ``scan(q, k)``, every row scored,
  and ``rerank(q, offsets, ids, k)``, the candidates of each query scored: compressed rows
  (``ids[offsets[i]:offsets[i + 1]]`` are query i's), result ``(nq, min(k, widest row))``, short
  rows padded with score ``-inf`` and id ``-1``.

Every row stage also keeps the row contract: ``add(rows)`` appends float32 C-contiguous rows (all
or nothing), ``truncate(n)`` drops the rows past ``n`` (how a failed add is undone, on every stage
alike), ``reserve(n)``, ``__len__``, ``dim``, ``bytes_per_vec``, ``byte_size``, ``params()`` (what
the recipe made it with, checked again on load), ``save(path)`` and ``load(path)`` for its file
(``key`` names it in the manifest and starts its file name, ``suffix`` ends it), and pickling.
The stages here wrap a native index: its kind in ``_kinds`` gives class, suffix and parameters,
or, for the package's own stores (``NativeStage``), the stage names them itself.

A new stage is a subclass of ``Stage`` (in a module of its own) plus one line in the recipe (for a
first stage, its entry in ``FIRST_STAGES``: the name ``Index(shortlist=...)`` takes); a subclass
with a ``key`` registers itself in ``Stage.registry``.
"""
from __future__ import annotations

import io
import os
from typing import ClassVar, Optional

import numpy as np

from . import _ext
from ._io import NpyFile, naming, open_regular, read_all, write_new
from ._kinds import kind_named
from .preprocess import FitReport, Rotation, check_sample, choose


class Stage:
    """A row stage over one native index (see the module docstring for the contract)."""

    key: ClassVar[str] = ""  # its file's name in the manifest, and the start of the file's name
    kind: ClassVar[str] = ""  # the native kind it wraps
    role: ClassVar[str] = ""  # "first" or "score"
    registry: ClassVar[dict] = {}  # every stage class by key

    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        if cls.key:
            Stage.registry[cls.key] = cls

    def __init__(self, native):
        if type(native) is not kind_named(self.kind).cls:
            raise TypeError(f"{type(self).__name__} holds a {self.kind}, got {type(native).__name__}")
        self.native = native

    @classmethod
    def params_for(cls, dim: int, bits: int) -> dict:
        """The parameters the recipe makes the stage with, for an Index of `dim` and `bits`."""
        return {"dim": dim}

    @classmethod
    def new(cls, **params) -> "Stage":
        return cls(kind_named(cls.kind).make(**params))

    @classmethod
    def load(cls, path, mmap: bool = False) -> "Stage":
        """The stage in the file at `path`; with `mmap`, mapped read-only where the kind can be
        (the normal-score codes), read otherwise."""
        if mmap and cls.kind == "NormalRankQuant":
            with naming(path):
                return cls(_ext.NormalRankQuant.load(os.fspath(path), mmap=True))
        return cls(kind_named(cls.kind).load(path))

    def take_rows(self, rows) -> "Stage":
        """A new stage of the rows `rows` (ascending), as a compaction keeps them."""
        return type(self)(_ext.take_rows(self.native, rows))

    @property
    def is_mapped(self) -> bool:
        return bool(getattr(self.native, "is_mapped", False))

    def save(self, path) -> None:
        kind_named(self.kind).save(self.native, path)

    @property
    def suffix(self) -> str:
        return kind_named(self.kind).suffix

    def params(self) -> dict:
        return kind_named(self.kind).params_of(self.native)

    # rows

    def add(self, rows: np.ndarray) -> None:
        self.native.add(rows)

    def reserve(self, n: int) -> None:
        reserve = getattr(self.native, "reserve", None)
        if reserve is not None:
            reserve(n)

    def truncate(self, n: int) -> None:
        _ext.truncate(self.native, n)

    def __len__(self) -> int:
        return len(self.native)

    @property
    def dim(self) -> int:
        return self.native.dim

    @property
    def bytes_per_vec(self) -> int:
        return self.native.bytes_per_vec

    @property
    def byte_size(self) -> int:
        return self.native.byte_size

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.native!r})"


class NativeStore:
    """A wrapper of one of the package's own stores (``store``, an ``_ext`` class) that reads and
    writes its file itself: the object wrapped is checked to be a ``store``, ``load`` reads the file
    at a path (maps it with `mmap`), ``save`` writes a new one; errors name the path."""

    store: ClassVar[type]

    def __init__(self, native):
        if type(native) is not self.store:
            name = self.store.__name__
            raise TypeError(f"{type(self).__name__} holds {'an' if name[0] in 'AEIOU' else 'a'} {name}, "
                            f"got {type(native).__name__}")
        self.native = native

    @classmethod
    def load(cls, path, mmap: bool = False):
        with naming(path):
            return cls(cls.store.load(os.fspath(path), mmap=mmap))

    def save(self, path) -> None:
        with naming(path):
            self.native.write(os.fspath(path))


class NativeStage(NativeStore, Stage):
    """A row stage over one of the package's own stores rather than a kind of ``_kinds``: its
    parameters are the store's attributes named in ``PARAMS``."""

    PARAMS: ClassVar[tuple] = ()

    def params(self) -> dict:
        return {name: getattr(self.native, name) for name in self.PARAMS}


class SignShortlist(Stage):
    """Sign bitmaps: each query's ``m`` rows of smallest Hamming distance between sign patterns."""

    key, kind, role = "first", "SignBitmap", "first"
    descending = False  # the counts are distances

    def first_stage(self, queries, m: int, allowed=None):
        return _ext.shortlist(self.native, queries, m, allowed)


class NormalCodes(Stage):
    """Normal-score rank codes, scored asymmetrically against the float queries."""

    key, kind, role = "codes", "NormalRankQuant", "score"
    BITS = (2, 3, 4, 5)  # the code widths the native class takes

    @classmethod
    def params_for(cls, dim: int, bits: int) -> dict:
        return {"dim": dim, "bits": bits}

    @property
    def bits(self) -> int:
        return self.native.bits

    def scan(self, queries, k: int, allowed=None):
        """Every row scored, or only the rows of `allowed` (an ``_ext.RowSet``)."""
        if allowed is None:
            return self.native.search_asymmetric(queries, k)
        return self.native.search_asymmetric_allowed(queries, k, allowed)

    def rerank(self, queries, offsets, ids, k: int):
        return self.native.search_asymmetric_subset_ragged(queries, offsets, ids, k)

    def check_queries(self, queries) -> None:
        """Raises the error a search would for queries the codes refuse."""
        self.native.search_asymmetric(queries, 1)
        raise ValueError(f"expected queries of shape (nq, {self.dim}), got {np.shape(queries)}")


class PartitionedCodes(NativeStage):
    """Normal-score codes filed in inverted lists by their vector's nearest centroid
    (``_ext.Partitions``): a search ranks the centroids for each query and scans its best
    ``nprobe`` lists, each one streamed like a whole index, with the same scores as ``NormalCodes``
    (every list probed gives exactly its answer). Made by training (``_partition.train``), since
    it needs its centroids; rows keep their global numbers whatever list they are filed in."""

    key, kind, role = "lists", "Partitions", "score"
    store, suffix, PARAMS = _ext.Partitions, ".tnpl", ("dim", "bits")

    @classmethod
    def params_for(cls, dim: int, bits: int) -> dict:
        return {"dim": dim, "bits": bits}

    @classmethod
    def new(cls, dim: int, bits: int, centroids=None) -> "PartitionedCodes":
        if centroids is None:
            raise ValueError("a partitioned stage is made from its centroids")
        return cls(_ext.Partitions(dim, bits, centroids))

    @property
    def bits(self) -> int:
        return self.native.bits

    @property
    def nlist(self) -> int:
        return self.native.nlist

    def scan(self, queries, k: int, allowed=None, nprobe: Optional[int] = None):
        """The best ``k`` of the rows in each query's ``nprobe`` best lists (every list when None),
        probing further lists until ``k`` allowed rows were scored."""
        return self.native.search(queries, k, self.nlist if nprobe is None else int(nprobe), allowed)

    def rerank(self, queries, offsets, ids, k: int):
        return self.native.search_asymmetric_subset_ragged(queries, offsets, ids, k)

    def check_queries(self, queries) -> None:
        self.native.search(queries, 1, 1)
        raise ValueError(f"expected queries of shape (nq, {self.dim}), got {np.shape(queries)}")


class RefineRows(NativeStage):
    """A second copy of every vector, at unit length, as float16 or as int8 with a scale per row
    (``_ext.Refine``): it rescores the best rows the codes found against the float query, which
    lifts recall past what ordinal codes reach. Only the rows rescored are read, so a mapped file
    can stay on disk."""

    key, kind, role = "refine", "Refine", "refine"
    store, suffix, PARAMS = _ext.Refine, ".tnrf", ("dim", "kind")
    KINDS = ("int8", "float16")

    @classmethod
    def params_for(cls, dim: int, kind: str) -> dict:
        return {"dim": dim, "kind": kind}

    @classmethod
    def new(cls, dim: int, kind: str) -> "RefineRows":
        return cls(_ext.Refine(dim, kind))

    def rescore(self, queries, rows, k: int):
        """``(scores, rows)``: each query's best ``k`` of its row of `rows` (int64, -1 = none)."""
        return self.native.rescore(queries, rows, k)


class Ids(NativeStore):
    """The id map (``_ext.IdMap``): the caller's id of every row, the rows removed since the last
    compaction, and id lookup. It holds one entry per row like the row stages, and a transaction
    counts and truncates it with them; it takes ids rather than vectors. Its file (``.tnid``) is
    ``ids`` in the manifest; a directory saved without one had ids 0 .. n - 1."""

    key, suffix, store = "ids", ".tnid", _ext.IdMap

    @classmethod
    def sequential(cls, n: int) -> "Ids":
        """Rows 0 .. n - 1 with ids 0 .. n - 1 (what an index made before ids had)."""
        native = _ext.IdMap()
        native.add(int(n))
        return cls(native)

    def take_rows(self, rows) -> "Ids":
        return Ids(self.native.take_rows(rows))

    def __len__(self) -> int:
        return len(self.native)

    @property
    def byte_size(self) -> int:
        return self.native.byte_size

    @property
    def is_mapped(self) -> bool:
        return self.native.is_mapped


# The first stages by the name Index(shortlist=...) takes.
FIRST_STAGES = {"sign": SignShortlist}


def recipe(dim: int, bits: int, shortlist: Optional[str], partitioned: bool = False,
           refine: Optional[str] = None) -> list:
    """The row stages of an Index as ``(class, params)``, in the order its adds feed them: the codes
    (filed in lists once `partitioned`), the first stage of `shortlist`, the refinement rows."""
    if shortlist is not None and (not isinstance(shortlist, str) or shortlist not in FIRST_STAGES):
        raise ValueError(f"shortlist must be {' or '.join(map(repr, FIRST_STAGES))} or None, got {shortlist!r}")
    if refine is not None and (not isinstance(refine, str) or refine not in RefineRows.KINDS):
        raise ValueError(f"refine must be {' or '.join(map(repr, RefineRows.KINDS))} or None, got {refine!r}")
    codes = PartitionedCodes if partitioned else NormalCodes
    out = [(codes, codes.params_for(dim, bits))]
    if shortlist is not None:
        out.append((FIRST_STAGES[shortlist], FIRST_STAGES[shortlist].params_for(dim, bits)))
    if refine is not None:
        out.append((RefineRows, RefineRows.params_for(dim, refine)))
    return out


class Preprocess:
    """The preprocessing stage: ``prepare_rows`` and ``prepare_queries`` map what is added and what
    is searched (centring and the fitted rotation, or nothing). It holds no rows; its file, written
    only when there is a rotation, is the mean as a first row above the matrix, in ``.npy``.

    ``mode`` is ``None``, ``"rotate"`` or ``"auto"`` (see ``Index.fit``)."""

    key, suffix = "rotation", ".npy"
    MODES = (None, "rotate", "auto")

    def __init__(self, mode: Optional[str] = None, seed: int = 0, rotation: Optional[Rotation] = None,
                 fitted: Optional[bool] = None, fit_report: Optional[FitReport] = None):
        if mode not in self.MODES:
            raise ValueError(f"preprocess must be None, 'rotate' or 'auto', got {mode!r}")
        self.mode = mode
        self.seed = int(seed)
        self.rotation = rotation
        self.fitted = (mode is None or rotation is not None) if fitted is None else bool(fitted)
        self.fit_report = fit_report

    def fit(self, sample: np.ndarray, make_index) -> None:
        """Fits on `sample` (refused unless non-empty and finite when there is something to fit);
        ``make_index(rotation)`` builds an empty index with the given rotation (or none), for the
        "auto" measurement."""
        if self.mode is not None:
            sample = check_sample(sample)
        if self.mode == "rotate":
            self.rotation = Rotation.fit(sample, self.seed)
        elif self.mode == "auto":
            self.rotation, self.fit_report = choose(make_index, sample, self.seed)
        self.fitted = True

    def fit_state(self) -> tuple:
        """What ``fit`` changes, for ``reset``: an Index undoes the fit of a first add it refused."""
        return self.rotation, self.fitted, self.fit_report

    def reset(self, state: tuple) -> None:
        self.rotation, self.fitted, self.fit_report = state

    def prepare_rows(self, rows: np.ndarray) -> np.ndarray:
        return rows if self.rotation is None else self.rotation(rows)

    def prepare_queries(self, queries: np.ndarray) -> np.ndarray:
        return queries if self.rotation is None else self.rotation(queries)

    @property
    def has_file(self) -> bool:
        return self.rotation is not None

    def save(self, path) -> None:
        """Writes the mean above the matrix as a new float32 ``.npy`` file at `path`; its errors are
        ``OSError``s with their error number and the path."""
        buf = io.BytesIO()
        np.save(buf, np.vstack([self.rotation.mean[None, :], self.rotation.matrix]).astype(np.float32, copy=False),
                allow_pickle=False)
        write_new(path, buf.getbuffer())

    @staticmethod
    def read_rotation(path, dim: int) -> Rotation:
        """The rotation in the file at `path` for vectors of `dim`: a regular file holding exactly a
        C-order float32 ``.npy`` of shape ``(dim + 1, dim)``, finite; read without blocking, its
        length checked before the data is read. Errors name the path."""
        fd = open_regular(path)
        try:
            header = NpyFile(fd, path)
            want = (dim + 1, dim)
            if header.shape != want or header.fortran or header.dtype != np.dtype("<f4"):
                raise ValueError(f"{os.fspath(path)}: not a rotation file: expected a C-order float32 array of shape "
                                 f"{want}, the file holds {header.dtype} {header.shape}")
            if header.size != header.offset + header.data_bytes:
                raise ValueError(f"{os.fspath(path)}: not a rotation file: {header.size - header.offset} bytes of data, "
                                 f"expected {header.data_bytes}")
            both = np.empty(want, np.float32)
            os.lseek(fd, header.offset, os.SEEK_SET)
            read_all(fd, both, path)
        finally:
            os.close(fd)
        if not np.isfinite(both).all():
            raise ValueError(f"{os.fspath(path)}: the rotation holds NaN or infinity")
        return Rotation(both[0].copy(), np.ascontiguousarray(both[1:]), 0)

    @classmethod
    def load(cls, path: Optional[str], fields: dict, dim: int) -> "Preprocess":
        """The stage a checked manifest's `fields` describe (see ``fields``), its rotation read from
        the file at `path` (None when the save had none)."""
        r = fields.get("fit_report")
        report = FitReport(dict(r["recall@10"]), r["chosen"], r["n_base"], r["n_queries"]) if r else None
        pre = cls(fields.get("preprocess"), int(fields.get("seed", 0)), None, bool(fields.get("fitted", True)), report)
        if path is not None:
            rotation = cls.read_rotation(path, dim)
            rotation.seed = pre.seed
            pre.rotation = rotation
        return pre

    def fields(self) -> dict:
        """What a manifest records of the stage besides its file."""
        r = self.fit_report
        report = None if r is None else {"recall@10": r.recall, "chosen": r.chosen, "n_base": r.n_base,
                                         "n_queries": r.n_queries}
        return {"preprocess": self.mode, "seed": self.seed, "fitted": self.fitted, "fit_report": report}
