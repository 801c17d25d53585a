// The Refine class: the refinement store (float16 or int8 rows that rescore
// a first stage's candidates), on the class frame every index shares.
#include <cstring>

#include "index_traits.hpp"
#include "native_types.hpp"
#include "refine.hpp"

namespace tarnel::py {

namespace {

// Gives Python a second store of the same vectors that rescores candidates found by another
// search. A store is built with a dim and a kind, filled by add, and then queried by rescore; add,
// write and load use the templates shared with Partitions. Candidates are named by row number, and
// rows are numbered by the order of the adds, so this store must be fed the same vectors in the
// same order as the index that finds them. Rescoring works on copies of its inputs with the GIL
// released, under shared access to the store.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

constexpr char kClassDoc[] =
    "Refine(dim, kind)\n--\n\n"
    "A second copy of every vector that rescores a short candidate list: each\n"
    "row L2-normalised (a zero row stays zero) and kept as ``kind``\n"
    "``'float16'`` (round to nearest even, ``2 * dim`` bytes a row) or\n"
    "``'int8'`` (codes ``round(x / s)``, ``s = max|x| / 127``, the float32\n"
    "scale after the codes: ``dim + 4`` bytes a row). Rows are the index's rows,\n"
    "in the order of the adds.";

// Returns a reference into the Python object and takes no access itself. The caller must hold an
// Access first and keep it for as long as the reference is used.
Refine& core_of(PyObject* self) { return *as_index<Refine>(self)->core; }

PyObject* refine_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("Refine", args, kw, {"dim", "kind"}, a);
        const std::uint64_t dim = arg_u64(a[0], "dim");
        const std::string name = arg_str(a[1], "kind");
        // Left unset until refine_kind_from_name succeeds. A name it does not know raises, so the
        // constructor below is not reached with an unset kind.
        RefineKind kind;
        if (!refine_kind_from_name(name, kind)) raise(PyExc_ValueError, "kind must be 'float16' or 'int8'");
        if (dim < 1 || dim > MAX_DIM) raise(PyExc_ValueError, cat("dim must be in [1, ", MAX_DIM, "]"));
        return wrap_core(type, std::make_unique<Refine>(dim, kind)).release();
    });
}

constexpr char kAddDoc[] =
    "add($self, vectors)\n--\n\n"
    "Append vectors (an (n, dim) or (dim,) float array, finite), each\n"
    "normalised and coded. A failed call adds nothing.";

PyObject* refine_add(PyObject* self, PyObject* args, PyObject* kw) { return index_add<Refine>(self, args, kw); }

constexpr char kRescoreDoc[] =
    "rescore($self, queries, rows, k)\n--\n\n"
    "Rescore each query's candidates: ``rows`` is an (nq, m) int64 array, row q\n"
    "the candidates of ``queries[q]`` (rows of this store, such as a first\n"
    "stage's shortlist; ``-1`` marks an empty slot, any other value outside the\n"
    "store is a ``ValueError``). Each query is L2-normalised and scored by its\n"
    "dot product with the decoded rows. Returns ``(scores, rows)`` (float32,\n"
    "int64) of shape ``(nq, min(k, m))``: each query's best by score, ties by\n"
    "ascending row, then score ``-inf`` and row ``-1`` when it had fewer\n"
    "candidates. Queries run in parallel.";

// The store's dim sets the query length, and the rows array must have one row for each query. Both
// inputs are checked and copied while the GIL is held, and only then does the core run without it.
PyObject* refine_rescore(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[3];
        parse_args("rescore", args, kw, {"queries", "rows", "k"}, a);
        Access access = shared<Refine>(self);
        const Refine& store = core_of(self);
        const std::uint64_t k = arg_u64(a[2], "k");
        FloatArray queries = float_matrix_arg(a[0], store.dim());
        TypedArray hold = typed_array_arg(a[1], "rows", NPY_INT64, 2);
        // Borrowed from hold, which owns the reference, so hold must stay in scope for as long as
        // arr is read.
        PyArrayObject* arr = hold.array();
        // The memcpy below takes the bytes in memory order, so a transposed or stepped view would
        // give queries the wrong candidates. A column-major 2 by 3 array of 0 to 5 lies in memory
        // as 0, 3, 1, 4, 2, 5, and query 0 would get 0, 3, 1 in place of 0, 1, 2.
        if (!PyArray_IS_C_CONTIGUOUS(arr))
            raise(PyExc_ValueError, "array must be C-contiguous; call np.ascontiguousarray() first");
        const auto nq = static_cast<std::size_t>(PyArray_DIM(arr, 0));
        const auto m = static_cast<std::size_t>(PyArray_DIM(arr, 1));
        // The core gets m but no row count for the candidates, so it expects m of them for each
        // query: 2 queries with m = 5 need 10 entries.
        if (nq != queries.rows) raise(PyExc_ValueError, cat("rows has ", nq, " rows for ", queries.rows, " queries"));
        // The call's own aligned copy: the array may change, or view bytes at any offset.
        std::vector<std::int64_t> rows(nq * m);
        // With no queries or no candidate columns the vector is empty and its data() may be null,
        // which memcpy does not allow even for zero bytes.
        if (!rows.empty()) std::memcpy(rows.data(), PyArray_DATA(arr), rows.size() * sizeof(std::int64_t));
        BigBuffer<float> q = queries.copy();
        // The work figure is candidate slots times dim, with empty -1 slots counted too: 10 slots
        // at dim 128 give 1280.
        SearchResult r = without_gil([&] { return store.rescore(q.data(), q.size(), rows.data(), m, k); },
                                     static_cast<std::uint64_t>(rows.size()) * store.dim());
        return ranked_result(std::move(r)).release();
    });
}

