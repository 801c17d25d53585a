"""Shared builders for the Python tests: exact-message matching, a guard against calls that block,
reference encodings and scores computed in NumPy, small indexes, index-file headers for writing
corrupted files, and a fake progress bar that records what it was told."""
import contextlib
import os
import re
import signal
import struct
import warnings

import numpy as np
import pytest

import _tarnel
import tarnel
from tarnel import _ext

# --- messages quoted by several test files -------------------------------------------

NON_FLOAT = (
    "expected a floating-point NumPy array (float16/float32/float64), got {}; tarnel rank/sign-transforms "
    "real vectors and converts them to float32 at the boundary \u2014 boolean, integer, complex, object, and "
    "string arrays are rejected (a {{0, 1}} or narrow-integer vector rank-transforms to a degenerate index "
    "artefact, not a meaningful ordinal signal; call .astype(np.float32) to opt in deliberately)"
)
NON_FINITE = "input contains NaN or infinity; tarnel requires all-finite f32 embeddings"
NON_CONTIGUOUS_FLOAT = (
    "expected a C-contiguous NumPy array; got non-contiguous input. Use np.ascontiguousarray(x, "
    "dtype=np.float32) if you intend to make a copy."
)
NON_CONTIGUOUS = "array must be C-contiguous; call np.ascontiguousarray() first"
ID_TYPE = (
    "candidate id must be a 1-D integer NumPy array with values in [0, 2**32 - 1]; got {} (tarnel stores "
    "candidate ids as u32 \u2014 boolean and floating-point arrays are rejected)"
)


def exact(message):
    """A `match` pattern for exactly this message (None matches anything)."""
    return None if message is None else "^" + re.escape(message) + "$"


def raises(exc, message=None):
    return pytest.raises(exc, match=exact(message))


class Hung(Exception):
    """A call that blocked (see ``no_hang``)."""


@pytest.fixture
def no_hang():
    """A call of the test blocked for 10 s raises Hung instead of hanging the run (a FIFO opened
    for reading waits for a writer)."""
    def alarm(signum, frame):
        raise Hung()

    previous = signal.signal(signal.SIGALRM, alarm)
    signal.alarm(10)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


# --- reference encodings and scores -------------------------------------------------------


def stable_double_argsort(v):
    """Reference rank transform: stable argsort of a stable argsort, with -0.0 == +0.0."""
    v = np.asarray(v, dtype=np.float32) + np.float32(0.0)  # maps -0.0 to +0.0
    return np.argsort(np.argsort(v, kind="stable"), kind="stable").astype(np.uint16)


def ordinal_codes(x, levels):
    """Per row, each coordinate's rank bucketed into `levels` equal bins: the ranks themselves when
    levels == dim (Rank), the bucket codes when levels == 2**bits (RankQuant)."""
    d = x.shape[1]
    ranks = np.stack([stable_double_argsort(r) for r in x]).astype(np.int64)
    return ranks * levels // d


def _centred(codes, levels):
    return codes.astype(np.float64) - (levels - 1) / 2


def _norm_sq(d, levels):
    """Squared L2 norm of a centred code vector with every bucket equally full."""
    return d * (levels * levels - 1) / 12


def symmetric_reference(docs, queries, levels):
    """Spearman-style correlation of the centred codes, in float64."""
    d = docs.shape[1]
    q = _centred(ordinal_codes(queries, levels), levels)
    return q @ _centred(ordinal_codes(docs, levels), levels).T / _norm_sq(d, levels)


def asymmetric_reference(docs, queries, levels):
    """Cosine between the L2-normalised float query and the centred codes, in float64."""
    d = docs.shape[1]
    q = queries.astype(np.float64)
    u = q / np.linalg.norm(q, axis=1, keepdims=True)
    return u @ _centred(ordinal_codes(docs, levels), levels).T / np.sqrt(_norm_sq(d, levels))


# --- small indexes ----------------------------------------------------------------------------


def rank_index(docs):
    index = _tarnel.Rank(docs.shape[1])
    index.add(docs)
    return index


def rankquant_index(docs, bits):
    index = _tarnel.RankQuant(docs.shape[1], bits)
    index.add(docs)
    return index


# The native index classes (the _tarnel classes, tarnel.NormalRankQuant and _ext.Partitions) by name, each made
# for a dimension with the parameters the tests of tarnel._ext use.
NATIVE_KINDS = {
    "Rank": lambda dim: _tarnel.Rank(dim),
    "RankQuant": lambda dim: _tarnel.RankQuant(dim, 4),
    "SignBitmap": lambda dim: _tarnel.SignBitmap(dim),
    "Bitmap": lambda dim: _tarnel.Bitmap(dim, 16),
    "NormalRankQuant": lambda dim: tarnel.NormalRankQuant(dim, 3),
    "Partitions": lambda dim: _ext.Partitions(dim, 3, np.random.default_rng(dim).standard_normal((4, dim))),
}


