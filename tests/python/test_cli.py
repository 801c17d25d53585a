"""The command line runs end to end on a small corpus; bitmap searches write their shortlists best
first; info refuses what is not an index directory in one line."""
import subprocess
import sys

import numpy as np
import pytest

import tarnel
from tarnel import cli
from conftest import hamming_reference


def tarnel_cli(*args):
    return subprocess.run([sys.executable, "-m", "tarnel", *map(str, args)], capture_output=True, text=True,
                          check=True).stdout


def test_demo_and_info():
    out = tarnel_cli("demo", "--synthetic", "--n", "2000", "--dim", "64", "--shortlist", "50")
    assert "Rank(dim=64, n=2000)" in out and "RankQuant(dim=64, bits=4, n=2000)" in out
    assert out.count("query ") == 5
    assert "Bitmap(dim=64, n_top=8, n=2000)" in out and "by bitmap overlap" in out
    assert "MAX_DIM=65535" in tarnel_cli("info")


def test_bench_runs_small():
    out = tarnel_cli("bench", "--n", "3000", "--nq", "1,4", "--repeat", "1", "--threads", "1")
    assert "1 thread(s)" in out
    rows = {line.split("  ")[0]: line.split() for line in out.splitlines() if line.startswith(("tarnel", "numpy"))}
    assert float(rows["tarnel.Index (default)"][-3]) > 0.9  # recall on the real passages
    assert float(rows["numpy float32 (exact)"][-3]) == 1.0


def test_real_text_demo():
    out = tarnel_cli("demo")
    assert "tarnel.Index (default)" in out and "RankQuant 4-bit alone" in out
    assert out.count("Q: ") == 4
    recall = float(out.split("tarnel.Index (default)")[1].split()[1])
    assert recall > 0.9


@pytest.mark.parametrize(
    "kind, extra, header",
    [
        ("index", [], {"kind": "Index", "bits": "5", "n": "300", "bytes per vector": "40"}),
        ("index", ["--shortlist", "sign"], {"kind": "Index", "bits": "5", "n": "300", "bytes per vector": "48"}),
        ("normal", ["--bits", "3"], {"kind": "NormalRankQuant", "bits": "3", "n": "300", "bytes per vector": "24"}),
        ("rankquant", ["--bits", "2"], {"kind": "RankQuant", "bits": "2", "dim": "64", "bytes per vector": "16"}),
        ("bitmap", ["--n-top", "8"], {"kind": "Bitmap", "n_top": "8", "n": "300"}),
        ("signbitmap", [], {"kind": "SignBitmap", "bytes per vector": "8"}),
        ("rank", [], {"kind": "Rank", "bytes per vector": "128"}),
    ],
)
def test_build_info_search(tmp_path, rng, kind, extra, header):
    x = rng.standard_normal((300, 64)).astype(np.float32)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "q.npy", x[:4])
    out = tmp_path / ("idx" if kind == "index" else "idx.bin")
    tarnel_cli("build", tmp_path / "x.npy", out, "--kind", kind, "--quiet", *extra)
    info = dict(line.split(": ", 1) for line in tarnel_cli("info", out).splitlines())
    for key, value in header.items():
        assert info[key] == value, (key, info)
    assert info["format version"] == "1"
    tarnel_cli("search", out, tmp_path / "q.npy", tmp_path / "r.npz", "-k", "5")
    with np.load(tmp_path / "r.npz") as r:
        assert r["ids"].shape == r["scores"].shape == (4, 5)
        assert (r["ids"][:, 0] == np.arange(4)).all()  # each document finds itself first
    if kind == "index":
        direct = tarnel.Index.load(out).search(x[:4], 5)
        with np.load(tmp_path / "r.npz") as r:
            np.testing.assert_array_equal(r["ids"], direct[1])


@pytest.mark.parametrize("kind", ["signbitmap", "bitmap"])
def test_bitmap_search_writes_the_shortlist_best_first(tmp_path, rng, kind):
    """Scores descending (agreeing sign bits, dim - distance, for SignBitmap; overlaps for Bitmap),
    each document first for itself; -m is the length written."""
    x = rng.standard_normal((300, 64)).astype(np.float32)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "q.npy", x[:4])
    tarnel_cli("build", tmp_path / "x.npy", tmp_path / "idx", "--kind", kind, "--quiet")
    tarnel_cli("search", tmp_path / "idx", tmp_path / "q.npy", tmp_path / "long.npz", "-k", "5", "-m", "40")
    tarnel_cli("search", tmp_path / "idx", tmp_path / "q.npy", tmp_path / "short.npz", "-k", "5")
    with np.load(tmp_path / "long.npz") as r, np.load(tmp_path / "short.npz") as s:
        scores, ids = r["scores"], r["ids"]
        assert ids.shape == (4, 40) and s["ids"].shape == (4, 5)
        np.testing.assert_array_equal(s["ids"], ids[:, :5])
        np.testing.assert_array_equal(s["scores"], scores[:, :5])
    assert (np.diff(scores, axis=1) <= 0).all() and (ids[:, 0] == np.arange(4)).all()
    if kind == "signbitmap":
        assert (scores[:, 0] == 64).all()
        want = 64 - np.take_along_axis(hamming_reference(x, x[:4]), ids, axis=1)
        np.testing.assert_array_equal(scores, want)
    else:
        index = tarnel.Bitmap.load(str(tmp_path / "idx"))
        want = index.search(x[:4], 40)
        np.testing.assert_array_equal(ids, want[1])
        np.testing.assert_array_equal(scores, want[0])


@pytest.mark.parametrize("manifest", ['{"format": "something else"}', '{"format": "tarnel.Index", "n": 3}',
                                      '["a", "list"]', "not json"])
def test_info_refuses_a_foreign_manifest_in_one_line(tmp_path, manifest):
    (tmp_path / "manifest.json").write_text(manifest)
    with pytest.raises(ValueError) as e:
        cli.main(["info", str(tmp_path)])
    message = str(e.value)
    assert message.startswith(str(tmp_path / "manifest.json")) and "\n" not in message
