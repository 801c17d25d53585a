"""Bitmap overlap search and shortlists against an exhaustive binary flat index on the same bitmaps.

Every stored row is the bitmap of its n_top largest coordinates (ties at the cut
go to the higher coordinate), every query the bitmap of its n_top largest (ties
to the lower coordinate), and the score is the overlap popcount(query & row).

Peer (same process, same bits): faiss IndexBinaryFlat over the row bitmaps built
with NumPy (the last n_top columns of a stable ascending argsort of each row,
np.packbits(..., bitorder="little")), searched with build_query_bitmap_fp32(q)
viewed as bytes, with faiss's default thread count. Every bitmap has exactly
n_top bits, so Hamming distance = 2 (n_top - overlap) and faiss's order is the
overlap order. Queries are rows that are not in the corpus: Gaussian with
seed + 1, or, with --data, the rows after the first n when the file has enough.

Reported, all ratios from the same run (tarnel and its peer take turns for
--rounds rounds of common.timeit; the tables give median rates and the median
of the per-round ratios):
- the NumPy row bitmaps against the index: overlaps from body_overlap_scores_subset
  over every row for a few queries, and build_query_bitmap_fp32 against a stable
  descending argsort of the query;
- search(Q, k) vs IndexBinaryFlat.search(qbits, k), and whether every query's
  multiset of k overlaps is the same in both; tarnel's scores are checked against
  the NumPy overlaps of its ids and its order against (overlap desc, id asc);
- top_m_candidates (nq = 1) / top_m_candidates_batched vs IndexBinaryFlat.search(qbits, m),
  with the same multiset and order checks on the m overlaps;
- one query on the whole pool vs one thread (TARNEL_NUM_THREADS=1 in a child
  process, since the pool size is fixed at first use), for top_m_candidates and search;
- add throughput against the NumPy rank transform
  argsort(argsort(x, stable), stable) >= d - n_top (boolean matrix, no packing);
  one call per side per round, the calls being seconds long;
- peak resident memory added by top_m_candidates_batched, measured in a fresh
  child process (VmHWM reset through /proc/self/clear_refs, or VmRSS sampled
  every millisecond when that is not allowed), next to the (batch, n) float32
  score matrix a dense search would hold;
- two stages: a Bitmap shortlist of m per query (top_m_candidates_batched), then
  RankQuant(d, 4).search_asymmetric_subset(q, shortlist, k) per query, end to
  end, beside RankQuant(d, 4).search_asymmetric(Q, k) alone and Bitmap.search
  alone; recall@k against the exact float cosine top k (brute force in NumPy).

    python bench/bench_bitmap.py [--n 1000000] [--configs 384:48,1024:128] [--k 10] [--m 100]
                                 [--nq 1,16,256] [--nq-2stage 256] [--two-stage-dims 384,1024]
                                 [--n-add 100000] [--rounds 3] [--data file.npy] [--repeat 5]
"""
import argparse
import json
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from bench_rankquant import stream_bandwidth  # noqa: E402
from bench_sign_bitmap import (  # noqa: E402
    _peak_added_kib,
    interleaved,
    load_rows,
    median_ratio,
    popcount_rows,
    shortlist_call,
)

import _tarnel  # noqa: E402
from tarnel.evaluation import exact_search, faiss_peer, recall_at_k  # noqa: E402

MIB = 1 << 20


# ---------------------------------------------------------------- NumPy bitmaps

