"""Index directories: a JSON manifest naming the files of one save, the saves into a directory
serialised by a lock, and the files of earlier saves removed by name.

A save (``DirectorySave``) holds ``.tarnel.lock`` (``flock``) for its whole length, so saves
from any thread or process into one directory take turns; one that cannot get it within its
timeout fails with ``TimeoutError`` having changed nothing. It writes its files under fresh
names, then replaces the manifest atomically; the new manifest records, as ``previous``, what
the manifest it replaced named, and those files stay until the next save, so a load that read
the replaced manifest still finds them. Only then are the files of the save before that removed:
by the names a manifest recorded, never by a pattern, and directories only where a manifest
recorded them as directories (the shards of a sharded ``tarnel.Index``). A save that fails
removes the files it wrote. ``.tarnel.pending`` lists the names a save is writing or removing
while it runs, so what a save cut off by a crash left is removed by the next one. New files and
the manifest take the permission bits of the manifest they replace.

Reading (``read_manifest``) takes at most 1 MiB from a regular file, without blocking, and
checks every field, so a hostile or damaged directory fails with a ``ValueError`` naming the
manifest and the field. A load that finds a file the manifest names missing reads the manifest
again and tries once more if it changed (``load_retrying``): two saves finished during the load.
"""
from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import math
import os
import shutil
import stat
import time
from dataclasses import dataclass
from typing import Callable, Iterable, Optional

import _tarnel

from ._io import PathError, naming, read_capped, write_atomic
from .preprocess import MAX_SEED

MANIFEST = "manifest.json"
LOCK = ".tarnel.lock"  # held by a save for its whole length
PENDING = ".tarnel.pending"  # the names a save in progress writes or removes
TMP = ".tarnel.tmp"  # the manifest (or the pending list) before it is renamed into place
RESERVED = frozenset({MANIFEST, LOCK, PENDING, TMP})

INDEX_FORMAT = "tarnel.Index"
SHARDED_FORMAT = "tarnel.ShardedIndex"
VERSION = 1
MAX_MANIFEST_BYTES = 1 << 20
LOCK_TIMEOUT = 600.0  # seconds a save waits for another save into its directory
_MISSING = object()


def manifest_bytes(manifest: dict) -> bytes:
    return json.dumps(manifest, indent=2).encode() + b"\n"


# --- names --------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Names:
    """Entries of a directory written by this library: plain files, and directories (removed
    with their contents)."""

    files: frozenset = frozenset()
    dirs: frozenset = frozenset()

    def __or__(self, other: "Names") -> "Names":
        return Names(self.files | other.files, self.dirs | other.dirs)

    def __sub__(self, other: "Names") -> "Names":
        taken = other.files | other.dirs
        return Names(self.files - taken, self.dirs - taken)

    def __bool__(self) -> bool:
        return bool(self.files or self.dirs)

    def to_json(self) -> dict:
        return {"files": sorted(self.files), "dirs": sorted(self.dirs)}


def plain_name(name) -> bool:
    """Whether `name` can only be an entry of the directory itself: a non-empty file name without
    a separator, not ``.`` or ``..``, not one of the names reserved for the directory's
    machinery, encodable for the file system."""
    if not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\0" in name or name in RESERVED:
        return False
    try:
        return len(os.fsencode(name)) <= 255
    except UnicodeError:
        return False


def remove(directory: str, names: Names) -> bool:
    """Removes `names` from `directory` (a missing one is already removed); True when all are
    gone. An entry recorded as a file is never removed recursively, and a symbolic link is
    removed, never followed."""
    done = True
    for name in names.files | names.dirs:
        path = os.path.join(directory, name)
        try:
            if name in names.dirs and stat.S_ISDIR(os.lstat(path).st_mode):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        except FileNotFoundError:
            pass
        except OSError:
            done = False
    return done


# --- checked fields -----------------------------------------------------------------------------


