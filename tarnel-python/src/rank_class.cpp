// The Rank class: a validating surface over the core Rank store.
#include "index_class.hpp"
#include "rank.hpp"

namespace tarnel::py {

template <>
struct IndexTraits<Rank> {
    static constexpr const char* name = "Rank";
    static Growth growth(const Rank& r) { return {r.dim(), 2}; }
};

namespace {

PyObject* rank_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("Rank", args, kw, {"dim"}, a);
        const std::uint64_t dim = arg_u64(a[0], "dim");
        if (dim < MIN_RANK_DIM || dim > MAX_DIM)
            raise(PyExc_ValueError, cat("dim must be in [2, ", MAX_DIM, "]"));
        return wrap_core(type, std::make_unique<Rank>(dim)).release();
    });
}

PyObject* rank_search(PyObject* self, PyObject* args, PyObject* kw) {
    return index_search<Rank, &Rank::search>(self, args, kw, "search");
}
PyObject* rank_search_asymmetric(PyObject* self, PyObject* args, PyObject* kw) {
    return index_search<Rank, &Rank::search_asymmetric>(self, args, kw, "search_asymmetric");
}

PyMethodDef kMethods[] = {
    {"add", TARNEL_METH(index_add<Rank>), METH_VARARGS | METH_KEYWORDS, "add($self, vectors)\n--\n\n"},
    {"search", TARNEL_METH(rank_search), METH_VARARGS | METH_KEYWORDS,
     "search($self, queries, k)\n--\n\nSymmetric rank-cosine search: rank-transforms the query, scores "
     "against\nstored rank vectors via Spearman correlation."},
    {"search_asymmetric", TARNEL_METH(rank_search_asymmetric), METH_VARARGS | METH_KEYWORDS,
     "search_asymmetric($self, queries, k)\n--\n\nAsymmetric rank-cosine search: queries stay as L2-normalised "
     "FP32, stored\ndocuments are integer ranks."},
    {"write", TARNEL_METH(index_write<Rank>), METH_VARARGS | METH_KEYWORDS,
     "write($self, path)\n--\n\nSerialise the rank index to a `.tnr` file.\n\n" TARNEL_PATH_PARAGRAPH},
    {"load", TARNEL_METH(index_load<Rank>), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "load($cls, path)\n--\n\nLoad a `Rank` index from a `.tnr` file previously written by [`Rank::write`]\n"
     "(legacy `.kwr` files are also accepted).\n\n" TARNEL_PATH_PARAGRAPH},
    {"swap_remove", TARNEL_METH(index_swap_remove<Rank>), METH_VARARGS | METH_KEYWORDS,
     "swap_remove($self, idx)\n--\n\nRemove the vector at `idx` in O(1) by swapping with the last vector.\nOrder is "
     "not preserved. Returns the old index of the moved vector.\nRaises `IndexError` if `idx >= len(self)`."},
    {"is_empty", TARNEL_METH(index_is_empty<Rank>), METH_VARARGS | METH_KEYWORDS, "is_empty($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"dim", index_getter<Rank, &Rank::dim>, nullptr, nullptr, nullptr},
    {"bytes_per_vec", index_getter<Rank, &Rank::bytes_per_vec>, nullptr, nullptr, nullptr},
    {"byte_size", index_getter<Rank, &Rank::byte_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Rank(dim)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(rank_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<Rank>)},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr<Rank>)},
    {Py_mp_length, reinterpret_cast<void*>(index_len<Rank>)},
    {Py_sq_length, reinterpret_cast<void*>(index_len<Rank>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {"_tarnel.Rank", sizeof(IndexObject<Rank>), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

void add_rank_class(PyObject* module) { add_type(module, kSpec); }

}  // namespace tarnel::py
