"""tarnel.Index as a store: the caller's ids, removes that keep every other id, compaction,
filtered search and memory-mapped opening, checked against a model that rebuilds an index of the
allowed live vectors from scratch."""
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarnel
from tarnel._stages import Stage

from conftest import raises, run_in_child

DIM = 64
# The index's recipes; lists with every one probed answer like the exhaustive scan, and the model
# rebuilds the same recipe without the lists.
RECIPES = [{}, {"shortlist": "sign"}, {"partitions": 4, "nprobe": 4, "refine": "int8"}]
RECIPE_IDS = ["exhaustive", "sign", "lists+int8"]


def make_index(recipe, m=20, seed=0):
    index = tarnel.Index(DIM, m=m, **recipe)
    if "partitions" in recipe:  # lists trained before the first add, which may be tiny
        index.fit(np.random.default_rng(seed).standard_normal((300, DIM)).astype(np.float32))
    return index


class Model:
    """What the index should hold: (id, vector) in the order they were added, minus the removed."""

    def __init__(self):
        self.ids, self.rows = [], []

    def add(self, ids, x):
        self.ids += [int(i) for i in ids]
        self.rows += list(x)

    def remove(self, ids) -> int:
        gone = set(int(i) for i in ids) & set(self.ids)
        keep = [j for j, i in enumerate(self.ids) if i not in gone]
        self.ids, self.rows = [self.ids[j] for j in keep], [self.rows[j] for j in keep]
        return len(gone)

    def search(self, q, k, recipe, allowed=None):
        """The answer of an index built afresh from the allowed vectors, in their order."""
        keep = [j for j, i in enumerate(self.ids) if allowed is None or i in allowed]
        fresh = tarnel.Index(DIM, m=20, **{key: v for key, v in recipe.items() if key not in ("partitions", "nprobe")})
        if keep:
            fresh.add(np.array([self.rows[j] for j in keep]))
        scores, pos = fresh.search(q, k)
        ids = np.array([self.ids[j] for j in keep] + [-1], dtype=np.int64)
        return scores, ids[pos]


def same(got, want):
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[0], want[0])


def check(index, model, q, recipe, filters):
    """Every search, unfiltered and under each filter, equals the model's answer."""
    assert len(index) == len(model.ids) and sorted(index.get_ids()) == sorted(model.ids)
    same(index.search(q, 7), model.search(q, 7, recipe))
    for f in filters:
        same(index.search(q, 7, filter=f), model.search(q, 7, recipe, set(int(i) for i in f)))
    # One allow-list per query: each query's row is that query's own filtered search.
    lists = [filters[i % len(filters)] for i in range(len(q))]
    scores, ids = index.search(q, 7, filter=lists)
    for i, f in enumerate(lists):
        s1, i1 = model.search(q[i:i + 1], 7, recipe, set(int(v) for v in f))
        w = i1.shape[1]
        np.testing.assert_array_equal(ids[i, :w], i1[0])
        np.testing.assert_array_equal(scores[i, :w], s1[0])
        assert (ids[i, w:] == -1).all() and np.isneginf(scores[i, w:]).all()


OPS = st.lists(st.one_of(
    st.tuples(st.just("add"), st.integers(1, 60), st.booleans()),
    st.tuples(st.just("remove"), st.integers(0, 30), st.booleans()),
    st.tuples(st.just("compact"), st.just(0), st.just(False)),
    st.tuples(st.just("reopen"), st.just(0), st.booleans()),
), min_size=3, max_size=10)


