"""Normal-score rank codes: recall per byte on real text embeddings, and speed against compact peers.

Quality (the real-text set made by scripts/make_text_embeddings.py): recall@10 against exact cosine
search (float32 inner product of the unit-norm embeddings) for
- NormalRankQuant at 2, 3, 4 and 5 bits (search_asymmetric);
- RankQuant at 2 and 4 bits (search_asymmetric);
- faiss IndexRaBitQ and IndexRaBitQFastScan at 1, 2 and 4 bits (inner product, default query
  quantisation), and faiss scalar quantisers QT_4bit and QT_4bit_tqmse.

Speed (synthetic Gaussian rows at n = 1M, and the real set; d = 384, k = 10, nq = 1, 16, 256): the
4-bit asymmetric search against IndexRaBitQFastScan (4 bits), the symmetric search against
RankQuant(d, 4).search, and one query on the whole pool against the same query on one thread (a
child process with TARNEL_NUM_THREADS=1, since the pool size is fixed per process).

    python bench/bench_normal_score.py [--quality] [--speed] [--n 1000000] [--text DIR]
"""
import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import tarnel  # noqa: E402


def recall_at(ids, truth, k=10):
    return float(np.mean([len(set(a[:k].tolist()) & set(b[:k].tolist())) / k for a, b in zip(ids, truth)]))


def exact_top(x, q, k):
    import faiss

    flat = faiss.IndexFlatIP(x.shape[1])
    flat.add(x)
    return flat.search(q, k)[1]


def faiss_peers(d, bits_list=(1, 2, 4)):
    """name -> (constructor, bytes per vector) of the compact faiss peers."""
    import faiss

    ip = faiss.METRIC_INNER_PRODUCT
    peers = {}
    for b in bits_list:
        peers[f"faiss RaBitQ {b}-bit"] = lambda b=b: faiss.IndexRaBitQ(d, ip, b)
        peers[f"faiss RaBitQFastScan {b}-bit"] = lambda b=b: faiss.IndexRaBitQFastScan(d, ip, 32, b)
    for name in ("QT_4bit", "QT_4bit_tqmse"):
        qt = getattr(faiss.ScalarQuantizer, name, None)
        if qt is not None:
            peers[f"faiss SQ {name}"] = lambda qt=qt: faiss.IndexScalarQuantizer(d, qt, ip)
    return peers


def built(make, x, train=100_000):
    idx = make()
    idx.train(x[:train])
    idx.add(x)
    return idx


def quality(x, q, k=10):
    d = x.shape[1]
    truth = exact_top(x, q, k)
    rows = []
    for bits in (2, 3, 4, 5):
        idx = tarnel.NormalRankQuant(d, bits)
        idx.add(x)
        rows.append((f"NormalRankQuant {bits}-bit", idx.bytes_per_vec, recall_at(idx.search_asymmetric(q, k)[1], truth)))
    for bits in (2, 4):
        idx = tarnel.RankQuant(d, bits)
        idx.add(x)
        rows.append((f"RankQuant {bits}-bit asym", idx.bytes_per_vec, recall_at(idx.search_asymmetric(q, k)[1], truth)))
    for name, make in faiss_peers(d).items():
        idx = built(make, x)
        rows.append((name, idx.sa_code_size(), recall_at(idx.search(q, k)[1], truth)))
    return rows


def speed_child(argv):
    """One query repeated on this process's pool: prints {"qps": ...} (run by the parent)."""
    n, d, bits = (int(v) for v in argv)
    x = common.embeddings(n, d, 0)
    q = common.embeddings(1, d, 1)
    idx = tarnel.NormalRankQuant(d, bits)
    idx.add(x)
    print(json.dumps({"qps": 1 / common.timeit(lambda: idx.search_asymmetric(q, 10), 7)}))


def speed(x, label, nqs, repeat, k=10):
    import faiss

    n, d = x.shape
    q_all = common.embeddings(max(nqs), d, 1)
    q_all /= np.linalg.norm(q_all, axis=1, keepdims=True)
    nrq = tarnel.NormalRankQuant(d, 4)
    nrq.add(x)
    rq = tarnel.RankQuant(d, 4)
    rq.add(x)
    fast = built(lambda: faiss.IndexRaBitQFastScan(d, faiss.METRIC_INNER_PRODUCT, 32, 4), x)
    rows = []
    for nq in nqs:
        q = np.ascontiguousarray(q_all[:nq])
        t_asym = common.timeit(lambda: nrq.search_asymmetric(q, k), repeat)
        t_fast = common.timeit(lambda: fast.search(q, k), repeat)
        t_sym = common.timeit(lambda: nrq.search(q, k), repeat)
        t_rq = common.timeit(lambda: rq.search(q, k), repeat)
        rows.append([label, n, nq, nq / t_asym, nq / t_fast, t_fast / t_asym, nq / t_sym, nq / t_rq, t_rq / t_sym])
    return rows


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return speed_child(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quality", action="store_true", help="only the recall table")
    parser.add_argument("--speed", action="store_true", help="only the speed tables")
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--d", type=int, default=384)
    parser.add_argument("--nq", default="1,16,256")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--text", help="directory of the real-text set (default: text_data's)")
    args = parser.parse_args()
    both = not (args.quality or args.speed)

    import faiss

    from text_data import load_text_set

    print(common.machine_line() + f", faiss {faiss.__version__} ({faiss.omp_get_max_threads()} threads)")
    base, queries, meta = load_text_set(args.text)
    print(f"real text: {base.shape[0]} passages, {queries.shape[0]} held-out queries, d={base.shape[1]}, "
          f"{meta.get('model', '?')}")

    if args.quality or both:
        print("\n### Recall@10 against exact cosine (real text)\n")
        common.print_table(["code", "bytes/vector", "recall@10"], quality(base, queries))

    if args.speed or both:
        nqs = [int(v) for v in args.nq.split(",")]
        rows = speed(base, "real text", nqs, args.repeat)
        rows += speed(common.embeddings(args.n, args.d, 0), "Gaussian", nqs, args.repeat)
        print("\n### Speed, k=10 (q/s; ratios in the same run)\n")
        common.print_table(
            ["data", "n", "nq", "NRQ4 asym", "RaBitQFastScan4", "asym / FastScan", "NRQ4 sym", "RankQuant4 sym",
             "sym / RankQuant"],
            rows,
        )
        script = str(Path(__file__).resolve())
        one = common.run_child(script, ["--child", str(args.n), str(args.d), "4"], threads="1")["qps"]
        pool = common.run_child(script, ["--child", str(args.n), str(args.d), "4"])["qps"]
        print(f"\n### One query, n={args.n}, d={args.d}, 4-bit asymmetric\n")
        common.print_table(["pool", "q/s", "one thread q/s", "speed-up"],
                           [[os.cpu_count(), pool, one, pool / one]])


if __name__ == "__main__":
    main()
