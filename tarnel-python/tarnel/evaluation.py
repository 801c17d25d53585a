"""Measuring an index: exact inner-product search as ground truth, recall@k, queries per second, and
the faiss indexes tarnel is compared with.

    from tarnel.evaluation import exact_search, recall_at_k, queries_per_second
    truth = exact_search(corpus, queries, 10)[1]        # ids (nq, 10), in bounded memory
    recall = recall_at_k(index.search(queries, 10)[1], truth)
    qps = queries_per_second(lambda q: index.search(q, 10), queries)

``tarnel demo``, ``tarnel bench``, ``Index.fit`` and the benchmarks in bench/ all measure through
these functions. faiss is optional: ``import_faiss()`` is None when it is not installed, and
``faiss_peer`` builds one of the peers by name. ``demo_passages()`` reads the real-text set shipped
with the package.
"""
from __future__ import annotations

import gzip
import json
import os
import re
import time
from typing import Callable, NamedTuple, Optional

import numpy as np

from ._feed import Source, open_source

SCORE_BYTES = 32 << 20  # float32 scores held at once by exact_search (one corpus chunk by all queries)
TRAIN_ROWS = 100_000  # leading rows a faiss peer is trained on by default

__all__ = ["exact_search", "recall_at_k", "time_per_call", "queries_per_second", "import_faiss", "faiss_peer",
           "FAISS_PEERS", "DemoPassages", "demo_passages"]

DEMO_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "demo_text.npz")


class DemoPassages(NamedTuple):
    """The real-text set shipped with the package (``demo_passages``)."""

    texts: list  # about 12,000 passages of English prose
    sources: list  # the package each passage comes from ("python-docs", "kjv-bible", ...)
    vectors: np.ndarray  # (len(texts), 384) float32, unit length
    questions: list  # 20 questions written by hand about what the sources cover
    question_vectors: np.ndarray  # (20, 384) float32, unit length
    meta: dict  # the model that embedded them, counts per source, how the set was made


def demo_passages(path: str = DEMO_DATA) -> DemoPassages:
    """The demo set (tarnel/data/demo_text.npz, made by scripts/make_text_embeddings.py): passages
    and hand-written questions, embedded with all-MiniLM-L6-v2 (stored as float16, returned as
    float32)."""
    with np.load(path) as z:
        def texts(key):
            return gzip.decompress(z[key].tobytes()).decode("utf-8").split("\n")

        meta = json.loads(z["meta_json"].tobytes().decode("utf-8"))
        return DemoPassages(texts("base_text_gz"), texts("base_source_gz"), z["base"].astype(np.float32),
                            texts("queries_text_gz"), z["queries"].astype(np.float32), meta)


def _best(scores: np.ndarray, ids: np.ndarray, k: int):
    """The k best (score descending, then id ascending) of every row of `scores` (nq, m), with
    their ids (nq, m); k <= m. Ties at the cut go to the lower id, whatever order they come in."""
    nq, m = scores.shape
    if m > k:
        kth = np.partition(scores, m - k, axis=1)[:, m - k:m - k + 1]  # each row's k-th largest
        rows, cols = np.nonzero(scores >= kth)  # at least k per row; more only when tied at the cut
        s, i = scores[rows, cols], ids[rows, cols]
        order = np.lexsort((i, -s, rows))
        start = np.searchsorted(rows[order], np.arange(nq))
        take = order[start[:, None] + np.arange(k)]
        return s[take], i[take]
    order = np.lexsort((ids, -scores), axis=1)
    return np.take_along_axis(scores, order, 1), np.take_along_axis(ids, order, 1)


