"""Files the package reads and writes itself (manifests, the rotation, ``.npy`` rows): opened
without blocking and only when regular, read with a size cap, written under fresh or atomically
replaced names, and every ``OSError`` naming the path it concerns.

A path that should hold a file may hold a FIFO (opening it for reading waits for a writer), a
device (``/dev/zero`` never ends) or a directory; ``open_regular`` opens with ``O_NONBLOCK`` and
refuses anything ``fstat`` does not call a regular file, so none of them blocks or floods memory.
"""
from __future__ import annotations

import contextlib
import errno
import os
import stat
from typing import Optional

import numpy as np


class PathError(OSError):
    """An ``OSError`` with no error number of its own (a path that is not a regular file): its
    message is ``path: reason``."""

    def __str__(self) -> str:
        return f"{self.filename}: {self.strerror}"


def os_error(err: Optional[int], reason: str, path) -> OSError:
    """The ``OSError`` for `err` (its subclass, ``FileNotFoundError`` and so on) naming `path`;
    ``PathError`` when there is no error number."""
    if err is None:
        return PathError(None, reason, os.fspath(path))
    return OSError(err, os.strerror(err), os.fspath(path))


@contextlib.contextmanager
def naming(path):
    """Names `path` in an ``OSError`` that names no file (the native reads and writes, ``os.read``
    and ``os.write`` raise those)."""
    try:
        yield
    except OSError as e:
        if e.filename is not None:
            raise
        path = os.fspath(path)
        if e.errno is not None:
            raise type(e)(e.errno, os.strerror(e.errno), path) from None
        reason = e.strerror or str(e)
        prefix = f"{path}: "
        raise PathError(None, reason[len(prefix):] if reason.startswith(prefix) else reason, path) from None


def open_regular(path) -> int:
    """A read-only descriptor of the regular file at `path` (symbolic links followed); a FIFO, a
    device or a socket is refused with ``PathError`` without blocking, a directory with
    ``IsADirectoryError``."""
    path = os.fspath(path)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise os_error(errno.EISDIR, "", path)  # what reading it would have said
        if not stat.S_ISREG(mode):
            raise os_error(None, "not a regular file", path)
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_all(fd: int, out, path) -> None:
    """Fills the writable buffer `out` from `fd`; a file that ends first raises ``ValueError``."""
    view = memoryview(out)
    if view.nbytes == 0:
        return
    view = view.cast("B")
    done = 0
    with naming(path):
        while done < len(view):
            got = os.readv(fd, [view[done:]])
            if got == 0:
                raise ValueError(f"{os.fspath(path)}: the file ended after {done} of {len(view)} bytes: "
                                 f"it was cut short or changed while being read")
            done += got


def read_capped(path, limit: int, what: str) -> tuple[bytes, os.stat_result]:
    """(bytes, stat) of the regular file at `path`, refused with ``ValueError`` when larger than
    `limit` bytes; `what` names the kind of file in that message."""
    fd = open_regular(path)
    try:
        st = os.fstat(fd)
        parts, size = [], 0
        with naming(path):
            while size <= limit:
                part = os.read(fd, min(1 << 20, limit + 1 - size))
                if not part:
                    break
                parts.append(part)
                size += len(part)
    finally:
        os.close(fd)
    if size > limit:
        raise ValueError(f"{os.fspath(path)}: larger than {limit} bytes: not a {what}")
    return b"".join(parts), st


class NpyFile:
    """The header of a ``.npy`` file, read from a descriptor ``open_regular`` gave: ``shape``,
    ``fortran``, ``dtype``, ``offset`` (of the data), ``size`` (of the file). A header that is not
    one raises ``ValueError`` naming the path."""

    def __init__(self, fd: int, path):
        self.path = os.fspath(path)
        f = os.fdopen(os.dup(fd), "rb", buffering=0)
        with f, naming(path):
            try:
                version = np.lib.format.read_magic(f)
                if version == (1, 0):
                    shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
                elif version == (2, 0):
                    shape, fortran, dtype = np.lib.format.read_array_header_2_0(f)
                else:  # later versions only change the header's text encoding
                    shape, fortran, dtype = np.lib.format._read_array_header(f, version)
            except (ValueError, EOFError, TypeError, SyntaxError, UnicodeError) as e:
                raise ValueError(f"{self.path}: not a .npy file ({e})") from None
            self.offset = f.tell()
            self.size = os.fstat(fd).st_size
        self.shape, self.fortran, self.dtype = tuple(shape), fortran, dtype

    @property
    def data_bytes(self) -> int:
        """The bytes of data the header announces."""
        return int(np.prod(self.shape, dtype=np.int64)) * self.dtype.itemsize

    def check_length(self) -> None:
        have = self.size - self.offset
        if have < self.data_bytes:
            raise ValueError(f"{self.path}: truncated .npy file: its header announces {self.data_bytes} bytes of "
                             f"data, the file holds {have}")


def _write_all(fd: int, data) -> None:
    view = memoryview(data).cast("B")
    while view:
        view = view[os.write(fd, view):]


def _create(path: str, flags: int, mode: Optional[int]) -> int:
    # 0666 before the umask, as for any new file; an explicit mode replaces it once created.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC | flags,
                 0o666 if mode is None else 0o600)
    if mode is not None:
        try:
            os.fchmod(fd, mode)
        except BaseException:
            os.close(fd)
            raise
    return fd


def _write_file(path: str, data, mode: Optional[int]) -> None:
    fd = _create(path, 0, mode)
    try:
        try:
            _write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(path)
        raise


def write_new(path, data, mode: Optional[int] = None) -> None:
    """Writes `data` to a file created at `path` (which must not exist), synced; permission bits
    `mode` when given. Errors name `path`; a failed write removes what it created."""
    path = os.fspath(path)
    with naming(path):
        _write_file(path, data, mode)


def sync_directory(directory) -> None:
    """Makes the names in `directory` durable (after a rename); best effort."""
    with contextlib.suppress(OSError):
        fd = os.open(os.fspath(directory), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def write_atomic(path, data, mode: Optional[int] = None, tmp: Optional[str] = None) -> None:
    """Writes `data` to a temporary file beside `path` (`tmp`, else a fresh name), syncs it and
    renames it over `path`: a failure at any point leaves `path` as it was. Permission bits
    `mode` when given. Errors name `path`."""
    path = os.fspath(path)
    if tmp is None:
        tmp = f"{path}.{os.urandom(4).hex()}.tmp"
    else:
        with contextlib.suppress(FileNotFoundError):
            os.remove(tmp)  # a leftover of a save cut off: the name is reserved for this
    with naming(path):
        _write_file(tmp, data, mode)
        try:
            os.replace(tmp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.remove(tmp)
            raise
    sync_directory(os.path.dirname(path) or ".")
