import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


def stable_double_argsort(v):
    """Reference rank transform: stable argsort of a stable argsort, with -0.0 == +0.0."""
    v = np.asarray(v, dtype=np.float32) + np.float32(0.0)  # maps -0.0 to +0.0
    return np.argsort(np.argsort(v, kind="stable"), kind="stable").astype(np.uint16)
