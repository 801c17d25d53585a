"""tarnel.Index against compact peers: recall@10 and queries/s on real text and on 1M synthetic rows,
and the peak memory of adding a .npy file.

Peers (same process, same vectors, inner-product metric, faiss on the same threads):
- faiss IndexRaBitQFastScan, 4 bits (the strongest compact peer on real text);
- binary codes (faiss IndexBinaryFlat over sign bits) shortlisting m = 100, rescored by faiss's 4-bit
  and 8-bit scalar quantisers (IndexRefine-style, by hand: reconstruct and score the shortlist);
- faiss IndexScalarQuantizer QT_4bit.

Ground truth: exact inner product of float32 unit vectors. The synthetic rows are Gaussian scaled to
unit length, as embeddings are: ordinal codes are blind to a vector's norm by design, so on raw
Gaussian rows the inner-product truth would reward norms that no ordinal code keeps. The peak-memory
run adds a (1M, 384) float32 .npy file to a fresh Index in a child process and reports VmHWM.

    python bench/bench_index.py [--n 1000000] [--nq 1,16,256] [--skip-text] [--skip-synthetic] [--memory]
"""
import argparse
import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import tarnel  # noqa: E402
from tarnel.evaluation import exact_search, faiss_peer, import_faiss, recall_at_k  # noqa: E402


def unit(x):
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


class BinaryRescore:
    """Sign-bit Hamming shortlist of m, rescored by a faiss scalar quantiser's reconstruction."""

    def __init__(self, x, sq, m=100):
        self.m = m
        self.bits = faiss_peer("binary", np.packbits(x > 0, axis=1))
        self.sq = faiss_peer(sq, x)
        self.code_size = x.shape[1] // 8 + self.sq.sa_code_size()

    def search(self, q, k):
        _, cand = self.bits.search(np.packbits(q > 0, axis=1), self.m)
        scores = np.empty((len(q), self.m), np.float32)
        for i, c in enumerate(cand):
            scores[i] = self.sq.reconstruct_batch(c) @ q[i]
        order = np.argsort(-scores, axis=1, kind="stable")[:, :k]
        return np.take_along_axis(scores, order, 1), np.take_along_axis(cand, order, 1)


def systems(x, faiss):
    """name -> (bytes per vector, search(q, k)); the faiss rows only when faiss is installed."""
    d = x.shape[1]
    index = tarnel.Index(d)
    index.add(x)
    sign = tarnel.Index(d, shortlist="sign", m=400)
    sign.add(x)
    out = {
        "tarnel.Index (default)": (index.bytes_per_vec, lambda q, k: index.search(q, k)),
        "tarnel.Index sign m=400": (sign.bytes_per_vec, lambda q, k: sign.search(q, k)),
    }
    if faiss is None:
        return out
    fast = faiss_peer("rabitq-fastscan4", x)
    out["faiss RaBitQFastScan 4-bit"] = (fast.sa_code_size(), fast.search)
    for name, sq in (("binary m=100 + SQ4 rescore", "sq4"), ("binary m=100 + SQ8 rescore", "sq8")):
        b = BinaryRescore(x, sq)
        out[name] = (b.code_size, b.search)
    sq4 = faiss_peer("sq4", x)
    out["faiss SQ QT_4bit"] = (sq4.sa_code_size(), sq4.search)
    return out


def run(label, x, q, nqs, repeat, faiss):
    truth = exact_search(x, q, 10)[1]
    rows = []
    for name, (per_vec, search) in systems(x, faiss).items():
        row = [label, name, per_vec, recall_at_k(search(q, 10)[1], truth)]
        for nq in nqs:
            qq = np.ascontiguousarray(q[:nq])
            row.append(nq / common.timeit(lambda: search(qq, 10), repeat))
        rows.append(row)
    base = {nq: rows[0][4 + i] for i, nq in enumerate(nqs)}
    for row in rows:
        row += [row[4 + i] / base[nq] for i, nq in enumerate(nqs)]
    return rows


def memory_child(path):
    """Adds the .npy at `path` to a fresh Index; prints the peak resident memory and index size."""
    # VmHWM, not getrusage's ru_maxrss: the latter carries the parent's peak over a fork and exec.
    def hwm_kib():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))

    x = np.load(path, mmap_mode="r")
    index = tarnel.Index(x.shape[1])
    before = hwm_kib()
    index.add(path)
    print(json.dumps({"peak_kib": hwm_kib(), "before_kib": before, "index_bytes": index.byte_size}))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--memory-child":
        return memory_child(sys.argv[2])
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--nq", default="1,16,256")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-text", action="store_true")
    parser.add_argument("--skip-synthetic", action="store_true")
    parser.add_argument("--memory", action="store_true", help="only the peak-memory run")
    args = parser.parse_args()
    nqs = [int(v) for v in args.nq.split(",")]
    faiss = import_faiss()
    print(common.machine_line(faiss))
    if faiss is None:
        print("faiss is not installed (pip install faiss-cpu): its rows are left out")
    if not args.memory:
        from text_data import load_text_set

        rows = []
        if not args.skip_text:
            base, queries, meta = load_text_set()
            rows += run("real text", base, queries[: max(nqs)], nqs, args.repeat, faiss)
        if not args.skip_synthetic:
            x = unit(common.embeddings(args.n, 384, 0))
            q = unit(common.embeddings(max(nqs), 384, 1))
            rows += run(f"Gaussian unit n={args.n}", x, q, nqs, args.repeat, faiss)
        heads = ["data", "system", "bytes/vector", "recall@10"] + [f"q/s nq={nq}" for nq in nqs]
        heads += [f"vs Index nq={nq}" for nq in nqs]
        print()
        common.print_table(heads, rows)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "x.npy")
        np.save(path, common.embeddings(args.n, 384, 0))
        r = common.run_child(str(Path(__file__).resolve()), ["--memory-child", path])
    slice_mib = tarnel._feed.SLICE_BYTES / 2**20
    extra = (r["peak_kib"] - r["before_kib"]) / 1024
    index_mib = r["index_bytes"] / 2**20
    print(f"\nadd of a ({args.n}, 384) float32 .npy to tarnel.Index: peak resident growth {extra:.0f} MiB, "
          f"index {index_mib:.0f} MiB, slice {slice_mib:.0f} MiB; "
          f"ratio to (1.1 x index + slice) = {extra / (1.1 * index_mib + slice_mib):.2f}")


if __name__ == "__main__":
    main()