def _describe(value) -> str:
    if isinstance(value, (dict, list)):
        return f"{'an object' if isinstance(value, dict) else 'a list'} of {len(value)} entries"
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


class Fields:
    """Checked reads of one JSON object of a manifest: a missing or wrong field raises
    ``ValueError`` naming the file and the field (``where`` is the object's place, e.g.
    ``shards[3].``)."""

    def __init__(self, path: str, obj, where: str = ""):
        self.path, self.where = path, where
        if not isinstance(obj, dict):
            raise ValueError(f"{path}: field {where.rstrip('.') or 'manifest'!r}: expected an object, "
                             f"got {_describe(obj)}")
        self.obj = obj

    def fail(self, name: str, expected: str, value=_MISSING) -> ValueError:
        got = "it is missing" if value is _MISSING else f"got {_describe(value)}"
        return ValueError(f"{self.path}: field {self.where + name!r}: expected {expected}, {got}")

    def get(self, name: str, default=_MISSING):
        if name in self.obj:
            return self.obj[name]
        if default is _MISSING:
            raise self.fail(name, "a value")
        return default

    def int(self, name: str, lo: int, hi: int, default=_MISSING) -> int:
        value = self.get(name, default)
        if type(value) is not int or not lo <= value <= hi:
            raise self.fail(name, f"an integer in [{lo}, {hi}]", value)
        return value

    def bool(self, name: str, default=_MISSING) -> bool:
        value = self.get(name, default)
        if type(value) is not bool:
            raise self.fail(name, "true or false", value)
        return value

    def choice(self, name: str, options: tuple, default=_MISSING):
        value = self.get(name, default)
        if not any(value is o or (type(value) is type(o) and value == o) for o in options):
            raise self.fail(name, f"one of {', '.join(json.dumps(o) for o in options)}", value)
        return value

    def number(self, name: str, lo: float, hi: float) -> float:
        value = self.get(name)
        if type(value) not in (int, float) or not math.isfinite(value) or not lo <= value <= hi:
            raise self.fail(name, f"a number in [{lo}, {hi}]", value)
        return value

    def name(self, name: str) -> str:
        value = self.get(name)
        if not plain_name(value):
            raise self.fail(name, "a plain file name in the directory", value)
        return value

    def object(self, name: str, default=_MISSING) -> Optional["Fields"]:
        value = self.get(name, default)
        if value is None and default is None:
            return None
        if not isinstance(value, dict):
            raise self.fail(name, "an object", value)
        return Fields(self.path, value, f"{self.where}{name}.")

    def list(self, name: str, default=_MISSING) -> list:
        value = self.get(name, default)
        if not isinstance(value, list):
            raise self.fail(name, "a list", value)
        return value

    def names(self, name: str) -> list:
        names = self.list(name, [])
        for i, n in enumerate(names):
            if not plain_name(n):
                raise self.fail(f"{name}[{i}]", "a plain file name in the directory", n)
        return names


def _previous(f: Fields, current: Names) -> Names:
    """The ``previous`` field: what the manifest this one replaced named (kept until the next
    save, then removed)."""
    p = f.object("previous", None)
    if p is None:
        return Names()
    previous = Names(frozenset(p.names("files")), frozenset(p.names("dirs")))
    if (previous.files | previous.dirs) & (current.files | current.dirs):
        raise f.fail("previous", "names of an earlier save, none of this one's", f.obj["previous"])
    return previous


