"""tarnel.Index: equal to the hand-wired two stages, file and pickle round trips, a save cut off
half-way, adds from files."""
import json
import os
import pickle

import numpy as np
import pytest

import tarnel
from tarnel import index as index_module

DIM = 128


@pytest.fixture
def data(rng):
    x = rng.standard_normal((2000, DIM)).astype(np.float32)
    q = x[:7] + 0.3 * rng.standard_normal((7, DIM)).astype(np.float32)
    return x, q


def _same(a, b):
    for u, v in zip(a, b):
        np.testing.assert_array_equal(u, v)


@pytest.mark.parametrize("m", [None, 5, 50])
def test_search_equals_the_hand_wired_stages(data, m):
    x, q = data
    idx = tarnel.Index(DIM, bits=4, shortlist="sign", m=40)
    idx.add(x)
    sb, codes = tarnel.SignBitmap(DIM), tarnel.NormalRankQuant(DIM, 4)
    sb.add(x)
    codes.add(x)
    m_eff = max(40 if m is None else m, 10)
    short = sb.top_m_candidates_batched(q, m_eff)
    want = [np.stack(r) for r in zip(*(codes.search_asymmetric_subset(q[i], short[i], 10) for i in range(7)))]
    _same(idx.search(q, 10, m=m), want)
    flat = tarnel.Index(DIM, bits=4, shortlist=None)
    flat.add(x)
    _same(flat.search(q, 10), codes.search_asymmetric(q, 10))


@pytest.mark.parametrize("shortlist", [None, "sign"])
def test_save_load_and_pickle_round_trips(data, tmp_path, shortlist):
    x, q = data
    idx = tarnel.Index(DIM, shortlist=shortlist, m=100)
    idx.add(x)
    idx.save(tmp_path / "i")
    for clone in (tarnel.Index.load(tmp_path / "i"), pickle.loads(pickle.dumps(idx))):
        assert repr(clone) == repr(idx) and clone.byte_size == idx.byte_size
        _same(clone.search(q, 10), idx.search(q, 10))
    manifest = json.loads((tmp_path / "i" / "manifest.json").read_text())
    assert (manifest["format"], manifest["version"], manifest["n"]) == ("tarnel.Index", 1, 2000)


def test_a_save_cut_off_leaves_the_previous_one_loadable(data, tmp_path, monkeypatch):
    x, q = data
    d = tmp_path / "i"
    idx = tarnel.Index(DIM)
    idx.add(x[:1000])
    idx.save(d)
    before = idx.search(q, 10)
    idx.add(x[1000:])

    def crash(path, data):
        raise OSError("disk full")

    monkeypatch.setattr(index_module, "_write_atomic", crash)
    with pytest.raises(OSError, match="disk full"):
        idx.save(d)
    old = tarnel.Index.load(d)
    assert len(old) == 1000
    _same(old.search(q, 10), before)
    monkeypatch.undo()
    idx.save(d)  # a later save clears what the failed one left
    assert len(tarnel.Index.load(d)) == 2000
    files = json.loads((d / "manifest.json").read_text())["files"]
    assert sorted(os.listdir(d)) == sorted([*files.values(), "manifest.json"])


def test_add_from_npy_path_equals_array(data, tmp_path):
    x, q = data
    np.save(tmp_path / "x.npy", x)
    a, b = tarnel.Index(DIM), tarnel.Index(DIM)
    a.add(x)
    b.add(tmp_path / "x.npy", progress=True)
    _same(a.search(q, 10), b.search(q, 10))
    bad = x.copy()
    bad[-1, 0] = np.nan
    with pytest.raises(ValueError):
        a.add(bad)
    assert len(a) == 2000


def test_refusals(tmp_path):
    with pytest.raises(ValueError, match="shortlist must be"):
        tarnel.Index(DIM, shortlist="bitmap")
    (tmp_path / "manifest.json").write_text('{"format": "something else"}')
    with pytest.raises(ValueError, match="not a tarnel index manifest"):
        tarnel.Index.load(tmp_path)


def _skewed(rng, n, d):
    """Non-negative, skewed, heavily tied coordinates: a clustered corpus seen through a ReLU and
    coarse rounding."""
    centres = rng.standard_normal((20, d)) * 2
    x = centres[rng.integers(0, 20, n)] + rng.standard_normal((n, d))
    return np.round(np.maximum(x, 0) ** 2, 0).astype(np.float32)


@pytest.mark.parametrize("kind, want", [("skewed", "rotate"), ("isotropic", "none")])
def test_fit_picks_the_rotation_only_where_it_helps(rng, kind, want):
    x = _skewed(rng, 3000, DIM) if kind == "skewed" else rng.standard_normal((3000, DIM)).astype(np.float32)
    idx = tarnel.Index(DIM, bits=4, preprocess="auto").fit(x)
    r = idx.fit_report
    assert r.chosen == want, r
    assert set(r.recall) == {"none", "rotate"} and r.n_queries == 200
    if want == "rotate":
        assert r.recall["rotate"] > r.recall["none"] + 0.05


def test_rotated_index_round_trips_and_searches_in_the_original_space(rng, tmp_path):
    x = _skewed(rng, 2000, DIM)
    idx = tarnel.Index(DIM, bits=4, preprocess="rotate", seed=3)
    idx.add(x)  # fitted on the first add
    assert "preprocess=rotate" in repr(idx)
    q = x[:5]
    scores, ids = idx.search(q, 10)
    assert (ids[:, 0] == np.arange(5)).mean() >= 0.8  # documents find themselves
    idx.save(tmp_path / "r")
    for clone in (tarnel.Index.load(tmp_path / "r"), pickle.loads(pickle.dumps(idx))):
        _same(clone.search(q, 10), (scores, ids))
    with pytest.raises(RuntimeError, match="fit must come before the first add"):
        idx.fit(x)
