// The Bitmap class: a validating surface over the core top-n_top bitmap store.
//
// In order: the instance traits, the members (each docstring right above its
// function), the method and property tables, the type slots and spec, and the
// registration function the module's registry calls.
#include <algorithm>

#include "index_traits.hpp"
#include "base/checks.hpp"
#include "bitmap.hpp"

namespace tarnel::py {

// ---------------------------------------------------------------------------
// Instance: IndexObject<Bitmap>, one core store and its access state; its
// traits are in index_traits.hpp.

namespace {

// ---------------------------------------------------------------------------
// Members.

constexpr char kBitmapDoc[] = "Bitmap(dim, n_top)\n--\n\n";

// Construction does all its checking here, on plain integers, before the core store exists. The
// order matters: dim is settled first, so the later n_top test compares against a usable dimension
// and its message shows both numbers.
PyObject* bitmap_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("Bitmap", args, kw, {"dim", "n_top"}, a);
        const std::uint64_t dim = arg_u64(a[0], "dim");
        const std::uint64_t n_top = arg_u64(a[1], "n_top");
        // Zero needs its own test because 0 % 64 is 0. The multiple of 64 comes from the packing,
        // which writes dim / 64 whole words: with dim 100 that would be one word, while coordinate
        // 70 belongs in word 1.
        if (dim == 0 || dim % 64 != 0) raise(PyExc_ValueError, "dim must be a positive multiple of 64");
        // MAX_DIM is 65535, which is not itself a multiple of 64, so together with the previous
        // test the largest dimension accepted is 65472 (1023 * 64); 65536 is refused.
        if (dim > MAX_DIM)
            raise(PyExc_ValueError,
                  cat("dim ", dim, " exceeds the maximum bitmap dimension ", MAX_DIM, " (u16 rank invariant)"));
        // pack_top_bits partitions its keys at position dim - n_top and sets bits from there on.
        // An n_top above dim would wrap that unsigned subtraction, and n_top equal to dim would
        // set every bit and make all rows alike. For dim 128 the accepted range is 1 to 127.
        if (n_top == 0 || n_top >= dim)
            raise(PyExc_ValueError,
                  cat("n_top must satisfy 0 < n_top < dim (got n_top = ", n_top, ", dim = ", dim, ")"));
        // The store is handed over as a unique_ptr, so it is freed if wrapping fails by exception;
        // release() then passes the finished object's reference to the interpreter.
        return wrap_core(type, std::make_unique<Bitmap>(dim, n_top)).release();
    });
}

// CPython splits such a docstring at the `--` line: what comes before it becomes
// __text_signature__, the rest the help text. The text has to begin with the method's own name for
// this to work.
constexpr char kAddDoc[] = "add($self, vectors)\n--\n\n";

PyObject* bitmap_add(PyObject* self, PyObject* args, PyObject* kw) { return index_add<Bitmap>(self, args, kw); }

constexpr char kSearchDoc[] =
    "search($self, queries, k)\n--\n\n"
    "Bitmap-overlap search: returns the top-`k` doc indices by\n"
    "popcount(query_top AND doc_top). This uses the overlap statistic from\n"
    "the finite threshold theorem but returns a top-k ranking, not a\n"
    "calibrated threshold-admission set.";

// Arguments are converted and copied while the GIL is held, the scan runs without it on private
// data, and the result arrays are built once it is held again.
PyObject* bitmap_search(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("search", args, kw, {"queries", "k"}, a);
        // Keep this object alive to the end of the lambda: index is only a reference into self,
        // and it is still being read while the GIL is released.
        Access access = shared<Bitmap>(self);
        const Bitmap& index = *as_index<Bitmap>(self)->core;
        const std::uint64_t k = arg_u64(a[1], "k");
        FloatArray queries = float_matrix_arg(a[0], index.dim());
        // The copy must be made before the GIL is dropped, since another Python thread could write
        // to the caller's array during the scan. Its size counts floats, not queries: 3 queries of
        // dimension 128 give 384.
        BigBuffer<float> q = queries.copy();
        SearchResult r =
            without_gil([&] { return index.search(q.data(), q.size(), k); }, bit_scan_units(q.size(), index));
        return ranked_result(std::move(r)).release();
    });
}

constexpr char kSearchSubsetDoc[] =
    "search_subset($self, query, doc_ids, k)\n--\n\n"
    "Bitmap-overlap search of one query over a caller-supplied subset of\n"
    "global row ordinals. Returns ``(scores, ids)`` of length\n"
    "``min(k, len(doc_ids))``, ordered by overlap descending, then row id\n"
    "ascending. ``doc_ids`` may be unsorted and may repeat: every entry is\n"
    "scored on its own, so a repeated id can come back more than once.";

