// Module functions over the native indexes of both modules: shortlists with
// their counts, truncation, and the header of an index file.
#include <tuple>
#include <type_traits>

#include "index_header.hpp"
#include "native_types.hpp"

namespace tarnel::py {

// One slot per core, placed by native_slot in the order of NativeCores. The slots start out null
// and match no object until capture_native_types fills them, because visit_native compares them
// with Py_TYPE, which is not null for a live object. A filled slot owns a reference, so the class
// stays alive even if its module attribute is rebound. The table belongs to the process, not to
// one module object.
std::array<PyObject*, std::tuple_size_v<NativeCores>> g_native_types{};

namespace {

// The class named IndexTraits<Core>::name in `module`, checked to be a type
// whose instances have the IndexObject<Core> layout.
template <class Core>
void capture_type(PyObject* module) {
    const char* name = IndexTraits<Core>::name;
    Ref type = check(PyObject_GetAttrString(module, name));
    bool ok = PyType_Check(type.get());
    if (ok) {
        // as_index<Core> reads an instance as IndexObject<Core>, so a class with another instance
        // size must not get into the table. The size is what is compared here; the fields
        // themselves are not inspected.
        Ref size = check(PyObject_GetAttrString(type.get(), "__basicsize__"));
        const Py_ssize_t basic = PyLong_AsSsize_t(size.get());
        // -1 is both a possible value and the error result of PyLong_AsSsize_t; only the pending
        // exception tells them apart.
        if (basic == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
        ok = basic == static_cast<Py_ssize_t>(sizeof(IndexObject<Core>));
    }
    if (!ok) raise(PyExc_ImportError, cat("tarnel._ext: ", name, " is not the native index class it was built for"));
    // The slot is touched only after the checks passed, so a refused class leaves the earlier
    // entry in place. When the module is executed again, the reference held from the first run is
    // dropped before the new one is stored.
    PyObject*& slot = g_native_types[native_slot<Core>()];
    Py_XDECREF(slot);
    slot = type.release();
}

// Calls body(std::type_identity<Core>{}) for the Core of Allowed... whose
// class `obj` is an instance of; a TypeError naming the accepted classes
// otherwise.
template <class... Allowed, class Body>
PyObject* with_index(const char* func, const char* accepted, PyObject* obj, Body&& body) {
    // visit_native discards what its body returns, so the result travels out through this captured
    // variable.
    PyObject* result = nullptr;
    // The match is on the exact type, tried in the order of Allowed, and stops at the first hit.
    // body is instantiated for every core in Allowed, so it must compile for each of them even
    // though at most one runs.
    if (!visit_native<Allowed...>(obj, [&]<class Core>(std::type_identity<Core> t) { result = body(t); }))
        raise(PyExc_TypeError, cat(func, "() argument 'index' must be ", accepted, ", not ", type_name_of(obj)));
    return result;
}

// ---------------------------------------------------------------------------
// shortlist

constexpr char kShortlistDoc[] =
    "shortlist(index, queries, m, allowed=None)\n--\n\n"
    "The batched shortlists of a ``_tarnel.SignBitmap`` or ``_tarnel.Bitmap``\n"
    "with the count each entry was ranked by: returns ``(counts, ids)``, both\n"
    "``uint32`` of shape ``(nq, min(m, len(index)))``. ``ids`` is exactly\n"
    "``index.top_m_candidates_batched(queries, m)``; ``counts`` holds the\n"
    "Hamming distances (SignBitmap, ascending along a row) or the top-set\n"
    "overlaps (Bitmap, descending). Arguments are checked as that method checks\n"
    "them. Any other index type is a ``TypeError``.\n\n"
    "With ``allowed`` (a ``RowSet`` over the index's rows; SignBitmap only) the\n"
    "shortlists take those rows alone: ``min(m, len(allowed))`` per query.";

// Works in a fixed order: take access, check the arguments against the index, copy the queries,
// scan without the GIL, then shape the two flat result vectors into matrices of equal size.
template <class Core>
PyObject* shortlist_of(PyObject* obj, PyObject* queries_arg, PyObject* m_arg, PyObject* allowed_arg) {
    // Taken before dim() and len() are read and held until the function returns, so the checks
    // below still describe the index while the scan runs without the GIL.
    Access access = shared<Core>(obj);
    const Core& index = *as_index<Core>(obj)->core;
    const std::uint64_t m = arg_u64(m_arg, "m");
    FloatArray queries = float_matrix_arg(queries_arg, index.dim());
    // Null stands for no restriction. The RowSet is checked against the current len(), which is
    // why the access guard has to be held already.
    const RowFilter* filter = row_set_arg(allowed_arg, index.len());
    if constexpr (!std::is_same_v<Core, SignBitmap>) {
        if (filter) raise(PyExc_TypeError, "shortlist() takes allowed rows for a SignBitmap only");
    }
    // Comes before the copy and the scan, so a batch whose work count would overflow is refused
    // before memory is spent on it.
    check_batch_work(queries.rows, index.len(), index.words_per_vec(), "batch * index size overflows usize");
    // The scan runs without the GIL, when another Python thread may write to the caller's array;
    // it therefore reads a private copy.
    BigBuffer<float> q = queries.copy();
    Shortlists r = without_gil(
        [&] {
            // Compiled for SignBitmap alone, so Bitmap needs no shortlists_allowed. A Bitmap call
            // with a filter was already refused above and cannot fall through to the unfiltered
            // scan.
            if constexpr (std::is_same_v<Core, SignBitmap>) {
                if (filter) return index.shortlists_allowed(q.data(), q.size(), m, *filter);
            }
            return index.shortlists_with_counts(q.data(), q.size(), m);
        },
        bit_scan_units(q.size(), index));
    // The row width has to equal what the core returned per query. With 40 vectors and m = 100 it
    // is 40; with a filter of 25 rows it is 25; with m = 10 it is 10 in both cases.
    const std::uint64_t m_eff = std::min(m, filter ? filter->count() : index.len());
    const char* size_message = "result size (batch * m) overflows usize";
    Ref counts = shortlist_matrix(std::move(r.counts), queries.rows, m_eff, size_message,
                                  IndexTraits<Core>::batched_flatten_message);
    Ref ids = shortlist_matrix(std::move(r.ids), queries.rows, m_eff, size_message,
                               IndexTraits<Core>::batched_flatten_message);
    // PyTuple_Pack takes its own references, so the two Refs still release theirs on return and
    // the tuple ends up the sole owner.
    return check(PyTuple_Pack(2, counts.get(), ids.get())).release();
}

// The 3 is the number of required arguments: allowed may be left out. Dispatch on the class of
// a[0] comes before the other arguments are looked at, so a wrong index type is reported first.
PyObject* py_shortlist(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[4];
        parse_args("shortlist", args, kw, {"index", "queries", "m", "allowed"}, 3, a);
        return with_index<SignBitmap, Bitmap>("shortlist", "a _tarnel.SignBitmap or _tarnel.Bitmap", a[0],
                                              [&]<class Core>(std::type_identity<Core>) {
                                                  return shortlist_of<Core>(a[0], a[1], a[2], a[3]);
                                              });
    });
}

// ---------------------------------------------------------------------------
// truncate

constexpr char kTruncateDoc[] =
    "truncate(index, n)\n--\n\n"
    "Drop every vector of a native index (``_tarnel.Rank``, ``RankQuant``,\n"
    "``SignBitmap``, ``Bitmap``, ``tarnel.NormalRankQuant``, ``IdMap``,\n"
    "``Refine`` or ``Partitions``) past the first ``n``, keeping those as they\n"
    "are. ``ValueError`` if ``n > len(index)``.\n"
    "Needs exclusive access, like ``add``: while another thread uses the index\n"
    "it raises the ``RuntimeError`` the index's own mutators raise.";

// Runs under exclusive access and keeps the GIL throughout. The bound is inclusive: for 10 vectors
// n = 10 is accepted and drops nothing, while n = 11 raises before the core is touched.
template <class Core>
PyObject* truncate_of(PyObject* obj, PyObject* n_arg) {
    Access access = exclusive<Core>(obj);
    Core& index = *as_index<Core>(obj)->core;
    const std::uint64_t n = arg_u64(n_arg, "n");
    if (n > index.len())
        raise(PyExc_ValueError, cat("truncate: n = ", n, " exceeds the ", index.len(), " vectors the index holds"));
    index.undo_adds_after(n);
    Py_RETURN_NONE;
}

PyObject* py_truncate(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("truncate", args, kw, {"index", "n"}, a);
        return with_index<Rank, RankQuant, SignBitmap, Bitmap, NormalRankQuant, IdMap, Refine, Partitions>(
            "truncate", kAnyNative, a[0],
            [&]<class Core>(std::type_identity<Core>) { return truncate_of<Core>(a[0], a[1]); });
    });
}

