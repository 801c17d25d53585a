"""A fitted preprocessing step for ordinal codes: centring plus a seeded random rotation.

Ordinal codes keep the order of a vector's coordinates. Where coordinates are skewed, non-negative
or tied (image descriptors, bag-of-words style features), that order says little; subtracting the
corpus mean and rotating by a random orthogonal matrix spreads every direction over all
coordinates and makes them close to normal within each vector. On sentence embeddings, whose
coordinates already are, the rotation costs a little recall instead, so ``choose`` measures it.
Inner products are kept: a rotation is orthogonal, and centring shifts every document's score for
a query by the same amount.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional

import numpy as np

from .evaluation import exact_search, recall_at_k

# Fitting draws a dim x dim Gaussian matrix and orthogonalises it in float64 (QR): 128 MiB and a
# second or so at 4,096, but 512 MiB and over a minute at 8,192, 32 GiB at 65,535. Past this the
# rotation is refused rather than left to run for minutes.
MAX_ROTATION_DIM = 4096
MAX_SEED = 2**64 - 1  # seeds the random rotation (any non-negative integer NumPy takes; a manifest keeps it)


def check_rotation_dim(dim: int) -> None:
    if dim > MAX_ROTATION_DIM:
        raise ValueError(f"the rotation (preprocess 'rotate' or 'auto') is limited to dim <= {MAX_ROTATION_DIM}, "
                         f"got {dim}: fitting it orthogonalises a dim x dim float64 matrix, "
                         f"{dim * dim * 8 / 2**30:.1f} GiB and minutes of work at this dim")


def check_sample(sample) -> np.ndarray:
    """`sample` as float32 rows, refused unless it holds at least one vector, all finite."""
    x = np.asarray(sample)
    if x.ndim != 2 or len(x) == 0:
        raise ValueError(f"fitting the preprocessing needs a non-empty 2-D sample of vectors, got shape {x.shape}")
    with np.errstate(over="ignore"):
        x = np.asarray(x, dtype=np.float32)
    if not np.isfinite(x).all():
        raise ValueError("fitting the preprocessing needs finite vectors: the sample contains NaN or infinity "
                         "(as float32)")
    return x


@dataclass
class Rotation:
    """x -> (x - mean) @ matrix, in float32."""

    mean: np.ndarray
    matrix: np.ndarray
    seed: int

    @classmethod
    def fit(cls, sample: np.ndarray, seed: int = 0) -> "Rotation":
        sample = check_sample(sample).astype(np.float64)
        d = sample.shape[1]
        check_rotation_dim(d)
        g = np.random.default_rng(seed).standard_normal((d, d))
        q, r = np.linalg.qr(g)
        q *= np.sign(np.diag(r))  # a uniformly random rotation, not one biased by QR's sign choice
        return cls(sample.mean(axis=0).astype(np.float32), q.astype(np.float32), seed)

    def __call__(self, x: np.ndarray) -> np.ndarray:
        x = np.asarray(x, dtype=np.float32)
        return np.ascontiguousarray((x - self.mean) @ self.matrix, dtype=np.float32)


@dataclass
class FitReport:
    """What ``choose`` measured: recall@10 of held-out self-queries per option, and the pick."""

    recall: dict = field(default_factory=dict)
    chosen: Optional[str] = None
    n_base: int = 0
    n_queries: int = 0


def choose(make_index, sample: np.ndarray, seed: int = 0, n_queries: int = 200, margin: float = 0.005):
    """(Rotation or None, FitReport): the rotation when it lifts recall@10 of held-out self-queries
    (against exact inner-product search on the sample) by more than `margin`, else none.

    `make_index(rotation)` builds an empty index that applies `rotation` (or nothing)."""
    x = np.asarray(sample, dtype=np.float32)
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(x))
    nq = max(1, min(n_queries, len(x) // 10))
    queries, base = x[order[:nq]], x[order[nq:]]
    if len(base) < 10:
        raise ValueError(f"fit needs at least {nq + 10} sample vectors, got {len(x)}")
    truth = exact_search(base, queries, 10)[1]

    def recall(rotation):
        index = make_index(rotation)
        index.add(base)
        return recall_at_k(index.search(queries, 10)[1], truth)

    rotation = Rotation.fit(base, seed)
    report = FitReport(n_base=len(base), n_queries=nq)
    report.recall["none"] = recall(None)
    report.recall["rotate"] = recall(rotation)
    report.chosen = "rotate" if report.recall["rotate"] > report.recall["none"] + margin else "none"
    return (rotation if report.chosen == "rotate" else None), report
