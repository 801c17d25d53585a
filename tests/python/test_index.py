"""tarnel.Index: equal to the hand-wired two stages, file and pickle round trips (earlier pickles
included), a save cut off half-way, a failed add undone on every stage (and the fit it made), an add
as one transaction (against repeated Ctrl-C, other threads' searches, adds and saves, and forks),
adds from files, the public stage methods the sharded search uses, constructor arguments checked,
adds too large for the index refused before any of the input is read."""
import json
import os
import pickle
import re
import threading
import time

import numpy as np
import pytest

import tarnel
from tarnel import _feed
from tarnel import index as index_module
from tarnel._pickle import index_bytes
from tarnel._stages import NormalCodes, Stage
from tarnel.preprocess import Rotation
from conftest import Stop, run_in_child

DIM = 128


@pytest.fixture
def data(rng):
    x = rng.standard_normal((2000, DIM)).astype(np.float32)
    q = x[:7] + 0.3 * rng.standard_normal((7, DIM)).astype(np.float32)
    return x, q


def _same(a, b):
    for u, v in zip(a, b):
        np.testing.assert_array_equal(u, v)


@pytest.mark.parametrize("m", [None, 5, 50])
def test_search_equals_the_hand_wired_stages(data, m):
    x, q = data
    idx = tarnel.Index(DIM, bits=4, shortlist="sign", m=40)
    idx.add(x)
    sb, codes = tarnel.SignBitmap(DIM), tarnel.NormalRankQuant(DIM, 4)
    sb.add(x)
    codes.add(x)
    m_eff = max(40 if m is None else m, 10)
    short = sb.top_m_candidates_batched(q, m_eff)
    want = [np.stack(r) for r in zip(*(codes.search_asymmetric_subset(q[i], short[i], 10) for i in range(7)))]
    _same(idx.search(q, 10, m=m), want)
    flat = tarnel.Index(DIM, bits=4, shortlist=None)
    flat.add(x)
    _same(flat.search(q, 10), codes.search_asymmetric(q, 10))


@pytest.mark.parametrize("shortlist", [None, "sign"])
def test_save_load_and_pickle_round_trips(data, tmp_path, shortlist):
    x, q = data
    idx = tarnel.Index(DIM, shortlist=shortlist, m=100)
    idx.add(x)
    idx.save(tmp_path / "i")
    for clone in (tarnel.Index.load(tmp_path / "i"), pickle.loads(pickle.dumps(idx))):
        assert repr(clone) == repr(idx) and clone.byte_size == idx.byte_size
        _same(clone.search(q, 10), idx.search(q, 10))
    manifest = json.loads((tmp_path / "i" / "manifest.json").read_text())
    assert (manifest["format"], manifest["version"], manifest["n"]) == ("tarnel.Index", 1, 2000)


