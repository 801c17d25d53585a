"""Per-thread caps on the native pool: honoured, reported, scoped to one thread."""
import threading

import numpy as np
import pytest

import tarnel


@pytest.fixture(scope="module")
def index():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((60_000, 128)).astype(np.float32)
    idx = tarnel.RankQuant(128, 4)
    idx.add(x)
    return idx, x[:64]


def test_limit_is_honoured_and_reported(index):
    idx, q = index
    expected = idx.search_asymmetric(q, 10)
    with tarnel.thread_limit(1) as lim:
        assert tarnel.get_thread_limit() == 1 and lim.limit == 1
        got = idx.search_asymmetric(q, 10)
        assert tarnel.threads_used() == 1
    assert tarnel.get_thread_limit() is None
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)
    # Uncapped, a large call spreads over the pool (a one-thread pool stays at 1).
    idx.search_asymmetric(q, 10)
    assert 1 <= tarnel.threads_used() <= tarnel.pool_threads()


def test_plain_setter_nesting_and_bad_values():
    prev = tarnel.thread_limit(3)
    try:
        assert tarnel.get_thread_limit() == 3
        with tarnel.thread_limit(None):
            assert tarnel.get_thread_limit() is None
        assert tarnel.get_thread_limit() == 3
    finally:
        tarnel.thread_limit(None)
    assert repr(prev) == "thread_limit(3)"
    with pytest.raises(ValueError):
        tarnel.thread_limit(-1)
    with pytest.raises(TypeError):
        tarnel.thread_limit(1.5)


def test_limit_belongs_to_the_thread_that_set_it(index):
    idx, q = index
    seen = {}

    def capped():
        with tarnel.thread_limit(1):
            idx.search_asymmetric(q, 10)
            seen["used"] = tarnel.threads_used()
            seen["limit"] = tarnel.get_thread_limit()

    with tarnel.thread_limit(2):
        t = threading.Thread(target=capped)
        t.start()
        t.join()
        assert tarnel.get_thread_limit() == 2
    assert seen == {"used": 1, "limit": 1}


def test_index_search_under_a_cap_gives_the_same_answer():
    rng = np.random.default_rng(9)
    x = rng.standard_normal((5_000, 64)).astype(np.float32)
    ix = tarnel.Index(64, bits=4)
    ix.add(x)
    expected = ix.search(x[:20], 5)
    with tarnel.thread_limit(1):
        got = ix.search(x[:20], 5)
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)
