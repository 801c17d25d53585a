"""``tarnel.Index``: one object for ordinal-code search, saved and loaded as a directory.

By default every vector is scored by normal-score rank codes (``NormalRankQuant``, 5 bits per
coordinate, asymmetric integer scoring): on real text embeddings that beat both the two-stage
recipes we measured and the strongest compact peers, in recall and in speed (docs/benchmarks.md).
With ``shortlist="sign"`` a search first takes ``m`` candidates per query from sign bitmaps (48
bytes per 384-dimension vector, Hamming distance) and reranks them with the codes. Both stages run
in the native core; Python only passes the shortlist matrix from one to the other.
"""
from __future__ import annotations

import os
import secrets
from typing import Optional

import numpy as np

import _tarnel

from ._ext import NormalRankQuant
from ._feed import Source, add_to_stages, open_source
from ._manifest import MANIFEST, check_file_names, manifest_bytes, read_manifest, remove_stale
from ._manifest import write_atomic as _write_atomic  # module attribute: tests cut a save off here
from .preprocess import FitReport, Rotation, choose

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
        if shortlist not in ("sign", None):
            raise ValueError(f"shortlist must be 'sign' or None, got {shortlist!r}")
        if preprocess not in (None, "rotate", "auto"):
            raise ValueError(f"preprocess must be None, 'rotate' or 'auto', got {preprocess!r}")
        if m < 1:
            raise ValueError(f"m must be positive, got {m}")
        self._codes = NormalRankQuant(dim, bits)
        self._first = _tarnel.SignBitmap(dim) if shortlist == "sign" else None
        self.shortlist = shortlist
        self.m = int(m)
        self.preprocess = preprocess
        self.seed = int(seed)
        self._rotation: Optional[Rotation] = None
        self._fitted = preprocess is None
        self.fit_report: Optional[FitReport] = None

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
        if self.preprocess == "rotate":
            self._rotation = Rotation.fit(x, self.seed)
        elif self.preprocess == "auto":
            def make(rotation):
                index = Index(self.dim, self.bits, self.shortlist, self.m)
                index._rotation = rotation
                return index

            self._rotation, self.fit_report = choose(make, x, self.seed)
        self._fitted = True
        return self

    # --- building -------------------------------------------------------------------------------

    def add(self, x: Source, *, progress: bool = False) -> None:
        """Adds vectors: an array, a memory map or a ``.npy`` path, fed to every stage a slice at a
        time. Input either stage would refuse adds nothing."""
        if not self._fitted:  # fit on the leading rows of the first input
            source = open_source(x)
            self.fit(np.asarray(source[:FIT_SAMPLE], dtype=np.float32))
        n_before = len(self)
        try:
            stages = [self._codes] + ([self._first] if self._first is not None else [])
            add_to_stages(stages, x, progress=progress, transform=self._rotation)
        except BaseException:
            self._undo_to(n_before)
            raise

    def _undo_to(self, n: int) -> None:
        # Rows past n can only be the tail of this add: remove them from whichever stage holds them.
        for stage in (self._codes, self._first):
            if stage is not None:
                while len(stage) > n:
                    stage.swap_remove(len(stage) - 1)

    # --- searching ------------------------------------------------------------------------------

    def search(self, queries, k: int, m: Optional[int] = None):
        """``(scores, ids)`` of shape ``(nq, min(k, len(self)))``: scores descending, ties by id.

        With a first stage, each query's ``m`` best candidates by Hamming distance are reranked by
        the codes; ``k`` larger than the shortlist is limited to it."""
        q = np.asarray(queries)
        if q.ndim == 1:
            q = q.reshape(1, -1)
        if self._rotation is not None:
            if q.ndim != 2 or q.shape[1] != self.dim or not np.issubdtype(q.dtype, np.floating):
                self._codes.search_asymmetric(q, k)  # refused with the codes' own message
            q = self._rotation(q)
        n = len(self)
        if self._first is None:
            return self._codes.search_asymmetric(q, k)
        m_eff = self.shortlist_length(k, m, n)
        if m_eff == 0:
            return self._codes.search_asymmetric(q, k)
        cand = self._first.top_m_candidates_batched(q, m_eff)
        return self._codes.search_asymmetric_subset_batched(q, cand, k)

    def shortlist_length(self, k: int, m: Optional[int] = None, n: Optional[int] = None) -> int:
        """The candidates a search for `k` takes from the first stage: ``m`` (or the index's
        default), at least ``k``, at most the ``n`` vectors searched (default: ``len(self)``)."""
        return min(max(self.m if m is None else int(m), int(k)), len(self) if n is None else int(n))

    # --- shape ----------------------------------------------------------------------------------

    def __len__(self) -> int:
        return len(self._codes)

    @property
    def dim(self) -> int:
        return self._codes.dim

    @property
    def bits(self) -> int:
        return self._codes.bits

    @property
    def bytes_per_vec(self) -> int:
        return self._codes.bytes_per_vec + (self._first.bytes_per_vec if self._first is not None else 0)

    @property
    def byte_size(self) -> int:
        return self._codes.byte_size + (self._first.byte_size if self._first is not None else 0)

    def __repr__(self) -> str:
        pre = "rotate" if self._rotation is not None else "none"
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
        files = {"codes": f"codes-{token}.tnnq"}
        if self._first is not None:
            files["first"] = f"first-{token}.tnsb"
        self._codes.write(os.path.join(directory, files["codes"]))
        if self._first is not None:
            self._first.write(os.path.join(directory, files["first"]))
        if self._rotation is not None:
            files["rotation"] = f"rotation-{token}.npy"
            with open(os.path.join(directory, files["rotation"]), "wb") as f:
                np.save(f, np.vstack([self._rotation.mean[None, :], self._rotation.matrix]), allow_pickle=False)
        report = self.fit_report
        manifest = {
            "format": FORMAT,
            "version": FORMAT_VERSION,
            "dim": self.dim,
            "bits": self.bits,
            "shortlist": self.shortlist,
            "m": self.m,
            "n": len(self),
            "preprocess": self.preprocess,
            "seed": self.seed,
            "fitted": self._fitted,
            "fit_report": None if report is None else {"recall@10": report.recall, "chosen": report.chosen,
                                                        "n_base": report.n_base, "n_queries": report.n_queries},
            "files": files,
        }
        _write_atomic(os.path.join(directory, MANIFEST), manifest_bytes(manifest))
        remove_stale(directory, files.values(), ("codes-", "first-", "rotation-"))

    @classmethod
    def load(cls, directory) -> "Index":
        directory = os.fspath(directory)
        path, manifest = read_manifest(directory, FORMAT, FORMAT_VERSION, "index")
        files = manifest["files"]
        check_file_names(path, files.values(), "stage")
        index = cls.__new__(cls)
        index.shortlist = manifest["shortlist"]
        index.m = int(manifest["m"])
        index.preprocess = manifest.get("preprocess")
        index.seed = int(manifest.get("seed", 0))
        index._fitted = bool(manifest.get("fitted", True))
        index._rotation = None
        index.fit_report = None
        if manifest.get("fit_report"):
            r = manifest["fit_report"]
            index.fit_report = FitReport(dict(r["recall@10"]), r["chosen"], r["n_base"], r["n_queries"])
        if "rotation" in files:
            with open(os.path.join(directory, files["rotation"]), "rb") as f:
                both = np.load(f, allow_pickle=False)
            if both.shape != (manifest["dim"] + 1, manifest["dim"]):
                raise ValueError(f"{path}: the rotation file has shape {both.shape}")
            index._rotation = Rotation(both[0].copy(), np.ascontiguousarray(both[1:]), index.seed)
        index._codes = NormalRankQuant.load(os.path.join(directory, files["codes"]))
        index._first = None
        if index.shortlist == "sign":
            index._first = _tarnel.SignBitmap.load(os.path.join(directory, files["first"]))
        elif index.shortlist is not None:
            raise ValueError(f"{path}: unknown shortlist stage {index.shortlist!r}")
        sizes = {len(index._codes)} | ({len(index._first)} if index._first is not None else set())
        if sizes != {manifest["n"]} or index._codes.dim != manifest["dim"] or index._codes.bits != manifest["bits"]:
            raise ValueError(f"{path}: the stage files do not match the manifest")
        return index

    def __reduce__(self):
        from ._pickle import index_bytes

        first = index_bytes(self._first) if self._first is not None else None
        state = {k: v for k, v in vars(self).items() if k not in ("_codes", "_first")}
        return _restore, (index_bytes(self._codes), first, state)


def _restore(codes, first, state):
    from ._pickle import index_from_bytes

    index = Index.__new__(Index)
    index.__dict__.update(state)
    index._codes = index_from_bytes("NormalRankQuant", codes)
    index._first = index_from_bytes("SignBitmap", first) if first is not None else None
    return index

