"""Shared benchmark helpers: data, timing and table printing.

Every benchmark compares tarnel with a peer run in the same process on the same
data and reports the ratio of throughputs measured in that run; absolute times
on a shared 2-core machine mean little on their own.
"""
from __future__ import annotations

import argparse
import os
import platform
import statistics
import sys
import time
from typing import Callable, Sequence

import numpy as np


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


def timeit(fn: Callable[[], object], repeat: int = 5, min_time: float = 0.05) -> float:
    """Median seconds per call; each sample loops until it lasts min_time."""
    fn()  # warm-up (page faults, pool start, lazy imports)
    loops = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time or loops >= 1 << 20:
            break
        loops *= 2
    samples = [dt / loops]
    for _ in range(repeat - 1):
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        samples.append((time.perf_counter() - t0) / loops)
    return statistics.median(samples)


def machine_line() -> str:
    import _tarnel  # noqa: F401  (imported for the version line only)

    threads = os.environ.get("TARNEL_NUM_THREADS", str(os.cpu_count()))
    cap = os.environ.get("TARNEL_DISABLE_CPU_FEATURES", "none")
    return (
        f"python {platform.python_version()}, numpy {np.__version__}, {os.cpu_count()} CPUs, "
        f"TARNEL_NUM_THREADS={threads}, TARNEL_DISABLE_CPU_FEATURES={cap}"
    )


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

