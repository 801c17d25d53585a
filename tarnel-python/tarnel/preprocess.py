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


@dataclass
class Rotation:
    """x -> (x - mean) @ matrix, in float32."""

    mean: np.ndarray
    matrix: np.ndarray
    seed: int

    @classmethod
    def fit(cls, sample: np.ndarray, seed: int = 0) -> "Rotation":
        sample = np.asarray(sample, dtype=np.float64)
        d = sample.shape[1]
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
