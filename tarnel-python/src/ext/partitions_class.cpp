// The Partitions class (vectors split by nearest centroid, each list's
// normal-score codes side by side) and the k-means that makes its centroids.
#include <cstring>

#include "index_traits.hpp"
#include "kmeans.hpp"
#include "native_types.hpp"
#include "partitions.hpp"

namespace tarnel::py {

namespace {

// Gives Python an inverted-file vector store and the k-means function that can supply its
// centroids. The query methods share one path: parse the arguments, take an Access on the object,
// reach the C++ core through as_index, copy the arrays, run the core with the GIL released, and
// turn the result into NumPy arrays. Queries and counts take shared access, while reserve takes
// appending access; add, write and load go straight to templates that the Refine class uses too.
// The centroids are fixed when a store is built, so they must exist before the first add. The
// static tables near the end bind the functions to their Python names, and add_partitions_class
// puts the type and kmeans on the module.
constexpr char kClassDoc[] =
    "Partitions(dim, bits, centroids)\n--\n\n"
    "An inverted-file store of normal-score rank codes: every added vector goes\n"
    "to the list of its nearest centroid (highest inner product of the\n"
    "normalised vector with the normalised centroids, ties to the lower list)\n"
    "and its code (as ``NormalRankQuant`` codes it, ``bits`` 2 to 5) is kept\n"
    "with the list's others, side by side. ``centroids`` is an (nlist, dim)\n"
    "float array, normalised on entry. Rows are numbered in insertion order,\n"
    "whatever list they go to.\n\n"
    "Scores are exactly ``NormalRankQuant.search_asymmetric``'s, ties by row:\n"
    "a search probing every list returns what that index returns over the\n"
    "same rows.";

// Each raise leaves the lambda, so the lines below a check can rely on it. The order matters: dim
// is checked before it is used as the required row length of the centroid matrix.
PyObject* pl_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[3];
        parse_args("Partitions", args, kw, {"dim", "bits", "centroids"}, a);
        const std::uint64_t dim = arg_u64(a[0], "dim");
        const std::uint8_t bits = arg_u8(a[1], "bits");
        if (!is_normal_code_width(bits)) raise(PyExc_ValueError, "bits must be 2, 3, 4, or 5");
        // The message spells the lower bound as 2 while the test uses MIN_RANK_DIM, so a change to
        // the constant needs a change to the text.
        if (dim < MIN_RANK_DIM || dim > MAX_DIM) raise(PyExc_ValueError, cat("dim must be in [2, ", MAX_DIM, "]"));
        FloatArray c = float_matrix_arg(a[2], dim);
        // An added vector is filed under its nearest centroid, so a store without centroids would
        // have no list to put it in.
        if (c.rows == 0) raise(PyExc_ValueError, "centroids must hold at least one row");
        // The constructor gets a bare pointer and a row count, and reads dim * rows floats from
        // it: 4 centroids of dim 128 are 512 floats. This buffer dies when the lambda returns, so
        // the core must keep its own copy and not the pointer.
        const BigBuffer<float> owned = c.copy();
        return wrap_core(type, std::make_unique<Partitions>(dim, bits, owned.data(), c.rows)).release();
    });
}

constexpr char kAddDoc[] =
    "add($self, vectors)\n--\n\n"
    "Append vectors (an (n, dim) or (dim,) float array, finite): each is coded\n"
    "and filed in the list of its nearest centroid. A failed call adds nothing.";

PyObject* pl_add(PyObject* self, PyObject* args, PyObject* kw) { return index_add<Partitions>(self, args, kw); }

// The queries of a call, copied.
BigBuffer<float> queries_of(PyObject* x, const Partitions& p) { return float_matrix_arg(x, p.dim()).copy(); }

constexpr char kSearchDoc[] =
    "search($self, queries, k, nprobe, allowed=None)\n--\n\n"
    "Each query's best rows among its ``nprobe`` nearest lists (by inner\n"
    "product of the normalised query with the centroids, ties to the lower\n"
    "list), probing further lists in that order until at least ``k`` allowed\n"
    "rows have been scored, so ``k`` rows come back whenever that many are\n"
    "allowed. ``allowed`` is a ``RowSet`` over this store's rows, or None for\n"
    "every row. Returns ``(scores, rows)`` (float32, int64) of shape\n"
    "``(nq, min(k, allowed rows))``, best first, ties by row; ``-inf`` / ``-1``\n"
    "where a query found fewer.";

