"""Sharded search on a Dask cluster, with the exact results of one index holding every row.

``ShardedIndex.build(client, data, index)`` builds one shard per block of a row-chunked
``dask.array`` (or per ``.npy`` path) on the workers; each shard stays in the memory of the worker
that built it, as a future whose task graph can rebuild it. A search is one task per worker
holding shards: the queries travel once per worker, the worker searches each of its shards and
merges their top-k lists, and the client merges the workers' lists, always by (score descending,
global id ascending), the global id of a row being its shard's offset plus its id in the shard.
Scores do not depend on which other rows an index holds, so the merged answer is the one a single
index built from all rows in the same order gives, id for id and bit for bit.

``tarnel.Index`` with a first stage is searched in two rounds, as one index would be: each
shard's ``m`` best candidates by its first stage (``Index.first_stage``: Hamming distances for the
sign shortlist) come back with their counts, the client keeps the global ``m`` best by (count,
global id), and each shard then reranks the candidates that are its own, as compressed rows
(``Index.rerank``); the reranked lists are merged like any other (``_merge``). The fitted
preprocessing is the one of the prototype, shipped to every shard; queries are prepared on the
client (``Index.prepare_queries``). This module only orchestrates: what an index kind is and
answers is in ``_kinds`` and ``Index``.

A lost worker is survived: Dask recomputes its shards from their build tasks (the blocks of the
array, the ``.npy`` files, or the saved shard files) and reruns the search tasks that were on
it. Removal is not offered: ``swap_remove`` on a shard would move that shard's last row rather
than the whole index's, and shrink the shard, shifting the global id of every row after it; no
single index answers like that.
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
from ._feed import NpyRows
from ._io import write_atomic
from ._kinds import kind_named, kind_of
from ._manifest import SHARDED_FORMAT as FORMAT, VERSION as FORMAT_VERSION
from ._manifest import DirectorySave, Manifest, load_retrying
from ._merge import NO_ID, merge, split
from .index import Index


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


def _build_from_rows(prototype, block) -> _Shard:
    index = _fresh(prototype)
    kind_of(index).add(index, block)
    return _Shard(index)


def _build_from_path(prototype, path: str) -> _Shard:
    return _build_from_rows(prototype, path)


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
    """A whole-shard search (for ``tarnel.Index``, ``scan`` of prepared queries): (scores, global
    ids)."""
    scores, ids = getattr(shard.index, method)(queries, k)
    return scores, ids.astype(np.int64) + offset


def _shortlist(shard: _Shard, offset: int, queries, m: int):
    """The shard's best `m` rows by its shortlist (an Index's first stage, or a bitmap's):
    (counts, global ids), ranked as one index ranks them."""
    index = shard.index
    counts, ids = index.first_stage(queries, m) if isinstance(index, Index) else _ext.shortlist(index, queries, m)
    return counts, ids.astype(np.int64) + offset


def _rerank(shard: _Shard, offset: int, queries, row_offsets, local, k: int):
    """Reranks each query's own candidates of this shard (compressed rows of local ids): (scores,
    global ids), empty slots scored -inf with id NO_ID."""
    scores, ids = shard.index.rerank(queries, row_offsets, local, k)
    return scores, np.where(ids >= 0, ids + offset, NO_ID)


def _run_group(shards, offsets, queries, fn, args, per_shard, width: int, descending: bool):
    """One task per worker and round: `fn` on each of the worker's shards, merged here, so the
    queries travel once per worker and the client merges one list per worker. Returns the merged
    (keys, ids) and the address of the worker that ran it."""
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


def _offsets(counts) -> np.ndarray:
    """Each shard's first global id."""
    counts = np.asarray(counts, dtype=np.int64)
    return np.cumsum(counts) - counts


