"""Behaviour under hostile but fair use: inputs that change during a call, forks while another
thread holds an index, queries at the edge of the float range."""
import ast
import json
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _tarnel
from conftest import raises, run_in_child


def test_rank_transform_of_an_array_another_thread_rewrites(rng):
    """NumPy releases the interpreter lock inside ufuncs, so the values can change mid-call; the
    result must still be a permutation (the transform works on a private copy)."""
    x = rng.standard_normal(4096).astype(np.float32)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            np.multiply(x, -1.5, out=x)
            np.multiply(x, -1 / 1.5, out=x)

    t = threading.Thread(target=flip)
    t.start()
    try:
        for _ in range(300):
            r = _tarnel.rank_transform(x)
            assert np.array_equal(np.sort(r), np.arange(4096, dtype=np.uint16))
            codes = _tarnel.bucket_ranks(r, 3)
            assert codes.max() < 8
    finally:
        stop.set()
        t.join()


@pytest.mark.parametrize("during", ["add", "search"])
def test_fork_while_another_thread_holds_the_index(rng, during):
    index = _tarnel.Rank(128)
    base = rng.standard_normal((1000, 128)).astype(np.float32)
    index.add(base)
    big = rng.standard_normal((300_000, 128)).astype(np.float32)
    q = rng.standard_normal((64, 128)).astype(np.float32)
    work = (lambda: index.add(big)) if during == "add" else (lambda: [index.search(q, 10) for _ in range(20)])
    t = threading.Thread(target=work)
    t.start()
    # Wait until the other thread holds the index (a conflicting call is refused), then fork.
    while t.is_alive():
        try:
            index.add(base[:0]) if during == "search" else len(index)
        except RuntimeError:
            break

    def child():
        n = len(index)
        assert n in (1000, 301_000)  # the cut-off add is dropped whole
        index.add(base[:5])
        scores, ids = index.search(base[:1], 1)
        assert ids[0, 0] == 0 and len(index) == n + 5

    assert run_in_child(child) == 0
    t.join()


@pytest.mark.parametrize("make", [lambda d: _tarnel.Rank(d), lambda d: _tarnel.RankQuant(d, 4)])
def test_query_whose_squared_norm_overflows(rng, make):
    index = make(128)
    index.add(rng.standard_normal((50, 128)))
    q = rng.standard_normal((2, 128)).astype(np.float32)
    message = "query norm overflows float32 (the sum of its squared coordinates is infinite); scale the query down"
    with raises(ValueError, message):
        index.search_asymmetric(q * np.float32(1e19), 5)
    if isinstance(index, _tarnel.RankQuant):
        with raises(ValueError, message):
            index.search_asymmetric_subset(q[0] * np.float32(1e19), np.arange(10), 5)
    # Large but representable norms are unaffected: scaling the query does not change its ranking.
    a = index.search_asymmetric(q * np.float32(1e17), 5)[1]
    assert np.array_equal(a, index.search_asymmetric(q, 5)[1])


# --- files -------------------------------------------------------------------------------------


def _small_rank(rng):
    index = _tarnel.Rank(8)
    index.add(rng.standard_normal((3, 8)))
    return index


def test_load_refuses_what_is_not_a_regular_file(tmp_path):
    fifo = tmp_path / "pipe.tnr"
    os.mkfifo(fifo)  # no writer: opening it for reading would block
    with pytest.raises(OSError, match=f"^{re.escape(str(fifo))}: not a regular file$"):
        _tarnel.Rank.load(str(fifo))
    with pytest.raises(IsADirectoryError):
        _tarnel.Rank.load(str(tmp_path))


def test_write_keeps_mode_owner_and_links(tmp_path, rng):
    index = _tarnel.Rank(8)
    index.add(rng.standard_normal((3, 8)))
    private = tmp_path / "private.tnr"
    index.write(str(private))
    os.chmod(private, 0o600)
    index.write(str(private))
    assert stat.S_IMODE(os.stat(private).st_mode) == 0o600
    real = tmp_path / "real.tnr"
    index.write(str(real))
    link = tmp_path / "link.tnr"
    link.symlink_to(real)
    _small_rank(rng).write(str(link))
    assert link.is_symlink() and len(_tarnel.Rank.load(str(real))) == 3


