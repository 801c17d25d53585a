// The SignBitmap class: a validating surface over the core sign-bitmap store.
//
// In order: the instance traits, the members (each docstring right above its
// function), the method and property tables, the type slots and spec, and the
// registration function the module's registry calls.
#include "index_traits.hpp"
#include "base/checks.hpp"
#include "sign_bitmap.hpp"

namespace tarnel::py {

// ---------------------------------------------------------------------------
// Instance: IndexObject<SignBitmap>, one core store and its access state; its
// traits are in index_traits.hpp.

namespace {

// ---------------------------------------------------------------------------
// Members.

constexpr char kSignBitmapDoc[] = "SignBitmap(dim)\n--\n\n";

// Both dimension checks run before the store is built, so an unusable dim is reported as a
// ValueError instead of reaching the SignBitmap constructor. dim is read as an unsigned 64-bit
// value.
PyObject* sign_bitmap_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("SignBitmap", args, kw, {"dim"}, a);
        const std::uint64_t dim = arg_u64(a[0], "dim");
        // The zero test is needed on its own because 0 % 64 is 0. A dim of 128 passes, while 96
        // leaves a remainder of 32 and is rejected.
        if (dim == 0 || dim % 64 != 0) raise(PyExc_ValueError, "dim must be a positive multiple of 64");
        // This runs after the multiple-of-64 test, so a dim that breaks both rules gets the
        // message about multiples of 64.
        if (dim > MAX_SIGN_BITMAP_DIM)
            raise(PyExc_ValueError,
                  cat("dim ", dim, " exceeds the maximum sign-bitmap dimension ", MAX_SIGN_BITMAP_DIM));
        // The new store is passed on as a unique_ptr, so it has one owner at each step, and
        // release() hands the finished object's reference to the interpreter.
        return wrap_core(type, std::make_unique<SignBitmap>(dim)).release();
    });
}

constexpr char kAddDoc[] = "add($self, vectors)\n--\n\n";

PyObject* sign_bitmap_add(PyObject* self, PyObject* args, PyObject* kw) {
    return index_add<SignBitmap>(self, args, kw);
}

constexpr char kTopMCandidatesDoc[] =
    "top_m_candidates($self, query, m)\n--\n\n"
    "Top-`m` candidate doc IDs for a single query, ranked by ascending Hamming\n"
    "distance (= descending sign agreement). Returns a 1-D `uint32` array of\n"
    "length `min(m, len(index))`.";

PyObject* sign_bitmap_top_m_candidates(PyObject* self, PyObject* args, PyObject* kw) {
    return index_top_m_candidates<SignBitmap>(self, args, kw);
}

// The three \x escapes are the UTF-8 bytes of a dash. A hex escape takes in as many hex digits as
// follow it, so the space after \x94 matters: a letter from a to f placed there would become part
// of the escape.
constexpr char kTopMCandidatesBatchedDoc[] =
    "top_m_candidates_batched($self, queries, m)\n--\n\n"
    "Batched: streams the sign-bitmap corpus once per CHUNK=8 queries via the\n"
    "AVX-512 VPOPCNTDQ XOR-popcount kernel. `queries` is a flat `(batch, dim)`\n"
    "array. Returns a 2-D `uint32` array of shape `(batch, m_eff)` where\n"
    "`m_eff = min(m, len(index))`. The second dimension is `m_eff` regardless of\n"
    "`batch` \xE2\x80\x94 an empty queries array (`batch=0`) returns shape `(0, m_eff)`,\n"
    "not `(0, 0)`, so callers get a consistent column count across batched calls.";

PyObject* sign_bitmap_top_m_candidates_batched(PyObject* self, PyObject* args, PyObject* kw) {
    return index_top_m_candidates_batched<SignBitmap>(self, args, kw);
}

constexpr char kScoreAllDoc[] =
    "score_all($self, query)\n--\n\n"
    "Dense full-corpus sign-agreement scores for a single query. Returns a\n"
    "1-D `uint32` array of length `len(index)`, aligned by document id.";