@pytest.mark.parametrize("recipe", RECIPES, ids=RECIPE_IDS)
@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(ops=OPS, seed=st.integers(0, 2**32 - 1))
def test_random_operations_match_a_fresh_index_of_the_allowed_rows(tmp_path, recipe, ops, seed):
    rng = np.random.default_rng(seed)
    index, model = make_index(recipe, seed=seed), Model()
    index.compact_fraction = 0.5
    q = rng.standard_normal((3, DIM)).astype(np.float32)
    for op, count, flag in ops:
        if op == "add":
            # Vectors of a few shapes, so scores tie across rows.
            x = rng.standard_normal((count, DIM)).astype(np.float32)
            x[::4] = x[0]
            if flag:  # ids of our own, some negative, never ones held before
                ids = rng.choice(np.arange(-10**6, 10**6), count, replace=False) * 7919 + 1
                ids = ids[~np.isin(ids, model.ids)]
                x = x[:len(ids)]
                index.add(x, ids=ids)
            else:
                before = int(index._ids.native.next_id)
                index.add(x)
                ids = np.arange(before, before + count)
                assert not set(ids.tolist()) & set(model.ids)
            model.add(ids, x)
        elif op == "remove" and model.ids:
            gone = rng.choice(model.ids, min(count, len(model.ids)), replace=True)
            gone = np.concatenate([gone, [123456789123]]) if flag else gone  # an unknown id is skipped
            assert index.remove(gone) == model.remove(gone)
        elif op == "compact":
            index.compact()
            assert index.n_removed == 0
        elif op == "reopen":
            d = tmp_path / f"i{rng.integers(1 << 30)}"
            index.save(d)
            mapped = tarnel.Index.load(d, mmap=True)
            same(mapped.search(q, 7), index.search(q, 7))
            index = tarnel.Index.load(d) if flag else pickle.loads(pickle.dumps(index))
            index.compact_fraction = 0.5
        held = model.ids
        filters = [[], held[::3] + [987654321987], held[:1]]
        check(index, model, q, recipe, filters)
        assert index.n_removed <= 0.5 * (len(index) + index.n_removed)


@pytest.mark.parametrize("recipe", RECIPES + [{"partitions": 16, "nprobe": 1}], ids=RECIPE_IDS + ["one list"])
def test_a_selective_filter_returns_k_rows_whenever_k_are_allowed(rng, recipe):
    """A filter allowing few rows far from the queries: over-fetching and dropping would return
    none; the index returns exactly the allowed rows' best (a partitioned index probes on past
    its nprobe lists until it has scored k allowed rows)."""
    x = rng.standard_normal((3000, DIM)).astype(np.float32)
    index = make_index(recipe, m=50)
    index.add(x, ids=np.arange(3000) * 10)
    q = x[:5]  # each query's nearest rows are its own neighbourhood, not the allowed ones
    allowed = np.arange(2000, 2300) * 10
    index.remove(allowed[:100])
    scores, ids = index.search(q, 10, filter=allowed)
    assert ids.shape == (5, 10) and np.isin(ids, allowed[100:]).all()
    assert index.search(q, 10, filter=[])[1].shape == (5, 0)
    # Equal lists as a 2-D array are one list per query.
    rows = np.stack([allowed[100:110], allowed[110:120], allowed[:10], allowed[120:130], allowed[130:140]])
    _, per = index.search(q, 10, filter=rows)
    assert (np.sort(per[[0, 1, 3, 4]], axis=1) == np.sort(rows[[0, 1, 3, 4]], axis=1)).all()
    assert (per[2] == -1).all()
    assert index.search(q, 10, filter=allowed[:100])[1].shape == (5, 0)  # all removed


@pytest.mark.parametrize("bad, error, message", [
    ([5, 6, 5], ValueError, "id 5 is given twice"),
    ([1, 2, 3], ValueError, "id 2 is already in the index"),
    ([-1, 8, 9], ValueError, "id -1 is reserved: it marks a missing result"),
    ([7, 8], ValueError, "ids has 2 entries for 3 vectors"),
    ([1.5, 2.0, 3.0], TypeError, "ids must hold integers, got float64"),
])
def test_refused_ids_add_nothing(rng, bad, error, message):
    index = tarnel.Index(DIM)
    x = rng.standard_normal((3, DIM)).astype(np.float32)
    index.add(x, ids=[0, 2, 4])
    before = index.get_ids(), index.search(x, 3), index._ids.native.next_id
    with raises(error, message):
        index.add(x, ids=np.array(bad))
    after = index.get_ids(), index.search(x, 3), index._ids.native.next_id
    np.testing.assert_array_equal(before[0], after[0])
    same(before[1], after[1])
    assert before[2] == after[2] == 5
    assert [len(s) for s in index._stages] == [3]


