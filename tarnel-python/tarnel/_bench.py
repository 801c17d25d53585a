"""``tarnel bench``: the default Index and a partitioned, refined one on this machine, next to NumPy
and (when installed) faiss.

Speed is measured on ``n`` synthetic vectors (queries/s at several batch sizes, best of a few runs,
every system on the same data in this process); recall@10 against exact float search is measured
on the shipped real-text demo set, since random vectors say little about retrieval quality.
"""
from __future__ import annotations

import time

import numpy as np

import _tarnel

from . import _demo
from .evaluation import exact_search, faiss_peer, import_faiss, queries_per_second, recall_at_k
from ._threads import pool_threads, thread_limit
from .index import Index


# name in the table -> faiss_peer kind, for the faiss systems (when installed)
FAISS_SYSTEMS = {"faiss RaBitQFastScan 4-bit": "rabitq-fastscan4", "faiss SQ 4-bit": "sq4",
                 "faiss IndexFlatIP (exact)": "flat"}


def _systems(x):
    """name -> (bytes per vector, search(q, k) -> (scores, ids)) for data x (unit rows)."""
    d = x.shape[1]
    index = Index(d)
    index.add(x)
    out = {"tarnel.Index (default)": (index.bytes_per_vec, index.search)}
    # Lists of about 256 vectors, probed as calibrated for recall@10 0.95 on this data, int8 rows
    # rescoring the best 40.
    lists = Index(d, partitions=max(1, len(x) // 256), refine="int8")
    lists.add(x)
    out["tarnel.Index lists + int8 (0.95)"] = (lists.byte_size // max(1, len(lists)), lists.search)
    rq = _tarnel.RankQuant(d, 4)
    rq.add(x)
    out["tarnel RankQuant 4-bit"] = (rq.bytes_per_vec, rq.search_asymmetric)
    out["numpy float32 (exact)"] = (4 * d, lambda q, k: exact_search(x, q, k))
    if import_faiss() is None:
        return out, False
    for name, kind in FAISS_SYSTEMS.items():
        peer = faiss_peer(kind, x)
        if peer is not None:
            out[name] = (peer.sa_code_size(), peer.search)
    return out, True


def run(n: int = 200_000, nqs=(1, 16, 256), repeat: int = 3, threads=None, seed: int = 0) -> int:
    with thread_limit(threads):
        used = min(threads or pool_threads(), pool_threads())
        print(f"tarnel bench: {used} thread(s) of a pool of {pool_threads()}, k = 10")
        base, _, _, _, meta = _demo.load()
        docs, held = base[:-500], base[-500:]
        truth = exact_search(docs, held, 10)[1]
        quality, have_faiss = _systems(docs)
        if not have_faiss:
            print("faiss is not installed: comparing with NumPy only")
        else:
            import_faiss().omp_set_num_threads(used)
        recall = {name: recall_at_k(search(held, 10)[1], truth) for name, (_, search) in quality.items()}
        del quality
        rng = np.random.default_rng(seed)
        x = rng.standard_normal((n, base.shape[1]), dtype=np.float32)
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        q = rng.standard_normal((max(nqs), base.shape[1]), dtype=np.float32)
        q /= np.linalg.norm(q, axis=1, keepdims=True)
        t0 = time.perf_counter()
        speed, _ = _systems(x)
        print(f"built every system on {n} x {x.shape[1]} synthetic vectors in {time.perf_counter() - t0:.1f} s")
        heads = ["system", "bytes/vector", f"recall@10 ({len(docs)} real passages)"] + [f"q/s nq={v}" for v in nqs]
        rows = []
        for name, (per_vec, search) in speed.items():
            rows.append([name, str(per_vec), f"{recall[name]:.3f}"] +
                        [f"{queries_per_second(lambda qq: search(qq, 10), q[:v], repeat):.0f}" for v in nqs])
        widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(heads)]
        print()
        print("  ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(heads, widths))))
        for r in rows:
            print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
    return 0