def row_bitmaps(x: np.ndarray, n_top: int, chunk: int = 4096) -> np.ndarray:
    """(n, d/8) bytes: bit j of a row set iff x[j] is among its n_top largest, ties to the higher j.

    The last n_top entries of a stable ascending argsort are exactly the
    coordinates whose rank argsort(argsort(x, stable), stable) is >= d - n_top.
    Chunks run on every CPU (NumPy's sort releases the GIL).
    """
    n, d = x.shape
    out = np.empty((n, d // 8), dtype=np.uint8)

    def work(lo: int) -> None:
        xc = x[lo:lo + chunk]
        top = np.argsort(xc, axis=1, kind="stable")[:, -n_top:]
        bits = np.zeros(xc.shape, dtype=bool)
        np.put_along_axis(bits, top, True, axis=1)
        out[lo:lo + len(xc)] = np.packbits(bits, axis=1, bitorder="little")

    with ThreadPoolExecutor(os.cpu_count()) as pool:
        list(pool.map(work, range(0, n, chunk)))
    return out


def query_bitmap(q: np.ndarray, n_top: int) -> np.ndarray:
    """d/8 bytes: the n_top largest coordinates of q, ties to the lower index."""
    bits = np.zeros(q.shape[-1], dtype=bool)
    bits[np.argsort(-q, kind="stable")[:n_top]] = True
    return np.packbits(bits, bitorder="little")


def numpy_rank_top(x: np.ndarray, n_top: int) -> np.ndarray:
    """What a user would write for the index's row bitmaps: the rank transform, thresholded."""
    ranks = np.argsort(np.argsort(x, axis=1, kind="stable"), axis=1, kind="stable")
    return ranks >= x.shape[1] - n_top


def overlaps(xb: np.ndarray, ids: np.ndarray, qb: np.ndarray) -> np.ndarray:
    """(nq, m) overlaps of the query bitmaps qb (nq, d/8) with rows ids (nq, m) of xb."""
    return popcount_rows(xb[ids.astype(np.int64)] & qb[:, None, :])


def multisets_equal(a: np.ndarray, b: np.ndarray) -> int:
    """How many rows of a and b hold the same values, order ignored."""
    return int(sum(np.array_equal(np.sort(u), np.sort(v)) for u, v in zip(a, b)))


def ordered_count(scores: np.ndarray, ids: np.ndarray) -> int:
    """How many rows are sorted by score descending, then id ascending."""
    return int(sum(np.array_equal(np.lexsort((i, -s)), np.arange(len(i))) for s, i in zip(scores, ids)))


# ---------------------------------------------------------------- child processes

def child(args: argparse.Namespace) -> None:
    index = _tarnel.Bitmap.load(args.child_index)
    q = np.load(args.child_queries)
    if args.child == "one-query":
        q0 = np.ascontiguousarray(q[0])
        q1 = np.ascontiguousarray(q[:1])
        out = {}
        for _ in range(args.rounds):
            out.setdefault("top_m", []).append(1.0 / common.timeit(lambda: index.top_m_candidates(q0, args.m),
                                                                   args.repeat))
            out.setdefault("search", []).append(1.0 / common.timeit(lambda: index.search(q1, args.k), args.repeat))
        out = {name: float(np.median(v)) for name, v in out.items()}
    else:  # memory: nothing has run on the pool yet when the first call is measured
        first, method = _peak_added_kib(lambda: index.top_m_candidates_batched(q, args.m))
        again, _ = _peak_added_kib(lambda: index.top_m_candidates_batched(q, args.m))
        out = {"first_kib": first, "again_kib": again, "method": method}
    print(json.dumps(out))


def run_child(mode: str, index_path: str, queries_path: str, args: argparse.Namespace,
              threads: str | None) -> dict:
    argv = ["--child", mode, "--child-index", index_path, "--child-queries", queries_path, "--m", str(args.m),
            "--k", str(args.k), "--repeat", str(args.repeat), "--rounds", "1"]
    return common.run_child(str(Path(__file__).resolve()), argv, threads)


# ---------------------------------------------------------------- main

def parse_configs(text: str) -> list[tuple[int, int]]:
    out = []
    for item in text.split(","):
        d, n_top = (int(v) for v in item.split(":"))
        if d % 64 or not 0 < n_top < d:
            sys.exit(f"--configs {item}: need d a multiple of 64 and 0 < n_top < d")
        out.append((d, n_top))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    common.add_data_args(parser)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--configs", default="384:48,1024:128", help="d:n_top pairs")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--nq", default="1,16,256")
    parser.add_argument("--nq-2stage", type=int, default=256, help="queries for the two-stage measurement")
    parser.add_argument("--two-stage-dims", default="384,1024",
                        help="dimensions that get the two-stage measurement (empty: none)")
    parser.add_argument("--n-add", type=int, default=100_000, help="rows for the add measurement")
    parser.add_argument("--checks", type=int, default=4, help="queries whose overlaps with every row are checked")
    parser.add_argument("--rounds", type=int, default=3,
                        help="tarnel and its peer take turns this many times; medians and the median ratio are reported")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-index", help=argparse.SUPPRESS)
    parser.add_argument("--child-queries", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    faiss = common.need_faiss(__file__)
    n, m, k = args.n, args.m, args.k
    configs = parse_configs(args.configs)
    nqs = [int(v) for v in args.nq.split(",")]
    two_stage_dims = {int(v) for v in args.two_stage_dims.split(",") if v}
    nq_max = max(nqs + [args.nq_2stage])
    threads = os.environ.get("TARNEL_NUM_THREADS", str(os.cpu_count()))
    start = time.perf_counter()
    print(common.machine_line(faiss))
    bw_pool, bw_one = stream_bandwidth(int(threads)), stream_bandwidth(1)
    print(f"streaming read bandwidth (NumPy sum over 1 GiB): {bw_pool / 1e9:.2f} GB/s on {threads} threads, "
          f"{bw_one / 1e9:.2f} GB/s on 1 ({bw_pool / bw_one:.2f}x)")
    print("load average at start (1, 5, 15 min): " + ", ".join(f"{v:.2f}" for v in os.getloadavg()))

    search_rows, shortlist_rows, scaling_rows, memory_rows, add_rows, stage_rows, notes = [], [], [], [], [], [], []
    tmp = tempfile.TemporaryDirectory(prefix="bench_bitmap_")

    def progress(msg: str) -> None:
        print(f"[{time.perf_counter() - start:6.1f} s] {msg}", file=sys.stderr, flush=True)

    for d, n_top in configs:
        tag = f"d={d} n_top={n_top}"
        x, q_all, q_source = load_rows(n, nq_max, d, args.seed, args.data)
        progress(f"{tag}: corpus {'Gaussian' if not args.data else args.data} ({n} x {d}), queries {q_source}")

        # add: a fresh index each time vs the NumPy rank transform of the same rows; one call per
        # side per round (NumPy takes seconds), after one untimed call of each
        n_add = min(args.n_add, n)
        xa = x[:n_add]
        _tarnel.Bitmap(d, n_top).add(xa)
        ranked = numpy_rank_top(xa, n_top)
        t_add = {"tarnel": [], "numpy": []}
        for _ in range(args.rounds):
            for name, fn in (("tarnel", lambda: _tarnel.Bitmap(d, n_top).add(xa)),
                             ("numpy", lambda: numpy_rank_top(xa, n_top))):
                t0 = time.perf_counter()
                fn()
                t_add[name].append(time.perf_counter() - t0)
        add_rows.append((d, n_top, n_add, n_add / np.median(t_add["tarnel"]), n_add / np.median(t_add["numpy"]),
                         median_ratio(t_add["numpy"], t_add["tarnel"])))
        progress(f"{tag}: add timed")

        index = _tarnel.Bitmap(d, n_top)
        index.add(x)
        progress(f"{tag}: index built")
        xb = row_bitmaps(x, n_top)
        progress(f"{tag}: NumPy row bitmaps built")
        same_rank = np.array_equal(np.packbits(ranked, axis=1, bitorder="little"), xb[:n_add])
        notes.append(f"{tag}: NumPy row bitmaps (stable argsort, last n_top) equal the rank transform "
                     f"argsort(argsort) >= d - n_top on the first {n_add} rows: {'yes' if same_rank else 'NO'}")
        del ranked

        qw_all = np.stack([index.build_query_bitmap_fp32(q) for q in q_all])  # (nq_max, d/64) uint64
        qb_all = np.ascontiguousarray(qw_all).view(np.uint8)                    # (nq_max, d/8), faiss's queries
        q_ok = all(np.array_equal(query_bitmap(q, n_top), qb) for q, qb in zip(q_all, qb_all))
        notes.append(f"{tag}: build_query_bitmap_fp32 equals the NumPy stable descending top n_top "
                     f"for {len(q_all)} queries: {'yes' if q_ok else 'NO'}")
        all_ids = np.arange(n, dtype=np.uint32)
        bad_rows = 0
        for qw, qb in zip(qw_all[: args.checks], qb_all[: args.checks]):
            ours = index.body_overlap_scores_subset(qw, all_ids).astype(np.int64)
            bad_rows += int(np.count_nonzero(ours != popcount_rows(xb & qb)))
        notes.append(f"{tag}: body_overlap_scores_subset over all {n} rows equals popcount(qbits & NumPy row bits) "
                     f"for {args.checks} queries: {'yes' if bad_rows == 0 else f'NO ({bad_rows} mismatches)'}")

        flat = faiss_peer("binary", xb)
        progress(f"{tag}: checks done, faiss index built")

        # a. search(Q, k)
        for nq in nqs:
            q = np.ascontiguousarray(q_all[:nq])
            qb = np.ascontiguousarray(qb_all[:nq])
            scores, ids = index.search(q, k)
            dist_f, _ = flat.search(qb, k)
            t = interleaved({"tarnel": lambda: index.search(q, k), "faiss": lambda: flat.search(qb, k)},
                            args.rounds, args.repeat)
            ov_f = n_top - dist_f.astype(np.int64) // 2
            true_ov = overlaps(xb, ids, qb)
            search_rows.append((d, n_top, nq, nq / np.median(t["tarnel"]), nq / np.median(t["faiss"]),
                                median_ratio(t["faiss"], t["tarnel"]),
                                f"{multisets_equal(scores.astype(np.int64), ov_f)}/{nq}",
                                f"{int(sum(np.array_equal(a, b) for a, b in zip(scores.astype(np.int64), true_ov)))}/{nq}",
                                f"{ordered_count(scores, ids)}/{nq}"))
        progress(f"{tag}: search timed")

        # b. shortlists
        for nq in nqs:
            q = np.ascontiguousarray(q_all[:nq])
            qb = np.ascontiguousarray(qb_all[:nq])
            ours, run_ours = shortlist_call(index, q, m)
            dist_f, _ = flat.search(qb, m)
            t = interleaved({"tarnel": run_ours, "faiss": lambda: flat.search(qb, m)}, args.rounds, args.repeat)
            ov_o = overlaps(xb, ours, qb)
            ov_f = n_top - dist_f.astype(np.int64) // 2
            shortlist_rows.append((d, n_top, nq, nq / np.median(t["tarnel"]), nq / np.median(t["faiss"]),
                                   median_ratio(t["faiss"], t["tarnel"]),
                                   f"{multisets_equal(ov_o, ov_f)}/{nq}", f"{ordered_count(ov_o, ours)}/{nq}"))
        progress(f"{tag}: shortlists timed")

        # consistency of the other entry points on the largest batch
        q = np.ascontiguousarray(q_all[: max(nqs)])
        batched = index.top_m_candidates_batched(q, m)
        chunked = index.top_m_candidates_batched_chunked(q, m, 64)
        single = np.stack([index.top_m_candidates(np.ascontiguousarray(v), m) for v in q[:16]])
        notes.append(f"{tag}: top_m_candidates_batched_chunked(Q, m, 64) equals top_m_candidates_batched(Q, m) "
                     f"for {len(q)} queries: {'yes' if np.array_equal(batched, chunked) else 'NO'}; "
                     f"top_m_candidates equals its row for {len(single)}: "
                     f"{'yes' if np.array_equal(single, batched[: len(single)]) else 'NO'}")
        sub_ok = 0
        for i in range(16):
            s, ids = index.search_subset(q[i], batched[i], k)
            want = np.sort(overlaps(xb, batched[i][None, :], qb_all[i:i + 1])[0])[::-1][:k]
            sub_ok += int(np.array_equal(s.astype(np.int64), want) and np.all(np.isin(ids, batched[i])))
        notes.append(f"{tag}: search_subset(q, shortlist, k) gives the k best NumPy overlaps of the shortlist "
                     f"for {sub_ok}/16 queries")

        # f. two stages
        if d in two_stage_dims:
            if d % 16:
                notes.append(f"{tag}: no two-stage measurement (RankQuant(d, 4) needs d a multiple of 16)")
            else:
                nq2 = args.nq_2stage
                q2 = np.ascontiguousarray(q_all[:nq2])
                truth = exact_search(x, q2, k, metric="cosine")[1]
                progress(f"{tag}: exact cosine top-{k} of {nq2} queries computed")
                rq = _tarnel.RankQuant(d, 4)
                rq.add(x)
                progress(f"{tag}: RankQuant(d, 4) built")

                def two_stage():
                    shortlist = index.top_m_candidates_batched(q2, m)
                    return [rq.search_asymmetric_subset(v, row, k)[1] for v, row in zip(q2, shortlist)]

                shortlist = index.top_m_candidates_batched(q2, m)
                found_2 = np.stack(two_stage())
                found_rq = rq.search_asymmetric(q2, k)[1]
                found_bm = index.search(q2, k)[1]
                t = interleaved({"two": two_stage, "rq": lambda: rq.search_asymmetric(q2, k),
                                 "bitmap": lambda: index.search(q2, k)}, args.rounds, args.repeat)
                shortlist_recall = recall_at_k(shortlist, truth)
                stage_rows.append((d, n_top, nq2, f"Bitmap top-{m} + RankQuant(4) subset rerank",
                                   nq2 / np.median(t["two"]), median_ratio(t["rq"], t["two"]),
                                   recall_at_k(found_2, truth), shortlist_recall))
                stage_rows.append((d, n_top, nq2, "RankQuant(4).search_asymmetric alone",
                                   nq2 / np.median(t["rq"]), 1.0, recall_at_k(found_rq, truth), ""))
                stage_rows.append((d, n_top, nq2, "Bitmap.search alone", nq2 / np.median(t["bitmap"]),
                                   median_ratio(t["rq"], t["bitmap"]), recall_at_k(found_bm, truth), ""))
                del rq
                progress(f"{tag}: two stages timed")

        # children: the index goes through a .tnbm file, the queries through .npy
        index_bytes = index.byte_size
        index_path = os.path.join(tmp.name, f"d{d}.tnbm")
        queries_path = os.path.join(tmp.name, f"d{d}_q.npy")
        index.write(index_path)
        np.save(queries_path, np.ascontiguousarray(q_all[: max(nqs)]))
        del index, flat, xb, x, xa
        pool = {"top_m": [], "search": []}
        one = {"top_m": [], "search": []}
        for _ in range(args.rounds):
            for name, v in run_child("one-query", index_path, queries_path, args, None).items():
                pool[name].append(v)
            for name, v in run_child("one-query", index_path, queries_path, args, "1").items():
                one[name].append(v)
        for name, label in (("top_m", f"top_m_candidates(q, {m})"), ("search", f"search(q[None], {k})")):
            p, s = float(np.median(pool[name])), float(np.median(one[name]))
            scaling_rows.append((d, n_top, label, p, s, median_ratio(pool[name], one[name]),
                                 p * index_bytes / 1e9, s * index_bytes / 1e9))
        mem = run_child("memory", index_path, queries_path, args, None)
        b = max(nqs)
        memory_rows.append((d, n_top, b, mem["first_kib"] / 1024, mem["again_kib"] / 1024,
                            b * n * 4 / MIB, 64.0, mem["method"]))
        os.remove(index_path)
        progress(f"{tag}: child processes done")

    corpus = args.data or f"Gaussian (seed {args.seed})"
    print(f"n={n} k={k} m={m}, corpus {corpus}, queries {q_source}")
    for line in notes:
        print("- " + line)

    print(f"\n### search(Q, {k}) vs IndexBinaryFlat.search(qbits, {k})\n")
    common.print_table(
        ["d", "n_top", "nq", "tarnel q/s", "faiss q/s", "speed-up", "overlap multisets equal",
         "scores = NumPy overlaps of ids", "ordered (overlap desc, id asc)"],
        search_rows)

    print(f"\n### top_m_candidates (nq=1) / top_m_candidates_batched vs IndexBinaryFlat.search(qbits, {m})\n")
    common.print_table(
        ["d", "n_top", "nq", "tarnel q/s", "faiss q/s", "speed-up", "overlap multisets equal",
         "ordered (overlap desc, id asc)"],
        shortlist_rows)

    print(f"\n### One query on the pool ({threads} threads) vs one thread (child processes)\n")
    common.print_table(["d", "n_top", "call", "pool q/s", "1 thread q/s", "speed-up", "pool scan GB/s",
                        "1 thread scan GB/s"], scaling_rows)

    print("\n### add: Bitmap(d, n_top).add(x) vs NumPy argsort(argsort(x, stable), stable) >= d - n_top "
          "(bool matrix, no packbits; NumPy is one thread)\n")
    common.print_table(["d", "n_top", "rows", "tarnel vectors/s", "numpy vectors/s", "speed-up"], add_rows)

    print(f"\n### Peak resident memory added by top_m_candidates_batched (fresh child, n={n}, m={m})\n")
    common.print_table(
        ["d", "n_top", "batch", "first call MiB", "repeat call MiB", "dense (batch, n) f32 MiB", "target MiB",
         "method"],
        memory_rows)

    if stage_rows:
        print(f"\n### Two stages vs one (n={n}, k={k}; recall@{k} against the exact float cosine top {k})\n")
        common.print_table(
            ["d", "n_top", "nq", "pipeline", "q/s", "speed-up vs RankQuant alone", f"recall@{k}",
             f"true top {k} in shortlist"],
            stage_rows)
    print("\nload average at the end (1, 5, 15 min): " + ", ".join(f"{v:.2f}" for v in os.getloadavg()))
    tmp.cleanup()
    progress("done")


if __name__ == "__main__":
    main()