def test_removed_ids_can_come_back_and_default_ids_never_repeat(rng):
    index = tarnel.Index(DIM)
    x = rng.standard_normal((10, DIM)).astype(np.float32)
    index.add(x)  # ids 0 .. 9
    assert index.remove([9, 9, 3, 42]) == 2
    assert not index.contains([9, 3]).any() and index.contains([[0, 1], [2, 4]]).all()
    assert index.contains({0, 3}).tolist() in ([True, False], [False, True])
    index.compact()
    index.add(x[:1])  # after the largest id held, 9, though it was removed
    assert index.get_ids()[-1] == 10
    index.add(x[9:10], ids=[9])  # a removed id may be added again
    assert index.search(x[9], 1)[1][0, 0] == 9
    # Ids in a buffer at an odd offset (as a pickle or a file can hand them over) work as any.
    odd = np.frombuffer(b"\0" + np.array([0, 1, 2, 10], np.int64).tobytes(), np.int64, offset=1)
    assert not odd.flags.aligned
    assert index.contains(odd).all() and set(index.search(x[:2], 4, filter=odd)[1].ravel()) <= {0, 1, 2, 10}
    assert index.remove(odd) == 4


def test_writes_to_a_mapped_index_are_refused(tmp_path, rng):
    x = rng.standard_normal((100, DIM)).astype(np.float32)
    index = tarnel.Index(DIM)
    index.add(x)
    index.remove([5])
    index.save(tmp_path / "i")
    mapped = tarnel.Index.load(tmp_path / "i", mmap=True)
    assert mapped.is_mapped and not index.is_mapped and mapped.n_removed == 1
    message = ("this Index is memory-mapped and read-only; Index.load(directory) without mmap=True gives a "
               "writable copy")
    for write in (lambda: mapped.add(x[:1]), lambda: mapped.remove([1]), mapped.compact):
        with raises(ValueError, message):
            write()
    assert len(mapped) == 99 and not mapped.contains([5])[0]
    same(mapped.search(x[:4], 5, filter=range(50)), index.search(x[:4], 5, filter=range(50)))
    copy = pickle.loads(pickle.dumps(mapped))  # a pickle carries the rows: a writable copy
    copy.add(x[:1])
    assert len(copy) == 100


def test_an_interrupted_compaction_leaves_the_index_as_it_was(rng, monkeypatch):
    index = tarnel.Index(DIM, shortlist="sign")
    x = rng.standard_normal((200, DIM)).astype(np.float32)
    index.add(x)
    index.compact_fraction = 1.0  # no compaction by itself
    index.remove(np.arange(0, 200, 3))
    before = index._stages, index._ids, index.search(x[:5], 5)
    real = Stage.take_rows

    def take_rows(self, rows):
        if self.role == "first":
            raise KeyboardInterrupt
        return real(self, rows)

    monkeypatch.setattr(Stage, "take_rows", take_rows)
    with pytest.raises(KeyboardInterrupt):
        index.compact()
    assert index._stages is before[0] and index._ids is before[1] and index.n_removed == 67
    same(index.search(x[:5], 5), before[2])
    monkeypatch.undo()
    index.compact()
    assert index.n_removed == 0 and [len(s) for s in index._stages] == [133, 133]
    same(index.search(x[:5], 5), before[2])