constexpr char kWriteDoc[] =
    "write($self, path)\n--\n\n"
    "Write the store to a ``.tnrf`` file (atomically: a temporary file renamed\n"
    "over ``path``); its rows start on a page boundary.\n\n" TARNEL_PATH_PARAGRAPH;

PyObject* refine_write(PyObject* self, PyObject* args, PyObject* kw) { return index_write<Refine>(self, args, kw); }

constexpr char kLoadDoc[] =
    "load($cls, path, mmap=False)\n--\n\n"
    "Load a store from a ``.tnrf`` file written by ``write``: read, every row is\n"
    "checked. With ``mmap`` the rows are mapped read-only instead (header and\n"
    "length checked): a rescore reads only its candidates' pages, so the store\n"
    "can stay on disk, and every change is refused with ``ValueError``.\n\n" TARNEL_PATH_PARAGRAPH;

PyObject* refine_load(PyObject* cls, PyObject* args, PyObject* kw) {
    return index_load_mappable<Refine>(cls, args, kw);
}

constexpr char kReserveDoc[] =
    "reserve($self, n)\n--\n\n"
    "Makes room for n vectors in all, so that adds up to that many do not\n"
    "reallocate the store. Never shrinks.";

PyObject* refine_reserve(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("reserve", args, kw, {"n"}, a);
        // Taken before the length is read, so that no other add can change it between the growth
        // check and the reserve.
        Access access = appending<Refine>(self);
        Refine& store = core_of(self);
        const std::uint64_t n = arg_u64(a[0], "n");
        // The test comes first because the subtraction is unsigned: with 5 rows and n = 3 it would
        // wrap to 2^64 - 2. Growth is counted in single bytes, hence the width of 1: going from
        // 1000 to 1500 rows checks 500 rows of bytes_per_vec bytes.
        if (n > store.len()) check_index_growth(store.len(), n - store.len(), store.bytes_per_vec(), 1);
        store.reserve(n);
        Py_RETURN_NONE;
    });
}

// Needs its own getter because the core holds an enum, which is turned back into the name that the
// constructor accepts.
PyObject* refine_kind(PyObject* self, void*) {
    return guarded([&] {
        Access a = shared<Refine>(self);
        return py_str(refine_kind_name(core_of(self).kind())).release();
    });
}

PyMethodDef kMethods[] = {
    {"add", TARNEL_METH(refine_add), kArgs, kAddDoc},
    {"rescore", TARNEL_METH(refine_rescore), kArgs, kRescoreDoc},
    {"write", TARNEL_METH(refine_write), kArgs, kWriteDoc},
    {"load", TARNEL_METH(refine_load), kArgs | METH_CLASS, kLoadDoc},
    {"reserve", TARNEL_METH(refine_reserve), kArgs, kReserveDoc},
    {"__sizeof__", reinterpret_cast<PyCFunction>(index_sizeof<Refine>), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Each entry has a null setter, so dim and kind stay as the constructor or load set them.
PyGetSetDef kGetSet[] = {
    {"dim", index_getter<Refine, &Refine::dim>, nullptr, nullptr, nullptr},
    {"kind", refine_kind, nullptr, nullptr, nullptr},
    {"bytes_per_vec", index_getter<Refine, &Refine::bytes_per_vec>, nullptr, nullptr, nullptr},
    {"byte_size", index_getter<Refine, &Refine::byte_size>, nullptr, nullptr, nullptr},
    {"is_mapped", index_is_mapped<Refine>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type points to kMethods and kGetSet from here on, so both tables must remain static.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(refine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<Refine>)},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr<Refine>)},
    {Py_mp_length, reinterpret_cast<void*>(index_len<Refine>)},
    {Py_sq_length, reinterpret_cast<void*>(index_len<Refine>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {"tarnel._ext.Refine", sizeof(IndexObject<Refine>), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// The only name here with external linkage, since all the rest sits in the unnamed namespace. That
// is also why kSpec, kArgs and kMethods can share their names with those of other classes.
void add_refine_class(PyObject* module) { add_type(module, kSpec); }

}  // namespace tarnel::py
