"""Pickling every index class: identical results after a round trip, through another process, and no
temporary files left behind."""
import concurrent.futures
import copy
import multiprocessing
import os
import pickle
import tempfile

import numpy as np
import pytest

import tarnel

DIM = 64


def _searches(index, q):
    """Every kind's main read results on fixed queries."""
    if isinstance(index, tarnel.SignBitmap):
        return [index.top_m_candidates_batched(q, 7), index.score_all_batched(q)]
    out = [index.search(q, 7)]
    if hasattr(index, "search_asymmetric"):
        out.append(index.search_asymmetric(q, 7))
    return out


KINDS = {
    "Rank": lambda: tarnel.Rank(DIM),
    "RankQuant": lambda: tarnel.RankQuant(DIM, 4),
    "SignBitmap": lambda: tarnel.SignBitmap(DIM),
    "Bitmap": lambda: tarnel.Bitmap(DIM, 8),
    "NormalRankQuant": lambda: tarnel.NormalRankQuant(DIM, 5),
}


@pytest.fixture(params=list(KINDS))
def filled(request, rng):
    index = KINDS[request.param]()
    index.add(rng.standard_normal((300, DIM)).astype(np.float32))
    return index


def _same(a, b):
    for x, y in zip(a, b):
        if isinstance(x, tuple):
            _same(x, y)
        else:
            np.testing.assert_array_equal(x, y)


def test_round_trip_gives_identical_results(filled, rng, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    q = rng.standard_normal((5, DIM)).astype(np.float32)
    for clone in (pickle.loads(pickle.dumps(filled)), copy.deepcopy(filled)):
        assert type(clone) is type(filled) and clone is not filled
        assert repr(clone) == repr(filled) and clone.byte_size == filled.byte_size
        _same(_searches(clone, q), _searches(filled, q))
    assert os.listdir(tmp_path) == []  # the scratch files are gone


def test_empty_index_round_trip():
    clone = pickle.loads(pickle.dumps(tarnel.NormalRankQuant(16, 3)))
    assert len(clone) == 0 and (clone.dim, clone.bits) == (16, 3)


def _search_in_child(index, q):
    return _searches(index, q)


def test_index_passes_through_a_process_pool(rng):
    index = tarnel.NormalRankQuant(DIM, 4)
    index.add(rng.standard_normal((200, DIM)).astype(np.float32))
    q = rng.standard_normal((3, DIM)).astype(np.float32)
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
        _same(pool.submit(_search_in_child, index, q).result(), _searches(index, q))


def test_bad_pickle_payloads_are_refused():
    with pytest.raises(ValueError, match="unknown index kind"):
        tarnel._pickle.index_from_bytes("Flat", b"")
    with pytest.raises(OSError):  # checked like any index file
        tarnel._pickle.index_from_bytes("RankQuant", b"TNRQ\x01")
