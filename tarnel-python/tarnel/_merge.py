"""Ranked lists of row blocks merged into the list of one index holding every row, and a list of
global ids split back into each block's own.

A block's rows have global ids ``offset .. offset + count - 1``; every list ranks by key (scores
descending, or counts ascending), ties by ascending global id, so merging gives exactly the ranking
one index gives. Used by the sharded index on its client and on each worker; nothing here needs
Dask.
"""
from __future__ import annotations

import numpy as np

NO_ID = -1  # the id of an empty slot in a list (its key is -inf: it ranks after every real entry)


def merge(parts, width: int, descending: bool):
    """The first `width` entries of each row over every part, by key (descending or ascending),
    ties by ascending id. Each part is a tuple ``(keys, ids, *carried)`` of arrays of equal shape
    ``(nq, w_i)``; ids are unique within a row across the parts (empty slots excepted), and the
    carried arrays (the caller's ids of the rows, say) go along with their entries. Returns a tuple
    of as many arrays."""
    columns = [np.concatenate(arrays, axis=1) if len(parts) > 1 else arrays[0] for arrays in zip(*parts)]
    order_key = _ascending(columns[0], descending)
    if 0 < width and 4 * width < order_key.shape[1] and len(order_key):
        # Only entries no worse than a row's width-th best key can be kept: cut every row to
        # those first (ties at the bound included), so the full sort runs on about `width`.
        bound = np.partition(order_key, width - 1, axis=1)[:, width - 1:width]
        inside = order_key <= bound
        pick = np.argsort(~inside, axis=1, kind="stable")[:, :int(inside.sum(axis=1).max())]
        columns = [np.take_along_axis(a, pick, axis=1) for a in columns]
        order_key = np.take_along_axis(order_key, pick, axis=1)
    order = np.lexsort((columns[1], order_key), axis=-1)[:, :width]
    return tuple(np.take_along_axis(a, order, axis=1) for a in columns)


def _ascending(keys: np.ndarray, descending: bool) -> np.ndarray:
    """Keys whose ascending order is the ranking (unsigned counts widened before negating)."""
    if not descending:
        return keys
    if keys.dtype.kind == "u":
        keys = keys.astype(np.int64)
    return -keys


def split(ids: np.ndarray, offsets, counts) -> dict:
    """Each block's part of every row of global `ids` (nq, w), as compressed rows of its own ids:
    ``{block: (row_offsets, local_ids)}`` with ``row_offsets`` of nq + 1 entries (int64) and the
    ids of row q at ``local_ids[row_offsets[q]:row_offsets[q + 1]]`` (uint32, in the row's order).
    Blocks no row reaches are left out."""
    ids = np.asarray(ids)
    out = {}
    for block, (lo, n) in enumerate(zip(np.asarray(offsets, np.int64), np.asarray(counts, np.int64))):
        inside = (ids >= lo) & (ids < lo + n)
        per_row = inside.sum(axis=1)
        if not per_row.any():
            continue
        row_offsets = np.zeros(len(ids) + 1, np.int64)
        np.cumsum(per_row, out=row_offsets[1:])
        out[block] = (row_offsets, (ids[inside] - lo).astype(np.uint32))
    return out
