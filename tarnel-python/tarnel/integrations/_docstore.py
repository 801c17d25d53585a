"""Documents kept beside an index: texts, JSON metadata, float32 vectors and the map between the
caller's string keys and the int64 ids the index holds, in one SQLite database (stdlib
``sqlite3``). It knows nothing of the index or of any framework.

Tables::

    meta(key, value)                 format, version, generation, dim, next_id
    docs(id, key, text, metadata)    id: the int64 the index holds; key: the caller's id (unique);
                                     metadata: a JSON object
    vectors(id, vector)              each document's embedding, float32 bytes
    fields(id, name, kind, value)    each document's top-level metadata values that filters
                                     compare: kind "text", "num", "bool" (value 0/1) or "null";
                                     indexed by (name, kind, value)

Rows are never changed in place: replacing a document deletes its rows and inserts new ones under
a new id, and ``next_id`` only grows, so an id names one document for good, and a reader holding
an older snapshot never finds another document under an id it knows.

A store always has one transaction open, holding every change since the last ``commit``. On a
file (WAL mode) it starts as a read snapshot, taken at open or at the last commit; the first write
turns it into the file's one write transaction (``claim``). A store whose snapshot is older than
the file's last commit cannot write: another store saved the file meanwhile, and this one must be
reopened. Nothing reaches the file before ``commit``, so a crash at any moment leaves it as the
last commit made it. An in-memory store (no path) runs the same code without a file.

Metadata filters (``compile_filter``) are evaluated here to the set of ids that match, which the
index then searches among. Each condition on a field is a range of the ``fields`` index, and
``$and``/``$or``/negations are set operations on ids, so a filter costs about the rows it matches
rather than a parse of every document's JSON (on 100,000 documents, json_extract over the
metadata column took 170 ms for a filter matching 1%; the index takes about 1 ms).
"""
from __future__ import annotations

import contextlib
import errno
import json
import math
import os
import sqlite3
from collections.abc import Mapping
from typing import Iterable, Optional, Sequence

import numpy as np

FORMAT = "tarnel-documents"
VERSION = 1
SQLITE_BUSY_SNAPSHOT = 517  # (SQLITE_BUSY | 2 << 8): the snapshot is older than the file's last commit

_TABLES = (
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value) WITHOUT ROWID",
    "CREATE TABLE docs (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, text TEXT NOT NULL, "
    "metadata TEXT NOT NULL)",
    "CREATE TABLE vectors (id INTEGER PRIMARY KEY, vector BLOB NOT NULL)",
    "CREATE TABLE fields (id INTEGER NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, value, "
    "PRIMARY KEY (id, name)) WITHOUT ROWID",
    "CREATE INDEX fields_by_value ON fields (name, kind, value)",
)
_INT64_MIN, _INT64_MAX = -(1 << 63), (1 << 63) - 1

# --- metadata filters ----------------------------------------------------------------------------

COMPARISONS = {"$gt": ">", "$gte": ">=", "$lt": "<", "$lte": "<="}
OPERATORS = ("$eq", "$ne", "$in", "$nin", *COMPARISONS)
_ALL = "SELECT id FROM docs"
_NONE = "SELECT id FROM docs WHERE 0"


def compile_filter(flt) -> tuple:
    """``(sql, params)``: a SELECT of the ids of the documents the filter `flt` matches.

    `flt` maps metadata fields to conditions: a plain value (equality), or a mapping of operators
    to values (``$eq $ne $gt $gte $lt $lte $in $nin``, all of which must hold); ``$and`` and
    ``$or`` take lists of filters; several entries must all hold. Values are strings, numbers,
    booleans or None. Equality is by JSON type: a boolean matches only booleans, a number any number
    of equal value (1 == 1.0), None a JSON null; ``$gt``-style comparisons take a number or a string
    and match values of the same kind (strings by code point). ``$ne`` and ``$nin`` also match
    documents without the field, or whose value is a list or an object. A field name is one
    top-level metadata key, taken literally (``"a.b"`` is the key ``a.b``). The SQL holds fixed
    fragments only; every field name and value is a parameter."""
    params: list = []
    return _compile(flt, params, "filter"), params


