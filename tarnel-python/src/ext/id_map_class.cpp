// The IdMap class (a tarnel.Index's ids, removed rows and id lookup) and
// RowSet, the allowed rows of one search that an IdMap builds and the
// searches take.
#include <cstring>

#include "index_traits.hpp"
#include "native_types.hpp"

namespace tarnel::py {

// A strong reference set by add_id_map_class and null until then. row_set makes its objects from
// this type and row_set_arg compares against it, so the class must be registered before either
// runs.
PyObject* g_row_set_type = nullptr;

namespace {

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// A copy of a 1-D C-contiguous int64 array's elements: the call works on
// its own copy, aligned whatever the array's buffer is (an array may view
// bytes at any offset).
struct Ids {
    std::vector<std::int64_t> v;
    const std::int64_t* data() const noexcept { return v.data(); }
    std::size_t size() const noexcept { return v.size(); }
    std::int64_t operator[](std::size_t i) const noexcept { return v[i]; }
};

// `hold` receives the reference to the caller's array, while the returned ids are a separate copy
// that later changes to the array do not reach. A strided array is refused, because the copy below
// is one block.
Ids ids_arg(PyObject* x, const char* name, TypedArray& hold) {
    hold = typed_array_arg(x, name, NPY_INT64, 1);
    PyArrayObject* arr = hold.array();
    if (!PyArray_IS_C_CONTIGUOUS(arr))
        raise(PyExc_ValueError, "array must be C-contiguous; call np.ascontiguousarray() first");
    Ids ids{std::vector<std::int64_t>(static_cast<std::size_t>(PyArray_SIZE(arr)))};
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!ids.v.empty()) std::memcpy(ids.v.data(), PyArray_DATA(arr), ids.v.size() * sizeof(std::int64_t));
    return ids;
}

// Gives direct access to the map inside the Python object. Every method here takes its Access
// first and calls this afterwards, an order that new methods must keep.
IdMap& core_of(PyObject* self) { return *as_index<IdMap>(self)->core; }

Ref i64_result(std::vector<std::int64_t>&& v) {
    // The length is read before the vector is moved from, since it would be lost afterwards.
    const auto len = static_cast<npy_intp>(v.size());
    return to_numpy(std::move(v), {len});
}

// Moves the filter to the heap and gives it to the new object, which owns it from then on;
// row_set_dealloc deletes it.
Ref row_set(RowFilter&& filter) {
    Ref obj = new_instance(reinterpret_cast<PyTypeObject*>(g_row_set_type));
    reinterpret_cast<RowSetObject*>(obj.get())->filter = new RowFilter(std::move(filter));
    return obj;
}

// ---------------------------------------------------------------------------
// IdMap

constexpr char kClassDoc[] =
    "IdMap()\n--\n\n"
    "The ids of an index's rows (int64, any value but -1), which rows are\n"
    "removed, and id -> row lookup in O(1). ``len`` counts every row, removed\n"
    "ones included, like the stages it sits beside; ``n_live`` the others.\n"
    "Rows added without ids get ``next_id`` onwards: ids after the largest the\n"
    "map has held, so none is handed out twice.";

PyObject* idmap_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    // The body runs inside guarded because raise and check throw C++ exceptions, which must not
    // unwind into the interpreter's C code. release() hands the new reference to the caller.
    return guarded([&] {
        parse_args("IdMap", args, kw, {}, nullptr);
        return wrap_core(type, std::make_unique<IdMap>()).release();
    });
}

constexpr char kAddDoc[] =
    "add($self, count, ids=None)\n--\n\n"
    "Appends ``count`` rows: with ``ids`` (a 1-D int64 array of that length)\n"
    "those ids, else ``next_id`` onwards. An id that is -1, repeated, or the id\n"
    "of a live row is a ``ValueError`` and nothing is added.";