// ---------------------------------------------------------------------------
// take_rows

constexpr char kTakeRowsDoc[] =
    "take_rows(index, rows)\n--\n\n"
    "A new index of the same class holding the vectors at ``rows`` (1-D\n"
    "integers below ``len(index)``), in that order: how a compaction copies a\n"
    "stage (``tarnel.NormalRankQuant``, ``_tarnel.SignBitmap``, ``Refine``,\n"
    "``Partitions``, whose rows are renumbered in that order and keep their\n"
    "lists, or ``IdMap``; an IdMap's rows must be live and ascending). The index\n"
    "is left as it is.";

// Builds a separate core from the chosen rows under shared access, so searches on the source may
// go on meanwhile, and wraps it in the class of the source object.
template <class Core>
PyObject* take_rows_of(PyObject* obj, PyObject* rows_arg) {
    Access access = shared<Core>(obj);
    const Core& index = *as_index<Core>(obj)->core;
    // Copied out of the caller's array (the 1 asks for one dimension), so the ids that are
    // range-checked are the same ones the core reads once the GIL is released.
    const std::vector<std::uint32_t> rows = u32_id_copy(rows_arg, "row", 1);
    // The core receives only a pointer and a count, so the ids are checked first: for 5 vectors, 0
    // to 4 pass. Repeated ids are not refused by this check.
    check_id_range(rows, index.len(), "row");
    // The unique_ptr owns the new core until wrap_core takes it over, so an exception in between
    // frees it.
    auto out = std::make_unique<Core>(without_gil([&] { return index.take_rows(rows.data(), rows.size()); }));
    return wrap_core(Py_TYPE(obj), std::move(out)).release();
}

