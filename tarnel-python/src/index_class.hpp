// The frame every index class is built on: the instance layout (one core
// store and its access state), allocation and deallocation of heap-type
// instances, the common members (__len__, __repr__, is_empty, dim,
// bytes_per_vec, byte_size), the methods several classes share, and ranked
// results handed to NumPy without a copy.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capi.hpp"
#include "convert.hpp"
#include "base/buffer.hpp"
#include "base/checks.hpp"
#include "base/limits.hpp"
#include "base/select.hpp"
#include "base/topk.hpp"

namespace tarnel::py {

template <class Core>
struct IndexObject {
    PyObject_HEAD
    Core* core;
    AccessState access;
};

// Core-type traits every class provides: its Python name (`name`) and how its
// load and write name their file (`file_errors`).
template <class Core>
struct IndexTraits;

template <class Core>
IndexObject<Core>* as_index(PyObject* self) {
    return reinterpret_cast<IndexObject<Core>*>(self);
}

// A new instance of `type` that owns `core`.
template <class Core>
Ref wrap_core(PyTypeObject* type, std::unique_ptr<Core> core) {
    Ref obj = new_instance(type);
    auto* o = as_index<Core>(obj.get());
    o->core = core.release();
    new (&o->access) AccessState{0, false, fork_generation()};
    return obj;
}

template <class Core>
void index_dealloc(PyObject* self) {
    delete as_index<Core>(self)->core;
    free_instance(self);
}

// In a child forked while another thread was changing the index, that change
// will never finish: a transaction open at the fork is undone whole (the
// store goes back to the rows it held when the transaction began), and an add
// outside one drops the rows it had started (the store keeps exactly what it
// held before the add). The access state is then renewed: free, and what it
// records (a transaction's owner) is of this process.
template <class Core>
void settle_after_fork(IndexObject<Core>* o) {
    AccessState& a = o->access;
    if (a.generation == fork_generation()) return;
    if (a.txn_owner != 0 && o->core->len() > a.txn_base) o->core->undo_adds_after(a.txn_base);
    else if (a.writer) o->core->drop_unfinished_add();
    renew_after_fork(a);
}

// Shared, appending or exclusive access to the instance for the rest of the
// scope (see Access::Mode).
template <class Core>
Access take_access(PyObject* self, Access::Mode mode) {
    settle_after_fork(as_index<Core>(self));
    return Access(as_index<Core>(self)->access, mode, IndexTraits<Core>::name);
}
template <class Core>
Access shared(PyObject* self) {
    return take_access<Core>(self, Access::Mode::Shared);
}
template <class Core>
Access appending(PyObject* self) {
    return take_access<Core>(self, Access::Mode::Append);
}
template <class Core>
Access exclusive(PyObject* self) {
    return take_access<Core>(self, Access::Mode::Exclusive);
}

template <class Core>
Py_ssize_t index_len(PyObject* self) {
    return guarded_value<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
        Access a = shared<Core>(self);
        const std::uint64_t n = as_index<Core>(self)->core->len();
        if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
            PyErr_SetNone(PyExc_OverflowError);
            throw ErrorAlreadySet{};
        }
        return static_cast<Py_ssize_t>(n);
    });
}

template <class Core>
PyObject* index_repr(PyObject* self) {
    return guarded([&] {
        Access a = shared<Core>(self);
        return py_str(as_index<Core>(self)->core->repr()).release();
    });
}

template <class Core>
PyObject* index_is_empty(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        parse_args("is_empty", args, kw, {}, nullptr);
        Access a = shared<Core>(self);
        return py_bool(as_index<Core>(self)->core->is_empty()).release();
    });
}

template <class Core, std::uint64_t (Core::*Getter)() const noexcept>
PyObject* index_getter(PyObject* self, void*) {
    return guarded([&] {
        Access a = shared<Core>(self);
        return py_u64((as_index<Core>(self)->core->*Getter)()).release();
    });
}

// __sizeof__: the instance plus the vectors it holds, so sys.getsizeof tells
// what an index costs.
template <class Core>
PyObject* index_sizeof(PyObject* self, PyObject*) {
    return guarded([&] {
        Access a = shared<Core>(self);
        const Core& core = *as_index<Core>(self)->core;
        return py_u64(sizeof(IndexObject<Core>) + sizeof(Core) + core.byte_size()).release();
    });
}

// (scores, ids) with shape (nq, k), adopting the core's buffers.
inline Ref ranked_result(SearchResult&& r) {
    const auto nq = static_cast<npy_intp>(r.nq), k = static_cast<npy_intp>(r.k);
    Ref scores = to_numpy(std::move(r.scores), {nq, k});
    Ref ids = to_numpy(std::move(r.ids), {nq, k});
    return check(PyTuple_Pack(2, scores.get(), ids.get()));
}

// The same for a single query: (scores, ids) of shape (k,).
inline Ref ranked_row_result(SearchResult&& r) {
    const auto k = static_cast<npy_intp>(r.k);
    Ref scores = to_numpy(std::move(r.scores), {k});
    Ref ids = to_numpy(std::move(r.ids), {k});
    return check(PyTuple_Pack(2, scores.get(), ids.get()));
}

