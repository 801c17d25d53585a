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

Two tarnel.Index slots (shortlist=None and shortlist="sign") are used as stores.
Adds go in pieces of 16 rows, so that one add is many native calls for a fork, a
signal or another thread to land between. Logged changes: adds with default ids
and with ids of their own (each thread takes fresh ones from a range of its own,
and now and then adds its removed ones again), some failing half-way (an input
rewritten to hold a NaN after it was checked); removes of live ids mixed with
unknown, removed and repeated ones, which compact by themselves past the
generation's compact_fraction; compactions; and, on the main thread, adds,
removes and compactions cut by a storm of signals whose handler raises (Ctrl-C
held down). Unlogged, racing everything: adds of nothing, of a NaN, of ids the
index must refuse, removes of ids it never held. Reads: searches (unfiltered,
one filter for every query, one per query), len, contains, get_ids, n_removed,
saves loaded and memory-mapped. Every result and every loaded save must equal the
replayed index at one moment of the call; a search returns only ids its filter
allows and the index held during the call (a model of the ids keeps when each
was added and removed); the stages and the id map always hold as many rows as
each other; a change that is refused leaves the ids and n_removed as they were,
and one that succeeds or is cut off leaves those of before or after it; a child
forked during an add, a remove or a compaction finds the one or the other. At
the end each index must hold the model's ids and n_removed, answer alike when
saved and loaded or mapped, search alike once compacted, and answer every search,
filtered or not, as an index built from the vectors it allows alone would.

The interpreter switches threads every 50 us (--switch-interval) rather than every
5 ms, so that other threads' calls land between the few bytecodes that separate
two native calls of one method too (a removal and the compaction it sets off).

    .venv/bin/python scripts/stress.py                        # 8 threads, 20 s
    .venv/bin/python scripts/stress.py --seconds 120          # the longer run
    TARNEL_NUM_THREADS=1 .venv/bin/python scripts/stress.py --seconds 60
    TARNEL_NUM_THREADS=6 .venv/bin/python scripts/stress.py --seconds 60   # caps below the pool size

