"""SignBitmap Hamming shortlists against an exhaustive binary flat index on the same sign bits.

Peer (same process, same bits): faiss IndexBinaryFlat over np.packbits(x > 0,
bitorder="little"), searched with faiss's default thread count. Queries are rows
that are not in the corpus: Gaussian with seed + 1, or, with --data, the rows
after the first n when the file has enough of them.

Reported, all ratios from the same run (tarnel and its peer take turns for
--rounds rounds of common.timeit; the tables give median rates and the median
of the per-round ratios):
- search throughput, tarnel vs faiss, and whether every query's multiset of the
  m Hamming distances is the same in both (tarnel's ids are scored with NumPy on
  the packed bits); tarnel's order is checked against (distance, id);
- one query on the whole pool vs one thread (TARNEL_NUM_THREADS=1 in a child
  process, since the pool size is fixed at first use);
- peak resident memory added by top_m_candidates_batched, measured in a fresh
  child process (VmHWM reset through /proc/self/clear_refs, or VmRSS sampled
  every millisecond when that is not allowed), next to the (batch, n) uint32
  distance matrix a dense search would hold;
- add throughput against np.packbits(x > 0);
- dense score_all / score_all_batched rows per second (no peer).

    python bench/bench_sign_bitmap.py [--n 1000000] [--d 1024,256] [--m 100] [--nq 1,16,256]
                                      [--n-add 200000] [--rounds 3] [--data file.npy] [--repeat 5]
"""
import argparse
import json
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from bench_rankquant import stream_bandwidth  # noqa: E402

import _tarnel  # noqa: E402
from tarnel.evaluation import faiss_peer  # noqa: E402

MIB = 1 << 20
_POPCOUNT8 = np.array([bin(i).count("1") for i in range(256)], dtype=np.uint8)


def popcount_rows(bits: np.ndarray) -> np.ndarray:
    """Set bits summed over the last axis of a uint8 array."""
    counts = np.bitwise_count(bits) if hasattr(np, "bitwise_count") else _POPCOUNT8[bits]
    return counts.sum(axis=-1, dtype=np.int64)


def pack_signs(x: np.ndarray) -> np.ndarray:
    """(n, d/8) bytes, bit j of a row = x[j] > 0; as uint64 words these are the index's words."""
    return np.packbits(x > 0, axis=1, bitorder="little")


def load_rows(n: int, nq: int, d: int, seed: int, path: str | None) -> tuple[np.ndarray, np.ndarray, str]:
    """Corpus and queries that are not corpus rows, with a note on where the queries came from."""
    if path:
        shape = np.load(path, mmap_mode="r").shape
        if len(shape) == 2 and shape[0] >= n + nq and shape[1] >= d:
            rows = common.embeddings(n + nq, d, seed, path)
            return rows[:n], np.ascontiguousarray(rows[n:]), f"rows {n}..{n + nq - 1} of {path}"
        return common.embeddings(n, d, seed, path), common.embeddings(nq, d, seed + 1), \
            f"Gaussian (seed {seed + 1}; {path} has no rows beyond the corpus)"
    return common.embeddings(n, d, seed), common.embeddings(nq, d, seed + 1), f"Gaussian (seed {seed + 1})"


