"""rankquant_eval_search end to end against what a user would write in NumPy for it.

Both sides start from the raw float32 corpus and queries, so the corpus transform is timed:

- numpy: ranks via argsort(argsort), integer bucketing (rank << bits) // d, centring, a float32
  matrix product scaled by the exact inverse squared norm, argpartition + sort for the top k;
- tarnel: one rankquant_eval_search call.

At bits 4 it also times rankquant_eval_search against building a RankQuant(d, 4) index on the
same corpus and searching it (add + search), which gives the same results.

    python bench/bench_eval_search.py [--n 100000] [--d 384] [--nq 100] [--k 10] [--bits 3,5]
"""
import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import _tarnel  # noqa: E402
from tarnel.evaluation import recall_at_k  # noqa: E402


def numpy_eval_search(corpus: np.ndarray, queries: np.ndarray, bits: int, k: int):
    d = corpus.shape[1]
    t = np.float32(((1 << bits) - 1) / 2)

    def centred(x: np.ndarray) -> np.ndarray:
        ranks = np.argsort(np.argsort(x, axis=1, kind="stable"), axis=1, kind="stable")
        return ((ranks << bits) // d).astype(np.float32) - t

    composition = ((np.arange(d) << bits) // d).astype(np.float64) - float(t)
    inv = np.float32(1.0 / np.sum(composition**2))
    scores = (centred(queries) @ centred(corpus).T) * inv
    k_eff = min(k, scores.shape[1])
    top = np.argpartition(-scores, k_eff - 1, axis=1)[:, :k_eff]
    top_scores = np.take_along_axis(scores, top, axis=1)
    order = np.argsort(-top_scores, axis=1, kind="stable")
    return np.take_along_axis(top_scores, order, axis=1), np.take_along_axis(top, order, axis=1)


def rankquant_add_search(corpus: np.ndarray, queries: np.ndarray, bits: int, k: int):
    index = _tarnel.RankQuant(corpus.shape[1], bits)
    index.add(corpus)
    return index.search(queries, k)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    common.add_data_args(parser)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--d", type=int, default=384)
    parser.add_argument("--nq", type=int, default=100)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--bits", default="3,5")
    args = parser.parse_args()

    n, d, nq, k = args.n, args.d, args.nq, args.k
    corpus = common.embeddings(n, d, args.seed, args.data)
    queries = common.embeddings(nq, d, args.seed + 1)
    print(common.machine_line())
    print(f"n={n} d={d} nq={nq} k={k}, end to end (corpus transform included)")

    rows = []
    for bits in (int(b) for b in args.bits.split(",")):
        ours = _tarnel.rankquant_eval_search(corpus, queries, bits, k)
        theirs = numpy_eval_search(corpus, queries, bits, k)
        t_ours = common.timeit(lambda: _tarnel.rankquant_eval_search(corpus, queries, bits, k), args.repeat, 0)
        t_np = common.timeit(lambda: numpy_eval_search(corpus, queries, bits, k), args.repeat, 0)
        rows.append((bits, t_ours, t_np, t_np / t_ours, recall_at_k(ours[1], theirs[1])))
    print()
    common.print_table(["bits", "rankquant_eval_search s", "numpy s", "speed-up", "top-k agreement"], rows)

    ours = _tarnel.rankquant_eval_search(corpus, queries, 4, k)
    index = rankquant_add_search(corpus, queries, 4, k)
    same = bool(np.array_equal(ours[0], index[0]) and np.array_equal(ours[1], index[1]))
    t_ours = common.timeit(lambda: _tarnel.rankquant_eval_search(corpus, queries, 4, k), args.repeat, 0)
    t_index = common.timeit(lambda: rankquant_add_search(corpus, queries, 4, k), args.repeat, 0)
    print()
    common.print_table(
        ["bits", "rankquant_eval_search s", "RankQuant add + search s", "ratio (index / eval)", "identical results"],
        [(4, t_ours, t_index, t_index / t_ours, str(same))],
    )


if __name__ == "__main__":
    main()