// Same course as search for a single query, but the rows come from the caller, so the ids are
// validated here before the core uses them to address storage. Their order is not tested, because
// each entry is scored on its own.
PyObject* bitmap_search_subset(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[3];
        parse_args("search_subset", args, kw, {"query", "doc_ids", "k"}, a);
        Access access = shared<Bitmap>(self);
        const Bitmap& index = *as_index<Bitmap>(self)->core;
        const std::uint64_t k = arg_u64(a[2], "k");
        FloatArray query = float_vector_arg(a[0], index.dim());
        IdArray ids = u32_id_array_arg(a[1], "doc id");
        const std::span<const std::uint32_t> view = contiguous_view(ids);
        // Were the ids checked in the caller's array and read again later, a concurrent write
        // could slip an out-of-range row past the check.
        std::vector<std::uint32_t> d(view.begin(), view.end());  // checked and used: one read
        // The bound stays true during the scan because access to the store was taken before its
        // length was read. With 10 rows the last valid id is 9.
        check_id_range(d, index.len(), "doc id");
        BigBuffer<float> q = query.copy();
        SearchResult r =
            without_gil([&] { return index.search_subset(q.data(), q.size(), d.data(), d.size(), k); });
        return ranked_row_result(std::move(r)).release();
    });
}

constexpr char kTopMCandidatesDoc[] =
    "top_m_candidates($self, query, m)\n--\n\n"
    "Return top-`m` candidate doc IDs for a single query as a 1-D `uint32`\n"
    "array. Used as the candidate generator for two-stage retrieval (bitmap\n"
    "probe \xE2\x86\x92 exact RankQuant rerank). This is a fixed-budget shortlist over\n"
    "the formal overlap statistic; the theorem's admission rule is an\n"
    "explicit overlap threshold.";

PyObject* bitmap_top_m_candidates(PyObject* self, PyObject* args, PyObject* kw) {
    return index_top_m_candidates<Bitmap>(self, args, kw);
}

constexpr char kBuildQueryBitmapDoc[] =
    "build_query_bitmap_fp32($self, query)\n--\n\n"
    "Build the query-side top-`n_top` bitmap from an FP32 query, returned as a\n"
    "1-D `uint64` array of `dim / 64` words (the doc-side packing). Pairs with\n"
    "[`Bitmap::body_overlap_scores_subset`] for staged rescoring. The returned\n"
    "bitmap has exactly `n_top` active coordinates.";

// The builder is bound as a template argument, while the string repeats the Python-visible name
// from kMethods; rename both together.
PyObject* bitmap_build_query_bitmap_fp32(PyObject* self, PyObject* args, PyObject* kw) {
    return index_query_bitmap<Bitmap, &Bitmap::build_query_bitmap_fp32>(self, args, kw, "build_query_bitmap_fp32");
}

constexpr char kTopMCandidatesBatchedDoc[] =
    "top_m_candidates_batched($self, queries, m)\n--\n\n"
    "Batched candidate generation: stream the bitmap corpus once and return\n"
    "top-`m` candidate doc IDs for each query. `queries` is a 2-D `(batch,\n"
    "dim)` f32 array; returns a 2-D `uint32` array of shape `(batch, m_eff)`\n"
    "where `m_eff = min(m, len(index))`. The column count is `m_eff`\n"
    "regardless of `batch`, so an empty `(0, dim)` input returns `(0, m_eff)`.\n"
    "Each row has the same fixed-budget semantics as\n"
    "[`Bitmap::top_m_candidates`].";

PyObject* bitmap_top_m_candidates_batched(PyObject* self, PyObject* args, PyObject* kw) {
    return index_top_m_candidates_batched<Bitmap>(self, args, kw);
}

constexpr char kTopMCandidatesBatchedChunkedDoc[] =
    "top_m_candidates_batched_chunked($self, queries, m, batch_size)\n--\n\n"
    "Chunked batched candidate generation: like\n"
    "[`Bitmap::top_m_candidates_batched`] but processes `queries` in groups of\n"
    "`batch_size` rows in parallel \xE2\x80\x94 use when the full query workload is\n"
    "larger than one batch fits efficiently in cache. `queries` is a 2-D `(n,\n"
    "dim)` f32 array; returns a 2-D `uint32` array `(n, m_eff)`. `batch_size`\n"
    "must be > 0. Each row has the same fixed-budget semantics as\n"
    "[`Bitmap::top_m_candidates`].";