def test_paths_outside_utf8(tmp_path, rng):
    name = os.fsdecode(b"index-\xff.tnr")  # how os.listdir reports a non-UTF-8 name
    path = os.path.join(str(tmp_path), name)
    _small_rank(rng).write(path)
    assert os.listdir(tmp_path) == [name]
    assert len(_tarnel.Rank.load(path)) == 3


@pytest.mark.parametrize("cls, args", [(_tarnel.Rank, (64,)), (_tarnel.RankQuant, (64, 2)),
                                       (_tarnel.SignBitmap, (64,)), (_tarnel.Bitmap, (64, 8))])
def test_file_system_errors_keep_the_fixed_messages(tmp_path, cls, args):
    """The _tarnel classes' messages are fixed: the core's text as it is, nothing formatted in."""
    missing = str(tmp_path / "gone" / "x.idx")
    index = cls(*args)
    for call in (lambda: cls.load(missing), lambda: index.write(missing)):
        with pytest.raises(FileNotFoundError) as e:
            call()
        assert e.value.errno == 2 and str(e.value) == "No such file or directory (os error 2)"


# A header may declare gigabytes the file does not hold: as a hole (a sparse file of that length,
# its zero rows invalid in every format but SignBitmap's, whose rows may be any words) or not at all
# (a file cut short). Either is refused within one 64 MiB chunk of memory. Each load runs in a
# child process, whose peak memory is its own.

_GIB = 1 << 30

_LOAD_IN_CHILD = """
import json, resource, signal, sys, threading
import _tarnel, tarnel
cls = getattr(_tarnel, sys.argv[1], None) or getattr(tarnel, sys.argv[1])
done, hits = threading.Event(), []
def once(*_):  # the first Ctrl-C interrupts; the rest of the storm is ignored
    if not hits:
        hits.append(1)
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, once)
if len(sys.argv) > 3:  # Ctrl-C this long after the load starts, and again every 20 ms until it ends
    def storm(main=threading.main_thread().ident):
        if not done.wait(float(sys.argv[3])):
            while not done.is_set():
                signal.pthread_kill(main, signal.SIGINT)
                done.wait(0.02)
    threading.Thread(target=storm, daemon=True).start()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    outcome = f"loaded {len(cls.load(sys.argv[2]))}"
except OSError as e:
    outcome = str(e)
except KeyboardInterrupt:
    outcome = "interrupted"
done.set()
print(json.dumps([outcome, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024]))
"""


def _load_in_child(kind, path, interrupt_after=None):
    """(outcome, peak memory growth in bytes) of loading `path` as `kind` in a fresh process."""
    args = [sys.executable, "-c", _LOAD_IN_CHILD, kind, str(path)]
    if interrupt_after is not None:
        args.append(str(interrupt_after))
    return json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)


def _hollow_file(path, header, length):
    """`header`, then zeros up to `length` bytes of payload that take no space on disk."""
    with open(path, "wb") as f:
        f.write(header)
        f.truncate(len(header) + length)