class ShardedIndex:
    """An index split into shards held by the workers of a Dask cluster; see the module docstring.

    Build with ``ShardedIndex.build`` or ``ShardedIndex.load``. The searches are those of the
    kind: ``search`` and ``search_asymmetric`` (Rank, RankQuant, NormalRankQuant), ``search`` and
    the ``top_m_candidates`` shortlists (Bitmap), the shortlists (SignBitmap), ``search`` (Index).
    Results have the shapes and order of one index holding every row; ids are global row numbers
    (``int64``, shortlists included)."""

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
    def build(cls, client: Optional[Client], data, index, **params) -> "ShardedIndex":
        """One shard per row block of `data`, built on the workers.

        `data` is a 2-D ``dask.array`` of floats (each block of rows becomes a shard; column chunks
        are joined) or a list of ``.npy`` paths the workers can read (one shard per file). `index`
        is an empty index to copy for every shard (for ``tarnel.Index``, fitted or not: an unfitted
        preprocessing is fitted here, on the leading rows of `data`, so every shard has the same
        one), or a kind name ("Rank", "RankQuant", "SignBitmap", "Bitmap", "NormalRankQuant",
        "Index") with its constructor's `params` (``dim`` defaults to the data's).

        Rows are numbered in block (or path) order. A shard's build task stays in the graph, so a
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
        if isinstance(prototype, Index) and not prototype.is_fitted:
            prototype.fit(_fit_sample(client, data, prototype.fit_sample_size))

        token = secrets.token_hex(4)
        proto = dask.delayed(prototype, name=f"tarnel-prototype-{token}")
        if isinstance(data, da.Array):
            if data.numblocks[1] != 1:
                data = data.rechunk({1: -1})
            build = dask.delayed(_build_from_rows, pure=True)
            tasks = [build(proto, block, dask_key_name=f"tarnel-shard-{token}-{i}")
                     for i, block in enumerate(data.to_delayed()[:, 0])]
        else:
            build = dask.delayed(_build_from_path, pure=True)
            tasks = [build(proto, path, dask_key_name=f"tarnel-shard-{token}-{i}") for i, path in enumerate(data)]
        futures = client.compute(tasks)
        counts = client.gather(client.map(_shard_len, futures, pure=False))
        return cls(client, prototype, futures, counts)

    # --- files ----------------------------------------------------------------------------------

    def save(self, directory, *, timeout: Optional[float] = None) -> None:
        """Writes every shard into `directory` (created if missing; it must be reachable by the
        workers at the same path), one index file per shard (a directory for ``tarnel.Index``)
        written by the worker holding it, then a JSON manifest: kind, parameters, each shard's
        file, row offset and count. Saves into one directory take turns and the manifest is
        replaced atomically last, as for ``tarnel.Index.save``: the directory always holds one
        complete save, the files of the save replaced stay until the next save, a failed save
        removes what it wrote, and only files that earlier saves recorded are ever removed."""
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
        """Each shard's first global id."""
        return self._offsets.copy()

    @property
    def counts(self) -> np.ndarray:
        """Each shard's number of rows."""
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

    def _round(self, name: str, queries, fn, args, width: int, descending: bool, per_shard=None):
        """Runs `fn(shard, offset, queries, *per_shard[i], *args)` on every shard with rows, one task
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
                _run_group, [self._futures[i] for i in group], [int(self._offsets[i]) for i in group], queries,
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

    def search(self, queries, k: int, m: Optional[int] = None):
        """``(scores, ids)`` of the kind's ``search`` over every shard; ``m`` (``tarnel.Index``
        only) overrides the shortlist length."""
        self._require("search")
        if self._kind == "Index":
            return self._index_search(queries, k, m)
        if m is not None:
            raise TypeError(f"m is a parameter of tarnel.Index searches, not of {self._kind}")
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

    def _index_search(self, queries, k: int, m: Optional[int]):
        proto = self._prototype
        proto.search(queries, k, m)  # the argument checks of Index.search (the prototype is empty)
        q = np.ascontiguousarray(proto.prepare_queries(queries), dtype=np.float32)
        n, k = len(self), int(k)
        width = min(k, n)
        if width == 0 or len(q) == 0:
            return np.empty((len(q), width), np.float32), np.empty((len(q), width), np.int64)
        if not proto.has_first_stage:
            return self._round("search", q, _ranked, ("scan", k), width, descending=True)
        m_eff = proto.shortlist_length(k, m, n)
        # Round 1: the global shortlist, exactly the m_eff best rows of all shards by the first
        # stage's (count, global id).
        shortlist = self._round("search", q, _shortlist, (m_eff,), m_eff, proto.first_stage_descending)[1]
        # Round 2: each shard reranks its own part of every query's shortlist.
        mine = split(shortlist, self._offsets, self._counts)
        return self._round("rerank", q, _rerank, (k,), width, descending=True, per_shard=mine)


__all__ = ["ShardLoadError", "ShardedIndex"]