// The caller's batch_size is reduced to an effective group size b, and both the overflow check and
// the core call use b.
PyObject* bitmap_top_m_candidates_batched_chunked(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[3];
        parse_args("top_m_candidates_batched_chunked", args, kw, {"queries", "m", "batch_size"}, a);
        Access access = shared<Bitmap>(self);
        const Bitmap& index = *as_index<Bitmap>(self)->core;
        const std::uint64_t m = arg_u64(a[1], "m");
        const std::uint64_t batch_size = arg_u64(a[2], "batch_size");
        // This must come before the clamp below, which would let a zero through as a group size of
        // 0.
        if (batch_size == 0) raise(PyExc_ValueError, "batch_size must be > 0");
        FloatArray queries = float_matrix_arg(a[0], index.dim());
        // A group larger than the query count gains nothing, so 1000 with 10 queries becomes 10,
        // and a huge batch_size cannot fail the overflow check by itself. The inner max keeps b at
        // 1 when there are no queries.
        const std::uint64_t b = std::min<std::uint64_t>(batch_size, std::max<std::uint64_t>(queries.rows, 1));
        check_batch_work(b, index.len(), index.words_per_vec(), "batch_size * index size overflows usize");
        // Copied only after the checks, so a refused request does not pay for duplicating the
        // whole query matrix.
        BigBuffer<float> q = queries.copy();
        Shortlists r = without_gil(
            [&] { return index.top_m_candidates_batched_chunked(q.data(), q.size(), m, b); },
            bit_scan_units(q.size(), index));
        // The column count is worked out from m and the index length, not from the ids returned,
        // so an input without queries still gets the right width. With m = 50, 20 documents and 3
        // queries the shape is (3, 20), which takes 60 ids.
        return shortlist_matrix(std::move(r.ids), queries.rows, std::min(m, index.len()),
                                "result size (n_queries * m) overflows usize",
                                "internal: bitmap chunked candidate flatten shape invariant")
            .release();
    });
}

constexpr char kBodyOverlapScoresSubsetDoc[] =
    "body_overlap_scores_subset($self, q_bitmap, doc_ids)\n--\n\n"
    "Exact overlaps, popcount(q_bitmap AND doc_top), of a query bitmap from\n"
    "[`Bitmap::build_query_bitmap_fp32`] with the documents `doc_ids`, as a\n"
    "1-D `uint32` array aligned to `doc_ids`: the values to compare with an\n"
    "explicit, calibrated overlap cutoff when threshold admission is wanted.\n"
    "`doc_ids` must be sorted in ascending order (repeats allowed); pass\n"
    "`np.sort(doc_ids)` for an unordered survivor set.";

// Takes a ready-made bitmap instead of floats, so the word count has to be checked against the
// index here, and both inputs are copied before the GIL is released.
PyObject* bitmap_body_overlap_scores_subset(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("body_overlap_scores_subset", args, kw, {"q_bitmap", "doc_ids"}, a);
        Access access = shared<Bitmap>(self);
        const Bitmap& index = *as_index<Bitmap>(self)->core;
        TypedArray bitmap = typed_array_arg(a[0], "q_bitmap", NPY_UINT64, 1);
        const std::span<const std::uint64_t> words = contiguous_view<std::uint64_t>(bitmap);
        // The two bitmaps are combined word by word, so their lengths must agree: an index of
        // dimension 128 needs exactly 2 words.
        if (words.size() != index.words_per_vec())
            raise(PyExc_ValueError,
                  cat("q_bitmap length ", words.size(), " does not match dim/64 = ", index.words_per_vec()));
        IdArray ids = u32_id_array_arg(a[1], "doc id");
        const std::span<const std::uint32_t> view = contiguous_view(ids);
        std::vector<std::uint32_t> d(view.begin(), view.end());  // checked and used: one read
        check_id_range(d, index.len(), "doc id");
        // Tested on the private copy, so the order still holds when the core reads it. Equal
        // neighbours pass: 3, 3, 7 is accepted, 7, 3 is not, and an empty list counts as sorted.
        if (!std::is_sorted(d.begin(), d.end())) raise(PyExc_ValueError, "doc_ids must be sorted in ascending order");
        std::vector<std::uint64_t> w(words.begin(), words.end());
        // Entry i of the result belongs to d[i], so repeated ids yield repeated values.
        std::vector<std::uint32_t> overlaps =
            without_gil([&] { return index.body_overlap_scores_subset(w.data(), w.size(), d.data(), d.size()); });
        return vector_result(std::move(overlaps)).release();
    });
}

