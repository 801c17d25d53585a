"""Index files and directories by kind, for the command line: build any kind, load whatever a path
holds, search it, and describe it from its header alone. What differs between kinds is in
``_kinds``."""
from __future__ import annotations

import os

import numpy as np

from . import _ext
from ._feed import NpyRows
from ._io import naming
from ._kinds import NATIVE, describe_file, kind_for_cli, kind_named, kind_of
from ._manifest import SHARDED_FORMAT, read_manifest
from ._stages import Ids, PartitionedCodes, Preprocess, RefineRows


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
    per_vec, lists = 0, None
    for key, name in files.items():
        path = os.path.join(directory, name)
        if key == PartitionedCodes.key:  # opened mapped: its header and list offsets only
            with naming(path):
                lists = _ext.Partitions.load(os.fspath(path), mmap=True)
            per_vec += lists.bytes_per_vec
        elif key == RefineRows.key:
            per_vec += _ext.Refine(m["dim"], m["refine"]).bytes_per_vec
        elif key not in (Preprocess.key, Ids.key):
            per_vec += describe_file(path)["bytes_per_vec"]
    live = m.get("n_live", m["n"])
    out = {"kind": "Index", "format version": m["version"], "dim": m["dim"], "bits": m["bits"],
           "n": live, "removed": m["n"] - live, "bytes per vector": per_vec, "shortlist": m["shortlist"], "m": m["m"],
           "preprocess": m["preprocess"]}
    if m["partitions"] is not None:
        out.update({"partitions": m["partitions"], "lists": 0 if lists is None else lists.nlist,
                    "nprobe": m["nprobe"] if m["nprobe"] is not None else "calibrated"})
        if lists is not None:
            sizes = lists.list_sizes
            out["list sizes (min/median/max)"] = f"{int(sizes.min())}/{int(np.median(sizes))}/{int(sizes.max())}"
    if m["refine"] is not None:
        out.update({"refine": m["refine"], "refine_m": m["refine_m"]})
    out["files"] = ", ".join(files.values())
    return out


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


def search_any(index, queries, k: int, m=None, filter=None, **probe):
    """(scores, ids) of the kind's main search, best first (see ``Kind.answer``); `filter`, the ids
    allowed, and `probe` (``nprobe``, ``recall``) only for an Index."""
    kind = kind_of(index)
    if filter is None and not probe:
        return kind.answer(index, queries, k, m)
    if kind.name != "Index":
        raise ValueError(f"a {kind.name} holds no ids to filter by" if filter is not None else
                         f"a {kind.name} has no lists to probe")
    return index.search(queries, k, m, filter=filter, **probe)


def read_ids(path) -> np.ndarray:
    """The ids in the ``.npy`` file at `path`: a 1-D array of integers, read as vector files are
    (only a regular file, its length checked)."""
    rows = NpyRows(os.fspath(path))
    if rows.ndim != 1 or not np.issubdtype(rows.dtype, np.integer):
        raise ValueError(f"{rows.path}: expected a 1-D array of integer ids, got {rows.dtype} of shape {rows.shape}")
    return rows[:len(rows)]
