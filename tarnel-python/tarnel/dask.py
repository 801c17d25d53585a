"""Sharded search on a Dask cluster, with the exact results of one index holding every row.

``ShardedIndex.build(client, data, index)`` builds one shard per block of a row-chunked
``dask.array`` (or per ``.npy`` path) on the workers; each shard stays in the memory of the worker
that built it, as a future whose task graph can rebuild it. A search is one task per worker
holding shards: the queries travel once per worker, the worker searches each of its shards and
merges their top-k lists, and the client merges the workers' lists, always by (score descending,
global id ascending), the global id of a row being its shard's offset plus its id in the shard.
Scores do not depend on which other rows an index holds, so the merged answer is the one a single
index built from all rows in the same order gives, id for id and bit for bit.

``tarnel.Index`` with a sign shortlist is searched in two rounds, as one index would be: each
shard's ``m`` best candidates by Hamming distance come back with their distances, the client keeps
the global ``m`` best by (distance, global id), and each shard then reranks the candidates that are
its own; the reranked lists are merged like any other. The fitted preprocessing is the one of the
prototype, shipped to every shard; queries are rotated on the client.

A lost worker is survived: Dask recomputes its shards from their build tasks (the blocks of the
array, the ``.npy`` files, or the persisted shard files) and reruns the search tasks that were on
it. Removal is not offered: ``swap_remove`` on a shard would move that shard's last row rather
than the whole index's, and shrink the shard, shifting the global id of every row after it; no
single index answers like that.
"""
from __future__ import annotations

import copy
import json
import os
import secrets
from typing import Optional, Sequence

import numpy as np

import dask
import dask.array as da
from distributed import Client, get_client, get_worker

import _tarnel

from ._feed import NpyRows, add_in_slices
from ._merge import merge
from ._manifest import MANIFEST, check_file_names, manifest_bytes, read_manifest, remove_stale, write_atomic
from ._kinds import kind_named, kind_of
from ._pickle import index_bytes
from . import index as _index_module
from .index import Index

FORMAT = "tarnel.ShardedIndex"
FORMAT_VERSION = 1

_SIGN_HEADER = 13  # "TNSB", version, u32 dim, u32 n
_NO_ID = np.iinfo(np.int64).max  # the id of an empty slot in a per-shard list; sorts last


class ShardLoadError(RuntimeError):
    """A shard could not be loaded from its file (missing, unreadable, corrupt, or not the rows the
    manifest records). ``path`` names the file, ``shard`` its position."""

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
    """One shard in a worker's memory: the index and, for a sign-bitmap stage, its rows' sign words
    (the exact bits of the stage's file), from which the distances of a shortlist are counted."""

    def __init__(self, index, stage_file: Optional[str] = None):
        self.index = index
        stage = index._first if isinstance(index, Index) else index
        self.words = None
        if isinstance(stage, _tarnel.SignBitmap):  # from the file it was loaded from, if any
            self.words = _sign_words(stage, stage_file)

    def __len__(self) -> int:
        return len(self.index)

    def __sizeof__(self) -> int:  # what Dask counts against the worker's memory
        return int(self.index.byte_size) + (self.words.nbytes if self.words is not None else 0) + 64


def _sign_words(sb, path: Optional[str] = None) -> np.ndarray:
    """The rows' sign words as the stage's file holds them: the file at `path` (the one `sb` was
    loaded from), else the bytes of a fresh write."""
    per_row = sb.dim // 64
    size = _SIGN_HEADER + 8 * per_row * len(sb)
    if path is None:
        data = index_bytes(sb)
        got = len(data)
    else:
        got = os.path.getsize(path)
    if got != size:
        raise RuntimeError(f"unexpected SignBitmap file layout: {got} bytes for {len(sb)} rows")
    if path is None:  # copied out of the bytes so the words are aligned
        words = np.frombuffer(data, dtype="<u8", offset=_SIGN_HEADER).copy()
    else:
        words = np.fromfile(path, dtype="<u8", offset=_SIGN_HEADER)
    return words.reshape(len(sb), per_row)


def _fresh(prototype):
    # Tasks on one worker share the prototype object: each shard starts from its own copy.
    return copy.deepcopy(prototype)


def _build_from_rows(prototype, block) -> _Shard:
    index = _fresh(prototype)
    if isinstance(index, Index):
        index.add(block)
    else:
        add_in_slices(index, block)
    return _Shard(index)


def _build_from_path(prototype, path: str) -> _Shard:
    return _build_from_rows(prototype, path)


