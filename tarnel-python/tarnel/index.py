"""``tarnel.Index``: one object for ordinal-code search, saved and loaded as a directory.

By default every vector is scored by normal-score rank codes (``NormalRankQuant``, 5 bits per
coordinate, asymmetric integer scoring): on real text embeddings that beat both the two-stage
recipes we measured and the strongest compact peers, in recall and in speed (docs/benchmarks.md).
With ``shortlist="sign"`` a search first takes ``m`` candidates per query from sign bitmaps (48
bytes per 384-dimension vector, Hamming distance) and reranks them with the codes. Both stages run
in the native core; Python only passes the shortlist from one to the other.

The stages sit behind one interface (``_stages``): ``search``, the command line and the sharded
search reach them only through the public methods here (``prepare_queries``, ``first_stage``,
``rerank``, ``scan``, ``shortlist_length``).
"""
from __future__ import annotations

import copy
import os
import secrets
from typing import Optional

import numpy as np

import _tarnel

from . import _ext

from ._feed import Source, add_to_stages, check_fits, open_source
from ._manifest import INDEX_FORMAT as FORMAT, VERSION as FORMAT_VERSION
from ._manifest import DirectorySave, Manifest, load_retrying
from ._io import write_atomic as _write_atomic  # module attribute: tests cut a save off here
from . import _partition
from ._partition import DEFAULT_RECALL, DEFAULT_REFINE_M
from ._stages import Ids, NormalCodes, PartitionedCodes, Preprocess, RefineRows, SignShortlist, recipe
from .preprocess import MAX_SEED, FitReport, check_rotation_dim

DEFAULT_BITS = 5
DEFAULT_M = 400
FIT_SAMPLE = 20_000  # leading rows of the first add that fit the preprocessing when fit() was not called
COMPACT_FRACTION = 0.25  # remove() compacts once removed rows are more than this fraction of all rows
READ_ONLY = ("this Index is memory-mapped and read-only; Index.load(directory) without mmap=True gives a "
             "writable copy")


