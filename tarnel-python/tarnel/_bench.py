"""``tarnel bench``: the default Index and a partitioned, refined one on this machine, next to NumPy
and (when installed) faiss.

Speed is measured on ``n`` synthetic vectors (queries/s at several batch sizes, the best of a few
samples of at least ``SAMPLE_S`` of calls, every system on the same data in this process);
recall@10 against exact float search is measured on the shipped real-text demo set, since random
vectors say little about retrieval quality. A row's recall and speed come from the same setting:
the partitioned index is searched at several recall targets, each probing the lists its
calibration on the passages gives the target, and timed probing the same share of its lists on the
synthetic vectors (the counts are printed under the table). ``--plot`` draws the rows as recall
against q/s and ``--html`` writes them on one page (``tarnel._plot``, matplotlib).
"""
from __future__ import annotations

import datetime
import math
import os
import platform
import time
from typing import Optional

import numpy as np

import _tarnel

from . import __version__, _demo
from .evaluation import exact_search, faiss_peer, import_faiss, queries_per_second, recall_at_k
from ._threads import pool_threads, thread_limit
from .index import Index


# name in the table -> faiss_peer kind, for the faiss systems (when installed)
FAISS_SYSTEMS = {"faiss RaBitQFastScan 4-bit": "rabitq-fastscan4", "faiss SQ 4-bit": "sq4",
                 "faiss IndexFlatIP (exact)": "flat"}
LISTS = "tarnel.Index lists + int8"
# Recall targets the partitioned index is searched at (one setting each: a curve on the plot);
# 0.95 is the one its default probe count is calibrated for.
LIST_TARGETS = (0.9, 0.95, 0.99)
# Least seconds of calls in one timed sample: a fast setting's sample is several calls, not one
# call of a few ms that a single preemption on a busy machine doubles.
SAMPLE_S = 0.02


class Setting:
    """One row of the table: a system searched one way, on one data set."""

    def __init__(self, system: str, bytes_per_vec: int, search, setting: str = "", name: str = "", probes=None):
        self.system, self.setting, self.bytes_per_vec, self.search = system, setting, bytes_per_vec, search
        self.name = name or system  # the row's name in the table
        self.probes = probes  # (lists probed, lists) for a partitioned index


def share_of(probes, nlist: int) -> int:
    """The lists of an index of `nlist` that make the same share as ``probes = (probed, lists)``
    of another, rounded up (at least 1)."""
    return max(1, min(nlist, math.ceil(probes[0] * nlist / probes[1])))


