"""Sharded search on a local Dask cluster against one process holding the whole index.

`--workers` worker processes of one thread each (TARNEL_NUM_THREADS=1 in each) hold one shard each
of a RankQuant index; the peer is one index of all rows in this process on a pool of as many
threads. Both answer `search_asymmetric(q, k)` on the same rows and queries (the answers are checked
equal), and each configuration is timed a few times, alternating the two, keeping the best. The
rows are Gaussian, generated block by block from (seed, block) both on the workers and here, so no
rows cross a process boundary.

    python bench/bench_dask.py                # n = 2M, d = 384, 4 bits, nq = 1, 16, 256, k = 10
    python bench/bench_dask.py --n 200000     # a quick run

The table gives queries/s of both and their ratio; below it, the latency of one query, the fixed
cost of a sharded call (a search of tiny shards: task fan-out, gathering, merging), the rows scanned
per second by each worker thread, and the client's merge time for many shards.
"""
from __future__ import annotations

import argparse
import os
import sys
import time

WORKERS_DEFAULT = 2
# The peer's pool: as many threads as the cluster has workers. Fixed per process at import.
_pre = argparse.ArgumentParser(add_help=False)
_pre.add_argument("--workers", type=int, default=WORKERS_DEFAULT)
os.environ["TARNEL_NUM_THREADS"] = str(_pre.parse_known_args()[0].workers)

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import machine_line, print_table  # noqa: E402

from tarnel.evaluation import time_per_call  # noqa: E402