def _check_index(path: str, f: Fields) -> tuple[dict, Names]:
    """The fields of a ``tarnel.Index`` manifest, checked and with the defaults of older
    manifests filled in, and the files it names."""
    from ._stages import FIRST_STAGES, Ids, NormalCodes, Preprocess, RefineRows, recipe

    out = {
        "dim": f.int("dim", 2, _tarnel.MAX_DIM),
        "bits": f.int("bits", min(NormalCodes.BITS), max(NormalCodes.BITS)),
        "shortlist": f.choice("shortlist", (None, *FIRST_STAGES)),
        "m": f.int("m", 1, _tarnel.MAX_VECTORS),
        "n": f.int("n", 0, _tarnel.MAX_VECTORS),
        "preprocess": f.choice("preprocess", Preprocess.MODES, None),
        "seed": f.int("seed", 0, MAX_SEED, 0),
        "fitted": f.bool("fitted", True),
    }
    report = f.object("fit_report", None)
    if report is not None:
        if out["preprocess"] != "auto":
            raise f.fail("fit_report", "null: only preprocess \"auto\" measures", f.obj["fit_report"])
        recall = report.object("recall@10")
        out["fit_report"] = {"recall@10": {key: recall.number(key, 0.0, 1.0) for key in ("none", "rotate")},
                             "chosen": report.choice("chosen", ("none", "rotate")),
                             "n_base": report.int("n_base", 0, _tarnel.MAX_VECTORS),
                             "n_queries": report.int("n_queries", 0, _tarnel.MAX_VECTORS)}
    else:
        out["fit_report"] = None
    if "n_live" in f.obj:  # saves with an id map: the rows not removed
        out["n_live"] = f.int("n_live", 0, out["n"])
    # partitions and refinement (absent from older saves)
    partitions = f.get("partitions", None)
    if not (partitions is None or partitions == "auto" or type(partitions) is int and 1 <= partitions <= 1 << 20):
        raise f.fail("partitions", "null, \"auto\" or an integer in [1, 1048576]", partitions)
    out["partitions"] = partitions
    out["partitioned"] = f.bool("partitioned", False)
    if out["partitioned"] and partitions is None:
        raise f.fail("partitioned", "false: the index asked for no partitions", True)
    nprobe = f.get("nprobe", None)
    if not (nprobe is None or type(nprobe) is int and 1 <= nprobe <= 1 << 20):
        raise f.fail("nprobe", "null or an integer in [1, 1048576]", nprobe)
    out["nprobe"] = nprobe
    calibration = f.list("calibration", [])
    if len(calibration) > 4096 or not all(
            isinstance(c, list) and len(c) == 2 and type(c[0]) is int and 1 <= c[0] <= 1 << 20
            and type(c[1]) in (int, float) and math.isfinite(c[1]) and 0 <= c[1] <= 1 for c in calibration):
        raise f.fail("calibration", "a list of [nprobe, recall] pairs", calibration)
    out["calibration"] = [[int(p), float(r)] for p, r in calibration]
    out["refine"] = f.choice("refine", (None, *RefineRows.KINDS), None)
    out["refine_m"] = f.int("refine_m", 1, _tarnel.MAX_VECTORS, 40)
    fitted, mode = out["fitted"], out["preprocess"]
    if not fitted and (mode is None or out["n"] > 0 or report is not None):
        raise f.fail("fitted", "true: an index without preprocessing, or holding vectors, is fitted", False)

    files = f.object("files")
    names = {key: files.name(key) for key in files.obj}
    if len(set(names.values())) != len(names):
        raise f.fail("files", "a different file for each key", f.obj["files"])
    if out["partitioned"] and out["shortlist"] is not None:
        raise f.fail("partitioned", "false: a shortlist does not combine with partitions", True)
    wanted = {cls.key for cls, _ in recipe(out["dim"], out["bits"], out["shortlist"], out["partitioned"],
                                           out["refine"])}
    missing, extra = sorted(wanted - set(names)), sorted(set(names) - wanted - {Preprocess.key, Ids.key})
    if missing:
        raise files.fail(missing[0], f"the name of the {missing[0]} stage's file")
    if extra:
        raise files.fail(extra[0], "no file: the recipe has no such stage", names[extra[0]])
    if fitted and mode == "rotate":
        rotation = True
    elif fitted and mode == "auto":
        rotation = None if report is None else out["fit_report"]["chosen"] == "rotate"
    else:
        rotation = False
    if rotation is True and Preprocess.key not in names:
        raise files.fail(Preprocess.key, "the rotation's file: the preprocessing is a fitted rotation")
    if rotation is False and Preprocess.key in names:
        raise files.fail(Preprocess.key, "no file: the preprocessing has no fitted rotation", names[Preprocess.key])
    out["files"] = names
    return out, Names(frozenset(names.values()))