def exact_search(base: Source, queries, k: int, *, metric: str = "ip"):
    """``(scores, ids)`` of the exact top ``min(k, n)`` of every query, as an index search returns
    them: float32 scores descending, ties by lower id, int64 ids.

    ``metric`` is ``"ip"`` (inner product) or ``"cosine"`` (rows and queries taken at unit length;
    a zero row scores 0). `base` is an array, a memory map or a ``.npy`` path, read a chunk of rows
    at a time, so the scores held at once stay near ``SCORE_BYTES`` whatever the corpus size."""
    if metric not in ("ip", "cosine"):
        raise ValueError(f"metric must be 'ip' or 'cosine', got {metric!r}")
    if int(k) < 1:
        raise ValueError(f"k must be positive, got {k}")
    x = open_source(base)
    q = np.asarray(queries, dtype=np.float32)
    if q.ndim == 1:
        q = q.reshape(1, -1)
    if q.ndim != 2 or q.shape[1] != x.shape[1]:
        raise ValueError(f"queries of shape {q.shape} do not match vectors of dimension {x.shape[1]}")
    if not np.isfinite(q).all():
        raise ValueError("queries contain NaN or infinity")
    if metric == "cosine":
        q = q / np.maximum(np.linalg.norm(q, axis=1, keepdims=True), np.float32(1e-30))
    n, k = len(x), min(int(k), len(x))
    scores = np.empty((len(q), 0), np.float32)
    ids = np.empty((len(q), 0), np.int64)
    step = max(k, 1, SCORE_BYTES // (4 * max(len(q), 1)))
    for lo in range(0, n, step):
        rows = np.asarray(x[lo:lo + step], dtype=np.float32)
        if not np.isfinite(rows).all():
            raise ValueError(f"vectors {lo}..{lo + len(rows) - 1} contain NaN or infinity")
        # Summed in float64 and rounded once: the matrix product's order of summation depends on
        # the chunk's shape, and equal scores (duplicate rows) must come out equal in any chunk.
        s = q.astype(np.float64) @ rows.T.astype(np.float64)
        if metric == "cosine":
            s /= np.maximum(np.linalg.norm(rows.astype(np.float64), axis=1), 1e-30)
        s = s.astype(np.float32)
        chunk_ids = np.broadcast_to(np.arange(lo, lo + len(rows), dtype=np.int64), s.shape)
        scores, ids = _best(np.concatenate([scores, s], axis=1), np.concatenate([ids, chunk_ids], axis=1), k)
    return scores, ids


def recall_at_k(found, truth, k: Optional[int] = None) -> float:
    """Mean over queries of the share of each query's true top k (the first `k` ids of its `truth`
    row; all of them by default) that appear anywhere in its row of `found`.

    With `found` the ids of a k-search this is recall@k; with longer rows (a shortlist of m) it is
    the share of the true top k the shortlist holds. Negative ids (padding) never count."""
    found = np.asarray(found)
    truth = np.asarray(truth)
    if found.ndim != 2 or truth.ndim != 2 or len(found) != len(truth):
        raise ValueError(f"found {found.shape} and truth {truth.shape} must be 2-D with one row per query")
    k = truth.shape[1] if k is None else int(k)
    if not 0 < k <= truth.shape[1]:
        raise ValueError(f"k must be in 1..{truth.shape[1]} (truth's width), got {k}")
    if len(truth) == 0:
        return float("nan")
    truth = truth[:, :k]
    hits = 0
    block = max(1, (16 << 20) // max(found.shape[1] * k, 1))  # bounds the (block, width, k) comparison
    for lo in range(0, len(truth), block):
        f, t = found[lo:lo + block], truth[lo:lo + block]
        hits += int(((f[:, :, None] == t[:, None, :]) & (f[:, :, None] >= 0)).any(axis=1).sum())
    return hits / (len(truth) * k)


def time_per_call(fn: Callable[[], object], repeat: int = 5, min_time: float = 0.05, best: bool = False) -> float:
    """Seconds per call of ``fn()``: one untimed warm-up call (page faults, pool start, lazy
    imports), then `repeat` samples. The first sample doubles its loop count until it lasts
    `min_time` and later ones loop as often. The median sample, or the fastest with ``best``."""
    if repeat < 1:
        raise ValueError(f"repeat must be positive, got {repeat}")
    fn()
    loops = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time or loops >= 1 << 20:
            break
        loops *= 2
    samples = [dt / loops]
    for _ in range(repeat - 1):
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        samples.append((time.perf_counter() - t0) / loops)
    return min(samples) if best else float(np.median(samples))


def queries_per_second(search: Callable[[np.ndarray], object], queries, repeat: int = 3, min_time: float = 0.0,
                       best: bool = True) -> float:
    """``len(queries)`` over the seconds of ``search(queries)``, timed by ``time_per_call`` (by
    default the fastest of `repeat` single calls after a warm-up)."""
    return len(queries) / time_per_call(lambda: search(queries), repeat, min_time, best)


# --- faiss peers ---------------------------------------------------------------------------------


def import_faiss():
    """The faiss module, or None when it is not installed."""
    try:
        import faiss
    except ImportError:
        return None
    return faiss


FAISS_PEERS = {
    "flat": "IndexFlatIP: exact float32 inner product",
    "sq<b>[-<variant>]": "IndexScalarQuantizer QT_<b>bit[_<variant>] (sq4, sq8, sq4-tqmse, ...)",
    "rabitq<b>": "IndexRaBitQ with b bits",
    "rabitq-fastscan<b>": "IndexRaBitQFastScan with b bits (blocks of 32)",
    "sq-fastscan4": "IndexSQFastScan QT_4bit",
    "pq-fastscan4": "IndexPQFastScan, d/2 sub-quantisers of 4 bits (trained on 20,000 rows)",
    "binary": "IndexBinaryFlat over packed bits: x is uint8 rows, 8 bits a byte",
}


def faiss_peer(name: str, x: np.ndarray, train_rows: Optional[int] = None):
    """A faiss index of kind `name` (see ``FAISS_PEERS``) holding the rows of `x`, trained on its
    first `train_rows` (``TRAIN_ROWS``; 20,000 for pq-fastscan4) when the kind is trained. Float
    kinds use the inner-product metric. None when the installed faiss lacks the kind or it does not
    take this dimension; ImportError when faiss is not installed."""
    import faiss

    x = np.ascontiguousarray(x)
    d = x.shape[1]
    ip = faiss.METRIC_INNER_PRODUCT
    train = TRAIN_ROWS
    if name == "binary":
        index = faiss.IndexBinaryFlat(8 * d)
        index.add(np.ascontiguousarray(x, dtype=np.uint8))
        return index
    x = np.ascontiguousarray(x, dtype=np.float32)
    if name == "flat":
        index = faiss.IndexFlatIP(d)
        index.add(x)
        return index
    if (m := re.fullmatch(r"sq(\d)(?:-(\w+))?", name)):
        qt = getattr(faiss.ScalarQuantizer, f"QT_{m[1]}bit" + (f"_{m[2]}" if m[2] else ""), None)
        index = None if qt is None else faiss.IndexScalarQuantizer(d, qt, ip)
    elif (m := re.fullmatch(r"rabitq(-fastscan)?(\d)", name)):
        if m[1] and d % 8:  # the fast-scan layout packs whole bytes of a vector
            return None
        index = faiss.IndexRaBitQFastScan(d, ip, 32, int(m[2])) if m[1] else faiss.IndexRaBitQ(d, ip, int(m[2]))
    elif name == "sq-fastscan4":
        index = faiss.IndexSQFastScan(d, faiss.ScalarQuantizer.QT_4bit, ip) if hasattr(faiss, "IndexSQFastScan") \
            else None
    elif name == "pq-fastscan4":
        if d % 2:
            return None
        index, train = faiss.IndexPQFastScan(d, d // 2, 4, ip), 20_000
    else:
        raise ValueError(f"unknown faiss peer {name!r}; expected one of {', '.join(FAISS_PEERS)}")
    if index is None:
        return None
    index.train(x[: train if train_rows is None else train_rows])
    index.add(x)
    return index