def interleaved(fns: dict, rounds: int, repeat: int) -> dict:
    """common.timeit medians of every fn, the fns taking turns for `rounds` rounds.

    Returns name -> list of per-round seconds, so ratios can be taken round by
    round: on a shared machine a slow spell then hits both sides of a ratio.
    """
    out = {name: [] for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            out[name].append(common.timeit(fn, repeat))
    return out


def median_ratio(num: list, den: list) -> float:
    return float(np.median(np.asarray(num) / np.asarray(den)))


# ---------------------------------------------------------------- child processes

def _status_kib(*fields: str) -> list[int]:
    """The given fields of /proc/self/status, in KiB, from one read."""
    with open("/proc/self/status") as f:
        values = dict(line.split(":", 1) for line in f if ":" in line)
    return [int(values[name].split()[0]) for name in fields]


def _reset_hwm() -> int | None:
    """Resets VmHWM to the current VmRSS and returns it, or None when the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return None
    hwm, rss = _status_kib("VmHWM", "VmRSS")
    return rss if hwm <= rss + 256 else None


def _peak_added_kib(fn) -> tuple[int, str]:
    """Resident memory reached while fn() runs, minus what was resident before it."""
    before = _reset_hwm()
    if before is not None:
        fn()
        return _status_kib("VmHWM")[0] - before, "VmHWM after clear_refs"
    before = _status_kib("VmRSS")[0]
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], _status_kib("VmRSS")[0])
            time.sleep(0.001)

    t = threading.Thread(target=sample)
    t.start()
    try:
        fn()
    finally:
        done.set()
        t.join()
    peak[0] = max(peak[0], _status_kib("VmRSS")[0])
    return peak[0] - before, "VmRSS sampled every 1 ms"



def shortlist_call(index, q: np.ndarray, m: int):
    """(the shortlists as an (nq, m_eff) array, a call that makes them again): top_m_candidates for
    one query, top_m_candidates_batched for more."""
    if len(q) == 1:
        q0 = np.ascontiguousarray(q[0])
        return index.top_m_candidates(q0, m)[None, :], lambda: index.top_m_candidates(q0, m)
    return index.top_m_candidates_batched(q, m), lambda: index.top_m_candidates_batched(q, m)

def child(args: argparse.Namespace) -> None:
    index = _tarnel.SignBitmap.load(args.child_index)
    q = np.load(args.child_queries)
    if args.child == "one-query":
        q0 = np.ascontiguousarray(q[0])
        out = {"qps": 1.0 / common.timeit(lambda: index.top_m_candidates(q0, args.m), args.repeat)}
    else:  # memory: nothing has run on the pool yet when the first call is measured
        first, method = _peak_added_kib(lambda: index.top_m_candidates_batched(q, args.m))
        again, _ = _peak_added_kib(lambda: index.top_m_candidates_batched(q, args.m))
        out = {"first_kib": first, "again_kib": again, "method": method}
    print(json.dumps(out))


def run_child(mode: str, index_path: str, queries_path: str, args: argparse.Namespace,
              threads: str | None) -> dict:
    argv = ["--child", mode, "--child-index", index_path, "--child-queries", queries_path, "--m", str(args.m), "--repeat", str(args.repeat)]
    return common.run_child(str(Path(__file__).resolve()), argv, threads)


# ---------------------------------------------------------------- main

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    common.add_data_args(parser)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--d", default="1024,256")
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--nq", default="1,16,256")
    parser.add_argument("--n-add", type=int, default=200_000, help="rows for the add measurement")
    parser.add_argument("--rounds", type=int, default=3,
                        help="tarnel and its peer take turns this many times; medians and the median ratio are reported")
    parser.add_argument("--dense-nq", type=int, default=16, help="batch for the score_all_batched line")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-index", help=argparse.SUPPRESS)
    parser.add_argument("--child-queries", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    faiss = common.need_faiss(__file__)
    n, m = args.n, args.m
    dims = [int(v) for v in args.d.split(",")]
    nqs = [int(v) for v in args.nq.split(",")]
    nq_max = max(nqs + [args.dense_nq])
    threads = os.environ.get("TARNEL_NUM_THREADS", str(os.cpu_count()))
    print(common.machine_line(faiss))
    bw_pool, bw_one = stream_bandwidth(int(threads)), stream_bandwidth(1)
    print(f"streaming read bandwidth (NumPy sum over 1 GiB): {bw_pool / 1e9:.2f} GB/s on {threads} threads, "
          f"{bw_one / 1e9:.2f} GB/s on 1 ({bw_pool / bw_one:.2f}x)")

    search_rows, scaling_rows, memory_rows, add_rows, dense_rows, notes = [], [], [], [], [], []
    tmp = tempfile.TemporaryDirectory(prefix="bench_sign_bitmap_")
    for d in dims:
        t0 = time.perf_counter()
        x, q_all, q_source = load_rows(n, nq_max, d, args.seed, args.data)
        print(f"d={d}: corpus {'Gaussian' if not args.data else args.data} ({n} x {d}), "
              f"queries {q_source} [{time.perf_counter() - t0:.1f} s]", file=sys.stderr)

        # add: a fresh index each time vs the NumPy packing of the same signs
        n_add = min(args.n_add, n)
        xa = x[:n_add]
        t = interleaved({"tarnel": lambda: _tarnel.SignBitmap(d).add(xa), "numpy": lambda: pack_signs(xa)},
                        args.rounds, args.repeat)
        add_rows.append((d, n_add, n_add / np.median(t["tarnel"]), n_add / np.median(t["numpy"]),
                         median_ratio(t["numpy"], t["tarnel"])))

        index = _tarnel.SignBitmap(d)
        index.add(x)
        xb = pack_signs(x)
        del x, xa
        qb_all = pack_signs(q_all)
        words_ok = all(np.array_equal(index.build_query_bitmap(q), qb.view(np.uint64))
                       for q, qb in zip(q_all, qb_all))
        notes.append(f"d={d}: build_query_bitmap equals packbits(q > 0, little) viewed as uint64 "
                     f"for {len(q_all)} queries: {'yes' if words_ok else 'NO'}")
        s0 = index.score_all(q_all[0]).astype(np.int64)
        dense_ok = np.array_equal(d - s0, popcount_rows(xb ^ qb_all[0]))
        notes.append(f"d={d}: dim - score_all(q0) equals the NumPy Hamming distance to every row: "
                     f"{'yes' if dense_ok else 'NO'}")
        flat = faiss_peer("binary", xb)
        print(f"d={d}: indexes built [{time.perf_counter() - t0:.1f} s]", file=sys.stderr)

        for nq in nqs:
            q = np.ascontiguousarray(q_all[:nq])
            qb = np.ascontiguousarray(qb_all[:nq])
            ours, run_ours = shortlist_call(index, q, m)
            dist_f, _ = flat.search(qb, m)
            t = interleaved({"tarnel": run_ours, "faiss": lambda: flat.search(qb, m)}, args.rounds, args.repeat)

            dist_o = popcount_rows(xb[ours.astype(np.int64)] ^ qb[:, None, :])  # (nq, m_eff)
            same = sum(np.array_equal(np.sort(a), np.sort(b.astype(np.int64))) for a, b in zip(dist_o, dist_f))
            ordered = sum(np.array_equal(np.lexsort((ids, dd)), np.arange(len(ids))) for ids, dd in zip(ours, dist_o))
            search_rows.append((d, nq, nq / np.median(t["tarnel"]), nq / np.median(t["faiss"]),
                                median_ratio(t["faiss"], t["tarnel"]),
                                f"{same}/{nq}", f"{ordered}/{nq}"))

        qd = np.ascontiguousarray(q_all[: args.dense_nq])
        t_one = common.timeit(lambda: index.score_all(q_all[0]), args.repeat)
        t_batch = common.timeit(lambda: index.score_all_batched(qd), args.repeat)
        dense_rows.append((d, n / t_one, args.dense_nq * n / t_batch))
        print(f"d={d}: in-process timings done [{time.perf_counter() - t0:.1f} s]", file=sys.stderr)

        # children: the index goes through a .tnsb file, the queries through .npy
        index_bytes = index.byte_size
        index_path = os.path.join(tmp.name, f"d{d}.tnsb")
        queries_path = os.path.join(tmp.name, f"d{d}_q.npy")
        index.write(index_path)
        np.save(queries_path, np.ascontiguousarray(q_all[: max(nqs)]))
        del index, flat, xb
        pool, single = [], []
        for _ in range(args.rounds):
            pool.append(run_child("one-query", index_path, queries_path, args, None)["qps"])
            single.append(run_child("one-query", index_path, queries_path, args, "1")["qps"])
        pool_qps, single_qps = float(np.median(pool)), float(np.median(single))
        scaling_rows.append((d, pool_qps, single_qps, median_ratio(pool, single), pool_qps * index_bytes / 1e9,
                             single_qps * index_bytes / 1e9))
        mem = run_child("memory", index_path, queries_path, args, None)
        b = max(nqs)
        memory_rows.append((d, b, mem["first_kib"] / 1024, mem["again_kib"] / 1024,
                            b * n * 4 / MIB, 64.0, mem["method"]))
        os.remove(index_path)
        print(f"d={d}: child processes done [{time.perf_counter() - t0:.1f} s]", file=sys.stderr)

    corpus = args.data or f"Gaussian (seed {args.seed})"
    print(f"n={n} m={m}, corpus {corpus}, queries {q_source}")
    for line in notes:
        print("- " + line)

    print("\n### Search: top_m_candidates (nq=1) / top_m_candidates_batched vs IndexBinaryFlat.search\n")
    common.print_table(
        ["d", "nq", "tarnel q/s", "faiss q/s", "speed-up", "distance multisets equal", "ordered by (distance, id)"],
        search_rows)

    print(f"\n### One query on the pool ({threads} threads) vs one thread (child processes)\n")
    common.print_table(["d", "pool q/s", "1 thread q/s", "speed-up", "pool scan GB/s", "1 thread scan GB/s"],
                       scaling_rows)

    print(f"\n### Peak resident memory added by top_m_candidates_batched (fresh child, n={n})\n")
    common.print_table(
        ["d", "batch", "first call MiB", "repeat call MiB", "dense (batch, n) u32 MiB", "target MiB", "method"],
        memory_rows)

    print("\n### add: SignBitmap(d).add(x) vs np.packbits(x > 0, axis=1) (NumPy is one thread)\n")
    common.print_table(["d", "rows", "tarnel vectors/s", "numpy vectors/s", "speed-up"], add_rows)

    print("\n### Dense scores (no peer)\n")
    common.print_table(["d", "score_all rows/s", f"score_all_batched (nq={args.dense_nq}) query-rows/s"],
                       dense_rows)
    tmp.cleanup()


if __name__ == "__main__":
    main()
