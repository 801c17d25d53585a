// The NormalRankQuant class: a validating surface over the core store, built
// on the same class frame as the _tarnel classes.
#include "index_traits.hpp"
#include "native_types.hpp"
#include "normal_quant.hpp"

namespace tarnel::py {

namespace {

// CPython takes the part before the "--" line as the text signature and shows the rest as the
// docstring, so that marker and the blank line after it must stay. On the size formula: dim = 100
// with 3 bits takes ceil(100 / 8) * 3 = 39 bytes.
constexpr char kClassDoc[] =
    "NormalRankQuant(dim, bits)\n--\n\n"
    "Normal-score rank codes: every coordinate's rank within its vector, coded\n"
    "by the Lloyd-Max bucket of its normal score and reconstructed by the\n"
    "bucket's mean normal score. ``bits`` is 2, 3, 4 or 5; a vector takes\n"
    "``ceil(dim / 8) * bits`` bytes.\n\n"
    "Scores are exact integer dot products of int8-quantised centroids (and,\n"
    "for ``search_asymmetric``, of the int8-quantised normalised query), scaled\n"
    "once to float32, so every machine and every SIMD tier returns the same\n"
    "scores. Ties are broken by ascending id.";

// Does the whole construction: the type has no tp_init slot, so an instance is complete when this
// returns. Both parameters are checked before the core is built, and wrap_core then takes
// ownership of it.
PyObject* nrq_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("NormalRankQuant", args, kw, {"dim", "bits"}, a);
        const std::uint64_t dim = arg_u64(a[0], "dim");
        const std::uint8_t bits = arg_u8(a[1], "bits");
        if (!is_normal_code_width(bits)) raise(PyExc_ValueError, "bits must be 2, 3, 4, or 5");
        // Both ends are inclusive. py_normal_code_book applies the same two checks, so it accepts
        // exactly the pairs that can be constructed here.
        if (dim < MIN_RANK_DIM || dim > MAX_DIM) raise(PyExc_ValueError, cat("dim must be in [2, ", MAX_DIM, "]"));
        return wrap_core(type, std::make_unique<NormalRankQuant>(dim, bits)).release();
    });
}

constexpr char kAddDoc[] =
    "add($self, vectors)\n--\n\n"
    "Append vectors (an (n, dim) or (dim,) float array, finite): each is ranked\n"
    "and coded. A failed call adds nothing.";

PyObject* nrq_add(PyObject* self, PyObject* args, PyObject* kw) { return index_add<NormalRankQuant>(self, args, kw); }

constexpr char kSearchDoc[] =
    "search($self, queries, k)\n--\n\n"
    "Symmetric search: queries are coded like the stored vectors and scored by\n"
    "the dot product of the two centroid vectors over their squared norm.\n"
    "Returns ``(scores, ids)`` of shape ``(nq, min(k, len(self)))``.";

// The member function is a template argument, so index_search is the common path of both plain
// searches; they differ only in the core method called and in the name passed along.
PyObject* nrq_search(PyObject* self, PyObject* args, PyObject* kw) {
    return index_search<NormalRankQuant, &NormalRankQuant::search>(self, args, kw, "search");
}

constexpr char kSearchAsymmetricDoc[] =
    "search_asymmetric($self, queries, k)\n--\n\n"
    "Asymmetric search: each query is L2-normalised and quantised to int8 with\n"
    "one scale (round to nearest, ties away from zero), and scored against the\n"
    "stored codes' centroids: the cosine of the query with the reconstructed\n"
    "vector, in exact integer arithmetic. Returns ``(scores, ids)`` of shape\n"
    "``(nq, min(k, len(self)))``.";

PyObject* nrq_search_asymmetric(PyObject* self, PyObject* args, PyObject* kw) {
    return index_search<NormalRankQuant, &NormalRankQuant::search_asymmetric>(self, args, kw, "search_asymmetric");
}

