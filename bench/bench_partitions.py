"""Partitioned and refined tarnel.Index against graph and inverted-file peers: recall@10 against
queries per second, bytes per vector in RAM and build time, on one data set in one run.

    python bench/bench_partitions.py --data structured --n 1000000     # the 1M run of the notes
    python bench/bench_partitions.py --data text                       # the real-text set (64k)
    python bench/bench_partitions.py --data demo --quick               # the shipped 12k set, a minute

Data: ``structured`` draws ``--n`` vectors from a Gaussian mixture fitted to the real-text set
(bench/structured.py; written once to ``--cache`` and reused), ``text`` is the real-text set of
scripts/make_text_embeddings.py, ``demo`` the set shipped in the package, or a directory holding
``base.npy`` and ``queries.npy``. Ground truth is exact inner-product search over the unit-length
rows (tarnel.evaluation.exact_search).

Every system runs on 2 threads. q/s at nq = 1 is one query per call over ``--timed`` queries (the
best of 3 passes); at nq = batch, one call with every query. Peers: hnswlib (M=16,
ef_construction=100, ef sweep), faiss HNSW32,SQ8 (efSearch sweep), faiss IVF + RaBitQ fast-scan
4-bit and IVF + PQ fast-scan + SQ8 refinement (nprobe sweeps). ``--plot FILE.png`` draws recall
against q/s, one query per call and in one batch (tarnel's plotting; needs matplotlib); ``--json
FILE`` keeps every row.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tarnel  # noqa: E402
from tarnel.evaluation import exact_search, import_faiss, recall_at_k  # noqa: E402

K = 10


def load(args):
    if args.data == "structured":
        import structured

        path = os.path.join(args.cache, f"structured{args.n}")
        if not os.path.isfile(os.path.join(path, "base.npy")):
            print(f"# drawing {args.n} structured vectors into {path}", flush=True)
            structured.write(path, args.n)
        base = np.load(os.path.join(path, "base.npy"), mmap_mode="r")
        queries = np.load(os.path.join(path, "queries.npy"))
        name = f"structured {args.n}"
    elif args.data in ("text", "demo"):
        from text_data import load_demo_text_set, load_text_set

        base, queries = (load_text_set() if args.data == "text" else load_demo_text_set())[:2]
        name = "real text" if args.data == "text" else "demo text"
    else:
        base = np.load(os.path.join(args.data, "base.npy"), mmap_mode="r")
        queries = np.load(os.path.join(args.data, "queries.npy"))
        name = args.data
    n = min(args.n, len(base)) if args.n else len(base)
    base = np.ascontiguousarray(base[:n], dtype=np.float32)
    base /= np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-12)
    queries = np.ascontiguousarray(queries[:args.queries], dtype=np.float32)
    queries /= np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-12)
    return base, queries, f"{name} ({n} x {base.shape[1]}, {len(queries)} queries)"


def qps_one(search, queries, passes: int = 3) -> float:
    """Queries per second, one query per call (the best of `passes` passes over `queries`)."""
    search(queries[:1])
    best = float("inf")
    for _ in range(passes):
        t0 = time.perf_counter()
        for i in range(len(queries)):
            search(queries[i:i + 1])
        best = min(best, time.perf_counter() - t0)
    return len(queries) / best


def qps_batch(search, queries, passes: int = 2) -> float:
    search(queries[:8])
    best = float("inf")
    for _ in range(passes):
        t0 = time.perf_counter()
        search(queries)
        best = min(best, time.perf_counter() - t0)
    return len(queries) / best


class Table:
    def __init__(self):
        self.rows = []

    def add(self, system, setting, bpv, build, recall, q1, qb, **extra):
        row = {"system": system, "setting": setting, "bytes_per_vec": round(float(bpv), 1), "build_s": build,
               "recall@10": round(float(recall), 4), "qps_1": round(q1, 1), "qps_batch": round(qb, 1), **extra}
        self.rows.append(row)
        print(f"| {system} | {setting} | {row['bytes_per_vec']:g} | {build:.1f} | {row['recall@10']:.4f} | "
              f"{q1:,.0f} | {qb:,.0f} |", flush=True)


def run_tarnel(t, base, queries, truth, timed, args):
    n, d = base.shape

    def measure(label, index, build, settings, bpv=None):
        bpv = index.byte_size / max(1, len(index)) if bpv is None else bpv
        for setting, kw in settings:
            found = index.search(queries, K, **kw)[1]
            t.add(label, setting, bpv, build, recall_at_k(found, truth),
                  qps_one(lambda q: index.search(q, K, **kw), timed), qps_batch(lambda q: index.search(q, K, **kw), queries))

    if "exhaustive" in args.recipes:
        t0 = time.perf_counter()
        flat = tarnel.Index(d)
        flat.add(base)
        measure("tarnel exhaustive", flat, time.perf_counter() - t0, [("every row", {})])
        del flat
    nlist = args.nlist or max(1, int(round(n / 256)))
    sweep = [p for p in args.nprobe if p <= nlist]
    for refine in args.refine:
        t0 = time.perf_counter()
        index = tarnel.Index(d, partitions=nlist, refine=None if refine == "none" else refine)
        index.add(base)
        build = time.perf_counter() - t0
        label = f"tarnel lists={nlist}" + ("" if refine == "none" else f" + {refine}")
        settings = [(f"nprobe={p}", {"nprobe": p}) for p in sweep]
        settings += [(f"recall={r} (nprobe={index.probe_count(recall=r)})", {"recall": r}) for r in args.targets]
        measure(label, index, build, settings)
        if refine != "none" and args.mapped:
            with tempfile.TemporaryDirectory(prefix="tarnel-bench-") as tmp:
                index.save(tmp)
                mapped = tarnel.Index.load(tmp, mmap=True)
                ram = mapped.byte_size - mapped._refiner.byte_size
                measure(label + " (refine rows mapped)", mapped, build,
                        [(f"nprobe={p}", {"nprobe": p}) for p in sweep[1::2]], bpv=ram / len(mapped))
                del mapped
        print(f"# {label}: calibration {index.calibration}; list sizes min/median/max "
              f"{int(index.list_sizes.min())}/{int(np.median(index.list_sizes))}/{int(index.list_sizes.max())}",
              flush=True)
        del index


def run_hnswlib(t, base, queries, truth, timed, args):
    try:
        import hnswlib
    except ImportError:
        print("# hnswlib not installed: pip install hnswlib")
        return
    n, d = base.shape
    t0 = time.perf_counter()
    p = hnswlib.Index(space="ip", dim=d)
    p.init_index(max_elements=n, M=16, ef_construction=100, random_seed=0)
    p.set_num_threads(2)
    p.add_items(base, np.arange(n))
    build = time.perf_counter() - t0
    bpv = (d * 4 + 2 * 16 * 4 + 4 + 8) * 1.06  # level 0 (vector, 2M links, count, label) and the upper levels
    for ef in args.ef:
        p.set_ef(max(ef, K))
        found = p.knn_query(queries, K)[0].astype(np.int64)
        t.add("hnswlib M=16", f"ef={ef}", bpv, build, recall_at_k(found, truth),
              qps_one(lambda q: p.knn_query(q, K), timed), qps_batch(lambda q: p.knn_query(q, K), queries))


def run_faiss(t, base, queries, truth, timed, args):
    faiss = import_faiss()
    if faiss is None:
        print("# faiss not installed: pip install faiss-cpu")
        return
    faiss.omp_set_num_threads(2)
    n, d = base.shape
    nlist = args.nlist or max(1, int(round(n / 256)))
    train = base[np.random.default_rng(0).choice(n, min(n, max(40 * nlist, 50_000)), replace=False)]
    peers = [("faiss HNSW32,SQ8", "HNSW32,SQ8", "efSearch", args.ef),
             (f"faiss IVF{nlist},RaBitQfs4", f"IVF{nlist},RaBitQfs4", "nprobe", args.nprobe),
             (f"faiss IVF{nlist},PQ{d // 2}x4fs,Refine(SQ8)", f"IVF{nlist},PQ{d // 2}x4fs,Refine(SQ8)", "nprobe",
              args.nprobe)]
    for label, spec, knob, values in peers:
        if not any(word in spec for word in args.faiss):
            continue
        t0 = time.perf_counter()
        index = faiss.index_factory(d, spec, faiss.METRIC_INNER_PRODUCT)
        index.train(train)
        index.add(base)
        build = time.perf_counter() - t0
        bpv = faiss.serialize_index(index).nbytes / n
        for v in values:
            if knob == "nprobe" and v > nlist:
                continue
            faiss.ParameterSpace().set_index_parameter(index, knob, max(v, K) if knob == "efSearch" else v)
            if "Refine" in spec:  # rescore 4 k candidates of the fast-scan codes with the SQ8 rows
                faiss.downcast_index(index).k_factor = 4
            found = index.search(queries, K)[1]
            t.add(label, f"{knob}={v}", bpv, build, recall_at_k(found, truth),
                  qps_one(lambda q: index.search(q, K), timed), qps_batch(lambda q: index.search(q, K), queries))
        del index


def plot(rows, path, title, batch):
    """Recall against q/s, one query per call and in one batch, through tarnel's plotting (the
    recall= settings repeat nprobe ones and are left out)."""
    from tarnel import _plot

    points = [{"system": r["system"], "setting": r["setting"], "bytes_per_vec": r["bytes_per_vec"],
               "recall": r["recall@10"], "speed": {"1": r["qps_1"], "batch": r["qps_batch"]}}
              for r in rows if not r["setting"].startswith("recall=")]
    _plot.recall_speed_png(points, [("1", "one query per call"), ("batch", f"one batch of {batch}")], path,
                           title=title, dpi=110)
    print(f"# plot: {path}")


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--data", default="structured")
    p.add_argument("--n", type=int, default=1_000_000)
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--timed", type=int, default=200, help="queries timed one per call")
    p.add_argument("--cache", default=os.environ.get("TARNEL_DATA_CACHE",
                                                     os.path.join(os.path.expanduser("~"), ".cache", "tarnel")))
    p.add_argument("--nlist", type=int, default=0, help="lists (default: n / 256)")
    p.add_argument("--nprobe", type=int, nargs="+", default=[4, 8, 16, 32, 64, 128, 256])
    p.add_argument("--ef", type=int, nargs="+", default=[16, 32, 64, 128, 256])
    p.add_argument("--targets", type=float, nargs="+", default=[0.9, 0.95])
    p.add_argument("--refine", nargs="+", default=["none", "int8", "float16"])
    p.add_argument("--recipes", nargs="+", default=["exhaustive"])
    p.add_argument("--systems", nargs="+", default=["tarnel", "hnswlib", "faiss"])
    p.add_argument("--faiss", nargs="+", default=["HNSW", "RaBitQ", "PQ"], help="faiss peers (words of their specs)")
    p.add_argument("--mapped", action="store_true", help="also search with the refinement rows mapped")
    p.add_argument("--quick", action="store_true", help="few settings, no peers but hnswlib")
    p.add_argument("--plot")
    p.add_argument("--json")
    args = p.parse_args(argv)
    if args.plot:
        from tarnel import _plot

        if not _plot.available():
            p.error(f"--plot needs matplotlib: {_plot.INSTALL}")
    if args.quick:
        args.nprobe, args.ef, args.systems = [4, 16, 64], [32, 128], ["tarnel", "hnswlib"]
    base, queries, name = load(args)
    truth = exact_search(base, queries, K)[1]
    timed = queries[:args.timed]
    print(f"# {name}; recall@10 against exact inner product; {os.cpu_count()} CPUs")
    print("| system | setting | bytes/vec (RAM) | build s | recall@10 | q/s nq=1 | q/s nq=batch |")
    print("|---|---|---|---|---|---|---|")
    t = Table()
    for system, fn in (("tarnel", run_tarnel), ("hnswlib", run_hnswlib), ("faiss", run_faiss)):
        if system in args.systems:
            fn(t, base, queries, truth, timed, args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"data": name, "rows": t.rows}, f, indent=1)
    if args.plot:
        plot(t.rows, args.plot, name, len(queries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
