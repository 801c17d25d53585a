"""The row-stage contract, for every stage an Index recipe can hold: add, truncate back, answers of a
stage built from the kept rows alone, file and pickle round trips; a new first stage is one class
and one recipe entry."""
import pickle

import numpy as np
import pytest

import tarnel
from tarnel import _ext
from tarnel._stages import FIRST_STAGES, NormalCodes, SignShortlist, Stage, recipe

DIM = 128


def _answers(stage, q):
    if stage.role == "first":
        return stage.first_stage(q, 25)
    offsets = np.array([0, 7, 7, 40], np.int64)  # rows of 7, 0 and 33 candidates
    ids = np.arange(40, dtype=np.uint32)[::-1].copy()
    return (*stage.scan(q, 25), *stage.rerank(q, offsets, ids, 25))


@pytest.mark.parametrize("cls, params", [(NormalCodes, {"dim": DIM, "bits": 4}), (SignShortlist, {"dim": DIM})],
                         ids=["codes", "first"])
def test_row_stage_contract(rng, tmp_path, cls, params):
    x = rng.standard_normal((300, DIM)).astype(np.float32)
    q = x[:3] + 0.1 * rng.standard_normal((3, DIM)).astype(np.float32)
    stage = cls.new(**params)
    assert Stage.registry[stage.key] is cls and stage.params() == params and len(stage) == 0
    stage.reserve(300)
    stage.add(x[:200])
    stage.add(x[200:])
    stage.truncate(300)  # nothing past 300: nothing to drop
    assert len(stage) == 300
    stage.truncate(120)
    kept = cls.new(**params)
    kept.add(x[:120])
    assert (len(stage), stage.byte_size, stage.bytes_per_vec) == (120, kept.byte_size, kept.bytes_per_vec)
    want = _answers(kept, q)
    path = tmp_path / f"{stage.key}{stage.suffix}"
    stage.save(path)
    for s in (stage, cls.load(path), pickle.loads(pickle.dumps(stage))):
        assert type(s) is cls and s.params() == params
        for got, w in zip(_answers(s, q), want):
            np.testing.assert_array_equal(got, w)
    stage.add(x[120:])  # rows added after a truncate land where the dropped ones were
    for got, w in zip(_answers(stage, q), _answers(_full(cls, params, x), q)):
        np.testing.assert_array_equal(got, w)


def _full(cls, params, x):
    stage = cls.new(**params)
    stage.add(x)
    return stage


def test_rerank_pads_short_rows_and_ranks_as_the_subset_search(rng):
    x = rng.standard_normal((300, DIM)).astype(np.float32)
    q = x[:3]
    codes = _full(NormalCodes, {"dim": DIM, "bits": 4}, x)
    rows = [np.array([5, 1, 0], np.uint32), np.array([], np.uint32), np.arange(100, 110, dtype=np.uint32)]
    offsets = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    scores, ids = codes.rerank(q, offsets, np.concatenate(rows), 8)
    assert scores.shape == ids.shape == (3, 8) and ids.dtype == np.int64
    for i, row in enumerate(rows):
        s, g = codes.native.search_asymmetric_subset(q[i], row, 8)
        np.testing.assert_array_equal(scores[i, :len(s)], s)
        np.testing.assert_array_equal(ids[i, :len(g)], g)
        assert (scores[i, len(s):] == -np.inf).all() and (ids[i, len(g):] == -1).all()


def test_recipe_refuses_an_unknown_shortlist():
    assert [cls for cls, _ in recipe(64, 4, "sign")] == [NormalCodes, SignShortlist]
    with pytest.raises(ValueError, match="shortlist must be 'sign' or None, got 'bitmap'"):
        recipe(64, 4, "bitmap")


class TopBitsShortlist(Stage):
    """A first stage the package does not ship: top-n bitmaps, largest overlap first."""

    key, kind, role = "topbits", "Bitmap", "first"
    descending = True

    @classmethod
    def params_for(cls, dim, bits):
        return {"dim": dim, "n_top": dim // 8}

    def first_stage(self, queries, m):
        return _ext.shortlist(self.native, queries, m)


def test_a_new_first_stage_is_a_class_and_a_recipe_entry(monkeypatch, rng, tmp_path):
    monkeypatch.setitem(FIRST_STAGES, "topbits", TopBitsShortlist)
    x = rng.standard_normal((400, DIM)).astype(np.float32)
    q = x[:5] + 0.2 * rng.standard_normal((5, DIM)).astype(np.float32)
    idx = tarnel.Index(DIM, bits=4, shortlist="topbits", m=40)
    idx.add(x)
    bitmap, codes = tarnel.Bitmap(DIM, DIM // 8), tarnel.NormalRankQuant(DIM, 4)
    bitmap.add(x)
    codes.add(x)
    want = [np.stack(r) for r in zip(*(codes.search_asymmetric_subset(q[i], bitmap.top_m_candidates(q[i], 40), 10)
                                       for i in range(5)))]
    assert idx.bytes_per_vec == bitmap.bytes_per_vec + codes.bytes_per_vec and idx.first_stage_descending
    idx.save(tmp_path / "i")
    for index in (idx, tarnel.Index.load(tmp_path / "i"), pickle.loads(pickle.dumps(idx))):
        for got, w in zip(index.search(q, 10), want):
            np.testing.assert_array_equal(got, w)