constexpr char kAllowedDoc[] =
    "search_asymmetric_allowed($self, queries, k, allowed)\n--\n\n"
    "``search_asymmetric`` among the rows ``allowed`` (a ``RowSet`` over this\n"
    "index's rows, or None for every row) only: shape\n"
    "``(nq, min(k, len(allowed)))``. Few allowed rows are copied side by side\n"
    "and scanned; otherwise every row is scored and the others skipped.";

// Differs from search_asymmetric by its filter only: the steps are access, argument checks, a copy
// of the queries, and a scan without the GIL.
PyObject* nrq_search_asymmetric_allowed(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[3];
        parse_args("search_asymmetric_allowed", args, kw, {"queries", "k", "allowed"}, a);
        // Held to the end of the call, so the length the RowSet is checked against is still the
        // length when the scan runs.
        Access access = shared<NormalRankQuant>(self);
        const NormalRankQuant& index = *as_index<NormalRankQuant>(self)->core;
        const std::uint64_t k = arg_u64(a[1], "k");
        FloatArray queries = float_matrix_arg(a[0], index.dim());
        const RowFilter* filter = row_set_arg(a[2], index.len());
        // A private copy, since the caller's array may be written by other threads once the GIL is
        // released. Its size counts floats, not queries: 3 queries of dim 128 give 384, and the
        // core is given no separate row count.
        BigBuffer<float> q = queries.copy();
        // A null filter takes the unrestricted search, so allowed=None gives the same result as
        // search_asymmetric. The filter is used by pointer while the GIL is released; the argument
        // a[2] keeps its RowSet alive for the call.
        SearchResult r = without_gil(
            [&] {
                return filter ? index.search_asymmetric_allowed(q.data(), q.size(), k, *filter)
                              : index.search_asymmetric(q.data(), q.size(), k);
            },
            q.size() * 16);
        return ranked_result(std::move(r)).release();
    });
}

constexpr char kSubsetDoc[] =
    "search_asymmetric_subset($self, query, candidates, k)\n--\n\n"
    "Asymmetric scoring of one query against a candidate list (any integer\n"
    "dtype; unsorted; repeats are scored as separate entries, at most\n"
    "``len(self)`` ids in all). Returns\n"
    "``(scores, ids)`` of length ``min(k, len(candidates))`` with the stored\n"
    "vectors' own ids, ties by ascending id.";

// Takes one query and one list, and so returns flat arrays through ranked_row_result, where the
// batched forms return matrices through ranked_result.
PyObject* nrq_search_asymmetric_subset(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[3];
        parse_args("search_asymmetric_subset", args, kw, {"query", "candidates", "k"}, a);
        Access access = shared<NormalRankQuant>(self);
        const NormalRankQuant& index = *as_index<NormalRankQuant>(self)->core;
        const std::uint64_t k = arg_u64(a[2], "k");
        FloatArray query = float_vector_arg(a[0], index.dim());
        // ids must outlive the view made from it on the next line, because the span only points
        // into the array that ids holds.
        IdArray ids = u32_id_array_arg(a[1], "candidate id");
        const std::span<const std::uint32_t> candidates = contiguous_view(ids);
        // Copied before checking, so the ids that pass the checks are the very ids that are
        // scored, whatever happens to the caller's array later.
        std::vector<std::uint32_t> c(candidates.begin(), candidates.end());
        // Must precede the search: the core gets a bare pointer and a count. The length check
        // after it is separate. In an index of 5, the list 0, 0, 1, 1, 2 is accepted, but a sixth
        // entry is refused even when each id is in range.
        check_id_range(c, index.len(), "candidate id");
        // A caller's list, not an internal invariant: refused as a bad argument.
        if (c.size() > index.len())
            raise(PyExc_ValueError, cat("search_asymmetric_subset: candidate list length ", c.size(),
                                        " exceeds n_vectors ", index.len(), "; deduplicate repeated ids before calling"));
        BigBuffer<float> q = query.copy();
        SearchResult r = without_gil(
            [&] { return index.search_asymmetric_subset(q.data(), q.size(), c.data(), c.size(), k); });
        return ranked_row_result(std::move(r)).release();
    });
}

