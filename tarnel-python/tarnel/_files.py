"""Index files and directories by kind, for the command line: build any kind, load whatever a path
holds, search it, and describe it from its header alone."""
from __future__ import annotations

import json
import os
import struct

import _tarnel

from ._ext import NormalRankQuant
from ._manifest import MANIFEST
from ._pickle import NATIVE_KINDS
from .index import Index

# magic -> (kind, header fields after the version byte, bytes per vector)
_FORMATS = {
    b"TNR1": ("Rank", "<II", lambda f: 2 * f["dim"]),
    b"KWR1": ("Rank", "<II", lambda f: 2 * f["dim"]),
    b"TNRQ": ("RankQuant", "<BII", lambda f: f["dim"] * f["bits"] // 8),
    b"KWRQ": ("RankQuant", "<BII", lambda f: f["dim"] * f["bits"] // 8),
    b"TNSB": ("SignBitmap", "<II", lambda f: (f["dim"] + 63) // 64 * 8),
    b"KWSB": ("SignBitmap", "<II", lambda f: (f["dim"] + 63) // 64 * 8),
    b"TNBM": ("Bitmap", "<III", lambda f: (f["dim"] + 63) // 64 * 8),
    b"KWBM": ("Bitmap", "<III", lambda f: (f["dim"] + 63) // 64 * 8),
    b"TNNQ": ("NormalRankQuant", "<BII", lambda f: (f["dim"] + 7) // 8 * f["bits"]),
}
_FIELDS = {"<II": ("dim", "n"), "<BII": ("bits", "dim", "n"), "<III": ("dim", "n_top", "n")}


def make_index(kind: str, dim: int, bits=None, n_top=None, m=400, shortlist=None, preprocess=None):
    if kind == "index":
        return Index(dim, bits=bits or 5, shortlist=shortlist, m=m, preprocess=preprocess)
    if kind == "rank":
        return _tarnel.Rank(dim)
    if kind == "rankquant":
        return _tarnel.RankQuant(dim, bits or 4)
    if kind == "signbitmap":
        return _tarnel.SignBitmap(dim)
    if kind == "bitmap":
        return _tarnel.Bitmap(dim, n_top or max(1, dim // 8))
    if kind == "normal":
        return NormalRankQuant(dim, bits or 4)
    raise ValueError(f"unknown index kind {kind!r}")


def describe(path) -> dict:
    """Kind, shape and format version of an index directory or file, from its manifest or header."""
    path = os.fspath(path)
    if os.path.isdir(path):
        with open(os.path.join(path, MANIFEST), "rb") as f:
            m = json.loads(f.read())
        if m.get("format") == "tarnel.ShardedIndex":  # tarnel.dask: loaded onto a cluster, not here
            return {"kind": f"ShardedIndex of {m['kind']}", "format version": m["version"], **m["params"],
                    "n": m["n"], "shards": len(m["shards"]),
                    "files": ", ".join(s["file"] for s in m["shards"])}
        dim, bits = m["dim"], m["bits"]
        per_vec = (dim + 7) // 8 * bits + ((dim + 63) // 64 * 8 if m["shortlist"] == "sign" else 0)
        return {"kind": "Index", "format version": m["version"], "dim": dim, "bits": bits, "n": m["n"],
                "bytes per vector": per_vec, "shortlist": m["shortlist"], "m": m["m"],
                "preprocess": m.get("preprocess"), "files": ", ".join(m["files"].values())}
    with open(path, "rb") as f:
        head = f.read(17)
    fmt = _FORMATS.get(head[:4])
    if fmt is None or len(head) < 5:
        raise ValueError(f"{path}: not a tarnel index file (magic {head[:4]!r})")
    kind, layout, per_vec = fmt
    size = struct.calcsize(layout)
    if len(head) < 5 + size:
        raise ValueError(f"{path}: header truncated")
    fields = dict(zip(_FIELDS[layout], struct.unpack(layout, head[5:5 + size])))
    out = {"kind": kind, "format version": head[4], **fields, "bytes per vector": per_vec(fields)}
    out["file bytes"] = os.path.getsize(path)
    return out


def load_any(path):
    """An Index for a directory, else the class the file's magic names."""
    path = os.fspath(path)
    if os.path.isdir(path):
        return Index.load(path)
    return NATIVE_KINDS[describe(path)["kind"]].load(path)


def search_any(index, queries, k: int, m=None):
    """(scores, ids) of the kind's main search: Index.search, the asymmetric search of the code
    indexes, Bitmap.search, and SignBitmap's Hamming shortlist (scores = -distance)."""
    if isinstance(index, Index):
        return index.search(queries, k, m)
    if isinstance(index, _tarnel.SignBitmap):
        import numpy as np

        ids = index.top_m_candidates_batched(queries, k).astype(np.int64)
        # One query's distances at a time: memory for n counts, not nq * n.
        dist = np.stack([index.score_all(q)[row] for q, row in zip(queries, ids)]) if len(ids) else ids
        return -dist.astype(np.float32), ids
    if isinstance(index, _tarnel.Bitmap):
        return index.search(queries, k)
    return index.search_asymmetric(queries, k)
