"""Sharded search on a Dask cluster, with the exact results of one index holding every row.

``ShardedIndex.build(client, data, index)`` builds one shard per block of a row-chunked
``dask.array`` (or per ``.npy`` path) on the workers; each shard stays in the memory of the worker
that built it, as a future whose task graph can rebuild it. A search is one task per worker
holding shards: the queries travel once per worker, the worker searches each of its shards and
merges their top-k lists, and the client merges the workers' lists, always by (score descending,
global position ascending). For the native kinds the global position of a row is its shard's
offset plus its id in the shard, and is the id returned. Scores do not depend on which other rows
an index holds, so the merged answer is the one a single index built from all rows in the same
order gives, id for id and bit for bit.

Shards of ``tarnel.Index`` hold the caller's ids (``build(..., ids=...)``, else 0 .. n - 1 in row
order, as one index numbers them). Their lists rank by the position ``(shard << 32) | row``, the
order of the adds across shards (a compaction keeps a shard's order), and carry each row's id
(``Index.row_ids``), which is what a search returns. A filter (one allow-list, or one per query)
goes to every shard, which searches only the live rows it allows (``Index.allowed_rows``), so the
merge is exact among the allowed rows of all shards. ``remove`` asks every shard which of the ids
it holds and sends the removal only to those; a shard is never changed in place: the removal (or
``compact``) is a task on it that makes a new shard, so the task graph still rebuilds every shard
as it now is, should its worker be lost.

``tarnel.Index`` with a first stage is searched in two rounds, as one index would be: each
shard's ``m`` best candidates by its first stage (``Index.first_stage``: Hamming distances for the
sign shortlist) come back with their counts, the client keeps the global ``m`` best by (count,
global id), and each shard then reranks the candidates that are its own, as compressed rows
(``Index.rerank``); the reranked lists are merged like any other (``_merge``). The fitted
preprocessing is the one of the prototype, shipped to every shard; queries are prepared on the
client (``Index.prepare_queries``). This module only orchestrates: what an index kind is and
answers is in ``_kinds`` and ``Index``.

A lost worker is survived: Dask recomputes its shards from their build tasks (the blocks of the
array, the ``.npy`` files, or the saved shard files, then the removals made since) and reruns the
search tasks that were on it. The native kinds offer no removal: ``swap_remove`` on a shard would
move that shard's last row rather than the whole index's, and shrink the shard, shifting the
global id of every row after it; no single index answers like that.
"""
from __future__ import annotations

import copy
import os
import secrets
import warnings
from typing import Optional, Sequence

import numpy as np

import dask
import dask.array as da
from distributed import Client, get_client, get_worker

from . import _ext
from ._feed import NpyRows, open_source
from ._io import write_atomic
from ._kinds import kind_named, kind_of
from ._manifest import SHARDED_FORMAT as FORMAT, VERSION as FORMAT_VERSION
from ._manifest import DirectorySave, Manifest, load_retrying
from ._merge import NO_ID, merge, split
from .index import Index, _id_array, _per_query


class ShardLoadError(RuntimeError, ValueError):
    """A shard could not be loaded from its file (missing, unreadable, corrupt, or not the rows the
    manifest records). ``path`` names the file, ``shard`` its position. A ``ValueError`` too, as
    every other refusal of a directory's contents is."""

    def __init__(self, message: str, path: Optional[str] = None, shard: Optional[int] = None):
        super().__init__(message)
        self.path = path
        self.shard = shard

    def __reduce__(self):
        return type(self), (self.args[0], self.path, self.shard)


# --- the prototype ------------------------------------------------------------------------------


def _fit_sample(client: Client, data, n: int) -> np.ndarray:
    """The leading `n` rows of the whole input, as one add of every row would fit on them."""
    if isinstance(data, da.Array):
        return np.asarray(client.compute(data[:n]).result())
    parts, need = [], n
    for path in data:
        if need <= 0:
            break
        rows = NpyRows(os.fspath(path))
        parts.append(np.asarray(rows[:need]))
        need -= len(parts[-1])
    return np.concatenate(parts) if parts else np.empty((0, 0), np.float32)


# --- work done on the workers --------------------------------------------------------------------


class _Shard:
    """One shard in a worker's memory."""

    def __init__(self, index):
        self.index = index

    def __len__(self) -> int:
        return len(self.index)

    def __sizeof__(self) -> int:  # what Dask counts against the worker's memory
        return int(self.index.byte_size) + 64