def _load(kind: str, path: str, shard: int, count: int, params: dict) -> _Shard:
    try:
        index = kind_named(kind).load(path)
    except Exception as e:
        raise ShardLoadError(f"shard {shard}: cannot load {path}: {type(e).__name__}: {e}", path, shard) from None
    got = kind_of(index).params_of(index)
    if kind_of(index).name != kind or len(index) != count or got != params:
        raise ShardLoadError(f"shard {shard}: {path} holds {len(index)} rows of {kind}{got}, "
                             f"the manifest records {count} rows of {kind}{params}", path, shard)
    stage_file = path if kind == "SignBitmap" else None
    if kind == "Index" and index._first is not None:
        with open(os.path.join(path, MANIFEST), "rb") as f:
            stage_file = os.path.join(path, json.loads(f.read())["files"]["first"])
    try:
        return _Shard(index, stage_file)
    except Exception as e:
        raise ShardLoadError(f"shard {shard}: cannot load {path}: {type(e).__name__}: {e}", path, shard) from None


def _shard_len(shard: _Shard) -> int:
    return len(shard)


def _write(shard: _Shard, path: str) -> int:
    kind_of(shard.index).save(shard.index, path)
    return len(shard)


def _ranked(shard: _Shard, offset: int, queries, method: str, k: int):
    """A whole-shard search: (scores, global ids)."""
    scores, ids = getattr(shard.index, method)(queries, k)
    return scores, ids.astype(np.int64) + offset


