"""A ``tarnel.Index`` and its documents (``_docstore``), changed together and saved as one folder.
Framework adapters wrap this; it knows none of them.

A folder holds::

    docs.sqlite     the documents; its meta row ``generation`` names the index saved with them
    index.<g>/      the index of generation g (a ``tarnel.Index`` directory)

A save holds the database's write lock throughout (so saves into one folder take turns), writes
the index into a fresh ``index.<g+1>``, then commits the one database transaction that holds the
documents' changes and sets ``generation = g+1``. That commit is the switch: a crash before it
leaves generation g with its index and documents as they were; a crash after it, the new pair.
Directories of generations above the committed one (left by a save that did not commit) are
removed at the next save and at open; those below the one before the committed one after each
save, so a store that is opening the folder while it is saved still finds the generation it read.
"""
from __future__ import annotations

import errno
import os
import re
import shutil
import threading
from typing import Optional

import numpy as np

from ..index import Index
from ._docstore import DocStore, compile_filter

DOCS = "docs.sqlite"
_GENERATION = re.compile(r"index\.(\d+)\Z")
SEARCH_OPTIONS = ("m", "nprobe", "recall", "refine_m")  # passed on to Index.search
OPEN_TRIES = 3


def _save_step(step: str) -> None:
    """Called between the steps of a save ("index", "documents", "commit", "cleanup"): nothing
    happens here; tests stop a save at each step by replacing it."""


def generation_dir(folder: str, generation: int) -> str:
    return os.path.join(folder, f"index.{int(generation)}")


def _remove_generations(folder: str, drop) -> None:
    """Removes the generation directories of `folder` whose number `drop` accepts (never a
    symbolic link, nor anything else)."""
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return
    for name in names:
        match = _GENERATION.match(name)
        path = os.path.join(folder, name)
        if match and drop(int(match.group(1))) and os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)


