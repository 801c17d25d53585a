"""``tarnel.Index``: one object for ordinal-code search, saved and loaded as a directory.

By default every vector is scored by normal-score rank codes (``NormalRankQuant``, 5 bits per
coordinate, asymmetric integer scoring): on real text embeddings that beat both the two-stage
recipes we measured and the strongest compact peers, in recall and in speed (docs/benchmarks.md).
With ``shortlist="sign"`` a search first takes ``m`` candidates per query from sign bitmaps (48
bytes per 384-dimension vector, Hamming distance) and reranks them with the codes. Both stages run
in the native core; Python only passes the shortlist from one to the other.

The stages sit behind one interface (``_stages``): ``search``, the command line and the sharded
search reach them only through the public methods here (``prepare_queries``, ``first_stage``,
``rerank``, ``scan``, ``shortlist_length``).
"""
from __future__ import annotations

import copy
import os
import secrets
from typing import Optional

import numpy as np

from . import _ext
from ._feed import Source, add_to_stages, open_source
from ._manifest import MANIFEST, check_file_names, manifest_bytes, read_manifest, remove_stale
from ._manifest import write_atomic as _write_atomic  # module attribute: tests cut a save off here
from ._stages import FIRST_STAGES, NormalCodes, Preprocess, SignShortlist, Stage, recipe
from .preprocess import FitReport

FORMAT = "tarnel.Index"
FORMAT_VERSION = 1

DEFAULT_BITS = 5
DEFAULT_M = 400
FIT_SAMPLE = 20_000  # leading rows of the first add that fit the preprocessing when fit() was not called