// The work runs in a fixed order: parse, take shared access, check the query against the index's
// dim, copy it, scan without the GIL, then build the array with the GIL held again. Steps that
// touch Python objects must stay outside the without_gil call.
PyObject* sign_bitmap_score_all(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("score_all", args, kw, {"query"}, a);
        // Access is taken before the core store is read and lives until the lambda returns, so it
        // also spans the stretch where the GIL is released and other Python threads can run.
        Access access = shared<SignBitmap>(self);
        const SignBitmap& index = *as_index<SignBitmap>(self)->core;
        FloatArray query = float_vector_arg(a[0], index.dim());
        // The scan reads this private copy. Once the GIL is released, another Python thread could
        // write to the caller's array, and the scan must not read from it then.
        BigBuffer<float> q = query.copy();
        std::vector<std::uint32_t> scores =
            without_gil([&] { return index.score_all(q.data(), q.size()); }, bit_scan_units(q.size(), index));
        return vector_result(std::move(scores)).release();
    });
}

constexpr char kScoreAllBatchedDoc[] =
    "score_all_batched($self, queries)\n--\n\n"
    "Batched dense full-corpus sign-agreement scores. Returns a 2-D `uint32`\n"
    "array of shape `(batch, len(index))`, aligned by query row and document id.";

// This follows the same order as score_all, with a work check added before the copy and the scan.
// The core returns one flat buffer that is given its two dimensions at the end: 2 queries over 3
// documents give 6 scores, and query 1 with document 2 is element 1 * 3 + 2 = 5.
PyObject* sign_bitmap_score_all_batched(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("score_all_batched", args, kw, {"queries"}, a);
        Access access = shared<SignBitmap>(self);
        const SignBitmap& index = *as_index<SignBitmap>(self)->core;
        FloatArray queries = float_matrix_arg(a[0], index.dim());
        // The product of batch, index length and words per vector is checked before anything is
        // sized or scanned from it, so an overflow surfaces as an error and not as a wrapped, too
        // small count.
        check_batch_work(queries.rows, index.len(), index.words_per_vec(), "batch * index size overflows usize");
        BigBuffer<float> q = queries.copy();
        BigBuffer<std::uint32_t> scores =
            without_gil([&] { return index.score_all_batched(q.data(), q.size()); }, bit_scan_units(q.size(), index));
        // The length is read while the access is still held, so it belongs to the same index state
        // that the scan saw.
        const std::uint64_t batch = queries.rows, n = index.len();
        // The shape given to to_numpy must cover the flat buffer exactly. With a smaller buffer,
        // the array would describe elements that do not exist.
        TARNEL_ASSERT(scores.size() == batch * n, "internal: batched dense score flatten shape invariant");
        return to_numpy(std::move(scores), {static_cast<npy_intp>(batch), static_cast<npy_intp>(n)}).release();
    });
}

constexpr char kBuildQueryBitmapDoc[] =
    "build_query_bitmap($self, query)\n--\n\n"
    "Build the query-side sign bitmap from an FP32 query, returned as a 1-D\n"
    "`uint64` array of `dim / 64` words (`bit j` set iff `q[j] > 0`).";

// The core method is a template argument, while the Python-visible name is passed as a string, so
// a rename has to change that string, the docstring and the method table together. By the
// documented rule q[j] > 0, a zero of either sign or a NaN leaves its bit clear. A dim of 128
// gives 2 words.
PyObject* sign_bitmap_build_query_bitmap(PyObject* self, PyObject* args, PyObject* kw) {
    return index_query_bitmap<SignBitmap, &SignBitmap::build_query_bitmap>(self, args, kw, "build_query_bitmap");
}

constexpr char kIsEmptyDoc[] = "is_empty($self)\n--\n\n";

PyObject* sign_bitmap_is_empty(PyObject* self, PyObject* args, PyObject* kw) {
    return index_is_empty<SignBitmap>(self, args, kw);
}

// TARNEL_PATH_PARAGRAPH is joined by literal concatenation, so the macro must expand to a string
// literal and not to a variable.
constexpr char kWriteDoc[] =
    "write($self, path)\n--\n\n"
    "Persist the sign-bitmap payload to a `.tnsb` file. Format: 13-byte header\n"
    "(`TNSB` magic + version + dim + n_vectors) + LE u64 bitmaps.\n\n" TARNEL_PATH_PARAGRAPH;

