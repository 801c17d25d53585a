#!/usr/bin/env python3
"""Concurrency stress for the native index classes and tarnel.Index.

Worker threads pick random operations on one index of each class (adds, swap
removals, every search, len/repr, write + load, under per-thread thread limits,
and now and then a fork whose
child must find every index free and usable) while helper threads rewrite some
of the arrays those calls are reading. Every change that succeeds is logged in
the order it was applied; each index is rebuilt from its log and must give the
same length, search results and file bytes as the live one, at the end and
whenever an index that has grown large is replaced by a fresh one mid-run.
Calls refused because another thread holds the index are counted, not failed.

Two tarnel.Index slots (shortlist=None and shortlist="sign") take adds in pieces
of 16 rows, so that one add is many native calls for a fork, a signal or another
thread to land between: logged adds, some failing half-way (an input rewritten
to hold a NaN after it was checked) and, on the main thread, some cut by a storm
of signals whose handler raises (Ctrl-C held down); adds of nothing and adds of
a NaN racing everything unlogged; searches, saves and loads. Every search result
and every loaded save must equal the replayed index at one moment of the call,
the stages must always hold as many rows as each other, and a child forked
during an add must find the index as it was before the add or after it.

    .venv/bin/python scripts/stress.py                        # 8 threads, 20 s
    .venv/bin/python scripts/stress.py --seconds 120          # the longer run
    TARNEL_NUM_THREADS=1 .venv/bin/python scripts/stress.py --seconds 60
    TARNEL_NUM_THREADS=6 .venv/bin/python scripts/stress.py --seconds 60   # caps below the pool size

tests/python/test_stress.py runs it for a few seconds. Exit status 0 when every
check held, 1 with a report of what went wrong otherwise.
"""
import argparse
import collections
import json
import os
import re
import signal
import sys
import tempfile
import threading
import time
import traceback
import warnings

import numpy as np

import _tarnel
import tarnel
from tarnel import FatalCoreError, _ext, _feed

CONFLICT = re.compile(r"^(Rank|RankQuant|NormalRankQuant|SignBitmap|Bitmap|IdMap) is (in use by another thread; this call needs "
                      r"exclusive access|being modified by another thread)$")
NON_FINITE = "input contains NaN or infinity; tarnel requires all-finite f32 embeddings"
RETIRE_AT = 8_000         # vectors at which an index is replaced by a fresh one
MAX_VECTORS = 20_000      # adds that would take an index past this are skipped
BIG_ADD = 2000            # rows of the add a fork is timed to cut off
CHILD_TIMEOUT = 60.0      # seconds a fork child may take before it counts as hung
# AddressSanitizer's allocator is not fork-safe: a child forked while another thread is inside it
# can wait forever for a lock nobody in the child holds. Under ASan (preloaded by
# scripts/python_asan.sh) every fork is a quiet one, made while no index call is in flight.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
FLOAT_DTYPES = (np.float32, np.float32, np.float32, np.float64, np.float16)
# RankQuant.search_asymmetric_subset refuses (FatalCoreError, by design) a candidate list longer
# than the index, which only repeats can make; its candidate lists are kept no longer than that.
SUBSET_LIMIT = True
FAILURES = (Exception, FatalCoreError)  # FatalCoreError is a BaseException: `except Exception` misses it
INDEX_DIM = 64
PIECE_ROWS = 16           # rows per native call of a tarnel.Index add
STORM_INTERVAL = 100e-6   # seconds between the signals of a storm on the main thread
RECORDS_AT = 3000         # results kept for the replay check before a tarnel.Index is replaced


class Failure(Exception):
    """A check that did not hold."""


class Interrupted(Exception):
    """What the signal handler of the main thread's storms raises (a stand-in for KeyboardInterrupt,
    which a real Ctrl-C must keep)."""


def expect(cond, what):
    if not cond:
        raise Failure(what)