def _compile(flt, params: list, where: str) -> str:
    if not isinstance(flt, Mapping):
        raise TypeError(f"{where} must be a mapping of metadata fields to conditions, got {type(flt).__name__}")
    parts = []
    for key, cond in flt.items():
        if key in ("$and", "$or"):
            if not isinstance(cond, (list, tuple)):
                raise TypeError(f"{where}[{key!r}] must be a list of filters, got {type(cond).__name__}")
            subs = [_compile(sub, params, f"{where}[{key!r}][{i}]") for i, sub in enumerate(cond)]
            parts.append(_all_of(subs) if key == "$and" else _any_of(subs))
        elif isinstance(key, str) and key.startswith("$"):
            raise ValueError(f"{where}: unknown operator {key!r} (fields first; operators are "
                             f"{', '.join(OPERATORS)}, and $and/$or at the top)")
        elif not isinstance(key, str) or not key:
            raise TypeError(f"{where}: field names are non-empty strings, got {key!r}")
        else:
            parts.append(_field(key, cond, params, f"{where}[{key!r}]"))
    return _all_of(parts)


def _all_of(selects: list) -> str:
    if not selects:
        return _ALL
    return selects[0] if len(selects) == 1 else " INTERSECT ".join(f"SELECT id FROM ({s})" for s in selects)


def _any_of(selects: list) -> str:
    if not selects:
        return _NONE
    return selects[0] if len(selects) == 1 else " UNION ".join(f"SELECT id FROM ({s})" for s in selects)


def _none_of(select: str) -> str:
    return f"SELECT id FROM docs EXCEPT SELECT id FROM ({select})"


def _field(name: str, cond, params: list, where: str) -> str:
    if not isinstance(cond, Mapping):
        return _eq(name, _scalar(cond, where), params)
    if not cond:
        raise ValueError(f"{where}: an empty mapping of operators")
    parts = []
    for op, value in cond.items():
        at = f"{where}[{op!r}]"
        if op in ("$eq", "$ne"):
            sql = _eq(name, _scalar(value, at), params)
            parts.append(sql if op == "$eq" else _none_of(sql))
        elif op in ("$in", "$nin"):
            if isinstance(value, (str, bytes, Mapping)) or not isinstance(value, Iterable):
                raise TypeError(f"{at} must be a list of values, got {type(value).__name__}")
            sql = _in(name, [_scalar(v, at) for v in value], params)
            parts.append(sql if op == "$in" else _none_of(sql))
        elif op in COMPARISONS:
            parts.append(_compare(name, COMPARISONS[op], _scalar(value, at), params, at))
        else:
            raise ValueError(f"{where}: unknown operator {op!r} (one of {', '.join(OPERATORS)})")
    return _all_of(parts)