def _settings(x, probes=None) -> list:
    """Every setting measured, for data x (unit rows), in the table's order. The partitioned index
    is probed as calibrated for each recall target on this data, or with `probes` (target ->
    (probed, lists) of the index the recall was measured on) the same share of its lists."""
    d = x.shape[1]
    index = Index(d)
    index.add(x)
    out = [Setting("tarnel.Index (default)", index.bytes_per_vec, index.search)]
    # Lists of about 256 vectors, int8 rows rescoring the best 40.
    lists = Index(d, partitions=max(1, len(x) // 256), refine="int8")
    lists.add(x)
    for target in LIST_TARGETS:
        p = lists.probe_count(recall=target) if probes is None else share_of(probes[target], lists.nlist)
        out.append(Setting(LISTS, lists.byte_size // max(1, len(lists)),
                           lambda q, k, p=p: lists.search(q, k, nprobe=p), f"recall={target:g}",
                           f"{LISTS} ({target:g})", (p, lists.nlist)))
    rq = _tarnel.RankQuant(d, 4)
    rq.add(x)
    out.append(Setting("tarnel RankQuant 4-bit", rq.bytes_per_vec, rq.search_asymmetric))
    out.append(Setting("numpy float32 (exact)", 4 * d, lambda q, k: exact_search(x, q, k)))
    if import_faiss() is None:
        return out
    for name, kind in FAISS_SYSTEMS.items():
        peer = faiss_peer(kind, x)
        if peer is not None:
            out.append(Setting(name, peer.sa_code_size(), peer.search))
    return out


def _format(heads, rows) -> list:
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(heads)]
    return ["  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
            for r in [heads, *rows]]


def _versions(have_faiss: bool) -> str:
    out = f"tarnel {__version__}, Python {platform.python_version()}, NumPy {np.__version__}"
    return out + (f", faiss {import_faiss().__version__}" if have_faiss else "")


def run(n: int = 200_000, nqs=(1, 16, 256), repeat: int = 3, threads=None, seed: int = 0,
        plot: Optional[str] = None, html: Optional[str] = None) -> int:
    """Measures, prints the table and writes the plot (`plot`, a PNG with a panel per batch size)
    and the page (`html`, the plot and the table) when asked; both need matplotlib."""
    with thread_limit(threads):
        used = min(threads or pool_threads(), pool_threads())
        print(f"tarnel bench: {used} thread(s) of a pool of {pool_threads()}, k = 10")
        base, _, _, _, meta = _demo.load()
        docs, held = base[:-500], base[-500:]
        truth = exact_search(docs, held, 10)[1]
        quality = _settings(docs)
        have_faiss = import_faiss() is not None
        if not have_faiss:
            print("faiss is not installed: comparing with NumPy only")
        else:
            import_faiss().omp_set_num_threads(used)
        recall = {s.name: recall_at_k(s.search(held, 10)[1], truth) for s in quality}
        text_probes = {s.name: s.probes for s in quality}
        targets = {s.setting: s.probes for s in quality if s.probes is not None}
        del quality
        rng = np.random.default_rng(seed)
        x = rng.standard_normal((n, base.shape[1]), dtype=np.float32)
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        q = rng.standard_normal((max(nqs), base.shape[1]), dtype=np.float32)
        q /= np.linalg.norm(q, axis=1, keepdims=True)
        t0 = time.perf_counter()
        # Speed at the settings recall was measured at: the partitioned index probes the share of
        # its lists the passages' calibration gave each target. (Its own calibration on vectors
        # without neighbourhoods would probe nearly every list for any target.)
        speed = _settings(x, {t: targets[f"recall={t:g}"] for t in LIST_TARGETS})
        print(f"built every system on {n} x {x.shape[1]} synthetic vectors in {time.perf_counter() - t0:.1f} s")
        recall_head = f"recall@10 ({len(docs)} real passages)"
        heads = ["system", "bytes/vector", recall_head] + [f"q/s nq={v}" for v in nqs]
        rows, points = [], []
        for s in speed:
            qps = {v: queries_per_second(lambda qq: s.search(qq, 10), q[:v], repeat, SAMPLE_S) for v in nqs}
            rows.append([s.name, str(s.bytes_per_vec), f"{recall[s.name]:.3f}"] + [f"{qps[v]:.0f}" for v in nqs])
            points.append({"name": s.name, "system": s.system, "setting": s.setting, "bytes_per_vec": s.bytes_per_vec,
                           "recall": recall[s.name], "speed": qps})
        print()
        print("\n".join(_format(heads, rows)))
        notes = []
        probed = [(s.setting, text_probes[s.name], s.probes) for s in speed if s.probes is not None]
        if probed:
            notes.append(f"{LISTS}, lists probed as calibrated on the real passages and the same share of the "
                         f"synthetic vectors' lists: " + ", ".join(
                             f"{setting}: {a[0]} of {a[1]}, {b[0]} of {b[1]}" for setting, a, b in probed))
            print(notes[-1])
        notes.insert(0, f"recall@10 on {len(held)} held-out queries against exact search over {len(docs)} real "
                        f"passages (the demo set); q/s on {n} x {x.shape[1]} synthetic unit vectors, the best of "
                        f"{repeat} samples of at least {SAMPLE_S * 1000:.0f} ms; {used} thread(s), {os.cpu_count()} "
                        f"CPU(s), {_versions(have_faiss)}, {datetime.date.today().isoformat()}")
        if plot is not None or html is not None:
            from . import _plot

            panels = [(v, "nq = 1 (one query per call)" if v == 1 else f"nq = {v} (one call)") for v in nqs]
            png = _plot.recall_speed_png(
                points, panels, plot, annotate=True, xlabel=f"recall@10, {len(docs):,} real passages",
                ylabel=f"queries/s, {n:,} synthetic vectors",
                title=f"tarnel bench: {used} thread(s), k = 10")
            if plot is not None:
                print(f"plot: {plot}")
            if html is not None:
                page = _plot.html_page("tarnel bench", png, [("", heads, rows)], notes)
                with open(html, "w", encoding="utf-8") as f:
                    f.write(page)
                print(f"page: {html}")
    return 0