def _fresh(prototype):
    # Tasks on one worker share the prototype object: each shard starts from its own copy.
    return copy.deepcopy(prototype)


def _build_from_rows(prototype, block, ids=None) -> _Shard:
    index = _fresh(prototype)
    if ids is None:
        kind_of(index).add(index, block)
    else:  # a tarnel.Index shard: its rows' ids
        index.add(block, ids)
    return _Shard(index)


def _build_from_path(prototype, path: str, ids=None) -> _Shard:
    return _build_from_rows(prototype, path, ids)


def _load(kind: str, path: str, shard: int, count: int, params: dict) -> _Shard:
    try:
        index = kind_named(kind).load(path)
    except Exception as e:
        raise ShardLoadError(f"shard {shard}: cannot load {path}: {type(e).__name__}: {e}", path, shard) from None
    got = kind_of(index).params_of(index)
    if len(index) != count or got != params:
        raise ShardLoadError(f"shard {shard}: {path} holds {len(index)} rows of {kind}{got}, "
                             f"the manifest records {count} rows of {kind}{params}", path, shard)
    return _Shard(index)


def _shard_len(shard: _Shard) -> int:
    return len(shard)


def _write(shard: _Shard, path: str) -> int:
    kind_of(shard.index).save(shard.index, path)
    return len(shard)


def _ranked(shard: _Shard, offset: int, queries, method: str, k: int):
    """A whole-shard search: (scores, global ids)."""
    scores, ids = getattr(shard.index, method)(queries, k)
    return scores, ids.astype(np.int64) + offset


def _shortlist(shard: _Shard, offset: int, queries, m: int):
    """The shard's best `m` rows by its bitmap shortlist: (counts, global ids), ranked as one index
    ranks them."""
    counts, ids = _ext.shortlist(shard.index, queries, m)
    return counts, ids.astype(np.int64) + offset


# tarnel.Index shards: lists ranked by position, (shard << POSITION_BITS) | row, carrying the ids.

POSITION_BITS = 32  # a shard's rows are below 2**32
LAST = 1 << 62  # the count of an empty shortlist slot (ranks after every real count, either order)


def _placed(index, keys, rows, base: int):
    """(keys, positions, ids) of a shard's ranked `rows` (-1 for an empty slot: position NO_ID)."""
    rows = np.asarray(rows).astype(np.int64)
    return keys, np.where(rows >= 0, rows + base, NO_ID), index.row_ids(rows)


def _allowed_lists(index, lists):
    """Each query's allowed rows of the shard, as compressed rows (offsets, rows)."""
    sets = [index.allowed_rows(ids).rows() for ids in lists]
    offsets = np.zeros(len(sets) + 1, np.int64)
    np.cumsum([len(s) for s in sets], out=offsets[1:])
    return offsets, np.concatenate(sets) if sets else np.zeros(0, np.uint32)


def _index_scan(shard: _Shard, base: int, queries, k: int, filter):
    """Every allowed row scored: ``scan`` among the rows of one allow-list (or all live rows), or
    each query's own list reranked whole."""
    index = shard.index
    if isinstance(filter, list):
        scores, rows = index.rerank(queries, *_allowed_lists(index, filter), k)
    else:
        scores, rows = index.scan(queries, k, index.allowed_rows(filter))
    return _placed(index, scores, rows, base)


def _index_shortlist(shard: _Shard, base: int, queries, m: int, filter):
    """The shard's best `m` allowed rows of each query by the first stage: (counts, positions).
    With one allow-list per query, each query is shortlisted among its own rows, and short lists
    are padded with count LAST (ranked last) and NO_ID."""
    index = shard.index
    if not isinstance(filter, list):
        counts, rows = index.first_stage(queries, m, index.allowed_rows(filter))
        return counts, rows.astype(np.int64) + base
    parts = [index.first_stage(queries[i:i + 1], m, index.allowed_rows(ids)) for i, ids in enumerate(filter)]
    width = max((c.shape[1] for c, _ in parts), default=0)
    counts = np.full((len(parts), width), -LAST if index.first_stage_descending else LAST, np.int64)
    positions = np.full((len(parts), width), NO_ID, np.int64)
    for i, (c, r) in enumerate(parts):
        counts[i, :c.shape[1]] = c[0]
        positions[i, :r.shape[1]] = r[0].astype(np.int64) + base
    return counts, positions


def _list_counts(shard: _Shard, filter):
    """Rows of each list of a partitioned shard that a search under `filter` may return."""
    index = shard.index
    return index.list_counts(index.allowed_rows(filter))