constexpr char kSubsetBatchedDoc[] =
    "search_asymmetric_subset_batched($self, queries, candidates, k)\n--\n\n"
    "Asymmetric scoring of many queries, each against its own candidate list:\n"
    "row q of ``candidates`` (an (nq, m) integer array, such as a batched\n"
    "shortlist) reranks ``queries[q]`` exactly like ``search_asymmetric_subset``.\n"
    "Queries run in parallel. Returns ``(scores, ids)`` of shape\n"
    "``(nq, min(k, m))``.";

// All lists have the same length m and lie row after row in one flat copy. With 3 queries and m =
// 4 the copy holds 12 ids, and query 2 owns entries 8 to 11.
PyObject* nrq_search_asymmetric_subset_batched(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[3];
        parse_args("search_asymmetric_subset_batched", args, kw, {"queries", "candidates", "k"}, a);
        Access access = shared<NormalRankQuant>(self);
        const NormalRankQuant& index = *as_index<NormalRankQuant>(self)->core;
        const std::uint64_t k = arg_u64(a[2], "k");
        FloatArray queries = float_matrix_arg(a[0], index.dim());
        // Has to come before the cast: PyArray_NDIM and PyArray_DIM read the array structure
        // directly and would misread any other object. A nested list is therefore refused here,
        // not converted.
        if (!PyArray_Check(a[1]) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(a[1])) != 2)
            raise(PyExc_ValueError, "candidates must be a 2-D integer array of shape (nq, m)");
        auto* cand = reinterpret_cast<PyArrayObject*>(a[1]);
        const std::size_t rows = static_cast<std::size_t>(PyArray_DIM(cand, 0));
        const std::size_t m = static_cast<std::size_t>(PyArray_DIM(cand, 1));
        // The core receives m but no row count for the candidates, so the two row counts must
        // agree or it would read past the copy or leave ids unused.
        if (rows != queries.rows)
            raise(PyExc_ValueError, cat("candidates has ", rows, " rows for ", queries.rows, " queries"));
        // The last argument is the required number of dimensions: 2 here, 1 for the flat lists
        // elsewhere.
        std::vector<std::uint32_t> c = u32_id_copy(a[1], "candidate id", 2);
        check_id_range(c, index.len(), "candidate id");
        // The limit applies to each row, not to the batch: in an index of 5, ten queries with 5
        // candidates each pass although the copy holds 50 ids.
        if (m > index.len())
            raise(PyExc_ValueError, cat("search_asymmetric_subset_batched: candidate list length ", m,
                                        " exceeds n_vectors ", index.len(),
                                        "; deduplicate repeated ids before calling"));
        BigBuffer<float> q = queries.copy();
        // The second argument is the number of code bytes the lists cover, widened to 64 bits
        // before the multiplication: 12 ids at 39 bytes per vector make 468.
        SearchResult r = without_gil(
            [&] { return index.search_asymmetric_subset_batched(q.data(), q.size(), c.data(), m, k); },
            static_cast<std::uint64_t>(c.size()) * index.bytes_per_vec());
        return ranked_result(std::move(r)).release();
    });
}

constexpr char kSubsetRaggedDoc[] =
    "search_asymmetric_subset_ragged($self, queries, offsets, candidates, k)\n--\n\n"
    "Asymmetric scoring of many queries, each against its own candidate list\n"
    "of any length: query q's list is ``candidates[offsets[q]:offsets[q + 1]]``.\n"
    "``offsets`` holds nq + 1 integers, from 0, non-decreasing, ending at\n"
    "``len(candidates)``; ``candidates`` is a 1-D integer array of ids below\n"
    "``len(self)`` (repeats are scored as separate entries, at most ``len(self)``\n"
    "ids per list). Row q holds exactly what ``search_asymmetric_subset`` returns\n"
    "for its list, then score ``-inf`` and id ``-1`` to the end of the row.\n"
    "Queries run in parallel. Returns ``(scores, ids)`` (float32, int64) of shape\n"
    "``(nq, min(k, longest list))``.";

