"""tarnel._kinds: every kind made from its description, written, described from its header, loaded
and pickled back to the same index; lookups by name, object and command-line name."""
import os
import pickle

import numpy as np
import pytest

import tarnel
from tarnel import _kinds

DIM = 128


@pytest.mark.parametrize("name", list(_kinds.kinds()))
def test_every_kind_round_trips(name, rng, tmp_path):
    kind = _kinds.kind_named(name)
    params = {"dim": DIM, **kind.defaults(DIM)}
    if name == "Index":
        params.update(bits=3, shortlist="sign", m=50)
    index = kind.make(**params)
    assert _kinds.kind_of(index) is kind
    assert {p: v for p, v in kind.params_of(index).items() if p in params} == params
    assert kind.params_of(kind.make(**kind.params_of(index))) == kind.params_of(index)
    x = rng.standard_normal((300, DIM)).astype(np.float32)
    kind.add(index, x)
    path = tmp_path / f"i{kind.suffix}"
    kind.save(index, path)
    if name != "Index":  # a directory; its manifest and stage files are tested with Index
        head = _kinds.describe_file(path)
        version = 2 if name == "NormalRankQuant" else 1
        assert (head["kind"], head["version"], head["dim"], head["n"]) == (name, version, DIM, 300)
        assert head["bytes_per_vec"] == index.bytes_per_vec
        assert head["file_bytes"] == os.path.getsize(path)
        for extra in ("bits", "n_top"):
            assert head.get(extra) == (getattr(index, extra) if extra in kind.params else None)
    q = x[:4]
    for clone in (kind.load(path), pickle.loads(pickle.dumps(index))):
        assert type(clone) is kind.cls and kind.params_of(clone) == kind.params_of(index)
        assert len(clone) == 300 and repr(clone) == repr(index)
        got, want = kind.answer(clone, q, 5, None), kind.answer(index, q, 5, None)
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)
    for search in kind.searches:  # the searches a sharded index of the kind offers exist
        assert callable(getattr(index, search))


def test_lookups():
    assert _kinds.kind_for_cli("normal").cls is tarnel.NormalRankQuant
    assert set(_kinds.NATIVE) == {"Rank", "RankQuant", "SignBitmap", "Bitmap", "NormalRankQuant"}
    assert len({k.suffix for k in _kinds.kinds().values()}) == len(_kinds.kinds())
    with pytest.raises(ValueError, match="unknown index kind 'Flat'; expected one of Rank, "):
        _kinds.kind_named("Flat")
    with pytest.raises(TypeError, match="got ndarray"):
        _kinds.kind_of(np.zeros(3))


@pytest.mark.parametrize("content", [b"", b"TNR", b"NOPE\x01" + bytes(12), b"TNBM\x01" + bytes(8)])
def test_describe_file_refuses_what_is_not_a_header_naming_the_file(tmp_path, content):
    path = tmp_path / "f"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=f"^{path}: "):
        _kinds.describe_file(path)
