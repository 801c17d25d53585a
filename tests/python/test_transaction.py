"""tarnel._ext.Transaction and Snapshot over the native indexes: every index taken or none, the
owner adds while other threads are refused, commit keeps and every other ending undoes (rollback,
an exception, deallocation, repeated Ctrl-C), a forked child finds the indexes as they were when
the transaction opened; a snapshot holds every index for reading at one moment."""
import contextlib
import threading

import numpy as np
import pytest

import _tarnel
import tarnel
from tarnel import _ext
from conftest import NATIVE_KINDS, Stop, native_index, raises, run_in_child

DIM = 128


def exclusive(name):
    return f"{name} is in use by another thread; this call needs exclusive access"


def modified(name):
    return f"{name} is being modified by another thread"


@pytest.fixture
def rows(rng):
    return rng.standard_normal((60, DIM)).astype(np.float32)


@pytest.fixture
def indexes(rows):
    """One index of every kind holding the same 20 rows."""
    return [native_index(kind, rows[:20]) for kind in NATIVE_KINDS]


def fingerprint(index):
    """What an index holds, as far as its answers and size tell."""
    return len(index), index.byte_size, repr(index)


def on_thread(fn):
    """fn() on another thread: its result, or the exception it raised."""
    out = []

    def run():
        try:
            out.append(fn())
        except BaseException as e:  # noqa: BLE001 - handed back to the caller
            out.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out[0]


class Holder:
    """Another thread that opens `make()` (a Transaction or Snapshot), keeps it until done() and
    then ends it with `end` ("commit" or "close")."""

    def __init__(self, make, end):
        self.opened, self.release = threading.Event(), threading.Event()
        self.error = None

        def run():
            try:
                held = make()
            except BaseException as e:  # noqa: BLE001 - raised on the test's thread
                self.error = e
                return
            finally:
                self.opened.set()
            self.release.wait()
            getattr(held, end)()

        self.thread = threading.Thread(target=run)
        self.thread.start()
        self.opened.wait()
        if self.error is not None:
            raise self.error

    def done(self):
        self.release.set()
        self.thread.join()


# --- endings ---------------------------------------------------------------------------------


@pytest.mark.parametrize("ending, kept", [("commit", True), ("with", True), ("rollback", False),
                                          ("with, raising", False), ("dealloc", False)])
def test_commit_keeps_every_other_ending_undoes(indexes, rows, ending, kept):
    before = [fingerprint(i) for i in indexes]
    txn = _ext.Transaction(indexes)
    assert txn.counts == (20,) * len(indexes) and txn.state == "open"
    if ending.startswith("with"):
        with pytest.raises(KeyError) if "raising" in ending else contextlib.nullcontext():
            with txn as t:
                assert t is txn
                for index in indexes:
                    index.add(rows[20:])
                    index.add(rows[20:30])
                if "raising" in ending:
                    raise KeyError("stop")
    else:
        for index in indexes:
            index.add(rows[20:])
            if isinstance(index, tarnel.NormalRankQuant):
                index.reserve(100)
            index.add(rows[20:30])
        if ending == "dealloc":
            del txn
        else:
            getattr(txn, ending)()
    if ending != "dealloc":
        assert txn.state == ("committed" if kept else "rolled back")
    if kept:
        assert [len(i) for i in indexes] == [70] * len(indexes)
    else:
        assert [fingerprint(i) for i in indexes] == before
    for index in indexes:  # free again, for any thread
        assert on_thread(lambda: index.add(rows[:1])) is None


def test_an_ended_transaction_cannot_end_again_nor_elsewhere(indexes, rows):
    txn = _ext.Transaction(indexes[:2])
    message = "cannot commit: a transaction ends on the thread that opened it"
    assert isinstance(on_thread(txn.commit), RuntimeError) and str(on_thread(txn.commit)) == message
    txn.commit()
    for end, what in ((txn.commit, "commit"), (txn.rollback, "roll back")):
        with raises(RuntimeError, f"cannot {what}: the transaction has ended"):
            end()
    with txn:  # an ended transaction's with block does nothing at its end
        pass
    assert txn.state == "committed"