// Lists of different lengths share one flat id array, cut up by offsets. For offsets 0, 2, 2, 5
// the three queries own ids 0 to 1, none, and 2 to 4. The longest list has 3 entries, so with k =
// 10 the rows are 3 wide; the first is padded in its last place and the second throughout.
PyObject* nrq_search_asymmetric_subset_ragged(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[4];
        parse_args("search_asymmetric_subset_ragged", args, kw, {"queries", "offsets", "candidates", "k"}, a);
        Access access = shared<NormalRankQuant>(self);
        const NormalRankQuant& index = *as_index<NormalRankQuant>(self)->core;
        const std::uint64_t k = arg_u64(a[3], "k");
        FloatArray queries = float_matrix_arg(a[0], index.dim());
        // Converted into a vector of its own, like the ids below, so neither can change between
        // the check and the search.
        const std::vector<std::uint64_t> offsets = offsets_arg(a[1], "offsets");
        const std::vector<std::uint32_t> c = u32_id_copy(a[2], "candidate id", 1);
        // The core is given the offsets without their length, so it relies on this check for there
        // being one more offset than queries, in order and ending at the size of c. It must stay
        // ahead of the search.
        check_ragged_lists(offsets, queries.rows, c, index.len());
        BigBuffer<float> q = queries.copy();
        // Here c.size() is the total over all lists, so the byte count in the second argument
        // covers the whole batch, however unevenly the lists are filled.
        SearchResult r = without_gil(
            [&] {
                return index.search_asymmetric_subset_ragged(q.data(), q.size(), offsets.data(), c.data(), c.size(), k);
            },
            static_cast<std::uint64_t>(c.size()) * index.bytes_per_vec());
        return ranked_result(std::move(r)).release();
    });
}

constexpr char kWriteDoc[] =
    "write($self, path)\n--\n\n"
    "Write the index to a `.tnnq` file (atomically: a temporary file renamed\n"
    "over `path`).\n\n" TARNEL_PATH_PARAGRAPH;

PyObject* nrq_write(PyObject* self, PyObject* args, PyObject* kw) { return index_write<NormalRankQuant>(self, args, kw); }

constexpr char kLoadDoc[] =
    "load($cls, path, mmap=False)\n--\n\n"
    "Load an index from a `.tnnq` file written by `write`. With ``mmap``, the\n"
    "rows of a file written by this version are mapped read-only instead of\n"
    "read: opening reads the header alone, pages are read as searches need\n"
    "them and shared by every process mapping the file, and every change is\n"
    "refused with ``ValueError``. Files of the first version are read.\n\n" TARNEL_PATH_PARAGRAPH;

// Registered with METH_CLASS, so the first argument is the class and not an instance.
PyObject* nrq_load(PyObject* cls, PyObject* args, PyObject* kw) {
    return index_load_mappable<NormalRankQuant>(cls, args, kw);
}

constexpr char kSwapRemoveDoc[] =
    "swap_remove($self, idx)\n--\n\n"
    "Remove the vector at `idx` in O(1) by moving the last vector into its\n"
    "place; returns the moved vector's old id. Raises `IndexError` if\n"
    "`idx >= len(self)`.";

// Ids are row positions, so a removal renumbers one vector: with 5 vectors, removing 1 moves
// vector 4 to row 1 and returns 4. A caller that keeps a table by id must apply the same move.
PyObject* nrq_swap_remove(PyObject* self, PyObject* args, PyObject* kw) {
    return index_swap_remove<NormalRankQuant>(self, args, kw);
}

constexpr char kReserveDoc[] =
    "reserve($self, n)\n--\n\n"
    "Makes room for n vectors in all, so that adds up to that many do not\n"
    "reallocate (and briefly hold two copies of) the store. Never shrinks.";