def _check_sharded(path: str, f: Fields) -> tuple[dict, Names]:
    """The fields of a ``tarnel.ShardedIndex`` manifest, checked, and the files (directories, for
    shards of ``tarnel.Index``) it names."""
    from ._kinds import kinds

    all_kinds = kinds()
    kind = f.choice("kind", tuple(all_kinds))
    p = f.object("params")
    wanted = all_kinds[kind].params
    for key in p.obj:
        if key not in wanted:
            raise p.fail(key, f"no such parameter: a {kind} takes {', '.join(wanted)}", p.obj[key])
    params = {}
    for key in wanted:
        value = p.get(key)
        if not (value is None or type(value) is int and 0 <= value <= MAX_SEED or isinstance(value, str) and len(value) <= 64):
            raise p.fail(key, "an integer, a short string or null", value)
        params[key] = value
    n = f.int("n", 0, 2**63 - 1)
    prototype = f.name("prototype")
    shards, total = [], 0
    for i, entry in enumerate(f.list("shards")):
        s = Fields(path, entry, f"shards[{i}].")
        shard = {"file": s.name("file"), "offset": s.int("offset", 0, 2**63 - 1),
                 "count": s.int("count", 0, _tarnel.MAX_VECTORS)}
        if shard["offset"] != total:
            raise s.fail("offset", f"{total}, the rows of the shards before it", shard["offset"])
        total += shard["count"]
        shards.append(shard)
    if total != n:
        raise f.fail("n", f"{total}, the rows of the shards", n)
    names = [prototype] + [s["file"] for s in shards]
    if len(set(names)) != len(names):
        raise f.fail("shards", "a file of its own for each shard and the prototype", f.obj["shards"])
    owned = frozenset(names)
    return ({"kind": kind, "params": params, "n": n, "prototype": prototype, "shards": shards},
            Names(dirs=owned) if kind == "Index" else Names(files=owned))


FORMATS = {INDEX_FORMAT: ("index", _check_index), SHARDED_FORMAT: ("sharded index", _check_sharded)}


# --- reading ------------------------------------------------------------------------------------


@dataclass
class Manifest:
    """A manifest read and checked: ``fields`` (with ``format`` and ``version``), the names it
    owns, what it records of the save before it, its bytes and the file's permission bits."""

    path: str
    data: bytes
    fields: dict
    owned: Names
    previous: Names
    mode: int


def _refuse_constant(name: str):
    raise ValueError(f"{name} is not JSON")


def parse(path: str, data: bytes, what: str):
    """The JSON object in `data`, or ``ValueError`` naming `path`."""
    try:
        return json.loads(data, parse_constant=_refuse_constant)
    except (ValueError, RecursionError) as e:  # (RecursionError: nesting deeper than the parser goes)
        reason = "nested too deeply" if isinstance(e, RecursionError) else str(e)
        raise ValueError(f"{path}: not a tarnel {what} manifest ({reason})") from None


def read_manifest(directory: str, fmt: Optional[str] = None) -> Manifest:
    """The manifest in `directory`, checked to be of format `fmt` (any tarnel format when None)
    and version 1, every field checked."""
    path = os.path.join(directory, MANIFEST)
    what = FORMATS[fmt][0] if fmt else "index"
    data, st = read_capped(path, MAX_MANIFEST_BYTES, f"tarnel {what} manifest")
    obj = parse(path, data, what)
    found = obj.get("format") if isinstance(obj, dict) else None
    if not isinstance(found, str) or found not in FORMATS or (fmt is not None and found != fmt):
        raise ValueError(f"{path}: not a tarnel {what} manifest")
    what, check = FORMATS[found]
    version = obj.get("version")
    if type(version) is not int or version != VERSION:
        raise ValueError(f"{path}: unsupported {what} version {_describe(version)} (this tarnel reads version {VERSION})")
    f = Fields(path, obj)
    fields, owned = check(path, f)
    previous = _previous(f, owned)
    return Manifest(path, data, {"format": found, "version": version, **fields}, owned, previous,
                    stat.S_IMODE(st.st_mode) & 0o777)


