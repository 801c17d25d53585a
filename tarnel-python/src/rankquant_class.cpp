// The RankQuant class: a validating surface over the core RankQuant store.
//
// In order: the instance traits, the members (each docstring right above its
// function), the method and property tables, the type slots and spec, and the
// registration function the module's registry calls.
#include "index_traits.hpp"
#include "quant.hpp"

namespace tarnel::py {

// ---------------------------------------------------------------------------
// Instance: IndexObject<RankQuant>, one core store and its access state; its
// traits are in index_traits.hpp.

namespace {

// ---------------------------------------------------------------------------
// Members.

constexpr char kRankQuantDoc[] = "RankQuant(dim, bits)\n--\n\n";

// The checks run from the narrowest to the most dependent: bits alone, then dim alone, then the
// two together. The store is built only after all of them pass.
PyObject* rankquant_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("RankQuant", args, kw, {"dim", "bits"}, a);
        const std::uint64_t dim = arg_u64(a[0], "dim");
        const std::uint8_t bits = arg_u8(a[1], "bits");
        // This has to come before the multiple is computed, because 8u / bits would divide by zero
        // for bits = 0.
        if (bits != 1 && bits != 2 && bits != 4) raise(PyExc_ValueError, "bits must be 1, 2, or 4");
        if (dim < MIN_RANK_DIM || dim > MAX_DIM) raise(PyExc_ValueError, cat("dim must be in [2, ", MAX_DIM, "]"));
        // Whole bytes per row and every bucket equally full.
        const unsigned multiple = std::max(8u / bits, 1u << bits);
        // The multiple is 8 for bits = 1 (max of 8 and 2), 4 for bits = 2 (max of 4 and 4) and 16
        // for bits = 4 (max of 2 and 16). So dim 100 is accepted with 2 bits but refused with 4,
        // as 100 % 16 is 4. Since these are powers of two, the larger is a multiple of the
        // smaller, and one test covers both conditions.
        if (dim % multiple != 0)
            raise(PyExc_ValueError,
                  cat("dim ", dim, " must be a multiple of ", multiple, " for bits = ", unsigned{bits}));
        return wrap_core(type, std::make_unique<RankQuant>(dim, bits)).release();
    });
}

// The text up to the "--" line is the signature CPython exposes as __text_signature__; it must
// begin with the method's name to be recognised.
constexpr char kAddDoc[] = "add($self, vectors)\n--\n\n";

// Growth is checked with the packed row size, bytes_per_vec elements of one byte, before the input
// is copied and the lock released.
PyObject* rankquant_add(PyObject* self, PyObject* args, PyObject* kw) { return index_add<RankQuant>(self, args, kw); }

constexpr char kSearchDoc[] = "search($self, queries, k)\n--\n\n";

// The member pointer picks the core scan at compile time, and the trailing name is what argument
// parsing is given for this method. The result is two-dimensional even for a one-row query matrix.
PyObject* rankquant_search(PyObject* self, PyObject* args, PyObject* kw) {
    return index_search<RankQuant, &RankQuant::search>(self, args, kw, "search");
}

constexpr char kSearchAsymmetricDoc[] =
    "search_asymmetric($self, queries, k)\n--\n\n"
    "Asymmetric search via the AVX-512 / AVX2 / scalar dispatch path.";

// Differs from rankquant_search only in the core scan it picks and the name it passes, so access,
// copying and result shape stay the same for both.
PyObject* rankquant_search_asymmetric(PyObject* self, PyObject* args, PyObject* kw) {
    return index_search<RankQuant, &RankQuant::search_asymmetric>(self, args, kw, "search_asymmetric");
}

constexpr char kWriteDoc[] =
    "write($self, path)\n--\n\n"
    "Serialise the quantised index to a `.tnrq` file.\n\n" TARNEL_PATH_PARAGRAPH;

// The path is converted to a string before file_call, so the write itself, which runs without the
// interpreter lock, touches no Python object.
PyObject* rankquant_write(PyObject* self, PyObject* args, PyObject* kw) {
    return index_write<RankQuant>(self, args, kw);
}