def test_a_child_forked_during_a_compaction_sees_the_index_before_it(rng, monkeypatch):
    index = tarnel.Index(DIM)
    x = rng.standard_normal((100, DIM)).astype(np.float32)
    index.add(x)
    index.remove([1, 2])
    real, codes = Stage.take_rows, []

    def take_rows(self, rows):
        codes.append(run_in_child(lambda: None if (index.n_removed == 2 and len(index._stages[0]) == 100
                                                   and len(index) == 98) else 1 / 0))
        return real(self, rows)

    monkeypatch.setattr(Stage, "take_rows", take_rows)
    index.compact()
    assert codes == [0] and index.n_removed == 0


def test_ids_survive_save_load_and_old_directories_get_row_ids(tmp_path, rng):
    x = rng.standard_normal((50, DIM)).astype(np.float32)
    index = tarnel.Index(DIM)
    index.add(x, ids=np.arange(50) * 3 + 1000)
    index.remove([1000, 1003])
    index.save(tmp_path / "i")
    for back in (tarnel.Index.load(tmp_path / "i"), tarnel.Index.load(tmp_path / "i", mmap=True)):
        np.testing.assert_array_equal(back.get_ids(), index.get_ids())
        same(back.search(x, 4), index.search(x, 4))
    # A directory saved before ids: no ids file, ids are the rows.
    old = tarnel.Index(DIM)
    old.add(x)
    old.save(tmp_path / "old")
    manifest = (tmp_path / "old" / "manifest.json").read_text()
    import json

    m = json.loads(manifest)
    os.remove(tmp_path / "old" / m["files"].pop("ids"))
    del m["n_live"]
    (tmp_path / "old" / "manifest.json").write_text(json.dumps(m))
    back = tarnel.Index.load(tmp_path / "old")
    np.testing.assert_array_equal(back.get_ids(), np.arange(50))
    back.add(x[:2])
    assert back.get_ids()[-1] == 51


SHARED = r"""
import os, sys, numpy as np, tarnel
index = tarnel.Index.load(sys.argv[1], mmap=True)
q = np.load(os.path.join(sys.argv[1], "..", "q.npy"))
np.save(sys.argv[2], index.search(q, 10)[1])
print("ready", flush=True)
sys.stdin.readline()
"""


def _mapping(pid: int, name: str) -> tuple:
    """(Rss, Pss) in kB of the mapping of the file called `name` in process `pid`."""
    rss = pss = 0
    inside = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                inside = len(fields) >= 6 and os.path.basename(fields[5]) == name
            elif inside and fields[0] == "Rss:":
                rss += int(fields[1])
            elif inside and fields[0] == "Pss:":
                pss += int(fields[1])
    return rss, pss


def test_two_processes_share_one_mapped_index(tmp_path, rng):
    x = rng.standard_normal((40_000, 384)).astype(np.float32)
    index = tarnel.Index(384)
    index.add(x)
    index.save(tmp_path / "i")
    np.save(tmp_path / "q.npy", x[:3])
    codes = [n for n in os.listdir(tmp_path / "i") if n.startswith("codes")][0]
    size_kb = os.path.getsize(tmp_path / "i" / codes) // 1024
    procs = [subprocess.Popen([sys.executable, "-c", SHARED, str(tmp_path / "i"), str(tmp_path / f"r{i}.npy")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for i in range(2)]
    try:
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        maps = [_mapping(p.pid, codes) for p in procs]
    finally:
        for p in procs:
            p.communicate("\n", timeout=60)
    want = index.search(x[:3], 10)[1]
    for i in range(2):
        np.testing.assert_array_equal(np.load(tmp_path / f"r{i}.npy"), want)
    # Each process has every page of the codes resident (the search read them all), and the pages
    # are one copy between them: their proportional shares add up to the file once.
    assert all(rss >= 0.95 * size_kb for rss, _ in maps), (maps, size_kb)
    assert sum(pss for _, pss in maps) <= 1.1 * size_kb, (maps, size_kb)