def same(a, b):
    """Bit-identical: arrays by dtype, shape and bytes, tuples element-wise, the rest by ==."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype
                and a.shape == b.shape and a.tobytes() == b.tobytes())
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


# --- the indexes and their logs ------------------------------------------------------------------


class Generation:
    """One live index, a shadow that receives the same changes serially, and the change log."""

    def __init__(self, make):
        self.index = make()
        self.shadow = make()
        self.log = []            # (op, payload, len after): ("add", rows) or ("swap_remove", (idx, moved))
        self.n = 0               # len after the last logged change
        self.shadow_applied = 0  # log entries the shadow has taken
        self.pending = None      # (len(log), op, payload, change in len) while a change is in flight
        self.retired = None      # time.monotonic() when a newer generation replaced it
        self.records = []        # tarnel.Index: (first, last, kind, spec, result) checked against the replay


class Slot:
    """The index of one class that the threads share, as its current generation.

    Logged changes go through `lock` (call, log append and shadow update together), so the log
    order is the order the index applied them. Reads never take it, except the checked ones that
    compare the live index with the shadow. Once a generation grows past RETIRE_AT the main thread
    puts a fresh one in its place, so the indexes keep changing in long runs, and checks the old
    one against its log when nothing uses it any more. Each call works on the generation it found."""

    is_index = False

    def __init__(self, name, make, removable):
        self.name = name
        self.make = make
        self.gen = Generation(make)
        self.dim = self.gen.index.dim
        self.removable = removable
        self.lock = threading.Lock()
        self.removes_started = 0
        self.removes_done = 0


class IndexSlot(Slot):
    """A tarnel.Index: adds only, read through searches, saves and loads."""

    is_index = True

    def __init__(self, name, make):
        super().__init__(name, make, False)


def make_slots():
    return [
        Slot("Rank", lambda: _tarnel.Rank(32), True),
        Slot("RankQuant", lambda: _tarnel.RankQuant(32, 4), True),
        Slot("NormalRankQuant", lambda: tarnel.NormalRankQuant(32, 3), True),
        Slot("SignBitmap", lambda: _tarnel.SignBitmap(64), False),
        Slot("Bitmap", lambda: _tarnel.Bitmap(64, 8), False),
        IndexSlot("Index", lambda: tarnel.Index(INDEX_DIM, bits=4, m=12)),
        IndexSlot("Index(sign)", lambda: tarnel.Index(INDEX_DIM, bits=4, shortlist="sign", m=12)),
    ]


def stage_rows(index):
    """The rows of every stage of a tarnel.Index, read at one moment; they must agree."""
    with _ext.Snapshot([stage.native for stage in index._stages]) as snap:
        rows = snap.counts
    expect(len(set(rows)) == 1, f"the stages hold different numbers of rows: {rows}")
    return rows


def apply(index, entry):
    """Applies a logged change; a swap removal must move the same vector it moved first."""
    op, payload, _ = entry
    if op == "add":
        index.add(payload)
    else:
        idx, moved = payload
        got = index.swap_remove(idx)
        expect(got == moved, f"replayed swap_remove({idx}) moved {got}, the logged call moved {moved}")


# --- fixed probes: every read method on fixed inputs ----------------------------------------------


def make_fixed(seed):
    rng = np.random.default_rng(seed)
    return {32: rng.standard_normal((8, 32)).astype(np.float32),
            64: rng.standard_normal((8, 64)).astype(np.float32),
            "ids": rng.integers(0, 1 << 30, 40)}


def probe(slot, index, fixed):
    """Results of every read method on fixed queries, as (label, value) pairs."""
    q = fixed[slot.dim]
    if slot.is_index:
        n = len(index)
        out = [("len", n), ("repr", repr(index)), ("stage rows", stage_rows(index))]
        for k in (0, 1, 7, n + 3):
            for m in (None, 3, 40):
                out.append((f"search k={k} m={m}", index.search(q, k, m=m)))
        return out
    n = len(index)
    out = [("len", n), ("repr", repr(index)), ("byte_size", index.byte_size), ("is_empty", index.is_empty())]
    ids = fixed["ids"] % n if n else fixed["ids"][:0]
    for k in (0, 1, 7, n + 3):
        if slot.name != "SignBitmap":
            out.append((f"search k={k}", index.search(q, k)))
        if slot.name in ("Rank", "RankQuant", "NormalRankQuant"):
            out.append((f"search_asymmetric k={k}", index.search_asymmetric(q, k)))
        if slot.name in ("RankQuant", "NormalRankQuant"):
            rq_ids = ids[:n] if SUBSET_LIMIT else ids
            out.append((f"search_asymmetric_subset k={k}", index.search_asymmetric_subset(q[0], rq_ids, k)))
        if slot.name in ("SignBitmap", "Bitmap"):
            out.append((f"top_m_candidates m={k}", index.top_m_candidates(q[1], k)))
            out.append((f"top_m_candidates_batched m={k}", index.top_m_candidates_batched(q, k)))
        if slot.name == "Bitmap":
            out.append((f"search_subset k={k}", index.search_subset(q[2], ids, k)))
            out.append((f"top_m_candidates_batched_chunked m={k}", index.top_m_candidates_batched_chunked(q, k, 3)))
    if slot.name == "SignBitmap":
        out += [("score_all", index.score_all(q[3])), ("score_all_batched", index.score_all_batched(q)),
                ("build_query_bitmap", index.build_query_bitmap(q[4]))]
    if slot.name == "Bitmap":
        qb = index.build_query_bitmap_fp32(q[4])
        out += [("build_query_bitmap_fp32", qb),
                ("body_overlap_scores_subset", index.body_overlap_scores_subset(qb, np.sort(ids)))]
    return out


def compare(slot, a, b, fixed, path, what):
    """Checks that indexes a and b answer every probe identically and write the same bytes."""
    for (label, x), (_, y) in zip(probe(slot, a, fixed), probe(slot, b, fixed)):
        expect(same(x, y), f"{slot.name}: {what} differ in {label}:\n  {x!r}\n  {y!r}")
    if slot.is_index:
        a.save(path + ".a")
        b.save(path + ".b")
        expect(saved_stages(path + ".a") == saved_stages(path + ".b"), f"{slot.name}: {what} save different bytes")
        return
    a.write(path + ".a")
    b.write(path + ".b")
    with open(path + ".a", "rb") as fa, open(path + ".b", "rb") as fb:
        expect(fa.read() == fb.read(), f"{slot.name}: {what} write different file bytes")


def saved_stages(directory):
    """The bytes of each file a tarnel.Index save wrote, by its key in the manifest."""
    with open(os.path.join(directory, "manifest.json")) as f:
        files = json.load(f)["files"]
    out = {}
    for key, name in files.items():
        with open(os.path.join(directory, name), "rb") as f:
            out[key] = f.read()
    return out


# --- result checks that hold whatever the index held at the time ------------------------------------


def check_ranked(res, rows, k, candidates=None):
    """(scores, ids) of `rows` queries (None: one query, 1-D), best first, ties to the lower id."""
    expect(isinstance(res, tuple) and len(res) == 2, f"expected (scores, ids), got {res!r}")
    scores, ids = res
    expect(scores.dtype == np.float32 and ids.dtype == np.int64, f"dtypes {scores.dtype}, {ids.dtype}")
    expect(scores.shape == ids.shape, f"shapes {scores.shape} and {ids.shape}")
    if rows is None:
        expect(scores.ndim == 1, f"shape {scores.shape} for one query")
        scores, ids = scores[None], ids[None]
    expect(scores.ndim == 2 and scores.shape[0] == (1 if rows is None else rows), f"shape {res[0].shape}")
    kk = scores.shape[1]
    expect(kk <= k, f"{kk} results for k={k}")
    expect(np.isfinite(scores).all() and (ids >= 0).all(), f"bad results {scores} {ids}")
    s0, s1, i0, i1 = scores[:, :-1], scores[:, 1:], ids[:, :-1], ids[:, 1:]
    if candidates is None:
        expect(((s0 > s1) | ((s0 == s1) & (i0 < i1))).all(), f"out of order: {scores} {ids}")
    else:
        expect(kk == min(k, len(candidates)), f"{kk} results for k={k} over {len(candidates)} candidates")
        expect(((s0 > s1) | ((s0 == s1) & (i0 <= i1))).all(), f"out of order: {scores} {ids}")
        expect(set(ids.ravel().tolist()) <= set(candidates.tolist()), f"ids {ids} not among {candidates}")


def check_shortlist(res, rows, m):
    expect(res.dtype == np.uint32, f"dtype {res.dtype}")
    r = res[None] if rows is None else res
    expect(r.ndim == 2 and r.shape[0] == (1 if rows is None else rows) and r.shape[1] <= m, f"shape {res.shape}")
    expect(all(len(set(x)) == len(x) for x in r.tolist()), f"repeated ids {res}")


def sign_bits(q):
    return np.packbits(q.astype(np.float32) > 0, bitorder="little").view("<u8")


def top_bits(q, n_top):
    bits = np.zeros(q.shape[0], bool)
    bits[np.argsort(-(q.astype(np.float32) + np.float32(0)), kind="stable")[:n_top]] = True
    return np.packbits(bits, bitorder="little").view("<u8")


# --- helpers that rewrite arrays while calls read them ------------------------------------------------


class Rewriter:
    """Arrays one worker passes to calls, rewritten in place by a helper thread all the time.

    `queries[d]` flip sign, now and then holding an infinity for a moment; calls may see any mix.
    `vectors[d]` are rows of distinct half-integers that the helper shifts by +0.25 and back: every
    mix of shifted and unshifted values keeps each row's order and signs, so whatever an add copies
    encodes exactly like `base[d]`, which is what gets logged. A NaN the helper leaves in now and
    then must make the add fail whole. `bitmap` holds query words, inverted in place."""

    ROWS = 256
    POISONED_ROWS = 8   # the NaN and the infinity go in the rows calls use most

    def __init__(self, rng):
        self.rng = rng
        self.lock = threading.Lock()   # held by the helper for each rewrite, by the worker to refill
        self.queries = {d: rng.standard_normal((self.ROWS, d)).astype(np.float32) for d in (32, 64)}
        self.base = {d: self.ordered_rows(d) for d in (32, 64)}
        self.vectors = {d: self.base[d].copy() for d in (32, 64)}
        self.bitmap = rng.integers(0, 1 << 63, 1, dtype=np.uint64)

    def ordered_rows(self, d):
        """Rows of distinct values k + 0.5, k in [-c, d - c), shuffled; c varies per row."""
        rows = np.stack([self.rng.permutation(d) for _ in range(self.ROWS)]).astype(np.float32)
        return rows - self.rng.integers(0, d + 1, (self.ROWS, 1)).astype(np.float32) + np.float32(0.5)

    def refill(self, d):
        new = self.ordered_rows(d)
        with self.lock:
            self.base[d] = new
            self.vectors[d][...] = new

    def run(self, stop):
        rng = np.random.default_rng(self.rng.integers(1 << 62))
        quarter = np.float32(0.25)
        turn = 0
        while not stop.is_set():
            turn += 1
            poison = turn % 8 == 0  # leave a NaN in for a moment, with the interpreter lock free
            with self.lock:
                for d in (32, 64):
                    v = self.vectors[d]
                    np.add(v, quarter, out=v)
                    if poison:
                        r, c = rng.integers(self.POISONED_ROWS), rng.integers(d)
                        v[r, c] = np.nan
                        time.sleep(0.0003)
                        v[r, c] = self.base[d][r, c] + quarter
                    np.subtract(v, quarter, out=v)
            for d in (32, 64):
                q = self.queries[d]
                np.multiply(q, -1, out=q)
                if poison:
                    r, c = rng.integers(self.POISONED_ROWS), rng.integers(d)
                    keep = q[r, c]
                    q[r, c] = np.inf
                    time.sleep(0.0003)
                    q[r, c] = keep
            np.invert(self.bitmap, out=self.bitmap)


# --- the workers ----------------------------------------------------------------------------------


class Run:
    def __init__(self, args):
        self.seed = args.seed
        self.slots = make_slots()
        self.fixed = make_fixed(self.seed)
        self.stop = threading.Event()
        self.failures = []
        self.failures_lock = threading.Lock()
        self.fork_lock = threading.Lock()
        self.next_fork = time.monotonic() + 0.2
        # Index files go to memory when possible: write() syncs to disk, which would dominate the run.
        shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.tmp = tempfile.TemporaryDirectory(prefix="tarnel-stress-", dir=shm)
        self.tmpdir = self.tmp.name
        self.calls = []       # per worker: Counter of successful calls by kind
        self.notes = []       # per worker: Counter of conflicts, refusals, forks, ...
        self.doing = {}       # worker id -> what it is doing now, for the report if it hangs
        self.retired = 0
        self.main_calls, self.main_notes = collections.Counter(), collections.Counter()
        self.calls.append(self.main_calls)
        self.notes.append(self.main_notes)
        self.storming = False
        self.signal_hits = 0  # signals that raised Interrupted in an Index add

    def storm(self, delay):
        """From `delay` seconds on, a signal to the process every STORM_INTERVAL (see on_signal)."""
        self.storming = True
        signal.setitimer(signal.ITIMER_REAL, delay, STORM_INTERVAL)

    def calm(self):
        signal.setitimer(signal.ITIMER_REAL, 0)
        self.storming = False

    def on_signal(self, signum, frame):
        """Raises Interrupted on the main thread while a storm is on and an Index.add is running.
        It calls no Python function: a signal arriving while one is handled runs it again in the
        innermost Python frame, which must be this one to be told apart."""
        if not self.storming or frame is None or frame.f_code is Run.on_signal.__code__:
            return  # late, or arriving while the last one is handled
        f = frame
        while f is not None:
            if f.f_code is tarnel.Index.add.__code__:
                self.signal_hits += 1
                raise Interrupted()
            f = f.f_back

    def fail(self, where, text):
        with self.failures_lock:
            self.failures.append(f"[{where}] {text}")
        self.stop.set()


class Worker:
    def __init__(self, run, wid, rewriter):
        self.run = run
        self.wid = wid
        self.rng = np.random.default_rng([run.seed, wid])
        self.rw = rewriter
        self.calls = collections.Counter()
        self.notes = collections.Counter()
        run.calls.append(self.calls)
        run.notes.append(self.notes)

    def queries(self, d, rows):
        """(array, stable): rows=None gives one 1-D query; stable=False: rewritten during the call."""
        if self.rw is not None and self.rng.random() < 0.4:
            q = self.rw.queries[d]
            return (q[0] if rows is None else q[:rows]), False
        dtype = FLOAT_DTYPES[self.rng.integers(len(FLOAT_DTYPES))]
        q = self.rng.standard_normal((1 if rows is None else rows, d)).astype(dtype)
        return (q[0] if rows is None else q), True

    def conflict(self, e):
        if not CONFLICT.match(str(e)):
            raise e
        self.notes["conflicts"] += 1

    # logged changes -----------------------------------------------------------------------------

    def change(self, slot, op, make, nan_possible=False):
        """Under the slot's log lock: make(generation) gives (payload, change in len, call) or None; when
        call(index) succeeds, the change is logged and given to the shadow. `pending` says what is
        in flight, for a child forked meanwhile."""
        with slot.lock:
            g = slot.gen
            made = make(g)
            if made is None:
                return
            payload, delta, call = made
            g.pending = (len(g.log), op, payload, delta)
            try:
                result = call(g.index)
            except RuntimeError as e:
                self.conflict(e)
                return
            except ValueError as e:
                if not (nan_possible and str(e) == NON_FINITE):
                    raise
                self.notes["adds refused for a NaN"] += 1
                return
            else:
                if op == "swap_remove":
                    expect(result == g.n - 1, f"swap_remove({payload}) of {g.n} vectors moved {result}")
                    payload = (payload, result)
                entry = (op, payload, g.n + delta)
                g.log.append(entry)
                g.n += delta
            finally:
                g.pending = None
            apply(g.shadow, entry)
            g.shadow_applied = len(g.log)
        self.calls[op] += 1

    def op_add(self, slot, rows=None):
        if rows is None:
            rows = int(self.rng.integers(0, 6)) if self.rng.random() < 0.9 else int(self.rng.integers(6, 40))
        rewritten = self.rw is not None and rows <= Rewriter.ROWS and self.rng.random() < 0.5
        if rewritten:
            if self.rng.random() < 0.05:
                self.rw.refill(slot.dim)
            arg = self.rw.vectors[slot.dim][:rows]
            record = self.rw.base[slot.dim][:rows].copy()
        else:
            dtype = FLOAT_DTYPES[self.rng.integers(len(FLOAT_DTYPES))]
            arg = self.rng.standard_normal((rows, slot.dim)).astype(dtype)
            record = arg.copy()

        def make(g):
            if g.n + rows > MAX_VECTORS:
                return None
            return record, rows, lambda index: index.add(arg)

        self.change(slot, "add", make, nan_possible=rewritten)

    def op_swap_remove(self, slot):
        def make(g):
            if g.n == 0:
                return None
            idx = int(self.rng.integers(g.n))

            def call(index):
                slot.removes_started += 1
                try:
                    return index.swap_remove(idx)
                finally:
                    slot.removes_done += 1

            return idx, -1, call

        self.change(slot, "swap_remove", make)

    # Changes that change nothing, made without the log lock: they race with everything.

    def op_empty_add(self, slot):
        try:
            slot.gen.index.add(np.zeros((0, slot.dim), np.float32))
        except RuntimeError as e:
            return self.conflict(e)
        self.calls["add (empty, unlogged)"] += 1

    def op_remove_out_of_range(self, slot):
        try:
            slot.gen.index.swap_remove(1 << 40)
        except RuntimeError as e:
            return self.conflict(e)
        except IndexError as e:
            expect(str(e).startswith(f"index {1 << 40} out of range"), f"unexpected message {e}")
            self.calls["swap_remove (out of range)"] += 1
            return
        raise Failure("swap_remove(2**40) succeeded")

    # tarnel.Index --------------------------------------------------------------------------------

    @staticmethod
    def last_moment(g):
        """The longest log a call that has just returned may have seen: a change in flight has
        committed, maybe, before the log took it (the flag is read first: it is cleared after)."""
        pending = g.pending
        return len(g.log) + (pending is not None)

    def record(self, g, first, last, kind, spec, result):
        """Keeps a result for the replay, which must find it at one of the log lengths from `first`
        (taken before the call) to `last` (last_moment, right after it)."""
        if len(g.records) < RECORDS_AT:
            g.records.append((first, last, kind, spec, result))
            self.notes["Index results checked against the replay"] += 1

    def op_index_read(self, slot):
        rng = self.rng
        g = slot.gen
        kind = ["search", "search", "search", "len", "repr", "stage rows"][rng.integers(6)]
        rows = int(rng.integers(0, 5))
        q, stable = self.queries(slot.dim, rows)
        k, m = int(rng.integers(0, 13)), [None, 1, 3, 12, 40][rng.integers(5)]
        checked = stable and rng.random() < 0.15

        def call(index):
            if kind == "search":
                return index.search(q, k, m=m)
            if kind == "len":
                return len(index)
            if kind == "repr":
                return repr(index)
            return stage_rows(index)

        first = len(g.log)
        try:
            if checked:
                with slot.lock:
                    res, want = call(g.index), call(g.shadow)
                expect(same(res, want), f"{slot.name}.{kind}: live index and shadow differ:\n  {res!r}\n  {want!r}")
            else:
                res = call(g.index)
        except RuntimeError as e:
            return self.conflict(e)
        except ValueError as e:
            if stable or str(e) != NON_FINITE:
                raise
            self.notes["reads refused for an infinity"] += 1
            return
        last = self.last_moment(g)
        if kind == "search":
            check_ranked(res, rows, k)
            if stable and not checked:
                self.record(g, first, last, "search", (q, k, m), res)
        elif kind == "len" and not checked:
            self.record(g, first, last, "len", None, res)
        elif kind == "repr":
            expect(re.fullmatch(r"Index\(dim=64, bits=4, shortlist=(None|'sign'), m=12, preprocess=none, n=\d+, "
                                r"bytes_per_vec=\d+\)", res) is not None, f"repr {res!r}")
        self.calls[f"Index {kind}"] += 1
        self.notes["reads checked against the shadow"] += checked

    def op_index_save_load(self, slot):
        """A save racing everything: refused, or a directory that loads as the index at one moment."""
        g = slot.gen
        path = os.path.join(self.run.tmpdir, f"w{self.wid}-{slot.name}")
        first = len(g.log)
        try:
            g.index.save(path)
        except RuntimeError as e:
            return self.conflict(e)
        last = self.last_moment(g)
        loaded = tarnel.Index.load(path)
        self.record(g, first, last, "probe", None, tuple(probe(slot, loaded, self.run.fixed)))
        self.calls["Index save + load"] += 1

    def op_index_nothing(self, slot):
        """Unlogged adds that must change nothing, racing everything: of no rows, or of rows holding a
        NaN (refused inside the add's transaction, after it took every stage)."""
        x = self.rng.standard_normal((int(self.rng.integers(1, 3 * PIECE_ROWS)), slot.dim)).astype(np.float32)
        empty = self.rng.random() < 0.5
        if empty:
            x = x[:0]
        else:
            x[self.rng.integers(len(x)), self.rng.integers(slot.dim)] = np.nan
        try:
            slot.gen.index.add(x)
        except RuntimeError as e:
            return self.conflict(e)
        except ValueError as e:
            expect(not empty and str(e) == NON_FINITE, f"unexpected refusal {e}")
            self.calls["Index add of a NaN (refused, unlogged)"] += 1
            return
        expect(empty, "an add of rows holding a NaN went in")
        self.calls["Index add of nothing (unlogged)"] += 1

    # reads ----------------------------------------------------------------------------------------

    READS = {
        "Rank": ["search", "search_asymmetric"],
        "RankQuant": ["search", "search_asymmetric", "search_asymmetric_subset"],
        "NormalRankQuant": ["search", "search_asymmetric", "search_asymmetric_subset"],
        "SignBitmap": ["top_m_candidates", "top_m_candidates_batched", "score_all", "score_all_batched",
                       "build_query_bitmap"],
        "Bitmap": ["search", "search_subset", "top_m_candidates", "top_m_candidates_batched",
                   "top_m_candidates_batched_chunked", "build_query_bitmap_fp32", "body_overlap_scores_subset"],
    }
    BATCHED = {"search", "search_asymmetric", "top_m_candidates_batched", "top_m_candidates_batched_chunked",
               "score_all_batched"}
    SUBSET = {"search_asymmetric_subset", "search_subset", "body_overlap_scores_subset"}

    def op_read(self, slot):
        """One random read; now and then under the log lock, compared with the shadow."""
        rng = self.rng
        g = slot.gen
        kinds = ["len", "repr", "write"] + self.READS[slot.name]
        kind = kinds[rng.integers(len(kinds))]
        checked = rng.random() < 0.15
        if kind == "write":
            return self.op_write_load(slot, g, checked)
        rows = int(rng.integers(0, 5)) if kind in self.BATCHED else None
        k = int(rng.integers(0, 12))
        batch_size = int(rng.integers(1, 6))
        q, stable = self.queries(slot.dim, rows)
        if kind == "body_overlap_scores_subset":
            if self.rw is not None and rng.random() < 0.5:
                q, stable = self.rw.bitmap, False
            else:
                q = top_bits(q, 8)
        checked = checked and stable  # a rewritten input would differ between the two calls

        removes_seen = slot.removes_done
        ids = None
        if kind in self.SUBSET:
            try:
                n = len(g.index)
            except RuntimeError as e:
                return self.conflict(e)
            size = int(rng.integers(0, 20))
            if kind == "search_asymmetric_subset" and SUBSET_LIMIT:
                size = min(size, n)
            ids = rng.integers(0, n, size) if n else np.zeros(0, np.int64)
            if kind == "body_overlap_scores_subset":
                ids = np.sort(ids)
            ids = ids.astype([np.int64, np.uint32, np.int32][rng.integers(3)])

        def call(index):
            if kind == "len":
                return len(index)
            if kind == "repr":
                return repr(index)
            if kind in self.SUBSET:
                return getattr(index, kind)(q, ids) if kind == "body_overlap_scores_subset" else \
                    getattr(index, kind)(q, ids, k)
            if kind == "top_m_candidates_batched_chunked":
                return index.top_m_candidates_batched_chunked(q, k, batch_size)
            if kind.startswith("build_query_bitmap") or kind == "score_all" or kind == "score_all_batched":
                return getattr(index, kind)(q)
            return getattr(index, kind)(q, k)

        try:
            if checked:
                with slot.lock:
                    res = call(g.index)
                    want = call(g.shadow)
                expect(same(res, want), f"{slot.name}.{kind}: live index and shadow differ:\n  {res!r}\n  {want!r}")
            else:
                res = call(g.index)
        except RuntimeError as e:
            return self.conflict(e)
        except ValueError as e:
            # A list drawn no longer than the index may have grown longer than it through a swap
            # removal since.
            if ids is not None and "exceeds n_vectors" in str(e) and slot.removes_started != removes_seen:
                self.notes["subset ids gone stale"] += 1
                return
            if stable or str(e) != NON_FINITE:
                raise
            self.notes["reads refused for an infinity"] += 1
            return
        except IndexError:
            # Ids drawn below len(index) may have gone out of range through a swap removal since.
            if ids is None or slot.removes_started == removes_seen:
                raise
            self.notes["subset ids gone stale"] += 1
            return
        self.check_read(slot, kind, res, q, stable, rows, k, ids)
        self.calls[kind] += 1
        self.notes["reads checked against the shadow"] += checked

    def check_read(self, slot, kind, res, q, stable, rows, k, ids):
        d = slot.dim
        if kind == "len":
            expect(isinstance(res, int) and 0 <= res <= MAX_VECTORS, f"len {res}")
        elif kind == "repr":
            head = {"Rank": "Rank(dim=32, n=", "RankQuant": "RankQuant(dim=32, bits=4, n=",
                    "NormalRankQuant": "NormalRankQuant(dim=32, bits=3, n=",
                    "SignBitmap": "SignBitmap(dim=64, n=", "Bitmap": "Bitmap(dim=64, n_top=8, n="}[slot.name]
            expect(re.fullmatch(re.escape(head) + r"\d+\)", res) is not None, f"repr {res!r}")
        elif kind in ("search", "search_asymmetric"):
            check_ranked(res, rows, k)
        elif kind in ("search_asymmetric_subset", "search_subset"):
            check_ranked(res, None, k, candidates=ids)
        elif kind.startswith("top_m_candidates"):
            check_shortlist(res, rows, k)
        elif kind.startswith("score_all"):
            expect(res.dtype == np.uint32 and res.ndim == (1 if rows is None else 2), f"{res.dtype} {res.shape}")
            expect(rows is None or res.shape[0] == rows, f"shape {res.shape} for {rows} queries")
            expect((res <= d).all(), f"agreement above {d}: {res}")
        elif kind.startswith("build_query_bitmap"):
            expect(res.dtype == np.uint64 and res.shape == (d // 64,), f"{res.dtype} {res.shape}")
            if stable:
                want = sign_bits(q) if kind == "build_query_bitmap" else top_bits(q, 8)
                expect(same(res, want), f"{kind} gave {res} for {q}, expected {want}")
            elif kind == "build_query_bitmap_fp32":
                expect(int(np.unpackbits(res.view(np.uint8)).sum()) == 8, f"{res} has not 8 bits set")
        elif kind == "body_overlap_scores_subset":
            expect(res.dtype == np.uint32 and res.shape == ids.shape, f"{res.dtype} {res.shape} for {ids.shape}")
            expect((res <= 8).all(), f"overlaps above n_top: {res}")

    def op_write_load(self, slot, g, checked):
        path = os.path.join(self.run.tmpdir, f"w{self.wid}-{slot.name}")
        try:
            if checked:
                with slot.lock:
                    g.index.write(path)
                    g.shadow.write(path + ".shadow")
            else:
                g.index.write(path)
        except RuntimeError as e:
            return self.conflict(e)
        loaded = type(g.index).load(path)
        loaded.write(path + ".again")
        with open(path, "rb") as f1, open(path + ".again", "rb") as f2:
            expect(f1.read() == f2.read(), f"{slot.name}: a loaded file writes different bytes")
        if checked:
            with open(path, "rb") as f1, open(path + ".shadow", "rb") as f2:
                expect(f1.read() == f2.read(), f"{slot.name}: live index and shadow write different bytes")
        expect(loaded.dim == slot.dim, f"loaded dim {loaded.dim}")
        self.calls["write + load"] += 1
        self.notes["reads checked against the shadow"] += checked

    # forks ----------------------------------------------------------------------------------------

    def op_fork(self):
        """Forks; the child works with every index and must find each one free. A quiet fork holds
        every log lock, so nothing logged is in flight; a wild one does not, and half the wild ones
        are timed to land inside a big add, which the child must find either done or dropped whole.
        Either way the child knows what each index must hold and compares it with the shadow."""
        run = self.run
        if not run.fork_lock.acquire(blocking=False):
            return
        big = None
        try:
            quiet = UNDER_ASAN or self.rng.random() < 0.5
            if not quiet and self.rng.random() < 0.5:
                slot = run.slots[self.rng.integers(len(run.slots))]
                big = threading.Thread(target=self.big_add, args=(slot,))
                big.start()
                wait_until = time.monotonic() + 0.05
                while slot.gen.pending is None and big.is_alive() and time.monotonic() < wait_until:
                    time.sleep(0.0001)
                time.sleep(self.rng.uniform(0, 0.002))
            batches = {d: self.rng.standard_normal((3, d)).astype(np.float32) for d in (32, 64)}
            held = [s.lock for s in run.slots] if quiet else []
            for lock in held:
                lock.acquire()
            try:
                r, w = os.pipe()
                pid = os.fork()
                if pid == 0:  # child: no locks, no printing, report through the pipe
                    code = 1
                    try:
                        os.close(r)
                        os.write(w, self.child(batches).encode())
                        code = 0
                    except BaseException:
                        os.write(w, traceback.format_exc().encode()[-60000:])
                    finally:
                        os._exit(code)
            finally:
                for lock in held:
                    lock.release()
            os.close(w)
            deadline = time.monotonic() + CHILD_TIMEOUT
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    os.close(r)
                    raise Failure(f"fork child {pid} hung for {CHILD_TIMEOUT} s")
                time.sleep(0.002)
            with os.fdopen(r, "rb") as f:
                report = f.read().decode(errors="replace")
            code = os.waitstatus_to_exitcode(status)
            expect(code == 0, f"{'quiet' if quiet else 'wild'} fork child exited with {code}:\n{report}")
            self.notes["forks (quiet)" if quiet else "forks (wild)"] += 1
            for outcome in report.split():
                self.notes[f"forks in an add: the child found it {outcome}"] += 1
        finally:
            run.fork_lock.release()
            if big is not None:
                big.join()

    def big_add(self, slot):
        try:
            self.op_add(slot, BIG_ADD)
        except FAILURES:
            self.run.fail(f"worker {self.wid}, big add to {slot.name} before a fork", traceback.format_exc())

    def child(self, batches):
        """In the forked child: checks and uses every index. Returns the fate of any add in flight."""
        run = self.run
        outcomes = []
        for slot in run.slots:
            g = slot.gen
            index, shadow = g.index, g.shadow
            n = len(index)  # a RuntimeError here is access state left over from the parent's threads
            logged = len(g.log)
            base = g.log[-1][2] if g.log else 0
            pending = g.pending
            in_flight = pending is not None and pending[0] == logged
            if in_flight and pending[3] != 0:
                expect(n in (base, base + pending[3]),
                       f"{slot.name}: child sees {n} vectors, the parent had {base} and was changing it by {pending[3]}")
                if pending[1] == "add":
                    outcomes.append("done" if n != base else "dropped")
            else:
                expect(n == base, f"{slot.name}: child sees {n} vectors, the parent's log says {base}")
            if g.shadow_applied == logged:  # the shadow is not in the middle of a change
                if n != base:  # the change in flight finished: the shadow takes it too
                    apply(shadow, (pending[1], pending[2] if pending[1] == "add" else (pending[2], n), n))
                compare(slot, index, shadow, run.fixed,
                        os.path.join(run.tmpdir, f"child{os.getpid()}-{slot.name}-shadow"),
                        "the child's index and the shadow")
            x = batches[slot.dim]
            index.add(x)
            expect(len(index) == n + 3, f"{slot.name}: {len(index)} vectors after adding 3 to {n}")
            if slot.removable:
                moved = index.swap_remove(0)
                expect(moved == n + 2, f"{slot.name}: swap_remove(0) moved {moved}, expected {n + 2}")
            probe(slot, index, run.fixed)
            path = os.path.join(run.tmpdir, f"child{os.getpid()}-{slot.name}")
            if slot.is_index:
                index.save(path)
                loaded = tarnel.Index.load(path)
                expect(stage_rows(loaded) == stage_rows(index), f"{slot.name}: the loaded stages hold other rows")
            else:
                index.write(path)
                loaded = type(index).load(path)
            expect(len(loaded) == len(index), f"{slot.name}: loaded {len(loaded)} vectors of {len(index)}")
        return " ".join(outcomes)

    # the loop -------------------------------------------------------------------------------------

    def index_op(self, slot, u):
        """One random call on a tarnel.Index slot, `u` uniform in [0, 1)."""
        for bound, name, op in ((0.15, "add", self.op_add), (0.20, "add (must change nothing)", self.op_index_nothing),
                                (0.27, "save + load", self.op_index_save_load), (1.0, "read", self.op_index_read)):
            if u < bound:
                self.run.doing[self.wid] = f"{slot.name} {name}"
                return op(slot)

    def loop(self):
        run = self.run
        rng = self.rng
        # Workers run under different thread limits (none, or a cap of 1-3 threads), so capped and
        # uncapped calls share the pool, and forks land while capped loops run.
        tarnel.thread_limit([None, 1, 2, 3][self.wid % 4])
        while not run.stop.is_set():
            slot = run.slots[rng.integers(len(run.slots))]
            u = rng.random()
            try:
                if u < 0.05 and time.monotonic() >= run.next_fork:
                    run.next_fork = time.monotonic() + rng.uniform(0.2, 0.8)
                    run.doing[self.wid] = "fork"
                    self.op_fork()
                elif slot.is_index:
                    self.index_op(slot, u)
                elif u < 0.12:
                    run.doing[self.wid] = f"{slot.name}.add"
                    self.op_add(slot)
                elif u < 0.20 and slot.removable:
                    run.doing[self.wid] = f"{slot.name}.swap_remove"
                    self.op_swap_remove(slot)
                elif u < 0.23:
                    run.doing[self.wid] = f"{slot.name}.add (empty)"
                    self.op_empty_add(slot)
                elif u < 0.25 and slot.removable:
                    run.doing[self.wid] = f"{slot.name}.swap_remove (out of range)"
                    self.op_remove_out_of_range(slot)
                else:
                    run.doing[self.wid] = f"{slot.name} read"
                    self.op_read(slot)
            except FAILURES:
                run.fail(f"worker {self.wid}, {run.doing.get(self.wid)}", traceback.format_exc())
                return
        run.doing[self.wid] = "done"


# --- checking a generation against its log ---------------------------------------------------------


def check_generation(run, slot, g):
    """Rebuilds g's index from its log: it must answer like the live one, and so must the shadow."""
    fresh = slot.make()
    if slot.is_index:
        replay_records(run, slot, g, fresh)
    else:
        for entry in g.log:
            apply(fresh, entry)
    expect(len(g.index) == g.n, f"{slot.name}: {len(g.index)} vectors, the log adds up to {g.n}")
    path = os.path.join(run.tmpdir, f"check-{slot.name}")
    compare(slot, g.index, fresh, run.fixed, path, "the live index and its replayed log")
    compare(slot, g.index, g.shadow, run.fixed, path, "the live index and the shadow")


def replay_records(run, slot, g, fresh):
    """Applies g's log to the empty `fresh` one change at a time. Each recorded result (a search, a
    len, the probes of a loaded save) must equal what the replayed index gives at one of the log
    lengths its call spanned."""
    records = sorted(g.records, key=lambda r: r[0])
    waiting, i = [], 0
    for length in range(len(g.log) + 1):
        if length:
            apply(fresh, g.log[length - 1])
        while i < len(records) and records[i][0] <= length:
            waiting.append(records[i])
            i += 1
        probes = None
        still = []
        for first, last, kind, spec, got in waiting:
            if kind == "search":
                want = fresh.search(spec[0], spec[1], m=spec[2])
            elif kind == "len":
                want = len(fresh)
            else:
                probes = probes or tuple(probe(slot, fresh, run.fixed))
                want = probes
            if same(got, want):
                continue
            expect(last > length, f"{slot.name}: a {kind} made while the log went from {first} to {last} changes "
                                  f"equals the replayed index at none of them:\n  {spec!r}\n  {got!r}")
            still.append((first, last, kind, spec, got))
        waiting = still
    expect(not waiting, f"{slot.name}: {len(waiting)} results equal the replayed index at no moment, "
                        f"first {waiting[:1]!r}")


def storm_add(run, slot, rng):
    """On the main thread: a logged add of tens of pieces into which a storm of signals is timed,
    each raising Interrupted inside Index.add (Ctrl-C held down). The index must then hold every
    row of the add (a signal may land after the commit, before the call returns) or none."""
    rows = rng.standard_normal((int(rng.integers(50, 400)), slot.dim)).astype(np.float32)
    with slot.lock:
        g = slot.gen
        if g.n + len(rows) > MAX_VECTORS:
            return
        g.pending = (len(g.log), "add", rows, len(rows))
        try:
            run.storm(rng.uniform(0, 0.002))
            try:
                g.index.add(rows)
                outcome = "completed"
            except Interrupted:
                run.calm()
                held = settled_rows(g.index)
                expect(held in (g.n, g.n + len(rows)), f"{slot.name}: {held} rows after an add of {len(rows)} to "
                                                       f"{g.n} was interrupted")
                outcome = "interrupted, after its commit" if held != g.n else "interrupted"
            except RuntimeError as e:
                expect(CONFLICT.match(str(e)) is not None, f"unexpected RuntimeError {e}")
                outcome = "refused"
        finally:
            run.calm()
            g.pending = None
        run.main_notes[f"Index adds in a signal storm: {outcome}"] += 1
        if outcome in ("completed", "interrupted, after its commit"):
            entry = ("add", rows, g.n + len(rows))
            g.log.append(entry)
            g.n += len(rows)
            apply(g.shadow, entry)
            g.shadow_applied = len(g.log)


def settled_rows(index):
    """The rows of every stage, once the unlogged calls that race everything let go of them."""
    for _ in range(1000):
        try:
            return stage_rows(index)[0]
        except RuntimeError as e:
            if not CONFLICT.match(str(e)):
                raise
            time.sleep(0.001)
    raise Failure("the stages stayed taken for a second")


def renew(run, until):
    """On the main thread while the workers run: replaces generations grown past RETIRE_AT and
    checks each retired one once calls that found it have had time to end."""
    retired = collections.deque()
    rng = np.random.default_rng([run.seed, 999])
    index_slots = [slot for slot in run.slots if slot.is_index]
    while not run.stop.wait(0.05) and time.monotonic() < until:
        if rng.random() < 0.5:
            try:
                storm_add(run, index_slots[rng.integers(len(index_slots))], rng)
            except FAILURES:
                run.fail("main thread, an Index add through a signal storm", traceback.format_exc())
        now = time.monotonic()
        for slot in run.slots:
            if slot.gen.n >= RETIRE_AT or len(slot.gen.records) >= RECORDS_AT:
                with slot.lock:
                    old, slot.gen = slot.gen, Generation(slot.make)
                retired.append((now, slot, old))
        while retired and now - retired[0][0] > 1.0:
            _, slot, old = retired.popleft()
            for attempt in range(40):
                try:
                    check_generation(run, slot, old)
                    break
                except RuntimeError as e:  # a slow call that still uses it; anything else is a failure
                    if not CONFLICT.match(str(e)) or attempt == 39:
                        run.fail(f"check of a retired {slot.name}", traceback.format_exc())
                        break
                    time.sleep(0.05)
                except FAILURES:
                    run.fail(f"check of a retired {slot.name}", traceback.format_exc())
                    break
            run.retired += 1
    return [(slot, g) for _, slot, g in retired]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seed", type=int, default=None, help="default: a fresh one, printed")
    args = parser.parse_args(argv)
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)  # forking threads is the point
    np.set_printoptions(threshold=40, edgeitems=4)  # reports quote results

    _feed.CALL_BYTES = 4 * INDEX_DIM * PIECE_ROWS  # an Index add is a native call per 16 rows
    run = Run(args)
    signal.signal(signal.SIGALRM, run.on_signal)
    print(f"stress: {args.threads} threads for {args.seconds:g} s, seed {args.seed}, "
          f"TARNEL_NUM_THREADS={os.environ.get('TARNEL_NUM_THREADS', '(unset)')}", flush=True)
    threads = []
    for wid in range(args.threads):
        rewriter = None
        if wid % 2 == 1:
            rewriter = Rewriter(np.random.default_rng([args.seed, 1000 + wid]))
            threads.append(threading.Thread(target=rewriter.run, args=(run.stop,), daemon=True, name=f"rewriter-{wid}"))
        worker = Worker(run, wid, rewriter)
        threads.append(threading.Thread(target=worker.loop, daemon=True, name=f"worker-{wid}"))
    start = time.monotonic()
    for t in threads:
        t.start()
    unchecked = renew(run, start + args.seconds)
    run.stop.set()
    join_deadline = time.monotonic() + CHILD_TIMEOUT + 30
    for t in threads:
        t.join(max(0.0, join_deadline - time.monotonic()))
        if t.is_alive():
            wid = int(t.name.split("-")[1])
            run.fail(t.name, f"did not stop; last doing {run.doing.get(wid)!r}")
    elapsed = time.monotonic() - start
    stuck = any(t.is_alive() for t in threads)
    if not stuck:
        for slot, g in unchecked + [(slot, slot.gen) for slot in run.slots]:
            try:
                check_generation(run, slot, g)
            except FAILURES:
                run.fail(f"check of {slot.name}", traceback.format_exc())

    run.main_notes["signals that raised in an Index add"] = run.signal_hits
    calls, notes = collections.Counter(), collections.Counter()
    for c in run.calls:
        calls.update(c)
    for c in run.notes:
        notes.update(c)
    print(f"stress: {sum(calls.values())} calls in {elapsed:.1f} s; "
          + ", ".join(f"{k} {v}" for k, v in sorted(notes.items())))
    print("stress: calls by kind: " + ", ".join(f"{k} {v}" for k, v in sorted(calls.items())))
    print(f"stress: {run.retired} indexes replaced and checked during the run; at the end: "
          + ", ".join(f"{s.name} {s.gen.n} vectors ({len(s.gen.log)} logged changes)" for s in run.slots))
    if not stuck:
        run.tmp.cleanup()
    if run.failures:
        print(f"stress: FAILED, {len(run.failures)} failure(s), seed {args.seed}:", file=sys.stderr)
        for f in run.failures[:20]:
            print(f, file=sys.stderr)
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(1)  # threads may still be stuck in a call
    print("stress: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