class Index:
    """Index(dim, bits=5, shortlist=None, m=400, preprocess=None, seed=0, *, partitions=None, nprobe=None,
    refine=None, refine_m=40)

    ``shortlist`` is ``None`` (every vector scored by the codes, the default) or ``"sign"`` (a
    ``SignBitmap`` first stage of ``m`` candidates; needs ``dim`` a multiple of 64). ``m`` is the default shortlist length of
    ``search``. ``preprocess`` is ``None`` (vectors used as they are), ``"rotate"`` (centre on the
    fitted mean and rotate by a random orthogonal matrix drawn from ``seed``; ``dim`` at most
    4,096) or ``"auto"`` (the rotation only when it measurably lifts recall on a sample, see
    ``fit``). ``dim``, ``bits``, ``m`` and ``seed`` are integers (not bools), checked here.

    ``partitions`` files the codes in inverted lists, one per k-means centroid, so that a search
    scans only the lists nearest each query: a number of lists, ``"auto"`` (lists of about 256 rows
    when the first add brings at least 200,000 vectors, else none), or ``None`` (every vector
    scanned). The lists are trained by ``fit`` or by the first add, on a sample of its vectors
    (seeded by ``seed``), which also calibrates how many lists a search must probe to reach a
    recall; ``nprobe`` fixes the default probe count instead (see ``search``). Later adds go to
    their nearest list; the lists are not retrained. Does not combine with ``shortlist``.

    ``refine`` keeps a second copy of each vector, ``"float16"`` (2 bytes per coordinate) or
    ``"int8"`` (1 byte plus a scale), at unit length, and rescores each query's ``refine_m``
    best rows by the codes with it: exact enough to lift recall past what ordinal codes reach."""

    def __init__(self, dim: int, bits: int = DEFAULT_BITS, shortlist: Optional[str] = None, m: int = DEFAULT_M,
                 preprocess: Optional[str] = None, seed: int = 0, *, partitions=None, nprobe: Optional[int] = None,
                 refine: Optional[str] = None, refine_m: int = DEFAULT_REFINE_M):
        dim = _whole("dim", dim, 2, _tarnel.MAX_DIM)
        bits = _whole("bits", bits, min(NormalCodes.BITS), max(NormalCodes.BITS))
        m = _whole("m", m, 1, _tarnel.MAX_VECTORS)
        seed = _whole("seed", seed, 0, MAX_SEED)
        partitions = _partition.check_request(partitions)
        nprobe = None if nprobe is None else _whole("nprobe", nprobe, 1, 1 << 20)
        refine_m = _whole("refine_m", refine_m, 1, _tarnel.MAX_VECTORS)
        layout = recipe(dim, bits, shortlist, refine=refine)  # refuses unknown names before anything is made
        if partitions is not None and shortlist is not None:
            raise ValueError("shortlist and partitions do not combine: a partitioned index probes its lists instead")
        pre = Preprocess(preprocess, seed)
        if preprocess is not None:
            check_rotation_dim(dim)
        config = {"shortlist": shortlist, "m": m, "partitions": partitions, "nprobe": nprobe, "refine": refine,
                  "refine_m": refine_m, "calibration": []}
        self._init_parts(config, [cls.new(**params) for cls, params in layout], pre)

    @classmethod
    def _from_parts(cls, config: dict, stages: list, pre: Preprocess, ids: Optional[Ids] = None) -> "Index":
        """An Index of existing parts: what load and unpickling build (``__init__`` makes them)."""
        index = cls.__new__(cls)
        index._init_parts(config, stages, pre, ids)
        return index

    def _init_parts(self, config: dict, stages: list, pre: Preprocess, ids: Optional[Ids] = None) -> None:
        """The one constructor path. `config` holds ``shortlist`` and ``m``; `stages` are the row
        stages in the recipe's order; `pre` is the preprocessing stage; `ids` the id map (ids 0 ..
        n - 1 when None)."""
        if len({len(s) for s in stages}) > 1:
            raise ValueError(f"the stages hold different numbers of rows: {[len(s) for s in stages]}")
        if len({s.dim for s in stages}) > 1:
            raise ValueError(f"the stages have different dims: {[s.dim for s in stages]}")
        ids = Ids.sequential(len(stages[0])) if ids is None else ids
        if len(ids) != len(stages[0]):
            raise ValueError(f"the id map holds {len(ids)} rows, the stages {len(stages[0])}")
        self.shortlist = config["shortlist"]
        self.m = int(config["m"])
        self.partitions = config.get("partitions")
        self.nprobe = config.get("nprobe")
        self.refine = config.get("refine")
        self.refine_m = int(config.get("refine_m", DEFAULT_REFINE_M))
        self._calibration = [list(c) for c in config.get("calibration") or []]
        self._lists_decided = bool(config.get("lists_decided", False))
        self._stages = list(stages)
        self._ids = ids
        self._pre = pre
        self.compact_fraction = COMPACT_FRACTION

    @property
    def _first(self):
        return next((s for s in self._stages if s.role == "first"), None)

    @property
    def _scorer(self):
        return next(s for s in self._stages if s.role == "score")

    @property
    def _refiner(self):
        return next((s for s in self._stages if s.role == "refine"), None)

    def _config(self) -> dict:
        """What the constructor was given and training added, as ``_from_parts`` takes it."""
        return {"shortlist": self.shortlist, "m": self.m, "partitions": self.partitions, "nprobe": self.nprobe,
                "refine": self.refine, "refine_m": self.refine_m, "calibration": [list(c) for c in self._calibration],
                "lists_decided": self._lists_decided}

    @property
    def partitioned(self) -> bool:
        """Whether the codes are filed in trained lists (see ``partitions``)."""
        return isinstance(self._scorer, PartitionedCodes)

    @property
    def nlist(self) -> int:
        """The number of lists the codes are filed in (0 when they are not)."""
        return self._scorer.nlist if self.partitioned else 0

    @property
    def list_sizes(self) -> np.ndarray:
        """Rows filed in each list (removed ones included until ``compact``); empty when the codes
        are not partitioned. Lists grow unevenly when later adds differ from the training sample."""
        return self._scorer.native.list_sizes if self.partitioned else np.zeros(0, np.uint64)

    @property
    def calibration(self) -> list:
        """``[[nprobe, recall@10], ...]`` measured when the lists were trained (see ``search``)."""
        return [list(c) for c in self._calibration]

    def probe_count(self, nprobe: Optional[int] = None, recall: Optional[float] = None) -> int:
        """The lists a search probes: `nprobe` when given, else the fewest whose calibrated recall
        reaches `recall`, else the index's ``nprobe``, else the calibrated count for recall
        0.95; every list without a calibration. 0 when the codes are not partitioned."""
        if not self.partitioned:
            return 0
        nlist = self.nlist
        if nprobe is not None:
            return min(_whole("nprobe", nprobe, 1, 1 << 20), nlist)
        if recall is not None:
            return _partition.nprobe_for(self._calibration, nlist, _partition.check_recall(recall))
        if self.nprobe is not None:
            return min(self.nprobe, nlist)
        return _partition.nprobe_for(self._calibration, nlist, DEFAULT_RECALL)

    def _needs_lists(self) -> bool:
        return self.partitions is not None and not self.partitioned and not self._lists_decided and len(self._ids) == 0

    def refine_width(self, k: int, refine_m: Optional[int] = None) -> int:
        """The rows per query the codes hand the refinement for a search of `k` (`k` without one)."""
        if self._refiner is None:
            return int(k)
        return max(int(k), self.refine_m if refine_m is None else _whole("refine_m", refine_m, 1, _tarnel.MAX_VECTORS))

    def rescore(self, queries, rows, k: int):
        """``(scores, rows)`` of prepared `queries`: each one's best `k` of its row of `rows` (int64,
        -1 for none) by the refinement rows."""
        return self._refiner.rescore(queries, np.ascontiguousarray(rows, dtype=np.int64), int(k))

    def list_counts(self, allowed=None) -> np.ndarray:
        """The rows of each list `allowed` (an ``allowed_rows`` RowSet, or None for every row)
        lets a search return, as a partitioned search counts them while it probes."""
        return self._scorer.native.list_counts(allowed)

    def probe_order(self, queries) -> np.ndarray:
        """Every list, nearest centroid first, for each prepared query: ``(nq, nlist)`` int64."""
        return self._scorer.native.probe(queries, self.nlist)[1]

    def scan_lists(self, queries, k: int, lists, allowed=None):
        """``(scores, rows)`` of prepared `queries`, each scoring exactly the rows of its row of
        `lists` (int64, -1 for none) that `allowed` lets through."""
        return self._scorer.native.search_lists(queries, k, np.ascontiguousarray(lists, dtype=np.int64), allowed)

    def _trained(self, sample: np.ndarray, n: int):
        """``(stages, calibration)`` of an empty index whose codes are filed in lists trained on
        prepared rows `sample` of an input of `n` rows, or None when `partitions` gives it none."""
        nlist = _partition.lists_for(self.partitions, n)
        if nlist == 0:
            return None
        if nlist > len(sample):
            raise ValueError(f"partitions={nlist} needs at least {nlist} vectors to train on, got {len(sample)}; "
                             f"add more at once, or call fit() with a larger sample first")
        centroids, calibration = _partition.train(sample, nlist, self.seed, self.bits, self.refine)
        stages = [PartitionedCodes.new(self.dim, self.bits, centroids)]
        stages += [s for s in self._stages if s.role != "score"]
        return stages, calibration

    def _natives(self) -> list:
        """Every native part, the id map last: what a transaction or a snapshot holds."""
        return [stage.native for stage in self._stages] + [self._ids.native]

    def _holding(self, hold):
        """``hold(parts)`` (an ``_ext.Transaction`` or ``Snapshot``) over the native parts the index
        has while they are held. A compaction on another thread swaps in new parts as it commits, so
        the parts listed may be ones it replaced (some or all, should it commit while they are
        listed); those are let go and the new ones taken. Once the index's own are held, no
        compaction can commit until they are let go."""
        while True:
            natives = self._natives()
            held = hold(natives)
            now = self._natives()
            if len(now) == len(natives) and all(a is b for a, b in zip(natives, now)):
                return held
            if isinstance(held, _ext.Transaction):
                held.rollback()
            else:
                held.close()

    @property
    def preprocess(self) -> Optional[str]:
        return self._pre.mode

    @property
    def seed(self) -> int:
        return self._pre.seed

    @property
    def fit_report(self) -> Optional[FitReport]:
        return self._pre.fit_report

    @property
    def is_fitted(self) -> bool:
        """Whether the preprocessing is fitted (always, without one); an unfitted index fits on the
        leading ``fit_sample_size`` rows of its first add."""
        return self._pre.fitted and not self._needs_lists()

    @property
    def fit_sample_size(self) -> int:
        """Rows ``fit`` wants: the preprocessing's sample, and the lists' when they are to train."""
        if not self._needs_lists():
            return FIT_SAMPLE
        nlist = self.partitions if isinstance(self.partitions, int) else _partition.AUTO_MIN_ROWS // _partition.ROWS_PER_LIST
        return max(FIT_SAMPLE, _partition.sample_size(nlist, 1 << 62))

    def fit(self, sample, n: Optional[int] = None) -> "Index":
        """Fits the preprocessing on `sample` (vectors like the ones to be added) before any add.

        With ``preprocess="auto"``, a tenth of the sample (at most 200 vectors) is held out as
        queries, indexes with and without the rotation are built on the rest, and the rotation is
        kept only when it lifts recall@10 against exact inner-product search on the sample by more
        than 0.005; ``fit_report`` records both recalls and the pick."""
        if len(self) > 0:
            raise RuntimeError("fit must come before the first add: the stored vectors were coded without it")
        src = open_source(sample)
        with np.errstate(over="ignore"):  # values float32 cannot hold are refused by the fit
            x = np.asarray(src[: len(src)], dtype=np.float32)
        if x.shape[1] != self.dim:
            raise ValueError(f"sample has {x.shape[1]} columns, the index has dim {self.dim}")

        def make(rotation):
            stages = [cls.new(**params) for cls, params in recipe(self.dim, self.bits, self.shortlist)]
            return Index._from_parts({"shortlist": self.shortlist, "m": self.m}, stages,
                                     Preprocess(None, self.seed, rotation))

        pre = copy.copy(self._pre)
        pre.fit(x, make)
        trained = None
        decide = self._needs_lists()
        if decide:
            total = len(x) if n is None else max(len(x), _whole("n", n, 0, 1 << 62))
            sample = _partition.sample_rows(x, _partition.sample_size(_partition.lists_for(self.partitions, total),
                                                                      len(x)))
            trained = self._trained(pre.prepare_rows(sample), total)
        self._pre = pre
        if trained is not None:
            self._stages, self._calibration = trained
        self._lists_decided = self._lists_decided or decide
        return self

    # --- building -------------------------------------------------------------------------------

    def add(self, x: Source, ids=None, *, progress: bool = False) -> None:
        """Adds vectors: an array, a memory map or a ``.npy`` path, fed to every stage a slice at a
        time.

        `ids` are their ids: integers, one per vector, any int64 value but -1, unique within the
        index (an id given twice, or the id of a vector the index holds, is a ``ValueError`` and
        nothing is added). Without them the vectors get ids after the largest the index has held
        (0, 1, 2, ... for an index that never had ids of its own). Searches return these ids.

        The add is one transaction over every stage (``_ext.Transaction``): it completes, or leaves
        every stage exactly as before (and the preprocessing unfitted when the add was to fit it),
        whatever stops it: input a stage refuses, an exception, Ctrl-C (pressed once or more). A
        child forked meanwhile sees the index as it was before the call. While it runs, other
        threads' calls on the index are refused with ``RuntimeError``; an add that finds the index
        in use by another thread is refused the same way and changes nothing."""
        self._writable()
        source = open_source(x)
        check_fits(self._stages, *source.shape)  # before the fit or any pass over the input
        new_ids = None if ids is None else _id_array(ids, "ids")
        if new_ids is not None:
            if len(new_ids) != source.shape[0]:
                raise ValueError(f"ids has {len(new_ids)} entries for {source.shape[0]} vectors")
            self._ids.native.check_new(new_ids)
        with self._holding(_ext.Transaction) as txn:
            pre = self._pre
            if not pre.fitted:
                # Fit on the leading rows of the first input, on a twin sharing the stages: the index
                # takes the fitted preprocessing when, and only when, the add commits.
                twin = Index._from_parts({"shortlist": self.shortlist, "m": self.m}, self._stages, copy.copy(pre),
                                         self._ids)
                twin.fit(np.asarray(source[:twin.fit_sample_size], dtype=np.float32))
                pre = twin._pre
                txn.assign(self, "_pre", pre)
            stages = self._stages
            if self._needs_lists() and source.shape[0] > 0:
                # The first add trains the lists on a sample of its rows: new stages, which the index
                # takes with their rows when, and only when, the add commits.
                n = source.shape[0]
                size = _partition.sample_size(_partition.lists_for(self.partitions, n), n)
                trained = self._trained(pre.prepare_rows(_partition.sample_rows(source, size)), n)
                if trained is not None:
                    stages, calibration = trained
                    txn.assign(self, "_stages", stages)
                    txn.assign(self, "_calibration", calibration)
                txn.assign(self, "_lists_decided", True)
            add_to_stages(stages, source, progress=progress, transform=pre.prepare_rows, transaction=txn)
            self._ids.native.add(source.shape[0], new_ids)

    def remove(self, ids) -> int:
        """Removes the vectors of `ids` (integers) and returns how many it removed; ids the index
        does not hold (never added, or removed already) are skipped, not an error. Every other id
        stays as it was, and searches skip the removed vectors from this call on.

        The removed vectors' space is reclaimed by ``compact``, which runs by itself once removed
        vectors are more than ``compact_fraction`` (0.25 by default) of all the index holds. A
        remove is one native call that happens whole or not at all; while another thread uses the
        index it is refused with ``RuntimeError``. The compaction after it is not: should another
        thread take the index between the two, the removal stands and a later remove compacts."""
        self._writable()
        gone = _id_array(ids, "ids")
        removed = int(self._ids.native.remove(gone))
        if removed:
            try:
                idmap = self._ids.native
                if idmap.n_removed > self.compact_fraction * len(idmap):
                    self.compact()
            except RuntimeError:
                pass  # refused: a search, save or add took the index since the removal, which stands
        return removed

    def compact(self) -> None:
        """Drops the removed vectors from every stage, keeping every id and the order of the
        others. One transaction: the index takes the compacted stages all at once when it
        commits, and an interrupted compaction leaves it as it was."""
        self._writable()
        if self._ids.native.n_removed == 0:
            return
        with self._holding(_ext.Transaction) as txn:
            rows = self._ids.native.live_rows()
            stages = [stage.take_rows(rows) for stage in self._stages]
            ids = self._ids.take_rows(rows)
            txn.assign(self, "_stages", stages)
            txn.assign(self, "_ids", ids)

    def contains(self, ids) -> np.ndarray:
        """Whether the index holds each of `ids`: a bool array of their shape."""
        arr = np.asarray(list(ids) if isinstance(ids, (set, frozenset)) else ids)
        flat = _id_array(arr.reshape(-1), "ids")
        return (self._ids.native.rows_of(flat) >= 0).reshape(arr.shape)

    def get_ids(self) -> np.ndarray:
        """The ids the index holds (int64), in the order they were added."""
        return self._ids.native.live_ids()

    @property
    def n_removed(self) -> int:
        """Removed vectors still taking space (until ``compact``)."""
        return int(self._ids.native.n_removed)

    @property
    def is_mapped(self) -> bool:
        """Whether the index was opened with ``load(..., mmap=True)``: read-only."""
        return self._ids.is_mapped or any(stage.is_mapped for stage in self._stages)

    def _writable(self) -> None:
        if self.is_mapped:
            raise ValueError(READ_ONLY)

    # --- searching ------------------------------------------------------------------------------

    def search(self, queries, k: int, m: Optional[int] = None, *, filter=None, nprobe: Optional[int] = None,
               recall: Optional[float] = None, refine_m: Optional[int] = None):
        """``(scores, ids)`` of shape ``(nq, min(k, n))``, n the vectors searched: scores
        descending, ties by the order the vectors were added; ids are the vectors' own.

        With a first stage, each query's ``m`` best candidates by Hamming distance are reranked by
        the codes; ``k`` larger than the shortlist is limited to it.

        `filter` restricts the search to the vectors of some ids: one collection of integer ids
        for every query, or a list of them (or a 2-D array), one per query row (each query then searches its own;
        its row is padded with score ``-inf`` and id ``-1`` when it allows fewer than the widest).
        The answer is the best among the allowed vectors the index holds: removed vectors and
        unknown ids are left out, and a filter that allows none gives an empty result. Removed
        vectors are skipped inside the scan either way, so a search returns ``k`` rows whenever
        that many are allowed.

        A partitioned index scans each query's ``nprobe`` nearest lists (by centroid), and more
        when those hold fewer than ``k`` allowed vectors. Without `nprobe`, `recall` picks the
        fewest lists whose recall@10, measured against exact search on held-out sample queries
        when the lists were trained, reaches it (when none does, the fewest within 0.002 of the
        best calibrated recall); without either, the
        index's ``nprobe``, else the count calibrated for 0.95. The calibration is an estimate, not
        a bound: it was measured on the training sample, whose lists are sparser than the full
        index's, which errs towards probing more.

        With ``refine``, each query's ``refine_m`` best rows by the codes (the index's
        ``refine_m`` by default, at least ``k``) are rescored with the refinement rows, and the
        scores returned are those cosines.

        The search holds every stage while it runs, so it answers for the index at one moment: an
        add in progress on another thread refuses it (``RuntimeError``), never shows it part of
        the add."""
        with self._snapshot():
            q = self.prepare_queries(queries)
            idmap = self._ids.native
            probe = self.probe_count(nprobe, recall)
            refiner = self._refiner
            width = self.refine_width(k, refine_m)
            if filter is not None and _per_query(filter):
                scores, rows = self._search_lists(q, width, m, filter, probe)
            else:
                scores, rows = self._search_allowed(q, width, m, self.allowed_rows(filter), probe)
            if refiner is not None and rows.shape[1] > 0:
                scores, rows = refiner.rescore(q, rows, int(k))
            return scores, idmap.ids_of(rows)

    def _search_allowed(self, q, k: int, m: Optional[int], allowed, probe: int = 0):
        """``(scores, rows)`` of prepared queries among the rows of `allowed` (a RowSet, or None
        for every row); `probe` lists of a partitioned index."""
        n = len(self._scorer) if allowed is None else len(allowed)
        m_eff = self.shortlist_length(k, m, n) if self._first is not None else 0
        if m_eff == 0 or len(q) == 0:  # (no rows for the rerank to take its width from)
            return self.scan(q, k, allowed, nprobe=probe or None)
        if allowed is not None and len(allowed) <= m_eff:
            # The shortlist would be every allowed row: rerank them all.
            rows = allowed.rows()
            return self.rerank(q, np.arange(0, len(q) * len(rows) + 1, len(rows), dtype=np.int64),
                               np.tile(rows, len(q)), k)
        _, ids = self.first_stage(q, m_eff, allowed)
        nq, width = ids.shape
        return self.rerank(q, np.arange(0, nq * width + 1, width, dtype=np.int64), ids.reshape(-1), k)

    def _search_lists(self, q, k: int, m: Optional[int], lists, probe: int = 0):
        """``(scores, rows)`` of prepared queries, each among the rows of its own allow-list."""
        if len(lists) != len(q):
            raise ValueError(f"filter has {len(lists)} allow-lists for {len(q)} queries")
        arrays = [_id_array(ids, f"filter[{i}]") for i, ids in enumerate(lists)]
        offsets = np.zeros(len(arrays) + 1, dtype=np.int64)
        np.cumsum([len(a) for a in arrays], out=offsets[1:])
        flat = np.concatenate(arrays) if arrays else np.zeros(0, np.int64)
        row_offsets, rows = self._ids.native.allowed_lists(offsets, flat)
        longest = int(np.diff(row_offsets).max())
        if self._first is None or longest <= max(self.m if m is None else int(m), int(k)):
            # Every list within a shortlist's length is scored whole: exactly its best rows.
            return self.rerank(q, row_offsets, rows, k)
        # Lists longer than the shortlist: each query shortlists among its own rows.
        width = min(int(k), longest)
        scores = np.full((len(q), width), -np.inf, dtype=np.float32)
        out = np.full((len(q), width), -1, dtype=np.int64)
        for i in range(len(q)):
            allowed = self._ids.native.allowed(self._ids.native.ids_of(
                rows[row_offsets[i]:row_offsets[i + 1]].astype(np.int64)))
            s, r = self._search_allowed(q[i:i + 1], k, m, allowed, probe)
            scores[i, :s.shape[1]], out[i, :r.shape[1]] = s[0], r[0]
        return scores, out

    def prepare_queries(self, queries):
        """`queries` (one vector or a matrix) as the stages search them: 2-D, through the fitted
        preprocessing (float32), or as they are without one. Queries the codes would refuse raise
        their error."""
        q = np.asarray(queries)
        if q.ndim == 1:
            q = q.reshape(1, -1)
        if self._pre.rotation is not None and (q.ndim != 2 or q.shape[1] != self.dim
                                               or not np.issubdtype(q.dtype, np.floating)):
            self._scorer.check_queries(q)
        return self._pre.prepare_queries(q)

    @property
    def has_first_stage(self) -> bool:
        return self._first is not None

    @property
    def first_stage_descending(self) -> bool:
        """Whether ``first_stage`` ranks its counts descending (else ascending)."""
        return bool(self._first is not None and self._first.descending)

    def first_stage(self, queries, m: int, allowed=None):
        """``(counts, rows)`` of prepared `queries`: each one's ``min(m, rows searched)`` best rows
        by the first stage (``uint32`` both), ranked by the counts (see
        ``first_stage_descending``), ties by row. Rows are positions in the stages (``row_ids``
        maps them to ids); `allowed` (an ``allowed_rows`` RowSet) limits the rows searched."""
        if self._first is None:
            raise ValueError("this Index has no first stage (shortlist=None)")
        if allowed is None:  # (a first stage of its own may not take allowed rows)
            return self._first.first_stage(queries, int(m))
        return self._first.first_stage(queries, int(m), allowed)

    def rerank(self, queries, offsets, ids, k: int):
        """``(scores, ids)`` of prepared `queries` against their own candidates, compressed rows:
        ``ids[offsets[i]:offsets[i + 1]]`` are query i's (``offsets`` has ``nq + 1`` entries from 0
        to ``len(ids)``). Shape ``(nq, min(k, widest row))``, scores descending, ties by id; short
        rows are padded with score ``-inf`` and id ``-1``."""
        return self._scorer.rerank(queries, offsets, ids, k)

    def scan(self, queries, k: int, allowed=None, nprobe: Optional[int] = None):
        """``(scores, rows)`` of prepared `queries` with every row scored by the codes, or every
        row of `allowed` (an ``allowed_rows`` RowSet); a partitioned index scores the rows of each
        query's `nprobe` nearest lists (every list when None)."""
        if nprobe is not None and self.partitioned:
            return self._scorer.scan(queries, k, allowed, nprobe)
        return self._scorer.scan(queries, k, allowed)

    def allowed_rows(self, filter=None):
        """The rows a search may return (an ``_ext.RowSet``): the live rows of the ids in
        `filter`, or every live row; None when that is every row the stages hold."""
        idmap = self._ids.native
        if filter is not None:
            return idmap.allowed(_id_array(filter, "filter"))
        return idmap.allowed() if idmap.n_removed else None

    def row_ids(self, rows) -> np.ndarray:
        """The ids of stage rows (int64, any shape; -1 stays -1)."""
        return self._ids.native.ids_of(np.asarray(rows, dtype=np.int64))

    def shortlist_length(self, k: int, m: Optional[int] = None, n: Optional[int] = None) -> int:
        """The candidates a search for `k` takes from the first stage: ``m`` (or the index's
        default), at least ``k``, at most the ``n`` vectors searched (default: ``len(self)``)."""
        return min(max(self.m if m is None else int(m), int(k)), len(self) if n is None else int(n))

    # --- shape ----------------------------------------------------------------------------------

    def __len__(self) -> int:
        return int(self._ids.native.n_live)

    @property
    def dim(self) -> int:
        return self._scorer.dim

    @property
    def bits(self) -> int:
        return self._scorer.bits

    @property
    def bytes_per_vec(self) -> int:
        return sum(s.bytes_per_vec for s in self._stages)

    @property
    def byte_size(self) -> int:
        """Bytes the stages and the id map hold."""
        return sum(s.byte_size for s in self._stages) + self._ids.byte_size

    def __repr__(self) -> str:
        pre = "rotate" if self._pre.rotation is not None else "none"
        extra = (f", partitions={self.partitions!r}, nlist={self.nlist}" if self.partitions is not None else "") + \
            (f", refine={self.refine!r}" if self.refine is not None else "")
        return (f"Index(dim={self.dim}, bits={self.bits}, shortlist={self.shortlist!r}, m={self.m}, "
                f"preprocess={pre}{extra}, n={len(self)}, bytes_per_vec={self.bytes_per_vec}"
                + (f", removed={self.n_removed}" if self.n_removed else "") + (", mmap" if self.is_mapped else "") + ")")

    # --- files ----------------------------------------------------------------------------------

    def save(self, directory, *, timeout: Optional[float] = None) -> None:
        """Saves the index into `directory` (created if missing): one file per stage plus a small
        JSON manifest naming them, replaced atomically last.

        Saves into one directory take turns (from any thread or process; one that waits more
        than `timeout` seconds, default 600, raises ``TimeoutError`` having changed nothing), and
        the directory always holds one complete save. The files of the save replaced stay until
        the next save, so a load reading it meanwhile finds them; a save removes only files
        earlier saves recorded, and a failed save removes its own. New files take the permission
        bits of the manifest they replace."""
        directory = os.fspath(directory)
        os.makedirs(directory, exist_ok=True)
        with DirectorySave(directory, timeout) as save:
            token = secrets.token_hex(6)
            with self._snapshot():
                parts = [*self._stages, self._ids, *([self._pre] if self._pre.has_file else [])]
                files = {part.key: f"{part.key}-{token}{part.suffix}" for part in parts}
                save.begin(files.values())
                for part in parts:
                    save.write(files[part.key], part.save)
                manifest = {
                    "format": FORMAT,
                    "version": FORMAT_VERSION,
                    "dim": self.dim,
                    "bits": self.bits,
                    "shortlist": self.shortlist,
                    "m": self.m,
                    "n": len(self._ids),
                    "n_live": len(self),
                    "partitions": self.partitions,
                    "partitioned": self.partitioned,
                    "nprobe": self.nprobe,
                    "calibration": self.calibration,
                    "refine": self.refine,
                    "refine_m": self.refine_m,
                    **self._pre.fields(),
                    "files": files,
                }
            save.commit(manifest, _write_atomic)

    def _snapshot(self):
        """Every stage held at once (``_ext.Snapshot``) while a save writes them, so the files are
        the stages at one moment: a save that finds an add in progress is refused, and an add tried
        meanwhile is refused, with ``RuntimeError``."""
        return self._holding(_ext.Snapshot)

    @classmethod
    def load(cls, directory, mmap: bool = False) -> "Index":
        """The index saved in `directory`. The manifest (at most 1 MiB, a regular file) and
        every field of it are checked, so a damaged or hostile directory raises ``ValueError`` or
        ``OSError`` naming the file; a load that finds a file missing because two saves replaced
        it meanwhile reads the new manifest and tries once more.

        With ``mmap=True`` the codes and the id map are mapped read-only instead of read: opening
        takes a few milliseconds whatever the size, pages are read from the file as searches need
        them, and processes that map one index share its pages. Searches answer exactly as a
        loaded index does; ``add``, ``remove`` and ``compact`` raise ``ValueError`` (load without
        ``mmap`` for a writable copy). The files must not change while mapped: a later save into
        the directory writes new files and leaves the mapped ones in place until the save after
        it. The sign bitmaps of ``shortlist="sign"``, and codes saved before mapping existed, are
        read as by a plain load."""
        directory = os.fspath(directory)
        return load_retrying(directory, FORMAT, lambda manifest: cls._load_from(directory, manifest, bool(mmap)))

    @classmethod
    def _load_from(cls, directory: str, manifest: Manifest, mmap: bool = False) -> "Index":
        m = manifest.fields
        files, dim = m["files"], m["dim"]
        rotation = os.path.join(directory, files[Preprocess.key]) if Preprocess.key in files else None
        pre = Preprocess.load(rotation, m, dim)
        stages = []
        for stage_cls, params in recipe(dim, m["bits"], m["shortlist"], m["partitioned"], m["refine"]):
            stage = stage_cls.load(os.path.join(directory, files[stage_cls.key]), mmap)
            if stage.params() != params or len(stage) != m["n"]:
                raise ValueError(f"{manifest.path}: the {stage_cls.key} file {files[stage_cls.key]} holds "
                                 f"{len(stage)} rows of {stage.params()}, the manifest records {m['n']} of {params}")
            stages.append(stage)
        ids = None
        if Ids.key in files:
            ids = Ids.load(os.path.join(directory, files[Ids.key]), mmap)
            if len(ids) != m["n"] or ("n_live" in m and ids.native.n_live != m["n_live"]):
                raise ValueError(f"{manifest.path}: the ids file {files[Ids.key]} holds {len(ids)} rows "
                                 f"({ids.native.n_live} live), the manifest records {m['n']} ({m.get('n_live')} live)")
        config = {key: m[key] for key in ("shortlist", "m", "partitions", "nprobe", "refine", "refine_m",
                                          "calibration")}
        return cls._from_parts(config, stages, pre, ids)

    def __reduce__(self):
        return _unpickle, (self._config(), self._stages, self._pre, self._ids, self.compact_fraction)