PyObject* idmap_add(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("add", args, kw, {"count", "ids"}, 1, a);
        // The Access lives until the lambda returns, so the length test and the append below see
        // the same map.
        Access access = appending<IdMap>(self);
        IdMap& m = core_of(self);
        const std::uint64_t count = arg_u64(a[0], "count");
        if (m.len() + count > MAX_VECTORS)
            raise(PyExc_ValueError, cat("index would exceed MAX_VECTORS (", MAX_VECTORS, "); had ", m.len(),
                                        ", adding ", count));
        // Leaving `ids` out and passing None mean the same: the null pointer tells the map to
        // number the rows itself.
        if (a[1] == nullptr || a[1] == Py_None) {
            m.add(nullptr, static_cast<std::size_t>(count));
        } else {
            TypedArray hold;
            const auto ids = ids_arg(a[1], "ids", hold);
            // `count` must agree with the array even though the array alone would do: a count of 2
            // with three ids is refused here, before the map changes.
            if (ids.size() != count)
                raise(PyExc_ValueError, cat("ids has ", ids.size(), " entries for ", count, " rows"));
            m.add(ids.data(), ids.size());
        }
        Py_RETURN_NONE;
    });
}

constexpr char kCheckNewDoc[] =
    "check_new($self, ids)\n--\n\n"
    "Raises the ``ValueError`` ``add`` would for ``ids``; changes nothing.";

PyObject* idmap_check_new(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("check_new", args, kw, {"ids"}, a);
        // Shared access is enough, as the test leaves the map as it was. A later add tests the ids
        // again under its own Access, because the map may have changed in between.
        Access access = shared<IdMap>(self);
        TypedArray hold;
        const auto ids = ids_arg(a[0], "ids", hold);
        core_of(self).check_new(ids.data(), ids.size());
        Py_RETURN_NONE;
    });
}

constexpr char kRemoveDoc[] =
    "remove($self, ids)\n--\n\n"
    "Removes the live rows of ``ids`` (1-D int64) and returns how many:\n"
    "unknown ids, ids removed already and repeats are skipped. One call that\n"
    "holds the interpreter lock throughout: it happens whole or not at all.";

PyObject* idmap_remove(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("remove", args, kw, {"ids"}, a);
        // Removing changes which rows are live, so this takes exclusive access where the lookups
        // take shared.
        Access access = exclusive<IdMap>(self);
        TypedArray hold;
        const auto ids = ids_arg(a[0], "ids", hold);
        return py_u64(core_of(self).remove(ids.data(), ids.size())).release();
    });
}

constexpr char kRowsOfDoc[] =
    "rows_of($self, ids)\n--\n\n"
    "The live row of each id (1-D int64), -1 where there is none.";

PyObject* idmap_rows_of(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("rows_of", args, kw, {"ids"}, a);
        Access access = shared<IdMap>(self);
        TypedArray hold;
        const auto ids = ids_arg(a[0], "ids", hold);
        // One slot per id, sized in advance because the map writes through the bare pointer. The
        // answers keep the order of the ids, repeats included.
        std::vector<std::int64_t> rows(ids.size());
        core_of(self).rows_of(ids.data(), ids.size(), rows.data());
        return i64_result(std::move(rows)).release();
    });
}

constexpr char kIdsOfDoc[] =
    "ids_of($self, rows)\n--\n\n"
    "The id of each row: an int64 array of any shape of rows below ``len``\n"
    "or -1 (kept as -1), such as the ids of a search; same shape.";

