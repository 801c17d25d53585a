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
from tarnel.evaluation import exact_search, faiss_peer, import_faiss, recall_at_k  # noqa: E402


def faiss_peers(bits_list=(1, 2, 4)):
    """(row name, faiss_peer kind) of the compact faiss peers."""
    peers = []
    for b in bits_list:
        peers += [(f"faiss RaBitQ {b}-bit", f"rabitq{b}"), (f"faiss RaBitQFastScan {b}-bit", f"rabitq-fastscan{b}")]
    return peers + [("faiss SQ QT_4bit", "sq4"), ("faiss SQ QT_4bit_tqmse", "sq4-tqmse")]


def quality(x, q, faiss, k=10):
    d = x.shape[1]
    truth = exact_search(x, q, k)[1]
    rows = []
    ours = [(f"NormalRankQuant {bits}-bit", tarnel.NormalRankQuant, bits) for bits in (2, 3, 4, 5)]
    ours += [(f"RankQuant {bits}-bit asym", tarnel.RankQuant, bits) for bits in (2, 4)]
    for name, cls, bits in ours:
        idx = cls(d, bits)
        idx.add(x)
        rows.append((name, idx.bytes_per_vec, recall_at_k(idx.search_asymmetric(q, k)[1], truth)))
    for name, kind in faiss_peers() if faiss is not None else []:
        idx = faiss_peer(kind, x)
        if idx is not None:  # a quantiser this faiss lacks
            rows.append((name, idx.sa_code_size(), recall_at_k(idx.search(q, k)[1], truth)))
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
    n, d = x.shape
    q_all = common.embeddings(max(nqs), d, 1)
    q_all /= np.linalg.norm(q_all, axis=1, keepdims=True)
    nrq = tarnel.NormalRankQuant(d, 4)
    nrq.add(x)
    rq = tarnel.RankQuant(d, 4)
    rq.add(x)
    fast = faiss_peer("rabitq-fastscan4", x)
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

    from text_data import load_text_set

    faiss = import_faiss()
    print(common.machine_line(faiss))
    if faiss is None:
        print("faiss is not installed (pip install faiss-cpu): its recall rows and the speed table against it "
              "are left out")
    base, queries, meta = load_text_set(args.text)
    print(f"real text: {base.shape[0]} passages, {queries.shape[0]} held-out queries, d={base.shape[1]}, "
          f"{meta.get('model', '?')}")

    if args.quality or both:
        print("\n### Recall@10 against exact cosine (real text)\n")
        common.print_table(["code", "bytes/vector", "recall@10"], quality(base, queries, faiss))

    if args.speed or both:
        nqs = [int(v) for v in args.nq.split(",")]
        if faiss is not None:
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
