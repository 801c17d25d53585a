"""Command line: ``tarnel`` / ``python -m tarnel`` with ``build``, ``search``, ``info``, ``bench`` and ``demo``.

    tarnel build vectors.npy my-index                 # a tarnel.Index directory (default recipe)
    tarnel build vectors.npy codes.tnnq --kind normal --bits 4
    tarnel search my-index queries.npy results.npz -k 10
    tarnel info my-index                              # or any index file: read from its header
    tarnel bench --n 200000                           # this machine: tarnel against numpy and faiss
    tarnel demo                                       # real text: recall, speed, top passages
"""
from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

import _tarnel


def _demo_synthetic(args: argparse.Namespace) -> int:
    rng = np.random.default_rng(args.seed)
    d = args.dim
    v = rng.standard_normal(d).astype(np.float32)
    ranks = _tarnel.rank_transform(v)
    print(f"rank_transform of a {d}-dim vector: first ranks {ranks[:8].tolist()}")
    for bits in (1, 2, 4):
        codes = _tarnel.bucket_ranks(ranks, bits)
        packed = _tarnel.pack_buckets(codes, bits)
        assert np.array_equal(_tarnel.unpack_buckets(packed, d, bits), codes)
        print(
            f"  {bits}-bit buckets: {len(packed)} bytes per vector "
            f"(float32: {4 * d}), centred norm {_tarnel.rankquant_norm(d, bits):.4f}"
        )
    print(f"  rank norm {_tarnel.rank_norm(d):.4f}")

    n = args.n
    x = rng.standard_normal((n, d)).astype(np.float32)
    # Queries: noisy copies of known documents, so the right answer is known.
    truth = rng.choice(n, size=5, replace=False)
    q = x[truth] + 0.3 * rng.standard_normal((5, d)).astype(np.float32)

    index = _tarnel.Rank(d)
    t0 = time.perf_counter()
    index.add(x)
    t1 = time.perf_counter()
    scores, ids = index.search_asymmetric(q, 3)
    t2 = time.perf_counter()
    print(f"\n{index!r}: {index.byte_size / 2**20:.1f} MiB, add {t1 - t0:.3f} s, 5 queries {t2 - t1:.4f} s")
    hits = sum(int(t in row) for t, row in zip(truth, ids))
    print(f"  asymmetric top-3 contains the source document for {hits}/5 queries")

    # Two stages: a 1-bit symmetric scan shortlists, a 4-bit index reranks exactly.
    coarse, fine = _tarnel.RankQuant(d, 1), _tarnel.RankQuant(d, 4)
    t0 = time.perf_counter()
    coarse.add(x)
    fine.add(x)
    t1 = time.perf_counter()
    print(f"\n{coarse!r} ({coarse.byte_size / 2**20:.1f} MiB) and {fine!r} ({fine.byte_size / 2**20:.1f} MiB) "
          f"built in {t1 - t0:.3f} s")
    t0 = time.perf_counter()
    _, shortlist = coarse.search(q, args.shortlist)
    reranked = [fine.search_asymmetric_subset(qi, cand, 3) for qi, cand in zip(q, shortlist)]
    t1 = time.perf_counter()
    print(f"  shortlist {args.shortlist} by 1-bit symmetric search, rerank by 4-bit asymmetric: {t1 - t0:.4f} s")
    for i, (s_i, g_i) in enumerate(reranked):
        mark = "found" if truth[i] in g_i else "missed"
        print(f"  query {i}: source {truth[i]} {mark}; top ids {g_i.tolist()} scores {[round(float(v), 4) for v in s_i]}")

    # The same rerank behind a top-n bitmap shortlist: each vector keeps only which of its
    # coordinates are among its n_top largest, and candidates are ranked by overlap.
    bitmap = _tarnel.Bitmap(d, max(1, d // 8))
    t0 = time.perf_counter()
    bitmap.add(x)
    t1 = time.perf_counter()
    shortlist = bitmap.top_m_candidates_batched(q, args.shortlist)
    reranked = [fine.search_asymmetric_subset(qi, cand, 3) for qi, cand in zip(q, shortlist)]
    t2 = time.perf_counter()
    hits = sum(int(t in g) for t, (_, g) in zip(truth, reranked))
    print(f"\n{bitmap!r} ({bitmap.byte_size / 2**20:.1f} MiB) built in {t1 - t0:.3f} s")
    print(f"  shortlist {args.shortlist} by bitmap overlap, rerank by 4-bit asymmetric: {t2 - t1:.4f} s, "
          f"source in the top 3 for {hits}/5 queries")
    return 0


def _info(args: argparse.Namespace) -> int:
    if args.path:
        from ._files import describe

        for key, value in describe(args.path).items():
            print(f"{key}: {value}")
        return 0
    print(f"_tarnel from {_tarnel.__file__}")
    print(f"MAX_DIM={_tarnel.MAX_DIM} MAX_SIGN_BITMAP_DIM={_tarnel.MAX_SIGN_BITMAP_DIM} MAX_VECTORS={_tarnel.MAX_VECTORS}")
    for var in ("TARNEL_NUM_THREADS", "TARNEL_DISABLE_CPU_FEATURES"):
        print(f"{var}={os.environ.get(var, '')}")
    return 0


def _build(args: argparse.Namespace) -> int:
    from ._feed import add_in_slices, open_source
    from ._files import make_index

    x = open_source(args.input)
    index = make_index(args.kind, x.shape[1], bits=args.bits, n_top=args.n_top, m=args.m,
                       shortlist=None if args.shortlist == "none" else args.shortlist,
                       preprocess=None if args.preprocess == "none" else args.preprocess)
    t0 = time.perf_counter()
    if args.kind == "index":
        index.add(x, progress=not args.quiet)
        index.save(args.output)
    else:
        add_in_slices(index, x, progress=not args.quiet)
        index.write(args.output)
    print(f"{index!r} built from {args.input} in {time.perf_counter() - t0:.2f} s -> {args.output}")
    return 0


def _search(args: argparse.Namespace) -> int:
    from ._feed import open_source
    from ._files import load_any, search_any

    index = load_any(args.index)
    src = open_source(args.queries)
    q = np.asarray(src[: len(src)], dtype=np.float32)
    t0 = time.perf_counter()
    scores, ids = search_any(index, q, args.k, args.m)
    dt = time.perf_counter() - t0
    out = os.fspath(args.output)
    if out.endswith(".npz"):
        np.savez(out, scores=scores, ids=ids)
    else:
        np.save(out, ids)
    print(f"{len(q)} queries in {dt:.3f} s ({len(q) / max(dt, 1e-9):.0f} q/s) -> {out}")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="tarnel", description="tarnel command line")
    sub = parser.add_subparsers(dest="command", required=True)

    build = sub.add_parser("build", help="build an index from a .npy file of vectors")
    build.add_argument("input", help=".npy file of vectors (rows), any float dtype; memory-mapped")
    build.add_argument("output", help="a directory for --kind index, else the index file to write")
    build.add_argument("--kind", default="index",
                       choices=["index", "rank", "rankquant", "signbitmap", "bitmap", "normal"])
    build.add_argument("--bits", type=int, default=None, help="code width (rankquant: 1/2/4, normal/index: 2-5)")
    build.add_argument("--n-top", type=int, default=None, help="bitmap: coordinates kept per vector")
    build.add_argument("--m", type=int, default=400, help="index: default shortlist length")
    build.add_argument("--shortlist", default="none", choices=["none", "sign"], help="index: first stage")
    build.add_argument("--preprocess", default="none", choices=["none", "rotate", "auto"], help="index")
    build.add_argument("--quiet", action="store_true", help="no progress bar")
    build.set_defaults(func=_build)

    search = sub.add_parser("search", help="search an index with a .npy file of queries")
    search.add_argument("index", help="an index directory or index file")
    search.add_argument("queries", help=".npy file of query vectors")
    search.add_argument("output", help=".npz (scores and ids) or .npy (ids)")
    search.add_argument("-k", type=int, default=10)
    search.add_argument("-m", type=int, default=None,
                        help="index directories: the shortlist reranked for the k written; signbitmap and "
                             "bitmap: the shortlist length written (m candidates instead of k)")
    search.set_defaults(func=_search)

    demo = sub.add_parser("demo", help="the default index on a shipped real-text set")
    demo.add_argument("--synthetic", action="store_true", help="the older walk-through on random vectors")
    demo.add_argument("--dim", type=int, default=384)
    demo.add_argument("--n", type=int, default=100_000)
    demo.add_argument("--seed", type=int, default=0)
    demo.add_argument("--shortlist", type=int, default=100)
    demo.set_defaults(func=lambda a: _demo_synthetic(a) if a.synthetic else _demo_text(a))

    bench = sub.add_parser("bench", help="speed on this machine against numpy and faiss (when installed)")
    bench.add_argument("--n", type=int, default=200_000, help="synthetic vectors for the speed runs")
    bench.add_argument("--nq", default="1,16,256", help="query batch sizes")
    bench.add_argument("--repeat", type=int, default=3)
    bench.add_argument("--threads", type=int, default=None, help="cap the threads of every call")
    bench.set_defaults(func=_bench)

    info = sub.add_parser("info", help="describe an index file or directory (headers only), or the build")
    info.add_argument("path", nargs="?", default=None)
    info.set_defaults(func=_info)
    args = parser.parse_args(argv)
    return args.func(args)


def _bench(args: argparse.Namespace) -> int:
    from ._bench import run

    return run(n=args.n, nqs=[int(v) for v in args.nq.split(",")], repeat=args.repeat, threads=args.threads)


def _demo_text(args: argparse.Namespace) -> int:
    from ._demo import run

    return run()


if __name__ == "__main__":
    sys.exit(main())