tests/python/test_stress.py runs it for a few seconds. Exit status 0 when every
check held, 1 with a report of what went wrong otherwise.
"""
import argparse
import collections
import contextlib
import faulthandler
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
# scripts/python_asan.sh) every fork is a quiet one, made while no other thread is in a call: the
# fork closes the run's gate (Gate) and waits until every call that passed it is over.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
FLOAT_DTYPES = (np.float32, np.float32, np.float32, np.float64, np.float16)
# RankQuant.search_asymmetric_subset refuses (FatalCoreError, by design) a candidate list longer
# than the index, which only repeats can make; its candidate lists are kept no longer than that.
SUBSET_LIMIT = True
STORM_CODES = frozenset(f.__code__ for f in (tarnel.Index.add, tarnel.Index.remove, tarnel.Index.compact))
FAILURES = (Exception, FatalCoreError)  # FatalCoreError is a BaseException: `except Exception` misses it
INDEX_DIM = 64
PIECE_ROWS = 16           # rows per native call of a tarnel.Index add
STORM_INTERVAL = 100e-6   # seconds between the signals of a storm on the main thread
# Threads take turns with the interpreter lock this often (5 ms by default), so that other threads'
# calls land between the few bytecodes of a Python method, between two native calls of one change.
SWITCH_INTERVAL = 50e-6
COMPACT_FRACTIONS = (0.02, 0.1, tarnel.index.COMPACT_FRACTION)  # of the live tarnel.Index generations in turn
RECORDS_AT = 3000         # results kept for the replay check before a tarnel.Index is replaced
# tarnel.Index ids. Adds with ids of their own take fresh ones from the adding thread's range, far
# below zero, where default ids (counting up from 0) never reach, so only a real conflict refuses
# one; every PINNED-th of them is never removed, so an add that repeats it must be refused. No add
# ever uses the ids at and above UNKNOWN: filters and removes mix them in.
ID_SPAN = 1 << 40
PINNED = 8
UNKNOWN = 1 << 60
MAIN_THREAD = -1          # the worker id of the main thread's changes


class Failure(Exception):
    """A check that did not hold."""


class Interrupted(Exception):
    """What the signal handler of the main thread's storms raises (a stand-in for KeyboardInterrupt,
    which a real Ctrl-C must keep)."""


def expect(cond, what):
    """Raises Failure(what) unless cond; `what` may be a function giving it, so that the message
    (arrays and all) is only formatted for a check that failed."""
    if not cond:
        raise Failure(what() if callable(what) else what)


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

    made = 0  # tarnel.Index generations made, which take COMPACT_FRACTIONS in turn

    def __init__(self, slot):
        self.index = slot.make()
        self.shadow = make_replica(slot)
        self.log = []            # (op, payload, len after): ("add", rows) or ("swap_remove", (idx, moved));
                                 # tarnel.Index: ("add", (rows, ids, assigned)), ("remove", (ids, gone))
                                 # or ("compact", None); a remove that compacts is both
        self.n = 0               # len after the last logged change
        self.shadow_applied = 0  # log entries the shadow has taken
        self.pending = None      # (len(log), op, payload, change in len) while a change is in flight;
                                 # tarnel.Index: (len(log), Plan)
        self.retired = None      # time.monotonic() when a newer generation replaced it
        self.records = []        # tarnel.Index: (first, last, kind, spec, result) checked against the replay
        if slot.is_index:
            self.model = Model()
            # removes compact by themselves past this fraction of removed rows: at most removes, or
            # now and then, or (the default) seldom
            Generation.made += 1
            self.index.compact_fraction = COMPACT_FRACTIONS[(Generation.made - 1) % len(COMPACT_FRACTIONS)]


class Model:
    """What a tarnel.Index holds by its log, kept with it under the slot's lock.

    `state` is (ids in the order get_ids gives them, n_removed), replaced whole after each change,
    so a forked child or a reader finds one or the other. `spans[id]` are the log lengths at which
    the index held it, [start, end) pairs (end None while it does). `pool` holds the live ids a
    remove may take (all but the pinned), `dead[wid]` the removed ids of worker wid's range, which
    only it adds again; `all_ids` every id ever added, for filters."""

    def __init__(self):
        self.live = {}        # id -> None, in row order
        self.pool, self.pos = [], {}
        self.pinned = []
        self.dead = collections.defaultdict(dict)
        self.spans = {}
        self.all_ids = []
        self.next_id = 0      # the first id of an add without ids
        self.n_removed = 0
        self.state = ((), 0)

    def commit(self, at, plan, state):
        """The model after `plan` committed as log entry `at`, leaving `state`."""
        if plan.op == "add":
            for x in plan.assigned:
                self.live[x] = None
                self.spans.setdefault(x, []).append([at + 1, None])
                self.all_ids.append(x)
                owner = owner_of(x)
                if owner is not None and (x - id_base(owner)) % PINNED == 0:
                    self.pinned.append(x)
                else:
                    self.pos[x] = len(self.pool)
                    self.pool.append(x)
                if owner is not None:
                    self.dead[owner].pop(x, None)
            if plan.assigned:
                self.next_id = max(self.next_id, max(plan.assigned) + 1)
        elif plan.op == "remove":
            for x in plan.gone:
                del self.live[x]
                self.spans[x][-1][1] = at + 1
                i, last = self.pos.pop(x), self.pool.pop()
                if last != x:
                    self.pool[i], self.pos[last] = last, i
                owner = owner_of(x)
                if owner is not None:
                    self.dead[owner][x] = None
        self.n_removed = state[1]
        self.state = state


def id_base(wid):
    """The first id of the explicit ids of worker `wid` (MAIN_THREAD included): ID_SPAN of them."""
    return -(wid + 3) * ID_SPAN


def owner_of(x):
    """The worker whose range holds id `x`, or None for a default id."""
    return None if x >= 0 else -(x // ID_SPAN) - 3


class Plan:
    """A logged change to a tarnel.Index, made from its model under the slot's lock: the call, and
    the states (ids, n_removed) the index may be in once it has run. A remove may leave two: it
    compacts by itself past compact_fraction, unless another thread holds the index then."""

    def __init__(self, model, op, call, afters, *, rows=None, ids=None, assigned=(), arg=None, gone=()):
        self.op, self.call = op, call
        self.before = model.state
        self.afters = afters
        self.rows, self.ids, self.assigned, self.arg, self.gone = rows, ids, list(assigned), arg, list(gone)

    @staticmethod
    def add(model, rows, ids, arg):
        """Adds `arg` (which encodes like `rows`) with `ids` (None: the next default ones)."""
        assigned = range(model.next_id, model.next_id + len(rows)) if ids is None else ids.tolist()
        ids_before, removed = model.state
        return Plan(model, "add", lambda index: index.add(arg, ids=ids), [(ids_before + tuple(assigned), removed)],
                    rows=rows, ids=ids, assigned=assigned)

    @staticmethod
    def remove(model, arg, gone):
        """Removes the ids of `arg`, of which `gone` (distinct) are live."""
        ids_before, removed = model.state
        drop = set(gone)
        kept = tuple(x for x in ids_before if x not in drop)
        afters = [(kept, removed + len(gone))] + ([(kept, 0)] if gone else [])
        return Plan(model, "remove", lambda index: index.remove(arg), afters, arg=arg, gone=gone)

    @staticmethod
    def compact(model):
        return Plan(model, "compact", lambda index: index.compact(), [(model.state[0], 0)])

    @property
    def width(self):
        """The log entries it may make: a remove compacting after it makes two, and a reader may
        find the index between them (the compaction is a transaction of its own)."""
        return 2 if self.op == "remove" else 1

    def entries(self, state):
        """The log entries of the change that left `state`."""
        n = len(state[0])
        if self.op == "add":
            return [("add", (self.rows, self.ids, self.assigned), n)]
        if self.op == "remove":
            return [("remove", (self.arg, self.gone), n)] + ([("compact", None, n)] if self.compacted(state) else [])
        return [("compact", None, n)]

    def compacted(self, state):
        return self.op == "remove" and bool(self.gone) and state == self.afters[-1]


def index_state(index):
    """(ids, n_removed) of a tarnel.Index."""
    return tuple(index.get_ids().tolist()), index.n_removed


def settled(call, what="the index"):
    """call(), retried while calls racing everything unlogged hold the index (they let go soon)."""
    for _ in range(1000):
        try:
            return call()
        except RuntimeError as e:
            if not CONFLICT.match(str(e)):
                raise
            time.sleep(0.001)
    raise Failure(f"{what} stayed taken for a second")


def describe_state(state):
    ids, removed = state
    return f"{len(ids)} ids ({list(ids[:4])}..{list(ids[-2:])}), n_removed {removed}"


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
        self.gen = Generation(self)
        self.dim = self.gen.index.dim
        self.removable = removable
        self.lock = threading.Lock()
        self.removes_started = 0
        self.removes_done = 0


class IndexSlot(Slot):
    """A tarnel.Index as a store: adds with ids and without, removes, compactions; read through
    searches (filtered ones too), id lookups, saves and loads."""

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
    """The rows of every stage of a tarnel.Index and of its id map, read at one moment (as a search
    or a save holds them); they must agree."""
    with index._snapshot() as snap:
        rows = snap.counts
    expect(len(set(rows)) == 1, lambda: f"the stages and the id map hold different numbers of rows: {rows}")
    return rows


def apply(index, entry):
    """Applies a logged change; a swap removal must move the same vector it moved first, an Index
    removal remove as many as it did first."""
    op, payload, _ = entry
    if op == "add":
        if isinstance(index, tarnel.Index):
            rows, ids, _ = payload
            index.add(rows, ids=ids)
        else:
            index.add(payload)
    elif op == "remove":
        ids, gone = payload
        got = index.remove(ids)
        expect(got == len(gone), lambda: f"replayed remove took {got} ids, the logged call {len(gone)}")
    elif op == "compact":
        index.compact()
    else:
        idx, moved = payload
        got = index.swap_remove(idx)
        expect(got == moved, lambda: f"replayed swap_remove({idx}) moved {got}, the logged call moved {moved}")


def make_replica(slot):
    """An empty index for a log to be applied to: a tarnel.Index compacts only where the log says."""
    index = slot.make()
    if slot.is_index:
        index.compact_fraction = float("inf")
    return index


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
        ids = index.get_ids()
        out = [("len", n), ("repr", repr(index).replace(", mmap", "")), ("stage rows", stage_rows(index)),
               ("ids", ids), ("n_removed", index.n_removed)]
        for k in (0, 1, 7, n + 3):
            for m in (None, 3, 40):
                out.append((f"search k={k} m={m}", index.search(q, k, m=m)))
        # filters from the ids it holds, plus ids it does not: one for every query, and one per query
        # (a long one, short ones, an empty one)
        unknown = np.array([UNKNOWN, -1, -5, UNKNOWN + 7], np.int64)
        shared = np.concatenate([ids[::3], unknown])
        lists = [ids[1::2]] + [ids[i::11] for i in range(6)] + [np.zeros(0, np.int64)]
        for k in (1, 6, n + 3):
            for m in (None, 3):
                out.append((f"search k={k} m={m} filter=shared", index.search(q, k, m=m, filter=shared)))
                out.append((f"search k={k} m={m} filter=lists", index.search(q, k, m=m, filter=lists)))
        out.append(("contains", index.contains(np.concatenate([ids[::4], unknown]))))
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
        expect(same(x, y), lambda: f"{slot.name}: {what} differ in {label}:\n  {x!r}\n  {y!r}")
    if slot.is_index:
        a.save(path + ".a")
        b.save(path + ".b")
        fa, fb = saved_stages(path + ".a"), saved_stages(path + ".b")
        expect(fa == fb, lambda: f"{slot.name}: {what} save different bytes: " + ", ".join(
            f"{key}: {len(fa[key])} and {len(fb.get(key, b''))} bytes, first difference at "
            f"{next((i for i, (x, y) in enumerate(zip(fa[key], fb.get(key, b''))) if x != y), None)}"
            for key in fa if fa[key] != fb.get(key)))
        return
    a.write(path + ".a")
    b.write(path + ".b")
    with open(path + ".a", "rb") as fa, open(path + ".b", "rb") as fb:
        expect(fa.read() == fb.read(), lambda: f"{slot.name}: {what} write different file bytes")


def saved_stages(directory):
    """The bytes of each file a tarnel.Index save wrote, by its key in the manifest; the id map's as
    what it holds (ids_file_content)."""
    with open(os.path.join(directory, "manifest.json")) as f:
        files = json.load(f)["files"]
    out = {}
    for key, name in files.items():
        with open(os.path.join(directory, name), "rb") as f:
            out[key] = f.read()
    if "ids" in out:
        out["ids"] = ids_file_content(out["ids"])
    return out


def ids_file_content(data):
    """The rows, removed count, next default id, live bitmap and ids of an id map's file, without
    its lookup table: an add undone after the id map took its ids leaves the table grown (and ids
    0 .. n - 1 stored rather than implied), which changes no answer."""
    n, removed, next_id, slots, flags = np.frombuffer(data, "<i8", 5, 8).tolist()
    words = (n + 63) // 64
    ids = np.arange(n, dtype="<i8").tobytes() if flags & 1 else data[64 + 8 * words:64 + 8 * (words + n)]
    return n, removed, next_id, data[64:64 + 8 * words], ids


# --- result checks that hold whatever the index held at the time ------------------------------------


class TurnsNaN(np.ndarray):
    """Rows that read finite the first time (an add's check) and with a NaN in their last row after
    (the add itself): an add of them fails half-way, once its first pieces went in."""

    def __getitem__(self, key):
        out = np.array(np.asarray(self)[key])
        self.reads[0] += 1
        if self.reads[0] > 1:
            out[-1, 0] = np.nan
        return out

    @staticmethod
    def of(rows):
        x = rows.view(TurnsNaN)
        x.reads = [0]
        return x


def expect_read_only(slot, index):
    """A mapped tarnel.Index refuses every change with ValueError, and changes nothing."""
    before = index_state(index)
    for what, call in (("add", lambda: index.add(np.zeros((1, INDEX_DIM), np.float32))),
                       ("remove", lambda: index.remove(before[0][:1])), ("compact", index.compact)):
        try:
            call()
        except ValueError as e:
            expect(str(e) == tarnel.index.READ_ONLY, lambda: f"{slot.name}: a mapped index refused {what} with {e}")
        else:
            raise Failure(f"{slot.name}: a mapped index took a {what}")
    expect(index_state(index) == before, lambda: f"{slot.name}: a mapped index changed")


def check_ranked(res, rows, k, candidates=None):
    """(scores, ids) of `rows` queries (None: one query, 1-D), best first, ties to the lower id."""
    expect(isinstance(res, tuple) and len(res) == 2, lambda: f"expected (scores, ids), got {res!r}")
    scores, ids = res
    expect(scores.dtype == np.float32 and ids.dtype == np.int64, lambda: f"dtypes {scores.dtype}, {ids.dtype}")
    expect(scores.shape == ids.shape, lambda: f"shapes {scores.shape} and {ids.shape}")
    if rows is None:
        expect(scores.ndim == 1, lambda: f"shape {scores.shape} for one query")
        scores, ids = scores[None], ids[None]
    expect(scores.ndim == 2 and scores.shape[0] == (1 if rows is None else rows), lambda: f"shape {res[0].shape}")
    kk = scores.shape[1]
    expect(kk <= k, lambda: f"{kk} results for k={k}")
    expect(np.isfinite(scores).all() and (ids >= 0).all(), lambda: f"bad results {scores} {ids}")
    s0, s1, i0, i1 = scores[:, :-1], scores[:, 1:], ids[:, :-1], ids[:, 1:]
    if candidates is None:
        expect(((s0 > s1) | ((s0 == s1) & (i0 < i1))).all(), lambda: f"out of order: {scores} {ids}")
    else:
        expect(kk == min(k, len(candidates)), lambda: f"{kk} results for k={k} over {len(candidates)} candidates")
        expect(((s0 > s1) | ((s0 == s1) & (i0 <= i1))).all(), lambda: f"out of order: {scores} {ids}")
        expect(set(ids.ravel().tolist()) <= set(candidates.tolist()), lambda: f"ids {ids} not among {candidates}")


def check_index_result(res, rows, k, allowed=None):
    """(scores, ids) of a tarnel.Index search of `rows` queries: per row the ids found, distinct,
    best first, then padding (score -inf, id -1) up to the widest row. `allowed`: the ids each row
    may return (its filter), or None for an unfiltered search, whose rows are never padded. Ties go
    by the order of the adds, which the ids do not tell: the replay checks that."""
    expect(isinstance(res, tuple) and len(res) == 2, lambda: f"expected (scores, ids), got {res!r}")
    scores, ids = res
    expect(scores.dtype == np.float32 and ids.dtype == np.int64, lambda: f"dtypes {scores.dtype}, {ids.dtype}")
    expect(scores.shape == ids.shape and scores.ndim == 2 and scores.shape[0] == rows and scores.shape[1] <= k,
           lambda: f"shapes {scores.shape} and {ids.shape} for {rows} queries and k={k}")
    for i in range(rows):
        found = ids[i] != -1
        n = int(found.sum())
        expect(found[:n].all(), lambda: f"padding before results in row {i}: {ids[i]}")
        expect(allowed is not None or n == ids.shape[1], lambda: f"an unfiltered search padded row {i}: {ids[i]}")
        expect(np.isfinite(scores[i, :n]).all() and (scores[i, n:] == -np.inf).all(),
               lambda: f"scores {scores[i]} for {ids[i]}")
        expect(n < 2 or (scores[i, 1:n] <= scores[i, :n - 1]).all(), lambda: f"out of order: {scores[i]} {ids[i]}")
        got = ids[i, :n].tolist()
        expect(len(set(got)) == n, lambda: f"an id twice in {got}")
        expect(allowed is None or set(got) <= allowed[i], lambda: f"ids {got} outside the filter")


def check_shortlist(res, rows, m):
    expect(res.dtype == np.uint32, lambda: f"dtype {res.dtype}")
    r = res[None] if rows is None else res
    expect(r.ndim == 2 and r.shape[0] == (1 if rows is None else rows) and r.shape[1] <= m,
           lambda: f"shape {res.shape}")
    expect(all(len(set(x)) == len(x) for x in r.tolist()), lambda: f"repeated ids {res}")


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

    def run(self, stop, gate):
        rng = np.random.default_rng(self.rng.integers(1 << 62))
        turn = 0
        while not stop.is_set():
            turn += 1
            with gate.call():
                self.rewrite(rng, turn)

    def rewrite(self, rng, turn):
        quarter = np.float32(0.25)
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


class Gate:
    """What every thread passes for each call it makes, and what a fork under ASan closes: `close`
    waits until the calls already past it are over and holds back new ones until `open`. Outside
    ASan it lets everything through, so forks land in the middle of calls."""

    def __init__(self, active):
        self.active = active
        self.cond = threading.Condition()
        self.inside = 0
        self.closed = False

    @contextlib.contextmanager
    def call(self):
        if not self.active:
            yield
            return
        with self.cond:
            while self.closed:
                self.cond.wait()
            self.inside += 1
        try:
            yield
        finally:
            with self.cond:
                self.inside -= 1
                self.cond.notify_all()

    def close(self):
        with self.cond:
            while self.closed:
                self.cond.wait()
            self.closed = True
            while self.inside:
                self.cond.wait()

    def open(self):
        with self.cond:
            self.closed = False
            self.cond.notify_all()


class Run:
    def __init__(self, args):
        self.seed = args.seed
        self.slots = make_slots()
        self.fixed = make_fixed(self.seed)
        self.stop = threading.Event()
        self.failures = []
        self.failures_lock = threading.Lock()
        self.fork_lock = threading.Lock()
        self.gate = Gate(UNDER_ASAN)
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
        self.signal_hits = 0  # signals that raised Interrupted in an Index change
        self.main_next_id = id_base(MAIN_THREAD)

    def storm(self, delay):
        """From `delay` seconds on, a signal to the process every STORM_INTERVAL (see on_signal)."""
        self.storming = True
        signal.setitimer(signal.ITIMER_REAL, delay, STORM_INTERVAL)

    def calm(self):
        signal.setitimer(signal.ITIMER_REAL, 0)
        self.storming = False

    def on_signal(self, signum, frame):
        """Raises Interrupted on the main thread while a storm is on and an Index.add, remove or
        compact is running.
        It calls no Python function: a signal arriving while one is handled runs it again in the
        innermost Python frame, which must be this one to be told apart."""
        if not self.storming or frame is None or frame.f_code is Run.on_signal.__code__:
            return  # late, or arriving while the last one is handled
        f = frame
        while f is not None:
            if f.f_code in STORM_CODES:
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
        self.next_id = id_base(wid)  # the next explicit id of its range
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
                    expect(result == g.n - 1, lambda: f"swap_remove({payload}) of {g.n} vectors moved {result}")
                    payload = (payload, result)
                entry = (op, payload, g.n + delta)
                g.log.append(entry)
                g.n += delta
            finally:
                g.pending = None
            apply(g.shadow, entry)
            g.shadow_applied = len(g.log)
        self.calls[op] += 1

    def add_input(self, slot, rows=None):
        """(rows, arg, record, rewritten): an add's input `arg` and the rows it encodes like, `record`."""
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
        return rows, arg, record, rewritten

    def op_add(self, slot, rows=None):
        if slot.is_index:
            return self.op_index_add(slot, rows)
        rows, arg, record, rewritten = self.add_input(slot, rows)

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
            expect(str(e).startswith(f"index {1 << 40} out of range"), lambda: f"unexpected message {e}")
            self.calls["swap_remove (out of range)"] += 1
            return
        raise Failure("swap_remove(2**40) succeeded")

    # tarnel.Index --------------------------------------------------------------------------------

    @staticmethod
    def last_moment(g):
        """The longest log a call that has just returned may have seen: a change in flight has
        committed, maybe, before the log took it (the flag is read first: it is cleared after)."""
        return Worker.moment(g)[0]

    @staticmethod
    def moment(g):
        """(last_moment, the change in flight then or None)."""
        pending = g.pending
        return len(g.log) + (0 if pending is None else pending[1].width if isinstance(pending[1], Plan) else 1), pending

    def record(self, g, first, last, kind, spec, result):
        """Keeps a result for the replay, which must find it at one of the log lengths from `first`
        (taken before the call) to `last` (last_moment, right after it)."""
        if len(g.records) < RECORDS_AT:
            g.records.append((first, last, kind, spec, result))
            self.notes["Index results checked against the replay"] += 1

    def index_change(self, slot, make, nan_possible=False):
        """A logged change to a tarnel.Index, under the slot's lock: make(generation) gives a Plan or
        None. A change that succeeds must leave the index in one of the plan's states, which the
        model and the log then take (the log before `pending` is cleared, for a child forked
        meanwhile); one refused must leave it as it was."""
        with slot.lock:
            g = slot.gen
            plan = make(g)
            if plan is None:
                return
            g.pending = (len(g.log), plan)
            try:
                try:
                    result = plan.call(g.index)
                except RuntimeError as e:
                    self.conflict(e)
                    return self.expect_unchanged(slot, g, plan, f"refused ({e})")
                except ValueError as e:
                    if not (nan_possible and str(e) == NON_FINITE):
                        raise
                    self.notes["adds refused for a NaN"] += 1
                    return self.expect_unchanged(slot, g, plan, "refused for a NaN")
                state = self.outcome(slot, g, plan, result)
                entries = plan.entries(state)
                at = len(g.log)
                g.log += entries
                g.n = len(state[0])
                g.model.commit(at, plan, state)
            finally:
                g.pending = None
            for entry in entries:
                apply(g.shadow, entry)
            g.shadow_applied = len(g.log)
        self.calls[f"Index {plan.op}" + (" with ids" if plan.op == "add" and plan.ids is not None else "")] += 1

    def outcome(self, slot, g, plan, result):
        """The state a change that returned `result` left, checked against the plan."""
        if plan.op == "remove":
            expect(result == len(plan.gone), lambda: f"{slot.name}: remove of {len(plan.gone)} live ids among "
                                             f"{len(plan.arg)} returned {result}")
        removed = settled(lambda: g.index.n_removed)
        candidates = [s for s in plan.afters if s[1] == removed]
        expect(candidates, lambda: f"{slot.name}: n_removed {removed} after a {plan.op}; it may be one of "
                           f"{[s[1] for s in plan.afters]}")
        state = candidates[-1]
        if plan.op == "remove" and plan.gone:
            held = len(plan.before[0]) + plan.before[1]
            over = plan.before[1] + len(plan.gone) > g.index.compact_fraction * held
            compacted = plan.compacted(state)
            expect(over or not compacted, lambda: f"{slot.name}: a remove compacted below compact_fraction")
            if over and not compacted:
                self.notes["Index compactions a remove left to later (index in use)"] += 1
            elif compacted:
                self.notes["Index compactions by a remove"] += 1
        if self.rng.random() < 0.2:
            got = settled(lambda: index_state(g.index))
            expect(got == state, lambda: f"{slot.name}: after a {plan.op} the index holds {describe_state(got)}, the "
                                 f"model {describe_state(state)}")
            self.notes["Index changes checked against the model"] += 1
        return state

    def expect_unchanged(self, slot, g, plan, how):
        got = settled(lambda: index_state(g.index))
        expect(got == plan.before, lambda: f"{slot.name}: a {plan.op} {how} left {describe_state(got)}, "
                                   f"not {describe_state(plan.before)}")

    def fresh_ids(self, model, count):
        """Ids for an add: new ones of this thread's range, some of its removed ones again."""
        out = []
        dead = model.dead.get(self.wid)
        if dead and count and self.rng.random() < 0.3:
            out = list(dead)[:int(self.rng.integers(1, count + 1))]
        while len(out) < count:
            out.append(self.next_id)
            self.next_id += 1
        return np.array(out, np.int64)[self.rng.permutation(count)]

    def op_index_add(self, slot, rows=None):
        rows, arg, record, rewritten = self.add_input(slot, rows)
        explicit = self.rng.random() < 0.5

        def make(g):
            if g.n + rows > MAX_VECTORS:
                return None
            return Plan.add(g.model, record, self.fresh_ids(g.model, rows) if explicit else None, arg)

        self.index_change(slot, make, nan_possible=rewritten)

    def op_index_remove(self, slot, big=False):
        """A logged remove of live ids, with ids it must skip mixed in: repeats, removed ones,
        unknown ones; as a list, an array, a set or a tuple."""
        rng = self.rng

        def make(g):
            model = g.model
            if not model.pool:
                return None
            most = len(model.pool) // 2 if big else (8 if rng.random() < 0.8 else len(model.pool) // 8)
            most = min(max(1, most), len(model.pool))
            picks = rng.choice(len(model.pool), int(rng.integers(1, most + 1)), replace=False)
            gone = [model.pool[i] for i in picks]
            arg = list(gone)
            arg += [gone[i] for i in rng.integers(0, len(gone), int(rng.integers(0, 3)))]
            arg += [UNKNOWN + int(x) for x in rng.integers(0, 1000, int(rng.integers(0, 3)))]
            if len(model.all_ids) > len(model.pool):
                arg += [x for x in (model.all_ids[i] for i in rng.integers(0, len(model.all_ids), 3))
                        if x not in model.live]
            arg = [arg[i] for i in rng.permutation(len(arg))]
            arg = [arg, np.array(arg, np.int64), set(arg), tuple(arg)][rng.integers(4)]
            return Plan.remove(model, arg, gone)

        self.index_change(slot, make)

    def op_index_compact(self, slot):
        self.index_change(slot, lambda g: Plan.compact(g.model))

    def make_filter(self, g, rows):
        """(filter, allowed ids per query row) for a search of `rows` queries, or (None, None): ids
        the index holds or held, or never did; one collection for every query or one per query."""
        rng = self.rng
        u = rng.random()
        if u < 0.4:
            return None, None
        everything = g.model.all_ids

        def one():
            n = len(everything)
            ids = [everything[i] for i in rng.integers(0, n, int(rng.integers(0, 30)))] if n else []
            ids += [UNKNOWN + int(x) for x in rng.integers(0, 3, int(rng.integers(0, 2)))]
            form = rng.integers(6)
            if form == 5 and g.model.next_id > 0:  # a range of default ids
                lo = int(rng.integers(0, g.model.next_id))
                ids = range(lo, lo + int(rng.integers(0, 40)))
                return ids, set(ids)
            return [ids, np.array(ids, np.int64), set(ids), frozenset(ids), tuple(ids), ids][form], set(ids)

        if u < 0.75 or rows == 0:
            f, allowed = one()
            return f, [allowed] * rows
        pairs = [one() for _ in range(rows)]
        lists = [f for f, _ in pairs]
        return (lists if rng.random() < 0.5 else tuple(lists)), [a for _, a in pairs]

    def check_held(self, slot, g, ids, first, last, pending):
        """Every id a search returned is one the index held at a moment of the call: from the
        model's spans, or the add in flight then."""
        for x in set(ids.ravel().tolist()) - {-1}:
            if any(start <= last and (end is None or end > first) for start, end in list(g.model.spans.get(x, ()))):
                continue
            plan = pending[1] if pending is not None else None
            expect(plan is not None and plan.op == "add" and x in plan.assigned,
                   lambda: f"{slot.name}: a search made while the log went from {first} to {last} changes "
                   f"returned id {x}, held at {g.model.spans.get(x)}")

    def op_index_read(self, slot):
        rng = self.rng
        g = slot.gen
        kind = ["search", "search", "search", "search", "len", "repr", "stage rows", "contains", "get_ids",
                "n_removed"][rng.integers(10)]
        rows = int(rng.integers(0, 5))
        q, stable = self.queries(slot.dim, rows)
        k, m = int(rng.integers(0, 13)), [None, 1, 3, 12, 40][rng.integers(5)]
        filt, allowed = self.make_filter(g, rows) if kind == "search" else (None, None)
        probe_ids = None
        if kind == "contains":
            n = len(g.model.all_ids)
            probe_ids = np.array([g.model.all_ids[i] for i in rng.integers(0, n, 20)] if n else [], np.int64)
            probe_ids = np.concatenate([probe_ids, [UNKNOWN, -1]])
        checked = stable and rng.random() < 0.15

        def call(index):
            if kind == "search":
                return index.search(q, k, m=m, filter=filt)
            if kind == "len":
                return len(index)
            if kind == "repr":
                return repr(index)
            if kind == "contains":
                return index.contains(probe_ids)
            if kind == "get_ids":
                return index.get_ids()
            if kind == "n_removed":
                return index.n_removed
            return stage_rows(index)

        first = len(g.log)
        try:
            if checked:
                with slot.lock:
                    res, want = call(g.index), call(g.shadow)
                expect(same(res, want),
                       lambda: f"{slot.name}.{kind}: live index and shadow differ:\n  {res!r}\n  {want!r}")
            else:
                res = call(g.index)
        except RuntimeError as e:
            return self.conflict(e)
        except ValueError as e:
            if stable or str(e) != NON_FINITE:
                raise
            self.notes["reads refused for an infinity"] += 1
            return
        last, pending = self.moment(g)
        if kind == "search":
            check_index_result(res, rows, k, allowed)
            self.check_held(slot, g, res[1], first, last, pending)
            self.notes["Index searches filtered"] += filt is not None
        elif kind == "repr":
            expect(re.fullmatch(r"Index\(dim=64, bits=4, shortlist=(None|'sign'), m=12, preprocess=none, n=\d+, "
                                r"bytes_per_vec=\d+(, removed=\d+)?\)", res) is not None, lambda: f"repr {res!r}")
        elif kind == "contains":
            expect(res.dtype == np.bool_ and res.shape == probe_ids.shape and not res[-2:].any(),
                   lambda: f"contains {res}")
        if not checked and (stable or kind != "search") and kind not in ("repr", "stage rows"):
            spec = (q, k, m, filt) if kind == "search" else probe_ids
            self.record(g, first, last, kind, spec, res)
        self.calls[f"Index {kind}"] += 1
        self.notes["reads checked against the shadow"] += checked

    def op_index_save_load(self, slot):
        """A save racing everything: refused, or a directory that loads, read or mapped, as the index
        at one moment; a mapped one refuses every change."""
        g = slot.gen
        path = os.path.join(self.run.tmpdir, f"w{self.wid}-{slot.name}")
        first = len(g.log)
        try:
            g.index.save(path)
        except RuntimeError as e:
            return self.conflict(e)
        last = self.last_moment(g)
        mapped = self.rng.random() < 0.4
        loaded = tarnel.Index.load(path, mmap=mapped)
        self.record(g, first, last, "probe", None, tuple(probe(slot, loaded, self.run.fixed)))
        if mapped:
            expect_read_only(slot, loaded)
        self.calls["Index save + load" + (" (mapped)" if mapped else "")] += 1

    def op_index_nothing(self, slot):
        """Unlogged changes that must change nothing, racing everything: adds of no rows, or of rows
        holding a NaN (refused inside the add's transaction, after it took every stage), or turning
        to hold one after the add checked them (refused half-way, after pieces went in), or of ids
        it must refuse (-1, one twice, a pinned id it holds, a count that does not match); removes
        of ids it never held."""
        rng = self.rng
        g = slot.gen
        u = rng.random()
        if u > 0.8:
            x = TurnsNaN.of(rng.standard_normal((int(rng.integers(2, 5)) * PIECE_ROWS, slot.dim)).astype(np.float32))
            ids = None if rng.random() < 0.5 else UNKNOWN + np.arange(len(x), dtype=np.int64)
            try:
                g.index.add(x, ids=ids)
            except RuntimeError as e:
                return self.conflict(e)
            except ValueError as e:
                expect(str(e) == NON_FINITE, lambda: f"{slot.name}: an add failing half-way refused with {e}")
                self.calls["Index add failing half-way (unlogged)"] += 1
                return
            raise Failure(f"{slot.name}: an add of rows turning to hold a NaN went in")
        if u < 0.25:
            ids = [UNKNOWN + int(x) for x in rng.integers(0, 1000, int(rng.integers(0, 5)))] + [-5]
            try:
                got = g.index.remove(ids)
            except RuntimeError as e:
                return self.conflict(e)
            expect(got == 0, lambda: f"{slot.name}: a remove of ids it never held returned {got}")
            self.calls["Index remove of ids it never held (unlogged)"] += 1
            return
        x = rng.standard_normal((int(rng.integers(1, 3 * PIECE_ROWS)), slot.dim)).astype(np.float32)
        if u < 0.55 and g.model.pinned:
            ids = UNKNOWN + rng.permutation(1000)[:len(x)].astype(np.int64)
            bad = rng.integers(4)
            if bad == 0:
                ids[-1], want = -1, "id -1 is reserved: it marks a missing result"
            elif bad == 1 and len(x) > 1:
                ids[0] = ids[-1]
                want = f"id {ids[0]} is given twice"
            elif bad == 2:
                ids = ids[1:]
                want = f"ids has {len(ids)} entries for {len(x)} vectors"
            else:
                ids[rng.integers(len(ids))] = pinned = g.model.pinned[rng.integers(len(g.model.pinned))]
                want = f"id {pinned} is already in the index"
            try:
                g.index.add(x, ids=ids)
            except RuntimeError as e:
                return self.conflict(e)
            except ValueError as e:
                expect(str(e) == want,
                       lambda: f"{slot.name}: an add of bad ids refused with {str(e)!r}, expected {want!r}")
                self.calls["Index add of bad ids (refused, unlogged)"] += 1
                return
            raise Failure(f"{slot.name}: an add of bad ids went in ({want})")
        empty = rng.random() < 0.5
        if empty:
            x = x[:0]
        else:
            x[rng.integers(len(x)), rng.integers(slot.dim)] = np.nan
        try:
            g.index.add(x)
        except RuntimeError as e:
            return self.conflict(e)
        except ValueError as e:
            expect(not empty and str(e) == NON_FINITE, lambda: f"unexpected refusal {e}")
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
                expect(same(res, want),
                       lambda: f"{slot.name}.{kind}: live index and shadow differ:\n  {res!r}\n  {want!r}")
            else:
                res = call(g.index)
        except RuntimeError as e:
            return self.conflict(e)
        except (ValueError, FatalCoreError) as e:
            # A list drawn no longer than the index may have grown longer than it through a swap
            # removal since (refused with ValueError, or by RankQuant's core with FatalCoreError).
            if ids is not None and "exceeds n_vectors" in str(e) and slot.removes_started != removes_seen:
                self.notes["subset ids gone stale"] += 1
                return
            if isinstance(e, FatalCoreError):
                raise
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
            expect(isinstance(res, int) and 0 <= res <= MAX_VECTORS, lambda: f"len {res}")
        elif kind == "repr":
            head = {"Rank": "Rank(dim=32, n=", "RankQuant": "RankQuant(dim=32, bits=4, n=",
                    "NormalRankQuant": "NormalRankQuant(dim=32, bits=3, n=",
                    "SignBitmap": "SignBitmap(dim=64, n=", "Bitmap": "Bitmap(dim=64, n_top=8, n="}[slot.name]
            expect(re.fullmatch(re.escape(head) + r"\d+\)", res) is not None, lambda: f"repr {res!r}")
        elif kind in ("search", "search_asymmetric"):
            check_ranked(res, rows, k)
        elif kind in ("search_asymmetric_subset", "search_subset"):
            check_ranked(res, None, k, candidates=ids)
        elif kind.startswith("top_m_candidates"):
            check_shortlist(res, rows, k)
        elif kind.startswith("score_all"):
            expect(res.dtype == np.uint32 and res.ndim == (1 if rows is None else 2),
                   lambda: f"{res.dtype} {res.shape}")
            expect(rows is None or res.shape[0] == rows, lambda: f"shape {res.shape} for {rows} queries")
            expect((res <= d).all(), lambda: f"agreement above {d}: {res}")
        elif kind.startswith("build_query_bitmap"):
            expect(res.dtype == np.uint64 and res.shape == (d // 64,), lambda: f"{res.dtype} {res.shape}")
            if stable:
                want = sign_bits(q) if kind == "build_query_bitmap" else top_bits(q, 8)
                expect(same(res, want), lambda: f"{kind} gave {res} for {q}, expected {want}")
            elif kind == "build_query_bitmap_fp32":
                expect(int(np.unpackbits(res.view(np.uint8)).sum()) == 8, lambda: f"{res} has not 8 bits set")
        elif kind == "body_overlap_scores_subset":
            expect(res.dtype == np.uint32 and res.shape == ids.shape,
                   lambda: f"{res.dtype} {res.shape} for {ids.shape}")
            expect((res <= 8).all(), lambda: f"overlaps above n_top: {res}")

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
            expect(f1.read() == f2.read(), lambda: f"{slot.name}: a loaded file writes different bytes")
        if checked:
            with open(path, "rb") as f1, open(path + ".shadow", "rb") as f2:
                expect(f1.read() == f2.read(), lambda: f"{slot.name}: live index and shadow write different bytes")
        expect(loaded.dim == slot.dim, lambda: f"loaded dim {loaded.dim}")
        self.calls["write + load"] += 1
        self.notes["reads checked against the shadow"] += checked

    # forks ----------------------------------------------------------------------------------------

    def op_fork(self):
        """Forks; the child works with every index and must find each one free. A quiet fork holds
        every log lock, so nothing logged is in flight; a wild one does not, and half the wild ones
        are timed to land inside a big change: an add, which the child must find either done or
        dropped whole, or on a tarnel.Index a remove of many ids or a compaction, which it must find
        as before or as after. Either way the child knows what each index must hold and compares it
        with the shadow."""
        run = self.run
        if not run.fork_lock.acquire(blocking=False):
            return
        big = None
        try:
            quiet = UNDER_ASAN or self.rng.random() < 0.5
            if not quiet and self.rng.random() < 0.5:
                slot = run.slots[self.rng.integers(len(run.slots))]
                kind = "add"
                if slot.is_index:
                    kind = ["add", "remove", "compact"][self.rng.integers(3)]
                    if kind == "compact" and slot.gen.model.n_removed == 0:
                        kind = "remove"
                big = threading.Thread(target=self.big_change, args=(slot, kind))
                big.start()
                wait_until = time.monotonic() + 0.05
                while slot.gen.pending is None and big.is_alive() and time.monotonic() < wait_until:
                    time.sleep(0.0001)
                time.sleep(self.rng.uniform(0, 0.002 if kind == "add" else 0.0003))
            batches = {d: self.rng.standard_normal((3, d)).astype(np.float32) for d in (32, 64)}
            held = [s.lock for s in run.slots] if quiet else []
            run.gate.close()
            for lock in held:
                lock.acquire()
            try:
                r, w = os.pipe()
                pid = os.fork()
                if pid == 0:  # child: no locks, no printing, report through the pipe
                    code = 1
                    try:
                        os.close(r)
                        # a hung child leaves its stacks where the parent looks for them
                        stacks = open(os.path.join(run.tmpdir, f"child{os.getpid()}-stacks"), "w")
                        faulthandler.dump_traceback_later(CHILD_TIMEOUT - 5, file=stacks)
                        os.write(w, self.child(batches).encode())
                        code = 0
                    except BaseException:
                        os.write(w, traceback.format_exc().encode()[-60000:])
                    finally:
                        os._exit(code)
            finally:
                for lock in held:
                    lock.release()
                run.gate.open()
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
                    try:
                        with open(os.path.join(run.tmpdir, f"child{pid}-stacks")) as f:
                            stacks = f.read()
                    except OSError:
                        stacks = "(no stacks)"
                    raise Failure(f"fork child {pid} hung for {CHILD_TIMEOUT} s; its stacks:\n{stacks}")
                time.sleep(0.002)
            with os.fdopen(r, "rb") as f:
                report = f.read().decode(errors="replace")
            code = os.waitstatus_to_exitcode(status)
            expect(code == 0, lambda: f"{'quiet' if quiet else 'wild'} fork child exited with {code}:\n{report}")
            self.notes["forks (quiet)" if quiet else "forks (wild)"] += 1
            for outcome in report.split():
                what, found = outcome.split(":")
                self.notes[f"forks in {what.replace('_', ' ')}: the child found it {found}"] += 1
        finally:
            run.fork_lock.release()
            if big is not None:
                big.join()

    def big_change(self, slot, kind):
        try:
            if kind == "add":
                self.op_add(slot, BIG_ADD)
            elif kind == "remove":
                self.op_index_remove(slot, big=True)
            else:
                self.op_index_compact(slot)
        except FAILURES:
            self.run.fail(f"worker {self.wid}, big {kind} on {slot.name} before a fork", traceback.format_exc())

    def child(self, batches):
        """In the forked child: checks and uses every index. Returns the fate of any change in
        flight, as what:found words."""
        run = self.run
        outcomes = []
        for slot in run.slots:
            if slot.is_index:
                self.child_index(slot, batches, outcomes)
                continue
            g = slot.gen
            index, shadow = g.index, g.shadow
            n = len(index)  # a RuntimeError here is access state left over from the parent's threads
            logged = len(g.log)
            base = g.log[-1][2] if g.log else 0
            pending = g.pending
            in_flight = pending is not None and pending[0] == logged
            if in_flight and pending[3] != 0:
                expect(n in (base, base + pending[3]),
                       lambda: f"{slot.name}: child sees {n} vectors, the parent had {base} and was changing it "
                       f"by {pending[3]}")
                if pending[1] == "add":
                    outcomes.append("add:done" if n != base else "add:dropped")
            else:
                expect(n == base, lambda: f"{slot.name}: child sees {n} vectors, the parent's log says {base}")
            if g.shadow_applied == logged:  # the shadow is not in the middle of a change
                if n != base:  # the change in flight finished: the shadow takes it too
                    apply(shadow, (pending[1], pending[2] if pending[1] == "add" else (pending[2], n), n))
                compare(slot, index, shadow, run.fixed,
                        os.path.join(run.tmpdir, f"child{os.getpid()}-{slot.name}-shadow"),
                        "the child's index and the shadow")
            x = batches[slot.dim]
            index.add(x)
            expect(len(index) == n + 3, lambda: f"{slot.name}: {len(index)} vectors after adding 3 to {n}")
            if slot.removable:
                moved = index.swap_remove(0)
                expect(moved == n + 2, lambda: f"{slot.name}: swap_remove(0) moved {moved}, expected {n + 2}")
            probe(slot, index, run.fixed)
            path = os.path.join(run.tmpdir, f"child{os.getpid()}-{slot.name}")
            index.write(path)
            loaded = type(index).load(path)
            expect(len(loaded) == len(index), lambda: f"{slot.name}: loaded {len(loaded)} vectors of {len(index)}")
        return " ".join(outcomes)

    def child_index(self, slot, batches, outcomes):
        """The child's checks of a tarnel.Index: it holds the ids and n_removed of the model, or of
        one side of the change in flight (only after it, once the log took it), its stages and id
        map agree, it answers like the shadow; then it takes adds, a remove and a compaction and
        saves, loads and maps the same ids."""
        run = self.run
        g = slot.gen
        index, shadow = g.index, g.shadow
        state = index_state(index)  # a RuntimeError here is access state left over from the parent's threads
        logged = len(g.log)
        pending = g.pending
        rows = stage_rows(index)
        expect(rows[0] == len(state[0]) + state[1],
               lambda: f"{slot.name}: the child's stages hold {rows[0]} rows for {describe_state(state)}")
        after = False
        if pending is not None:
            at, plan = pending
            allowed = plan.afters + ([plan.before] if logged == at else [])
            expect(state in allowed,
                   lambda: f"{slot.name}: the child finds {describe_state(state)} during a {plan.op}; "
                                     f"before it {describe_state(plan.before)}, after it one of "
                                     f"{[describe_state(s) for s in plan.afters]}")
            after = state in plan.afters and (logged > at or state != plan.before)
            outcomes.append(f"Index_{plan.op}:{'after' if after else 'before'}")
        else:
            expect(state == g.model.state, lambda: f"{slot.name}: the child finds {describe_state(state)}, the model "
                                           f"{describe_state(g.model.state)}")
        if g.shadow_applied == logged:  # the shadow is not in the middle of a change
            if after and logged == pending[0]:  # the change in flight finished: the shadow takes it too
                for entry in pending[1].entries(state):
                    apply(shadow, entry)
            compare(slot, index, shadow, run.fixed, os.path.join(run.tmpdir, f"child{os.getpid()}-{slot.name}-shadow"),
                    "the child's index and the shadow")
        n = len(index)
        index.add(batches[slot.dim])
        mine = np.array([UNKNOWN + 11, -7], np.int64)  # ids no parent thread adds
        index.add(batches[slot.dim][:2], ids=mine)
        expect(len(index) == n + 5, lambda: f"{slot.name}: {len(index)} vectors after adding 5 to {n}")
        ids = index.get_ids()
        expect(ids[-2:].tolist() == mine.tolist() and len(set(ids[-5:-2].tolist()) & set(state[0])) == 0,
               lambda: f"{slot.name}: ids {ids[-5:]} after adding 3 without ids and {mine} to {describe_state(state)}")
        gone = [int(ids[0]), int(mine[0])]
        expect(index.remove(gone + [UNKNOWN + 12, gone[0]]) == 2,
               lambda: f"{slot.name}: the child's remove of 2 of {gone}")
        index.compact()
        expect(index.n_removed == 0 and not index.contains(gone).any(),
               lambda: f"{slot.name}: {index!r} after a compaction")
        probe(slot, index, run.fixed)
        path = os.path.join(run.tmpdir, f"child{os.getpid()}-{slot.name}")
        index.save(path)
        for mapped in (False, True):
            loaded = tarnel.Index.load(path, mmap=mapped)
            expect(stage_rows(loaded) == stage_rows(index), lambda: f"{slot.name}: the loaded stages hold other rows")
            expect(same(loaded.get_ids(), index.get_ids()), lambda: f"{slot.name}: the loaded index holds other ids")

    # the loop -------------------------------------------------------------------------------------

    def index_op(self, slot, u):
        """One random call on a tarnel.Index slot, `u` uniform in [0, 1)."""
        for bound, name, op in ((0.13, "add", self.op_index_add), (0.19, "remove", self.op_index_remove),
                                (0.20, "compact", self.op_index_compact),
                                (0.27, "change (must change nothing)", self.op_index_nothing),
                                (0.33, "save + load", self.op_index_save_load), (1.0, "read", self.op_index_read)):
            if u < bound:
                self.run.doing[self.wid] = f"{slot.name} {name}"
                return op(slot)

    def one_call(self, slot, u):
        """One random call on `slot`, `u` uniform in [0, 1)."""
        run = self.run
        if slot.is_index:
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
                else:
                    with run.gate.call():
                        self.one_call(slot, u)
            except FAILURES:
                run.fail(f"worker {self.wid}, {run.doing.get(self.wid)}", traceback.format_exc())
                return
        run.doing[self.wid] = "done"


# --- checking a generation against its log ---------------------------------------------------------


def check_generation(run, slot, g):
    """Rebuilds g's index from its log: it must answer like the live one, and so must the shadow."""
    fresh = make_replica(slot)
    if slot.is_index:
        replay_records(run, slot, g, fresh)
    else:
        for entry in g.log:
            apply(fresh, entry)
    expect(len(g.index) == g.n, lambda: f"{slot.name}: {len(g.index)} vectors, the log adds up to {g.n}")
    path = os.path.join(run.tmpdir, f"check-{slot.name}")
    compare(slot, g.index, fresh, run.fixed, path, "the live index and its replayed log")
    compare(slot, g.index, g.shadow, run.fixed, path, "the live index and the shadow")
    if slot.is_index:
        check_store(run, slot, g, path + ".store")


def check_store(run, slot, g, path):
    """A tarnel.Index at the end of its log: it holds the model's ids (every committed add, less
    every removal, in the order of the adds) and n_removed, its stages and id map hold the same
    rows; a save loads, read or mapped, answering every probe alike; compacting a loaded copy
    changes no search; and every search, filtered or not, answers as a search of an index built
    from the vectors it allows alone, in the same order."""
    index = g.index
    state = index_state(index)
    expect(state == g.model.state, lambda: f"{slot.name}: the index holds {describe_state(state)}, the model "
                                   f"{describe_state(g.model.state)}")
    expect(stage_rows(index)[0] == len(state[0]) + state[1], lambda: f"{slot.name}: {stage_rows(index)} rows for "
                                                             f"{describe_state(state)}")
    want = probe(slot, index, run.fixed)
    index.save(path)
    for mapped in (False, True):
        loaded = tarnel.Index.load(path, mmap=mapped)
        for (label, x), (_, y) in zip(want, probe(slot, loaded, run.fixed)):
            expect(same(x, y),
                   lambda: f"{slot.name}: the index and its save loaded{' mapped' if mapped else ''} differ in "
                               f"{label}:\n  {x!r}\n  {y!r}")
        if mapped:
            expect_read_only(slot, loaded)
    copy = tarnel.Index.load(path)
    copy.compact()
    expect(copy.n_removed == 0 and stage_rows(copy)[0] == len(state[0]), lambda: f"{slot.name}: compacted {copy!r}")
    for (label, x), (_, y) in zip(want, probe(slot, copy, run.fixed)):
        if label not in ("repr", "stage rows", "n_removed"):
            expect(same(x, y), lambda: f"{slot.name}: compacting changed {label}:\n  {x!r}\n  {y!r}")

    vectors = {}
    for op, payload, _ in g.log:
        if op == "add":
            rows, _, assigned = payload
            vectors.update(zip(assigned, rows))
    live = list(state[0])
    q = run.fixed[INDEX_DIM]
    rng = np.random.default_rng([run.seed, len(g.log)])

    def only(allowed):
        """An index of the allowed vectors alone, in the order of the adds, with their ids."""
        sub = slot.make()
        keep = [x for x in live if x in allowed]
        sub.add(np.array([vectors[x] for x in keep], np.float32).reshape(len(keep), INDEX_DIM),
                ids=np.array(keep, np.int64))
        return sub

    picks = [set(x for x in live if rng.random() < p) for p in (0.5, 0.1, 0.02)]
    filters = [(None, only(set(live)))] + [(list(p) + [UNKNOWN, -1], only(p)) for p in picks]
    per_query = [set(x for x in live if rng.random() < p) for p in rng.uniform(0, 0.6, len(q))]
    subs = [only(p) for p in per_query]
    for k, m in ((1, None), (5, 3), (12, 40), (len(live) + 3, None)):
        for f, sub in filters:
            got, exp = index.search(q, k, m=m, filter=f), sub.search(q, k, m=m)
            expect(same(got, exp),
                   lambda: f"{slot.name}: a search k={k} m={m} with a filter of {len(f or live)} ids differs "
                                   f"from one of an index of those alone:\n  {got!r}\n  {exp!r}")
        scores, ids = index.search(q, k, m=m, filter=[list(p) for p in per_query])
        for i, sub in enumerate(subs):
            s, r = sub.search(q[i:i + 1], k, m=m)
            w = s.shape[1]
            expect(same(scores[i, :w], s[0]) and same(ids[i, :w], r[0]) and (ids[i, w:] == -1).all()
                   and (scores[i, w:] == -np.inf).all(),
                   lambda: f"{slot.name}: query {i} of a search k={k} m={m} with one filter per query differs from a "
                   f"search of an index of its {len(per_query[i])} ids alone:\n  {scores[i]} {ids[i]}\n  {s} {r}")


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
                want = fresh.search(spec[0], spec[1], m=spec[2], filter=spec[3])
            elif kind == "len":
                want = len(fresh)
            elif kind == "contains":
                want = fresh.contains(spec)
            elif kind == "get_ids":
                want = fresh.get_ids()
            elif kind == "n_removed":
                want = fresh.n_removed
            else:
                probes = probes or tuple(probe(slot, fresh, run.fixed))
                want = probes
            if same(got, want):
                continue
            expect(last > length,
                   lambda: f"{slot.name}: a {kind} made while the log went from {first} to {last} changes "
                                  f"equals the replayed index at none of them:\n  {spec!r}\n  {got!r}")
            still.append((first, last, kind, spec, got))
        waiting = still
    expect(not waiting, lambda: f"{slot.name}: {len(waiting)} results equal the replayed index at no moment, "
                        f"first {waiting[:1]!r}")


def storm_change(run, slot, rng):
    """On the main thread: a logged change of a tarnel.Index into which a storm of signals is timed,
    each raising Interrupted inside Index.add, remove or compact (Ctrl-C held down): an add of tens
    of pieces, a remove of many ids (mostly unknown ones), or a compaction. The index must then be
    as before the call or as after it (a signal may land after the commit, before the call
    returns): the same ids and n_removed as one or the other."""
    with slot.lock:
        g = slot.gen
        model = g.model
        u = rng.random()
        if u < 0.5:
            rows = rng.standard_normal((int(rng.integers(50, 400)), slot.dim)).astype(np.float32)
            if g.n + len(rows) > MAX_VECTORS:
                return
            ids = None
            if rng.random() < 0.5:
                ids = np.arange(run.main_next_id, run.main_next_id + len(rows), dtype=np.int64)
                run.main_next_id += len(rows)
            plan, delay = Plan.add(model, rows, ids, rows), rng.uniform(0, 0.002)
        elif u < 0.8 or model.n_removed == 0:
            if not model.pool:
                return
            gone = [model.pool[i] for i in rng.choice(len(model.pool), int(rng.integers(1, len(model.pool) // 4 + 2)),
                                                       replace=False)]
            arg = gone + [UNKNOWN + int(x) for x in range(3000)]
            plan, delay = Plan.remove(model, arg, gone), rng.uniform(0, 0.0003)
        else:
            plan, delay = Plan.compact(model), rng.uniform(0, 0.0002)
        g.pending = (len(g.log), plan)
        try:
            run.storm(delay)
            try:
                result = plan.call(g.index)
                outcome = "completed"
                expect(plan.op != "remove" or result == len(plan.gone),
                       lambda: f"{slot.name}: remove of {len(plan.gone)} live ids returned {result}")
            except Interrupted:
                run.calm()
                outcome = "interrupted"
            except RuntimeError as e:
                expect(CONFLICT.match(str(e)) is not None, lambda: f"unexpected RuntimeError {e}")
                outcome = "refused"
            run.calm()
            state = settled(lambda: index_state(g.index))
            if state in plan.afters and outcome != "refused":
                if outcome == "interrupted":
                    outcome = "interrupted, after its commit"
                at = len(g.log)
                g.log += plan.entries(state)
                g.n = len(state[0])
                model.commit(at, plan, state)
                for entry in g.log[at:]:
                    apply(g.shadow, entry)
                g.shadow_applied = len(g.log)
            else:
                expect(state == plan.before and outcome != "completed",
                       lambda: f"{slot.name}: a {plan.op} {outcome} in a signal storm left {describe_state(state)}; "
                       f"before it {describe_state(plan.before)}, after it one of "
                       f"{[describe_state(s) for s in plan.afters]}")
        finally:
            run.calm()
            g.pending = None
        run.main_notes[f"Index {plan.op}s in a signal storm: {outcome}"] += 1


def renew(run, until):
    """On the main thread while the workers run: replaces generations grown past RETIRE_AT and
    checks each retired one once calls that found it have had time to end."""
    retired = collections.deque()
    rng = np.random.default_rng([run.seed, 999])
    index_slots = [slot for slot in run.slots if slot.is_index]
    while not run.stop.wait(0.05) and time.monotonic() < until:
        if rng.random() < 0.5:
            try:
                with run.gate.call():
                    storm_change(run, index_slots[rng.integers(len(index_slots))], rng)
            except FAILURES:
                run.fail("main thread, an Index change through a signal storm", traceback.format_exc())
        now = time.monotonic()
        for slot in run.slots:
            if slot.gen.n >= RETIRE_AT or len(slot.gen.records) >= RECORDS_AT:
                with slot.lock:
                    old, slot.gen = slot.gen, Generation(slot)
                retired.append((now, slot, old))
        while retired and now - retired[0][0] > 1.0:
            _, slot, old = retired.popleft()
            for attempt in range(40):
                try:
                    with run.gate.call():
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
    parser.add_argument("--switch-interval", type=float, default=SWITCH_INTERVAL,
                        help="seconds between the interpreter's thread switches (sys.setswitchinterval)")
    args = parser.parse_args(argv)
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)  # forking threads is the point
    sys.setswitchinterval(args.switch_interval)
    np.set_printoptions(threshold=40, edgeitems=4)  # reports quote results

    _feed.CALL_BYTES = 4 * INDEX_DIM * PIECE_ROWS  # an Index add is a native call per 16 rows
    run = Run(args)
    signal.signal(signal.SIGALRM, run.on_signal)
    print(f"stress: {args.threads} threads for {args.seconds:g} s, seed {args.seed}, switch interval "
          f"{args.switch_interval * 1e6:g} us, "
          f"TARNEL_NUM_THREADS={os.environ.get('TARNEL_NUM_THREADS', '(unset)')}", flush=True)
    threads = []
    for wid in range(args.threads):
        rewriter = None
        if wid % 2 == 1:
            rewriter = Rewriter(np.random.default_rng([args.seed, 1000 + wid]))
            threads.append(threading.Thread(target=rewriter.run, args=(run.stop, run.gate), daemon=True, name=f"rewriter-{wid}"))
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

    run.main_notes["signals that raised in an Index change"] = run.signal_hits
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
