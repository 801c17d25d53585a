"""tarnel.Index as a store: filtered search, removes, memory-mapped opens, sharing between
processes and the cost of caller ids.

Sections (d = 384, k = 10; Gaussian rows scaled to unit length, as embeddings are):

- filter: search restricted to a list of allowed ids (drawn uniformly at random, one list shared by
  all queries; one row gives each query its own list) against the unfiltered search of the same
  index, on an index with sequential ids and on one with random int64 ids. Beside it on the same
  data, queries and lists: over-fetching k * oversample unfiltered rows and dropping the disallowed
  ones (what a caller would write without a filter), faiss IndexFlatIP and IndexScalarQuantizer
  QT_4bit with an IDSelectorBatch passed in SearchParameters (the selector built in every call, as
  tarnel converts its list in every call), and usearch when its search takes a predicate. Recall@10
  is against the exact filtered top 10 by float inner product.
- text: the same recall comparison on the shipped demo text set (12,000 passages, 20 questions).
- remove: 10% of the ids removed at random; searches of that index against an index of the same
  live rows compacted; remove throughput in one call and in calls of 1,000 ids.
- mmap: Index.load(dir, mmap=True) against Index.load(dir); in a fresh process, the resident
  memory an open adds and the first search after it, with the files' pages dropped from the page
  cache first (posix_fadvise DONTNEED after fsync: clean pages no process maps) and with a warm
  cache; steady-state queries/s of the mapped index against the loaded one.
- share: two processes mapping the same index, both searching; the proportional set size (Pss,
  which splits a shared page between the processes mapping it) of the index files' mappings plus
  each process's anonymous-memory growth, summed, against one process that loads the index.
- ids: bytes per vector (byte_size / len) with random int64 ids against sequential ids.

Timed calls of one comparison alternate, round by round, so noise on the shared machine falls on
both sides; the median sample is reported.

    python bench/bench_store.py [--quick] [--n 1000000] [--nq 100] [--sections filter,text,...]
                                [--mmap-n 1000000,10000000]
"""
from __future__ import annotations

import argparse
import inspect
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

import tarnel  # noqa: E402
from tarnel.evaluation import import_faiss  # noqa: E402

D = 384
SECTIONS = ("filter", "text", "remove", "mmap", "share", "ids")
SELECTIVITIES = (0.001, 0.01, 0.1, 0.5, 1.0)
SLICE = 250_000  # rows generated and added at a time for the large mapped index
SLOW_CALL = 3.0  # seconds: a call this slow is timed once after its warm-up instead of `repeat` times
TARGETS: list[tuple[str, str, bool]] = []


# --- data and measurement -------------------------------------------------------------------------

def unit_rows(n: int, seed: int) -> np.ndarray:
    x = common.embeddings(n, D, seed)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


def random_ids(n: int, seed: int) -> np.ndarray:
    """n distinct random non-negative int64 ids in random order."""
    rng = np.random.default_rng(seed)
    ids = np.unique(rng.integers(0, 2**63 - 1, n, dtype=np.int64))
    while len(ids) < n:  # a repeat among 2^63 values is rare enough to just draw again
        ids = np.unique(np.concatenate([ids, rng.integers(0, 2**63 - 1, n - len(ids), dtype=np.int64)]))
    return rng.permutation(ids)


def interleaved(fns: dict, repeat: int, min_time: float = 0.05, slow: float = SLOW_CALL) -> dict:
    """Median seconds per call of each callable. Each gets one warm-up call, which also sets how
    many calls a sample loops for (enough to last `min_time`); then the samples are taken in
    rounds, every callable once a round, the order reversed every other round. A callable whose
    warm-up took `slow` seconds or more is sampled once."""
    loops, rounds = {}, {}
    for name, fn in fns.items():
        t0 = time.perf_counter()
        fn()
        warm = time.perf_counter() - t0
        loops[name] = max(1, int(np.ceil(min_time / max(warm, 1e-6))))
        rounds[name] = 1 if warm >= slow else repeat
    samples = {name: [] for name in fns}
    names = list(fns)
    for r in range(repeat):
        for name in (names if r % 2 == 0 else names[::-1]):
            if r >= rounds[name]:
                continue
            t0 = time.perf_counter()
            for _ in range(loops[name]):
                fns[name]()
            samples[name].append((time.perf_counter() - t0) / loops[name])
    return {name: float(np.median(s)) for name, s in samples.items()}