class DocumentIndex:
    """DocumentIndex(folder=None, *, index_params=None, mmap=False, create=True, timeout=5.0)

    Documents (a string key, a text, a metadata mapping and a vector each) searched by a
    ``tarnel.Index``. Without `folder` everything is in memory; with one, the store opens the
    folder's last save (or starts an empty one there when `create`), and ``save()`` writes back
    to it; changes reach the folder only at a save. `index_params` go to ``tarnel.Index(dim,
    ...)`` when the first vectors arrive. `mmap` maps the saved index read-only (``Index.load(...,
    mmap=True)``): the store then refuses changes. Calls from several threads take turns."""

    def __init__(self, folder=None, *, index_params: Optional[dict] = None, mmap: bool = False,
                 create: bool = True, timeout: float = 5.0):
        self._lock = threading.RLock()
        self._params = dict(index_params or {})
        self.read_only = bool(mmap)
        self.index: Optional[Index] = None
        self.folder: Optional[str] = None
        if folder is None:
            if mmap:
                raise ValueError("mmap=True maps a saved index: give the folder")
            self._docs = DocStore(None)
            return
        folder = os.path.abspath(os.fspath(folder))
        path = os.path.join(folder, DOCS)
        if not os.path.isfile(path):
            if not create or mmap:
                raise FileNotFoundError(errno.ENOENT, "no document store here", path)
            os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self._docs = DocStore(path, timeout=timeout)
        try:
            if not mmap and self._docs.try_claim():
                # Nobody else is writing: clear what interrupted saves left, then let the lock go.
                committed = self._docs.generation
                _remove_generations(folder, lambda g: g > committed)
                self._docs.discard()
            self._open_index(mmap)
        except BaseException:
            self._docs.close()
            raise

    def _open_index(self, mmap: bool) -> None:
        for attempt in range(OPEN_TRIES):
            generation, dim = self._docs.generation, self._docs.dim
            if dim is None:
                index = None
            else:
                try:
                    index = Index.load(generation_dir(self.folder, generation), mmap=mmap)
                except FileNotFoundError:
                    if attempt + 1 == OPEN_TRIES:
                        raise
                    self._docs.discard()  # two saves removed it while we read: a newer snapshot
                    continue
            n_docs = len(self._docs)
            n_index = 0 if index is None else len(index)
            if n_index != n_docs or (index is not None and index.dim != dim):
                raise ValueError(f"{self.folder}: index.{generation} holds {n_index} vectors"
                                 f"{'' if index is None else f' of dim {index.dim}'}, the documents "
                                 f"{n_docs} of dim {dim}")
            self.index = index
            return

    # --- changes -------------------------------------------------------------------------------

    def _writable(self) -> None:
        if self.read_only:
            raise ValueError("this store maps its index read-only (mmap=True); open it without mmap to change it")

    def add(self, keys, texts, metadatas, vectors) -> None:
        """Adds documents; a key the store holds is replaced (a key given twice: the last one).
        All or nothing: a document the store refuses (a metadata value JSON cannot hold, a
        vector of the wrong width or not finite) leaves the store as it was."""
        keys, texts, metadatas = list(keys), list(texts), list(metadatas)
        vectors = np.asarray(vectors, dtype=np.float32)
        if not (len(keys) == len(texts) == len(metadatas) == len(vectors)):
            raise ValueError(f"{len(keys)} keys, {len(texts)} texts, {len(metadatas)} metadata and "
                             f"{len(vectors)} vectors: one each per document")
        if vectors.ndim != 2 and len(keys):
            raise ValueError(f"vectors must be 2-D, one row per document, got shape {vectors.shape}")
        last = {k: i for i, k in enumerate(keys)}
        if len(last) < len(keys):
            rows = sorted(last.values())
            keys, texts, metadatas = [keys[i] for i in rows], [texts[i] for i in rows], [metadatas[i] for i in rows]
            vectors = vectors[rows]
        with self._lock:
            self._writable()
            if not keys:
                return
            index = self.index
            if index is None:
                index = Index(vectors.shape[1], **self._params)
            elif vectors.shape[1] != index.dim:
                raise ValueError(f"vectors have {vectors.shape[1]} dimensions, the store holds {index.dim}")
            with self._docs.edit():
                old = self._docs.ids_of(keys)
                self._docs.delete(old)
                ids = self._docs.allocate(len(keys))
                self._docs.insert(ids, keys, texts, metadatas, vectors)
                if self.index is None:
                    self._docs.set_dim(index.dim)
                index.add(vectors, ids=ids)
                if len(old):
                    try:
                        index.remove(old)
                    except BaseException:
                        index.remove(ids)
                        raise
            self.index = index

    def delete(self, keys=None) -> int:
        """Deletes the documents of `keys` (every one when None); keys the store does not hold
        are skipped. Returns how many it deleted."""
        with self._lock:
            self._writable()
            with self._docs.edit():
                ids = self._docs.all_ids() if keys is None else self._docs.ids_of(list(keys))
                self._docs.delete(ids)
                if self.index is not None and len(ids):
                    self.index.remove(ids)
            return len(ids)

    # --- reading -------------------------------------------------------------------------------

    def __len__(self) -> int:
        with self._lock:
            return len(self._docs)

    @property
    def dim(self) -> Optional[int]:
        return None if self.index is None else self.index.dim

    def get(self, keys) -> list:
        """``[(key, text, metadata)]`` of those of `keys` the store holds, in their order."""
        with self._lock:
            return self._docs.get(list(keys))

    def search_ids(self, vector, k: int, filter=None, **options):
        """``(ids, scores)`` of the `k` best documents for `vector` by the index (scores
        descending), among those `filter` matches (see ``_docstore.compile_filter``): the top `k`
        of exactly those. `options` are ``Index.search``'s ``m``, ``nprobe``, ``recall``,
        ``refine_m``."""
        unknown = set(options) - set(SEARCH_OPTIONS)
        if unknown:
            raise TypeError(f"unknown search options {sorted(unknown)}; the index takes {', '.join(SEARCH_OPTIONS)}")
        # Compiled before the empty-store exits, so a malformed filter fails even on an empty store.
        compiled = None if filter is None else compile_filter(filter)
        empty = np.zeros(0, np.int64), np.zeros(0, np.float32)
        with self._lock:
            if self.index is None or len(self.index) == 0 or int(k) <= 0:
                return empty
            allowed = None
            if compiled is not None:
                allowed = self._docs.matching_compiled(*compiled)
                if len(allowed) == 0:
                    return empty
            scores, ids = self.index.search(np.asarray(vector, dtype=np.float32).reshape(1, -1), int(k),
                                            filter=allowed, **options)
        keep = ids[0] >= 0
        return ids[0][keep], scores[0][keep]

    def search(self, vector, k: int, filter=None, **options) -> list:
        """``[(key, text, metadata, score)]``: ``search_ids`` with the documents fetched."""
        ids, scores = self.search_ids(vector, k, filter, **options)
        return self.documents(ids, scores)

    def documents(self, ids, scores=None) -> list:
        """``[(key, text, metadata, score)]`` of `ids` in their order (score None without `scores`)."""
        with self._lock:
            found = self._docs.fetch(ids)
        scores = [None] * len(ids) if scores is None else [float(s) for s in scores]
        return [(*found[int(i)], s) for i, s in zip(ids, scores) if int(i) in found]

    def vectors(self, ids) -> np.ndarray:
        """The stored vectors of `ids` (float32, in their order)."""
        with self._lock:
            return self._docs.vectors(ids)

    # --- files ---------------------------------------------------------------------------------

    def save(self, folder=None) -> None:
        """Saves the documents and the index into `folder` (this store's own folder when None) as
        one switch (see the module notes). Into its own folder, the changes since the last save
        are committed; into another, that folder's content is replaced by this store's. Raises
        ``RuntimeError`` when another store writes the folder, or saved it after this one opened
        it; a save that fails leaves the folder as the last save made it, and this store as it
        was."""
        with self._lock:
            target = self.folder if folder is None else os.path.abspath(os.fspath(folder))
            if target is None:
                raise ValueError("this store has no folder of its own: name one")
            if target == self.folder:
                self._writable()
                self._save_into(target, self._docs, copy=False)
                return
            os.makedirs(target, exist_ok=True)
            docs = DocStore(os.path.join(target, DOCS))
            try:
                self._save_into(target, docs, copy=True)
            finally:
                docs.close()

    def _save_into(self, folder: str, docs: DocStore, copy: bool) -> None:
        docs.claim()
        committed = docs.generation
        _remove_generations(folder, lambda g: g > committed)
        new = committed + 1
        written = generation_dir(folder, new)
        try:
            _save_step("index")
            if self.index is not None:
                self.index.save(written)
            _save_step("documents")
            if copy:
                docs.replace_with(self._docs)
            _save_step("commit")
            docs.commit(new)
        except BaseException:
            if docs.last_commit != new:  # (the commit itself may have landed before the failure)
                shutil.rmtree(written, ignore_errors=True)
            raise
        _save_step("cleanup")
        _remove_generations(folder, lambda g: g < new - 1)

    def close(self) -> None:
        """Closes the database; changes not saved are dropped."""
        with self._lock:
            self._docs.close()
