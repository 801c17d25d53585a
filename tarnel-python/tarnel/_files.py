"""Index files and directories by kind, for the command line: build any kind, load whatever a path
holds, search it, and describe it from its header alone. What differs between kinds is in
``_kinds``."""
from __future__ import annotations

import os

import numpy as np

from ._feed import NpyRows
from ._kinds import NATIVE, describe_file, kind_for_cli, kind_named, kind_of
from ._manifest import SHARDED_FORMAT, read_manifest
from ._stages import Ids, Preprocess


def make_index(kind: str, dim: int, **params):
    """An empty index of the kind ``tarnel build --kind`` names; parameters given as None, and those
    the kind does not take, are left to the kind's defaults."""
    k = kind_for_cli(kind)
    given = {p: v for p, v in params.items() if p in k.params and v is not None}
    return k.make(**{**k.defaults(dim), **given, "dim": dim})


def _describe_dir(directory: str) -> dict:
    """What the manifest in `directory` records, checked as a load checks it."""
    manifest = read_manifest(directory)
    m = manifest.fields
    if m["format"] == SHARDED_FORMAT:  # tarnel.dask: loaded onto a cluster, not here
        return {"kind": f"ShardedIndex of {m['kind']}", "format version": m["version"], **m["params"],
                "n": m["n"], "shards": len(m["shards"]), "files": ", ".join(s["file"] for s in m["shards"])}
    files = m["files"]
    per_vec = sum(describe_file(os.path.join(directory, name))["bytes_per_vec"]
                  for key, name in files.items() if key not in (Preprocess.key, Ids.key))
    live = m.get("n_live", m["n"])
    return {"kind": "Index", "format version": m["version"], "dim": m["dim"], "bits": m["bits"],
            "n": live, "removed": m["n"] - live, "bytes per vector": per_vec, "shortlist": m["shortlist"], "m": m["m"],
            "preprocess": m["preprocess"], "files": ", ".join(files.values())}


def describe(path) -> dict:
    """Kind, shape and format version of an index directory or file, from its manifest or header."""
    path = os.fspath(path)
    if os.path.isdir(path):
        return _describe_dir(path)
    h = describe_file(path)
    extra = {k: h[k] for k in ("bits", "n_top") if k in h}
    return {"kind": h["kind"], "format version": h["version"], "dim": h["dim"], **extra, "n": h["n"],
            "bytes per vector": h["bytes_per_vec"], "file bytes": h["file_bytes"]}


def load_any(path):
    """An Index for a directory, else the kind the file's header names."""
    path = os.fspath(path)
    if os.path.isdir(path):
        return kind_named("Index").load(path)
    return NATIVE[describe_file(path)["kind"]].load(path)


def search_any(index, queries, k: int, m=None, filter=None):
    """(scores, ids) of the kind's main search, best first (see ``Kind.answer``); `filter`, the ids
    allowed, only for an Index."""
    kind = kind_of(index)
    if filter is None:
        return kind.answer(index, queries, k, m)
    if kind.name != "Index":
        raise ValueError(f"a {kind.name} holds no ids to filter by")
    return index.search(queries, k, m, filter=filter)


def read_ids(path) -> np.ndarray:
    """The ids in the ``.npy`` file at `path`: a 1-D array of integers, read as vector files are
    (only a regular file, its length checked)."""
    rows = NpyRows(os.fspath(path))
    if rows.ndim != 1 or not np.issubdtype(rows.dtype, np.integer):
        raise ValueError(f"{rows.path}: expected a 1-D array of integer ids, got {rows.dtype} of shape {rows.shape}")
    return rows[:len(rows)]