PyObject* idmap_ids_of(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("ids_of", args, kw, {"rows"}, a);
        Access access = shared<IdMap>(self);
        if (!PyArray_Check(a[0]) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(a[0])) != NPY_INT64)
            raise(PyExc_TypeError, "rows must be an int64 array");
        // The two zeros leave the number of dimensions open and the null descriptor keeps the
        // dtype. A strided or misaligned array is copied here, so the loop below can read the rows
        // as one aligned run.
        Ref arr = check(PyArray_FromAny(a[0], nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
        auto* in = reinterpret_cast<PyArrayObject*>(arr.get());
        const std::size_t count = static_cast<std::size_t>(PyArray_SIZE(in));
        const auto* rows = static_cast<const std::int64_t*>(PyArray_DATA(in));
        const IdMap& m = core_of(self);
        // Every row is tested before the lookup starts, because ids_of receives bare pointers.
        // With 5 rows the accepted values are -1 to 4; -2 and 5 are refused.
        for (std::size_t i = 0; i < count; ++i)
            if (rows[i] < -1 || (rows[i] >= 0 && static_cast<std::uint64_t>(rows[i]) >= m.len()))
                raise(PyExc_ValueError, cat("row ", rows[i], " out of range (", m.len(), " rows)"));
        // The result copies the shape and dtype of `in`, and C order makes its elements line up
        // with the flat run of rows. The final 0 asks for a plain array even when the input is of
        // a subclass.
        Ref out = check(PyArray_NewLikeArray(in, NPY_CORDER, nullptr, 0));
        m.ids_of(rows, count, static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get()))));
        return out.release();
    });
}

constexpr char kAllowedDoc[] =
    "allowed($self, ids=None)\n--\n\n"
    "The rows a search may return, as a ``RowSet``: the live rows of ``ids``\n"
    "(1-D int64; unknown and removed ids are left out, repeats count once),\n"
    "or every live row without ``ids``.";

PyObject* idmap_allowed(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("allowed", args, kw, {"ids"}, 0, a);
        Access access = shared<IdMap>(self);
        const IdMap& m = core_of(self);
        // None means every live row, but an empty array does not: it goes on to the id path below
        // and is looked up like any other list.
        if (a[0] == nullptr || a[0] == Py_None) return row_set(m.live_filter()).release();
        TypedArray hold;
        const auto ids = ids_arg(a[0], "ids", hold);
        const std::vector<std::uint32_t> rows = m.allowed_rows(ids.data(), ids.size());
        // The filter spans all m.len() rows, removed ones included, because row_set_arg compares
        // that total with the number of rows the index holds.
        return row_set(RowFilter::from_rows(m.len(), rows.data(), rows.size())).release();
    });
}

constexpr char kAllowedListsDoc[] =
    "allowed_lists($self, offsets, ids)\n--\n\n"
    "One allow-list per query: query q's ids are ``ids[offsets[q]:offsets[q + 1]]``.\n"
    "Returns ``(offsets, rows)`` (uint64, uint32): query q's live rows,\n"
    "ascending and each once, at ``rows[offsets[q]:offsets[q + 1]]``.";

PyObject* idmap_allowed_lists(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("allowed_lists", args, kw, {"offsets", "ids"}, a);
        Access access = shared<IdMap>(self);
        const IdMap& m = core_of(self);
        const std::vector<std::uint64_t> offsets = offsets_arg(a[0], "offsets");
        TypedArray hold;
        const auto ids = ids_arg(a[1], "ids", hold);
        // Together with the order test below, these ends keep every slice inside `ids`: offsets
        // that start at 0, never fall and end at len(ids) cannot leave it. A lone 0 with no ids is
        // valid and means no queries.
        if (offsets.empty() || offsets.front() != 0 || offsets.back() != ids.size())
            raise(PyExc_ValueError, "offsets must run from 0 to len(ids)");
        for (std::size_t q = 0; q + 1 < offsets.size(); ++q)
            if (offsets[q] > offsets[q + 1]) raise(PyExc_ValueError, "offsets must be non-decreasing");
        // Starts with a zero and has one entry more than there are queries, like the input. The
        // loop fills in each query's end.
        std::vector<std::uint64_t> out_offsets(offsets.size(), 0);
        std::vector<std::uint32_t> rows;
        // The lists can shrink, so new offsets are needed. With offsets 0, 2, 2, 3 and the second
        // id unknown, the queries keep 1, 0 and 1 rows and the result is 0, 1, 1, 2.
        for (std::size_t q = 0; q + 1 < offsets.size(); ++q) {
            const std::vector<std::uint32_t> r =
                m.allowed_rows(ids.data() + offsets[q], static_cast<std::size_t>(offsets[q + 1] - offsets[q]));
            rows.insert(rows.end(), r.begin(), r.end());
            out_offsets[q + 1] = rows.size();
        }
        Ref o = vector_result(std::move(out_offsets));
        Ref r = vector_result(std::move(rows));
        // PyTuple_Pack takes its own references to both arrays, so the two Refs can drop theirs on
        // return.
        return check(PyTuple_Pack(2, o.get(), r.get())).release();
    });
}