constexpr char kLoadDoc[] =
    "load($cls, path)\n--\n\n"
    "Load a `RankQuant` index from a `.tnrq` file written by [`RankQuant::write`]\n"
    "(legacy `.kwrq` files are also accepted).\n\n" TARNEL_PATH_PARAGRAPH;

// The core is loaded before any Python object is made, so a failed read leaves no half-built
// instance behind.
PyObject* rankquant_load(PyObject* cls, PyObject* args, PyObject* kw) { return index_load<RankQuant>(cls, args, kw); }

constexpr char kSwapRemoveDoc[] =
    "swap_remove($self, idx)\n--\n\n"
    "Remove the vector at `idx` in O(1) by swapping with the last vector.\n"
    "Raises `IndexError` if `idx >= len(self)`.";

// The last row takes the place of the removed one, so row ids a caller kept from an earlier search
// may point to another vector afterwards.
PyObject* rankquant_swap_remove(PyObject* self, PyObject* args, PyObject* kw) {
    return index_swap_remove<RankQuant>(self, args, kw);
}

constexpr char kSearchAsymmetricSubsetDoc[] =
    "search_asymmetric_subset($self, query, candidates, k)\n--\n\n"
    "Asymmetric scoring restricted to a candidate subset (e.g. the top-M\n"
    "shortlist from a [`Bitmap`] or [`SignBitmap`] probe). Returns\n"
    "``(scores, global_ids)`` where ``global_ids`` are the original doc\n"
    "indices (mapped from the local candidate slot).\n\n"
    "Both returned arrays have length ``min(k, len(candidates))`` \xE2\x80\x94 **not**\n"
    "``k``. When ``k > len(candidates)`` the result is silently capped to the\n"
    "candidate count; the subset path does not pad with sentinel rows. A\n"
    "caller assembling a fixed-width ``(n_q, k)`` buffer must therefore size\n"
    "each row by its candidate count, not by ``k``.\n\n"
    "Uses the same AVX-512 \xE2\x86\x92 AVX2 \xE2\x86\x92 scalar dispatch as ``search_asymmetric``.\n\n"
    "``candidates`` may be unsorted and may contain duplicates. Duplicate\n"
    "candidate IDs are scored as separate entries and can produce duplicate\n"
    "hits; callers that require unique row IDs should deduplicate before\n"
    "calling.\n\n"
    "If the shortlist came from [`Bitmap`], this is the exact RankQuant\n"
    "rerank stage over that survivor set; it does not itself apply or\n"
    "calibrate a bitmap overlap threshold.\n\n"
    "``candidates`` may be a 1-D array of any integer dtype \xE2\x80\x94 the ``uint32``\n"
    "emitted by ``top_m_candidates``/``top_m_candidates_batched`` or a plain\n"
    "``int64`` index array (``np.arange``, ``np.where(...)[0]``, fancy-index\n"
    "results). Ids are converted to ``uint32``; a negative id, one ``>= 2**32``,\n"
    "or one ``>= len(self)`` raises a ``ValueError``/``IndexError``.";

