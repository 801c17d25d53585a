"""tarnel.Index directories: saves from threads and processes take turns and leave one complete save;
a load never sees the files it read of a manifest removed under it; saves remove only the files
saves recorded, never a user's, and a failed or killed save's files go; new files keep the
manifest's mode; hostile manifests, rotation files and directories are refused without blocking,
naming the file and the field."""
import errno
import fcntl
import io
import json
import os
import stat
import subprocess
import sys
import threading

import numpy as np
import pytest

import tarnel
from tarnel import _io, cli
from tarnel._stages import NormalCodes, SignShortlist, Stage

DIM = 64
MACHINERY = {"manifest.json", ".tarnel.lock"}


def _index(n, seed=0, **kw):
    index = tarnel.Index(DIM, **kw)
    index.add(np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32))
    return index


def _manifest(d):
    return json.loads((d / "manifest.json").read_text())


def _ours(d):
    """What the directory should hold of ours: the save's files, the previous save's, the manifest
    and the lock."""
    m = _manifest(d)
    previous = m.get("previous", {})
    return {*m["files"].values(), *previous.get("files", ()), *previous.get("dirs", ()), *MACHINERY}


def _contents(d):
    return {p.name: p.read_bytes() for p in d.iterdir()}


# --- saves and loads side by side -------------------------------------------------------------

SAVER = """
import sys, numpy as np, tarnel
d, n, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
index = tarnel.Index(64, shortlist="sign")
index.add(np.random.default_rng(n).standard_normal((n, 64)).astype(np.float32))
print("ready", flush=True)
sys.stdin.readline()  # all start together
for _ in range(rounds):
    index.save(d)
"""