def load_retrying(directory: str, fmt: str, load: Callable[[Manifest], object],
                  missing: Callable[[BaseException], bool] = lambda e: isinstance(e, FileNotFoundError)):
    """``load(manifest)`` of the manifest in `directory`. When it fails for a file that is missing
    (`missing(error)`) and the manifest has changed meanwhile (two saves finished during the load),
    it tries again with the new manifest, twice at most; should saves still outrun it, the last try
    holds the directory's save lock, so no save can remove a file under it."""
    manifest = read_manifest(directory, fmt)
    for _ in range(3):
        try:
            return load(manifest)
        except Exception as e:
            if not missing(e):
                raise
            try:
                again = read_manifest(directory, fmt)
            except (OSError, ValueError):
                again = None
            if again is None or again.data == manifest.data:
                raise
            manifest = again
    with locked(directory):
        return load(read_manifest(directory, fmt))


# --- saving -------------------------------------------------------------------------------------


@contextlib.contextmanager
def locked(directory: str, timeout: Optional[float] = None):
    """Holds the lock of `directory` (``flock`` on its ``.tarnel.lock``, excluding every other
    holder in any thread or process); ``TimeoutError`` naming the lock file after `timeout`
    seconds (default ``LOCK_TIMEOUT``)."""
    timeout = LOCK_TIMEOUT if timeout is None else float(timeout)
    path = os.path.join(directory, LOCK)
    flags = os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    with naming(path):
        try:
            fd = os.open(path, os.O_RDWR | flags, 0o666)
        except PermissionError:  # another user's lock: reading is enough to lock it
            fd = os.open(path, os.O_RDONLY | flags)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise PathError(None, "not a regular file", path)
        deadline = time.monotonic() + timeout
        pause = 0.001
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(errno.ETIMEDOUT, f"another save into {directory} held its lock for "
                                                        f"{timeout:g} s", path) from None
                time.sleep(min(pause, left))
                pause = min(2 * pause, 0.05)
        yield
    finally:
        os.close(fd)  # releases the lock


def _pending(directory: str) -> Names:
    """What ``.tarnel.pending`` lists (nothing when it is missing or not one of ours)."""
    path = os.path.join(directory, PENDING)
    try:
        data, _ = read_capped(path, 16 * MAX_MANIFEST_BYTES, "pending list")
        f = Fields(path, parse(path, data, "pending list"))
        return Names(frozenset(f.names("files")), frozenset(f.names("dirs")))
    except (OSError, ValueError):
        return Names()


