"""RankQuant searches against scalar-quantised and float32 flat indexes on the same data.

Peers (same process, same vectors, inner-product metric):
- faiss IndexScalarQuantizer QT_4bit and QT_8bit over the float vectors;
- faiss IndexFlatIP over float32 (8x the memory of 4-bit codes);
- for the symmetric search, faiss's 4-bit fast-scan index (IndexSQFastScan when
  available) and IndexPQFastScan (M = d/2, 4 bits per sub-quantiser).

Streaming read bandwidth is measured in the same run: every thread of the pool
size sums its own slice of a 1 GiB array with NumPy (which releases the GIL), and
bandwidth = bytes read / wall time. A single query's scan rate is then
index bytes / query time, reported as a share of it.

    python bench/bench_rankquant.py [--n 1000000,100000] [--d 384,768] [--bits 1,2,4] [--nq 1,16,256]
                                    [--peers all|flat] [--rank]

`--peers flat` keeps only IndexFlatIP (no training, quicker runs, no symmetric
search; the bandwidth is measured again after each size's peers and the best
kept); `--rank` adds `Rank(d).search_asymmetric` on the same vectors and the
asymmetric ratio to it. Peers are timed once per nq and shared by every width.
"""
import argparse
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import _tarnel  # noqa: E402
from tarnel.evaluation import faiss_peer  # noqa: E402


