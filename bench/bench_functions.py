"""rank_transform against NumPy's double stable argsort, one vector at a time.

    python bench/bench_functions.py [--repeat N]
"""
import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import _tarnel  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    common.add_data_args(parser)
    parser.add_argument("--dims", default="64,384,768,4096")
    args = parser.parse_args()

    print(common.machine_line())
    rows = []
    for d in (int(x) for x in args.dims.split(",")):
        v = common.embeddings(1, d, args.seed, args.data)[0]
        assert np.array_equal(_tarnel.rank_transform(v), np.argsort(np.argsort(v, kind="stable"), kind="stable"))
        t_ours = common.timeit(lambda: _tarnel.rank_transform(v), args.repeat)
        t_numpy = common.timeit(lambda: np.argsort(np.argsort(v, kind="stable"), kind="stable"), args.repeat)
        rows.append((d, t_ours * 1e6, t_numpy * 1e6, t_numpy / t_ours))
    common.print_table(["d", "tarnel µs", "numpy µs", "speed-up (x numpy)"], rows)


if __name__ == "__main__":
    main()