// Arguments are parsed before access is taken, and the store's dim and length are read only after
// it, so the checks and the search see the same store.
PyObject* pl_search(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[4];
        // The 3 is the number of required arguments, which makes allowed the only one that may be
        // left out.
        parse_args("search", args, kw, {"queries", "k", "nprobe", "allowed"}, 3, a);
        // Held as a local until the lambda returns, so it also covers the stretch without the GIL,
        // when another Python thread may call add on the same store.
        Access access = shared<Partitions>(self);
        const Partitions& p = *as_index<Partitions>(self)->core;
        const std::uint64_t k = arg_u64(a[1], "k");
        const std::uint64_t nprobe = arg_u64(a[2], "nprobe");
        if (nprobe == 0) raise(PyExc_ValueError, "nprobe must be at least 1");
        // The copy keeps the queries fixed: once the GIL is released, other Python code could
        // write to the caller's array while the search reads it.
        BigBuffer<float> q = queries_of(a[0], p);
        const RowFilter* filter = row_set_arg(a[3], p.len());
        // q.size() counts floats, not queries: 3 queries of dim 128 give 384, and the core divides
        // them up by its own dim. The last argument is a figure that grows with the work, here 384
        // * 16 = 6144. No Python object may be touched inside the lambda, since it runs without
        // the GIL.
        SearchResult r = without_gil([&] { return p.search(q.data(), q.size(), k, nprobe, filter); }, q.size() * 16);
        return ranked_result(std::move(r)).release();
    });
}

constexpr char kProbeDoc[] =
    "probe($self, queries, nprobe)\n--\n\n"
    "Each query's ``min(nprobe, nlist)`` nearest lists, best first (ties to the\n"
    "lower list), and their centroid scores: ``(scores, lists)`` (float32,\n"
    "int64) of shape ``(nq, min(nprobe, nlist))``.";

// Runs only the centroid stage of a search. The lists it returns have the layout that search_lists
// takes, so a caller can choose or change the lists between the two calls.
PyObject* pl_probe(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("probe", args, kw, {"queries", "nprobe"}, a);
        Access access = shared<Partitions>(self);
        const Partitions& p = *as_index<Partitions>(self)->core;
        const std::uint64_t nprobe = arg_u64(a[1], "nprobe");
        BigBuffer<float> q = queries_of(a[0], p);
        Partitions::Probe r = without_gil([&] { return p.probe(q.data(), q.size(), nprobe); }, q.size() * 16);
        // The shape comes from the result and not from the nprobe argument, since the width is
        // capped at the number of lists: nprobe 8 on a store of 5 lists gives 5 columns.
        const auto nq = static_cast<npy_intp>(r.nq), w = static_cast<npy_intp>(r.p);
        Ref scores = to_numpy(std::move(r.scores), {nq, w});
        Ref lists = to_numpy(std::move(r.lists), {nq, w});
        // PyTuple_Pack takes its own references to both arrays, so the two Refs can drop theirs on
        // return without freeing them. Before that, the Refs free the arrays if a later step
        // fails.
        return check(PyTuple_Pack(2, scores.get(), lists.get())).release();
    });
}

constexpr char kSearchListsDoc[] =
    "search_lists($self, queries, k, lists, allowed=None)\n--\n\n"
    "``search`` over exactly the lists given: row q of ``lists`` (an (nq, p)\n"
    "int64 array, such as ``probe`` returns; -1 for no list, each list at most\n"
    "once per row) is what query q scans. Returns ``(scores, rows)`` of shape\n"
    "``(nq, min(k, allowed rows))``.";

// Differs from search in that the caller fixes the lists, so no further ones are probed when fewer
// than k rows turn up. The ids are read as a flat row-major array with width entries for each
// query.
PyObject* pl_search_lists(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[4];
        parse_args("search_lists", args, kw, {"queries", "k", "lists", "allowed"}, 3, a);
        Access access = shared<Partitions>(self);
        const Partitions& p = *as_index<Partitions>(self)->core;
        const std::uint64_t k = arg_u64(a[1], "k");
        BigBuffer<float> q = queries_of(a[0], p);
        const TypedArray lists_arr = typed_array_arg(a[2], "lists", NPY_INT64, 2);
        // The query count is worked back from the float count: 384 floats at dim 128 are 3
        // queries.
        const std::size_t nq = q.size() / static_cast<std::size_t>(p.dim());
        // The core is told the width of lists but not its number of rows, so the two counts must
        // agree here. With 3 queries and width 4 it expects 12 ids; a 2-row array would hold only
        // 8 and be read past its end.
        if (static_cast<std::size_t>(PyArray_DIM(lists_arr.array(), 0)) != nq)
            raise(PyExc_ValueError, cat("lists has ", PyArray_DIM(lists_arr.array(), 0), " rows for ", nq, " queries"));
        const std::size_t width = static_cast<std::size_t>(PyArray_DIM(lists_arr.array(), 1));
        const std::span<const std::int64_t> view = contiguous_view<std::int64_t>(lists_arr);
        // Copied for the same reason as the queries: the view points into the caller's array,
        // which may change while the GIL is released.
        const std::vector<std::int64_t> lists(view.begin(), view.end());
        const RowFilter* filter = row_set_arg(a[3], p.len());
        SearchResult r = without_gil([&] { return p.search_lists(q.data(), q.size(), k, lists.data(), width, filter); },
                                     q.size() * 16);
        return ranked_result(std::move(r)).release();
    });
}