def _hamming_shortlist(shard: _Shard, offset: int, queries, m: int):
    """The shard's best `m` rows by Hamming distance (ties by id, as ``top_m_candidates_batched``
    ranks them): (distances, global ids)."""
    sb = shard.index._first if isinstance(shard.index, Index) else shard.index
    ids = sb.top_m_candidates_batched(queries, min(m, len(sb))).astype(np.int64)
    q_words = np.stack([sb.build_query_bitmap(q) for q in queries]) if len(queries) else \
        np.empty((0, shard.words.shape[1]), np.uint64)
    dist = np.empty(ids.shape, np.int64)
    step = max(1, (8 << 20) // max(1, ids.shape[1] * shard.words.shape[1]))  # ~64 MiB of words at a time
    for lo in range(0, len(ids), step):
        x = shard.words[ids[lo:lo + step]] ^ q_words[lo:lo + step, None, :]
        dist[lo:lo + step] = _popcount(x).sum(axis=2)
    return dist, ids + offset


if hasattr(np, "bitwise_count"):
    def _popcount(x):
        return np.bitwise_count(x)
else:  # NumPy < 2.0
    _BYTE_COUNTS = np.array([bin(i).count("1") for i in range(256)], np.uint8)

    def _popcount(x):
        return _BYTE_COUNTS[x.view(np.uint8)].reshape(*x.shape, 8).sum(axis=-1, dtype=np.int64)


def _rerank(shard: _Shard, offset: int, queries, local, counts, k: int):
    """Reranks each query's own candidates of this shard (row q of `local` holds counts[q] distinct
    local ids, then padding) by the codes: (scores, global ids), (nq, min(k, width)), empty slots
    scored -inf with id _NO_ID."""
    codes = shard.index._codes
    width = local.shape[1]
    lo = int(counts.min())
    # A short row is padded with repeats of its first candidate. Repeats are scored as entries of
    # their own, equal in score and id, so they sit next to each other and are dropped after the
    # ranking; k is raised by the padding so the dropped ones leave k real entries.
    k_req = min(k + (width - lo), width)
    scores, ids = codes.search_asymmetric_subset_batched(queries, local, k_req)
    keep = np.ones(ids.shape, bool)
    if lo < width:
        keep[:, 1:] = ids[:, 1:] != ids[:, :-1]
    keep[counts == 0] = False
    order = np.argsort(~keep, axis=1, kind="stable")[:, :min(k, width)]
    scores = np.take_along_axis(scores, order, axis=1)
    ids = np.take_along_axis(ids.astype(np.int64), order, axis=1) + offset
    kept = np.take_along_axis(keep, order, axis=1)
    scores[~kept] = -np.inf
    ids[~kept] = _NO_ID
    return scores, ids


def _codes_scan(shard: _Shard, offset: int, queries, k: int):
    """A flat ``tarnel.Index`` shard: every row scored by the codes."""
    scores, ids = shard.index._codes.search_asymmetric(queries, k)
    return scores, ids.astype(np.int64) + offset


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
        if isinstance(prototype, Index) and not prototype._fitted:
            prototype.fit(_fit_sample(client, data, _index_module.FIT_SAMPLE))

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

    def persist(self, directory) -> None:
        """Writes every shard into `directory` (created if missing; it must be reachable by the
        workers at the same path), one index file per shard (a directory for ``tarnel.Index``)
        written by the worker holding it, then a JSON manifest: kind, parameters, each shard's
        file, row offset and count. Files of a persist get names of their own and the manifest is
        replaced atomically last, so a persist cut off at any point leaves the previous one
        loadable; the files of earlier persists are removed afterwards."""
        directory = os.path.abspath(os.fspath(directory))
        os.makedirs(directory, exist_ok=True)
        token = secrets.token_hex(4)
        kind = kind_named(self._kind)
        suffix = kind.suffix
        names = [f"shard-{i:05d}-{token}{suffix}" for i in range(self.n_shards)]
        writes = [self._client.submit(_write, f, os.path.join(directory, name), pure=False)
                  for f, name in zip(self._futures, names)]
        written = self._client.gather(writes)
        if list(written) != self._counts.tolist():
            raise RuntimeError(f"shards wrote {written} rows, expected {self._counts.tolist()}")
        prototype = f"prototype-{token}{suffix}"
        kind.save(self._prototype, os.path.join(directory, prototype))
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
        write_atomic(os.path.join(directory, MANIFEST), manifest_bytes(manifest))
        remove_stale(directory, [*names, prototype], ("shard-", "prototype-"))

    @classmethod
    def load(cls, client: Optional[Client], directory) -> "ShardedIndex":
        """Loads a persisted sharded index: every shard is read by a worker (from the same path),
        the prototype by the client. A shard that cannot be loaded raises ``ShardLoadError``
        naming its file; so does a later search needing that shard again after its worker is
        lost, since a lost shard is loaded again from its file."""
        client = client or get_client()
        directory = os.path.abspath(os.fspath(directory))
        path, manifest = read_manifest(directory, FORMAT, FORMAT_VERSION, "sharded index")
        kind, shards = manifest["kind"], manifest["shards"]
        try:
            kind_named(kind)
        except ValueError as e:
            raise ValueError(f"{path}: {e}") from None
        check_file_names(path, [manifest["prototype"]] + [s["file"] for s in shards], "shard")
        counts = [int(s["count"]) for s in shards]
        offsets = _offsets(counts).tolist()
        if [int(s["offset"]) for s in shards] != offsets or sum(counts) != manifest["n"] or min(counts, default=0) < 0:
            raise ValueError(f"{path}: shard offsets and counts do not add up")
        proto_path = os.path.join(directory, manifest["prototype"])
        try:
            prototype = kind_named(kind).load(proto_path)
        except Exception as e:
            raise ShardLoadError(f"prototype: cannot load {proto_path}: {type(e).__name__}: {e}", proto_path) from None
        params = kind_named(kind).params_of(prototype)
        if type(prototype) is not kind_named(kind).cls or len(prototype) != 0 or params != manifest["params"]:
            raise ValueError(f"{path}: the prototype {proto_path} does not match the manifest")
        token = secrets.token_hex(4)
        futures = [client.submit(_load, kind, os.path.join(directory, s["file"]), i, c, params,
                                 key=f"tarnel-shard-{token}-{i}")
                   for i, (s, c) in enumerate(zip(shards, counts))]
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
        if self._kind == "Bitmap":  # its search ranks as its shortlists do, with the overlaps
            return self._round("search", q, _ranked, ("search", width), width, descending=True)[1]
        return self._round("search", q, _hamming_shortlist, (width,), width, descending=False)[1]

    def top_m_candidates(self, query, m: int) -> np.ndarray:
        """``top_m_candidates_batched`` of one query, as a 1-D array."""
        self._require("top_m_candidates")
        self._prototype.top_m_candidates(query, m)
        return self.top_m_candidates_batched(np.asarray(query).reshape(1, -1), m)[0]

    def _index_search(self, queries, k: int, m: Optional[int]):
        proto = self._prototype
        proto.search(queries, k, m)  # the argument checks of Index.search
        q = np.asarray(queries)
        if q.ndim == 1:
            q = q.reshape(1, -1)
        q = proto._rotation(q) if proto._rotation is not None else np.ascontiguousarray(q, dtype=np.float32)
        n, k = len(self), int(k)
        width = min(k, n)
        if width == 0 or len(q) == 0:
            return np.empty((len(q), width), np.float32), np.empty((len(q), width), np.int64)
        if proto._first is None:
            return self._round("search", q, _codes_scan, (k,), width, descending=True)
        m_eff = proto.shortlist_length(k, m, n)
        # Round 1: the global shortlist, exactly the m_eff best rows of all shards by
        # (Hamming distance, global id).
        shortlist = self._round("search", q, _hamming_shortlist, (m_eff,), m_eff, descending=False)[1]
        # Round 2: each shard reranks its own part of every query's shortlist.
        mine = {}
        for i, (o, c) in enumerate(zip(self._offsets, self._counts)):
            inside = (shortlist >= o) & (shortlist < o + c)
            counts = inside.sum(axis=1)
            width_s = int(counts.max())
            if width_s == 0:
                continue
            order = np.argsort(~inside, axis=1, kind="stable")[:, :width_s]
            local = np.take_along_axis(shortlist, order, axis=1) - o
            pad = np.arange(width_s)[None, :] >= counts[:, None]
            local[pad] = np.broadcast_to(local[:, :1], local.shape)[pad]
            local[counts == 0] = 0
            mine[i] = (local.astype(np.uint32), counts)
        return self._round("rerank", q, _rerank, (k,), width, descending=True, per_shard=mine)

__all__ = ["ShardLoadError", "ShardedIndex"]
