"""A LangChain vector store over ``tarnel.Index`` (``pip install 'tarnel[langchain]'``)."""
from __future__ import annotations

import uuid
from typing import Any, Callable, Iterable, Optional, Sequence

import numpy as np

try:
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.vectorstores import VectorStore
    from langchain_core.vectorstores.utils import maximal_marginal_relevance
except ImportError as e:  # pragma: no cover - exercised only without the extra
    raise ImportError("tarnel.integrations.langchain needs langchain-core: pip install 'tarnel[langchain]'") from e

from ._collection import DocumentIndex

__all__ = ["TarnelVectorStore"]


def _document(key: str, text: str, metadata: dict) -> Document:
    return Document(id=key, page_content=text, metadata=metadata)


def unit_relevance(score: float) -> float:
    """A similarity of unit vectors (a cosine, -1 .. 1) as a relevance in [0, 1]."""
    return min(1.0, max(0.0, (1.0 + float(score)) / 2.0))


class TarnelVectorStore(VectorStore):
    """TarnelVectorStore(embedding, *, folder=None, index_params=None, mmap=False)

    Documents embedded by `embedding` and searched by a ``tarnel.Index`` (created at the first
    add as ``tarnel.Index(dim, **index_params)``). Texts, metadata, each document's embedding
    (float32) and the map from the documents' string ids to the index's int64 ids live in SQLite:
    in memory by default; with `folder`, in ``folder/docs.sqlite`` beside the saved index
    ``folder/index.<generation>/``.

    **Ids.** ``add_texts``/``add_documents`` keep the ids given (``Document.id`` or ``ids=``) and
    make uuid4 strings for the rest. Adding an id the store holds replaces that document.

    **Scores.** ``similarity_search_with_score`` returns the index's similarity, higher is
    better: the cosine of the query with the document's ordinal code (or, with
    ``index_params={"refine": ...}``, with its stored unit vector), in [-1, 1].
    ``similarity_search_with_relevance_scores`` maps it to ``(1 + s) / 2`` in [0, 1].

    **Filters.** ``filter=`` is a mapping of metadata fields to conditions, evaluated in SQLite to
    the documents that match, among which the index returns the exact top ``k``:

    - ``{"year": 2021, "lang": "en"}``: equalities, all of which must hold;
    - ``{"year": {"$gte": 2000, "$lt": 2010}}``: operators ``$eq $ne $gt $gte $lt $lte $in $nin``;
    - ``{"$or": [{"lang": "en"}, {"year": {"$in": [1999, 2001]}}]}``: ``$and`` and ``$or`` of filters.

    Values are strings, numbers, booleans and None. Equality is by JSON type (``True`` matches
    only ``true``, ``1`` matches ``1`` and ``1.0``, None matches a JSON null); comparisons take a
    number or a string and match values of the same kind; ``$ne`` and ``$nin`` also match
    documents without the field (or with a list or an object there, which filters do not
    compare). A field is one top-level metadata key, taken literally. Callables are not accepted.
    Each document's top-level values are kept in an indexed table, so a filter costs about the
    documents it matches, not a pass over every document.

    **Maximal marginal relevance** rescores the index's ``fetch_k`` best candidates with their
    stored embeddings (4 bytes per dimension per document in SQLite).

    **Persistence.** ``save_local(folder)`` writes the store into `folder`;
    ``TarnelVectorStore.load_local(folder, embedding)`` (or ``folder=`` here, which also starts an
    empty store in a new folder) opens it, and ``save()`` writes the changes back to it. Changes
    reach a folder only at a save; ``close()`` (or the end of the process) without one drops
    them. A save writes the index into a fresh generation directory, then commits one SQLite
    transaction holding the documents and the new generation number: a crash at any moment leaves
    the folder loadable as one consistent save. One store writes a folder at a time; a store whose
    folder another store saved meanwhile refuses to write (``RuntimeError``) until reopened.
    ``mmap=True`` maps the saved index read-only (``tarnel.Index.load(..., mmap=True)``) and the
    store refuses changes.

    **Search options.** ``m``, ``nprobe``, ``recall`` and ``refine_m`` are passed to
    ``tarnel.Index.search``. Calls from several threads take turns; the async methods are
    LangChain's, which run these in an executor.
    """

    def __init__(self, embedding: Embeddings, *, folder=None, index_params: Optional[dict] = None,
                 mmap: bool = False, _create: bool = True):
        self._embedding = embedding
        self._store = DocumentIndex(folder, index_params=index_params, mmap=mmap, create=_create)

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    @property
    def folder(self) -> Optional[str]:
        """The folder this store opened (None in memory)."""
        return self._store.folder

    @property
    def index(self):
        """The ``tarnel.Index`` (None before the first add)."""
        return self._store.index

    def __len__(self) -> int:
        return len(self._store)

    # --- changes -------------------------------------------------------------------------------

    def add_texts(self, texts: Iterable[str], metadatas: Optional[list] = None, *, ids: Optional[list] = None,
                  **kwargs: Any) -> list:
        if kwargs:
            raise TypeError(f"add_texts got unexpected arguments {sorted(kwargs)}")
        texts = list(texts)
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"{len(metadatas)} metadatas for {len(texts)} texts")
        if ids is not None and len(ids) != len(texts):
            raise ValueError(f"{len(ids)} ids for {len(texts)} texts")
        keys = [str(uuid.uuid4()) if i is None else i for i in (ids if ids is not None else [None] * len(texts))]
        for key in keys:
            if not isinstance(key, str):
                raise TypeError(f"document ids are strings, got {type(key).__name__} {key!r}")
        if not texts:
            return []
        vectors = self._vectors(self._embedding.embed_documents(texts), len(texts))
        self._store.add(keys, texts, metadatas if metadatas is not None else [None] * len(texts), vectors)
        return keys

    def delete(self, ids: Optional[list] = None, **kwargs: Any) -> Optional[bool]:
        """Deletes the documents of `ids` (every document when None); unknown ids are skipped."""
        if kwargs:
            raise TypeError(f"delete got unexpected arguments {sorted(kwargs)}")
        self._store.delete(ids)
        return True

    def get_by_ids(self, ids: Sequence[str], /) -> list:
        return [_document(key, text, meta) for key, text, meta in self._store.get(ids)]

    # --- search --------------------------------------------------------------------------------

    def similarity_search(self, query: str, k: int = 4, filter: Optional[dict] = None, **kwargs: Any) -> list:
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter=filter, **kwargs)]

    def similarity_search_with_score(self, query: str, k: int = 4, filter: Optional[dict] = None,
                                     **kwargs: Any) -> list:
        """``[(Document, score)]``, the index's similarity, higher is better (see the class notes)."""
        return self.similarity_search_with_score_by_vector(self._embedding.embed_query(query), k, filter=filter,
                                                           **kwargs)

    def similarity_search_by_vector(self, embedding: list, k: int = 4, filter: Optional[dict] = None,
                                    **kwargs: Any) -> list:
        return [doc for doc, _ in self.similarity_search_with_score_by_vector(embedding, k, filter=filter, **kwargs)]

    def similarity_search_with_score_by_vector(self, embedding: list, k: int = 4, filter: Optional[dict] = None,
                                               **kwargs: Any) -> list:
        found = self._store.search(embedding, k, filter, **kwargs)
        return [(_document(key, text, meta), score) for key, text, meta, score in found]

    def max_marginal_relevance_search(self, query: str, k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5,
                                      filter: Optional[dict] = None, **kwargs: Any) -> list:
        return self.max_marginal_relevance_search_by_vector(self._embedding.embed_query(query), k, fetch_k,
                                                            lambda_mult, filter=filter, **kwargs)

    def max_marginal_relevance_search_by_vector(self, embedding: list, k: int = 4, fetch_k: int = 20,
                                                lambda_mult: float = 0.5, filter: Optional[dict] = None,
                                                **kwargs: Any) -> list:
        """The index's `fetch_k` best candidates (among those `filter` matches), of which `k` are
        picked by maximal marginal relevance over their stored embeddings."""
        ids, _ = self._store.search_ids(embedding, max(int(fetch_k), int(k)), filter, **kwargs)
        if len(ids) == 0:
            return []
        picked = maximal_marginal_relevance(np.asarray(embedding, dtype=np.float32), self._store.vectors(ids),
                                            lambda_mult=lambda_mult, k=min(int(k), len(ids)))
        found = self._store.documents(ids[picked])
        return [_document(key, text, meta) for key, text, meta, _ in found]

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        return unit_relevance

    # --- building and files --------------------------------------------------------------------

    @classmethod
    def from_texts(cls, texts: list, embedding: Embeddings, metadatas: Optional[list] = None, *,
                   ids: Optional[list] = None, **kwargs: Any) -> "TarnelVectorStore":
        """A store (``kwargs`` go to the constructor: ``folder``, ``index_params``) holding `texts`."""
        store = cls(embedding, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store

    def save_local(self, folder) -> None:
        """Saves the store into `folder` (created when missing; its content replaced). Saving
        into the store's own folder is ``save()``."""
        self._store.save(folder)

    def save(self) -> None:
        """Writes the changes since the last save into the store's own folder."""
        self._store.save()

    @classmethod
    def load_local(cls, folder, embeddings: Embeddings, *, mmap: bool = False,
                   index_params: Optional[dict] = None) -> "TarnelVectorStore":
        """The store saved in `folder` (``FileNotFoundError`` when there is none)."""
        return cls(embeddings, folder=folder, index_params=index_params, mmap=mmap, _create=False)

    def close(self) -> None:
        """Closes the store's database; changes not saved are dropped."""
        self._store.close()

    def __enter__(self) -> "TarnelVectorStore":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    @staticmethod
    def _vectors(rows, n: int) -> np.ndarray:
        vectors = np.asarray(rows, dtype=np.float32)
        if vectors.ndim != 2 or len(vectors) != n:
            raise ValueError(f"the embeddings gave shape {vectors.shape} for {n} texts")
        return vectors