class DirectorySave:
    """One save into `directory`: ``with DirectorySave(directory, timeout) as save:``, then
    ``save.begin(names)`` with every name the save will write, ``save.write(name, fn)`` for each
    file (``fn(path)`` writes it), and ``save.commit(manifest, write)`` last. Leaving the block
    before the commit removes what the save wrote; see the module docstring."""

    def __init__(self, directory: str, timeout: Optional[float] = None):
        self.directory = directory
        self._lock = locked(directory, timeout)
        self.old: Optional[Manifest] = None
        self.new = Names()
        self.committed = False
        self._data: Optional[bytes] = None
        self._leftovers = Names()

    @property
    def mode(self) -> Optional[int]:
        """The permission bits new files take: those of the manifest replaced (None: the
        defaults)."""
        return None if self.old is None else self.old.mode

    def __enter__(self) -> "DirectorySave":
        self._lock.__enter__()
        try:
            self.old = self._current()
            claimed = self.old.owned | self.old.previous if self.old else Names()
            leftovers = _pending(self.directory) - claimed
            if not remove(self.directory, leftovers):  # what a save cut off by a crash left
                self._leftovers = leftovers
        except BaseException:
            self._lock.__exit__(None, None, None)
            raise
        return self

    def _current(self) -> Optional[Manifest]:
        """The manifest this save replaces, None if there is none. A save replaces only a tarnel
        manifest: anything else at that name is refused, never overwritten."""
        path = os.path.join(self.directory, MANIFEST)
        try:
            return read_manifest(self.directory)
        except FileNotFoundError:
            return None
        except ValueError:
            data, st = read_capped(path, MAX_MANIFEST_BYTES, "tarnel manifest")
            try:
                obj = json.loads(data)
            except (ValueError, RecursionError):
                obj = None
            if not (isinstance(obj, dict) and obj.get("format") in FORMATS):
                raise ValueError(f"{path}: not a tarnel manifest; a save does not replace it") from None
            # Ours but damaged or of another version: replaced, its files left alone.
            return Manifest(path, data, {}, Names(), Names(), stat.S_IMODE(st.st_mode) & 0o777)

    def begin(self, files: Iterable[str] = (), dirs: Iterable[str] = ()) -> None:
        """Records the names this save is about to write (removed by the next save if this one is
        cut off)."""
        self.new = Names(frozenset(files), frozenset(dirs))
        previous = self.old.previous if self.old else Names()
        self._write_pending(self.new | previous | self._leftovers)

    def _write_pending(self, names: Names) -> None:
        write_atomic(os.path.join(self.directory, PENDING), manifest_bytes(names.to_json()), self.mode,
                     tmp=os.path.join(self.directory, TMP))

    def path(self, name: str) -> str:
        return os.path.join(self.directory, name)

    def write(self, name: str, write: Callable[[str], None]) -> None:
        """``write(path)`` for the file `name`, which then takes the save's permission bits."""
        path = self.path(name)
        with naming(path):
            write(path)
        self.written(name)

    def written(self, name: str) -> None:
        """Gives the entry `name`, written by someone else (a worker), the save's permission bits;
        a directory's files too, and the directory the matching search bits."""
        mode = self.mode
        if mode is None:
            return
        path = self.path(name)
        with naming(path):
            if name in self.new.dirs and stat.S_ISDIR(os.lstat(path).st_mode):
                for entry in os.scandir(path):
                    if entry.is_file(follow_symlinks=False):
                        os.chmod(entry.path, mode)
                os.chmod(path, mode | (mode & 0o444) >> 2)
            else:
                os.chmod(path, mode)

    def commit(self, manifest: dict, write: Callable = write_atomic) -> None:
        """Replaces the manifest with `manifest` (plus ``previous``) through ``write(path, data,
        mode, tmp=...)``, then removes the files of the save before the one replaced."""
        old = self.old if self.old is not None else Manifest("", b"", {}, Names(), Names(), 0)
        self._data = manifest_bytes({**manifest, "previous": old.owned.to_json()})
        write(self.path(MANIFEST), self._data, self.mode, tmp=self.path(TMP))
        self.committed = True
        gone = remove(self.directory, (old.previous | self._leftovers) - self.new - old.owned)
        if gone:
            with contextlib.suppress(FileNotFoundError):
                os.remove(self.path(PENDING))

    def _on_disk(self) -> bool:
        """Whether the manifest in the directory is the one this save wrote (a commit cut off
        after the rename)."""
        try:
            return self._data is not None and read_capped(self.path(MANIFEST), MAX_MANIFEST_BYTES, "")[0] == self._data
        except (OSError, ValueError):
            return False

    def __exit__(self, exc_type, exc, tb):
        try:
            if not self.committed and not self._on_disk() and self.new:
                if remove(self.directory, self.new) and not self._leftovers:
                    with contextlib.suppress(OSError):
                        os.remove(self.path(PENDING))
        finally:
            self._lock.__exit__(None, None, None)
        return False