_HOLLOW = [  # kind, header declaring 1 GiB, how the refusal of its zero rows starts
    ("Rank", b"TNR1\x01" + struct.pack("<II", 1024, _GIB // 2048),
     "TNR1 row 0 is not a permutation of [0, dim): value 0 repeats"),
    ("RankQuant", b"TNRQ\x01\x02" + struct.pack("<II", 1024, _GIB // 256),
     "TNRQ row 0 violates constant composition: bucket 0 has 1024 codes, expected 256"),
    ("Bitmap", b"TNBM\x01" + struct.pack("<III", 1024, 32, _GIB // 128),
     "TNBM row 0 has 0 bits set, expected n_top = 32"),
    ("NormalRankQuant", b"TNNQ\x01\x04" + struct.pack("<II", 1024, _GIB // 512),
     "TNNQ row 0 violates constant composition: "),
    ("SignBitmap", b"TNSB\x01" + struct.pack("<II", 1024, _GIB // 128), None),
]


@pytest.mark.parametrize("kind, header, refusal", _HOLLOW, ids=[c[0] for c in _HOLLOW])
def test_payload_the_file_does_not_hold_is_refused_in_bounded_memory(tmp_path, kind, header, refusal):
    path = tmp_path / "hollow"
    if refusal is not None:
        _hollow_file(path, header, _GIB)
        outcome, growth = _load_in_child(kind, path)
        assert refusal in outcome and growth < 256 << 20
    # Cut short: refused before anything is allocated.
    _hollow_file(path, header, 4096)
    outcome, growth = _load_in_child(kind, path)
    assert f"payload truncated: header declares {_GIB} B but file has 4096 B remaining" in outcome
    assert growth < 64 << 20


def test_ctrl_c_stops_a_long_load(tmp_path):
    """Zero rows are a valid SignBitmap: 4 GiB of them load, unless Ctrl-C stops the load between
    chunks, long before the end, with the memory of the chunks read so far."""
    path = tmp_path / "zeros.tnsb"
    _hollow_file(path, b"TNSB\x01" + struct.pack("<II", 1024, 4 * _GIB // 128), 4 * _GIB)
    outcome, growth = _load_in_child("SignBitmap", path, interrupt_after=0.05)
    assert outcome == "interrupted" and growth < 2 * _GIB


# --- environment and size ----------------------------------------------------------------------


@pytest.mark.parametrize("value, warned", [("two", "is not a positive integer"), ("100000", "is far above"),
                                           ("2", None)])
def test_thread_setting_is_checked_at_import(value, warned):
    code = "import warnings\nwith warnings.catch_warnings(record=True) as w:\n    warnings.simplefilter('always')\n" \
           "    import _tarnel\nprint([str(x.message) for x in w if x.category is RuntimeWarning])"
    env = dict(os.environ, TARNEL_NUM_THREADS=value)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    messages = ast.literal_eval(out)
    if warned is None:
        assert messages == []
    else:
        assert len(messages) == 1 and warned in messages[0] and value in messages[0]


def test_getsizeof_counts_the_vectors(rng):
    index = _tarnel.Rank(64)
    empty = sys.getsizeof(index)
    index.add(rng.standard_normal((1000, 64)))
    assert sys.getsizeof(index) - empty == index.byte_size == 128_000


# --- interrupting long calls -------------------------------------------------------------------


class _Stop(Exception):
    pass


@pytest.fixture
def sigint_soon():
    """Delivers SIGINT to the main thread `delay` seconds after arming; the handler raises _Stop."""
    def handler(signum, frame):
        raise _Stop()

    previous = signal.signal(signal.SIGINT, handler)
    timers = []

    def arm(delay):
        t = threading.Timer(delay, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
        timers.append(t)
        t.start()

    yield arm
    for t in timers:
        t.cancel()
    signal.signal(signal.SIGINT, previous)


def test_interrupted_add_leaves_the_index_as_it_was(rng, sigint_soon):
    index = _tarnel.Rank(65535)  # long rows: each rank transform takes milliseconds
    index.add(rng.standard_normal((2, 65535)))
    x = rng.standard_normal((400, 65535), dtype=np.float32)
    sigint_soon(0.05)
    with pytest.raises(_Stop):
        index.add(x)
    assert len(index) == 2 and index.byte_size == 2 * 2 * 65535
    index.add(x[:3])  # usable afterwards
    assert len(index) == 5


def test_interrupted_search_stops(rng, sigint_soon):
    index = _tarnel.RankQuant(256, 4)
    index.add(rng.standard_normal((100_000, 256)))
    q = rng.standard_normal((40_000, 256)).astype(np.float32)  # tens of seconds of work
    # The whole search would take about 100 times this (the time of 1% of the queries), on this
    # build and under this machine's load, whatever they are.
    t0 = time.monotonic()
    index.search_asymmetric(q[:400], 10)
    whole = 100 * (time.monotonic() - t0)
    sigint_soon(0.05)
    start = time.monotonic()
    with pytest.raises(_Stop):
        index.search_asymmetric(q, 10)
    assert time.monotonic() - start < max(3.0, whole / 3)  # stopped, not run to the end
    assert index.search_asymmetric(q[:2], 3)[1].shape == (2, 3)