// Written out here because index_search has no place for a candidate list. It takes one query
// vector, not a matrix, and returns one-dimensional arrays.
PyObject* rankquant_search_asymmetric_subset(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[3];
        parse_args("search_asymmetric_subset", args, kw, {"query", "candidates", "k"}, a);
        // Held to the end of the call: ids checked against the length below must still be valid
        // during the scan, and swap_remove, which could shorten the index, needs exclusive access.
        Access access = shared<RankQuant>(self);
        const RankQuant& index = *as_index<RankQuant>(self)->core;
        const std::uint64_t k = arg_u64(a[2], "k");
        FloatArray query = float_vector_arg(a[0], index.dim());
        IdArray ids = u32_id_array_arg(a[1], "candidate id");
        // The span owns nothing, so ids has to stay alive until the values have been copied out of
        // it.
        const std::span<const std::uint32_t> candidates = contiguous_view(ids);
        std::vector<std::uint32_t> c(candidates.begin(), candidates.end());  // checked and used: one read
        // The check runs on the private copy, because the caller's array could be rewritten by
        // another thread once the lock is released. With 1000 rows, id 999 is the last one
        // accepted.
        check_id_range(c, index.len(), "candidate id");
        // The query gets its own copy for the same reason as the candidates.
        BigBuffer<float> q = query.copy();
        // The lambda captures by reference, so q and c must outlive the call. Unlike index_search,
        // no work estimate is passed to without_gil.
        SearchResult r = without_gil(
            [&] { return index.search_asymmetric_subset(q.data(), q.size(), c.data(), c.size(), k); });
        // The length comes from the result's own k, not the argument, so 40 candidates with k =
        // 100 give arrays of 40 entries.
        return ranked_row_result(std::move(r)).release();
    });
}

constexpr char kIsEmptyDoc[] = "is_empty($self)\n--\n\n";

PyObject* rankquant_is_empty(PyObject* self, PyObject* args, PyObject* kw) {
    return index_is_empty<RankQuant>(self, args, kw);
}

// dim, bits, bytes_per_vec, byte_size, __len__ and __repr__ are the frame's
// (index_class.hpp), read from the core store.

// ---------------------------------------------------------------------------
// Tables, slots, spec.

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// __sizeof__ is METH_NOARGS and takes two parameters, so it is cast directly, while the keyword
// methods take three and go through TARNEL_METH.
PyMethodDef kMethods[] = {
    {"add", TARNEL_METH(rankquant_add), kArgs, kAddDoc},
    {"search", TARNEL_METH(rankquant_search), kArgs, kSearchDoc},
    {"search_asymmetric", TARNEL_METH(rankquant_search_asymmetric), kArgs, kSearchAsymmetricDoc},
    {"write", TARNEL_METH(rankquant_write), kArgs, kWriteDoc},
    {"load", TARNEL_METH(rankquant_load), kArgs | METH_CLASS, kLoadDoc},
    {"swap_remove", TARNEL_METH(rankquant_swap_remove), kArgs, kSwapRemoveDoc},
    {"search_asymmetric_subset", TARNEL_METH(rankquant_search_asymmetric_subset), kArgs,
     kSearchAsymmetricSubsetDoc},
    {"is_empty", TARNEL_METH(rankquant_is_empty), kArgs, kIsEmptyDoc},
    {"__sizeof__", reinterpret_cast<PyCFunction>(index_sizeof<RankQuant>), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// bits is read through bits_u64 because index_getter accepts only members that return uint64_t.
PyGetSetDef kGetSet[] = {
    {"dim", index_getter<RankQuant, &RankQuant::dim>, nullptr, nullptr, nullptr},
    {"bits", index_getter<RankQuant, &RankQuant::bits_u64>, nullptr, nullptr, nullptr},
    {"bytes_per_vec", index_getter<RankQuant, &RankQuant::bytes_per_vec>, nullptr, nullptr, nullptr},
    {"byte_size", index_getter<RankQuant, &RankQuant::byte_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The dealloc slot must be instantiated for the same core type that rankquant_new stores, since it
// deletes the core through that type.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kRankQuantDoc)},
    {Py_tp_new, reinterpret_cast<void*>(rankquant_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<RankQuant>)},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr<RankQuant>)},
    {Py_mp_length, reinterpret_cast<void*>(index_len<RankQuant>)},
    {Py_sq_length, reinterpret_cast<void*>(index_len<RankQuant>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// The item size of 0 means that instances have a fixed size; the rows live in the core store, so
// adding vectors never resizes the Python object.
PyType_Spec kSpec = {"_tarnel.RankQuant", sizeof(IndexObject<RankQuant>), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// ---------------------------------------------------------------------------
// Registration.

void add_rankquant_class(PyObject* module) { add_type(module, kSpec); }

}  // namespace tarnel::py