def _scalar(value, where: str):
    """`value` as the filter compares it: None, bool, str, int (int64) or a finite float."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        value = int(value)
        if not _INT64_MIN <= value <= _INT64_MAX:
            raise ValueError(f"{where}: {value} is outside the int64 range metadata numbers are compared in")
        return value
    if isinstance(value, (float, np.floating)):
        if not math.isfinite(value):
            raise ValueError(f"{where}: {value} matches nothing; filter values must be finite")
        return float(value)
    raise TypeError(f"{where}: filter values are strings, numbers, booleans or None, got {type(value).__name__}")


def field_row(value):
    """``(kind, value)`` of a metadata value as the ``fields`` table holds it, or None for a value
    filters do not compare (a list, an object)."""
    if value is None:
        return "null", None
    if isinstance(value, bool):
        return "bool", int(value)
    if isinstance(value, str):
        return "text", value
    if isinstance(value, int):
        return "num", value if _INT64_MIN <= value <= _INT64_MAX else float(value)
    if isinstance(value, float):
        return "num", value
    return None


def _eq(name: str, value, params: list) -> str:
    kind, value = field_row(value)
    if kind == "null":
        params.append(name)
        return "SELECT id FROM fields WHERE name = ? AND kind = 'null'"
    params += [name, kind, value]
    return "SELECT id FROM fields WHERE name = ? AND kind = ? AND value = ?"


def _in(name: str, values: list, params: list) -> str:
    """Membership: one JSON-array parameter per kind of value (any length, one statement)."""
    groups: dict = {}
    for value in values:
        kind, value = field_row(value)
        groups.setdefault(kind, []).append(value)
    parts = []
    for kind, group in groups.items():
        if kind == "null":
            params.append(name)
            parts.append("SELECT id FROM fields WHERE name = ? AND kind = 'null'")
        else:
            params += [name, kind, json.dumps(group)]
            parts.append("SELECT id FROM fields WHERE name = ? AND kind = ? AND value IN "
                         "(SELECT value FROM json_each(?))")
    return _any_of(parts)


def _compare(name: str, op: str, value, params: list, where: str) -> str:
    if value is None or isinstance(value, bool):
        raise TypeError(f"{where}: comparisons take a number or a string, got {value!r}")
    kind, value = field_row(value)
    params += [name, kind, value]
    return f"SELECT id FROM fields WHERE name = ? AND kind = ? AND value {op} ?"


# --- the store -----------------------------------------------------------------------------------


class DocStore:
    """DocStore(path=None, timeout=5.0): the documents in the SQLite file `path` (created when
    missing) or, without one, in memory. `timeout` is how long a write waits for another store
    writing the same file before it fails. One connection, used by one thread at a time: the
    caller serialises calls."""

    def __init__(self, path=None, *, timeout: float = 5.0):
        self.path = None if path is None else os.fspath(path)
        self._writing = False
        self._busy_ms = int(timeout * 1000)
        self.broken = False
        self.last_commit: Optional[int] = None  # the generation this store's last commit set
        try:
            self._conn = sqlite3.connect(":memory:" if self.path is None else self.path, timeout=timeout,
                                         isolation_level=None, check_same_thread=False)
        except sqlite3.Error as e:
            raise OSError(errno.EIO, f"cannot open the document store: {e}", self.path) from e
        try:
            if self.path is not None:
                self._conn.execute("PRAGMA journal_mode=WAL").fetchall()
            self._schema()
            self._begin()
        except sqlite3.DatabaseError as e:
            self._conn.close()
            raise ValueError(f"{self.path}: not a readable document store ({e})") from e
        except BaseException:
            self._conn.close()
            raise

    def _schema(self) -> None:
        conn = self._conn
        tables = {row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if not tables:
            conn.execute("BEGIN IMMEDIATE")
            try:
                if not conn.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]:
                    for sql in _TABLES:
                        conn.execute(sql)
                    conn.executemany("INSERT INTO meta (key, value) VALUES (?, ?)",
                                     [("format", FORMAT), ("version", VERSION), ("generation", 0),
                                      ("dim", None), ("next_id", 0)])
                conn.execute("COMMIT")
            except BaseException:
                conn.execute("ROLLBACK")
                raise
        meta = dict(conn.execute("SELECT key, value FROM meta"))
        if meta.get("format") != FORMAT:
            raise ValueError(f"{self.path}: not a tarnel document store (format {meta.get('format')!r})")
        if meta.get("version") != VERSION:
            raise ValueError(f"{self.path}: document store version {meta.get('version')!r}, this tarnel reads "
                             f"{VERSION}")

    def _begin(self) -> None:
        """A new transaction, its snapshot taken now (the first read of a deferred transaction)."""
        self._conn.execute("BEGIN")
        self._writing = False
        self._meta("generation")

    def _meta(self, key: str):
        row = self._conn.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone()
        return None if row is None else row[0]

    # --- transactions --------------------------------------------------------------------------

    def claim(self) -> None:
        """Makes the open transaction the file's write transaction, or raises ``RuntimeError``
        (another store is writing the file, or saved it after this one took its snapshot) having
        changed nothing."""
        self._usable()
        if self._writing:
            return
        try:
            self._conn.execute("UPDATE meta SET value = value WHERE key = 'next_id'")
        except sqlite3.OperationalError as e:
            if getattr(e, "sqlite_errorcode", None) == SQLITE_BUSY_SNAPSHOT:
                raise RuntimeError(f"{self.path}: saved by another store since this one opened it; open it "
                                   f"again to write") from e
            if "locked" in str(e) or "busy" in str(e):
                raise RuntimeError(f"{self.path}: another store is writing it") from e
            raise
        self._writing = True

    def try_claim(self) -> bool:
        """``claim`` without waiting; False when another store holds or has moved the file."""
        self._conn.execute("PRAGMA busy_timeout = 0")
        try:
            self.claim()
            return True
        except (RuntimeError, sqlite3.OperationalError):  # busy, moved on, or a file we may not write
            return False
        finally:
            self._conn.execute(f"PRAGMA busy_timeout = {self._busy_ms}")

    @contextlib.contextmanager
    def edit(self):
        """One change, whole or not at all: a savepoint inside the open transaction, rolled back
        when the block raises."""
        self.claim()
        self._conn.execute("SAVEPOINT edit")
        try:
            yield
        except BaseException:
            self._conn.execute("ROLLBACK TO edit")
            self._conn.execute("RELEASE edit")
            raise
        self._conn.execute("RELEASE edit")

    def commit(self, generation: int) -> None:
        """Sets ``generation`` and commits everything written since the last commit (the caller
        has ``claim``ed), then takes a new snapshot. A commit that fails and takes the transaction
        with it leaves the store ``broken``: what it held in memory is gone."""
        self._usable()
        self._conn.execute("UPDATE meta SET value = ? WHERE key = 'generation'", (int(generation),))
        try:
            self._conn.execute("COMMIT")
        except BaseException:
            if not self._conn.in_transaction:
                self.broken = True
            raise
        self.last_commit = int(generation)
        self._begin()

    def discard(self) -> None:
        """Drops every change since the last commit and takes a new snapshot."""
        self._conn.execute("ROLLBACK")
        self.broken = False
        self._begin()

    def close(self) -> None:
        """Drops what was not committed and closes the connection."""
        conn, self._conn = self._conn, None
        if conn is not None:
            try:
                if conn.in_transaction:
                    conn.execute("ROLLBACK")
            finally:
                conn.close()

    @property
    def closed(self) -> bool:
        return self._conn is None

    def _usable(self) -> None:
        if self._conn is None:
            raise ValueError("the document store is closed")
        if self.broken:
            raise RuntimeError(f"{self.path}: a failed commit lost the unsaved changes; open the store again")

    # --- reading -------------------------------------------------------------------------------

    @property
    def generation(self) -> int:
        """The generation committed as of this store's snapshot (or its own write lock)."""
        return int(self._meta("generation"))

    @property
    def dim(self) -> Optional[int]:
        dim = self._meta("dim")
        return None if dim is None else int(dim)

    def __len__(self) -> int:
        return int(self._conn.execute("SELECT count(*) FROM docs").fetchone()[0])

    def ids_of(self, keys: Sequence[str]) -> np.ndarray:
        """The ids of those of `keys` the store holds (int64, in no particular order)."""
        rows = self._conn.execute("SELECT id FROM docs WHERE key IN (SELECT value FROM json_each(?))",
                                  (json.dumps(list(keys)),))
        return np.fromiter((r[0] for r in rows), dtype=np.int64)

    def all_ids(self) -> np.ndarray:
        return np.fromiter((r[0] for r in self._conn.execute("SELECT id FROM docs")), dtype=np.int64)

    def fetch(self, ids) -> dict:
        """``{id: (key, text, metadata)}`` of those of `ids` the store holds."""
        rows = self._conn.execute("SELECT id, key, text, metadata FROM docs WHERE id IN "
                                  "(SELECT value FROM json_each(?))", (_id_json(ids),))
        return {r[0]: (r[1], r[2], json.loads(r[3])) for r in rows}

    def get(self, keys: Sequence[str]) -> list:
        """``[(key, text, metadata)]`` of those of `keys` the store holds, in the order of `keys`
        (each once)."""
        keys = list(dict.fromkeys(keys))
        rows = self._conn.execute("SELECT key, text, metadata FROM docs WHERE key IN "
                                  "(SELECT value FROM json_each(?))", (json.dumps(keys),))
        found = {r[0]: (r[0], r[1], json.loads(r[2])) for r in rows}
        return [found[k] for k in keys if k in found]

    def vectors(self, ids) -> np.ndarray:
        """The stored vectors of `ids` (float32, one row per id, in their order); ``KeyError``
        for an id the store does not hold."""
        ids = [int(i) for i in ids]
        rows = dict(self._conn.execute("SELECT id, vector FROM vectors WHERE id IN "
                                       "(SELECT value FROM json_each(?))", (_id_json(ids),)))
        dim = self.dim or 0
        out = np.empty((len(ids), dim), dtype=np.float32)
        for row, i in enumerate(ids):
            out[row] = np.frombuffer(rows[i], dtype=np.float32)
        return out

    def matching(self, flt) -> np.ndarray:
        """The ids of the documents `flt` matches (see ``compile_filter``), int64, in no
        particular order."""
        return self.matching_compiled(*compile_filter(flt))

    def matching_compiled(self, sql: str, params) -> np.ndarray:
        """``matching`` for a filter ``compile_filter`` has already turned into ``(sql, params)``."""
        # One string of every id rather than a row object each: 4x faster at 10,000 ids.
        joined = self._conn.execute("SELECT group_concat(id) FROM (" + sql + ")", params).fetchone()[0]
        return np.zeros(0, np.int64) if joined is None else np.fromstring(joined, dtype=np.int64, sep=",")

    # --- writing (inside ``edit``) -------------------------------------------------------------

    def allocate(self, n: int) -> np.ndarray:
        """`n` ids never handed out before (int64, ascending)."""
        start = int(self._meta("next_id"))
        if start + n > _INT64_MAX:
            raise OverflowError("the document store has handed out every int64 id")
        self._conn.execute("UPDATE meta SET value = ? WHERE key = 'next_id'", (start + n,))
        return np.arange(start, start + n, dtype=np.int64)

    def set_dim(self, dim: int) -> None:
        self._conn.execute("UPDATE meta SET value = ? WHERE key = 'dim'", (int(dim),))

    def insert(self, ids, keys: Sequence[str], texts: Sequence[str], metadatas: Sequence, vectors: np.ndarray) -> None:
        """New rows: keys the store does not hold (``sqlite3.IntegrityError`` otherwise), texts,
        metadata (mappings with string keys that ``json`` writes: anything else is refused with
        ``TypeError`` or ``ValueError`` naming the document) and float32 vectors."""
        metas = [_metadata_json(m, key) for m, key in zip(metadatas, keys)]
        for key, text in zip(keys, texts):
            if not isinstance(key, str):
                raise TypeError(f"document ids are strings, got {type(key).__name__} {key!r}")
            if not isinstance(text, str):
                raise TypeError(f"document {key!r}: the text is a {type(text).__name__}, not a string")
        vectors = np.ascontiguousarray(vectors, dtype=np.float32)
        ids = [int(i) for i in ids]
        self._conn.executemany("INSERT INTO docs (id, key, text, metadata) VALUES (?, ?, ?, ?)",
                               zip(ids, keys, texts, metas))
        self._conn.executemany("INSERT INTO vectors (id, vector) VALUES (?, ?)",
                               ((i, v.tobytes()) for i, v in zip(ids, vectors)))
        self._conn.executemany("INSERT INTO fields (id, name, kind, value) VALUES (?, ?, ?, ?)",
                               ((i, name, *row) for i, m in zip(ids, metadatas) if m
                                for name, value in m.items() if (row := field_row(value)) is not None))

    def delete(self, ids) -> None:
        param = (_id_json(ids),)
        self._conn.execute("DELETE FROM docs WHERE id IN (SELECT value FROM json_each(?))", param)
        self._conn.execute("DELETE FROM vectors WHERE id IN (SELECT value FROM json_each(?))", param)
        self._conn.execute("DELETE FROM fields WHERE id IN (SELECT value FROM json_each(?))", param)

    def replace_with(self, other: "DocStore") -> None:
        """This store's rows and id counter become `other`'s, as `other` sees them now (its
        uncommitted changes included)."""
        conn = self._conn
        conn.execute("DELETE FROM docs")
        conn.execute("DELETE FROM vectors")
        conn.execute("DELETE FROM fields")
        conn.executemany("INSERT INTO docs (id, key, text, metadata) VALUES (?, ?, ?, ?)",
                         other._conn.execute("SELECT id, key, text, metadata FROM docs"))
        conn.executemany("INSERT INTO vectors (id, vector) VALUES (?, ?)",
                         other._conn.execute("SELECT id, vector FROM vectors"))
        conn.executemany("INSERT INTO fields (id, name, kind, value) VALUES (?, ?, ?, ?)",
                         other._conn.execute("SELECT id, name, kind, value FROM fields"))
        conn.execute("UPDATE meta SET value = ? WHERE key = 'next_id'", (other._meta("next_id"),))
        conn.execute("UPDATE meta SET value = ? WHERE key = 'dim'", (other._meta("dim"),))


def _id_json(ids) -> str:
    return json.dumps([int(i) for i in ids])


def _metadata_json(metadata, key) -> str:
    if metadata is None:
        return "{}"
    if not isinstance(metadata, Mapping):
        raise TypeError(f"document {key!r}: metadata must be a mapping, got {type(metadata).__name__}")
    for name in metadata:
        if not isinstance(name, str):
            raise TypeError(f"document {key!r}: metadata keys must be strings, got {name!r}")
    try:
        return json.dumps(dict(metadata), ensure_ascii=False, allow_nan=False)
    except (TypeError, ValueError) as e:
        raise type(e)(f"document {key!r}: metadata is stored as JSON and this is not: {e}") from e