def _whole(name: str, value, lo: int, hi: int) -> int:
    """`value` as an int in [lo, hi]: ``TypeError`` unless it is an integer (bools are not),
    ``ValueError`` outside the range."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        shown = repr(value) if isinstance(value, str) else str(value)
        raise TypeError(f"{name} must be an integer, got {type(value).__name__} {shown[:60]}")
    value = int(value)
    if not lo <= value <= hi:
        raise ValueError(f"{name} must be in [{lo}, {hi}], got {value}")
    return value


def _unpickle(config, stages, pre, ids=None, compact_fraction=COMPACT_FRACTION):
    index = Index._from_parts(config, stages, pre, ids)
    index.compact_fraction = compact_fraction
    return index


def _id_array(ids, name: str) -> np.ndarray:
    """`ids` (integers: an array, a list, a range, a set) as a 1-D C-contiguous int64 array;
    ``TypeError`` for anything else, ``ValueError`` for values outside int64."""
    if isinstance(ids, (set, frozenset)):
        ids = list(ids)
    arr = np.asarray(ids)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got shape {arr.shape}")
    if arr.size == 0:
        return np.zeros(0, np.int64)
    if arr.dtype == np.bool_ or not np.issubdtype(arr.dtype, np.integer):
        raise TypeError(f"{name} must hold integers, got {arr.dtype}")
    if arr.dtype == np.uint64 and arr.max() > np.iinfo(np.int64).max:
        raise ValueError(f"{name} holds {int(arr.max())}, above the largest int64")
    return np.ascontiguousarray(arr, dtype=np.int64)


def _per_query(filter) -> bool:
    """Whether `filter` is one allow-list per query (a list or tuple of collections, or a 2-D
    array, one row per query) rather than one list of ids."""
    if isinstance(filter, np.ndarray):
        return filter.ndim == 2
    return isinstance(filter, (list, tuple)) and len(filter) > 0 and all(
        isinstance(f, (np.ndarray, list, tuple, set, frozenset, range)) for f in filter)


def _restore(codes, first, state):
    """Unpickles an Index pickled before its stages had classes: the bytes of the codes' and the
    sign bitmaps' files, and the other attributes."""
    from ._pickle import index_from_bytes

    stages = [NormalCodes(index_from_bytes("NormalRankQuant", codes))]
    if first is not None:
        stages.append(SignShortlist(index_from_bytes("SignBitmap", first)))
    pre = Preprocess(state["preprocess"], state["seed"], state["_rotation"], state["_fitted"], state["fit_report"])
    return Index._from_parts({"shortlist": state["shortlist"], "m": state["m"]}, stages, pre)
