"""``tarnel demo --synthetic``: the building blocks on random vectors.

The rank transform and its bucket codes for one vector, then an asymmetric Rank search for noisy
copies of known documents, and two-stage searches (a 1-bit RankQuant or a top-n Bitmap shortlist,
reranked by 4-bit RankQuant codes), with their sizes and times.
"""
from __future__ import annotations

import time

import numpy as np

import _tarnel


def run(d: int = 384, n: int = 100_000, seed: int = 0, m: int = 100) -> int:
    """Prints the walk-through for `n` random vectors of dimension `d`, with shortlists of `m`."""
    if n < 5:
        raise ValueError(f"the synthetic demo searches for 5 of its vectors: --n must be at least 5, got {n}")
    rng = np.random.default_rng(seed)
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
    _, shortlist = coarse.search(q, m)
    reranked = [fine.search_asymmetric_subset(qi, cand, 3) for qi, cand in zip(q, shortlist)]
    t1 = time.perf_counter()
    print(f"  shortlist {m} by 1-bit symmetric search, rerank by 4-bit asymmetric: {t1 - t0:.4f} s")
    for i, (s_i, g_i) in enumerate(reranked):
        mark = "found" if truth[i] in g_i else "missed"
        print(f"  query {i}: source {truth[i]} {mark}; top ids {g_i.tolist()} scores {[round(float(v), 4) for v in s_i]}")

    # The same rerank behind a top-n bitmap shortlist: each vector keeps only which of its
    # coordinates are among its n_top largest, and candidates are ranked by overlap.
    bitmap = _tarnel.Bitmap(d, max(1, d // 8))
    t0 = time.perf_counter()
    bitmap.add(x)
    t1 = time.perf_counter()
    shortlist = bitmap.top_m_candidates_batched(q, m)
    reranked = [fine.search_asymmetric_subset(qi, cand, 3) for qi, cand in zip(q, shortlist)]
    t2 = time.perf_counter()
    hits = sum(int(t in g) for t, (_, g) in zip(truth, reranked))
    print(f"\n{bitmap!r} ({bitmap.byte_size / 2**20:.1f} MiB) built in {t1 - t0:.3f} s")
    print(f"  shortlist {m} by bitmap overlap, rerank by 4-bit asymmetric: {t2 - t1:.4f} s, "
          f"source in the top 3 for {hits}/5 queries")
    return 0