class Index:
    """Index(dim, bits=5, shortlist=None, m=400, preprocess=None, seed=0)

    ``shortlist`` is ``None`` (every vector scored by the codes, the default) or ``"sign"`` (a
    ``SignBitmap`` first stage of ``m`` candidates; needs ``dim`` a multiple of 64). ``m`` is the default shortlist length of
    ``search``. ``preprocess`` is ``None`` (vectors used as they are), ``"rotate"`` (centre on the
    fitted mean and rotate by a random orthogonal matrix drawn from ``seed``) or ``"auto"`` (the
    rotation only when it measurably lifts recall on a sample, see ``fit``)."""

    def __init__(self, dim: int, bits: int = DEFAULT_BITS, shortlist: Optional[str] = None, m: int = DEFAULT_M,
                 preprocess: Optional[str] = None, seed: int = 0):
        layout = recipe(dim, bits, shortlist)  # refuses an unknown shortlist before anything is made
        pre = Preprocess(preprocess, seed)
        if m < 1:
            raise ValueError(f"m must be positive, got {m}")
        self._init_parts({"shortlist": shortlist, "m": int(m)}, [cls.new(**params) for cls, params in layout], pre)

    @classmethod
    def _from_parts(cls, config: dict, stages: list, pre: Preprocess) -> "Index":
        """An Index of existing parts: what load and unpickling build (``__init__`` makes them)."""
        index = cls.__new__(cls)
        index._init_parts(config, stages, pre)
        return index

    def _init_parts(self, config: dict, stages: list, pre: Preprocess) -> None:
        """The one constructor path. `config` holds ``shortlist`` and ``m``; `stages` are the row
        stages in the recipe's order; `pre` is the preprocessing stage."""
        if len({len(s) for s in stages}) > 1:
            raise ValueError(f"the stages hold different numbers of rows: {[len(s) for s in stages]}")
        if len({s.dim for s in stages}) > 1:
            raise ValueError(f"the stages have different dims: {[s.dim for s in stages]}")
        self.shortlist = config["shortlist"]
        self.m = int(config["m"])
        self._stages = list(stages)
        self._pre = pre
        self._first = next((s for s in stages if s.role == "first"), None)
        self._scorer = next(s for s in stages if s.role == "score")

    @property
    def preprocess(self) -> Optional[str]:
        return self._pre.mode

    @property
    def seed(self) -> int:
        return self._pre.seed

    @property
    def fit_report(self) -> Optional[FitReport]:
        return self._pre.fit_report

    @property
    def is_fitted(self) -> bool:
        """Whether the preprocessing is fitted (always, without one); an unfitted index fits on the
        leading ``fit_sample_size`` rows of its first add."""
        return self._pre.fitted

    @property
    def fit_sample_size(self) -> int:
        return FIT_SAMPLE

    def fit(self, sample) -> "Index":
        """Fits the preprocessing on `sample` (vectors like the ones to be added) before any add.

        With ``preprocess="auto"``, a tenth of the sample (at most 200 vectors) is held out as
        queries, indexes with and without the rotation are built on the rest, and the rotation is
        kept only when it lifts recall@10 against exact inner-product search on the sample by more
        than 0.005; ``fit_report`` records both recalls and the pick."""
        if len(self) > 0:
            raise RuntimeError("fit must come before the first add: the stored vectors were coded without it")
        src = open_source(sample)
        x = np.asarray(src[: len(src)], dtype=np.float32)
        if x.shape[1] != self.dim:
            raise ValueError(f"sample has {x.shape[1]} columns, the index has dim {self.dim}")

        def make(rotation):
            stages = [cls.new(**params) for cls, params in recipe(self.dim, self.bits, self.shortlist)]
            return Index._from_parts({"shortlist": self.shortlist, "m": self.m}, stages,
                                     Preprocess(None, self.seed, rotation))

        self._pre.fit(x, make)
        return self

    # --- building -------------------------------------------------------------------------------

    def add(self, x: Source, *, progress: bool = False) -> None:
        """Adds vectors: an array, a memory map or a ``.npy`` path, fed to every stage a slice at a
        time.

        The add is one transaction over every stage (``_ext.Transaction``): it completes, or leaves
        every stage exactly as before (and the preprocessing unfitted when the add was to fit it),
        whatever stops it: input a stage refuses, an exception, Ctrl-C (pressed once or more). A
        child forked meanwhile sees the index as it was before the call. While it runs, other
        threads' calls on the index are refused with ``RuntimeError``; an add that finds the index
        in use by another thread is refused the same way and changes nothing."""
        with _ext.Transaction([stage.native for stage in self._stages]) as txn:
            pre = self._pre
            if not pre.fitted:
                # Fit on the leading rows of the first input, on a twin sharing the stages: the index
                # takes the fitted preprocessing when, and only when, the add commits.
                twin = Index._from_parts({"shortlist": self.shortlist, "m": self.m}, self._stages, copy.copy(pre))
                twin.fit(np.asarray(open_source(x)[:self.fit_sample_size], dtype=np.float32))
                pre = twin._pre
                txn.assign(self, "_pre", pre)
            add_to_stages(self._stages, x, progress=progress, transform=pre.prepare_rows, transaction=txn)

    # --- searching ------------------------------------------------------------------------------

    def search(self, queries, k: int, m: Optional[int] = None):
        """``(scores, ids)`` of shape ``(nq, min(k, len(self)))``: scores descending, ties by id.

        With a first stage, each query's ``m`` best candidates by Hamming distance are reranked by
        the codes; ``k`` larger than the shortlist is limited to it. The search holds every stage
        while it runs, so it answers for the index at one moment: an add in progress on another
        thread refuses it (``RuntimeError``), never shows it part of the add."""
        with self._snapshot():
            q = self.prepare_queries(queries)
            m_eff = self.shortlist_length(k, m) if self._first is not None else 0
            if m_eff == 0 or len(q) == 0:  # (no rows for the rerank to take its width from)
                return self.scan(q, k)
            _, ids = self.first_stage(q, m_eff)
            nq, width = ids.shape
            return self.rerank(q, np.arange(0, nq * width + 1, width, dtype=np.int64), ids.reshape(-1), k)

    def prepare_queries(self, queries):
        """`queries` (one vector or a matrix) as the stages search them: 2-D, through the fitted
        preprocessing (float32), or as they are without one. Queries the codes would refuse raise
        their error."""
        q = np.asarray(queries)
        if q.ndim == 1:
            q = q.reshape(1, -1)
        if self._pre.rotation is not None and (q.ndim != 2 or q.shape[1] != self.dim
                                               or not np.issubdtype(q.dtype, np.floating)):
            self._scorer.check_queries(q)
        return self._pre.prepare_queries(q)

    @property
    def has_first_stage(self) -> bool:
        return self._first is not None

    @property
    def first_stage_descending(self) -> bool:
        """Whether ``first_stage`` ranks its counts descending (else ascending)."""
        return bool(self._first is not None and self._first.descending)

    def first_stage(self, queries, m: int):
        """``(counts, ids)`` of prepared `queries`: each one's ``min(m, len(self))`` best rows by
        the first stage (``uint32`` both), ranked by the counts (see ``first_stage_descending``),
        ties by id."""
        if self._first is None:
            raise ValueError("this Index has no first stage (shortlist=None)")
        return self._first.first_stage(queries, int(m))

    def rerank(self, queries, offsets, ids, k: int):
        """``(scores, ids)`` of prepared `queries` against their own candidates, compressed rows:
        ``ids[offsets[i]:offsets[i + 1]]`` are query i's (``offsets`` has ``nq + 1`` entries from 0
        to ``len(ids)``). Shape ``(nq, min(k, widest row))``, scores descending, ties by id; short
        rows are padded with score ``-inf`` and id ``-1``."""
        return self._scorer.rerank(queries, offsets, ids, k)

    def scan(self, queries, k: int):
        """``(scores, ids)`` of prepared `queries` with every row scored by the codes."""
        return self._scorer.scan(queries, k)

    def shortlist_length(self, k: int, m: Optional[int] = None, n: Optional[int] = None) -> int:
        """The candidates a search for `k` takes from the first stage: ``m`` (or the index's
        default), at least ``k``, at most the ``n`` vectors searched (default: ``len(self)``)."""
        return min(max(self.m if m is None else int(m), int(k)), len(self) if n is None else int(n))

    # --- shape ----------------------------------------------------------------------------------

    def __len__(self) -> int:
        return len(self._scorer)

    @property
    def dim(self) -> int:
        return self._scorer.dim

    @property
    def bits(self) -> int:
        return self._scorer.bits

    @property
    def bytes_per_vec(self) -> int:
        return sum(s.bytes_per_vec for s in self._stages)

    @property
    def byte_size(self) -> int:
        return sum(s.byte_size for s in self._stages)

    def __repr__(self) -> str:
        pre = "rotate" if self._pre.rotation is not None else "none"
        return (f"Index(dim={self.dim}, bits={self.bits}, shortlist={self.shortlist!r}, m={self.m}, "
                f"preprocess={pre}, n={len(self)}, bytes_per_vec={self.bytes_per_vec})")

    # --- files ----------------------------------------------------------------------------------

    def save(self, directory) -> None:
        """Saves the index into `directory` (created if missing): one file per stage plus a small
        JSON manifest naming them. The stage files of a save get names of their own and the
        manifest is replaced atomically last, so a crash at any point leaves the previous save
        loadable; files of earlier saves are removed afterwards."""
        directory = os.fspath(directory)
        os.makedirs(directory, exist_ok=True)
        token = secrets.token_hex(6)
        files = {}
        with self._snapshot():
            for stage in [*self._stages, *([self._pre] if self._pre.has_file else [])]:
                files[stage.key] = f"{stage.key}-{token}{stage.suffix}"
                stage.save(os.path.join(directory, files[stage.key]))
            manifest = {
                "format": FORMAT,
                "version": FORMAT_VERSION,
                "dim": self.dim,
                "bits": self.bits,
                "shortlist": self.shortlist,
                "m": self.m,
                "n": len(self),
                **self._pre.fields(),
                "files": files,
            }
        _write_atomic(os.path.join(directory, MANIFEST), manifest_bytes(manifest))
        remove_stale(directory, files.values(), tuple(f"{key}-" for key in [*Stage.registry, Preprocess.key]))

    def _snapshot(self):
        """Every stage held at once (``_ext.Snapshot``) while a save writes them, so the files are
        the stages at one moment: a save that finds an add in progress is refused, and an add tried
        meanwhile is refused, with ``RuntimeError``."""
        return _ext.Snapshot([stage.native for stage in self._stages])

    @classmethod
    def load(cls, directory) -> "Index":
        directory = os.fspath(directory)
        path, manifest = read_manifest(directory, FORMAT, FORMAT_VERSION, "index")
        files = manifest["files"]
        check_file_names(path, files.values(), "stage")
        dim, shortlist = manifest["dim"], manifest["shortlist"]
        if shortlist is not None and shortlist not in FIRST_STAGES:
            raise ValueError(f"{path}: unknown shortlist stage {shortlist!r}")
        try:
            pre = Preprocess.load(os.path.join(directory, files[Preprocess.key]) if Preprocess.key in files else None,
                                  manifest, dim)
        except ValueError as e:
            raise ValueError(f"{path}: {e}") from None
        stages = []
        for stage_cls, params in recipe(dim, manifest["bits"], shortlist):
            if stage_cls.key not in files:
                raise ValueError(f"{path}: no {stage_cls.key} file")
            stage = stage_cls.load(os.path.join(directory, files[stage_cls.key]))
            if stage.params() != params or len(stage) != manifest["n"]:
                raise ValueError(f"{path}: the stage files do not match the manifest")
            stages.append(stage)
        return cls._from_parts({"shortlist": shortlist, "m": manifest["m"]}, stages, pre)

    def __reduce__(self):
        return _unpickle, ({"shortlist": self.shortlist, "m": self.m}, self._stages, self._pre)


def _unpickle(config, stages, pre):
    return Index._from_parts(config, stages, pre)


def _restore(codes, first, state):
    """Unpickles an Index pickled before its stages had classes: the bytes of the codes' and the
    sign bitmaps' files, and the other attributes."""
    from ._pickle import index_from_bytes

    stages = [NormalCodes(index_from_bytes("NormalRankQuant", codes))]
    if first is not None:
        stages.append(SignShortlist(index_from_bytes("SignBitmap", first)))
    pre = Preprocess(state["preprocess"], state["seed"], state["_rotation"], state["_fitted"], state["fit_report"])
    return Index._from_parts({"shortlist": state["shortlist"], "m": state["m"]}, stages, pre)