PyObject* py_take_rows(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("take_rows", args, kw, {"index", "rows"}, a);
        // The empty body makes visit_native a plain type test. An IdMap goes to its own take_rows
        // method, which is why it is missing from the list below though the error text names it. A
        // null result comes with its exception set and is passed on as it is.
        if (visit_native<IdMap>(a[0], [](auto) {})) return PyObject_CallMethod(a[0], "take_rows", "O", a[1]);
        return with_index<NormalRankQuant, SignBitmap, Refine, Partitions>(
            "take_rows", "a tarnel.NormalRankQuant, _tarnel.SignBitmap, Refine, Partitions or IdMap", a[0],
            [&]<class Core>(std::type_identity<Core>) { return take_rows_of<Core>(a[0], a[1]); });
    });
}

// ---------------------------------------------------------------------------
// describe_file

constexpr char kDescribeFileDoc[] =
    "describe_file(path)\n--\n\n"
    "The header of an index file of any kind (``.tnr``, ``.tnrq``, ``.tnsb``,\n"
    "``.tnbm``, ``.tnnq``, older magics included), read without its payload:\n"
    "a dict with ``kind`` (``\"Rank\"``, ``\"RankQuant\"``, ``\"SignBitmap\"``,\n"
    "``\"Bitmap\"`` or ``\"NormalRankQuant\"``), ``version``, ``dim``, ``n``,\n"
    "``bytes_per_vec`` and ``file_bytes``, plus ``bits`` (RankQuant,\n"
    "NormalRankQuant) or ``n_top`` (Bitmap). The header fields are checked as\n"
    "the loaders check them; the payload is not read.\n\n"
    "Only a regular file is read (a FIFO is refused, never waited on). A file\n"
    "that is not an index, or whose header is cut short or invalid, raises\n"
    "``ValueError`` naming the path; a missing file ``FileNotFoundError`` (with\n"
    "``filename`` set), and other failures of the operating system the\n"
    "matching ``OSError``.";