@pytest.mark.parametrize("how", ["threads", "processes"])
def test_saves_into_one_directory_take_turns(tmp_path, how):
    d = tmp_path / "i"
    sizes, rounds = (100, 200, 300), 8
    if how == "threads":
        indexes = [_index(n, seed=n, shortlist="sign") for n in sizes]
        start, errors = threading.Barrier(len(sizes)), []

        def run(index):
            start.wait()
            try:
                for _ in range(rounds):
                    index.save(d)
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(index,)) for index in indexes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
    else:
        procs = [subprocess.Popen([sys.executable, "-c", SAVER, str(d), str(n), str(rounds)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for n in sizes]
        for p in procs:
            assert p.stdout.readline() == "ready\n"
        for p in procs:
            p.stdin.close()
        for p in procs:
            assert p.wait(timeout=300) == 0, p.stderr.read()
    index = tarnel.Index.load(d)
    assert len(index) in sizes and index.search(index.prepare_queries(np.ones(DIM)), 3)[1].shape == (1, 3)
    assert set(os.listdir(d)) == _ours(d)


RESAVER = """
import os, sys, numpy as np, tarnel
d, stop = sys.argv[1], sys.argv[2]
indexes = []
for n in (3000, 6000):
    index = tarnel.Index(64, shortlist="sign")
    index.add(np.random.default_rng(n).standard_normal((n, 64)).astype(np.float32))
    indexes.append(index)
indexes[0].save(d)
print("ready", flush=True)
i = 0
while not os.path.exists(stop):
    i += 1
    indexes[i % 2].save(d)
"""


def test_loads_while_another_process_saves_always_find_their_files(tmp_path):
    d, stop = tmp_path / "i", tmp_path / "stop"
    saver = subprocess.Popen([sys.executable, "-c", RESAVER, str(d), str(stop)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert saver.stdout.readline() == "ready\n"
        generations, failures = set(), []
        for _ in range(50_000):  # until the saver has replaced the manifest 30 times
            try:
                assert len(tarnel.Index.load(d)) in (3000, 6000)
            except OSError as e:
                failures.append(e)
            generations.add((d / "manifest.json").read_bytes())
            if len(generations) >= 30 or saver.poll() is not None:
                break
    finally:
        stop.touch()
        assert saver.wait(timeout=120) == 0, saver.stderr.read()
    assert failures == [] and len(generations) >= 30


@pytest.mark.parametrize("saves, loaded", [((1,), 100), ((2,), 200), ((2, 2), 200), ((2, 2, 2), 200)],
                         ids=["one save: its files are kept", "two saves: read again", "two saves twice",
                              "saves keep outrunning it: the last try holds the lock"])
def test_a_load_outlives_saves_made_while_it_reads(tmp_path, monkeypatch, saves, loaded):
    """Saves made between a load's reading of the manifest and of the files: one leaves the files
    it replaced, two remove them and the load reads the new manifest; after three such attempts
    the load holds the save lock, under which no save can remove its files."""
    d = tmp_path / "i"
    _index(100).save(d)
    other = _index(200, seed=1)
    plan, real = list(saves), Stage.load.__func__

    def load(cls, path, mmap=False):
        if cls is NormalCodes and plan:  # the first file each attempt reads
            for _ in range(plan.pop(0)):
                other.save(d)
        return real(cls, path, mmap)

    monkeypatch.setattr(Stage, "load", classmethod(load))
    assert len(tarnel.Index.load(d)) == loaded
    assert not plan


# --- what a save removes ----------------------------------------------------------------------


def test_saves_remove_only_the_files_saves_recorded(tmp_path):
    d = tmp_path / "i"
    d.mkdir()
    user = {name: f"{name}: the user's".encode() for name in
            ["codes-notes.txt", "first-draft.tnsb", "rotation-plan.npy", "manifest.json.bak", "manifest.json.1.tmp",
             "shard-00000-x.tnr", "prototype-y.tnr", "notes"]}
    for name, data in user.items():
        (d / name).write_bytes(data)
    (d / "codes-kept").mkdir()
    (d / "codes-kept" / "inside").write_bytes(b"the user's")
    index = _index(100, shortlist="sign", preprocess="rotate")
    for _ in range(3):
        index.save(d)
    assert {name: (d / name).read_bytes() for name in user} == user
    assert (d / "codes-kept" / "inside").read_bytes() == b"the user's"
    assert set(os.listdir(d)) == _ours(d) | set(user) | {"codes-kept"}


KILLED = """
import os, sys, numpy as np, tarnel
from tarnel import index as index_module
index = tarnel.Index(64, shortlist="sign", preprocess="rotate")
index.add(np.random.default_rng(5).standard_normal((100, 64)).astype(np.float32))
index_module._write_atomic = lambda *args, **kwargs: os._exit(9)  # killed as the manifest is written
index.save(sys.argv[1])
"""


def test_what_a_killed_save_left_goes_with_the_next_save(tmp_path):
    d = tmp_path / "i"
    _index(100).save(d)
    before = set(os.listdir(d))
    assert subprocess.run([sys.executable, "-c", KILLED, str(d)]).returncode == 9
    left = set(os.listdir(d)) - before
    assert {name.split("-")[0] for name in left} == {"codes", "first", "ids", "rotation", ".tarnel.pending"}
    assert len(tarnel.Index.load(d)) == 100
    _index(50).save(d)
    assert set(os.listdir(d)) == _ours(d) and not left & _ours(d)


NO_SPACE = (errno.ENOSPC, os.strerror(errno.ENOSPC))


@pytest.mark.parametrize("where", ["pending list", "first", "rotation", "manifest"])
def test_a_save_that_runs_out_of_space_removes_its_files(tmp_path, monkeypatch, where):
    """The disk fills while the save writes the list of its files, a stage file (after the codes'),
    the rotation or the manifest (after every stage file): the error names the file, and the
    directory is byte for byte the previous save."""
    d = tmp_path / "i"
    index = _index(100, shortlist="sign", preprocess="rotate")
    index.save(d)
    before = _contents(d)
    index.add(np.random.default_rng(1).standard_normal((50, DIM)).astype(np.float32))
    if where == "first":
        real = SignShortlist.save

        def fills(self, path):
            real(self, path)
            raise OSError(*NO_SPACE)  # as a native write raises it: no file name

        monkeypatch.setattr(SignShortlist, "save", fills)
    else:  # the Python-written files, in the order a save writes them
        real, calls = _io._write_all, []

        def fills(fd, data):
            calls.append(fd)
            if len(calls) == ["pending list", "rotation", "manifest"].index(where) + 1:
                real(fd, memoryview(data)[:len(data) // 2])
                raise OSError(*NO_SPACE)  # as os.write raises it: no file name
            real(fd, data)

        monkeypatch.setattr(_io, "_write_all", fills)
    with pytest.raises(OSError) as e:
        index.save(d)
    named = {"pending list": ".tarnel.pending", "first": "first-", "rotation": "rotation-", "manifest": "manifest.json"}
    assert e.value.errno == errno.ENOSPC and os.path.basename(e.value.filename).startswith(named[where])
    assert os.path.dirname(e.value.filename) == str(d)
    assert _contents(d) == before
    monkeypatch.undo()
    index.save(d)
    assert len(tarnel.Index.load(d)) == 150 and set(os.listdir(d)) == _ours(d)


def test_a_save_that_cannot_get_the_lock_in_time_changes_nothing(tmp_path):
    d = tmp_path / "i"
    _index(100).save(d)
    before = _contents(d)
    with open(d / ".tarnel.lock") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(TimeoutError) as e:
            _index(200).save(d, timeout=0.2)
    assert e.value.filename == str(d / ".tarnel.lock") and "held its lock" in str(e.value)
    assert _contents(d) == before
    _index(200).save(d, timeout=0.2)
    assert len(tarnel.Index.load(d)) == 200


@pytest.mark.parametrize("mode", [0o600, 0o640])
def test_new_files_take_the_mode_of_the_manifest_they_replace(tmp_path, mode):
    d = tmp_path / "i"
    index = _index(100, shortlist="sign", preprocess="rotate")
    index.save(d)
    os.chmod(d / "manifest.json", mode)
    index.save(d)
    names = [*_manifest(d)["files"].values(), "manifest.json"]
    assert {name: stat.S_IMODE(os.stat(d / name).st_mode) for name in names} == dict.fromkeys(names, mode)


def test_a_save_never_replaces_a_manifest_that_is_not_ours(tmp_path):
    (tmp_path / "manifest.json").write_text('{"name": "another tool\'s"}')
    with pytest.raises(ValueError, match="not a tarnel manifest; a save does not replace it"):
        _index(10).save(tmp_path)
    assert (tmp_path / "manifest.json").read_text() == '{"name": "another tool\'s"}'
    assert set(os.listdir(tmp_path)) == {"manifest.json", ".tarnel.lock"}


# --- hostile directories ----------------------------------------------------------------------


def _edit(change):
    def edit(d):
        m = _manifest(d)
        change(m)
        (d / "manifest.json").write_text(json.dumps(m))
    return edit


def _replace(key, make):
    """Replaces the file the manifest names under `key` (or the manifest) by make(path)."""
    def edit(d):
        path = d / (_manifest(d)["files"][key] if key != "manifest" else "manifest.json")
        path.unlink()
        make(path)
    return edit


def _npy(array):
    buf = io.BytesIO()
    np.save(buf, array)
    return buf.getvalue()


def _codes_of_other_rows(path):
    other = _index(7)
    other.save(path.parent / "other")
    os.rename(path.parent / "other" / _manifest(path.parent / "other")["files"]["codes"], path)


NESTED = b"[" * 100_000 + b"]" * 100_000

HOSTILE = {
    # the manifest as a file
    "manifest a FIFO": (_replace("manifest", os.mkfifo), OSError, "manifest.json: not a regular file"),
    "manifest a link to /dev/zero": (_replace("manifest", lambda p: p.symlink_to("/dev/zero")), OSError,
                                     "manifest.json: not a regular file"),
    "manifest a directory": (_replace("manifest", os.mkdir), IsADirectoryError, "manifest.json"),
    "manifest over 1 MiB": (lambda d: (d / "manifest.json").write_bytes((d / "manifest.json").read_bytes()
                                                                       + b" " * (1 << 20)), ValueError,
                            "manifest.json: larger than 1048576 bytes"),
    "nested arrays": (lambda d: (d / "manifest.json").write_bytes(NESTED), ValueError, "nested too deeply"),
    "nested field": (lambda d: (d / "manifest.json").write_bytes((d / "manifest.json").read_bytes()
                                                                .replace(b'"m": 400', b'"m": ' + NESTED)),
                     ValueError, "nested too deeply"),
    "NaN": (lambda d: (d / "manifest.json").write_bytes((d / "manifest.json").read_bytes()
                                                       .replace(b'"m": 400', b'"m": NaN')), ValueError, "NaN"),
    # fields
    "dim a string": (_edit(lambda m: m.update(dim="64")), ValueError, "field 'dim': expected an integer"),
    "m a float": (_edit(lambda m: m.update(m=2.5)), ValueError, "field 'm'"),
    "n negative": (_edit(lambda m: m.update(n=-1)), ValueError, "field 'n'"),
    "n huge": (_edit(lambda m: m.update(n=10**30)), ValueError, "field 'n'"),
    "seed a bool": (_edit(lambda m: m.update(seed=True)), ValueError, "field 'seed'"),
    "version a bool": (_edit(lambda m: m.update(version=True)), ValueError, "unsupported index version True"),
    "no dim": (_edit(lambda m: m.pop("dim")), ValueError, "field 'dim': expected a value, it is missing"),
    "files a list": (_edit(lambda m: m.update(files=list(m["files"].values()))), ValueError, "field 'files'"),
    "codes outside": (_edit(lambda m: m["files"].update(codes="../codes.tnnq")), ValueError, "field 'files.codes'"),
    "codes absolute": (_edit(lambda m: m["files"].update(codes="/etc/passwd")), ValueError, "field 'files.codes'"),
    "codes the manifest": (_edit(lambda m: m["files"].update(codes="manifest.json")), ValueError,
                           "field 'files.codes'"),
    "one file twice": (_edit(lambda m: m["files"].update(first=m["files"]["codes"])), ValueError, "field 'files'"),
    "a stage it has not": (_edit(lambda m: m["files"].update(topbits="topbits-1.tnbm")), ValueError,
                           "field 'files.topbits'"),
    "unknown shortlist": (_edit(lambda m: m.update(shortlist="bitmap")), ValueError, "field 'shortlist'"),
    "rotate without a rotation": (_edit(lambda m: m["files"].pop("rotation")), ValueError,
                                  "field 'files.rotation': expected the rotation's file"),
    "a rotation without rotate": (_edit(lambda m: m.update(preprocess=None)), ValueError, "field 'files.rotation'"),
    "a report without auto": (_edit(lambda m: m.update(fit_report={})), ValueError, "field 'fit_report'"),
    "unfitted with vectors": (_edit(lambda m: m.update(fitted=False)), ValueError, "field 'fitted'"),
    "previous outside": (_edit(lambda m: m.update(previous={"files": ["../x"]})), ValueError,
                         "field 'previous.files[0]'"),
    "previous names this save": (_edit(lambda m: m.update(previous={"files": [m["files"]["codes"]]})), ValueError,
                                 "field 'previous'"),
    # the files it names
    "rotation a FIFO": (_replace("rotation", os.mkfifo), OSError, "rotation-"),
    "rotation a link to /dev/zero": (_replace("rotation", lambda p: p.symlink_to("/dev/zero")), OSError, "rotation-"),
    "rotation a directory": (_replace("rotation", os.mkdir), IsADirectoryError, "rotation-"),
    "rotation cut short": (_replace("rotation", lambda p: p.write_bytes(_npy(np.zeros((DIM + 1, DIM), np.float32))[:-4])),
                           ValueError, "rotation-"),
    "rotation empty": (_replace("rotation", lambda p: p.write_bytes(b"")), ValueError, "not a .npy file"),
    "rotation of another shape": (_replace("rotation", lambda p: p.write_bytes(_npy(np.zeros((3, 3), np.float32)))),
                                  ValueError, "not a rotation file"),
    "rotation of NaN": (_replace("rotation", lambda p: p.write_bytes(_npy(np.full((DIM + 1, DIM), np.nan,
                                                                                    np.float32)))),
                        ValueError, "holds NaN"),
    "codes a FIFO": (_replace("codes", os.mkfifo), OSError, "codes-"),
    "codes missing": (_replace("codes", lambda p: None), FileNotFoundError, "codes-"),
    "codes of other rows": (_replace("codes", _codes_of_other_rows), ValueError, "the manifest records 100"),
}



@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    d = tmp_path_factory.mktemp("saved") / "i"
    _index(100, shortlist="sign", preprocess="rotate").save(d)
    return _contents(d)


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_directories_are_refused_naming_the_file(tmp_path, saved, no_hang, capsys, case):
    damage, exc, message = HOSTILE[case]
    d = tmp_path / "i"
    d.mkdir()
    for name, data in saved.items():
        (d / name).write_bytes(data)
    damage(d)
    with pytest.raises(exc) as e:
        tarnel.Index.load(d)
    text = str(e.value)
    assert str(d) in text and message in text, text
    if isinstance(e.value, OSError):
        assert os.path.dirname(e.value.filename) == str(d)
    status = cli.main(["info", str(d)])  # reads the manifest, not the rotation
    err = capsys.readouterr().err
    assert status == 0 or (status == 1 and err.startswith(f"tarnel: error: {d}") and err.count("\n") == 1), err


@pytest.mark.parametrize("drop", [("previous",), ("previous", "preprocess", "seed", "fitted", "fit_report")],
                         ids=["before previous", "before preprocessing"])
def test_manifests_of_earlier_saves_still_load(tmp_path, drop):
    index = _index(100, shortlist="sign")
    index.save(tmp_path)
    m = _manifest(tmp_path)
    for key in drop:
        m.pop(key)
    (tmp_path / "manifest.json").write_text(json.dumps(m, indent=2))
    loaded = tarnel.Index.load(tmp_path)
    assert repr(loaded) == repr(index) and loaded.is_fitted
    q = np.random.default_rng(3).standard_normal((3, DIM)).astype(np.float32)
    for a, b in zip(loaded.search(q, 5), index.search(q, 5)):
        np.testing.assert_array_equal(a, b)
    index.save(tmp_path)  # and a save over them
    assert set(os.listdir(tmp_path)) == _ours(tmp_path)
