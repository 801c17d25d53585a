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
    search.add_argument("-m", type=int, default=None, help="shortlist length (index directories, bitmaps)")
    search.set_defaults(func=_search)

    demo = sub.add_parser("demo", help="the default index on a shipped real-text set")
    demo.add_argument("--synthetic", action="store_true", help="the older walk-through on random vectors")
    demo.add_argument("--dim", type=int, default=384)
    demo.add_argument("--n", type=int, default=100_000)
    demo.add_argument("--seed", type=int, default=0)
    demo.add_argument("--shortlist", type=int, default=100)
    demo.set_defaults(func=_demo)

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


def _demo(args: argparse.Namespace) -> int:
    if args.synthetic:
        from ._demo_synthetic import run

        return run(d=args.dim, n=args.n, seed=args.seed, m=args.shortlist)
    from ._demo import run

    return run()


if __name__ == "__main__":
    sys.exit(main())
