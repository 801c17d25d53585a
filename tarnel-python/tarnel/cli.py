"""Command line: ``tarnel`` / ``python -m tarnel`` with ``build``, ``search``, ``remove``, ``info``,
``bench`` and ``demo``.

    tarnel build vectors.npy my-index                 # a tarnel.Index directory (default recipe)
    tarnel build vectors.npy my-index --ids ids.npy   # the vectors' own int ids (default 0, 1, 2, ...)
    tarnel build vectors.npy codes.tnnq --kind normal --bits 4
    tarnel search my-index queries.npy results.npz -k 10
    tarnel search my-index queries.npy results.npz --filter allowed.npy   # only these ids
    tarnel remove my-index ids.npy                    # saved back into my-index
    tarnel info my-index                              # or any index file: read from its header
    tarnel bench --n 200000                           # this machine: tarnel against numpy and faiss
    tarnel bench --plot bench.png --html bench.html   # and recall against q/s drawn (matplotlib)
    tarnel demo                                       # real text: recall, speed, top passages

A mistake in the command or its inputs (a missing or unreadable file, a file that is not what it
should be, a parameter an index refuses) is one line on stderr, ``tarnel: error: ...``, and exit
status 2 for the command's words, 1 for the rest; an interrupt exits 130. Anything else is a bug
in tarnel and keeps its traceback.
"""
from __future__ import annotations

import argparse
import errno
import os
import sys
import time

import numpy as np

import _tarnel

from ._io import naming as _naming  # names the path in an OSError of a native read or write


