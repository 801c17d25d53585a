"""Per-thread caps on the native worker pool."""
from __future__ import annotations

import operator
from typing import Optional

from . import _ext


class thread_limit:
    """thread_limit(n)

    Caps at ``n`` the threads that each native call made from the current thread may use, the
    calling thread included (``None`` or 0 lifts the cap). It takes effect at once, so it works as
    a plain setter; used as a context manager it restores the previous cap on exit::

        with tarnel.thread_limit(1):      # one-thread searches in a request handler
            scores, ids = index.search(q, 10)

    The cap belongs to the calling thread: other threads keep theirs, and the process-wide pool is
    not rebuilt. ``threads_used()`` tells how many threads the last call actually used."""

    def __init__(self, n: Optional[int]):
        n = 0 if n is None else operator.index(n)
        if n < 0:
            raise ValueError(f"n must be a positive number of threads or None, got {n}")
        self.limit = n
        self._previous = _ext.set_thread_limit(n)

    def __enter__(self) -> "thread_limit":
        return self

    def __exit__(self, *exc) -> None:
        _ext.set_thread_limit(self._previous)

    def __repr__(self) -> str:
        return f"thread_limit({self.limit or None})"


def get_thread_limit() -> Optional[int]:
    """The current thread's cap on the threads of a native call, or None."""
    return _ext.get_thread_limit() or None


def threads_used() -> int:
    """The most threads that worked at once for the last native call made from this thread (a
    call too small to split ran on the calling thread alone: 1)."""
    return max(1, _ext.threads_used())


def pool_threads() -> int:
    """The threads of the process-wide pool (``TARNEL_NUM_THREADS``, or the logical CPUs)."""
    return _ext.pool_threads()
