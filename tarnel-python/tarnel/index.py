"""``tarnel.Index``: one object for the two-stage search, saved and loaded as a directory.

A search takes a shortlist of ``m`` candidates per query from a cheap first stage (sign bitmaps,
48 bytes per 384-dimension vector, Hamming distance) and reranks it exactly with normal-score rank
codes (``NormalRankQuant``, ``bits`` per coordinate, asymmetric integer scoring). Without a first
stage every vector is scored by the codes. Both stages run in the native core; Python only passes
the shortlist matrix from one to the other.
"""
from __future__ import annotations

import json
import os
import secrets
from typing import Optional

import numpy as np

import _tarnel

from ._ext import NormalRankQuant
from ._feed import Source, add_in_slices

FORMAT = "tarnel.Index"
FORMAT_VERSION = 1
MANIFEST = "manifest.json"

DEFAULT_BITS = 5
DEFAULT_M = 400


class Index:
    """Index(dim, bits=5, shortlist="sign", m=400)

    ``shortlist`` is ``"sign"`` (a ``SignBitmap`` first stage; needs ``dim`` a multiple of 64) or
    ``None`` (every vector scored by the codes). ``m`` is the default shortlist length of
    ``search``."""

    def __init__(self, dim: int, bits: int = DEFAULT_BITS, shortlist: Optional[str] = "sign", m: int = DEFAULT_M):
        if shortlist not in ("sign", None):
            raise ValueError(f"shortlist must be 'sign' or None, got {shortlist!r}")
        if m < 1:
            raise ValueError(f"m must be positive, got {m}")
        self._codes = NormalRankQuant(dim, bits)
        self._first = _tarnel.SignBitmap(dim) if shortlist == "sign" else None
        self.shortlist = shortlist
        self.m = int(m)

    # --- building -------------------------------------------------------------------------------

    def add(self, x: Source, *, progress: bool = False) -> None:
        """Adds vectors: an array, a memory map or a ``.npy`` path, fed to every stage a slice at a
        time. Input either stage would refuse adds nothing."""
        n_before = len(self)
        try:
            add_in_slices(self._codes, x, progress=progress)
            if self._first is not None:
                add_in_slices(self._first, x, progress=progress)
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
        n = len(self)
        if self._first is None:
            return self._codes.search_asymmetric(q, k)
        m_eff = min(max(self.m if m is None else int(m), k), n)
        if m_eff == 0:
            return self._codes.search_asymmetric(q, k)
        cand = self._first.top_m_candidates_batched(q, m_eff)
        return self._codes.search_asymmetric_subset_batched(q, cand, k)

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
        return (f"Index(dim={self.dim}, bits={self.bits}, shortlist={self.shortlist!r}, m={self.m}, "
                f"n={len(self)}, bytes_per_vec={self.bytes_per_vec})")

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
        manifest = {
            "format": FORMAT,
            "version": FORMAT_VERSION,
            "dim": self.dim,
            "bits": self.bits,
            "shortlist": self.shortlist,
            "m": self.m,
            "n": len(self),
            "files": files,
        }
        _write_atomic(os.path.join(directory, MANIFEST), json.dumps(manifest, indent=2).encode() + b"\n")
        keep = set(files.values()) | {MANIFEST}
        for name in os.listdir(directory):
            if name not in keep and (name.startswith(("codes-", "first-")) or name.startswith(MANIFEST + ".")):
                try:
                    os.remove(os.path.join(directory, name))
                except OSError:
                    pass

    @classmethod
    def load(cls, directory) -> "Index":
        directory = os.fspath(directory)
        path = os.path.join(directory, MANIFEST)
        with open(path, "rb") as f:
            try:
                manifest = json.loads(f.read())
            except ValueError as e:
                raise ValueError(f"{path}: not a tarnel index manifest ({e})") from None
        if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
            raise ValueError(f"{path}: not a tarnel index manifest")
        if manifest.get("version") != FORMAT_VERSION:
            raise ValueError(f"{path}: unsupported index version {manifest.get('version')!r} "
                             f"(this tarnel reads version {FORMAT_VERSION})")
        files = manifest["files"]
        for name in files.values():
            if os.path.basename(name) != name:
                raise ValueError(f"{path}: stage file {name!r} is not a plain file name")
        index = cls.__new__(cls)
        index.shortlist = manifest["shortlist"]
        index.m = int(manifest["m"])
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
        return _restore, (self.shortlist, self.m, index_bytes(self._codes), first)


def _restore(shortlist, m, codes, first):
    from ._pickle import index_from_bytes

    index = Index.__new__(Index)
    index.shortlist, index.m = shortlist, m
    index._codes = index_from_bytes("NormalRankQuant", codes)
    index._first = index_from_bytes("SignBitmap", first) if first is not None else None
    return index


def _write_atomic(path: str, data: bytes) -> None:
    tmp = f"{path}.{secrets.token_hex(4)}.tmp"
    try:
        with open(tmp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise
