"""tarnel._merge: many per-block lists merge into the order of one sorted list, for scores and for
unsigned counts; global ids split back into each block's compressed rows."""
import numpy as np
import pytest

from tarnel._merge import NO_ID, merge, split


@pytest.mark.parametrize("dtype", [np.float32, np.uint32])
@pytest.mark.parametrize("descending", [True, False])
@pytest.mark.parametrize("width", [1, 3, 40])
def test_merge_keeps_the_order_of_one_sorted_list(descending, width, dtype):
    """Many short per-shard lists of tied keys (the client's and each worker's merge cut long rows
    down before sorting) against one sort of everything; unsigned counts rank descending too; a
    carried array stays with its entries."""
    rng = np.random.default_rng(width)
    parts, offset = [], 0
    for n in rng.integers(0, 30, 25):
        keys = rng.integers(0, 4, (6, n)).astype(dtype)
        ids = offset + np.argsort(rng.random((6, n)), axis=1)
        signed = keys.astype(np.float64)
        order = np.lexsort((ids, -signed if descending else signed), axis=-1)
        keys, ids = np.take_along_axis(keys, order, axis=1), np.take_along_axis(ids, order, axis=1)
        if descending and n and dtype == np.float32:  # empty slots of a rerank list
            keys[:2, -1], ids[:2, -1] = -np.inf, NO_ID
        parts.append((keys, ids, 7 * ids - 3))
        offset += n
    keys = np.concatenate([p[0] for p in parts], axis=1)
    ids = np.concatenate([p[1] for p in parts], axis=1)
    signed = keys.astype(np.float64)
    order = np.lexsort((ids, -signed if descending else signed), axis=-1)[:, :width]
    got = merge(parts[::-1], width, descending)  # the workers' lists come in any order
    assert got[0].dtype == dtype
    np.testing.assert_array_equal(got[0], np.take_along_axis(keys, order, axis=1))
    np.testing.assert_array_equal(got[1], np.take_along_axis(ids, order, axis=1))
    np.testing.assert_array_equal(got[2], 7 * got[1] - 3)


def test_split_gives_each_block_its_own_rows():
    offsets, counts = [0, 5, 5, 9], [5, 0, 4, 3]  # an empty block, and one no row reaches
    ids = np.array([[6, 1, 0, 7],
                    [2, 3, 4, 1],
                    [8, 5, 6, 7]])
    got = split(ids, offsets, counts)
    assert sorted(got) == [0, 2]
    row_offsets, local = got[0]
    np.testing.assert_array_equal(row_offsets, [0, 2, 6, 6])
    np.testing.assert_array_equal(local, [1, 0, 2, 3, 4, 1])
    row_offsets, local = got[2]
    np.testing.assert_array_equal(row_offsets, [0, 2, 2, 6])
    np.testing.assert_array_equal(local, [1, 2, 3, 0, 1, 2])
    assert row_offsets.dtype == np.int64 and local.dtype == np.uint32
    # every id lands in exactly one block, in its row
    total = sum(int(o[-1]) for o, _ in got.values())
    assert total == ids.size
    assert split(ids[:0], offsets, counts) == {}
