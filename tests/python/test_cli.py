"""The command line runs end to end on a small corpus; bitmap searches write their shortlists best
first; index directories keep the ids they are built with, search within an allow-list, remove by
id and report live and removed counts; info refuses what is not an index directory in one line; a
mistake in the command or its inputs (FIFOs among them, refused without blocking) is one line and
a nonzero status."""
import json
import os
import shutil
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
    assert float(rows["tarnel.Index lists + int8 (0.95)"][-3]) > 0.9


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
    assert info["format version"] == ("2" if kind == "normal" else "1")  # codes are written as version 2
    tarnel_cli("search", out, tmp_path / "q.npy", tmp_path / "r.npz", "-k", "5")
    with np.load(tmp_path / "r.npz") as r:
        assert r["ids"].shape == r["scores"].shape == (4, 5)
        assert (r["ids"][:, 0] == np.arange(4)).all()  # each document finds itself first
    if kind == "index":
        direct = tarnel.Index.load(out).search(x[:4], 5)
        with np.load(tmp_path / "r.npz") as r:
            np.testing.assert_array_equal(r["ids"], direct[1])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A folder of inputs, good and bad, and an index directory built from x.npy."""
    d = tmp_path_factory.mktemp("cli")
    x = np.random.default_rng(7).standard_normal((300, 64)).astype(np.float32)
    np.save(d / "x.npy", x)
    np.save(d / "q.npy", x[:4])
    np.save(d / "q32.npy", x[:4, :32])
    np.save(d / "ints.npy", np.zeros((3, 64), np.int32))
    (d / "text.npy").write_bytes(b"not an array")
    (d / "truncated.npy").write_bytes((d / "x.npy").read_bytes()[:5000])
    (d / "foreign").mkdir()
    (d / "foreign" / "manifest.json").write_text('{"name": "someone else\'s"}')
    np.save(d / "empty.npy", np.zeros((0, 64), np.float32))
    os.mkfifo(d / "fifo.npy")  # no writer: reading it would block
    (d / "fifo-dir").mkdir()
    os.mkfifo(d / "fifo-dir" / "manifest.json")
    index = tarnel.Index(64)
    index.add(x)
    index.save(d / "idx")
    rank = tarnel.Rank(64)
    rank.add(x)
    rank.write(str(d / "x.tnr"))
    np.save(d / "ids.npy", np.arange(300) * 3)
    np.save(d / "short-ids.npy", np.arange(3))
    np.save(d / "dup-ids.npy", np.arange(300) % 299)
    return d


BAD = [
    # the command's words: argparse's status 2
    ([], 2, "the following arguments are required: command"),
    (["build", "x.npy", "out", "--bits", "0"], 2, "argument --bits: must be positive, got 0"),
    (["build", "x.npy", "out", "--kind", "bitmap", "--n-top", "-8"], 2, "argument --n-top: must be positive"),
    (["build", "x.npy", "out", "--m", "zero"], 2, "argument --m: expected a positive whole number, got 'zero'"),
    (["search", "idx", "q.npy", "r.npz", "-k", "0"], 2, "argument -k: must be positive"),
    (["search", "idx", "q.npy", "r.npz", "-m", "0"], 2, "argument -m: must be positive"),
    (["bench", "--n", "0"], 2, "argument --n: must be positive"),
    (["bench", "--nq", "1,0"], 2, "argument --nq: must be positive"),
    # the inputs: status 1, with the path when the system refused it
    (["build", "missing.npy", "out"], 1, "missing.npy: No such file or directory"),
    (["bench", "--html", "nowhere/b.html"], 1, "nowhere/b.html: No such file or directory"),  # before the run
    (["build", "foreign", "out"], 1, "foreign: Is a directory"),
    (["build", "text.npy", "out"], 1, "text.npy: not a .npy file"),
    (["build", "truncated.npy", "out"], 1, "truncated.npy: truncated .npy file"),
    (["build", "ints.npy", "out"], 1, "expected a floating-point array"),
    (["build", "x.npy", "out.tnrq", "--kind", "rankquant", "--bits", "3"], 1, "bits must be 1, 2, or 4"),
    (["build", "x.npy", "nowhere/out.tnr", "--kind", "rank", "--quiet"], 1,
     "nowhere/out.tnr: No such file or directory"),  # a native write names no path: the command adds it
    (["search", "missing", "q.npy", "r.npz"], 1, "missing: No such file or directory"),
    (["search", "x.npy", "q.npy", "r.npz"], 1, "x.npy: not a tarnel index file"),
    (["search", "foreign", "q.npy", "r.npz"], 1, "manifest.json: not a tarnel index manifest"),
    (["search", "idx", "q32.npy", "r.npz"], 1, "does not match index dimension 64"),
    (["search", "idx", "q.npy", "nowhere/r.npz"], 1, "nowhere/r.npz: No such file or directory"),
    (["info", "foreign"], 1, "manifest.json: not a tarnel index manifest"),
    (["info", "missing"], 1, "missing: No such file or directory"),
    # ids: only index directories keep them; id files hold one integer per vector
    (["build", "x.npy", "out.tnr", "--kind", "rank", "--ids", "ids.npy"], 2,
     "argument --ids: only --kind index keeps ids, not --kind rank"),
    (["build", "x.npy", "out", "--ids", "short-ids.npy"], 1, "short-ids.npy: 3 ids for the 300 vectors of x.npy"),
    (["build", "x.npy", "out", "--ids", "dup-ids.npy"], 1, "id 0 is given twice"),
    (["build", "x.npy", "out", "--ids", "x.npy"], 1, "x.npy: expected a 1-D array of integer ids, got float32"),
    (["search", "idx", "q.npy", "r.npz", "--filter", "q.npy"], 1, "q.npy: expected a 1-D array of integer ids"),
    (["search", "x.tnr", "q.npy", "r.npz", "--filter", "ids.npy"], 1,
     "x.tnr: --filter takes an index directory: an index file holds no ids"),
    (["remove", "idx"], 2, "the following arguments are required: ids"),
    (["remove", "missing", "ids.npy"], 1, "missing: No such file or directory"),
    (["remove", "x.tnr", "ids.npy"], 1, "x.tnr: not an index directory"),
    (["remove", "idx", "missing.npy"], 1, "missing.npy: No such file or directory"),
    # what is not a regular file, refused without blocking
    (["build", "fifo.npy", "out"], 1, "fifo.npy: not a regular file"),
    (["search", "idx", "fifo.npy", "r.npz"], 1, "fifo.npy: not a regular file"),
    (["info", "fifo.npy"], 1, "fifo.npy: not a regular file"),
    (["info", "fifo-dir"], 1, "fifo-dir/manifest.json: not a regular file"),
    (["search", "fifo-dir", "q.npy", "r.npz"], 1, "fifo-dir/manifest.json: not a regular file"),
    (["search", "idx", "q.npy", "r.npz", "--filter", "fifo.npy"], 1, "fifo.npy: not a regular file"),
    # a rotation has nothing to be fitted on
    (["build", "empty.npy", "empty-rotated", "--preprocess", "rotate"], 1,
     "fitting the preprocessing needs a non-empty 2-D sample of vectors, got shape (0, 64)"),
]


@pytest.mark.parametrize("args, status, message", BAD, ids=[" ".join(a) or "(nothing)" for a, _, _ in BAD])
def test_user_errors_are_one_line(files, args, status, message):
    res = subprocess.run([sys.executable, "-m", "tarnel", *args], cwd=files, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == status, res.stderr
    assert "Traceback" not in res.stderr
    lines = res.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tarnel: error: ") and message in lines[0], res.stderr


def _info(path):
    return dict(line.split(": ", 1) for line in tarnel_cli("info", path).splitlines())


def test_ids_filter_and_remove(tmp_path, rng):
    """Results are the ids built with, only allowed ones and never removed ones, as the saved index
    answers; a removal is saved back and counted (below the compaction threshold: still held)."""
    x = rng.standard_normal((300, 64)).astype(np.float32)
    ids = rng.permutation(300) * -7 - 2  # shuffled, negative
    allowed = ids[::4]
    gone = np.concatenate([allowed[:10], ids[200:230], [5, 5]])  # 40 held, an unknown id twice
    for name, array in [("x", x), ("q", x[:6]), ("ids", ids), ("allowed", allowed), ("gone", gone)]:
        np.save(tmp_path / f"{name}.npy", array)
    out = tmp_path / "idx"
    tarnel_cli("build", tmp_path / "x.npy", out, "--ids", tmp_path / "ids.npy", "--quiet")
    assert (_info(out)["n"], _info(out)["removed"]) == ("300", "0")

    def search(*extra):
        tarnel_cli("search", out, tmp_path / "q.npy", tmp_path / "r.npz", "-k", "8", *extra)
        with np.load(tmp_path / "r.npz") as r:
            return r["scores"], r["ids"]

    np.testing.assert_array_equal(search()[1][:, 0], ids[:6])
    got = search("--filter", tmp_path / "allowed.npy")
    assert np.isin(got[1], allowed).all()
    for a, b in zip(got, tarnel.Index.load(out).search(x[:6], 8, filter=allowed)):
        np.testing.assert_array_equal(a, b)

    assert tarnel_cli("remove", out, tmp_path / "gone.npy").startswith("40 of 42 ids removed")
    assert (_info(out)["n"], _info(out)["removed"]) == ("260", "40")
    index = tarnel.Index.load(out)
    assert len(index) == 260 and not index.contains(gone).any()
    got = search("--filter", tmp_path / "allowed.npy")
    assert np.isin(got[1], allowed).all() and not np.isin(got[1], gone).any()
    for a, b in zip(got, index.search(x[:6], 8, filter=allowed)):
        np.testing.assert_array_equal(a, b)
    assert tarnel_cli("remove", out, tmp_path / "gone.npy").startswith("0 of 42 ids removed")


def test_info_of_a_directory_saved_before_ids_counts_every_row_live(files, tmp_path):
    """A manifest without an ids file or "n_live": every row it records is live."""
    old = tmp_path / "old"
    shutil.copytree(files / "idx", old)
    manifest = json.loads((old / "manifest.json").read_text())
    (old / manifest["files"].pop("ids")).unlink()
    del manifest["n_live"]
    (old / "manifest.json").write_text(json.dumps(manifest))
    info = _info(old)
    assert (info["n"], info["removed"], info["bytes per vector"]) == ("300", "0", "40")
    assert len(tarnel.Index.load(old)) == 300


@pytest.mark.parametrize("exc, status", [(KeyboardInterrupt, 130), (RuntimeError, None)])
def test_interrupts_exit_130_and_bugs_keep_their_traceback(monkeypatch, capsys, exc, status):
    from tarnel import _demo_synthetic, cli

    def run(**kwargs):
        raise exc("inside the command")

    monkeypatch.setattr(_demo_synthetic, "run", run)
    if status is None:  # not a user error: it propagates, so the interpreter prints its traceback
        with pytest.raises(exc):
            cli.main(["demo", "--synthetic"])
    else:
        assert cli.main(["demo", "--synthetic"]) == status
        assert capsys.readouterr().err == "tarnel: interrupted\n"


def test_search_writes_the_path_it_reports(files, tmp_path):
    out = tarnel_cli("search", files / "idx", files / "q.npy", tmp_path / "results.out", "-k", "3")
    assert out.rstrip().endswith(f"-> {tmp_path / 'results.out'}")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["results.out"]
    np.testing.assert_array_equal(np.load(tmp_path / "results.out")[:, 0], np.arange(4))


@pytest.mark.parametrize("quiet", [False, True])
def test_build_counts_each_vector_once_per_phase(files, tmp_path, bars, capsys, quiet):
    from tarnel import cli

    assert cli.main(["build", str(files / "x.npy"), str(tmp_path / "idx")] + ["--quiet"] * quiet) == 0
    assert bars == [["check", 300, 300, not quiet], ["add", 300, 300, not quiet]]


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
def test_info_refuses_a_foreign_manifest_in_one_line(tmp_path, capsys, manifest):
    (tmp_path / "manifest.json").write_text(manifest)
    assert cli.main(["info", str(tmp_path)]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"tarnel: error: {tmp_path / 'manifest.json'}") and err.count("\n") == 1, err


def test_partitioned_refined_build_info_and_probe_options(tmp_path, rng):
    """--partitions and --refine build the recipe, info shows its lists, and --nprobe / --recall
    reach the search."""
    x = rng.standard_normal((2000, 64)).astype(np.float32)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "q.npy", x[:5])
    out = tmp_path / "idx"
    tarnel_cli("build", tmp_path / "x.npy", out, "--partitions", "16", "--refine", "int8", "--quiet")
    info = _info(out)
    assert (info["lists"], info["refine"], info["bytes per vector"]) == ("16", "int8", str(40 + 68))
    index = tarnel.Index.load(out)
    for extra, kw in [(["--nprobe", "2"], {"nprobe": 2}), (["--recall", "0.5"], {"recall": 0.5})]:
        tarnel_cli("search", out, tmp_path / "q.npy", tmp_path / "r.npz", "-k", "4", *extra)
        with np.load(tmp_path / "r.npz") as r:
            for a, b in zip((r["scores"], r["ids"]), index.search(x[:5], 4, **kw)):
                np.testing.assert_array_equal(a, b)
    bad = subprocess.run([sys.executable, "-m", "tarnel", "build", tmp_path / "x.npy", tmp_path / "r.tnnq",
                          "--kind", "normal", "--partitions", "4"], capture_output=True, text=True)
    assert bad.returncode != 0 and "only --kind index takes them" in bad.stderr
