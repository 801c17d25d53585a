"""``tarnel demo``: the default Index on a small real-text set shipped with the package.

The set (tarnel/data/demo_text.npz, made by scripts/make_text_embeddings.py) holds about 12,000
passages of English prose from Debian documentation and text packages and 20 questions written by
hand, all embedded with all-MiniLM-L6-v2 (384-d, unit length). The demo builds the default
``tarnel.Index``, measures recall@10 against exact float search with held-out passages as queries,
times it next to RankQuant 4-bit alone and (when installed) faiss's 4-bit scalar quantiser, and
prints the passages it finds for a few of the questions.
"""
from __future__ import annotations

import time

import _tarnel

from .evaluation import DEMO_DATA as DATA
from .evaluation import demo_passages, exact_search, faiss_peer, import_faiss, queries_per_second, recall_at_k
from .index import Index


def load(path: str = DATA):
    """``(passage vectors, question vectors, passages, questions, meta)``."""
    demo = demo_passages(path)
    return demo.vectors, demo.question_vectors, demo.texts, demo.questions, demo.meta


def run(n_held_out: int = 500, shown: int = 4) -> int:
    base, questions, texts, question_texts, meta = load()
    # Held-out passages as queries: the last n_held_out rows are not indexed.
    docs, held = base[:-n_held_out], base[-n_held_out:]
    print(f"demo set: {len(base)} passages ({meta.get('model', 'sentence embeddings')}, d={base.shape[1]}); "
          f"{len(docs)} indexed, {len(held)} held out as queries")
    truth = exact_search(docs, held, 10)[1]

    def measured(name, per_vec, search):
        return name, per_vec, recall_at_k(search(held)[1], truth), queries_per_second(search, held)

    index = Index(docs.shape[1])
    t0 = time.perf_counter()
    index.add(docs)
    print(f"{index!r} built in {time.perf_counter() - t0:.2f} s\n")
    rows = [measured("tarnel.Index (default)", index.bytes_per_vec, lambda q: index.search(q, 10))]
    rq = _tarnel.RankQuant(docs.shape[1], 4)
    rq.add(docs)
    rows.append(measured("RankQuant 4-bit alone", rq.bytes_per_vec, lambda q: rq.search_asymmetric(q, 10)))
    if import_faiss() is None:
        rows.append(("faiss 4-bit scalar quantiser", "-", "not installed", "-"))
    else:
        sq = faiss_peer("sq4", docs)
        rows.append(measured("faiss 4-bit scalar quantiser", sq.sa_code_size(), lambda q: sq.search(q, 10)))
    print(f"{'index':32} {'bytes/vector':>12} {'recall@10':>10} {'queries/s':>10}")
    for name, per_vec, rec, qps in rows:
        rec_s = f"{rec:.3f}" if isinstance(rec, float) else rec
        qps_s = f"{qps:.0f}" if isinstance(qps, float) else qps
        print(f"{name:32} {per_vec!s:>12} {rec_s:>10} {qps_s:>10}")

    print()
    _, ids = index.search(questions[:shown], 3)
    for text, row in zip(question_texts[:shown], ids):
        print(f"Q: {text}")
        for rank, i in enumerate(row, 1):
            passage = texts[int(i)]
            print(f"  {rank}. {passage[:160]}{'...' if len(passage) > 160 else ''}")
        print()
    return 0