constexpr char kLiveIdsDoc[] = "live_ids($self)\n--\n\nThe ids of the live rows, in row order (int64).";

PyObject* idmap_live_ids(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        parse_args("live_ids", args, kw, {}, nullptr);
        Access access = shared<IdMap>(self);
        return i64_result(core_of(self).live_ids()).release();
    });
}

constexpr char kLiveRowsDoc[] = "live_rows($self)\n--\n\nThe live rows, ascending (uint32).";

PyObject* idmap_live_rows(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        parse_args("live_rows", args, kw, {}, nullptr);
        Access access = shared<IdMap>(self);
        std::vector<std::uint32_t> rows = core_of(self).live_rows();
        return vector_result(std::move(rows)).release();
    });
}

constexpr char kTakeRowsDoc[] =
    "take_rows($self, rows)\n--\n\n"
    "A new IdMap of ``rows`` (live rows, strictly ascending): every one live,\n"
    "with its id, and this map's ``next_id``. What a compaction keeps.";

PyObject* idmap_take_rows(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("take_rows", args, kw, {"rows"}, a);
        Access access = shared<IdMap>(self);
        const IdMap& m = core_of(self);
        // The rows are copied out of the caller's array, so the work done later without the
        // interpreter lock does not depend on that array.
        const std::vector<std::uint32_t> rows = u32_id_copy(a[0], "row", 1);
        // Strict order also rules out repeats, and std::includes below needs its input sorted.
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i] >= m.len() || (i > 0 && rows[i] <= rows[i - 1]))
                raise(PyExc_ValueError, "rows must be strictly ascending rows of the map");
        const std::vector<std::uint32_t> live = m.live_rows();
        // Both ranges are ascending, so one pass settles it. In a map of 5 rows with row 2
        // removed, 0 and 3 pass, while 0 and 2 get this error; 3 before 0, or a row 5, already
        // failed above.
        if (!std::includes(live.begin(), live.end(), rows.begin(), rows.end()))
            raise(PyExc_ValueError, "rows must be live rows of the map");
        // Everything that touches Python objects is finished before the lock is released. `access`
        // is still held here, and it is what covers `m` while other Python threads run.
        auto out = std::make_unique<IdMap>(without_gil([&] { return m.take_rows(rows.data(), rows.size()); }));
        return wrap_core(Py_TYPE(self), std::move(out)).release();
    });
}

constexpr char kWriteDoc[] =
    "write($self, path)\n--\n\n"
    "Writes the map to a ``.tnid`` file (a temporary file renamed over ``path``).";

PyObject* idmap_write(PyObject* self, PyObject* args, PyObject* kw) { return index_write<IdMap>(self, args, kw); }

constexpr char kLoadDoc[] =
    "load($cls, path, mmap=False)\n--\n\n"
    "The map in a ``.tnid`` file. Read, it is checked whole; with ``mmap`` the\n"
    "file is mapped read-only (header, length and live bitmap checked) and\n"
    "every change is refused with ``ValueError``.";

