"""Structured synthetic vectors shaped like a real embedding set, for scales beyond it.

A Gaussian mixture fitted to the real vectors: the set is centred and turned into its principal
axes, clustered (``components`` clusters), and each cluster keeps its weight, its mean and its
spread along every principal axis. A draw picks a cluster by weight, adds independent normal
noise of the cluster's spread on each axis, turns back and takes unit length. The draws keep the
real set's clusters, their sizes and the set's anisotropy, but not the correlations inside a
cluster beyond the principal axes: how they compare with the real set (recall of the same
recipes at equal n) is printed by ``bench_partitions.py --compare``.

    python bench/structured.py --n 1000000 --out ~/.cache/tarnel/structured1m
        writes base.npy (float16, (n, 384), unit rows, written in slices) and queries.npy
        (1000 held-out draws, float16), fitted to the real-text set (or the shipped demo set)
"""
from __future__ import annotations

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SLICE = 100_000


class Mixture:
    def __init__(self, mean, axes, weights, centres, spreads):
        self.mean, self.axes, self.weights, self.centres, self.spreads = mean, axes, weights, centres, spreads

    @classmethod
    def fit(cls, x: np.ndarray, components: int = 256, seed: int = 0, iterations: int = 12) -> "Mixture":
        x = np.asarray(x, dtype=np.float64)
        mean = x.mean(0)
        _, _, vt = np.linalg.svd(x - mean, full_matrices=False)
        y = (x - mean) @ vt.T
        rng = np.random.default_rng(seed)
        centres = y[rng.choice(len(y), components, replace=False)]
        for _ in range(iterations):  # plain Lloyd in the principal axes
            d = (y * y).sum(1)[:, None] - 2 * y @ centres.T + (centres * centres).sum(1)[None, :]
            label = d.argmin(1)
            for c in range(components):
                members = y[label == c]
                if len(members):
                    centres[c] = members.mean(0)
        counts = np.bincount(label, minlength=components).astype(np.float64)
        spreads = np.stack([y[label == c].std(0) if counts[c] > 1 else np.full(y.shape[1], 1e-3)
                            for c in range(components)])
        return cls(mean, vt, counts / counts.sum(), centres, spreads)

    def draw(self, n: int, rng: np.random.Generator) -> np.ndarray:
        c = rng.choice(len(self.weights), n, p=self.weights)
        y = self.centres[c] + self.spreads[c] * rng.standard_normal((n, self.centres.shape[1]))
        x = y @ self.axes + self.mean
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        return x.astype(np.float32)


def real_vectors():
    """The real-text set when it exists, else the shipped demo set: (base float32, name)."""
    from text_data import load_demo_text_set, load_text_set

    try:
        base, _, _ = load_text_set()
        return base, "text384"
    except (OSError, FileNotFoundError, ValueError):
        base, _ = load_demo_text_set()[:2]
        return np.asarray(base, np.float32), "demo_text"


def write(out: str, n: int, queries: int = 1000, seed: int = 0, components: int = 256) -> dict:
    os.makedirs(out, exist_ok=True)
    real, source = real_vectors()
    mix = Mixture.fit(real, components, seed)
    rng = np.random.default_rng(seed + 1)
    base = np.lib.format.open_memmap(os.path.join(out, "base.npy.tmp"), mode="w+", dtype=np.float16,
                                     shape=(n, real.shape[1]))
    for lo in range(0, n, SLICE):
        hi = min(n, lo + SLICE)
        base[lo:hi] = mix.draw(hi - lo, rng).astype(np.float16)
    base.flush()
    del base
    os.replace(os.path.join(out, "base.npy.tmp"), os.path.join(out, "base.npy"))
    np.save(os.path.join(out, "queries.npy"), mix.draw(queries, rng).astype(np.float16))
    meta = {"n": n, "queries": queries, "seed": seed, "components": components, "fitted_to": source,
            "fitted_rows": int(len(real))}
    with open(os.path.join(out, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    return meta


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=1_000_000)
    p.add_argument("--out", default=os.path.join(os.path.expanduser("~"), ".cache", "tarnel", "structured"))
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--components", type=int, default=256)
    args = p.parse_args(argv)
    print(write(args.out, args.n, seed=args.seed, components=args.components))
    return 0


if __name__ == "__main__":
    sys.exit(main())
