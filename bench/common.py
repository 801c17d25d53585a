"""Shared benchmark helpers: data, timing, faiss and table printing (recall, exact search and the
faiss peers come from tarnel.evaluation).

Every benchmark compares tarnel with a peer run in the same process on the same
data and reports the ratio of throughputs measured in that run; absolute times
on a shared 2-core machine mean little on their own.
"""
from __future__ import annotations

import argparse
import os
import platform
import sys
from typing import Sequence

import numpy as np

from tarnel.evaluation import import_faiss, time_per_call


def add_data_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data", help="a .npy file of embeddings (rows = vectors); default: synthetic Gaussian")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=5, help="timed repetitions; the median is reported")


def embeddings(n: int, d: int, seed: int = 0, path: str | None = None) -> np.ndarray:
    """n rows of dimension d: from `path` (first n rows, first d columns) or Gaussian."""
    if path:
        x = np.load(path, mmap_mode="r")
        if x.ndim != 2 or x.shape[0] < n or x.shape[1] < d:
            sys.exit(f"{path}: need at least ({n}, {d}), file has {x.shape}")
        return np.ascontiguousarray(x[:n, :d], dtype=np.float32)
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, d), dtype=np.float32)


# Median seconds per call; each sample loops until it lasts min_time (the measurement tarnel's demo
# and bench use too).
timeit = time_per_call


def need_faiss(script: str):
    """The faiss module, or exit with a line saying the script compares with it."""
    faiss = import_faiss()
    if faiss is None:
        sys.exit(f"{os.path.basename(script)} compares tarnel with faiss, which is not installed: "
                 f"pip install faiss-cpu")
    return faiss


def machine_line(faiss=None) -> str:
    """Versions, CPUs and tarnel's settings; with the faiss module, its version and threads too."""
    threads = os.environ.get("TARNEL_NUM_THREADS", str(os.cpu_count()))
    cap = os.environ.get("TARNEL_DISABLE_CPU_FEATURES", "none")
    line = (
        f"python {platform.python_version()}, numpy {np.__version__}, {os.cpu_count()} CPUs, "
        f"TARNEL_NUM_THREADS={threads}, TARNEL_DISABLE_CPU_FEATURES={cap}"
    )
    return line if faiss is None else line + f", faiss {faiss.__version__} ({faiss.omp_get_max_threads()} threads)"


def print_table(headers: Sequence[str], rows: Sequence[Sequence[object]]) -> None:
    """A Markdown table, numbers formatted compactly."""

    def fmt(v: object) -> str:
        if isinstance(v, float):
            if v == 0 or 0.01 <= abs(v) < 1e5:
                return f"{v:.3g}" if abs(v) < 100 else f"{v:.0f}"
            return f"{v:.3e}"
        return str(v)

    cells = [[fmt(v) for v in r] for r in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) for i, h in enumerate(headers)]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in cells:
        print("| " + " | ".join(c.rjust(w) for c, w in zip(r, widths)) + " |")


def run_child(script: str, argv: list[str], threads: str | None = None) -> dict:
    """Runs `script` with `argv` in a fresh interpreter and returns the JSON object its last output
    line holds. The pool size is fixed per process, so a measurement on another pool size needs
    its own process: `threads` sets TARNEL_NUM_THREADS for it."""
    import json
    import subprocess

    env = dict(os.environ)
    if threads is not None:
        env["TARNEL_NUM_THREADS"] = threads
    res = subprocess.run([sys.executable, script, *argv], env=env, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"child {' '.join(argv)} failed ({res.returncode}):\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])

