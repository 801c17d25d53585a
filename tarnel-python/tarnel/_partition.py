"""Training the lists of a partitioned ``tarnel.Index``: how many, on which rows, and the table of
probe counts against recall that ``search(recall=...)`` reads.

The k-means itself runs in the core (``_ext.kmeans``: spherical, seeded, on the pool); this module
only picks its sample and measures the result. The calibration holds out queries from the
training sample, files the rest of the sample in the trained lists, and measures recall@10 against
exact search over that rest at a ladder of probe counts. The sample has fewer rows per list than
the full index, so each query's true neighbours lie farther apart and spread over more lists than
they will: the table errs towards probing more lists than a target needs.
"""
from __future__ import annotations

import math
from typing import Optional

import numpy as np

from . import _ext
from .evaluation import exact_search, recall_at_k

AUTO_MIN_ROWS = 200_000  # partitions="auto" files an index in lists from this many rows of its first add on
ROWS_PER_LIST = 256  # partitions="auto": about this many rows per list at the first add
SAMPLE_PER_LIST = 40  # k-means trains on at most this many rows per list ...
MIN_SAMPLE = 50_000  # ... but on at least this many when the input has them
CHUNKS = 64  # the sample is this many runs of rows spread evenly over the input
ITERATIONS = 10
CAL_QUERIES = 200  # held-out queries of the calibration
CAL_K = 10
DEFAULT_RECALL = 0.95  # the recall the default probe count is calibrated for


def check_request(partitions) -> Optional[object]:
    """`partitions` as ``Index`` takes it: None, "auto" or a count of lists (at least 1)."""
    if partitions is None or partitions == "auto" and isinstance(partitions, str):
        return partitions
    if isinstance(partitions, (bool, np.bool_)) or not isinstance(partitions, (int, np.integer)):
        raise TypeError(f"partitions must be None, 'auto' or an integer, got {partitions!r}"[:120])
    if not 1 <= int(partitions) <= 1 << 20:
        raise ValueError(f"partitions must be in [1, {1 << 20}], got {int(partitions)}")
    return int(partitions)


def lists_for(request, n: int) -> int:
    """The lists an index asking for `request` gets when its first add (or fit sample) has `n`
    rows: 0 for none (every row scanned)."""
    if request is None or n == 0:
        return 0
    if request == "auto":
        return 0 if n < AUTO_MIN_ROWS else max(1, int(round(n / ROWS_PER_LIST)))
    return int(request)


def sample_size(nlist: int, n: int) -> int:
    return min(n, max(MIN_SAMPLE, SAMPLE_PER_LIST * nlist))


def sample_rows(source, count: int) -> np.ndarray:
    """`count` rows of `source` (an array, memory map or ``NpyRows``) as float32: all of them when
    it has no more, else ``CHUNKS`` runs of rows spread evenly over it (contiguous reads)."""
    n = source.shape[0]
    if count >= n:
        return np.asarray(source[0:n], dtype=np.float32)
    chunks = min(CHUNKS, count)
    per = count // chunks
    starts = np.linspace(0, n - per, chunks).astype(np.int64)
    parts = [np.asarray(source[int(s):int(s) + per], dtype=np.float32) for s in starts]
    rest = count - per * chunks
    if rest:
        parts.append(np.asarray(source[n - rest:n], dtype=np.float32))
    return np.ascontiguousarray(np.concatenate(parts))


def train(sample: np.ndarray, nlist: int, seed: int, bits: int, refine: Optional[str]):
    """``(centroids, calibration)`` for `nlist` lists, from prepared rows `sample`. The
    calibration is a list of ``[nprobe, recall@10]`` pairs, nprobe ascending (empty when the sample
    is too small to hold out queries)."""
    n = len(sample)
    held = min(CAL_QUERIES, n // 10) if n - min(CAL_QUERIES, n // 10) >= nlist else 0
    queries, base = sample[:held], sample[held:]
    if len(base) < nlist:
        raise ValueError(f"partitions={nlist} needs at least {nlist} vectors to train on, got {len(base)}; "
                         f"add more at once, or call fit() with a larger sample first")
    centroids = _ext.kmeans(np.ascontiguousarray(base), nlist, iterations=ITERATIONS, seed=seed)
    return centroids, (calibrate(base, queries, centroids, bits, refine) if held else [])


def ladder(nlist: int) -> list:
    """The probe counts a calibration measures: 1, 2, 3, 4, 6, 8, 12, ... and every list."""
    out, p = [], 1
    while p < nlist:
        out.append(p)
        step = 1 << max(0, p.bit_length() - 2)
        p += step
    return out + [nlist]


def calibrate(base: np.ndarray, queries: np.ndarray, centroids: np.ndarray, bits: int,
              refine: Optional[str]) -> list:
    """``[[nprobe, recall@10], ...]`` of `queries` searched in lists of `base` (as a partitioned
    index with `refine` searches them) against exact cosine search over `base`."""
    dim = base.shape[1]
    lists = _ext.Partitions(dim, bits, centroids)
    lists.add(base)
    rows = _ext.Refine(dim, refine) if refine else None
    if rows is not None:
        rows.add(base)
    k = min(CAL_K, len(base))
    truth = exact_search(base, queries, k, metric="cosine")[1]
    out = []
    for p in ladder(lists.nlist):
        if rows is None:
            found = lists.search(queries, k, p)[1]
        else:
            found = rows.rescore(queries, lists.search(queries, max(k, DEFAULT_REFINE_M), p)[1], k)[1]
        recall = recall_at_k(found, truth, k)
        out.append([int(p), round(float(recall), 4)])
        if recall >= 1.0:
            break
    return out


DEFAULT_REFINE_M = 40  # rows per query the refinement rescores by default


PLATEAU = 0.002  # a target above the best calibrated recall probes the lists that come this close to it


def nprobe_for(calibration: list, nlist: int, recall: float) -> int:
    """The fewest lists whose calibrated recall reaches `recall`. A target above what the index
    reached (the codes' own ceiling, without refinement) takes the fewest lists within
    ``PLATEAU`` of its best recall rather than every list, which would scan more than an
    exhaustive index for nothing; without a calibration, every list."""
    if not calibration:
        return int(nlist)
    best = max(r for _, r in calibration)
    for p, r in calibration:
        if r >= min(recall, best - PLATEAU):
            return int(p)
    return int(nlist)


def check_recall(recall) -> float:
    if isinstance(recall, (bool, np.bool_)) or not isinstance(recall, (int, float, np.integer, np.floating)) \
            or not 0.0 < float(recall) <= 1.0 or math.isnan(float(recall)):
        raise ValueError(f"recall must be a number in (0, 1], got {recall!r}"[:120])
    return float(recall)