constexpr char kSubsetRaggedDoc[] =
    "search_asymmetric_subset_ragged($self, queries, offsets, rows, k)\n--\n\n"
    "``NormalRankQuant.search_asymmetric_subset_ragged`` over this store's rows:\n"
    "query q scores ``rows[offsets[q]:offsets[q + 1]]``. Returns ``(scores,\n"
    "rows)`` of shape ``(nq, min(k, longest list))``.";

// Scores an explicit set of rows for each query, with no centroid stage. The candidates of all
// queries lie end to end in one array, and offsets marks where each query's part begins and ends.
PyObject* pl_search_ragged(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[4];
        parse_args("search_asymmetric_subset_ragged", args, kw, {"queries", "offsets", "rows", "k"}, a);
        Access access = shared<Partitions>(self);
        const Partitions& p = *as_index<Partitions>(self)->core;
        const std::uint64_t k = arg_u64(a[3], "k");
        BigBuffer<float> q = queries_of(a[0], p);
        const std::vector<std::uint64_t> offsets = offsets_arg(a[1], "offsets");
        const std::vector<std::uint32_t> c = u32_id_copy(a[2], "row", 1);
        // Must come before the search, which gets raw pointers and follows offsets into the row
        // array and row numbers into the store. Offsets hold one more entry than there are
        // queries: with [0, 2, 5], query 0 has entries 0 and 1 and query 1 has entries 2 to 4.
        check_ragged_lists(offsets, q.size() / static_cast<std::size_t>(p.dim()), c, p.len());
        // The work figure follows the candidates and not the queries: 5 candidates at 64 bytes a
        // vector give 320. The cast makes the product 64 bits wide.
        SearchResult r = without_gil(
            [&] { return p.search_asymmetric_subset_ragged(q.data(), q.size(), offsets.data(), c.data(), c.size(), k); },
            static_cast<std::uint64_t>(c.size()) * p.bytes_per_vec());
        return ranked_result(std::move(r)).release();
    });
}

constexpr char kListCountsDoc[] =
    "list_counts($self, allowed=None)\n--\n\n"
    "Per list, how many of its rows ``allowed`` (a ``RowSet`` over this store's\n"
    "rows, as ``search`` takes) lets through; every row of the list (``list_sizes``)\n"
    "without it. A uint64 array of ``nlist`` entries. ``search`` probes further\n"
    "lists in centroid order until these counts over its lists reach ``k``; stores\n"
    "sharing centroids can sum theirs to decide lists for ``search_lists`` by the\n"
    "same rule.";

// Counts under shared access with the GIL released, like a search, and the work figure is the
// number of rows in the store. The 0 passed to parse_args makes allowed optional.
PyObject* pl_list_counts(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("list_counts", args, kw, {"allowed"}, 0, a);
        Access access = shared<Partitions>(self);
        const Partitions& p = *as_index<Partitions>(self)->core;
        const RowFilter* filter = row_set_arg(a[0], p.len());
        std::vector<std::uint64_t> counts = without_gil([&] { return p.list_counts(filter); }, p.len());
        // The size is read before the vector is moved into the array, because a moved-from vector
        // can't be relied on to report it.
        const auto n = static_cast<npy_intp>(counts.size());
        return to_numpy(std::move(counts), {n}).release();
    });
}

// Each read of the attribute builds a new array from the core's counts, so writing to the result
// does not change the store.
PyObject* pl_list_sizes(PyObject* self, void*) {
    return guarded([&] {
        Access access = shared<Partitions>(self);
        std::vector<std::uint64_t> sizes = as_index<Partitions>(self)->core->list_sizes();
        const auto n = static_cast<npy_intp>(sizes.size());
        return to_numpy(std::move(sizes), {n}).release();
    });
}

