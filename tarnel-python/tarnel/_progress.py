"""An optional progress bar: tqdm's when it is installed and asked for, otherwise one that does
nothing. tarnel does not depend on tqdm."""
from __future__ import annotations

import contextlib


class _Silent:
    def update(self, n: int = 1) -> None:
        pass


@contextlib.contextmanager
def progress_bar(total: int, enabled: bool = False, **kwargs):
    if enabled:
        try:
            from tqdm.auto import tqdm
        except ImportError:
            enabled = False
    if not enabled:
        yield _Silent()
        return
    bar = tqdm(total=total, **kwargs)
    try:
        yield bar
    finally:
        bar.close()