def exact_filtered(x: np.ndarray, q: np.ndarray, masks: list, k: int, block: int = 1 << 16) -> list:
    """For each mask (None: every row; bool (n,): rows allowed for all queries; bool (nq, n): per
    query), the rows of the exact top k by inner product, (nq, k) int64, -1 where fewer rows are
    allowed. One pass over x in blocks of rows serves every mask."""
    nq = len(q)
    best = [(np.full((nq, k), -np.inf, np.float32), np.full((nq, k), -1, np.int64)) for _ in masks]
    for lo in range(0, len(x), block):
        hi = min(len(x), lo + block)
        s = q @ x[lo:hi].T
        kk = min(k, hi - lo)
        for j, mask in enumerate(masks):
            sj = s if mask is None else np.where(mask[..., lo:hi], s, np.float32(-np.inf))
            part = np.argpartition(-sj, kk - 1, axis=1)[:, :kk]
            cs = np.concatenate([best[j][0], np.take_along_axis(sj, part, 1)], axis=1)
            ci = np.concatenate([best[j][1], part + lo], axis=1)
            order = np.argsort(-cs, axis=1, kind="stable")[:, :k]
            best[j] = (np.take_along_axis(cs, order, 1), np.take_along_axis(ci, order, 1))
    out = []
    for s, i in best:
        i[~np.isfinite(s)] = -1
        out.append(i)
    return out


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    """Share of the true ids (those >= 0) found anywhere in the query's row of `found`."""
    hits = sum(int(np.isin(t[t >= 0], f[f >= 0]).sum()) for f, t in zip(found, truth))
    return hits / max(int((truth >= 0).sum()), 1)


def over_fetch(index, q: np.ndarray, k: int, oversample: int, allowed) -> tuple[np.ndarray, float]:
    """An unfiltered search of k * oversample rows, the disallowed dropped, the first k kept:
    (ids padded with -1, share of queries left with fewer than k). `allowed(ids)` is a bool array."""
    _, ids = index.search(q, k * oversample)
    keep = (ids >= 0) & allowed(np.maximum(ids, 0))
    order = np.argsort(~keep, axis=1, kind="stable")[:, :k]
    out = np.take_along_axis(ids, order, 1)
    ok = np.take_along_axis(keep, order, 1)
    out[~ok] = -1
    return out, float((ok.sum(axis=1) < k).mean())


def faiss_selected(faiss, index, q: np.ndarray, k: int, allowed: np.ndarray):
    """A faiss search restricted to `allowed` row ids by an IDSelectorBatch."""
    sel = faiss.IDSelectorBatch(allowed)
    return index.search(q, k, params=faiss.SearchParameters(sel=sel))