PyObject* pl_centroids(PyObject* self, void*) {
    return guarded([&] {
        Access access = shared<Partitions>(self);
        const Partitions& p = *as_index<Partitions>(self)->core;
        // Copies the whole centroid table, row after row: with 4 lists of dim 8 that is 32 floats,
        // and list 2 starts at float 16. The array handed out owns this copy, so it stays valid
        // after later changes to the store or its release.
        std::vector<float> c(p.centroids(), p.centroids() + p.nlist() * p.dim());
        return to_numpy(std::move(c), {static_cast<npy_intp>(p.nlist()), static_cast<npy_intp>(p.dim())}).release();
    });
}

constexpr char kWriteDoc[] =
    "write($self, path)\n--\n\n"
    "Write the store to a `.tnpl` file (atomically: a temporary file renamed\n"
    "over `path`).\n\n" TARNEL_PATH_PARAGRAPH;

PyObject* pl_write(PyObject* self, PyObject* args, PyObject* kw) { return index_write<Partitions>(self, args, kw); }

constexpr char kLoadDoc[] =
    "load($cls, path, mmap=False)\n--\n\n"
    "Load a store from a `.tnpl` file written by `write`, checked whole. With\n"
    "``mmap``, the header and length are checked and the lists are used in\n"
    "place, read-only (opening does not read them; every change is refused\n"
    "with ``ValueError``).\n\n" TARNEL_PATH_PARAGRAPH;

// Bound with METH_CLASS below, so the first argument is the type and not a store.
PyObject* pl_load(PyObject* cls, PyObject* args, PyObject* kw) {
    return index_load_mappable<Partitions>(cls, args, kw);
}

constexpr char kReserveDoc[] =
    "reserve($self, n)\n--\n\n"
    "Makes room for n rows in all in the row tables. Never shrinks.";

// Takes appending access and not shared, because making room can move the row tables that a
// running search reads.
PyObject* pl_reserve(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("reserve", args, kw, {"n"}, a);
        Access access = appending<Partitions>(self);
        Partitions& p = *as_index<Partitions>(self)->core;
        const std::uint64_t n = arg_u64(a[0], "n");
        // Guards the unsigned subtraction below: with 100 rows and n = 60, n - p.len() would wrap
        // to a number near 2^64 and the growth check would refuse a harmless call. A smaller or
        // equal n still reaches p.reserve.
        if (n > p.len()) {
            const Growth g = IndexTraits<Partitions>::growth(p);
            // The growth is checked before the allocation, and only for the added rows: going from
            // 100 to 150 checks 50 rows with the element count and width that IndexTraits reports
            // for this store.
            check_index_growth(p.len(), n - p.len(), g.elems_per_vec, g.elem_width);
        }
        p.reserve(n);
        Py_RETURN_NONE;
    });
}

constexpr char kIsEmptyDoc[] = "is_empty($self)\n--\n\n";

PyObject* pl_is_empty(PyObject* self, PyObject* args, PyObject* kw) { return index_is_empty<Partitions>(self, args, kw); }