// Takes access before comparing n with the length, so the length cannot change between the
// overflow check and the reservation.
PyObject* nrq_reserve(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("reserve", args, kw, {"n"}, a);
        Access access = appending<NormalRankQuant>(self);
        NormalRankQuant& index = *as_index<NormalRankQuant>(self)->core;
        const std::uint64_t n = arg_u64(a[0], "n");
        // The counts are unsigned, so n - len() is formed only when n is larger; with 10 vectors
        // and n = 4 it would wrap round to a huge number and fail the growth check.
        if (n > index.len()) {
            // Passes the number of additional vectors, not the total: with 10 vectors and n = 25
            // the check is for 15 more.
            const Growth g = IndexTraits<NormalRankQuant>::growth(index);
            check_index_growth(index.len(), n - index.len(), g.elems_per_vec, g.elem_width);
        }
        // Also called when n is not above the length; nothing needs checking then, because
        // reserving does not shrink the store.
        index.reserve(n);
        Py_RETURN_NONE;
    });
}

constexpr char kIsEmptyDoc[] = "is_empty($self)\n--\n\n";

PyObject* nrq_is_empty(PyObject* self, PyObject* args, PyObject* kw) {
    return index_is_empty<NormalRankQuant>(self, args, kw);
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// Reaches the type as a bare pointer through Py_tp_methods, so the null entry must stay last: it
// is how CPython finds the end. load alone is a class method, and __sizeof__ takes no arguments,
// so it needs no keyword-aware signature.
PyMethodDef kMethods[] = {
    {"add", TARNEL_METH(nrq_add), kArgs, kAddDoc},
    {"search", TARNEL_METH(nrq_search), kArgs, kSearchDoc},
    {"search_asymmetric", TARNEL_METH(nrq_search_asymmetric), kArgs, kSearchAsymmetricDoc},
    {"search_asymmetric_allowed", TARNEL_METH(nrq_search_asymmetric_allowed), kArgs, kAllowedDoc},
    {"search_asymmetric_subset", TARNEL_METH(nrq_search_asymmetric_subset), kArgs, kSubsetDoc},
    {"search_asymmetric_subset_batched", TARNEL_METH(nrq_search_asymmetric_subset_batched), kArgs,
     kSubsetBatchedDoc},
    {"search_asymmetric_subset_ragged", TARNEL_METH(nrq_search_asymmetric_subset_ragged), kArgs,
     kSubsetRaggedDoc},
    {"write", TARNEL_METH(nrq_write), kArgs, kWriteDoc},
    {"load", TARNEL_METH(nrq_load), kArgs | METH_CLASS, kLoadDoc},
    {"swap_remove", TARNEL_METH(nrq_swap_remove), kArgs, kSwapRemoveDoc},
    {"reserve", TARNEL_METH(nrq_reserve), kArgs, kReserveDoc},
    {"is_empty", TARNEL_METH(nrq_is_empty), kArgs, kIsEmptyDoc},
    {"__sizeof__", reinterpret_cast<PyCFunction>(index_sizeof<NormalRankQuant>), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the setter place makes these properties read-only: assigning to one raises
// AttributeError. As with the methods, the null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"dim", index_getter<NormalRankQuant, &NormalRankQuant::dim>, nullptr, nullptr, nullptr},
    {"bits", index_getter<NormalRankQuant, &NormalRankQuant::bits_u64>, nullptr, nullptr, nullptr},
    {"bytes_per_vec", index_getter<NormalRankQuant, &NormalRankQuant::bytes_per_vec>, nullptr, nullptr, nullptr},
    {"byte_size", index_getter<NormalRankQuant, &NormalRankQuant::byte_size>, nullptr, nullptr, nullptr},
    {"is_mapped", index_is_mapped<NormalRankQuant>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The length is set in both the mapping and the sequence slot, so the C API finds it by either
// route. The spec below uses the default flags without Py_TPFLAGS_BASETYPE, so Python code cannot
// subclass the type; that fits visit_native, which matches the exact type.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(nrq_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<NormalRankQuant>)},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr<NormalRankQuant>)},
    {Py_mp_length, reinterpret_cast<void*>(index_len<NormalRankQuant>)},
    {Py_sq_length, reinterpret_cast<void*>(index_len<NormalRankQuant>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// Shown as tarnel.NormalRankQuant, where the package exports it.
PyType_Spec kSpec = {"tarnel.NormalRankQuant", sizeof(IndexObject<NormalRankQuant>), 0, Py_TPFLAGS_DEFAULT, kSlots};

// ---------------------------------------------------------------------------
// The code book, for inspection and tests.

constexpr char kCodeBookDoc[] =
    "normal_code_book(dim, bits)\n--\n\n"
    "The normal-score code of (dim, bits) as a dict: ``thresholds`` (the\n"
    "2**bits - 1 Lloyd-Max thresholds of the standard normal), ``code_of_rank``\n"
    "(uint8, dim), ``bucket_sizes`` (uint32, 2**bits), ``centroids`` (float64),\n"
    "``c8`` (int8 quantised centroids), ``c_scale``, ``norm8_sq`` (the integer\n"
    "squared norm of every stored code vector in c8 units) and\n"
    "``bytes_per_vec``.";

// to_numpy consumes the vector it is given, while the callers pass members of a code book they
// hold by const reference; hence the explicit copy.
template <class T>
Ref array_of(const std::vector<T>& v) {
    std::vector<T> copy(v);
    return to_numpy(std::move(copy), {static_cast<npy_intp>(v.size())});
}

// Exposes the tables without an index. The dict holds copies, so changing an array in Python does
// not reach the code book that indexes use.
PyObject* py_normal_code_book(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("normal_code_book", args, kw, {"dim", "bits"}, a);
        const std::uint64_t dim = arg_u64(a[0], "dim");
        const std::uint8_t bits = arg_u8(a[1], "bits");
        if (!is_normal_code_width(bits)) raise(PyExc_ValueError, "bits must be 2, 3, 4, or 5");
        if (dim < MIN_RANK_DIM || dim > MAX_DIM) raise(PyExc_ValueError, cat("dim must be in [2, ", MAX_DIM, "]"));
        // Only a reference: the book is owned elsewhere and must not be modified or moved from
        // here.
        const NormalCodeBook& book = normal_code_book(dim, bits);
        Ref d = check(PyDict_New());
        auto put = [&](const char* key, Ref value) { check_status(PyDict_SetItemString(d.get(), key, value.get())); };
        // The thresholds are not a member of the book; they depend on bits alone and are fetched
        // separately. For bits = 2 there are 3 of them, separating 4 buckets.
        put("thresholds", array_of(lloyd_max_thresholds(bits)));
        put("code_of_rank", array_of(book.code_of_rank));
        put("bucket_sizes", array_of(book.bucket_size));
        put("centroids", array_of(book.centroid));
        put("c8", array_of(book.c8));
        put("c_scale", py_float(book.c_scale));
        // A sum of squares is not negative, so the cast to unsigned keeps its value.
        put("norm8_sq", py_u64(static_cast<std::uint64_t>(book.norm8_sq)));
        put("bytes_per_vec", py_u64(normal_row_bytes(dim, bits)));
        return d.release();
    });
}

PyMethodDef kFunctions[] = {
    {"normal_code_book", TARNEL_METH(py_normal_code_book), kArgs, kCodeBookDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Must run before capture_native_types, which looks the class up as an attribute of this module
// and compares its instance size with IndexObject<NormalRankQuant>.
void add_normal_rankquant_class(PyObject* module) { add_type(module, kSpec); }

// The 1 is the number of entries without the null sentinel. A function added to kFunctions must
// raise it too, or it will not be registered.
void add_normal_code_functions(PyObject* module) { add_functions(module, std::span<PyMethodDef>(kFunctions, 1)); }

}  // namespace tarnel::py