// The caller's ragged candidate lists (offsets, ids) against n stored rows,
// refused with a ValueError that says what is wrong.
inline void check_ragged_lists(const std::vector<std::uint64_t>& offsets, std::size_t nq,
                               const std::vector<std::uint32_t>& ids, std::uint64_t n) {
    if (offsets.size() != nq + 1)
        raise(PyExc_ValueError, cat("offsets has ", offsets.size(), " entries for ", nq, " queries; expected nq + 1 = ",
                                    nq + 1));
    if (offsets[0] != 0) raise(PyExc_ValueError, cat("offsets must start at 0, got ", offsets[0]));
    for (std::size_t q = 0; q < nq; ++q)
        if (offsets[q] > offsets[q + 1])
            raise(PyExc_ValueError, cat("offsets must be non-decreasing: offsets[", q, "] = ", offsets[q],
                                        " > offsets[", q + 1, "] = ", offsets[q + 1]));
    if (offsets[nq] != ids.size())
        raise(PyExc_ValueError,
              cat("offsets must end at len(candidates) = ", ids.size(), ", got ", offsets[nq]));
    for (std::uint32_t id : ids)
        if (id >= n) raise(PyExc_ValueError, cat("candidate id ", id, " out of range (index holds ", n, " vectors)"));
    for (std::size_t q = 0; q < nq; ++q)
        if (offsets[q + 1] - offsets[q] > n)
            raise(PyExc_ValueError, cat("search_asymmetric_subset_ragged: list ", q, " has ", offsets[q + 1] - offsets[q],
                                        " candidates, more than n_vectors ", n,
                                        "; deduplicate repeated ids before calling"));
}

// ---------------------------------------------------------------------------
// Methods with the same surface on several classes. IndexTraits<Core> gives
// `name` and, for `add`, `growth(core)`: {elements per vector, element width}.

struct Growth {
    std::uint64_t elems_per_vec;
    std::uint64_t elem_width;
};

template <class Core>
PyObject* index_add(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("add", args, kw, {"vectors"}, a);
        Access access = appending<Core>(self);
        Core& index = *as_index<Core>(self)->core;
        FloatArray vectors = float_matrix_arg(a[0], index.dim());
        const Growth g = IndexTraits<Core>::growth(index);
        check_index_growth(index.len(), vectors.rows, g.elems_per_vec, g.elem_width);
        BigBuffer<float> owned = vectors.copy();
        const std::uint64_t before = index.len();
        try {
            without_gil([&] { index.add(owned.data(), owned.size()); }, owned.size() * 16);
        } catch (const ErrorAlreadySet&) {
            // Interrupted: an add that finished before it noticed is undone too.
            if (index.len() > before) index.undo_adds_after(before);
            throw;
        }
        Py_RETURN_NONE;
    });
}

// search(queries, k) over the whole index, with the lock released.
template <class Core, SearchResult (Core::*Search)(const float*, std::size_t, std::uint64_t) const>
PyObject* index_search(PyObject* self, PyObject* args, PyObject* kw, const char* name) {
    return guarded([&] {
        PyObject* a[2];
        parse_args(name, args, kw, {"queries", "k"}, a);
        Access access = shared<Core>(self);
        const Core& index = *as_index<Core>(self)->core;
        const std::uint64_t k = arg_u64(a[1], "k");
        FloatArray queries = float_matrix_arg(a[0], index.dim());
        BigBuffer<float> owned = queries.copy();
        SearchResult result = without_gil([&] { return (index.*Search)(owned.data(), owned.size(), k); },
                                          owned.size() * index.len());
        return ranked_result(std::move(result)).release();
    });
}

template <class Core>
PyObject* index_swap_remove(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("swap_remove", args, kw, {"idx"}, a);
        Access access = exclusive<Core>(self);
        Core& index = *as_index<Core>(self)->core;
        const std::uint64_t idx = arg_u64(a[0], "idx");
        if (idx >= index.len())
            raise(PyExc_IndexError, cat("index ", idx, " out of range (index holds ", index.len(), " vectors)"));
        return py_u64(index.swap_remove(idx)).release();
    });
}

// Loads and writes run without the interpreter lock and name their file in
// their OSErrors as the class's IndexTraits say (file_errors).
template <class Core>
PyObject* index_write(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("write", args, kw, {"path"}, a);
        Access access = shared<Core>(self);
        const Core& index = *as_index<Core>(self)->core;
        const std::string path = arg_str(a[0], "path");
        file_call(IndexTraits<Core>::file_errors, [&] { index.write(path); });
        Py_RETURN_NONE;
    });
}

template <class Core>
PyObject* index_load(PyObject* cls, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("load", args, kw, {"path"}, a);
        const std::string path = arg_str(a[0], "path");
        std::unique_ptr<Core> core =
            file_call(IndexTraits<Core>::file_errors, [&] { return std::make_unique<Core>(Core::load(path)); });
        return wrap_core(reinterpret_cast<PyTypeObject*>(cls), std::move(core)).release();
    });
}

