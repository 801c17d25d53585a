"""Exception types raised by the native module."""


class FatalCoreError(BaseException):
    """A core assertion failed: an internal invariant of the native library was broken.

    The native module validates every argument before the core sees it, so this
    signals a bug rather than bad input. It derives from ``BaseException`` so that
    ``except Exception`` does not swallow it.
    """


__all__ = ["FatalCoreError"]
