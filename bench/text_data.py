"""Loader for the real-text sentence-embedding set made by scripts/make_text_embeddings.py.

The full set (about 61,000 passages of English prose, all-MiniLM-L6-v2, 384-d)
lives outside the repository, in $TARNEL_DATA or ~/.cache/tarnel/text384; the
small demo set (12,000 passages, 20 hand-written questions) ships in the
package as tarnel/data/demo_text.npz.

    from text_data import load_text_set, load_demo_text_set
    base, queries, meta = load_text_set()
"""
from __future__ import annotations

import gzip
import json
import os

import numpy as np

SCRIPT = "scripts/make_text_embeddings.py"
DEMO_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "tarnel-python", "tarnel", "data", "demo_text.npz")


def default_path() -> str:
    return os.environ.get("TARNEL_DATA") or os.path.join(os.path.expanduser("~"), ".cache", "tarnel", "text384")


def load_text_set(path: str | None = None, texts: bool = False):
    """(base float32 (n, 384), queries float32 (1000, 384), meta dict) from the set at `path`.

    Rows are unit length up to float16 rounding. With texts=True, meta also
    gets "base_texts" / "base_sources" / "query_texts" lists in row order.
    """
    path = path or default_path()
    need = ["base.npy", "queries.npy", "meta.json"]
    missing = [f for f in need if not os.path.isfile(os.path.join(path, f))]
    if missing:
        raise FileNotFoundError(
            f"text embedding set not found in {path} (missing {', '.join(missing)}); "
            f"make it with: python {SCRIPT} --out {path}   (about 15-30 minutes, offline; "
            f"or set TARNEL_DATA to where it was written)")
    with open(os.path.join(path, "meta.json"), encoding="utf-8") as f:
        meta = json.load(f)
    base = np.load(os.path.join(path, "base.npy")).astype(np.float32)
    queries = np.load(os.path.join(path, "queries.npy")).astype(np.float32)
    if base.shape[0] != meta["n_base"] or queries.shape[0] != meta["n_queries"] or \
            base.shape[1] != meta["dim"] or queries.shape[1] != meta["dim"]:
        raise ValueError(f"{path}: arrays {base.shape}, {queries.shape} disagree with meta.json; "
                         f"rerun python {SCRIPT}")
    if texts:
        rows = [json.loads(line) for line in open(os.path.join(path, "passages.jsonl"), encoding="utf-8")]
        meta["base_texts"] = [r["text"] for r in rows]
        meta["base_sources"] = [r["source"] for r in rows]
        with open(os.path.join(path, "queries.txt"), encoding="utf-8") as f:
            meta["query_texts"] = f.read().splitlines()
    return base, queries, meta


def load_demo_text_set(path: str | None = None):
    """The shipped demo set: (base float32, queries float32, meta) with texts in meta."""
    path = path or DEMO_PATH
    if not os.path.isfile(path):
        raise FileNotFoundError(f"demo text set not found at {path}; make it with: "
                                f"python {SCRIPT} --demo {path}")
    with np.load(path) as z:
        ungz = lambda k: gzip.decompress(z[k].tobytes()).decode("utf-8").split("\n")
        meta = json.loads(z["meta_json"].tobytes().decode("utf-8"))
        meta["base_texts"] = ungz("base_text_gz")
        meta["base_sources"] = ungz("base_source_gz")
        meta["query_texts"] = ungz("queries_text_gz")
        return z["base"].astype(np.float32), z["queries"].astype(np.float32), meta