def faiss_indexes(faiss, x: np.ndarray) -> dict:
    flat = faiss.IndexFlatIP(D)
    flat.add(x)
    sq4 = faiss.IndexScalarQuantizer(D, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    sq4.train(x[:20_000])
    sq4.add(x)
    return {"faiss Flat": flat, "faiss SQ4": sq4}


def usearch_note() -> str:
    """What the installed usearch offers for filtered search, for the output."""
    try:
        import usearch
        from usearch.index import Index as UIndex
    except ImportError:
        return "usearch is not installed (pip install usearch): no usearch rows"
    params = list(inspect.signature(UIndex.search).parameters)
    if any(p in params for p in ("predicate", "filter", "filter_fn")):
        return (f"usearch {usearch.__version__}: Index.search takes a predicate, but this benchmark does not "
                f"build its graph index; no usearch rows")
    return (f"usearch {usearch.__version__}: Index.search({', '.join(params[1:])}) takes no filter predicate "
            f"in Python, so there is no usearch filtered row")


def target(name: str, value: str, met: bool) -> None:
    TARGETS.append((name, value, met))


def mark(met: bool) -> str:
    return "met" if met else "NOT met"


# --- resident memory ------------------------------------------------------------------------------

def rollup(pid="self") -> dict:
    """/proc/<pid>/smaps_rollup fields in KiB."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def vm_rss_kib() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))


def mapped_kib(pid, directory: str) -> dict:
    """Rss and Pss (KiB) of the mappings of files under `directory` in process `pid`."""
    directory = os.path.realpath(directory) + os.sep
    rss = pss = 0
    inside = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):  # a mapping's header line
                inside = len(head) == 6 and head[5].strip().startswith(directory)
            elif inside and head[0] == "Rss:":
                rss += int(head[1])
            elif inside and head[0] == "Pss:":
                pss += int(head[1])
    return {"rss": rss, "pss": pss}


def drop_cached(directory: str) -> None:
    """Asks the kernel to drop the page-cache pages of the files in `directory` (written back first,
    since only clean pages go); no root needed, and pages another process maps stay."""
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            fd = os.open(path, os.O_RDONLY)
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def cached_mib(directory: str) -> float | None:
    """MiB of the files in `directory` held in the page cache (util-linux fincore), or None."""
    if shutil.which("fincore") is None:
        return None
    files = [os.path.join(directory, f) for f in os.listdir(directory)]
    res = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", *files],
                         capture_output=True, text=True)
    if res.returncode != 0:
        return None
    return sum(int(v) for v in res.stdout.split()) / 2**20


# --- child processes ------------------------------------------------------------------------------

def open_child(directory: str, mmap: bool, cold: bool, nq: int, k: int) -> None:
    """A fresh process opening the index: open time, resident growth, first and later searches."""
    q = unit_rows(nq, 1)
    if cold:
        drop_cached(directory)
    cached = cached_mib(directory)
    rss0 = vm_rss_kib()
    t0 = time.perf_counter()
    index = tarnel.Index.load(directory, mmap=mmap)
    t_open = time.perf_counter() - t0
    rss1 = vm_rss_kib()
    t0 = time.perf_counter()
    index.search(q[:1], k)
    t_first = time.perf_counter() - t0
    rss2 = vm_rss_kib()
    t0 = time.perf_counter()
    index.search(q, k)
    t_batch = time.perf_counter() - t0
    print(json.dumps({"open_s": t_open, "open_kib": rss1 - rss0, "first_s": t_first, "after_first_kib": rss2 - rss0,
                      "batch_s": t_batch, "cached_mib": cached}))


def share_child(directory: str, mmap: bool, nq: int, k: int) -> None:
    """Opens the index, searches it, reports, then waits for a line on stdin so the parent can read
    this process's memory while every process holds its index."""
    q = unit_rows(nq, 1)
    anon0 = rollup()["Pss_Anon"]
    index = tarnel.Index.load(directory, mmap=mmap)
    t0 = time.perf_counter()
    for _ in range(2):
        index.search(q, k)
    print(json.dumps({"anon0_kib": anon0, "search_s": (time.perf_counter() - t0) / 2, "n": len(index)}), flush=True)
    sys.stdin.readline()


def child_json(argv: list[str]) -> dict:
    return common.run_child(str(Path(__file__).resolve()), argv)


def share_run(directory: str, modes: list[bool], nq: int, k: int) -> list[dict]:
    """Starts one share_child per mode at once; once all have searched, reads each one's Pss."""
    procs = [subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--share-child", directory,
                               "1" if mmap else "0", str(nq), str(k)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for mmap in modes]
    try:
        reports = []
        for p in procs:
            line = p.stdout.readline()
            if not line:
                sys.exit(f"share child {p.args} ended early ({p.wait()})")
            reports.append(json.loads(line))
        for p, r in zip(procs, reports):
            files = mapped_kib(p.pid, directory)
            anon = rollup(p.pid)["Pss_Anon"] - r["anon0_kib"]
            r.update(file_pss_kib=files["pss"], file_rss_kib=files["rss"], anon_kib=anon,
                     total_kib=files["pss"] + anon)
    finally:
        for p in procs:
            p.stdin.write("\n")
            p.stdin.close()
            p.wait()
    return reports


# --- the runs -------------------------------------------------------------------------------------

class Data:
    """The corpus, queries and indexes, made when a section first needs them."""

    def __init__(self, args, workdir: str):
        self.args = args
        self.workdir = workdir
        self._cache = {}

    def get(self, key, make):
        if key not in self._cache:
            self._cache[key] = make()
        return self._cache[key]

    @property
    def x(self):
        return self.get("x", lambda: unit_rows(self.args.n, 0))

    @property
    def q(self):
        return self.get("q", lambda: unit_rows(self.args.nq, 1))

    @property
    def ids(self):
        return self.get("ids", lambda: random_ids(self.args.n, 2))

    def index(self, with_ids: bool):
        def make():
            index = tarnel.Index(D)
            index.add(self.x, ids=self.ids if with_ids else None)
            return index
        return self.get(("index", with_ids), make)

    def saved(self, with_ids: bool) -> str:
        def make():
            path = os.path.join(self.workdir, "ids" if with_ids else "seq")
            self.index(with_ids).save(path)
            return path
        return self.get(("saved", with_ids), make)


def filter_section(data: Data, faiss, args) -> None:
    n, k, os_ = args.n, args.k, args.oversample
    x, q, ids = data.x, data.q, data.ids
    rng = np.random.default_rng(3)
    seq, rand = data.index(False), data.index(True)
    allowed = {s: rng.choice(n, max(1, round(s * n)), replace=False) for s in SELECTIVITIES}
    per_query_s = 0.01
    per_query = [rng.choice(n, round(per_query_s * n), replace=False) for _ in range(len(q))]
    masks = {}
    for s, rows in allowed.items():
        m = np.zeros(n, bool)
        m[rows] = True
        masks[s] = m
    pq_mask = np.zeros((len(q), n), bool)
    for i, rows in enumerate(per_query):
        pq_mask[i, rows] = True
    t0 = time.perf_counter()
    truths = exact_filtered(x, q, [None, *masks.values(), pq_mask], k)
    truth_none, truth_pq = truths[0], truths[-1]
    truth = dict(zip(masks, truths[1:-1]))
    print(f"\nexact filtered ground truth: {time.perf_counter() - t0:.1f} s")
    peers = faiss_indexes(faiss, x) if faiss is not None else {}

    labels = {None: "none"} | {s: f"{100 * s:g}%" for s in SELECTIVITIES} | {"pq": f"{100 * per_query_s:g}% per query"}
    time_rows, recall_rows = [], []
    unfiltered = {}
    for key in labels:
        fns, res = {}, {}
        if key is None:
            fns["tarnel"] = lambda: seq.search(q, k)
            fns["tarnel ids"] = lambda: rand.search(q, k)
            for name, p in peers.items():
                fns[name] = (lambda p=p: p.search(q, k))
            t_truth = truth_none
        elif key == "pq":
            fns["tarnel"] = lambda: seq.search(q, k, filter=per_query)
            rand_pq = [ids[r] for r in per_query]
            fns["tarnel ids"] = lambda: rand.search(q, k, filter=rand_pq)
            fns["over-fetch"] = lambda: over_fetch(seq, q, k, os_, lambda f: np.take_along_axis(pq_mask, f, 1))
            t_truth = truth_pq
        else:
            rows, m = allowed[key], masks[key]
            rand_rows = ids[rows]
            fns["tarnel"] = lambda: seq.search(q, k, filter=rows)
            fns["tarnel ids"] = lambda: rand.search(q, k, filter=rand_rows)
            fns["over-fetch"] = lambda: over_fetch(seq, q, k, os_, lambda f: m[f])
            for name, p in peers.items():
                fns[name] = (lambda p=p: faiss_selected(faiss, p, q, k, rows))
            t_truth = truth[key]
        for name, fn in fns.items():
            res[name] = fn()
        if key is not None:  # tarnel's unfiltered searches alternate with its filtered ones
            fns["tarnel base"] = lambda: seq.search(q, k)
            fns["tarnel ids base"] = lambda: rand.search(q, k)
        t = interleaved(fns, args.repeat)
        if key is None:
            unfiltered = t
        else:
            unfiltered.update({"tarnel": t.pop("tarnel base"), "tarnel ids": t.pop("tarnel ids base")})
        rec = {}
        for name, r in res.items():
            if name == "over-fetch":
                rec[name] = recall(r[0], t_truth)
                rec["short"] = r[1]
            elif name == "tarnel ids":
                back = np.where(t_truth >= 0, ids[np.maximum(t_truth, 0)], -1)
                rec[name] = recall(np.asarray(r[1]), back)
            else:
                rec[name] = recall(np.asarray(r[1]), t_truth)
        allowed_n = n if key is None else (len(per_query[0]) if key == "pq" else len(allowed[key]))

        def ms(name):
            return 1e3 * t[name] if name in t else "-"

        def vs(name, base):
            return f"{t[name] / unfiltered[base]:.3g}" if name in t else "-"

        time_rows.append([labels[key], allowed_n, ms("tarnel"), vs("tarnel", "tarnel"),
                          ms("tarnel ids"), vs("tarnel ids", "tarnel ids"), ms("over-fetch"),
                          *[x for name in peers for x in (ms(name), vs(name, name))]])
        recall_rows.append([labels[key], *[f"{rec[name]:.3f}" if name in rec else "-"
                                           for name in ("tarnel", "tarnel ids", "over-fetch", "short", *peers)]])
        if key == 0.5:
            r = t["tarnel"] / unfiltered["tarnel"]
            target("filtered at 50% <= 1.1x unfiltered time", f"{r:.2f}x", r <= 1.1)
        if key == 0.01:
            r = unfiltered["tarnel"] / t["tarnel"]
            target("filtered at 1% >= 20x faster than unfiltered", f"{r:.1f}x faster", r >= 20)
    print(f"\n### Filtered search, n={n}, nq={len(q)}, k={k}: ms per batch of {len(q)} queries "
          f"(vs unfiltered: time / the same system's unfiltered time; tarnel's unfiltered searches are "
          f"timed again, alternating, beside each of its filtered ones, faiss's once in the first row)\n")
    heads = ["filter", "allowed", "tarnel ms", "vs unfiltered", "tarnel int64 ids ms", "vs unfiltered",
             f"over-fetch x{os_} ms"]
    for name in peers:
        heads += [f"{name}+IDSelectorBatch ms", "vs unfiltered"]
    common.print_table(heads, time_rows)
    print(f"\n### Filtered search recall@{k} against the exact filtered top {k} (float inner product)\n")
    heads = ["filter", "tarnel", "tarnel int64 ids", f"over-fetch x{os_}", f"over-fetch: share < {k} rows",
             *peers]
    common.print_table(heads, recall_rows)
    print(f"\n{usearch_note()}")
    print("tarnel int64 ids: the same rows added with random int64 ids, filtered by those ids. Over-fetch: "
          f"tarnel's unfiltered search of {k * os_} rows, the disallowed dropped by a bool-array lookup.")


def text_section(faiss, args) -> None:
    from text_data import load_demo_text_set

    x, q, _ = load_demo_text_set()
    n, k, os_ = len(x), args.k, args.oversample
    index = tarnel.Index(D)
    index.add(x)
    rng = np.random.default_rng(4)
    allowed = {s: rng.choice(n, max(k, round(s * n)), replace=False) for s in SELECTIVITIES}
    masks = []
    for rows in allowed.values():
        m = np.zeros(n, bool)
        m[rows] = True
        masks.append(m)
    truths = exact_filtered(x, q, masks, k)
    peers = faiss_indexes(faiss, x) if faiss is not None else {}
    rows_out = []
    for (s, rows), m, truth in zip(allowed.items(), masks, truths):
        found, short = over_fetch(index, q, k, os_, lambda f: m[f])
        row = [recall(index.search(q, k, filter=rows)[1], truth), recall(found, truth), short]
        row += [recall(faiss_selected(faiss, p, q, k, rows)[1], truth) for p in peers.values()]
        rows_out.append([f"{100 * s:g}%", len(rows), *[f"{v:.3f}" for v in row]])
    print(f"\n### Filtered recall@{k} on real text (demo set: n={n}, {len(q)} questions, 384-d sentence "
          f"embeddings)\n")
    common.print_table(["filter", "allowed", "tarnel", f"over-fetch x{os_}", f"over-fetch: share < {k} rows",
                        *peers], rows_out)


def remove_section(data: Data, args) -> None:
    n, k, q = args.n, args.k, data.q
    rng = np.random.default_rng(5)
    gone_rows = rng.choice(n, n // 10, replace=False)
    batch = 1000
    rows_out, search_rows = [], []
    for with_ids in (False, True):
        label = "random int64 ids" if with_ids else "sequential ids"
        directory = data.saved(with_ids)
        gone = data.ids[gone_rows] if with_ids else gone_rows.astype(np.int64)
        one_call, batched = [], []
        for _ in range(args.repeat):  # each repetition removes from its own fresh copy
            index = tarnel.Index.load(directory)
            t0 = time.perf_counter()
            removed = index.remove(gone)
            one_call.append(time.perf_counter() - t0)
            assert removed == len(gone) and len(index) == n - len(gone), (removed, len(index))
            index = tarnel.Index.load(directory)
            t0 = time.perf_counter()
            for lo in range(0, len(gone), batch):
                index.remove(gone[lo:lo + batch])
            batched.append(time.perf_counter() - t0)
        t1, tb = float(np.median(one_call)), float(np.median(batched))
        rows_out.append([label, len(gone), 1e3 * t1, len(gone) / t1, 1e3 * tb, len(gone) / tb])
        if with_ids:
            target("remove >= 5M ids/s (random int64 ids, one call)", f"{len(gone) / t1 / 1e6:.1f}M ids/s",
                   len(gone) / t1 >= 5e6)
        else:
            target("remove >= 5M ids/s (sequential ids, one call)", f"{len(gone) / t1 / 1e6:.1f}M ids/s",
                   len(gone) / t1 >= 5e6)

        holed = tarnel.Index.load(directory)
        holed.remove(gone)
        compacted = tarnel.Index.load(directory)
        compacted.remove(gone)
        t0 = time.perf_counter()
        compacted.compact()
        t_compact = time.perf_counter() - t0
        full = data.index(with_ids)
        r_h, r_c = holed.search(q, k), compacted.search(q, k)
        same = np.array_equal(r_h[1], r_c[1])
        leaked = int(np.isin(r_h[1], gone).sum())
        t = interleaved({"full": lambda: full.search(q, k), "holed": lambda: holed.search(q, k),
                         "compacted": lambda: compacted.search(q, k)}, args.repeat)
        search_rows.append([label, 1e3 * t["full"], 1e3 * t["holed"], 1e3 * t["compacted"],
                            t["holed"] / t["compacted"], "yes" if same else "NO", leaked, 1e3 * t_compact,
                            holed.byte_size / len(holed), compacted.byte_size / len(compacted)])
    print(f"\n### Remove 10% of {n} rows at random\n")
    common.print_table(["ids", "removed", "one call ms", "ids/s", f"calls of {batch} ms", "ids/s"], rows_out)
    print(f"\nSearch after the remove (nq={len(q)}, k={k}), ms per batch: the full index, the index with the removed "
          f"rows still in it, and a copy compacted to the live rows\n")
    common.print_table(["ids", "full ms", "removed ms", "compacted ms", "removed / compacted",
                        "same results", "removed ids returned", "compact() ms", "bytes/row removed",
                        "bytes/row compacted"], search_rows)


def build_large(n: int, directory: str) -> float:
    """An index of n rows added a slice at a time (the floats of all n are never held), saved to
    `directory`; returns the seconds the adds took."""
    index = tarnel.Index(D)
    t = 0.0
    for i, lo in enumerate(range(0, n, SLICE)):
        rows = unit_rows(min(SLICE, n - lo), 100 + i)
        t0 = time.perf_counter()
        index.add(rows)
        t += time.perf_counter() - t0
    index.save(directory)
    return t


def mmap_section(data: Data, args) -> None:
    k, q = args.k, data.q
    open_rows, child_rows, qps_rows = [], [], []
    cases = [(n, with_ids) for n in args.mmap_n for with_ids in ((False, True) if n == args.n else (False,))]
    for n, with_ids in cases:
        label = "int64 ids" if with_ids else "sequential"
        if n == args.n:
            directory = data.saved(with_ids)
        else:
            directory = os.path.join(data.workdir, f"large-{n}")
            t_add = build_large(n, directory)
            print(f"\nn={n}: built by adding slices of {SLICE} rows, {t_add:.0f} s of adds", flush=True)
        size_mib = sum(os.path.getsize(os.path.join(directory, f)) for f in os.listdir(directory)) / 2**20
        t = interleaved({"mmap": lambda: tarnel.Index.load(directory, mmap=True),
                         "load": lambda: tarnel.Index.load(directory)}, args.repeat)
        open_rows.append([n, label, size_mib, 1e3 * t["mmap"], 1e3 * t["load"], t["load"] / t["mmap"]])
        target(f"mmap open <= 50 ms, n={n}, {label} (warm cache, in process)", f"{1e3 * t['mmap']:.1f} ms",
               t["mmap"] <= 0.05)
        for mmap in (True, False):
            for cold in (True, False):
                r = child_json(["--open-child", directory, str(int(mmap)), str(int(cold)), str(args.nq), str(k)])
                cache = "cold" if cold else "warm"
                child_rows.append([n, label, "mmap=True" if mmap else "load()", cache,
                                   "-" if r["cached_mib"] is None else r["cached_mib"],
                                   1e3 * r["open_s"], r["open_kib"] / 1024, 1e3 * r["first_s"],
                                   r["after_first_kib"] / 1024, 1e3 * r["batch_s"]])
                if mmap:
                    target(f"mmap open <= 50 ms, n={n}, {label} ({cache} cache, fresh process)",
                           f"{1e3 * r['open_s']:.1f} ms", r["open_s"] <= 0.05)
                    target(f"RSS growth of a mapped open <= 10 MB, n={n}, {label} ({cache})",
                           f"{r['open_kib'] / 1024:.1f} MiB", r["open_kib"] * 1024 <= 10_000_000)
        mapped = tarnel.Index.load(directory, mmap=True)
        loaded = tarnel.Index.load(directory)
        same = np.array_equal(mapped.search(q, k)[1], loaded.search(q, k)[1])
        # every round, however slow: a ratio held to a target needs more than one sample a side
        t = interleaved({"mmap": lambda: mapped.search(q, k), "load": lambda: loaded.search(q, k)}, args.repeat,
                        slow=float("inf"))
        ratio = t["load"] / t["mmap"]
        qps_rows.append([n, label, len(q) / t["mmap"], len(q) / t["load"], ratio, "yes" if same else "NO"])
        target(f"mapped q/s >= 0.95x loaded, n={n}, {label}", f"{ratio:.3f}x", ratio >= 0.95)
        del mapped, loaded
        if n != args.n:
            shutil.rmtree(directory)
    print("\n### Opening a saved index (in process, warm page cache), ms\n")
    common.print_table(["n", "ids", "files MiB", "load(mmap=True) ms", "load() ms", "load / mmap"], open_rows)
    print("\nIn a fresh process: cold = each file fsynced and dropped from the page cache (posix_fadvise "
          "DONTNEED) before the open; 'cached' is what fincore saw just before it. RSS growth is VmRSS after "
          f"minus before the open. First search: one query; batch: {len(q)} queries right after it.\n")
    common.print_table(["n", "ids", "open", "cache", "cached MiB", "open ms", "RSS growth MiB", "first search ms",
                        "RSS growth after it MiB", "batch ms"], child_rows)
    print(f"\nSteady state, nq={len(q)}, k={k}, alternating\n")
    common.print_table(["n", "ids", "mapped q/s", "loaded q/s", "mapped / loaded", "same results"], qps_rows)


def share_section(data: Data, args) -> None:
    directory = data.saved(False)
    one_load = share_run(directory, [False], args.nq, args.k)
    one_map = share_run(directory, [True], args.nq, args.k)
    two_map = share_run(directory, [True, True], args.nq, args.k)
    rows = []
    for label, reports in (("1 process, load()", one_load), ("1 process, mmap", one_map),
                           ("2 processes, mmap", two_map)):
        for i, r in enumerate(reports):
            rows.append([label, i + 1, r["file_rss_kib"] / 1024, r["file_pss_kib"] / 1024, r["anon_kib"] / 1024,
                         r["total_kib"] / 1024, 1e3 * r["search_s"]])
        if len(reports) > 1:
            rows.append([label, "sum", sum(r["file_rss_kib"] for r in reports) / 1024,
                         sum(r["file_pss_kib"] for r in reports) / 1024,
                         sum(r["anon_kib"] for r in reports) / 1024,
                         sum(r["total_kib"] for r in reports) / 1024, "-"])
    base = one_load[0]["total_kib"]
    both = sum(r["total_kib"] for r in two_map)
    print(f"\n### Two processes mapping one index (n={args.n}); MiB held while every process has its index open "
          f"and has searched it\n")
    common.print_table(["setup", "process", "index files Rss", "index files Pss", "anon growth", "attributed",
                        f"search ms (nq={args.nq})"], rows)
    print(f"\nattributed = Pss of the index files' mappings + growth of anonymous Pss since before the open. "
          f"Two mapped processes together: {both / base:.2f}x one loaded index")
    target("two mapped processes <= 1.3x one loaded index", f"{both / base:.2f}x", both <= 1.3 * base)


def ids_section(data: Data, args) -> None:
    seq, rand = data.index(False), data.index(True)
    rows = []
    for label, index in (("sequential (default)", seq), ("random int64", rand)):
        rows.append([label, len(index), index.byte_size, index.bytes_per_vec, index.byte_size / len(index)])
    extra = rand.byte_size / len(rand) - seq.byte_size / len(seq)
    print(f"\n### Id overhead, n={args.n}\n")
    common.print_table(["ids", "len", "byte_size", "bytes_per_vec", "byte_size / len"], rows)
    print(f"\nrandom int64 ids cost {extra:.2f} bytes per vector more than sequential ids")
    target("explicit ids <= 16 bytes/vector more", f"{extra:.2f} B", extra <= 16)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--open-child":
        d, mmap, cold, nq, k = sys.argv[2:7]
        return open_child(d, mmap == "1", cold == "1", int(nq), int(k))
    if len(sys.argv) > 1 and sys.argv[1] == "--share-child":
        d, mmap, nq, k = sys.argv[2:6]
        return share_child(d, mmap == "1", int(nq), int(k))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="n = 100,000 (unless --n is given)")
    parser.add_argument("--nq", type=int, default=100)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--oversample", type=int, default=10, help="over-fetch factor of the drop-after peer")
    parser.add_argument("--repeat", type=int, default=3, help="timed rounds; the median is reported")
    parser.add_argument("--sections", default=",".join(SECTIONS), help=f"comma list of {', '.join(SECTIONS)}")
    parser.add_argument("--mmap-n", default=None,
                        help="comma list of index sizes for the mmap section (default: --n; a size other than "
                             "--n is built slice by slice, 10,000,000 needs about 2.5 GB of disk and memory)")
    parser.add_argument("--workdir", default=None, help="where the saved indexes go, in a temporary directory "
                                                        "removed at the end (default: the system's; it must be "
                                                        "on disk, not tmpfs, for the cold-cache opens)")
    args = parser.parse_args()
    if args.quick and "--n" not in sys.argv:
        args.n = 100_000
    args.mmap_n = [args.n] if args.mmap_n is None else [int(v) for v in args.mmap_n.split(",")]
    sections = [s.strip() for s in args.sections.split(",") if s.strip()]
    unknown = set(sections) - set(SECTIONS)
    if unknown:
        sys.exit(f"unknown sections {sorted(unknown)}; choose from {', '.join(SECTIONS)}")
    faiss = import_faiss()
    print(common.machine_line(faiss))
    print(f"bench_store: n={args.n}, d={D}, nq={args.nq}, k={args.k}, repeat={args.repeat}, "
          f"sections={','.join(sections)}")
    if faiss is None:
        print("faiss is not installed (pip install faiss-cpu): its rows are left out")
    workdir = tempfile.mkdtemp(prefix="bench_store-", dir=args.workdir)
    try:
        data = Data(args, workdir)
        for name in sections:
            t0 = time.perf_counter()
            {"filter": lambda: filter_section(data, faiss, args), "text": lambda: text_section(faiss, args),
             "remove": lambda: remove_section(data, args), "mmap": lambda: mmap_section(data, args),
             "share": lambda: share_section(data, args), "ids": lambda: ids_section(data, args)}[name]()
            print(f"\n({name}: {time.perf_counter() - t0:.0f} s)", flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if TARGETS:
        print("\n### Targets\n")
        common.print_table(["target", "measured", ""], [[t, v, mark(m)] for t, v, m in TARGETS])


if __name__ == "__main__":
    main()