// load(path, mmap=False), for a class whose files can also be mapped.
template <class Core>
PyObject* index_load_mappable(PyObject* cls, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("load", args, kw, {"path", "mmap"}, 1, a);
        const std::string path = arg_str(a[0], "path");
        const bool map = a[1] != nullptr && PyObject_IsTrue(a[1]) == 1;
        std::unique_ptr<Core> core =
            file_call(IndexTraits<Core>::file_errors, [&] { return std::make_unique<Core>(Core::load(path, map)); });
        return wrap_core(reinterpret_cast<PyTypeObject*>(cls), std::move(core)).release();
    });
}

// The is_mapped getter of such a class.
template <class Core>
PyObject* index_is_mapped(PyObject* self, void*) {
    return guarded([&] {
        Access a = shared<Core>(self);
        return py_bool(as_index<Core>(self)->core->is_mapped()).release();
    });
}

// ---------------------------------------------------------------------------
// Methods the two word-bitmap classes (SignBitmap, Bitmap) share. Their
// IndexTraits add `batched_flatten_message`, the internal assertion of the
// batched shortlist result.

// A 1-D array adopting `v`.
template <class T, class Alloc>
Ref vector_result(std::vector<T, Alloc>&& v) {
    const auto len = static_cast<npy_intp>(v.size());
    return to_numpy(std::move(v), {len});
}

// rows * max(index size, words per vector) must fit in 64 bits.
inline void check_batch_work(std::uint64_t rows, std::uint64_t len, std::uint64_t words_per_vec,
                             const char* message) {
    std::uint64_t product = 0;
    if (mul_overflows(rows, std::max(len, words_per_vec), &product)) raise(PyExc_ValueError, message);
}

// The (rows, m_eff) array of a batched shortlist search (its ids or its counts).
inline Ref shortlist_matrix(std::vector<std::uint32_t>&& v, std::uint64_t rows, std::uint64_t m_eff,
                            const char* size_message, const char* flatten_message) {
    std::uint64_t total = 0;
    if (mul_overflows(rows, m_eff, &total)) raise(PyExc_ValueError, size_message);
    TARNEL_ASSERT(v.size() == total, flatten_message);
    return to_numpy(std::move(v), {static_cast<npy_intp>(rows), static_cast<npy_intp>(m_eff)});
}

// Bit-count work of nq_floats query values against the index: one bit per
// coordinate, so an eighth of a float scan's.
template <class Core>
std::uint64_t bit_scan_units(std::size_t nq_floats, const Core& index) {
    return nq_floats * index.len() / 8;
}

// top_m_candidates(query, m).
template <class Core>
PyObject* index_top_m_candidates(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("top_m_candidates", args, kw, {"query", "m"}, a);
        Access access = shared<Core>(self);
        const Core& index = *as_index<Core>(self)->core;
        const std::uint64_t m = arg_u64(a[1], "m");
        FloatArray query = float_vector_arg(a[0], index.dim());
        BigBuffer<float> q = query.copy();
        std::vector<std::uint32_t> ids = without_gil([&] { return index.top_m_candidates(q.data(), q.size(), m); },
                                                     bit_scan_units(q.size(), index));
        return vector_result(std::move(ids)).release();
    });
}

// top_m_candidates_batched(queries, m).
template <class Core>
PyObject* index_top_m_candidates_batched(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("top_m_candidates_batched", args, kw, {"queries", "m"}, a);
        Access access = shared<Core>(self);
        const Core& index = *as_index<Core>(self)->core;
        const std::uint64_t m = arg_u64(a[1], "m");
        FloatArray queries = float_matrix_arg(a[0], index.dim());
        check_batch_work(queries.rows, index.len(), index.words_per_vec(), "batch * index size overflows usize");
        BigBuffer<float> q = queries.copy();
        Shortlists r = without_gil([&] { return index.top_m_candidates_batched(q.data(), q.size(), m); },
                                   bit_scan_units(q.size(), index));
        return shortlist_matrix(std::move(r.ids), queries.rows, std::min(m, index.len()),
                                "result size (batch * m) overflows usize", IndexTraits<Core>::batched_flatten_message)
            .release();
    });
}

// The query-side bitmap of one query, as uint64 words.
template <class Core, std::vector<std::uint64_t> (Core::*Build)(const float*, std::size_t) const>
PyObject* index_query_bitmap(PyObject* self, PyObject* args, PyObject* kw, const char* name) {
    return guarded([&] {
        PyObject* a[1];
        parse_args(name, args, kw, {"query"}, a);
        Access access = shared<Core>(self);
        const Core& index = *as_index<Core>(self)->core;
        FloatArray query = float_vector_arg(a[0], index.dim());
        BigBuffer<float> q = query.copy();
        return vector_result((index.*Build)(q.data(), q.size())).release();
    });
}

// Trailing paragraph of every write/load docstring.
#define TARNEL_PATH_PARAGRAPH                                                                  \
    "`path` is forwarded to the filesystem unmodified \xE2\x80\x94 no `..` / traversal\n" \
    "sanitisation \xE2\x80\x94 so treat it as trusted input (see the module docstring)."

}  // namespace tarnel::py