def test_arguments(indexes):
    with raises(TypeError, "Transaction() argument 'indexes' must hold a native index (Rank, RankQuant, "
                           "SignBitmap, Bitmap, NormalRankQuant, IdMap, Refine or Partitions), not Index"):
        _ext.Transaction([indexes[0], tarnel.Index(DIM)])
    with raises(ValueError, "Transaction() argument 'indexes' holds the same Bitmap twice"):
        _ext.Transaction([indexes[3], indexes[0], indexes[3]])
    with raises(TypeError, "Snapshot() argument 'indexes' must hold a native index (Rank, RankQuant, "
                           "SignBitmap, Bitmap, NormalRankQuant, IdMap, Refine or Partitions), not int"):
        _ext.Snapshot([indexes[0], 3])
    for index in indexes:  # nothing was taken by the refused ones
        index.add(np.zeros((0, DIM), np.float32))
    assert _ext.Transaction([]).counts == () and _ext.Transaction(iter(indexes[:1])).counts == (20,)


# --- access ----------------------------------------------------------------------------------


def test_opening_is_all_or_none(indexes):
    """A transaction over five indexes, the last of which another thread is reading (a snapshot
    stands in for a search in flight) or has in a transaction of its own: refused with that
    class's message, and none of the other four is held afterwards."""
    for make, end in ((lambda: _ext.Snapshot(indexes[4:]), "close"),
                      (lambda: _ext.Transaction(indexes[4:]), "commit")):
        other = Holder(make, end)
        with raises(RuntimeError, exclusive("NormalRankQuant")):
            _ext.Transaction(indexes)
        assert on_thread(lambda: _ext.Transaction(indexes[:4]).commit()) is None
        other.done()
    _ext.Transaction(indexes).commit()


def test_the_owner_adds_and_reads_other_threads_are_refused(indexes, rows):
    rank, quant, sign, bitmap, codes, *_ = indexes
    q = rows[:3]
    with _ext.Transaction(indexes) as txn:
        codes.add(rows[20:25])
        assert len(codes) == 25 and codes.search(q, 5)[0].shape == (3, 5)
        assert sign.top_m_candidates_batched(q, 4).shape == (3, 4)
        for call, message in ((lambda: len(rank), modified("Rank")),
                              (lambda: quant.search(q, 3), modified("RankQuant")),
                              (lambda: bitmap.add(rows[:1]), exclusive("Bitmap")),
                              (lambda: codes.swap_remove(0), exclusive("NormalRankQuant")),
                              (lambda: _ext.truncate(sign, 0), exclusive("SignBitmap")),
                              (lambda: _ext.Transaction([rank]), exclusive("Rank")),
                              (lambda: _ext.Snapshot([quant]), modified("RankQuant"))):
            got = on_thread(call)
            assert isinstance(got, RuntimeError) and str(got) == message
        # The owner only appends: the transaction could not be undone past a removal.
        in_txn = "Rank is in an open transaction of this thread, which only adds may change until it ends"
        with raises(RuntimeError, in_txn):
            rank.swap_remove(0)
        with raises(RuntimeError, in_txn):
            _ext.truncate(rank, 20)
        with raises(RuntimeError, "RankQuant is in an open transaction of this thread; a snapshot holds only "
                                  "committed rows"):
            _ext.Snapshot([quant])
        assert txn.counts == (20,) * len(indexes)
    assert on_thread(lambda: len(codes)) == 25


def test_a_snapshot_holds_every_index_for_reading(indexes, rows):
    snap = _ext.Snapshot(indexes)
    assert snap.counts == (20,) * len(indexes)
    assert on_thread(lambda: len(indexes[0])) == 20  # reads go on
    for call, message in ((lambda: indexes[1].add(rows[:1]), exclusive("RankQuant")),
                          (lambda: _ext.Transaction(indexes[2:3]), exclusive("SignBitmap"))):
        got = on_thread(call)
        assert isinstance(got, RuntimeError) and str(got) == message
    with raises(RuntimeError, exclusive("Bitmap")):  # the holder's own thread too
        indexes[3].add(rows[:1])
    with snap:  # closes at the end of the block
        pass
    snap.close()  # again: nothing
    _ext.Transaction(indexes).commit()
    other = Holder(lambda: _ext.Transaction(indexes[4:]), "commit")
    with raises(RuntimeError, modified("NormalRankQuant")):  # a transaction in progress refuses it
        _ext.Snapshot(indexes)
    other.done()
    assert _ext.Snapshot(indexes).counts == (20,) * len(indexes)  # dropped at once: released


