"""The LangChain vector store against the tarnel.Index it wraps: what the adapter adds per query.

One store of n documents (384-d unit vectors, Gaussian; a text of 60-200 characters and metadata
{"bucket": i % 100, "n": i} each), searched one query at a time (nq = 1, k = 10), against
``Index.search`` on the same index object in the same process:

- ``Index.search``: the peer;
- ``similarity_search_by_vector``: the adapter, documents built;
- the adapter alone, its index answering each query from a table of ``Index.search``'s answers:
  what the adapter adds, free of the search's noise;
- fetching the k documents from SQLite (texts and metadata by int64 id): part of that, on its own;
- the adapter with a metadata filter matching 1% of the documents ({"bucket": 7}), split into the
  SQL evaluation of the filter and ``Index.search`` with its 1% allow-list;
- the same through the adapter's SQL only when the filter matches 10% and 50%.

    python bench/bench_langchain.py [--n 100000] [--k 10] [--queries 200] [--repeat 5]
"""
import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

from langchain_core.embeddings import Embeddings  # noqa: E402

import tarnel  # noqa: E402
from tarnel.integrations.langchain import TarnelVectorStore  # noqa: E402

WORDS = "index query vector passage ordinal code search filter store commit page row list score".split()


class Rows(Embeddings):
    """Vectors looked up by text: the benchmark times the store, not a model."""

    def __init__(self, texts, vectors):
        self.rows = dict(zip(texts, vectors))

    def embed_documents(self, texts):
        return np.stack([self.rows[t] for t in texts])

    def embed_query(self, text):
        return self.rows[text]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--queries", type=int, default=200, help="distinct queries cycled through")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    x = common.embeddings(args.n + args.queries, args.dim, seed=0)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    base, queries = x[:args.n], x[args.n:]
    texts = [f"{i} " + " ".join(rng.choice(WORDS, size=int(rng.integers(8, 25)))) for i in range(args.n)]
    store = TarnelVectorStore(Rows(texts, base))
    t0 = time.perf_counter()
    store.add_texts(texts, [{"bucket": i % 100, "n": i} for i in range(args.n)])
    add_store = time.perf_counter() - t0
    t0 = time.perf_counter()
    tarnel.Index(args.dim).add(base)
    add_index = time.perf_counter() - t0
    index, docs = store.index, store._store
    print(common.machine_line())
    print(f"n={args.n}, dim={args.dim}, k={args.k}, nq=1, {index!r}")
    print(f"add: {add_store:.2f} s through the store (SQLite rows included), {add_index:.2f} s Index.add alone\n")

    def cycling(fn):
        state = {"i": 0}

        def call():
            state["i"] = (state["i"] + 1) % len(queries)
            return fn(queries[state["i"]])
        return call

    def ms(fn):
        return 1000 * common.timeit(cycling(fn), repeat=args.repeat, min_time=0.2)

    k = args.k
    one = {"bucket": 7}
    ids_of = {q.tobytes(): index.search(q, k)[1][0] for q in queries}
    allowed = docs._docs.matching(one)
    class Answered:
        """The index with each query's answer looked up: what the adapter costs by itself."""
        dim = index.dim

        def __init__(self):
            self.answers = {q.tobytes(): index.search(q, k) for q in queries}

        def __len__(self):
            return len(index)

        def search(self, q, k, filter=None, **options):
            return self.answers[np.asarray(q, dtype=np.float32).reshape(-1).tobytes()]

    answered = Answered()

    def adapter_alone(q):
        docs.index = answered
        try:
            return store.similarity_search_by_vector(q, k)
        finally:
            docs.index = index

    rows = [
        ("Index.search", ms(lambda q: index.search(q, k))),
        ("adapter alone (Index.search answered)", ms(adapter_alone)),
        ("fetch k documents (SQLite)", ms(lambda q: docs.documents(ids_of[q.tobytes()]))),
        ("similarity_search_by_vector", ms(lambda q: store.similarity_search_by_vector(q, k))),
        ("filter 1%: SQL evaluation", ms(lambda q: docs._docs.matching(one))),
        ("filter 1%: Index.search with allow-list", ms(lambda q: index.search(q, k, filter=allowed))),
        ("similarity_search_by_vector, filter 1%", ms(lambda q: store.similarity_search_by_vector(q, k, filter=one))),
        ("filter 10%: SQL evaluation", ms(lambda q: docs._docs.matching({"bucket": {"$lt": 10}}))),
        ("filter 50%: SQL evaluation", ms(lambda q: docs._docs.matching({"n": {"$lt": args.n // 2}}))),
    ]
    peer = rows[0][1]
    common.print_table(["per query", "ms", "x Index.search"], [(name, t, t / peer) for name, t in rows])
    by = dict(rows)
    overhead = by["adapter alone (Index.search answered)"] - by["fetch k documents (SQLite)"]
    print(f"\nadapter overhead beyond Index.search and the fetch: {overhead:.3f} ms per query; "
          f"filtered (1%) / unfiltered adapter: "
          f"{by['similarity_search_by_vector, filter 1%'] / by['similarity_search_by_vector']:.2f}x")
    store.close()


if __name__ == "__main__":
    main()