def test_a_save_cut_off_leaves_the_previous_one_loadable(data, tmp_path, monkeypatch):
    x, q = data
    d = tmp_path / "i"
    idx = tarnel.Index(DIM)
    idx.add(x[:1000])
    idx.save(d)
    first = (d / "manifest.json").read_text()
    before = idx.search(q, 10)
    idx.add(x[1000:])

    def crash(path, data, *args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(index_module, "_write_atomic", crash)
    with pytest.raises(OSError, match="disk full"):
        idx.save(d)
    old = tarnel.Index.load(d)
    assert len(old) == 1000
    _same(old.search(q, 10), before)
    monkeypatch.undo()
    idx.save(d)  # the failed save left nothing behind; this one keeps the save it replaced
    assert len(tarnel.Index.load(d)) == 2000
    manifest = json.loads((d / "manifest.json").read_text())
    kept = manifest["previous"]["files"]
    assert sorted(kept) == sorted(json.loads(first)["files"].values())
    assert sorted(os.listdir(d)) == sorted([*manifest["files"].values(), *kept, "manifest.json", ".tarnel.lock"])


def test_pickles_of_the_earlier_layout_still_load(data):
    """Before the stages had classes, an Index pickled as _restore(codes file bytes, sign bitmap
    file bytes, the other attributes)."""
    x, q = data
    rotation = Rotation.fit(x, 1)
    codes, sb = tarnel.NormalRankQuant(DIM, 4), tarnel.SignBitmap(DIM)
    codes.add(rotation(x))
    sb.add(rotation(x))
    state = {"shortlist": "sign", "m": 40, "preprocess": "rotate", "seed": 1, "_rotation": rotation,
             "_fitted": True, "fit_report": None}

    class Earlier:
        def __reduce__(self):
            return index_module._restore, (index_bytes(codes), index_bytes(sb), state)

    old = pickle.loads(pickle.dumps(Earlier()))
    new = tarnel.Index(DIM, bits=4, shortlist="sign", m=40, preprocess="rotate", seed=1)
    new.add(x)
    assert repr(old) == repr(new) and old.is_fitted
    _same(old.search(q, 10), new.search(q, 10))


@pytest.mark.parametrize("shortlist, failing", [(None, "codes"), ("sign", "codes"), ("sign", "first"),
                                                (None, "overflow"), ("sign", "overflow")])
def test_a_failed_add_leaves_every_stage_as_before(data, monkeypatch, shortlist, failing):
    """An add cut off in its second piece, after the pieces before it reached some stages, or
    refused for a finite float64 that overflows float32 in its last piece: every stage holds the
    rows it held before, and the index goes on as if the add had never been tried."""
    x, q = data
    idx = tarnel.Index(DIM, bits=4, shortlist=shortlist, m=40)
    idx.add(x[:500])
    before = (idx.search(q, 10), idx.byte_size)
    monkeypatch.setattr(_feed, "CALL_BYTES", 4 * DIM * 300)  # pieces of 300 rows
    rest = x[500:]
    if failing == "overflow":
        rest = rest.astype(np.float64)
        rest[-1, 0] = 1e300
        with pytest.raises(ValueError, match="NaN or infinity"):
            idx.add(rest)
    else:
        cls, calls = Stage.registry[failing], []
        add = cls.add

        def cut_off(self, rows):
            calls.append(len(rows))
            if len(calls) == 2:
                raise KeyboardInterrupt
            add(self, rows)

        monkeypatch.setattr(cls, "add", cut_off)
        with pytest.raises(KeyboardInterrupt):
            idx.add(rest)
    monkeypatch.undo()
    assert [len(s) for s in idx._stages] == [500] * len(idx._stages)
    _same((idx.search(q, 10), idx.byte_size), before)
    idx.add(x[500:])
    whole = tarnel.Index(DIM, bits=4, shortlist=shortlist, m=40)
    whole.add(x)
    _same(idx.search(q, 10), whole.search(q, 10))


# --- an add is one transaction ------------------------------------------------------------------

RECIPES = [(None, None), ("sign", None), (None, "rotate"), ("sign", "rotate")]


def _state(idx, q):
    """What an index holds and answers: the rows of each stage, whether it is fitted, its search."""
    n = len(idx)
    return [len(s) for s in idx._stages], idx.is_fitted, idx.search(q, 10) if n else None


def _same_state(a, b):
    assert a[:2] == b[:2]
    if a[2] is not None or b[2] is not None:
        _same(a[2], b[2])


def _built(x, shortlist, preprocess, *parts):
    """A fresh index fed `parts` of x (row slices) one add each."""
    idx = tarnel.Index(DIM, bits=4, shortlist=shortlist, m=40, preprocess=preprocess, seed=1)
    for part in parts:
        idx.add(x[part])
    return idx


@pytest.mark.parametrize("shortlist, preprocess", RECIPES)
@pytest.mark.parametrize("first", [False, True], ids=["later add", "first add"])
def test_ctrl_c_held_down_during_an_add_leaves_the_index_as_before(data, monkeypatch, ctrl_c_storm, shortlist,
                                                                  preprocess, first):
    """Ctrl-C in the second piece of an add, and again at every check for signals while the add
    unwinds: every stage holds what it held, a first add leaves the preprocessing unfitted, and the
    index goes on as if the add had never been tried."""
    x, q = data
    idx = _built(x, shortlist, preprocess, *([] if first else [slice(0, 500)]))
    before = _state(idx, q)
    monkeypatch.setattr(_feed, "CALL_BYTES", 4 * DIM * 300)  # pieces of 300 rows
    add, calls = NormalCodes.add, []

    def second_piece_interrupted(self, rows):
        add(self, rows)
        calls.append(len(rows))
        if len(calls) == 2:
            ctrl_c_storm(tarnel.Index.add.__code__, 1e-6)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:  # the first one lands here
                pass

    monkeypatch.setattr(NormalCodes, "add", second_piece_interrupted)
    with pytest.raises(Stop):
        idx.add(x[500:])
    ctrl_c_storm.stop()
    assert len(calls) == 2 and ctrl_c_storm.state["hits"] >= 1
    monkeypatch.undo()
    _same_state(_state(idx, q), before)
    idx.add(x[500:])
    _same(idx.search(q, 10), _built(x, shortlist, preprocess, *([] if first else [slice(0, 500)]),
                                     slice(500, None)).search(q, 10))


@pytest.fixture
def paused_add(monkeypatch):
    """pause(idx, x): idx.add(x) on another thread, held after its first piece reached the codes
    until resume() (which returns what the add raised, or None); resumed at the end of a test that
    failed before it did."""
    go = threading.Event()

    def pause(idx, x):
        reached, out = threading.Event(), []
        add = NormalCodes.add

        def held(self, rows):
            add(self, rows)
            if threading.current_thread() is adder and not reached.is_set():
                reached.set()
                go.wait()

        def run():
            out.append(_raised(lambda: idx.add(x)))

        monkeypatch.setattr(NormalCodes, "add", held)
        monkeypatch.setattr(_feed, "CALL_BYTES", 4 * DIM * 300)
        adder = threading.Thread(target=run, daemon=True)
        adder.start()
        reached.wait(60)

        def resume():
            go.set()
            adder.join()
            monkeypatch.undo()
            return out[0]

        return resume

    yield pause
    go.set()


@pytest.mark.parametrize("shortlist", [None, "sign"])
def test_other_threads_calls_during_an_add_are_refused_and_change_nothing(data, tmp_path, paused_add, shortlist):
    """While one thread's add is half-way, another's search, len, add and save are refused; the add
    then completes whole, the refused add is not in the index, and the refused save wrote nothing
    over the last one."""
    x, q = data
    idx = _built(x, shortlist, None, slice(0, 500))
    idx.save(tmp_path / "i")
    resume = paused_add(idx, x[500:1500])
    for call in (lambda: idx.search(q, 10), lambda: len(idx), lambda: idx.add(x[1500:]),
                 lambda: idx.save(tmp_path / "i")):
        with pytest.raises(RuntimeError, match="by another thread"):
            call()
    assert resume() is None
    _same(idx.search(q, 10), _built(x, shortlist, None, slice(0, 1500)).search(q, 10))
    assert [len(s) for s in idx._stages] == [1500] * len(idx._stages)
    assert len(tarnel.Index.load(tmp_path / "i")) == 500


@pytest.mark.parametrize("shortlist", [None, "sign"])
def test_a_search_arriving_half_way_through_an_add_is_refused(data, monkeypatch, shortlist):
    """Another thread's long search starts between two pieces of an add: it is refused, and the add
    completes whole (the search let in would hold the stages, so that the add could neither go on
    nor be undone)."""
    x, q = data
    idx = _built(x, shortlist, None, slice(0, 500))
    monkeypatch.setattr(_feed, "CALL_BYTES", 4 * DIM * 300)  # pieces of 300 rows
    long_batch = np.tile(q, (3000, 1))
    add, searched = NormalCodes.add, []

    def search_half_way(self, rows):
        add(self, rows)
        if searched:
            return
        searcher = threading.Thread(target=lambda: searched.append(_raised(lambda: idx.search(long_batch, 10))))
        searcher.start()
        while searcher.is_alive():  # until it is refused, or holds the codes (an add of nothing is refused)
            if isinstance(_raised(lambda: self.native.add(rows[:0])), RuntimeError):
                break
            time.sleep(0.001)

    monkeypatch.setattr(NormalCodes, "add", search_half_way)
    idx.add(x[500:])
    monkeypatch.undo()
    assert isinstance(searched[0], RuntimeError) and "being modified by another thread" in str(searched[0])
    assert [len(s) for s in idx._stages] == [2000] * len(idx._stages)
    _same(idx.search(q, 10), _built(x, shortlist, None, slice(None)).search(q, 10))


def test_an_add_during_a_save_is_refused_and_the_save_loads(data, tmp_path, monkeypatch):
    """A save holds every stage while it writes them: another thread's add between two stage files
    is refused, and the directory loads with the rows the index held when the save began."""
    x, q = data
    idx = _built(x, "sign", None, slice(0, 700))
    save, raced = NormalCodes.save, []

    def save_then_race(self, path):  # the codes' file is written first
        save(self, path)
        adder = threading.Thread(target=lambda: raced.append(_raised(lambda: idx.add(x[700:]))))
        adder.start()
        adder.join()

    monkeypatch.setattr(NormalCodes, "save", save_then_race)
    idx.save(tmp_path / "i")
    monkeypatch.undo()
    assert isinstance(raced[0], RuntimeError) and "by another thread" in str(raced[0])
    loaded = tarnel.Index.load(tmp_path / "i")
    assert len(loaded) == len(idx) == 700
    _same(loaded.search(q, 10), idx.search(q, 10))


@pytest.mark.parametrize("shortlist", [None, "sign"])
def test_a_remove_whose_compaction_finds_the_index_in_use_returns_its_count(data, monkeypatch, shortlist):
    """Another thread's search takes the index between a remove and the compaction the remove sets
    off: the compaction is refused, but the removal stands, so remove returns its count (it raised
    the search's conflict before, as if nothing had been removed); the next remove compacts."""
    x, q = data
    idx = _built(x, shortlist, None, slice(0, 1000))
    long_batch = np.tile(q, (3000, 1))
    compact, searched = tarnel.Index.compact, []

    def searched_first(self):
        searcher = threading.Thread(target=lambda: searched.append(_raised(lambda: idx.search(long_batch, 10))))
        searcher.start()
        while searcher.is_alive():  # until the search holds the index (a remove of nothing is refused)
            if isinstance(_raised(lambda: self._ids.native.remove(np.zeros(0, np.int64))), RuntimeError):
                break
            time.sleep(0.001)
        try:
            compact(self)
        finally:
            searcher.join()

    monkeypatch.setattr(tarnel.Index, "compact", searched_first)
    assert idx.remove(range(400)) == 400
    monkeypatch.undo()
    assert searched == [None] and (len(idx), idx.n_removed) == (600, 400)
    assert not idx.contains(range(400)).any() and not np.isin(idx.search(q, 10)[1], np.arange(400)).any()
    assert idx.remove([400]) == 1 and (len(idx), idx.n_removed) == (599, 0)


@pytest.mark.parametrize("shortlist", [None, "sign"])
def test_an_add_that_lists_the_parts_as_a_compaction_commits_holds_the_new_ones(data, monkeypatch, shortlist):
    """A compaction on another thread commits right after an add listed the parts to hold (a thread
    switch while Index._natives ran): the add holds the parts the index has now, not the ones the
    compaction replaced, so Ctrl-C in its second piece still leaves every stage and the id map as
    before (it left the new stages holding the first piece, which the id map had no ids for)."""
    x, q = data
    idx = _built(x, shortlist, None, slice(0, 1000))
    idx.compact_fraction = 1.0
    assert idx.remove(range(0, 1000, 7)) == 143
    before = (idx.search(q, 10), idx.get_ids())
    natives, compacted = tarnel.Index._natives, []

    def compacted_meanwhile(self):
        parts = natives(self)
        if not compacted:
            compacted.append(threading.Thread(target=self.compact))
            compacted[0].start()
            compacted[0].join()
        return parts

    add, pieces = NormalCodes.add, []

    def cut_off(self, rows):
        pieces.append(len(rows))
        if len(pieces) == 2:
            raise KeyboardInterrupt
        add(self, rows)

    monkeypatch.setattr(tarnel.Index, "_natives", compacted_meanwhile)
    monkeypatch.setattr(NormalCodes, "add", cut_off)
    monkeypatch.setattr(_feed, "CALL_BYTES", 4 * DIM * 300)  # pieces of 300 rows
    with pytest.raises(KeyboardInterrupt):
        idx.add(x[1000:])
    monkeypatch.undo()
    assert idx.n_removed == 0  # the compaction did commit
    assert [len(s) for s in idx._stages] + [len(idx._ids)] == [857] * (len(idx._stages) + 1)
    _same((idx.search(q, 10), idx.get_ids()), before)


def _raised(fn):
    """The exception fn() raised, or None."""
    try:
        fn()
    except BaseException as e:  # noqa: BLE001 - handed to the test
        return e
    return None


@pytest.mark.parametrize("shortlist, preprocess", RECIPES)
@pytest.mark.parametrize("first", [False, True], ids=["later add", "first add"])
def test_a_child_forked_during_an_add_sees_the_index_as_before(data, paused_add, shortlist, preprocess, first):
    """The process forks while another thread's add is half-way: the child finds every stage, and
    the preprocessing, as they were before the add, and builds on them like a fresh index; the
    parent's add completes."""
    x, q = data
    parts = [] if first else [slice(0, 500)]
    idx = _built(x, shortlist, preprocess, *parts)
    before = _state(idx, q)
    resume = paused_add(idx, x[500:1500])

    def child():
        _same_state(_state(idx, q), before)
        idx.add(x[1500:])
        _same(idx.search(q, 10), _built(x, shortlist, preprocess, *parts, slice(1500, None)).search(q, 10))

    status = run_in_child(child)
    assert resume() is None
    assert status == 0
    _same(idx.search(q, 10), _built(x, shortlist, preprocess, *parts, slice(500, 1500)).search(q, 10))


def test_public_stage_methods_compose_to_search(data):
    """What the sharded search does with them: prepared queries, the first stage's counts and
    ids, candidate lists of different lengths reranked."""
    x, q = data
    idx = tarnel.Index(DIM, bits=4, shortlist="sign", m=40, preprocess="rotate", seed=2)
    idx.add(x)
    p = idx.prepare_queries(q)
    assert p.dtype == np.float32 and p.shape == q.shape and idx.is_fitted and idx.has_first_stage
    counts, ids = idx.first_stage(p, 40)
    assert counts.shape == ids.shape == (7, 40) and not idx.first_stage_descending
    assert (np.diff(counts.astype(np.int64), axis=1) >= 0).all()  # distances, ascending
    offsets = np.arange(0, 7 * 40 + 1, 40)
    _same(idx.rerank(p, offsets, ids.reshape(-1), 10), idx.search(q, 10))
    lengths = np.array([40, 0, 3, 40, 12, 1, 40])
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    ragged = np.concatenate([ids[i, :n] for i, n in enumerate(lengths)])
    scores, got = idx.rerank(p, offsets, ragged, 10)
    for i, n in enumerate(lengths):
        if n >= 10:  # the search whose shortlist is this row (the whole batch: rotated alike)
            _same((scores[i], got[i]), [a[i] for a in idx.search(q, 10, m=int(n))])
        else:
            assert (got[i, n:] == -1).all() and (scores[i, n:] == -np.inf).all()
            assert sorted(got[i, :n]) == sorted(ids[i, :n].astype(np.int64))
    flat = tarnel.Index(DIM, bits=4, preprocess="rotate", seed=2)
    flat.add(x)  # the same rotation, fitted on the same rows
    _same(idx.scan(p, 10), flat.search(q, 10))
    with pytest.raises(ValueError, match="no first stage"):
        flat.first_stage(p, 5)


def test_add_from_npy_path_equals_array(data, tmp_path):
    x, q = data
    np.save(tmp_path / "x.npy", x)
    a, b = tarnel.Index(DIM), tarnel.Index(DIM)
    a.add(x)
    b.add(tmp_path / "x.npy", progress=True)
    _same(a.search(q, 10), b.search(q, 10))
    bad = x.copy()
    bad[-1, 0] = np.nan
    with pytest.raises(ValueError):
        a.add(bad)
    assert len(a) == 2000


def test_refusals(tmp_path):
    with pytest.raises(ValueError, match="shortlist must be"):
        tarnel.Index(DIM, shortlist="bitmap")
    (tmp_path / "manifest.json").write_text('{"format": "something else"}')
    with pytest.raises(ValueError, match="not a tarnel index manifest"):
        tarnel.Index.load(tmp_path)


def _skewed(rng, n, d):
    """Non-negative, skewed, heavily tied coordinates: a clustered corpus seen through a ReLU and
    coarse rounding."""
    centres = rng.standard_normal((20, d)) * 2
    x = centres[rng.integers(0, 20, n)] + rng.standard_normal((n, d))
    return np.round(np.maximum(x, 0) ** 2, 0).astype(np.float32)


@pytest.mark.parametrize("kind, want", [("skewed", "rotate"), ("isotropic", "none")])
def test_fit_picks_the_rotation_only_where_it_helps(rng, kind, want):
    x = _skewed(rng, 3000, DIM) if kind == "skewed" else rng.standard_normal((3000, DIM)).astype(np.float32)
    idx = tarnel.Index(DIM, bits=4, preprocess="auto").fit(x)
    r = idx.fit_report
    assert r.chosen == want, r
    assert set(r.recall) == {"none", "rotate"} and r.n_queries == 200
    if want == "rotate":
        assert r.recall["rotate"] > r.recall["none"] + 0.05


def test_rotated_index_round_trips_and_searches_in_the_original_space(rng, tmp_path):
    x = _skewed(rng, 2000, DIM)
    idx = tarnel.Index(DIM, bits=4, preprocess="rotate", seed=3)
    idx.add(x)  # fitted on the first add
    assert "preprocess=rotate" in repr(idx)
    q = x[:5]
    scores, ids = idx.search(q, 10)
    assert (ids[:, 0] == np.arange(5)).mean() >= 0.8  # documents find themselves
    idx.save(tmp_path / "r")
    for clone in (tarnel.Index.load(tmp_path / "r"), pickle.loads(pickle.dumps(idx))):
        _same(clone.search(q, 10), (scores, ids))
    with pytest.raises(RuntimeError, match="fit must come before the first add"):
        idx.fit(x)


@pytest.mark.parametrize("kw, exc, message", [
    ({"m": 2.7}, TypeError, "m must be an integer, got float 2.7"),
    ({"m": "400"}, TypeError, "m must be an integer, got str '400'"),
    ({"m": 0}, ValueError, "m must be in [1, 67108864], got 0"),
    ({"seed": -1}, ValueError, "seed must be in [0, 18446744073709551615], got -1"),
    ({"seed": 2**64}, ValueError, "seed must be in [0, 18446744073709551615], got 18446744073709551616"),
    ({"seed": 1.0}, TypeError, "seed must be an integer, got float 1.0"),
    ({"dim": True}, TypeError, "dim must be an integer, got bool True"),
    ({"dim": 1}, ValueError, "dim must be in [2, 65535], got 1"),
    ({"bits": np.float32(4)}, TypeError, "bits must be an integer, got float32 4.0"),
    ({"bits": 6}, ValueError, "bits must be in [2, 5], got 6"),
    ({"shortlist": ["sign"]}, ValueError, "shortlist must be 'sign' or None, got ['sign']"),
    ({"dim": 8192, "preprocess": "rotate"}, ValueError, "the rotation (preprocess 'rotate' or 'auto') is limited to "
                                                        "dim <= 4096, got 8192: fitting it orthogonalises a dim x dim"),
    ({"dim": 4160, "preprocess": "auto"}, ValueError, "limited to dim <= 4096, got 4160"),
])
def test_constructor_arguments_are_checked(kw, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        tarnel.Index(**{"dim": DIM, **kw})


def test_numpy_integers_are_arguments_like_any_other():
    idx = tarnel.Index(np.int64(DIM), bits=np.int32(4), m=np.uint16(40), seed=np.int64(3), preprocess="rotate")
    assert (idx.dim, idx.bits, idx.m, idx.seed) == (DIM, 4, 40, 3) and type(idx.m) is int and type(idx.seed) is int


@pytest.mark.parametrize("mode", ["rotate", "auto"])
@pytest.mark.parametrize("bad, message", [("empty", "needs a non-empty 2-D sample"),
                                          ("NaN in the sample", "needs finite vectors"),
                                          ("NaN after the sample", "NaN or infinity"),
                                          ("other dim", "columns")])
def test_a_refused_first_add_leaves_the_index_unfitted(rng, monkeypatch, mode, bad, message):
    """The first add fits the preprocessing on its leading rows; an add refused, there or later in
    the input, leaves no fit behind (a NaN rotation refused every add and search after it)."""
    monkeypatch.setattr(index_module, "FIT_SAMPLE", 500)
    x = rng.standard_normal((1000, DIM)).astype(np.float32)
    refused = {"empty": x[:0], "NaN in the sample": x.copy(), "NaN after the sample": x.copy(),
               "other dim": x[:, :DIM // 2]}[bad]
    if bad.startswith("NaN"):
        refused[10 if bad == "NaN in the sample" else 900, 3] = np.nan
    idx = tarnel.Index(DIM, bits=4, preprocess=mode, seed=1)
    with pytest.raises(ValueError, match=message):
        idx.add(refused)
    assert (idx.is_fitted, len(idx), idx.fit_report, idx._pre.rotation) == (False, 0, None, None)
    idx.add(x)
    fresh = tarnel.Index(DIM, bits=4, preprocess=mode, seed=1)
    fresh.add(x)
    assert idx.is_fitted and idx.fit_report == fresh.fit_report
    _same(idx.search(x[:5], 10), fresh.search(x[:5], 10))
    with pytest.raises(ValueError, match="needs a non-empty 2-D sample"):
        tarnel.Index(DIM, preprocess=mode).fit(x[:0])


@pytest.mark.parametrize("held", [0, 3])
@pytest.mark.parametrize("make", [lambda: tarnel.Index(DIM, preprocess="rotate"), lambda: tarnel.RankQuant(DIM, 4)],
                         ids=["Index", "RankQuant"])
def test_an_add_past_max_vectors_is_refused_before_reading_the_input(bars, make, held):
    """Refused by its shape alone: no fit, no pass over the input (an add of 10^8 rows used to
    check every row for finiteness first)."""
    index = make()
    if held:
        tarnel.add_in_slices(index, np.ones((held, DIM), np.float32)) if not isinstance(index, tarnel.Index) \
            else index.add(np.random.default_rng(0).standard_normal((held, DIM)))
    del bars[:]
    huge = np.broadcast_to(np.zeros((1, DIM), np.float32), (tarnel.MAX_VECTORS + 1 - held, DIM))
    message = f"index would exceed MAX_VECTORS ({tarnel.MAX_VECTORS}); had {held}, adding {tarnel.MAX_VECTORS + 1 - held}"
    with pytest.raises(ValueError, match=re.escape(message)):
        index.add(huge, progress=True) if isinstance(index, tarnel.Index) else \
            tarnel.add_in_slices(index, huge, progress=True)
    assert bars == [] and len(index) == held
    if isinstance(index, tarnel.Index):
        assert index.is_fitted == bool(held)