PyObject* py_describe_file(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("describe_file", args, kw, {"path"}, a);
        // Accepts str, bytes and path objects. The converted object is kept beside the byte string
        // because the error path below needs it as the exception's filename.
        Ref fspath = check(PyOS_FSPath(a[0]));
        const std::string path = fspath_bytes(fspath.get());
        IndexFileInfo info;
        // The handler calls the Python API, so it depends on without_gil having taken the GIL back
        // by the time the exception arrives here.
        try {
            info = without_gil([&] { return describe_index_file(path); });
        } catch (const IoError& e) {
            // Failures of the operating system become the matching OSError with the filename set;
            // every other IoError means the content was refused and becomes a ValueError.
            if (e.kind() == IoKind::Os) {
                set_os_error(e, FileErrors::Python, fspath.get());
                // The Python exception is already set; this throw only unwinds to guarded, which
                // returns null to the interpreter.
                throw ErrorAlreadySet{};
            }
            // The message names the file, in the file-system encoding.
            PyErr_SetObject(PyExc_ValueError, fs_text(e.what()).get());
            throw ErrorAlreadySet{};
        }
        const IndexHeader& h = info.header;
        Ref d = check(PyDict_New());
        // PyDict_SetItemString does not steal the value, so the by-value Ref drops its own
        // reference when the lambda returns and the dict keeps the other.
        auto put = [&](const char* key, Ref value) { check_status(PyDict_SetItemString(d.get(), key, value.get())); };
        put("kind", py_str(h.format->name));
        put("version", py_u64(info.version));
        put("dim", py_u64(h.dim));
        put("n", py_u64(h.n));
        put("bytes_per_vec", py_u64(h.bytes_per_vec));
        put("file_bytes", py_u64(info.file_bytes));
        // Set (never 0) exactly for the formats that have the field.
        if (h.bits != 0) put("bits", py_u64(h.bits));
        if (h.n_top != 0) put("n_top", py_u64(h.n_top));
        return d.release();
    });
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// Has no null entry at the end: the array is passed whole and add_functions learns its length from
// the type. A sentinel added here would be counted as a function.
PyMethodDef kFunctions[] = {
    {"shortlist", TARNEL_METH(py_shortlist), kArgs, kShortlistDoc},
    {"truncate", TARNEL_METH(py_truncate), kArgs, kTruncateDoc},
    {"take_rows", TARNEL_METH(py_take_rows), kArgs, kTakeRowsDoc},
    {"describe_file", TARNEL_METH(py_describe_file), kArgs, kDescribeFileDoc},
};

}  // namespace

// Fills all eight slots: four classes come from _tarnel, imported here if it is not loaded yet,
// and four from `module`, which must already have them as attributes. A new core in NativeCores
// needs a line here too, or its slot stays null and its instances are not recognised.
void capture_native_types(PyObject* module) {
    Ref tarnel_module = check(PyImport_ImportModule("_tarnel"));
    capture_type<Rank>(tarnel_module.get());
    capture_type<RankQuant>(tarnel_module.get());
    capture_type<SignBitmap>(tarnel_module.get());
    capture_type<Bitmap>(tarnel_module.get());
    capture_type<NormalRankQuant>(module);
    capture_type<IdMap>(module);
    capture_type<Refine>(module);
    capture_type<Partitions>(module);
}

void add_index_functions(PyObject* module) { add_functions(module, kFunctions); }

}  // namespace tarnel::py