// With these flags CPython calls a function as (self, args, kw), and kw is null when the call has
// no keyword arguments. A function listed with kArgs must have that signature.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// The type keeps a pointer to this table, so it must live as long as the type does. The all-null
// entry ends it, and a new method goes above that entry.
PyMethodDef kMethods[] = {
    {"add", TARNEL_METH(pl_add), kArgs, kAddDoc},
    {"search", TARNEL_METH(pl_search), kArgs, kSearchDoc},
    {"probe", TARNEL_METH(pl_probe), kArgs, kProbeDoc},
    {"search_lists", TARNEL_METH(pl_search_lists), kArgs, kSearchListsDoc},
    {"list_counts", TARNEL_METH(pl_list_counts), kArgs, kListCountsDoc},
    {"search_asymmetric_subset_ragged", TARNEL_METH(pl_search_ragged), kArgs, kSubsetRaggedDoc},
    {"write", TARNEL_METH(pl_write), kArgs, kWriteDoc},
    {"load", TARNEL_METH(pl_load), kArgs | METH_CLASS, kLoadDoc},
    {"reserve", TARNEL_METH(pl_reserve), kArgs, kReserveDoc},
    {"is_empty", TARNEL_METH(pl_is_empty), kArgs, kIsEmptyDoc},
    {"__sizeof__", reinterpret_cast<PyCFunction>(index_sizeof<Partitions>), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the setter column makes these attributes read-only: assigning to one raises
// AttributeError.
PyGetSetDef kGetSet[] = {
    {"dim", index_getter<Partitions, &Partitions::dim>, nullptr, nullptr, nullptr},
    {"bits", index_getter<Partitions, &Partitions::bits_u64>, nullptr, nullptr, nullptr},
    {"nlist", index_getter<Partitions, &Partitions::nlist>, nullptr, nullptr, nullptr},
    {"bytes_per_vec", index_getter<Partitions, &Partitions::bytes_per_vec>, nullptr, nullptr, nullptr},
    {"byte_size", index_getter<Partitions, &Partitions::byte_size>, nullptr, nullptr, nullptr},
    {"is_mapped", index_is_mapped<Partitions>, nullptr, nullptr, nullptr},
    {"list_sizes", pl_list_sizes, nullptr, nullptr, nullptr},
    {"centroids", pl_centroids, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both length slots are filled so that the mapping and the sequence protocols each find a length.
// The zero slot ends the list.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(pl_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<Partitions>)},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr<Partitions>)},
    {Py_mp_length, reinterpret_cast<void*>(index_len<Partitions>)},
    {Py_sq_length, reinterpret_cast<void*>(index_len<Partitions>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// The size must be that of the full IndexObject, since CPython allocates instances from it.
// Without Py_TPFLAGS_BASETYPE, Python code can't derive from the type.
PyType_Spec kSpec = {"tarnel._ext.Partitions", sizeof(IndexObject<Partitions>), 0, Py_TPFLAGS_DEFAULT, kSlots};

// ---------------------------------------------------------------------------
// k-means

constexpr char kKMeansDoc[] =
    "kmeans(sample, nlist, iterations=10, seed=0)\n--\n\n"
    "Spherical k-means of ``sample`` (an (n, dim) finite float array): ``nlist``\n"
    "normalised centroids, float32 of shape ``(nlist, dim)``, after\n"
    "``iterations`` rounds from ``nlist`` distinct rows drawn with ``seed``.\n"
    "Rows are normalised and go to the centroid of highest inner product\n"
    "(ties to the lower); a centroid is the normalised float64 sum of its rows.\n"
    "The result depends on the inputs alone (and the processor's kernel tier),\n"
    "never on the thread count. ``ValueError`` when ``nlist`` is 0 or more than\n"
    "the sample's rows.";

// A module function, so the first parameter is the module and is not used. Unlike the store's
// methods it takes no Access, as it works on its own copy of the sample alone.
PyObject* py_kmeans(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[4];
        parse_args("kmeans", args, kw, {"sample", "nlist", "iterations", "seed"}, 2, a);
        FloatArray s = float_matrix_arg(a[0]);
        const std::uint64_t nlist = arg_u64(a[1], "nlist");
        // An argument left out is a null slot, which is where the defaults come in. The 10 here
        // and the 0 for the seed are repeated in the docstring's signature, so change them
        // together.
        const std::uint64_t iterations = a[2] ? arg_u64(a[2], "iterations") : 10;
        const std::uint64_t seed = a[3] ? arg_u64(a[3], "seed") : 0;
        // This cap also makes the later cast of iterations to unsigned lossless. Zero is let
        // through.
        if (iterations > 1000) raise(PyExc_ValueError, "iterations must be at most 1000");
        // The matrix is read without a required row length, so zero columns must be ruled out
        // here. The k-means gets a float count and a column count, from which the number of rows
        // is found by division.
        if (s.cols == 0) raise(PyExc_ValueError, "sample must have at least one column");
        const BigBuffer<float> owned = s.copy();
        // The work figure is floats times rounds times centroids: 8000 floats, 10 iterations and
        // 16 centroids give 8000 * 11 * 16 = 1408000. The + 1 and the max keep it above zero when
        // iterations or nlist is 0, so that such a call still counts its sample.
        std::vector<float> c = without_gil(
            [&] {
                return spherical_kmeans(owned.data(), owned.size(), s.cols, static_cast<std::size_t>(nlist),
                                        static_cast<unsigned>(iterations), seed);
            },
            owned.size() * (iterations + 1) * std::max<std::uint64_t>(nlist, 1));
        // The shape is taken from the arguments, so it relies on the k-means returning exactly
        // nlist * cols floats.
        return to_numpy(std::move(c), {static_cast<npy_intp>(nlist), static_cast<npy_intp>(s.cols)}).release();
    });
}

PyMethodDef kFunctions[] = {
    {"kmeans", TARNEL_METH(py_kmeans), kArgs, kKMeansDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_partitions_class(PyObject* module) {
    add_type(module, kSpec);
    // The count 1 leaves out the null entry that ends the table. It must grow with each function
    // added there, or the new one is not registered.
    add_functions(module, std::span<PyMethodDef>(kFunctions, 1));
}

}  // namespace tarnel::py
