"""Ordinal-encoding nearest-neighbour search over dense float embeddings.

Indexes keep, per vector, an ordinal encoding of its coordinates instead of the
float values, and are searched exhaustively or in two stages:

- ``Rank``: full 16-bit rank vectors (Spearman / asymmetric rank-cosine search);
- ``RankQuant``: rank buckets packed 1, 2 or 4 bits to the coordinate;
- ``SignBitmap`` and ``Bitmap``: sign bits and top-``n_top`` bitmaps for cheap
  first-stage shortlists;
- ``NormalRankQuant``: normal-score rank codes of 2 to 5 bits, the most accurate
  codes per byte, scored in exact integer arithmetic.

``rankquant_eval_search`` scores RankQuant-style buckets of any width from 1 to
7 bits straight from raw matrices, without an index, to evaluate widths the
store does not hold.

Inputs are NumPy arrays of any floating dtype (converted to float32, which must
be finite); results are NumPy arrays. Heavy calls release the GIL and run on a
process-wide thread pool sized to the logical CPUs (``TARNEL_NUM_THREADS``
overrides it). ``TARNEL_DISABLE_CPU_FEATURES=avx512,avx2`` caps the SIMD kernels
used, for reproducibility and testing.

``add_in_slices(index, source)`` adds an array, a memory map or a ``.npy`` path a
slice at a time, so a large input costs one slice of extra memory, not a copy
(``progress=True`` shows a bar when tqdm is installed).

``tarnel.evaluation`` measures an index: exact inner-product search as ground truth (in bounded
memory), recall@k, queries per second, and the faiss peers the benchmarks compare with.

``thread_limit(n)`` caps the threads the native calls of the current thread use
(a setter, or a context manager), so one-thread searches can run next to a
multi-threaded batch job; ``threads_used()`` reports what the last call used.

Every index pickles (through its file format), so indexes pass through
``multiprocessing``, ``concurrent.futures``, joblib and Dask.

File paths given to ``write``/``load`` are passed to the filesystem as they are:
no normalisation and no ``..`` checks. Treat them as trusted input.
"""

from ._errors import FatalCoreError
import _tarnel
from _tarnel import (
    MAX_DIM,
    Bitmap,
    Rank,
    RankQuant,
    SignBitmap,
    MAX_SIGN_BITMAP_DIM,
    MAX_VECTORS,
    bucket_centre,
    bucket_ranks,
    pack_buckets,
    rank_norm,
    rank_to_bucket,
    rank_transform,
    rankquant_bytes_per_vec,
    rankquant_eval_search,
    rankquant_norm,
    unpack_buckets,
)
from ._ext import NormalRankQuant, normal_code_book
from . import _pickle, evaluation
from ._feed import add_in_slices
from .index import Index
from ._threads import get_thread_limit, pool_threads, thread_limit, threads_used

_pickle.register()  # every index class pickles through its file format

__version__ = "0.1.0"

__all__ = [
    "Bitmap",
    "FatalCoreError",
    "Index",
    "MAX_DIM",
    "MAX_SIGN_BITMAP_DIM",
    "MAX_VECTORS",
    "NormalRankQuant",
    "Rank",
    "RankQuant",
    "SignBitmap",
    "add_in_slices",
    "bucket_centre",
    "bucket_ranks",
    "normal_code_book",
    "pack_buckets",
    "rank_norm",
    "rank_to_bucket",
    "rank_transform",
    "rankquant_bytes_per_vec",
    "rankquant_eval_search",
    "rankquant_norm",
    "get_thread_limit",
    "pool_threads",
    "thread_limit",
    "threads_used",
    "unpack_buckets",
]