def test_assignments_are_made_by_the_commit_only(indexes):
    class Box:
        pass

    box = Box()
    box.kept = "before"
    for end in ("rollback", "commit"):
        with _ext.Transaction(indexes[:1]) as txn:
            txn.assign(box, "kept", end)
            txn.assign(box, "new", end)
            assert box.kept == "before" and not hasattr(box, "new")
            if end == "rollback":
                txn.rollback()
    assert (box.kept, box.new) == ("commit", "commit")

    class Refusing:
        def __setattr__(self, name, value):
            if name == "second":
                raise AttributeError("read-only")
            object.__setattr__(self, name, value)

    obj = Refusing()
    obj.first = "before"
    txn = _ext.Transaction(indexes[:1])
    indexes[0].add(np.ones((2, DIM), np.float32))
    txn.assign(obj, "first", "after")
    txn.assign(obj, "second", "after")
    with pytest.raises(AttributeError, match="read-only"):
        txn.commit()  # fails whole: the rows and the first assignment are undone
    assert (txn.state, obj.first, len(indexes[0])) == ("rolled back", "before", 20)
    with raises(RuntimeError, "cannot assign: the transaction has ended"):
        txn.assign(obj, "first", 1)


def test_a_searcher_in_flight_refuses_the_transaction(rng):
    """A real search holds the index while the transaction is tried: refused, nothing changes."""
    index = _tarnel.RankQuant(256, 4)
    index.add(rng.standard_normal((20_000, 256)))
    q = rng.standard_normal((2_000, 256)).astype(np.float32)
    before = index.search_asymmetric(q[:5], 10)
    searcher = threading.Thread(target=lambda: [index.search_asymmetric(q, 10) for _ in range(20)])
    searcher.start()
    try:
        refused = 0
        while searcher.is_alive() and refused == 0:
            try:
                with _ext.Transaction([index]):
                    pass
            except RuntimeError as e:
                assert str(e) == exclusive("RankQuant")
                refused += 1
        assert refused
    finally:
        searcher.join()
    assert len(index) == 20_000
    for a, b in zip(index.search_asymmetric(q[:5], 10), before):
        np.testing.assert_array_equal(a, b)


# --- Ctrl-C ----------------------------------------------------------------------------------


def test_repeated_ctrl_c_during_an_add_leaves_every_index_as_before(rng, ctrl_c_storm):
    """The first Ctrl-C stops a long add inside the transaction, the next ones land while the
    exception unwinds and the transaction ends: the rollback is one native call they cannot cut."""
    rank, codes = _tarnel.Rank(65535), tarnel.NormalRankQuant(65535, 2)  # each row takes milliseconds
    small = rng.standard_normal((2, 65535), dtype=np.float32)
    x = rng.standard_normal((300, 65535), dtype=np.float32)
    rank.add(small)
    codes.add(small)
    before = [fingerprint(rank), fingerprint(codes)]

    def add_all():
        with _ext.Transaction([codes, rank]):
            codes.add(small)
            rank.add(small)
            codes.add(x)
            rank.add(x)

    ctrl_c_storm(add_all.__code__, 0.05)
    with pytest.raises(Stop):
        add_all()
    ctrl_c_storm.stop()
    assert ctrl_c_storm.state["hits"] >= 1
    assert [fingerprint(rank), fingerprint(codes)] == before
    rank.add(small)  # usable afterwards
    assert len(rank) == 4


# --- fork ------------------------------------------------------------------------------------


@pytest.mark.parametrize("moment", ["between adds", "during an add"])
def test_a_forked_child_finds_every_index_as_the_transaction_found_it(indexes, rows, rng, moment):
    """Another thread has a transaction open, between its adds or inside a long one, when the
    process forks: the child finds every index at its count, answering as before, and free."""
    q = rows[:4]
    codes, sign = indexes[4], indexes[2]

    def answers():
        return [fingerprint(i) for i in indexes], *codes.search_asymmetric(q, 5), sign.top_m_candidates_batched(q, 5)

    before = answers()
    big = rng.standard_normal((100_000, DIM)).astype(np.float32)
    forking, forked = threading.Event(), threading.Event()

    def own():
        with _ext.Transaction(indexes):
            for index in indexes:
                index.add(rows[20:])
            if moment == "during an add":
                threading.Timer(0.01, forking.set).start()
                codes.add(big)
            else:
                forking.set()
                forked.wait()

    def child():
        now = answers()
        assert now[0] == before[0]
        for a, b in zip(now[1:], before[1:]):
            np.testing.assert_array_equal(a, b)
        with _ext.Transaction(indexes):  # free, and usable
            for index in indexes:
                index.add(rows[:3])
        assert [len(i) for i in indexes] == [23] * len(indexes)

    owner = threading.Thread(target=own)
    owner.start()
    forking.wait()
    assert run_in_child(child) == 0
    forked.set()
    owner.join()
    # The parent's transaction went on and committed.
    assert [len(i) for i in indexes] == [60, 60, 60, 60, 60 + (len(big) if moment == "during an add" else 0)] + [60] * (
        len(indexes) - 5)