PyObject* sign_bitmap_write(PyObject* self, PyObject* args, PyObject* kw) {
    return index_write<SignBitmap>(self, args, kw);
}

constexpr char kLoadDoc[] =
    "load($cls, path)\n--\n\n"
    "Load a `SignBitmap` from a `.tnsb` file previously written by\n"
    "[`SignBitmap::write`] (legacy `.kwsb` files are also accepted). Raises\n"
    "`IOError` if the file is missing, malformed, or its payload length\n"
    "disagrees with the header-declared shape.\n\n" TARNEL_PATH_PARAGRAPH;

// The first argument is the class and not an instance, because the method table registers this
// function with METH_CLASS. There is no existing store to lock or read here.
PyObject* sign_bitmap_load(PyObject* cls, PyObject* args, PyObject* kw) {
    return index_load<SignBitmap>(cls, args, kw);
}

// dim, bytes_per_vec, byte_size, __len__ and __repr__ are the frame's
// (index_class.hpp), read from the core store.

// ---------------------------------------------------------------------------
// Tables, slots, spec.

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// The flags must agree with each function's C signature, since the pointers are cast and the
// compiler cannot check them: kArgs entries take self, args and kw, while __sizeof__ is
// METH_NOARGS. CPython keeps pointers into this table, so it needs static storage, and the
// all-null entry marks its end.
PyMethodDef kMethods[] = {
    {"add", TARNEL_METH(sign_bitmap_add), kArgs, kAddDoc},
    {"top_m_candidates", TARNEL_METH(sign_bitmap_top_m_candidates), kArgs, kTopMCandidatesDoc},
    {"top_m_candidates_batched", TARNEL_METH(sign_bitmap_top_m_candidates_batched), kArgs,
     kTopMCandidatesBatchedDoc},
    {"score_all", TARNEL_METH(sign_bitmap_score_all), kArgs, kScoreAllDoc},
    {"score_all_batched", TARNEL_METH(sign_bitmap_score_all_batched), kArgs, kScoreAllBatchedDoc},
    {"build_query_bitmap", TARNEL_METH(sign_bitmap_build_query_bitmap), kArgs, kBuildQueryBitmapDoc},
    {"is_empty", TARNEL_METH(sign_bitmap_is_empty), kArgs, kIsEmptyDoc},
    {"write", TARNEL_METH(sign_bitmap_write), kArgs, kWriteDoc},
    {"load", TARNEL_METH(sign_bitmap_load), kArgs | METH_CLASS, kLoadDoc},
    {"__sizeof__", reinterpret_cast<PyCFunction>(index_sizeof<SignBitmap>), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only, so assigning to one from Python raises
// AttributeError. The all-null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"dim", index_getter<SignBitmap, &SignBitmap::dim>, nullptr, nullptr, nullptr},
    {"bytes_per_vec", index_getter<SignBitmap, &SignBitmap::bytes_per_vec>, nullptr, nullptr, nullptr},
    {"byte_size", index_getter<SignBitmap, &SignBitmap::byte_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The length function fills both the mapping and the sequence slot, so len() works through either
// protocol. As no nb_bool slot is given, truth testing falls back to the length, and an empty
// index is false in an if statement.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kSignBitmapDoc)},
    {Py_tp_new, reinterpret_cast<void*>(sign_bitmap_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<SignBitmap>)},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr<SignBitmap>)},
    {Py_mp_length, reinterpret_cast<void*>(index_len<SignBitmap>)},
    {Py_sq_length, reinterpret_cast<void*>(index_len<SignBitmap>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// Py_TPFLAGS_DEFAULT does not include Py_TPFLAGS_BASETYPE, so Python code cannot subclass the
// type. The text before the last dot of the name becomes __module__. The basic size must be that
// of the full IndexObject, because instances are allocated from it.
PyType_Spec kSpec = {"_tarnel.SignBitmap", sizeof(IndexObject<SignBitmap>), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// ---------------------------------------------------------------------------
// Registration.

void add_sign_bitmap_class(PyObject* module) { add_type(module, kSpec); }

}  // namespace tarnel::py