constexpr char kWriteDoc[] =
    "write($self, path)\n--\n\n"
    "Serialise the bitmap index to a `.tnbm` file.\n\n" TARNEL_PATH_PARAGRAPH;

PyObject* bitmap_write(PyObject* self, PyObject* args, PyObject* kw) { return index_write<Bitmap>(self, args, kw); }

constexpr char kLoadDoc[] =
    "load($cls, path)\n--\n\n"
    "Load a `Bitmap` index from a `.tnbm` file written by [`Bitmap::write`]\n"
    "(legacy `.kwbm` files are also accepted).\n\n" TARNEL_PATH_PARAGRAPH;

// Registered with METH_CLASS, so the first argument is the type itself and no instance is needed.
PyObject* bitmap_load(PyObject* cls, PyObject* args, PyObject* kw) { return index_load<Bitmap>(cls, args, kw); }

constexpr char kIsEmptyDoc[] = "is_empty($self)\n--\n\n";

PyObject* bitmap_is_empty(PyObject* self, PyObject* args, PyObject* kw) {
    return index_is_empty<Bitmap>(self, args, kw);
}

// dim, n_top, bytes_per_vec, byte_size, __len__ and __repr__ are the frame's
// (index_class.hpp), read from the core store.

// ---------------------------------------------------------------------------
// Tables, slots, spec.

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// CPython keeps pointers to these entries, so the table needs static storage, and the all-null row
// marks its end. Functions flagged kArgs take three parameters, whereas __sizeof__ is METH_NOARGS
// and takes two.
PyMethodDef kMethods[] = {
    {"add", TARNEL_METH(bitmap_add), kArgs, kAddDoc},
    {"search", TARNEL_METH(bitmap_search), kArgs, kSearchDoc},
    {"search_subset", TARNEL_METH(bitmap_search_subset), kArgs, kSearchSubsetDoc},
    {"top_m_candidates", TARNEL_METH(bitmap_top_m_candidates), kArgs, kTopMCandidatesDoc},
    {"build_query_bitmap_fp32", TARNEL_METH(bitmap_build_query_bitmap_fp32), kArgs, kBuildQueryBitmapDoc},
    {"top_m_candidates_batched", TARNEL_METH(bitmap_top_m_candidates_batched), kArgs, kTopMCandidatesBatchedDoc},
    {"top_m_candidates_batched_chunked", TARNEL_METH(bitmap_top_m_candidates_batched_chunked), kArgs,
     kTopMCandidatesBatchedChunkedDoc},
    {"body_overlap_scores_subset", TARNEL_METH(bitmap_body_overlap_scores_subset), kArgs,
     kBodyOverlapScoresSubsetDoc},
    {"write", TARNEL_METH(bitmap_write), kArgs, kWriteDoc},
    {"load", TARNEL_METH(bitmap_load), kArgs | METH_CLASS, kLoadDoc},
    {"is_empty", TARNEL_METH(bitmap_is_empty), kArgs, kIsEmptyDoc},
    {"__sizeof__", reinterpret_cast<PyCFunction>(index_sizeof<Bitmap>), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes each property read-only; assigning to one raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"dim", index_getter<Bitmap, &Bitmap::dim>, nullptr, nullptr, nullptr},
    {"n_top", index_getter<Bitmap, &Bitmap::n_top>, nullptr, nullptr, nullptr},
    {"bytes_per_vec", index_getter<Bitmap, &Bitmap::bytes_per_vec>, nullptr, nullptr, nullptr},
    {"byte_size", index_getter<Bitmap, &Bitmap::byte_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no tp_init slot, so bitmap_new does the whole construction. The length function fills
// both the mapping and the sequence slot, and with no nb_bool slot an empty index is false in a
// truth test.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kBitmapDoc)},
    {Py_tp_new, reinterpret_cast<void*>(bitmap_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<Bitmap>)},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr<Bitmap>)},
    {Py_mp_length, reinterpret_cast<void*>(index_len<Bitmap>)},
    {Py_sq_length, reinterpret_cast<void*>(index_len<Bitmap>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// The size must be that of the full C++ instance struct, as the interpreter allocates by it.
// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
PyType_Spec kSpec = {"_tarnel.Bitmap", sizeof(IndexObject<Bitmap>), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// ---------------------------------------------------------------------------
// Registration.

void add_bitmap_class(PyObject* module) { add_type(module, kSpec); }

}  // namespace tarnel::py