// The first argument is the class itself, because the method table marks `load` with METH_CLASS.
PyObject* idmap_load(PyObject* cls, PyObject* args, PyObject* kw) {
    return index_load_mappable<IdMap>(cls, args, kw);
}

// The getter is a template argument, so each property gets its own plain function with the
// signature PyGetSetDef expects. It fits getters that return an unsigned 64-bit count.
template <std::uint64_t (IdMap::*Getter)() const noexcept>
PyObject* idmap_u64(PyObject* self, void*) {
    return guarded([&] {
        Access a = shared<IdMap>(self);
        return py_u64((core_of(self).*Getter)()).release();
    });
}

// Kept apart from idmap_u64 because the next id is an int64 like the other ids and is converted as
// a signed value.
PyObject* idmap_next_id(PyObject* self, void*) {
    return guarded([&] {
        Access a = shared<IdMap>(self);
        return check(PyLong_FromLongLong(core_of(self).next_id())).release();
    });
}

// Methods without parameters are also registered with kArgs and pass an empty name list to
// parse_args. The all-null entry ends the table, so new methods go above it.
PyMethodDef kMethods[] = {
    {"add", TARNEL_METH(idmap_add), kArgs, kAddDoc},
    {"check_new", TARNEL_METH(idmap_check_new), kArgs, kCheckNewDoc},
    {"remove", TARNEL_METH(idmap_remove), kArgs, kRemoveDoc},
    {"rows_of", TARNEL_METH(idmap_rows_of), kArgs, kRowsOfDoc},
    {"ids_of", TARNEL_METH(idmap_ids_of), kArgs, kIdsOfDoc},
    {"allowed", TARNEL_METH(idmap_allowed), kArgs, kAllowedDoc},
    {"allowed_lists", TARNEL_METH(idmap_allowed_lists), kArgs, kAllowedListsDoc},
    {"live_ids", TARNEL_METH(idmap_live_ids), kArgs, kLiveIdsDoc},
    {"live_rows", TARNEL_METH(idmap_live_rows), kArgs, kLiveRowsDoc},
    {"take_rows", TARNEL_METH(idmap_take_rows), kArgs, kTakeRowsDoc},
    {"write", TARNEL_METH(idmap_write), kArgs, kWriteDoc},
    {"load", TARNEL_METH(idmap_load), kArgs | METH_CLASS, kLoadDoc},
    {"__sizeof__", reinterpret_cast<PyCFunction>(index_sizeof<IdMap>), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The setters are null, which makes the properties read-only: assigning to one raises
// AttributeError.
PyGetSetDef kGetSet[] = {
    {"n_live", idmap_u64<&IdMap::live>, nullptr, nullptr, nullptr},
    {"n_removed", idmap_u64<&IdMap::removed>, nullptr, nullptr, nullptr},
    {"byte_size", idmap_u64<&IdMap::byte_size>, nullptr, nullptr, nullptr},
    {"next_id", idmap_next_id, nullptr, nullptr, nullptr},
    {"is_mapped", index_is_mapped<IdMap>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Length is given for both the mapping and the sequence protocol, so len() and the C API's size
// calls agree. There is no item slot, so a map cannot be indexed.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(idmap_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<IdMap>)},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr<IdMap>)},
    {Py_mp_length, reinterpret_cast<void*>(index_len<IdMap>)},
    {Py_sq_length, reinterpret_cast<void*>(index_len<IdMap>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass IdMap.
PyType_Spec kSpec = {"tarnel._ext.IdMap", sizeof(IndexObject<IdMap>), 0, Py_TPFLAGS_DEFAULT, kSlots};

// ---------------------------------------------------------------------------
// RowSet

void row_set_dealloc(PyObject* self) {
    // The filter goes first, because the pointer to it lies in the memory that free_instance gives
    // back. Deleting a null pointer does nothing.
    delete reinterpret_cast<RowSetObject*>(self)->filter;
    free_instance(self);
}

// Reads `filter` without a null test. That relies on row_set being the one place that makes these
// objects and on row_set_new refusing all others.
Py_ssize_t row_set_len(PyObject* self) {
    return static_cast<Py_ssize_t>(reinterpret_cast<RowSetObject*>(self)->filter->count());
}

PyObject* row_set_rows(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        parse_args("rows", args, kw, {}, nullptr);
        // Each call builds a new vector and hands it to the result, so changing the returned array
        // does not affect the filter. No Access is taken: the methods of RowSet just read a filter
        // that stays as row_set stored it.
        std::vector<std::uint32_t> rows = reinterpret_cast<RowSetObject*>(self)->filter->rows();
        return vector_result(std::move(rows)).release();
    });
}

PyObject* row_set_n(PyObject* self, void*) {
    return guarded([&] { return py_u64(reinterpret_cast<RowSetObject*>(self)->filter->n()).release(); });
}

PyObject* row_set_repr(PyObject* self) {
    return guarded([&] {
        const RowFilter& f = *reinterpret_cast<RowSetObject*>(self)->filter;
        // For example "RowSet(3 of 10 rows)", where 10 counts the removed rows too.
        return py_str(cat("RowSet(", f.count(), " of ", f.n(), " rows)")).release();
    });
}

PyMethodDef kRowSetMethods[] = {
    {"rows", TARNEL_METH(row_set_rows), kArgs, "rows($self)\n--\n\nThe allowed rows, ascending (uint32)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kRowSetGetSet[] = {
    {"n", row_set_n, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Needed even though it always fails: without its own tp_new the type would inherit object's, and
// RowSet() would give an object with no filter for the other methods to read.
PyObject* row_set_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "a RowSet is made by IdMap.allowed");
    return nullptr;
}

PyType_Slot kRowSetSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(row_set_new)},
    {Py_tp_doc, const_cast<char*>("The rows one search may return, made by IdMap.allowed; ``len`` counts them.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(row_set_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(row_set_repr)},
    {Py_mp_length, reinterpret_cast<void*>(row_set_len)},
    {Py_sq_length, reinterpret_cast<void*>(row_set_len)},
    {Py_tp_methods, kRowSetMethods},
    {Py_tp_getset, kRowSetGetSet},
    {0, nullptr},
};

PyType_Spec kRowSetSpec = {"tarnel._ext.RowSet", sizeof(RowSetObject), 0, Py_TPFLAGS_DEFAULT, kRowSetSlots};

}  // namespace

// Returns null for "no restriction", which differs from a filter that allows no rows. The pointer
// is borrowed from `obj`, so the caller must keep that object alive for as long as the filter is
// in use.
const RowFilter* row_set_arg(PyObject* obj, std::uint64_t n) {
    if (obj == nullptr || obj == Py_None) return nullptr;
    // An exact type comparison is enough, as RowSet cannot be subclassed. It must come before the
    // cast below, which reads the object's memory as a RowSetObject.
    if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(g_row_set_type))
        raise(PyExc_TypeError, cat("allowed must be a RowSet or None, not ", type_name_of(obj)));
    const RowFilter* f = reinterpret_cast<RowSetObject*>(obj)->filter;
    // Row numbers have meaning just for the size they were made for: a RowSet built over 100 rows
    // is refused once the index holds 101, and a new one has to be made.
    if (f->n() != n)
        raise(PyExc_ValueError, cat("the RowSet is over ", f->n(), " rows, the index holds ", n));
    return f;
}

void add_id_map_class(PyObject* module) {
    add_type(module, kSpec);
    add_type(module, kRowSetSpec);
    // The type is fetched back from the module as a new reference, which release() then passes to
    // the global. A reference left from an earlier registration is dropped first, so repeating the
    // call does not leak it.
    Ref type = check(PyObject_GetAttrString(module, "RowSet"));
    Py_XDECREF(g_row_set_type);
    g_row_set_type = type.release();
}

}  // namespace tarnel::py
