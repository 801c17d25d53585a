// The Rank class: a validating surface over the core Rank store.
//
// In order: the instance traits, the members (each docstring right above its
// function), the method and property tables, the type slots and spec, and the
// registration function the module's registry calls.
#include "index_traits.hpp"
#include "rank.hpp"

namespace tarnel::py {

// ---------------------------------------------------------------------------
// Instance: IndexObject<Rank>, one core store and its access state; its
// traits are in index_traits.hpp.

namespace {

// ---------------------------------------------------------------------------
// Members.

constexpr char kRankDoc[] = "Rank(dim)\n--\n\n";

// Construction happens wholly in tp_new, with no tp_init slot, so an instance already has its core
// store when Python first receives it.
PyObject* rank_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("Rank", args, kw, {"dim"}, a);
        const std::uint64_t dim = arg_u64(a[0], "dim");
        // Both ends of the range are accepted. The message spells out the lower bound as a
        // literal, so it has to change together with MIN_RANK_DIM.
        if (dim < MIN_RANK_DIM || dim > MAX_DIM)
            raise(PyExc_ValueError, cat("dim must be in [2, ", MAX_DIM, "]"));
        // The unique_ptr keeps the store until wrap_core has an instance to put it in, so a failed
        // allocation of the instance frees the store.
        return wrap_core(type, std::make_unique<Rank>(dim)).release();
    });
}

constexpr char kAddDoc[] = "add($self, vectors)\n--\n\n";

// index_add sizes the growth check with the Rank traits, dim elements of 2 bytes, so 768
// dimensions count as 1536 bytes per vector. An interrupted add is rolled back to the length seen
// before it.
PyObject* rank_add(PyObject* self, PyObject* args, PyObject* kw) { return index_add<Rank>(self, args, kw); }

constexpr char kSearchDoc[] =
    "search($self, queries, k)\n--\n\n"
    "Symmetric rank-cosine search: rank-transforms the query, scores against\n"
    "stored rank vectors via Spearman correlation.";

// The queries are copied before the interpreter lock is released, so the scan never reads memory
// that other Python code can change. The work estimate is floats times rows: 3 queries of 128
// dimensions over 1000 rows give 384000.
PyObject* rank_search(PyObject* self, PyObject* args, PyObject* kw) {
    return index_search<Rank, &Rank::search>(self, args, kw, "search");
}

constexpr char kSearchAsymmetricDoc[] =
    "search_asymmetric($self, queries, k)\n--\n\n"
    "Asymmetric rank-cosine search: queries stay as L2-normalised FP32, stored\n"
    "documents are integer ranks.";

PyObject* rank_search_asymmetric(PyObject* self, PyObject* args, PyObject* kw) {
    return index_search<Rank, &Rank::search_asymmetric>(self, args, kw, "search_asymmetric");
}

constexpr char kWriteDoc[] =
    "write($self, path)\n--\n\n"
    "Serialise the rank index to a `.tnr` file.\n\n" TARNEL_PATH_PARAGRAPH;

// Shared access is held until the file call returns, while swap_remove asks for exclusive access,
// so rows are not swapped out during a write.
PyObject* rank_write(PyObject* self, PyObject* args, PyObject* kw) { return index_write<Rank>(self, args, kw); }

constexpr char kLoadDoc[] =
    "load($cls, path)\n--\n\n"
    "Load a `Rank` index from a `.tnr` file previously written by [`Rank::write`]\n"
    "(legacy `.kwr` files are also accepted).\n\n" TARNEL_PATH_PARAGRAPH;

// No access is taken because the instance does not exist until the file has been read. rank_new is
// not run either, so its dim check plays no part here.
PyObject* rank_load(PyObject* cls, PyObject* args, PyObject* kw) { return index_load<Rank>(cls, args, kw); }

constexpr char kSwapRemoveDoc[] =
    "swap_remove($self, idx)\n--\n\n"
    "Remove the vector at `idx` in O(1) by swapping with the last vector.\n"
    "Order is not preserved. Returns the old index of the moved vector.\n"
    "Raises `IndexError` if `idx >= len(self)`.";

// The index is compared with the length under exclusive access, so the length cannot change before
// the removal. On an empty index every idx raises IndexError.
PyObject* rank_swap_remove(PyObject* self, PyObject* args, PyObject* kw) {
    return index_swap_remove<Rank>(self, args, kw);
}

constexpr char kIsEmptyDoc[] = "is_empty($self)\n--\n\n";

PyObject* rank_is_empty(PyObject* self, PyObject* args, PyObject* kw) { return index_is_empty<Rank>(self, args, kw); }

// dim, bytes_per_vec, byte_size, __len__ and __repr__ are the frame's
// (index_class.hpp), read from the core store.

// ---------------------------------------------------------------------------
// Tables, slots, spec.

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// METH_CLASS makes load receive the type as its first argument, which index_load uses to create
// the instance. The all-null entry ends the table and must stay last.
PyMethodDef kMethods[] = {
    {"add", TARNEL_METH(rank_add), kArgs, kAddDoc},
    {"search", TARNEL_METH(rank_search), kArgs, kSearchDoc},
    {"search_asymmetric", TARNEL_METH(rank_search_asymmetric), kArgs, kSearchAsymmetricDoc},
    {"write", TARNEL_METH(rank_write), kArgs, kWriteDoc},
    {"load", TARNEL_METH(rank_load), kArgs | METH_CLASS, kLoadDoc},
    {"swap_remove", TARNEL_METH(rank_swap_remove), kArgs, kSwapRemoveDoc},
    {"is_empty", TARNEL_METH(rank_is_empty), kArgs, kIsEmptyDoc},
    {"__sizeof__", reinterpret_cast<PyCFunction>(index_sizeof<Rank>), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only from Python. A getter added here must be a
// const noexcept member returning uint64_t to fit index_getter.
PyGetSetDef kGetSet[] = {
    {"dim", index_getter<Rank, &Rank::dim>, nullptr, nullptr, nullptr},
    {"bytes_per_vec", index_getter<Rank, &Rank::bytes_per_vec>, nullptr, nullptr, nullptr},
    {"byte_size", index_getter<Rank, &Rank::byte_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both length slots share one function, so the mapping and sequence protocols report the same
// length.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kRankDoc)},
    {Py_tp_new, reinterpret_cast<void*>(rank_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<Rank>)},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr<Rank>)},
    {Py_mp_length, reinterpret_cast<void*>(index_len<Rank>)},
    {Py_sq_length, reinterpret_cast<void*>(index_len<Rank>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// The basic size must be that of the whole IndexObject, since wrap_core writes the core pointer
// and access state into that memory. Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the
// type.
PyType_Spec kSpec = {"_tarnel.Rank", sizeof(IndexObject<Rank>), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// ---------------------------------------------------------------------------
// Registration.

void add_rank_class(PyObject* module) { add_type(module, kSpec); }

}  // namespace tarnel::py
