"""The LangChain vector store over tarnel.Index: LangChain's standard suite, retrieval on the shipped
real-text set, metadata filters against a brute-force reference, saves and loads, and saves cut off
at every step (by an exception, and by the death of the process)."""
import asyncio
import json
import operator
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("langchain_core", reason="langchain-core is not installed (pip install 'tarnel[langchain]')")
pytest.importorskip("langchain_tests", reason="langchain-tests is not installed (pip install 'tarnel[test]')")

from langchain_core.embeddings import DeterministicFakeEmbedding, Embeddings  # noqa: E402
from langchain_tests.integration_tests import VectorStoreIntegrationTests  # noqa: E402

from tarnel.evaluation import demo_passages  # noqa: E402
from tarnel.integrations import _collection  # noqa: E402
from tarnel.integrations.langchain import TarnelVectorStore  # noqa: E402

# The standard suite's async tests run on anyio's pytest plugin (anyio comes with langchain-core);
# it leaves the synchronous tests alone.
pytestmark = pytest.mark.anyio

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_import_tarnel_does_not_import_langchain():
    code = ("import sys, tarnel, tarnel.integrations, tarnel.integrations._collection; "
            "print(sorted(m for m in sys.modules if m.startswith('langchain')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


# --- LangChain's standard suite ------------------------------------------------------------------


class TestStandardSuite(VectorStoreIntegrationTests):
    """Every standard test, on a store in memory and on one opened on a new folder (whose changes
    live in the database's open transaction until a save)."""

    @pytest.fixture(params=["memory", "folder"])
    def vectorstore(self, request, tmp_path):
        folder = tmp_path / "store" if request.param == "folder" else None
        store = TarnelVectorStore(self.get_embeddings(), folder=folder)
        try:
            yield store
        finally:
            store.close()


# --- retrieval on real text ----------------------------------------------------------------------


class Lookup(Embeddings):
    """Embeddings computed beforehand, looked up by text: no model at test time."""

    def __init__(self, texts, vectors):
        self.rows = dict(zip(texts, vectors))

    def embed_documents(self, texts):
        return [self.rows[t].tolist() for t in texts]

    def embed_query(self, text):
        return self.rows[text].tolist()


@pytest.fixture(scope="module")
def demo():
    return demo_passages()


@pytest.fixture(scope="module")
def demo_store(demo):
    embeddings = Lookup(demo.texts + demo.questions, np.concatenate([demo.vectors, demo.question_vectors]))
    store = TarnelVectorStore.from_texts(demo.texts, embeddings, [{"source": s} for s in demo.sources],
                                         ids=[f"p{i}" for i in range(len(demo.texts))])
    yield store
    store.close()


def test_each_question_finds_its_passage(demo, demo_store):
    """The known passage of each hand-written question (its nearest by exact float cosine) is among
    the store's four best, searched over every passage and among its own source's alone."""
    known = np.argmax(demo.question_vectors @ demo.vectors.T, axis=1)
    for question, best in zip(demo.questions, known):
        found = demo_store.similarity_search_with_relevance_scores(question, k=4)
        assert f"p{best}" in [doc.id for doc, _ in found], question
        assert all(0 <= r <= 1 for _, r in found) and [r for _, r in found] == sorted((r for _, r in found),
                                                                                       reverse=True)
        source = demo.sources[best]
        among = demo_store.similarity_search(question, k=4, filter={"source": source})
        assert f"p{best}" in [doc.id for doc in among], question
        assert {doc.metadata["source"] for doc in among} == {source}
        assert among[0].page_content == demo.texts[int(among[0].id[1:])]


def test_mmr_picks_from_the_candidates_by_their_stored_vectors(demo, demo_store):
    question = demo.questions[0]
    similar = demo_store.similarity_search(question, k=20)
    diverse = demo_store.max_marginal_relevance_search(question, k=5, fetch_k=20, lambda_mult=0.3)
    assert diverse[0].id == similar[0].id and {d.id for d in diverse} <= {d.id for d in similar}
    assert [d.id for d in diverse] != [d.id for d in similar[:5]]  # relevance traded for diversity
    only = demo_store.max_marginal_relevance_search(question, k=3, filter={"source": "man-pages"})
    assert len(only) == 3 and {d.metadata["source"] for d in only} == {"man-pages"}


# --- filters -------------------------------------------------------------------------------------

N_DOCS = 240
MISSING = object()


def _kind(value):
    if value is None or isinstance(value, (bool, str, int, float)):
        return "null" if value is None else "bool" if isinstance(value, bool) else "str" if isinstance(value, str) \
            else "num"
    return "other"  # lists and objects: no filter value equals them


def _eq(value, wanted):
    return value is not MISSING and _kind(value) == _kind(wanted) and value == wanted


COMPARE = {"$gt": operator.gt, "$gte": operator.ge, "$lt": operator.lt, "$lte": operator.le}


def reference(meta, flt):
    """Whether the filter matches `meta`, by the rules the store documents, in plain Python."""
    for key, cond in flt.items():
        if key == "$and":
            ok = all(reference(meta, f) for f in cond)
        elif key == "$or":
            ok = any(reference(meta, f) for f in cond)
        else:
            value = meta.get(key, MISSING)
            ok = True
            for op, wanted in (cond.items() if isinstance(cond, dict) else [("$eq", cond)]):
                if op in ("$eq", "$ne"):
                    ok &= _eq(value, wanted) == (op == "$eq")
                elif op in ("$in", "$nin"):
                    ok &= any(_eq(value, w) for w in wanted) == (op == "$in")
                else:
                    ok &= value is not MISSING and _kind(value) == _kind(wanted) and COMPARE[op](value, wanted)
        if not ok:
            return False
    return True


@pytest.fixture(scope="module")
def filtered():
    """A store of N_DOCS documents with metadata of every kind, and their metadata by id."""
    rng = np.random.default_rng(7)
    metas = {}
    for i in range(N_DOCS):
        meta = {"n": int(rng.integers(10)), "x": round(float(rng.random()), 2),
                "s": ["apple", "banana", "cherry", "\u00c4pfel"][rng.integers(4)], "flag": bool(rng.integers(2))}
        if i % 7 == 0:
            meta["n"] = float(meta["n"])  # 3.0 equals 3
        if i % 3:
            meta["opt"] = [None, 1, "1", True, 1.5, [1], {"v": 1}][rng.integers(7)]
        if i % 5 == 0:
            meta['we"ird\\key'] = i % 2
        metas[f"d{i}"] = meta
    embeddings = DeterministicFakeEmbedding(size=16)
    store = TarnelVectorStore.from_texts([f"document {i}" for i in range(N_DOCS)], embeddings, list(metas.values()),
                                         ids=list(metas))
    yield store, metas
    store.close()


FILTERS = [
    {}, {"n": 3}, {"n": 3.0}, {"n": {"$eq": 3}}, {"n": {"$ne": 3}}, {"n": {"$lte": 2}}, {"n": 11},
    {"x": {"$gt": 0.5}}, {"x": {"$gte": 0.25, "$lt": 0.75}},
    {"s": "banana"}, {"s": {"$gt": "b"}}, {"s": {"$in": ["apple", "\u00c4pfel"]}}, {"s": {"$nin": ["apple"]}},
    {"flag": True}, {"flag": False, "n": {"$in": [1, 2, 3]}},
    {"opt": None}, {"opt": 1}, {"opt": True}, {"opt": "1"}, {"opt": {"$ne": 1}}, {"opt": {"$gte": 1}},
    {"opt": {"$in": [None, True]}}, {"opt": {"$nin": [1, "1"]}},
    {"n": {"$in": []}}, {"n": {"$nin": []}}, {"$or": []}, {"$and": []},
    {"$or": [{"n": 1}, {"s": "cherry", "flag": True}]},
    {"$and": [{"n": {"$gte": 5}}, {"$or": [{"flag": True}, {"x": {"$lt": 0.1}}]}]},
    {"absent": {"$ne": 0}}, {"absent": {"$nin": [1]}}, {"absent": None},
    {"n') OR 1=1 --": 1}, {"'; DROP TABLE docs; --": {"$ne": 1}}, {'we"ird\\key': 1},
    {'we"ird\\key': {"$nin": [0]}, "n": {"$gt": 4}},
]


@pytest.mark.parametrize("flt", FILTERS, ids=[json.dumps(f, ensure_ascii=True) for f in FILTERS])
def test_filter_finds_exactly_the_matching_documents_in_score_order(filtered, flt):
    store, metas = filtered
    query = store.embeddings.embed_query("a query")
    ranked = [doc.id for doc in store.similarity_search_by_vector(query, k=N_DOCS)]  # every document, best first
    wanted = [key for key in ranked if reference(metas[key], flt)]
    found = store.similarity_search_with_score_by_vector(query, k=N_DOCS, filter=flt)
    assert [doc.id for doc, _ in found] == wanted
    top = store.similarity_search_by_vector(query, k=5, filter=flt)
    assert [doc.id for doc in top] == wanted[:5]  # the exact top 5 among the matching
    assert all(doc.metadata == metas[doc.id] for doc in top)


BAD_FILTERS = [
    ({"n": {"$regex": "a"}}, ValueError), ({"$not": {"n": 1}}, ValueError), ({"n": {"k": 1}}, ValueError),
    ({"n": {}}, ValueError), ({"n": float("nan")}, ValueError), ({"": 1}, TypeError),
    ({"n": 2 ** 64}, ValueError), ({"n": [1, 2]}, TypeError), ({"n": {"$in": 3}}, TypeError),
    ({"n": {"$in": "ab"}}, TypeError), ({"n": {"$gt": None}}, TypeError), ({"n": {"$lt": True}}, TypeError),
    ({"$and": {"n": 1}}, TypeError), ({1: 1}, TypeError), (lambda meta: True, TypeError),
]


@pytest.mark.parametrize("flt, error", BAD_FILTERS, ids=[str(i) for i in range(len(BAD_FILTERS))])
def test_malformed_filters_are_refused_even_on_an_empty_store(filtered, flt, error):
    store, _ = filtered
    with pytest.raises(error):
        store.similarity_search("a query", k=3, filter=flt)
    with TarnelVectorStore(DeterministicFakeEmbedding(size=4)) as empty, pytest.raises(error):
        empty.similarity_search("a query", filter=flt)


# --- changes -------------------------------------------------------------------------------------


def _snapshot(store, keys):
    return {d.id: (d.page_content, d.metadata) for d in store.get_by_ids(keys)}


@pytest.mark.parametrize("texts, metadatas, ids, error", [
    (["x", "y"], [{"ok": 1}, {"bad": {1, 2}}], ["a", "new"], TypeError),  # a set is not JSON
    (["x", "y"], [{"ok": 1}, {"bad": float("nan")}], ["a", "new"], ValueError),
    (["x", "y"], [{"ok": 1}, {2: "int key"}], ["a", "new"], TypeError),
    (["x", "y"], [{}, {}], ["a", 7], TypeError),
], ids=["set", "nan", "int-key", "int-id"])
def test_a_refused_add_changes_nothing(texts, metadatas, ids, error):
    with TarnelVectorStore(DeterministicFakeEmbedding(size=8)) as store:
        store.add_texts(["a text", "b text"], [{"v": 1}, {"v": 2}], ids=["a", "b"])
        before = _snapshot(store, ["a", "b", "new"])
        with pytest.raises(error):
            store.add_texts(texts, metadatas, ids=ids)  # would replace "a"
        assert _snapshot(store, ["a", "b", "new"]) == before and len(store) == len(store.index) == 2
        assert {d.id for d in store.similarity_search("a text", k=5)} == {"a", "b"}


def test_replacing_and_repeating_ids():
    with TarnelVectorStore(DeterministicFakeEmbedding(size=8)) as store:
        store.add_texts(["one", "two", "three"], ids=["a", "b", "c"])
        store.add_texts(["first", "second", "last"], [{"v": 1}, {"v": 2}, {"v": 3}], ids=["a", "x", "a"])
        assert _snapshot(store, ["a", "b", "c", "x"]) == {
            "a": ("last", {"v": 3}), "b": ("two", {}), "c": ("three", {}), "x": ("second", {"v": 2})}
        assert len(store.index) == 4 and store.similarity_search("last", k=1)[0].id == "a"
        store.delete(None)
        assert len(store) == len(store.index) == 0 and store.similarity_search("last") == []


def test_calls_from_many_tasks_at_once():
    """LangChain's async methods run the sync ones on executor threads: they take turns."""
    async def run(store):
        adds = [store.aadd_texts([f"t{i}-{j}" for j in range(5)], ids=[f"{i}-{j}" for j in range(5)])
                for i in range(12)]
        searches = [store.asimilarity_search(f"t{i}-0", k=3) for i in range(12)]
        await asyncio.gather(*adds, *searches)
        await asyncio.gather(*(store.adelete([f"{i}-0"]) for i in range(12)))

    with TarnelVectorStore(DeterministicFakeEmbedding(size=8)) as store:
        asyncio.run(run(store))
        assert len(store) == len(store.index) == 48


# --- saves and loads -----------------------------------------------------------------------------

EMBED = DeterministicFakeEmbedding(size=8)


def _state(store, keys, queries=("alpha 3", "beta 1", "zeta")):
    """What a store holds for `keys`, and what it answers: enough to tell two stores apart."""
    found = [[(d.id, round(s, 6)) for d, s in store.similarity_search_with_score(q, k=50)] for q in queries]
    return _snapshot(store, keys), found, store.similarity_search("alpha 3", k=50, filter={"i": {"$lt": 10}})


KEYS = [f"a{i}" for i in range(20)] + [f"b{i}" for i in range(5)]
A = [("add", [f"alpha {i}" for i in range(20)], [{"i": i} for i in range(20)], [f"a{i}" for i in range(20)])]
B = [("delete", [f"a{i}" for i in range(5)]),
     ("add", ["alpha five again"], [{"i": 5, "v": 2}], ["a5"]),
     ("add", [f"beta {i}" for i in range(5)], [{"i": 100 + i} for i in range(5)], [f"b{i}" for i in range(5)])]


def _apply(store, ops):
    for op, *args in ops:
        if op == "add":
            store.add_texts(args[0], args[1], ids=args[2])
        else:
            store.delete(args[0])


def _expected(ops):
    with TarnelVectorStore(EMBED) as store:
        _apply(store, ops)
        return _state(store, KEYS)


def _opened(folder, **kw):
    with TarnelVectorStore.load_local(folder, EMBED, **kw) as store:
        assert len(store) == (0 if store.index is None else len(store.index))
        return _state(store, KEYS)


def _generations(folder):
    return sorted(int(n.split(".")[1]) for n in os.listdir(folder) if re.fullmatch(r"index\.\d+", n))


def test_a_store_in_memory_saved_and_loaded(tmp_path):
    with TarnelVectorStore(EMBED) as store:
        _apply(store, A + B)
        store.save_local(tmp_path / "saved")
        assert _opened(tmp_path / "saved") == _state(store, KEYS)
        assert _opened(tmp_path / "saved", mmap=True) == _state(store, KEYS)
    with TarnelVectorStore.load_local(tmp_path / "saved", EMBED, mmap=True) as mapped:
        assert mapped.index.is_mapped
        with pytest.raises(ValueError, match="read-only"):
            mapped.add_texts(["more"])
    with pytest.raises(FileNotFoundError):
        TarnelVectorStore.load_local(tmp_path / "nothing", EMBED)


def test_a_folder_keeps_what_each_save_wrote(tmp_path):
    folder = tmp_path / "store"
    with TarnelVectorStore(EMBED, folder=folder) as store:
        assert len(store) == 0 and store.similarity_search("alpha") == []
        store.save()  # an empty store saves and opens too
    assert _opened(folder) == _expected([])
    with TarnelVectorStore(EMBED, folder=folder) as store:
        _apply(store, A)
        store.save()
        _apply(store, B)  # deletes, a replacement and adds
        store.save()
        assert _generations(folder) == [2, 3]  # the committed one and the one before
    assert _opened(folder) == _expected(A + B)
    with TarnelVectorStore.load_local(folder, EMBED) as store:
        store.add_texts(["gamma"], ids=["a0"])
        store.delete(["a6"])  # never saved: dropped at close
    assert _opened(folder) == _expected(A + B)


def test_one_writer_per_folder(tmp_path):
    folder = tmp_path / "store"
    with TarnelVectorStore(EMBED, folder=folder) as first:
        _apply(first, A)
        first.save()
    first, second = TarnelVectorStore.load_local(folder, EMBED), TarnelVectorStore.load_local(folder, EMBED)
    try:
        _apply(first, B)
        first.save()
        with pytest.raises(RuntimeError, match="saved by another store"):
            second.add_texts(["late"], ids=["late"])
        with pytest.raises(RuntimeError, match="saved by another store"):
            second.save()
        assert _state(second, KEYS) == _expected(A)  # it still answers for what it opened
    finally:
        first.close()
        second.close()
    assert _opened(folder) == _expected(A + B)


# --- saves cut off -------------------------------------------------------------------------------

STEPS = ["index", "documents", "commit", "cleanup"]  # the cleanup runs after the commit


def _start(folder, into):
    """A folder holding A, and a store holding A + B that is about to save into it."""
    with TarnelVectorStore(EMBED) as seed:
        _apply(seed, A)
        seed.save_local(folder)
    store = TarnelVectorStore.load_local(folder, EMBED) if into == "own" else TarnelVectorStore(EMBED)
    _apply(store, B if into == "own" else A + B)
    return store


@pytest.mark.parametrize("into", ["own", "other"])
@pytest.mark.parametrize("step", STEPS)
def test_a_save_stopped_by_an_exception(tmp_path, monkeypatch, step, into):
    folder = tmp_path / "store"
    store = _start(folder, into)
    try:
        def stop(at):
            if at == step:
                raise KeyboardInterrupt

        monkeypatch.setattr(_collection, "_save_step", stop)
        with pytest.raises(KeyboardInterrupt):
            store.save() if into == "own" else store.save_local(folder)
        assert _opened(folder) == _expected(A + B if step == "cleanup" else A)
        assert _state(store, KEYS) == _expected(A + B)  # the store is as it was, and saves again
        monkeypatch.undo()
        store.save() if into == "own" else store.save_local(folder)
    finally:
        store.close()
    assert _opened(folder) == _expected(A + B)
    assert len(_generations(folder)) <= 2


CUT = textwrap.dedent("""
    import json, os, sys
    from langchain_core.embeddings import DeterministicFakeEmbedding
    from tarnel.integrations import _collection
    from tarnel.integrations.langchain import TarnelVectorStore

    folder, step, into, ops = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    def stop(at):
        if at == step:
            os._exit(17)  # no cleanup, no rollback: the process is gone
    _collection._save_step = stop
    embed = DeterministicFakeEmbedding(size=8)
    store = TarnelVectorStore.load_local(folder, embed) if into == "own" else TarnelVectorStore(embed)
    for op, *args in ops:
        store.add_texts(args[0], args[1], ids=args[2]) if op == "add" else store.delete(args[0])
    store.save() if into == "own" else store.save_local(folder)
    os._exit(3)
""")


@pytest.mark.parametrize("into", ["own", "other"])
@pytest.mark.parametrize("step", STEPS)
def test_a_save_cut_off_by_the_death_of_the_process(tmp_path, step, into):
    folder = tmp_path / "store"
    _start(folder, into).close()
    ops = B if into == "own" else A + B
    done = subprocess.run([sys.executable, "-c", CUT, str(folder), step, into, json.dumps(ops)],
                          capture_output=True, text=True)
    assert done.returncode == 17, done.stderr
    assert _opened(folder) == _expected(A + B if step == "cleanup" else A)
    with TarnelVectorStore.load_local(folder, EMBED) as store:  # and the folder takes the next save
        _apply(store, [("add", ["omega"], [{}], ["o"])])
        store.save()
    assert len(_generations(folder)) <= 2
    with TarnelVectorStore.load_local(folder, EMBED) as store:
        assert [d.id for d in store.get_by_ids(["o"])] == ["o"] and len(store) == len(store.index)


# --- the documentation ---------------------------------------------------------------------------


def test_the_documented_example_runs(tmp_path):
    with open(os.path.join(ROOT, "docs", "langchain.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), flags=re.S)
    assert blocks
    done = subprocess.run([sys.executable, "-c", "\n".join(blocks)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    assert "Q:" in done.stdout
