"""Command line: ``python -m tarnel demo`` and ``python -m tarnel info``."""
from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

import _tarnel


def _demo(args: argparse.Namespace) -> int:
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

    if hasattr(_tarnel, "Rank"):
        n = args.n
        x = rng.standard_normal((n, d)).astype(np.float32)
        q = x[:5] + 0.1 * rng.standard_normal((5, d)).astype(np.float32)
        index = _tarnel.Rank(d)
        t0 = time.perf_counter()
        index.add(x)
        t1 = time.perf_counter()
        scores, ids = index.search_asymmetric(q, 3)
        t2 = time.perf_counter()
        print(f"{index!r}: added {n} vectors in {t1 - t0:.3f} s, searched 5 queries in {t2 - t1:.4f} s")
        for i in range(len(q)):
            print(f"  query {i}: ids {ids[i].tolist()} scores {np.round(scores[i], 4).tolist()}")
    return 0


def _info(_: argparse.Namespace) -> int:
    print(f"_tarnel from {_tarnel.__file__}")
    print(f"MAX_DIM={_tarnel.MAX_DIM} MAX_SIGN_BITMAP_DIM={_tarnel.MAX_SIGN_BITMAP_DIM} MAX_VECTORS={_tarnel.MAX_VECTORS}")
    for var in ("TARNEL_NUM_THREADS", "TARNEL_DISABLE_CPU_FEATURES"):
        print(f"{var}={os.environ.get(var, '')}")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="tarnel", description="tarnel command line")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="run a short end-to-end example")
    demo.add_argument("--dim", type=int, default=384)
    demo.add_argument("--n", type=int, default=100_000)
    demo.add_argument("--seed", type=int, default=0)
    demo.set_defaults(func=_demo)
    info = sub.add_parser("info", help="print build and environment information")
    info.set_defaults(func=_info)
    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
