"""Index directories: a JSON manifest naming the component files, replaced atomically last.

A save writes its component files under fresh names, then the manifest; files of earlier saves
are removed afterwards. A save cut off at any point therefore leaves the previous one loadable.
"""
from __future__ import annotations

import json
import os
import secrets
import shutil
from typing import Iterable

MANIFEST = "manifest.json"


def write_atomic(path: str, data: bytes) -> None:
    """Writes `data` to a temporary file beside `path`, syncs it and renames it over `path`."""
    tmp = f"{path}.{secrets.token_hex(4)}.tmp"
    try:
        with open(tmp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise


def manifest_bytes(manifest: dict) -> bytes:
    return json.dumps(manifest, indent=2).encode() + b"\n"


def read_manifest(directory: str, fmt: str, version: int, what: str) -> tuple[str, dict]:
    """(path, manifest) of the manifest in `directory`, checked to be of format `fmt` and
    `version`; `what` names the kind of directory in errors ("index", "sharded index")."""
    path = os.path.join(directory, MANIFEST)
    with open(path, "rb") as f:
        try:
            manifest = json.loads(f.read())
        except ValueError as e:
            raise ValueError(f"{path}: not a tarnel {what} manifest ({e})") from None
    if not isinstance(manifest, dict) or manifest.get("format") != fmt:
        raise ValueError(f"{path}: not a tarnel {what} manifest")
    if manifest.get("version") != version:
        raise ValueError(f"{path}: unsupported {what} version {manifest.get('version')!r} "
                         f"(this tarnel reads version {version})")
    return path, manifest


def check_file_names(path: str, names: Iterable, what: str) -> None:
    """Refuses names in the manifest at `path` that are not plain file names in its directory."""
    for name in names:
        if not isinstance(name, str) or os.path.basename(name) != name or name in ("", ".", ".."):
            raise ValueError(f"{path}: {what} file {name!r} is not a plain file name")


def remove_stale(directory: str, keep: Iterable[str], prefixes: tuple[str, ...]) -> None:
    """Removes what earlier saves left in `directory`: entries starting with one of `prefixes`
    (files or directories) and leftover manifest temporaries, except the names in `keep`."""
    keep = set(keep) | {MANIFEST}
    for name in os.listdir(directory):
        if name in keep or not name.startswith(prefixes + (MANIFEST + ".",)):
            continue
        path = os.path.join(directory, name)
        try:
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        except OSError:
            pass