def native_index(kind, docs):
    """A NATIVE_KINDS index holding docs."""
    index = NATIVE_KINDS[kind](docs.shape[1])
    index.add(docs)
    return index


# --- index files --------------------------------------------------------------------------------


def rank_header(magic=b"TNR1", version=1, dim=3, n=1):
    return magic + bytes([version]) + struct.pack("<II", dim, n)


def rankquant_header(magic=b"TNRQ", version=1, bits=2, dim=8, n=1):
    return magic + bytes([version, bits]) + struct.pack("<II", dim, n)


def load_bytes(cls, path, content):
    """Writes `content` to `path` and loads it as an index of class `cls`."""
    path.write_bytes(content)
    return cls.load(str(path))


def sign_bitmap_header(magic=b"TNSB", version=1, dim=128, n=1):
    return magic + bytes([version]) + struct.pack("<II", dim, n)


# --- sign bitmaps -----------------------------------------------------------------------------


def hamming_reference(docs, queries):
    """(nq, n) Hamming distances between the sign patterns (x > 0), from unpacked bits."""
    a = np.packbits(queries > 0, axis=1)
    b = np.packbits(docs > 0, axis=1)
    return np.unpackbits(a[:, None, :] ^ b[None, :, :], axis=2).sum(axis=2)


def shortlist_reference(dist, m):
    """Per row, the ids sorted by (distance, id), cut to m."""
    return np.argsort(dist, axis=1, kind="stable")[:, :m]


# --- top-n bitmaps ---------------------------------------------------------------------------


def bitmap_header(magic=b"TNBM", version=1, dim=64, n_top=3, n=1):
    return magic + bytes([version]) + struct.pack("<III", dim, n_top, n)


def top_bits_reference(x, n_top, query):
    """0/1 rows: documents take the rank transform's top n_top (ties to the higher index),
    queries a stable descending sort cut at n_top (ties to the lower index)."""
    bits = np.zeros(x.shape, np.int64)
    for i, row in enumerate(x):
        if query:
            bits[i, np.argsort(-(row + np.float32(0)), kind="stable")[:n_top]] = 1
        else:
            bits[i] = stable_double_argsort(row) >= x.shape[1] - n_top
    return bits


def overlap_ranking(overlaps, m):
    """Per row, ids by (overlap desc, id asc), cut to m."""
    return np.argsort(-overlaps, axis=1, kind="stable")[:, :m]


# --- progress bars ---------------------------------------------------------------------------

@pytest.fixture
def bars(monkeypatch):
    """Every progress bar opened, as [desc, total, counted, enabled], through a fake tqdm-free bar."""
    from tarnel import _progress

    opened = []

    @contextlib.contextmanager
    def fake(total, enabled=False, **kwargs):
        bar = [kwargs.get("desc"), total, 0, enabled]
        opened.append(bar)

        class Bar:
            def update(self, n=1):
                bar[2] += n

        yield Bar()

    monkeypatch.setattr(_progress, "progress_bar", fake)
    return opened


# --- Ctrl-C -------------------------------------------------------------------------------


class Stop(Exception):
    """What the SIGINT handlers of the Ctrl-C tests raise."""


@pytest.fixture
def ctrl_c_storm():
    """arm(inside, delay): Ctrl-C held down. From `delay` seconds on, a signal every 10 us (a
    kernel interval timer, SIGALRM) whose handler raises Stop whenever the main thread is running
    code under a call of `inside` (a code object), so that not only the call but also every check
    for signals while its exception unwinds is interrupted. The storm ends at the first signal
    outside the call after a Stop, or at arm.stop() (a signal still pending then raises nothing);
    arm.state["hits"] counts the Stops raised."""
    state = {"inside": None, "hits": 0}

    def handler(signum, frame):
        # No calls of Python functions in here: a signal arriving while this one is handled runs
        # the handler again in the innermost Python frame, which must be this one to be ignored.
        if frame.f_code is handler.__code__:
            return
        f = frame
        while f is not None:
            if f.f_code is state["inside"]:
                state["hits"] += 1
                raise Stop()
            f = f.f_back
        if state["hits"]:  # the call is over: let go
            signal.setitimer(signal.ITIMER_REAL, 0)

    previous = signal.signal(signal.SIGALRM, handler)

    def arm(inside, delay):
        state["inside"] = inside
        signal.setitimer(signal.ITIMER_REAL, delay, 10e-6)

    def stop():
        signal.setitimer(signal.ITIMER_REAL, 0)
        state["inside"] = None

    arm.state, arm.stop = state, stop
    yield arm
    stop()
    signal.signal(signal.SIGALRM, previous)


def run_in_child(fn) -> int:
    """Runs fn() in a forked child (threads of this process may be running); returns the child's
    exit code: 0 when fn returned, 1 when it raised."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        code = 1
        try:
            fn()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)