class _UsageError(Exception):
    """The command's words are wrong (argparse's errors, reported as one line by main)."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line instead of argparse's usage block, handled in main
        raise _UsageError(f"{message} (see '{self.prog} --help')")


def _partitions(text: str):
    if text == "auto":
        return text
    try:
        return _positive(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"expected a positive whole number or 'auto', got {text!r}") from None


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be positive, got {value}")
    return value


def _positive_list(text: str) -> list[int]:
    return [_positive(v) for v in text.split(",")]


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
    from ._files import make_index, read_ids

    if args.ids is not None and args.kind != "index":
        raise _UsageError(f"argument --ids: only --kind index keeps ids, not --kind {args.kind} "
                          "(see 'tarnel build --help')")
    x = open_source(args.input)
    ids = None if args.ids is None else read_ids(args.ids)
    if ids is not None and len(ids) != x.shape[0]:
        raise ValueError(f"{args.ids}: {len(ids)} ids for the {x.shape[0]} vectors of {args.input}")
    if args.kind != "index" and (args.partitions is not None or args.refine != "none"):
        raise _UsageError(f"arguments --partitions and --refine: only --kind index takes them, not --kind {args.kind} "
                          "(see 'tarnel build --help')")
    index = make_index(args.kind, x.shape[1], bits=args.bits, n_top=args.n_top, m=args.m,
                       shortlist=None if args.shortlist == "none" else args.shortlist,
                       preprocess=None if args.preprocess == "none" else args.preprocess,
                       partitions=args.partitions, refine=None if args.refine == "none" else args.refine)
    t0 = time.perf_counter()
    with _naming(args.output):
        if args.kind == "index":
            index.add(x, ids, progress=not args.quiet)
            index.save(args.output)
        else:
            add_in_slices(index, x, progress=not args.quiet)
            index.write(args.output)
    print(f"{index!r} built from {args.input} in {time.perf_counter() - t0:.2f} s -> {args.output}")
    return 0


def _search(args: argparse.Namespace) -> int:
    from ._feed import open_source
    from ._files import load_any, read_ids, search_any

    with _naming(args.index):
        index = load_any(args.index)
    src = open_source(args.queries)
    q = np.asarray(src[: len(src)], dtype=np.float32)
    allowed = None
    if args.filter is not None:
        if not os.path.isdir(args.index):
            raise ValueError(f"{args.index}: --filter takes an index directory: an index file holds no ids")
        allowed = read_ids(args.filter)
    t0 = time.perf_counter()
    probe = {key: v for key, v in (("nprobe", args.nprobe), ("recall", args.recall)) if v is not None}
    if probe and not os.path.isdir(args.index):
        raise ValueError(f"{args.index}: --nprobe and --recall take a partitioned index directory")
    scores, ids = search_any(index, q, args.k, args.m, allowed, **probe)
    dt = time.perf_counter() - t0
    out = os.fspath(args.output)
    with open(out, "wb") as f:  # exactly this path: np.save and np.savez would add a suffix to others
        if out.endswith(".npz"):
            np.savez(f, scores=scores, ids=ids)
        else:
            np.save(f, ids)
    print(f"{len(q)} queries in {dt:.3f} s ({len(q) / max(dt, 1e-9):.0f} q/s) -> {out}")
    return 0


def _remove(args: argparse.Namespace) -> int:
    from ._files import read_ids
    from .index import Index

    path = os.fspath(args.index)
    if not os.path.isdir(path):
        if not os.path.lexists(path):
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
        raise ValueError(f"{path}: not an index directory: only a tarnel.Index directory holds ids to remove")
    ids = read_ids(args.ids)
    index = Index.load(path)
    removed = index.remove(ids)
    if removed:
        index.save(path)
    print(f"{removed} of {len(ids)} ids removed -> {path} ({len(index)} live, {index.n_removed} removed "
          f"until a compaction)")
    return 0


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="tarnel", description="tarnel command line")
    sub = parser.add_subparsers(dest="command", required=True)

    build = sub.add_parser("build", help="build an index from a .npy file of vectors")
    build.add_argument("input", help=".npy file of vectors (rows), any float dtype; read a slice at a time")
    build.add_argument("output", help="a directory for --kind index, else the index file to write")
    build.add_argument("--kind", default="index",
                       choices=["index", "rank", "rankquant", "signbitmap", "bitmap", "normal"])
    build.add_argument("--bits", type=_positive, default=None,
                       help="code width (rankquant: 1/2/4, normal/index: 2-5)")
    build.add_argument("--n-top", type=_positive, default=None, help="bitmap: coordinates kept per vector")
    build.add_argument("--m", type=_positive, default=400, help="index: default shortlist length")
    build.add_argument("--shortlist", default="none", choices=["none", "sign"], help="index: first stage")
    build.add_argument("--preprocess", default="none", choices=["none", "rotate", "auto"], help="index")
    build.add_argument("--partitions", type=_partitions, default=None,
                       help="index: inverted lists, a number or 'auto' (default: none, every vector scanned)")
    build.add_argument("--refine", default="none", choices=["none", "int8", "float16"],
                       help="index: rows that rescore the codes' best candidates")
    build.add_argument("--ids", default=None, help="index: .npy file of the vectors' int ids, one per vector, "
                                                   "unique (default 0, 1, 2, ...); searches return them")
    build.add_argument("--quiet", action="store_true", help="no progress bars")
    build.set_defaults(func=_build)

    search = sub.add_parser("search", help="search an index with a .npy file of queries")
    search.add_argument("index", help="an index directory or index file")
    search.add_argument("queries", help=".npy file of query vectors")
    search.add_argument("output", help="written as .npz (scores and ids) when it ends in .npz, else as .npy (ids)")
    search.add_argument("-k", type=_positive, default=10)
    search.add_argument("-m", type=_positive, default=None, help="index directories: the shortlist reranked for the k written; signbitmap and "
                                                                 "bitmap: the shortlist length written (m candidates instead of k)")
    search.add_argument("--nprobe", type=_positive, default=None, help="partitioned index directories: lists probed")
    search.add_argument("--recall", type=float, default=None,
                        help="partitioned index directories: probe the lists calibrated to reach this recall@10")
    search.add_argument("--filter", default=None, help="index directories: .npy file of the int ids the results "
                                                       "may hold (one list for every query)")
    search.set_defaults(func=_search)

    remove = sub.add_parser("remove", help="remove vectors from an index directory by id, and save it")
    remove.add_argument("index", help="an index directory (tarnel.Index)")
    remove.add_argument("ids", help=".npy file of int ids; ids the index does not hold are skipped")
    remove.set_defaults(func=_remove)

    demo = sub.add_parser("demo", help="the default index on a shipped real-text set")
    demo.add_argument("--synthetic", action="store_true", help="the older walk-through on random vectors")
    demo.add_argument("--dim", type=_positive, default=384)
    demo.add_argument("--n", type=_positive, default=100_000)
    demo.add_argument("--seed", type=int, default=0)
    demo.add_argument("--shortlist", type=_positive, default=100)
    demo.set_defaults(func=_demo)

    bench = sub.add_parser("bench", help="speed on this machine against numpy and faiss (when installed)")
    bench.add_argument("--n", type=_positive, default=200_000, help="synthetic vectors for the speed runs")
    bench.add_argument("--nq", type=_positive_list, default=[1, 16, 256], help="query batch sizes, e.g. 1,16,256")
    bench.add_argument("--repeat", type=_positive, default=3)
    bench.add_argument("--threads", type=_positive, default=None, help="cap the threads of every call")
    bench.add_argument("--plot", metavar="FILE.png", default=None,
                       help="draw recall@10 against q/s (log scale), one panel per --nq batch size, a line per "
                            "system through its settings (needs matplotlib: pip install 'tarnel[plot]')")
    bench.add_argument("--html", metavar="FILE.html", default=None,
                       help="write one self-contained page: the plot embedded beside the table (needs matplotlib)")
    bench.set_defaults(func=_bench)

    info = sub.add_parser("info", help="describe an index file or directory (headers only), or the build")
    info.add_argument("path", nargs="?", default=None)
    info.set_defaults(func=_info)
    return parser


def _bench(args: argparse.Namespace) -> int:
    # The run takes minutes: refuse what it could not write at its end before it starts.
    outputs = [(option, path) for option, path in (("--plot", args.plot), ("--html", args.html)) if path is not None]
    for _, path in outputs:
        if not os.path.isdir(os.path.dirname(os.path.abspath(path))):
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    if outputs:
        from . import _plot

        if not _plot.available():
            raise _UsageError(f"{outputs[0][0]} needs matplotlib, which is not installed ({_plot.INSTALL})")
    from ._bench import run

    return run(n=args.n, nqs=args.nq, repeat=args.repeat, threads=args.threads, plot=args.plot, html=args.html)


def _demo(args: argparse.Namespace) -> int:
    if args.synthetic:
        from ._demo_synthetic import run

        return run(d=args.dim, n=args.n, seed=args.seed, m=args.shortlist)
    from ._demo import run

    return run()


def _fail(message: str, status: int) -> int:
    print(f"tarnel: error: {' '.join(message.splitlines())}", file=sys.stderr)
    return status


def _os_message(e: OSError) -> str:
    """'path: reason' (both paths for a two-path call like a rename), or the message when no path."""
    if e.filename is None:
        return str(e)
    names = [n if isinstance(n, int) else os.fsdecode(n) for n in (e.filename, e.filename2) if n is not None]
    return f"{' -> '.join(map(str, names))}: {e.strerror or e}"


def main(argv: list[str] | None = None) -> int:
    """Runs the command line on `argv` (default: sys.argv[1:]) and returns the exit status."""
    try:
        args = _parser().parse_args(argv)
        return args.func(args)
    except _UsageError as e:
        return _fail(str(e), 2)
    except KeyboardInterrupt:
        print("tarnel: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader left (tarnel demo | head): nothing to say, nothing more to print
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as e:
        return _fail(_os_message(e), 1)
    except (ValueError, TypeError) as e:  # refused inputs: bad files, parameters an index rejects
        return _fail(str(e) or type(e).__name__, 1)


if __name__ == "__main__":
    sys.exit(main())