def _index_probed(shard: _Shard, base: int, queries, k: int, filter, lists):
    """Every allowed row of the lists each query probes (one decision for all shards), scored."""
    index = shard.index
    return _placed(index, *index.scan_lists(queries, k, lists, index.allowed_rows(filter)), base)


def _index_rescore(shard: _Shard, base: int, queries, row_offsets, local, k: int):
    """Each query's candidates of this shard rescored by its refinement rows."""
    index = shard.index
    width = int(np.diff(row_offsets).max())
    rows = np.full((len(queries), width), -1, np.int64)
    for i in range(len(queries)):
        part = local[row_offsets[i]:row_offsets[i + 1]]
        rows[i, :len(part)] = part
    return _placed(index, *index.rescore(queries, rows, k), base)


def _index_rerank(shard: _Shard, base: int, queries, row_offsets, local, k: int):
    """Each query's candidates of this shard reranked: (scores, positions, ids)."""
    index = shard.index
    return _placed(index, *index.rerank(queries, row_offsets, local, k), base)


def _holds(shard: _Shard, ids) -> int:
    """How many of `ids` the shard holds."""
    return int(np.count_nonzero(shard.index.contains(ids)))


def _removed(shard: _Shard, ids) -> _Shard:
    """A new shard: this one without `ids` (compacted as ``Index.remove`` compacts)."""
    index = copy.deepcopy(shard.index)
    index.remove(ids)
    return _Shard(index)


def _n_removed(shard: _Shard) -> int:
    return shard.index.n_removed


def _compacted(shard: _Shard) -> _Shard:
    index = copy.deepcopy(shard.index)
    index.compact()
    return _Shard(index)


def _run_group(shards, offsets, queries, fn, args, per_shard, width: int, descending: bool):
    """One task per worker and round: `fn` on each of the worker's shards, merged here, so the
    queries travel once per worker and the client merges one list per worker. Returns the merged
    lists ((keys, ids, ...) as `fn` returns them) and the address of the worker that ran it."""
    parts = [fn(shard, offset, queries, *extra, *args) for shard, offset, extra in zip(shards, offsets, per_shard)]
    try:
        here = get_worker().address
    except ValueError:  # not on a worker (a client running tasks itself)
        here = None
    return merge(parts, width, descending), here


def _missing(error: BaseException) -> bool:
    """Whether a load failed for a file that is not there (removed by saves during the load)."""
    if isinstance(error, FileNotFoundError):
        return True
    return isinstance(error, ShardLoadError) and error.path is not None and not os.path.lexists(error.path)


# --- the sharded index ---------------------------------------------------------------------------


def _shard_ids(data, ids) -> list:
    """Each shard's ids for a sharded ``tarnel.Index``: its slice of `ids`, checked as one add
    checks them, or its run of 0 .. n - 1."""
    if isinstance(data, da.Array):
        sizes = data.chunks[0]
        if any(np.isnan(size) for size in sizes):
            raise ValueError("the array's row chunks are unknown: the shards' ids need them "
                             "(dask.array.Array.compute_chunk_sizes)")
    else:
        sizes = [open_source(path).shape[0] for path in data]
    bounds = np.concatenate([[0], np.cumsum(sizes, dtype=np.int64)]).tolist()
    if ids is None:
        return [range(lo, hi) for lo, hi in zip(bounds[:-1], bounds[1:])]
    ids = _id_array(ids, "ids")
    if len(ids) != bounds[-1]:
        raise ValueError(f"ids has {len(ids)} entries for {bounds[-1]} vectors")
    _ext.IdMap().check_new(ids)  # -1 and repeats, refused as one index refuses them
    return [ids[lo:hi] for lo, hi in zip(bounds[:-1], bounds[1:])]


def _offsets(counts) -> np.ndarray:
    """Each shard's first global id."""
    counts = np.asarray(counts, dtype=np.int64)
    return np.cumsum(counts) - counts


