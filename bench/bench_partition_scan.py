"""The partition store's scan rate against the flat NormalRankQuant scan over the same rows.

Rows are drawn around `nlist` random directions and filed by those directions as centroids
(no k-means: the lists' shape is what is measured, not their quality). For each list size,
nprobe and nq, the store's search is timed beside NormalRankQuant.search_asymmetric over
the same rows in the same process; both are reported in ns per code scanned per query (the
store's codes are the rows of the lists each query probes), and their ratio. `probe ms` is the
centroid side alone (scoring every centroid and ordering the best nprobe), which a search
spends before it scans.

    python bench/bench_partition_scan.py [--n 1000000] [--d 384] [--bits 4] [--list-rows 250,1000]
                                         [--nprobe 16,64] [--nq 1,1000] [--k 10] [--cache DIR]

`--cache DIR` keeps the built stores there (.tnpl and .tnnq files named by their shape), so
later runs load them instead of filing a million rows again.
"""
import argparse
import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

from tarnel import _ext  # noqa: E402


def build(n: int, d: int, bits: int, nlist: int, seed: int, cache: str | None):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((nlist, d), dtype=np.float32)
    names = None
    if cache:
        os.makedirs(cache, exist_ok=True)
        stem = os.path.join(cache, f"parts_{n}_{d}_{bits}_{nlist}_{seed}")
        names = stem + ".tnpl", stem + ".tnnq"
        if all(os.path.exists(p) for p in names):
            return _ext.Partitions.load(names[0]), _ext.NormalRankQuant.load(names[1]), centres
    p = _ext.Partitions(d, bits, centres)
    flat = _ext.NormalRankQuant(d, bits)
    p.reserve(n)
    flat.reserve(n)
    for a in range(0, n, 100_000):
        m = min(n, a + 100_000) - a
        rows = centres[rng.integers(0, nlist, m)] + 0.8 * rng.standard_normal((m, d), dtype=np.float32)
        p.add(rows)
        flat.add(rows)
    if names:
        p.write(names[0])
        flat.write(names[1])
    return p, flat, centres


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--d", type=int, default=384)
    ap.add_argument("--bits", type=int, default=4)
    ap.add_argument("--list-rows", default="250,1000", help="rows per list (nlist = n / this)")
    ap.add_argument("--nprobe", default="16,64")
    ap.add_argument("--nq", default="1,1000")
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--cache", help="directory keeping the built stores")
    common.add_data_args(ap)
    args = ap.parse_args()
    print(common.machine_line())
    nqs = [int(x) for x in args.nq.split(",")]
    rng = np.random.default_rng(args.seed + 1)
    table = []
    for per in (int(x) for x in args.list_rows.split(",")):
        nlist = max(1, args.n // per)
        p, flat, centres = build(args.n, args.d, args.bits, nlist, args.seed, args.cache)
        sizes = p.list_sizes
        queries = (centres[rng.integers(0, nlist, max(nqs))]
                   + 0.8 * rng.standard_normal((max(nqs), args.d), dtype=np.float32))
        flat_ns = {}
        for nq in nqs:
            q = queries[:nq]
            t = common.timeit(lambda: flat.search_asymmetric(q, args.k), repeat=args.repeat)
            flat_ns[nq] = t / (nq * args.n) * 1e9
        for nprobe in (int(x) for x in args.nprobe.split(",")):
            for nq in nqs:
                q = queries[:nq]
                _, lists = p.probe(q, nprobe)
                codes = float(sizes[lists].sum())
                t_probe = common.timeit(lambda: p.probe(q, nprobe), repeat=args.repeat)
                t = common.timeit(lambda: p.search(q, args.k, nprobe), repeat=args.repeat)
                ns = t / codes * 1e9
                table.append([per, nlist, nprobe, nq, t * 1e3 / nq, t_probe * 1e3 / nq, ns, flat_ns[nq],
                              ns / flat_ns[nq]])
    common.print_table(["rows/list", "nlist", "nprobe", "nq", "ms/query", "probe ms/query", "ns/code",
                        "flat ns/code", "ratio"], table)


if __name__ == "__main__":
    main()