def stream_bandwidth(threads: int, size: int = 1 << 30, repeat: int = 5) -> float:
    """Bytes/s for `threads` threads each summing a private slice of one big array."""
    data = np.ones(size // 8, dtype=np.uint64)
    parts = np.array_split(data, threads)
    best = 0.0
    for _ in range(repeat):
        barrier = threading.Barrier(threads + 1)

        def work(part):
            barrier.wait()
            part.sum()

        ts = [threading.Thread(target=work, args=(p,)) for p in parts]
        for t in ts:
            t.start()
        barrier.wait()
        t0 = time.perf_counter()
        for t in ts:
            t.join()
        best = max(best, data.nbytes / (time.perf_counter() - t0))
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    common.add_data_args(parser)
    parser.add_argument("--n", default="1000000,100000")
    parser.add_argument("--d", default="384")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--bits", default="1,2,4")
    parser.add_argument("--nq", default="1,16,256")
    parser.add_argument("--subset", type=int, default=1000)
    parser.add_argument("--peers", choices=("all", "flat"), default="all")
    parser.add_argument("--rank", action="store_true", help="also time Rank.search_asymmetric")
    args = parser.parse_args()

    faiss = common.need_faiss(__file__)
    k = args.k
    threads = int(os.environ.get("TARNEL_NUM_THREADS", os.cpu_count()))
    nqs = [int(v) for v in args.nq.split(",")]
    bw = stream_bandwidth(threads)
    print(common.machine_line(faiss))
    print(f"streaming read bandwidth ({threads} threads, NumPy sum over 1 GiB): {bw / 1e9:.2f} GB/s")

    for n, d in ((int(n), int(d)) for n in args.n.split(",") for d in args.d.split(",")):
        run(args, n, d, k, nqs, bw)


def run(args, n: int, d: int, k: int, nqs: list, bw: float) -> None:
    x = common.embeddings(n, d, args.seed, args.data)
    q_all = common.embeddings(max(nqs), d, args.seed + 1)
    peers = {}
    if args.peers == "all":
        peers["faiss SQ4"] = faiss_peer("sq4", x)
        peers["faiss SQ8"] = faiss_peer("sq8", x)
    peers["faiss FlatIP f32"] = faiss_peer("flat", x)
    fast = {}
    if args.peers == "all":
        for name, kind in (("faiss SQFastScan4", "sq-fastscan4"), ("faiss PQFastScan (M=d/2, 4b)", "pq-fastscan4")):
            idx = faiss_peer(kind, x)
            if idx is not None:  # not in every faiss
                fast[name] = idx
    if args.rank:
        rank = _tarnel.Rank(d)
        rank.add(x)
        peers["Rank asym"] = rank
    # Peers' throughput per nq, measured once and shared by every width.
    peer_qps = {}
    for nq in nqs:
        q = np.ascontiguousarray(q_all[:nq])
        for name, peer in peers.items():
            search = peer.search_asymmetric if name == "Rank asym" else peer.search
            peer_qps[name, nq] = nq / common.timeit(lambda: search(q, k), args.repeat)
        for name, peer in fast.items():
            peer_qps[name, nq] = nq / common.timeit(lambda: peer.search(q, k), args.repeat)
    if args.peers == "flat":  # the bandwidth again, right next to the scans it is compared with
        bw = max(bw, stream_bandwidth(int(os.environ.get("TARNEL_NUM_THREADS", os.cpu_count()))))

    print(f"\n### n={n} d={d} k={k}\n")
    rows = []
    for bits in (int(b) for b in args.bits.split(",")):
        index = _tarnel.RankQuant(d, bits)
        t_add = common.timeit(lambda: _tarnel.RankQuant(d, bits).add(x[: min(n, 100_000)]), 1, min_time=0)
        index.add(x)
        for nq in nqs:
            q = np.ascontiguousarray(q_all[:nq])
            t_asym = common.timeit(lambda: index.search_asymmetric(q, k), args.repeat)
            row = {"bits": bits, "nq": nq, "asym q/s": nq / t_asym}
            if args.peers == "all":
                row["sym q/s"] = nq / common.timeit(lambda: index.search(q, k), args.repeat)
            row.update({name: qps for (name, m), qps in peer_qps.items() if m == nq})
            if nq == 1:
                row["scan GB/s (asym)"] = index.byte_size / t_asym / 1e9
                row["share of bw"] = index.byte_size / t_asym / bw
            rows.append(row)
        print(f"- bits={bits}: add {min(n, 100_000)} vectors {t_add:.3f} s, {index.bytes_per_vec} B/vector")
    print(f"- streaming read bandwidth used for the share: {bw / 1e9:.2f} GB/s")

    asym_peers = [("SQ4", "faiss SQ4"), ("SQ8", "faiss SQ8"), ("FlatIP", "faiss FlatIP f32"), ("Rank", "Rank asym")]
    asym_peers = [(short, name) for short, name in asym_peers if name in peers]
    headers = ["bits", "nq", "asym q/s"] + [f"asym/{short}" for short, _ in asym_peers]
    if args.peers == "all":
        headers += ["sym q/s"] + [f"sym/{name.split()[1]}" for name in fast]
    headers += ["scan GB/s (asym)", "share of bw"]
    table = []
    for r in rows:
        line = [r["bits"], r["nq"], r["asym q/s"]] + [r["asym q/s"] / r[name] for _, name in asym_peers]
        if args.peers == "all":
            line += [r["sym q/s"]] + [r["sym q/s"] / r[name] for name in fast]
        line += [r.get("scan GB/s (asym)", ""), r.get("share of bw", "")]
        table.append(line)
    print()
    common.print_table(headers, table)
    print()
    common.print_table(
        ["peer", "q/s at nq=" + ",".join(map(str, nqs))],
        [(name, ", ".join(f"{peer_qps[name, nq]:.0f}" for nq in nqs)) for name in list(peers) + list(fast)],
    )
    if args.peers == "flat":
        return

    # Subset rerank against what users do today: gather, matmul, argpartition.
    index = _tarnel.RankQuant(d, 4)
    index.add(x)
    rng = np.random.default_rng(args.seed)
    cand = np.sort(rng.choice(n, size=min(args.subset, n), replace=False)).astype(np.uint32)
    q = q_all[0]

    def numpy_rerank():
        s = x[cand] @ q
        top = np.argpartition(-s, k)[:k]
        return cand[top[np.argsort(-s[top])]]

    t_sub = common.timeit(lambda: index.search_asymmetric_subset(q, cand, k), args.repeat)
    t_np = common.timeit(numpy_rerank, args.repeat)
    print()
    common.print_table(
        ["subset rerank", "candidates", "tarnel µs", "numpy µs", "speed-up"],
        [("RankQuant(4 bits).search_asymmetric_subset vs x[c] @ q + argpartition", len(cand),
          t_sub * 1e6, t_np * 1e6, t_np / t_sub)],
    )


if __name__ == "__main__":
    main()