class ShardedIndex:
    """An index split into shards held by the workers of a Dask cluster; see the module docstring.

    Build with ``ShardedIndex.build`` or ``ShardedIndex.load``. The searches are those of the
    kind: ``search`` and ``search_asymmetric`` (Rank, RankQuant, NormalRankQuant), ``search`` and
    the ``top_m_candidates`` shortlists (Bitmap), the shortlists (SignBitmap), ``search`` with
    ``filter`` (Index). Results have the shapes and order of one index holding every row; ids are
    global row numbers (``int64``, shortlists included), or for ``tarnel.Index`` the rows' own ids.
    A sharded ``tarnel.Index`` also takes ``remove`` and ``compact``; its ``len`` and ``counts`` are
    live rows."""

    def __init__(self, client: Client, prototype, futures: Sequence, counts: Sequence[int]):
        self._client = client
        self._prototype = prototype
        self._kind = kind_of(prototype).name
        self._futures = list(futures)
        self._counts = np.asarray(counts, dtype=np.int64)
        self._offsets = _offsets(self._counts)
        self._placement = None

    # --- building -------------------------------------------------------------------------------

    @classmethod
    def build(cls, client: Optional[Client], data, index, *, ids=None, **params) -> "ShardedIndex":
        """One shard per row block of `data`, built on the workers.

        `data` is a 2-D ``dask.array`` of floats (each block of rows becomes a shard; column chunks
        are joined) or a list of ``.npy`` paths the workers can read (one shard per file). `index`
        is an empty index to copy for every shard (for ``tarnel.Index``, fitted or not: an unfitted
        preprocessing is fitted here, on the leading rows of `data`, so every shard has the same
        one), or a kind name ("Rank", "RankQuant", "SignBitmap", "Bitmap", "NormalRankQuant",
        "Index") with its constructor's `params` (``dim`` defaults to the data's).

        Rows are numbered in block (or path) order. For ``tarnel.Index``, `ids` (integers, one per
        row of all of `data`, in that order, unique, any int64 but -1; checked here, before any
        shard is built) are the rows' ids, each shard given its slice; without them the rows get
        ids 0 .. n - 1, as one index adding every row would. A ``dask.array`` needs known row
        chunks for that (``compute_chunk_sizes``). A shard's build task stays in the graph, so a
        shard lost with its worker is rebuilt from its block or file."""
        client = client or get_client()
        if isinstance(data, da.Array):
            if data.ndim != 2:
                raise ValueError(f"expected a 2-D array of vectors, got {data.ndim} dimensions")
            if not np.issubdtype(data.dtype, np.floating):
                raise TypeError(f"expected a floating-point array (float16/float32/float64), got {data.dtype}")
            dim = data.shape[1]
        elif isinstance(data, (list, tuple)):
            data = [os.path.abspath(os.fspath(p)) for p in data]
            dim = params.get("dim")
            if dim is None and isinstance(index, str):
                dim = NpyRows(data[0]).shape[1] if data else None
        else:
            raise TypeError(f"expected a dask.array or a list of .npy paths, got {type(data).__name__}")

        if isinstance(index, str):
            prototype = kind_named(index).make(**{"dim": dim, **params})
        else:
            if params:
                raise TypeError("constructor parameters go with a kind name, not with an index object")
            kind_of(index)
            prototype = _fresh(index)
        if len(prototype) != 0:
            raise ValueError(f"the prototype index must be empty; it holds {len(prototype)} vectors")
        if dim is not None and dim != prototype.dim:
            raise ValueError(f"vectors have {dim} columns, the index has dim {prototype.dim}")
        if isinstance(prototype, Index):
            shard_ids = _shard_ids(data, ids)
            if not prototype.is_fitted:
                total = data.shape[0] if isinstance(data, da.Array) else sum(NpyRows(p).shape[0] for p in data)
                prototype.fit(_fit_sample(client, data, prototype.fit_sample_size),
                              n=None if total != total else int(total))  # (nan: unknown chunk sizes)
        elif ids is not None:
            raise TypeError(f"ids are for shards of tarnel.Index; a sharded {kind_of(prototype).name} numbers its rows")
        else:
            shard_ids = [None] * (data.numblocks[0] if isinstance(data, da.Array) else len(data))

        token = secrets.token_hex(4)
        proto = dask.delayed(prototype, name=f"tarnel-prototype-{token}")
        if isinstance(data, da.Array):
            if data.numblocks[1] != 1:
                data = data.rechunk({1: -1})
            build = dask.delayed(_build_from_rows, pure=True)
            tasks = [build(proto, block, part, dask_key_name=f"tarnel-shard-{token}-{i}")
                     for i, (block, part) in enumerate(zip(data.to_delayed()[:, 0], shard_ids))]
        else:
            build = dask.delayed(_build_from_path, pure=True)
            tasks = [build(proto, path, part, dask_key_name=f"tarnel-shard-{token}-{i}")
                     for i, (path, part) in enumerate(zip(data, shard_ids))]
        futures = client.compute(tasks)
        counts = client.gather(client.map(_shard_len, futures, pure=False))
        return cls(client, prototype, futures, counts)

    # --- files ----------------------------------------------------------------------------------

    def save(self, directory, *, timeout: Optional[float] = None) -> None:
        """Writes every shard into `directory` (created if missing; it must be reachable by the
        workers at the same path), one index file per shard (a directory for ``tarnel.Index``,
        holding its ids and removals) written by the worker holding it, then a JSON manifest: kind,
        parameters, each shard's file, row offset and count (live rows, for ``tarnel.Index``).
        Saves into one directory take turns and the manifest is replaced atomically last, as for
        ``tarnel.Index.save``: the directory always holds one complete save, the files of the save
        replaced stay until the next save, a failed save removes what it wrote, and only files that
        earlier saves recorded are ever removed."""
        directory = os.path.abspath(os.fspath(directory))
        os.makedirs(directory, exist_ok=True)
        kind = kind_named(self._kind)
        with DirectorySave(directory, timeout) as save:
            token = secrets.token_hex(4)
            names = [f"shard-{i:05d}-{token}{kind.suffix}" for i in range(self.n_shards)]
            prototype = f"prototype-{token}{kind.suffix}"
            if self._kind == "Index":  # each shard a directory of its own
                save.begin(dirs=[*names, prototype])
            else:
                save.begin(files=[*names, prototype])
            writes = [self._client.submit(_write, f, save.path(name), pure=False)
                      for f, name in zip(self._futures, names)]
            written = self._client.gather(writes)
            if list(written) != self._counts.tolist():
                raise RuntimeError(f"shards wrote {written} rows, expected {self._counts.tolist()}")
            kind.save(self._prototype, save.path(prototype))
            for name in [*names, prototype]:
                save.written(name)
            manifest = {
                "format": FORMAT,
                "version": FORMAT_VERSION,
                "kind": self._kind,
                "params": self.params,
                "n": len(self),
                "prototype": prototype,
                "shards": [{"file": name, "offset": int(o), "count": int(c)}
                           for name, o, c in zip(names, self._offsets, self._counts)],
            }
            save.commit(manifest, write_atomic)

    def persist(self, directory) -> None:
        """Deprecated name of ``save``."""
        warnings.warn("ShardedIndex.persist is deprecated; use ShardedIndex.save", DeprecationWarning, stacklevel=2)
        self.save(directory)

    @classmethod
    def load(cls, client: Optional[Client], directory) -> "ShardedIndex":
        """Loads a saved sharded index: every shard is read by a worker (from the same path),
        the prototype by the client. The manifest is checked as ``tarnel.Index.load`` checks
        its own. A shard that cannot be loaded raises ``ShardLoadError`` naming its file; so does
        a later search needing that shard again after its worker is lost, since a lost shard is
        loaded again from its file."""
        client = client or get_client()
        directory = os.path.abspath(os.fspath(directory))
        return load_retrying(directory, FORMAT, lambda manifest: cls._load_from(client, directory, manifest),
                             _missing)

    @classmethod
    def _load_from(cls, client: Client, directory: str, manifest: Manifest) -> "ShardedIndex":
        m = manifest.fields
        kind, shards = m["kind"], m["shards"]
        counts = [s["count"] for s in shards]
        proto_path = os.path.join(directory, m["prototype"])
        try:
            prototype = kind_named(kind).load(proto_path)
        except Exception as e:
            raise ShardLoadError(f"prototype: cannot load {proto_path}: {type(e).__name__}: {e}", proto_path) from None
        params = kind_named(kind).params_of(prototype)
        if type(prototype) is not kind_named(kind).cls or len(prototype) != 0 or params != m["params"]:
            raise ValueError(f"{manifest.path}: the prototype {proto_path} does not match the manifest")
        token = secrets.token_hex(4)
        futures = [client.submit(_load, kind, os.path.join(directory, s["file"]), i, s["count"], params,
                                 key=f"tarnel-shard-{token}-{i}")
                   for i, s in enumerate(shards)]
        client.gather(client.map(_shard_len, futures, pure=False))
        return cls(client, prototype, futures, counts)

    # --- shape ----------------------------------------------------------------------------------

    def __len__(self) -> int:
        return int(self._counts.sum())

    @property
    def kind(self) -> str:
        return self._kind

    @property
    def dim(self) -> int:
        return self._prototype.dim

    @property
    def params(self) -> dict:
        """The constructor parameters of the shards' kind."""
        return kind_named(self._kind).params_of(self._prototype)

    @property
    def n_shards(self) -> int:
        return len(self._futures)

    @property
    def offsets(self) -> np.ndarray:
        """Each shard's first global id (for ``tarnel.Index``: the live rows of the shards before
        it)."""
        return self._offsets.copy()

    @property
    def counts(self) -> np.ndarray:
        """Each shard's number of rows (for ``tarnel.Index``: live rows)."""
        return self._counts.copy()

    @property
    def shards(self) -> list:
        """The shards' futures, in row order."""
        return list(self._futures)

    @property
    def client(self) -> Client:
        return self._client

    @property
    def bytes_per_vec(self) -> int:
        return self._prototype.bytes_per_vec

    def __repr__(self) -> str:
        params = ", ".join(f"{k}={v!r}" for k, v in self.params.items())
        return f"ShardedIndex({self._kind}({params}), n={len(self)}, n_shards={self.n_shards})"

    def release(self) -> None:
        """Drops the shards from the workers' memory; the object is unusable afterwards."""
        for f in self._futures:
            f.release()
        self._futures = []
        self._counts = self._counts[:0]
        self._offsets = self._offsets[:0]
        self._placement = None

    # --- searching ------------------------------------------------------------------------------

    def _require(self, method: str) -> None:
        searches = kind_named(self._kind).searches
        if method not in searches:
            raise AttributeError(f"a sharded {self._kind} has no {method}; its searches are {', '.join(searches)}")

    def _groups(self):
        """The shards with rows, grouped by the worker holding them: {address: [shard, ...]}, in
        shard order within a group. Looked up once and kept until a task runs somewhere else."""
        if self._placement is None:
            live = [i for i in range(self.n_shards) if self._counts[i] > 0]
            who = self._client.who_has([self._futures[i] for i in live])
            load: dict = {}
            groups: dict = {}
            for i in live:
                holders = who.get(self._futures[i].key) or (None,)
                where = min(holders, key=lambda a: load.get(a, 0))  # a replicated shard: the lighter holder
                load[where] = load.get(where, 0) + int(self._counts[i])
                groups.setdefault(where, []).append(i)
            self._placement = groups
        return self._placement

    def _base(self, shard: int) -> int:
        """What the rows of `shard` add to their ids in the shard for the position they rank by:
        its offset, or for ``tarnel.Index`` its number shifted above every row."""
        return shard << POSITION_BITS if self._kind == "Index" else int(self._offsets[shard])

    def _round(self, name: str, queries, fn, args, width: int, descending: bool, per_shard=None):
        """Runs `fn(shard, base, queries, *per_shard[i], *args)` on every shard with rows, one task
        per worker (the queries travel once per worker; the worker merges its shards' lists) and
        merges the workers' lists here. `per_shard` maps a shard to its own arguments; shards it
        leaves out are skipped."""
        token = secrets.token_hex(8)
        planned, futures = [], []
        for where, group in self._groups().items():
            if per_shard is not None:
                group = [i for i in group if i in per_shard]
                if not group:
                    continue
            extra = [per_shard[i] if per_shard is not None else () for i in group]
            futures.append(self._client.submit(
                _run_group, [self._futures[i] for i in group], [self._base(i) for i in group], queries,
                fn, args, extra, width, descending, key=f"tarnel-{name}-{token}-{len(futures)}",
                **({} if where is None else {"workers": [where], "allow_other_workers": True})))
            planned.append(where)
        results = self._client.gather(futures)
        if any(ran != where for (_, ran), where in zip(results, planned)):
            self._placement = None  # a shard moved (its worker was lost): look the holders up again
        return merge([part for part, _ in results], width, descending)

    def _whole_scan(self, method: str, queries, k: int):
        empty = getattr(self._prototype, method)(queries, k)  # the kind's own argument checks
        q = np.ascontiguousarray(queries, dtype=np.float32)
        width = min(int(k), len(self))
        if width == 0 or len(q) == 0:
            return np.empty((len(q), width), empty[0].dtype), np.empty((len(q), width), np.int64)
        return self._round("search", q, _ranked, (method, int(k)), width, descending=True)

    def search(self, queries, k: int, m: Optional[int] = None, *, filter=None, nprobe: Optional[int] = None,
               recall: Optional[float] = None, refine_m: Optional[int] = None):
        """``(scores, ids)`` of the kind's ``search`` over every shard; ``m``, ``filter``, ``nprobe``,
        ``recall`` and ``refine_m`` (``tarnel.Index`` only) are those of ``tarnel.Index.search``:
        the shortlist length, one collection of allowed ids for every query or a list of them, one
        per query, and for partitioned and refined shards the lists probed and the rows rescored.

        Shards of a partitioned index share the prototype's lists: each query's lists are chosen
        once, here, from the shards' summed counts of allowed rows per list (its ``nprobe``
        nearest, then more until they hold ``k`` allowed rows, as one index probes), and every
        shard scans exactly those. Refined shards answer in two rounds: the codes' best
        ``refine_m`` rows of all shards, then each shard rescores its own."""
        self._require("search")
        if self._kind == "Index":
            return self._index_search(queries, k, m, filter, nprobe, recall, refine_m)
        for name, value in (("m", m), ("filter", filter), ("nprobe", nprobe), ("recall", recall),
                            ("refine_m", refine_m)):
            if value is not None:
                raise TypeError(f"{name} is a parameter of tarnel.Index searches, not of {self._kind}")
        return self._whole_scan("search", queries, k)

    def search_asymmetric(self, queries, k: int):
        """``(scores, ids)`` of the kind's ``search_asymmetric`` over every shard."""
        self._require("search_asymmetric")
        return self._whole_scan("search_asymmetric", queries, k)

    def top_m_candidates_batched(self, queries, m: int) -> np.ndarray:
        """Each query's `m` best global ids, ranked as the kind's ``top_m_candidates_batched``
        ranks them (Hamming distance ascending or top-set overlap descending, ties by id)."""
        self._require("top_m_candidates_batched")
        self._prototype.top_m_candidates_batched(queries, m)
        q = np.ascontiguousarray(queries, dtype=np.float32)
        width = min(int(m), len(self))
        if width == 0 or len(q) == 0:
            return np.empty((len(q), width), np.int64)
        descending = kind_named(self._kind).shortlist_order == "descending"
        return self._round("search", q, _shortlist, (width,), width, descending)[1]

    def top_m_candidates(self, query, m: int) -> np.ndarray:
        """``top_m_candidates_batched`` of one query, as a 1-D array."""
        self._require("top_m_candidates")
        self._prototype.top_m_candidates(query, m)
        return self.top_m_candidates_batched(np.asarray(query).reshape(1, -1), m)[0]

    def _index_search(self, queries, k: int, m: Optional[int], filter, nprobe=None, recall=None, refine_m=None):
        proto = self._prototype
        # Index.search's argument checks (the prototype is empty)
        proto.search(queries, k, m, filter=filter, nprobe=nprobe, recall=recall, refine_m=refine_m)
        q = np.ascontiguousarray(proto.prepare_queries(queries), dtype=np.float32)
        n, k = len(self), int(k)
        if filter is not None:  # as the shards take it: ids, or one array of ids per query
            filter = ([_id_array(f, f"filter[{i}]") for i, f in enumerate(filter)] if _per_query(filter)
                      else _id_array(filter, "filter"))
        if n == 0 or k == 0:
            return np.empty((len(q), 0), np.float32), np.empty((len(q), 0), np.int64)
        width = proto.refine_width(k, refine_m)
        if proto.partitioned and not isinstance(filter, list) and len(q):
            lists = self._probe_lists(q, width, filter, proto.probe_count(nprobe, recall))
            found = self._round("search", q, _index_probed, (width, filter, lists), width, descending=True)
        elif not proto.has_first_stage or len(q) == 0:
            found = self._round("search", q, _index_scan, (width, filter), width, descending=True)
        else:
            found = self._shortlisted(q, width, m, filter)
        if proto.refine is not None and len(q):
            bases = [self._base(i) for i in range(self.n_shards)]
            mine = split(found[1], bases, [1 << POSITION_BITS] * self.n_shards)
            if not mine:
                return np.empty((len(q), 0), np.float32), np.empty((len(q), 0), np.int64)
            found = self._round("rescore", q, _index_rescore, (k,), k, descending=True, per_shard=mine)
        return _answer(*found)

    def _probe_lists(self, q, k: int, filter, nprobe: int) -> np.ndarray:
        """Each query's lists, one decision for every shard: its `nprobe` nearest, then the next
        nearest until the lists hold `k` rows the filter allows in all shards (-1 pads)."""
        proto = self._prototype
        shards = [self._futures[i] for i in range(self.n_shards) if self._counts[i] > 0]
        counts = np.sum(self._client.gather(self._client.map(_list_counts, shards, filter=filter, pure=False)),
                        axis=0).astype(np.int64)
        order = proto.probe_order(q)
        held = np.cumsum(counts[order], axis=1)
        take = np.minimum(np.maximum(nprobe, (held < k).sum(axis=1) + 1), order.shape[1])
        lists = np.full((len(q), int(take.max())), -1, np.int64)
        for i, t in enumerate(take):
            lists[i, :t] = order[i, :t]
        return lists

    def _shortlisted(self, q, k: int, m: Optional[int], filter):
        """(scores, positions, ids) of the first stage's two rounds."""
        proto, n = self._prototype, len(self)
        # Round 1: each query's shortlist, exactly the m_eff best allowed rows of all shards by the
        # first stage's (count, position); shorter where fewer rows are allowed.
        m_eff = proto.shortlist_length(k, m, n)
        shortlist = self._round("search", q, _index_shortlist, (m_eff, filter), m_eff,
                                proto.first_stage_descending)[1]
        # Round 2: each shard reranks its own part of every query's shortlist.
        bases = [self._base(i) for i in range(self.n_shards)]
        mine = split(shortlist, bases, [1 << POSITION_BITS] * self.n_shards)
        if not mine:  # the filter allows no row
            return (np.empty((len(q), 0), np.float32), np.empty((len(q), 0), np.int64),
                    np.empty((len(q), 0), np.int64))
        return self._round("rerank", q, _index_rerank, (k,), k, descending=True, per_shard=mine)

    # --- removing -------------------------------------------------------------------------------

    def _require_index(self, method: str) -> None:
        if self._kind != "Index":
            raise AttributeError(f"a sharded {self._kind} has no {method}; only shards of tarnel.Index remove rows")

    def _replace(self, name: str, fn, shards, *args) -> None:
        """Replaces each of `shards` by the new shard ``fn(shard, *args)`` makes on its worker
        (its task keeps the old one's in the graph), once every new shard is made; their live
        counts too. A failure leaves every shard as it was."""
        token = secrets.token_hex(4)
        futures = {i: self._client.submit(fn, self._futures[i], *args, key=f"tarnel-{name}-{token}-{i}")
                   for i in shards}
        counts = self._client.gather(self._client.map(_shard_len, list(futures.values()), pure=False))
        for (i, future), count in zip(futures.items(), counts):
            self._futures[i] = future
            self._counts[i] = count
        self._offsets = _offsets(self._counts)
        self._placement = None

    def remove(self, ids) -> int:
        """Removes the rows of `ids` (integers) from the shards holding them and returns how many
        it removed; ids no shard holds are skipped, as ``tarnel.Index.remove`` skips them. Each
        shard compacts as ``tarnel.Index.remove`` does, once its own removed rows pass its
        ``compact_fraction``. A shard is changed by making a new one (a copy on its worker, for the
        time of the task), so a lost worker's shards are rebuilt with their removals."""
        self._require_index("remove")
        self._prototype.remove(ids)  # the argument checks of Index.remove (the prototype holds nothing)
        ids = _id_array(ids, "ids")
        live = [i for i in range(self.n_shards) if self._counts[i] > 0]
        if len(ids) == 0 or not live:
            return 0
        held = self._client.gather(self._client.map(_holds, [self._futures[i] for i in live], ids=ids, pure=False))
        before = int(self._counts.sum())
        self._replace("remove", _removed, [i for i, h in zip(live, held) if h], ids)
        return before - int(self._counts.sum())

    def compact(self) -> None:
        """Compacts every shard holding removed rows (``tarnel.Index.compact``)."""
        self._require_index("compact")
        removed = self._client.gather(self._client.map(_n_removed, self._futures, pure=False))
        self._replace("compact", _compacted, [i for i, r in enumerate(removed) if r])


def _answer(scores, positions, ids):
    """(scores, ids) of a merged ``tarnel.Index`` list, cut to its longest row of rows found (a
    row shorter than that keeps its padding: score -inf, id -1)."""
    width = int(np.count_nonzero(positions != NO_ID, axis=1).max()) if len(positions) else positions.shape[1]
    return np.ascontiguousarray(scores[:, :width]), np.ascontiguousarray(ids[:, :width])


__all__ = ["ShardLoadError", "ShardedIndex"]
