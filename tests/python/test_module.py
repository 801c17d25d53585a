"""The module frame: registered names, constants, docstrings, argument rules, error types."""
import inspect

import numpy as np
import pytest

import _tarnel
import tarnel

FUNCTIONS = [
    "rank_transform",
    "rank_to_bucket",
    "bucket_ranks",
    "pack_buckets",
    "unpack_buckets",
    "rankquant_bytes_per_vec",
    "bucket_centre",
    "rank_norm",
    "rankquant_norm",
    "rankquant_eval_search",
]
CLASSES = ["Rank", "RankQuant", "Bitmap", "SignBitmap"]
CONSTANTS = {"MAX_DIM": 65535, "MAX_SIGN_BITMAP_DIM": 16777216, "MAX_VECTORS": 67108864}
INTERPRETER_OWN = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_names_in_registration_order():
    names = [n for n in vars(_tarnel) if n not in INTERPRETER_OWN]
    classes = [n for n in CLASSES if hasattr(_tarnel, n)]
    assert names == classes + FUNCTIONS + list(CONSTANTS)
    for name, value in CONSTANTS.items():
        assert getattr(_tarnel, name) == value and type(getattr(_tarnel, name)) is int
    assert _tarnel.__doc__ == "The native extension module backing the `tarnel` Python package."


def test_package_reexports_module():
    classes = [n for n in CLASSES if hasattr(_tarnel, n)]
    for name in classes + FUNCTIONS + list(CONSTANTS):
        assert getattr(tarnel, name) is getattr(_tarnel, name)
    assert not hasattr(_tarnel, "FatalCoreError")
    assert issubclass(tarnel.FatalCoreError, BaseException)
    assert not issubclass(tarnel.FatalCoreError, Exception)


@pytest.mark.parametrize(
    "name, params",
    [
        ("rank_transform", ["v"]),
        ("rank_to_bucket", ["rank", "d", "bits"]),
        ("bucket_ranks", ["ranks", "bits"]),
        ("pack_buckets", ["buckets", "bits"]),
        ("unpack_buckets", ["packed", "d", "bits"]),
        ("rankquant_bytes_per_vec", ["d", "bits"]),
        ("bucket_centre", ["bucket", "bits"]),
        ("rank_norm", ["d"]),
        ("rankquant_norm", ["d", "bits"]),
        ("rankquant_eval_search", ["corpus", "queries", "bits", "k"]),
    ],
)
def test_text_signatures(name, params):
    fn = getattr(_tarnel, name)
    assert list(inspect.signature(fn).parameters) == params
    assert fn.__text_signature__ == f"({', '.join(params)})"
    assert fn.__module__ == "_tarnel"


def test_docstrings_exact():
    assert _tarnel.rank_transform.__doc__ == (
        "Dimension-wise rank transform: `out[k]` = rank of `v[k]` among `v` (ties\n"
        "broken by index), equivalent to numpy `argsort(argsort(v))`. Returns a 1-D\n"
        "`uint16` array; `len(v)` must be <= 65535 (the u16 rank invariant)."
    )
    assert _tarnel.pack_buckets.__doc__ == (
        "Pack bucket indices (each in `[0, 1 << bits)`) into a dense byte stream.\n"
        "`bits` \u2208 {1, 2, 4}; `len(buckets)` must be a multiple of `8 / bits`."
    )
    assert _tarnel.rankquant_norm.__doc__ == (
        "Analytical L2 norm of a mean-centred `bits`-bit RankQuant vector of length\n"
        "`d` (assumes uniform bucket composition, exact for permutation ranks)."
    )
    assert _tarnel.rankquant_eval_search.__doc__ == (
        "Eval-only symmetric RankQuant-style search for arbitrary `bits` in `1..=7`.\n\n"
        "This rank-transforms and buckets the raw `corpus`/`queries` matrices on the\n"
        "fly, so it supports non-byte-aligned widths such as `bits=3` without changing\n"
        "`RankQuant` storage or `.tnrq` persistence. Returns `(scores, indices)` with\n"
        "the same shape contract as `RankQuant.search`."
    )


def test_keyword_and_integer_argument_rules():
    assert _tarnel.rank_to_bucket(rank=9, d=10, bits=2) == 3
    assert _tarnel.rank_to_bucket(np.uint16(9), np.int64(10), np.uint8(2)) == 3
    with pytest.raises(TypeError, match="'d'"):
        _tarnel.rank_to_bucket(1, "10", 2)
    with pytest.raises(TypeError, match="'d'"):
        _tarnel.rank_to_bucket(1, 10.0, 2)
    with pytest.raises(OverflowError):
        _tarnel.rank_norm(-1)
    with pytest.raises(OverflowError):
        _tarnel.bucket_centre(0, 256)
    with pytest.raises(OverflowError):
        _tarnel.rank_to_bucket(70000, 80000, 2)
    with pytest.raises(TypeError, match="missing required argument 'bits'"):
        _tarnel.rank_to_bucket(1, 10)
    with pytest.raises(TypeError, match="unexpected keyword argument 'width'"):
        _tarnel.rank_norm(d=4, width=3)
    with pytest.raises(TypeError, match="given by name"):
        _tarnel.rank_norm(4, d=4)
    with pytest.raises(TypeError, match="at most 1 argument"):
        _tarnel.rank_norm(4, 5)


@pytest.mark.parametrize("module_name, stub_name", [("_tarnel", "_tarnel.pyi"), ("tarnel._ext", "_ext.pyi")])
def test_type_stub_matches_module(module_name, stub_name):
    import ast
    import importlib
    from pathlib import Path

    module = importlib.import_module(module_name)
    stub = Path(tarnel.__file__).with_name(stub_name)
    tree = ast.parse(stub.read_text())
    top = {}
    for node in tree.body:
        typing_only = isinstance(node, ast.ClassDef) and any(
            isinstance(b, ast.Name) and b.id == "TypedDict" for b in node.bases)
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not typing_only:
            top[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            top[node.target.id] = node
    public = [n for n in vars(module) if not n.startswith("_")]
    assert sorted(public) == sorted(n for n in top if not n.startswith("_"))
    for name in public:
        obj = getattr(module, name)
        if isinstance(obj, type):
            stubbed = {m.name for m in top[name].body if isinstance(m, ast.FunctionDef)}
            protocols = {"__len__", "__enter__", "__exit__"} & set(vars(obj))  # the stub declares those it has
            members = {m for m in vars(obj) if not m.startswith("_")} | protocols | {"__new__"}
            assert members == stubbed, name
        elif callable(obj):
            params = [a.arg for a in top[name].args.args]
            assert params == list(inspect.signature(obj).parameters), name