def gaussian_block(seed: int, block: int, rows: int, d: int) -> np.ndarray:
    return np.random.default_rng([seed, block]).standard_normal((rows, d), dtype=np.float32)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=2_000_000)
    p.add_argument("--d", type=int, default=384)
    p.add_argument("--bits", type=int, default=4)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--nq", default="1,16,256", help="comma list of query batch sizes")
    p.add_argument("--workers", type=int, default=WORKERS_DEFAULT,
                   help="worker processes, one thread and one shard each")
    p.add_argument("--repeat", type=int, default=5, help="timed samples per configuration and side; the best is kept")
    p.add_argument("--min-time", type=float, default=0.3, help="seconds a sample lasts at least")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--kind", choices=("rankquant", "index-sign"), default="rankquant",
                   help="RankQuant.search_asymmetric, or tarnel.Index(shortlist='sign').search (two rounds)")
    args = p.parse_args()

    import dask
    import dask.array as da
    from distributed import Client, LocalCluster

    import tarnel
    from tarnel.dask import ShardedIndex
    from tarnel._merge import merge

    nqs = [int(v) for v in args.nq.split(",")]
    w = args.workers
    sizes = [args.n // w + (i < args.n % w) for i in range(w)]

    cluster = LocalCluster(n_workers=w, threads_per_worker=1, processes=True, dashboard_address=":0",
                           env={"TARNEL_NUM_THREADS": "1"})
    client = Client(cluster)
    pools = set(client.run(lambda: os.environ.get("TARNEL_NUM_THREADS")).values())
    print(machine_line())
    print(f"cluster: {w} worker processes x 1 thread, TARNEL_NUM_THREADS={','.join(sorted(pools))} in the workers")
    if args.kind == "rankquant":
        def make():
            return tarnel.RankQuant(args.d, args.bits)

        def search(index, q, k):
            return index.search_asymmetric(q, k)
        label = f"RankQuant({args.d}, {args.bits}).search_asymmetric"
    else:
        def make():
            return tarnel.Index(args.d, shortlist="sign")

        def search(index, q, k):
            return index.search(q, k)
        label = f"Index({args.d}, shortlist='sign').search"
    print(f"n={args.n} d={args.d} {label} k={args.k}\n")

    blocks = [da.from_delayed(dask.delayed(gaussian_block)(args.seed, i, rows, args.d), (rows, args.d), np.float32)
              for i, rows in enumerate(sizes)]
    t0 = time.perf_counter()
    sharded = ShardedIndex.build(client, da.concatenate(blocks), make())
    t_sharded_build = time.perf_counter() - t0
    holders = client.who_has(sharded.shards)
    if len({a for v in holders.values() for a in v}) != w:
        print(f"note: the shards are not one per worker: {holders}")
    rss = client.run(lambda: __import__("psutil").Process().memory_info().rss)
    print(f"worker resident memory after the build: {', '.join(f'{v / 2**20:.0f}' for v in rss.values())} MiB "
          f"for {sharded.bytes_per_vec * max(sizes) / 2**20:.0f} MiB of codes each")

    t0 = time.perf_counter()
    single = make()
    for i, rows in enumerate(sizes):
        if args.kind == "rankquant":
            tarnel.add_in_slices(single, gaussian_block(args.seed, i, rows, args.d))
        else:
            single.add(gaussian_block(args.seed, i, rows, args.d))
    t_single_build = time.perf_counter() - t0
    print(f"build: sharded {t_sharded_build:.1f} s, single process {t_single_build:.1f} s")

    queries = np.random.default_rng([args.seed, 1 << 20]).standard_normal((max(nqs), args.d), dtype=np.float32)
    for nq in nqs:
        a, b = search(sharded, queries[:nq], args.k), search(single, queries[:nq], args.k)
        if not all(np.array_equal(u, v) for u, v in zip(a, b)):
            sys.exit(f"nq={nq}: the sharded answer differs from the single index's")
    print("answers: identical (ids and scores) at every nq\n")

    rows, per_call = [], {}
    for nq in nqs:
        q = queries[:nq]
        t_single = t_sharded = float("inf")
        for _ in range(args.repeat):  # alternate the sides so both see the same noise
            t_single = min(t_single, time_per_call(lambda: search(single, q, args.k), 1, args.min_time, best=True))
            t_sharded = min(t_sharded, time_per_call(lambda: search(sharded, q, args.k), 1, args.min_time, best=True))
        per_call[nq] = (t_single, t_sharded)
        rows.append([nq, nq / t_single, nq / t_sharded, t_single / t_sharded, 1e3 * t_single, 1e3 * t_sharded])
    print_table(["nq", "single q/s", "sharded q/s", "sharded/single", "single ms/call", "sharded ms/call"], rows)

    # The fixed cost of a sharded call: the same fan-out over shards of 1000 rows.
    tiny = ShardedIndex.build(client, da.concatenate(
        [da.from_delayed(dask.delayed(gaussian_block)(args.seed + 1, i, 1000, args.d), (1000, args.d), np.float32)
         for i in range(w)]), make())
    t_tiny = time_per_call(lambda: search(tiny, queries[:1], args.k), args.repeat, args.min_time, best=True)
    print()
    if 1 in per_call:
        t1, s1 = per_call[1]
        print(f"nq=1 latency: single {1e3 * t1:.1f} ms, sharded {1e3 * s1:.1f} ms, overhead {1e3 * (s1 - t1):.1f} ms")
    print(f"fixed cost of a sharded call ({w} shards of 1000 rows, nq=1): {1e3 * t_tiny:.1f} ms")
    for nq, (_, s) in per_call.items():
        rate = max(sizes) * nq / max(s - t_tiny, 1e-9)
        print(f"scan rate per worker thread, nq={nq}: {rate / 1e6:.1f} M (row, query) pairs/s "
              f"({max(sizes) / max(s - t_tiny, 1e-9) / 1e6:.1f} M rows/s per call)")
    rng = np.random.default_rng(0)
    for s in (16, 256, 1024):
        parts = [(np.sort(rng.random((256, args.k), dtype=np.float32), axis=1)[:, ::-1].copy(),
                  rng.integers(0, 1 << 40, (256, args.k))) for _ in range(s)]
        t = time_per_call(lambda: merge(parts, args.k, descending=True), 3, 0.1, best=True)
        print(f"client merge of {s} shard lists, nq=256, k={args.k}: {1e3 * t:.1f} ms")
    client.close()
    cluster.close()


if __name__ == "__main__":
    main()
