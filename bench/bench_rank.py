"""Rank index against an exhaustive float32 inner-product index on the same data.

The peer stores every vector as float32 centred ranks (normalised for the
symmetric search), which orders documents exactly as the Rank searches do:

- symmetric: Spearman correlation = dot product of centred, normalised ranks;
- asymmetric: cosine of the L2-normalised float query with centred ranks.

    python bench/bench_rank.py [--n 100000] [--d 384] [--k 10] [--nq 1,16,256] [--data file.npy]
"""
import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import _tarnel  # noqa: E402
from tarnel.evaluation import faiss_peer, recall_at_k  # noqa: E402


def numpy_ranks(x: np.ndarray) -> np.ndarray:
    return np.argsort(np.argsort(x, axis=1, kind="stable"), axis=1)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    common.add_data_args(parser)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--d", type=int, default=384)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--nq", default="1,16,256")
    args = parser.parse_args()

    faiss = common.need_faiss(__file__)
    n, d, k = args.n, args.d, args.k
    x = common.embeddings(n, d, args.seed, args.data)
    q_all = common.embeddings(max(int(v) for v in args.nq.split(",")), d, args.seed + 1)

    print(common.machine_line(faiss))
    print(f"n={n} d={d} k={k}")

    # add: tarnel vs numpy's double argsort (the peer that builds the same ranks)
    t_add = common.timeit(lambda: _tarnel.Rank(d).add(x), max(1, args.repeat // 2), min_time=0)
    t_np = common.timeit(lambda: numpy_ranks(x), max(1, args.repeat // 2), min_time=0)
    print()
    common.print_table(
        ["operation", "tarnel s", "numpy s", "speed-up"],
        [("Rank.add vs argsort(argsort)", t_add, t_np, t_np / t_add)],
    )

    index = _tarnel.Rank(d)
    index.add(x)
    centred = numpy_ranks(x).astype(np.float32) - np.float32((d - 1) / 2)
    rho = np.float32(_tarnel.rank_norm(d))
    flat_asym = faiss_peer("flat", centred / rho)
    flat_sym = flat_asym  # the same stored vectors: centred ranks over their (constant) norm

    rows = []
    for nq in (int(v) for v in args.nq.split(",")):
        q = np.ascontiguousarray(q_all[:nq])
        q_centred = (numpy_ranks(q).astype(np.float32) - np.float32((d - 1) / 2)) / rho
        q_unit = q / np.linalg.norm(q, axis=1, keepdims=True)

        # Same ids from both (up to float ties), so the comparison is like for like.
        ours = index.search(q, k)[1]
        theirs = flat_sym.search(q_centred, k)[1]
        agree_sym = recall_at_k(ours, theirs)
        ours = index.search_asymmetric(q, k)[1]
        theirs = flat_asym.search(q_unit, k)[1]
        agree_asym = recall_at_k(ours, theirs)

        t_sym = common.timeit(lambda: index.search(q, k), args.repeat)
        t_fsym = common.timeit(lambda: flat_sym.search(q_centred, k), args.repeat)
        t_asym = common.timeit(lambda: index.search_asymmetric(q, k), args.repeat)
        t_fasym = common.timeit(lambda: flat_asym.search(q_unit, k), args.repeat)
        rows.append(("search", nq, nq / t_sym, nq / t_fsym, t_fsym / t_sym, agree_sym))
        rows.append(("search_asymmetric", nq, nq / t_asym, nq / t_fasym, t_fasym / t_asym, agree_asym))

    print()
    common.print_table(
        ["method", "nq", "tarnel q/s", "faiss IndexFlatIP q/s", "speed-up", "top-k agreement"], rows
    )
    print()
    common.print_table(
        ["index", "bytes per vector"],
        [("tarnel Rank (u16 ranks)", index.bytes_per_vec), ("faiss IndexFlatIP (float32)", 4 * d)],
    )


if __name__ == "__main__":
    main()
