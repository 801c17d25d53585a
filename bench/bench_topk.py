"""Large k: the cost of keeping the best k of every row as k grows.

One query against a Rank index (symmetric search: the scores are exact Spearman
correlations of the ranks) for k from 1 to n, next to NumPy on the same scores:
a float32 matrix product with the centred ranks, then np.argpartition and a sort
of the k kept. Both sides rank the whole index; the ratio shows how each scales
with k (the collector admits a candidate in O(log k)).

    python bench/bench_topk.py [--n 200000] [--d 128] [--k 1,10,1000,50000,n] [--repeat 5]
"""
import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import _tarnel  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    common.add_data_args(parser)
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--d", type=int, default=128)
    parser.add_argument("--k", default="1,10,1000,50000,n")
    args = parser.parse_args()

    n, d = args.n, args.d
    x = common.embeddings(n, d, args.seed, args.data)
    q = common.embeddings(1, d, args.seed + 1)
    index = _tarnel.Rank(d)
    index.add(x)
    # The same scores in NumPy: centred ranks, normalised.
    ranks = np.argsort(np.argsort(x, axis=1, kind="stable"), axis=1, kind="stable").astype(np.float32)
    centred = ranks - np.float32((d - 1) / 2)
    qr = np.argsort(np.argsort(q[0], kind="stable"), kind="stable").astype(np.float32) - np.float32((d - 1) / 2)

    def numpy_topk(k: int):
        s = centred @ qr
        part = np.argpartition(-s, k - 1)[:k] if k < n else np.arange(n)
        return part[np.lexsort((part, -s[part]))]

    print(common.machine_line())
    print(f"n={n} d={d}, one query, Rank.search (symmetric)\n")
    rows = []
    for token in args.k.split(","):
        k = n if token == "n" else int(token)
        t_ours = common.timeit(lambda: index.search(q, k), args.repeat)
        t_numpy = common.timeit(lambda: numpy_topk(k), args.repeat)
        _, ids = index.search(q, k)
        # Scores are integers (rank dot products), so ties are common: the kept set must hold the
        # k best scores, whichever of the tied rows at the cut it took.
        s = centred @ qr
        same = bool(np.array_equal(np.sort(s[ids[0]]), np.sort(s)[n - k:]))
        rows.append((k, f"{t_ours * 1e3:.2f}", f"{t_numpy * 1e3:.2f}", f"{t_numpy / t_ours:.3g}", same))
    common.print_table(["k", "tarnel ms", "numpy argpartition + sort ms", "speed-up", "same k best scores"], rows)


if __name__ == "__main__":
    main()
