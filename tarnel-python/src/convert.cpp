/*
 * Turns Python array arguments into C++ views and copies, refusing a wrong dtype, shape, layout or
 * value with a Python exception. Float arguments share one converter, which ends with a finiteness
 * test and returns a pointer kept valid by the array in `hold`. Integer arguments are either
 * viewed in place or read element by element through a dtype visitor and a strided reader, which
 * also copes with gaps and swapped bytes. The views own nothing, so the struct they came from must
 * outlive them. The last functions compare ids and sizes with an index's limits and touch no array
 * object.
 */
#include "convert.hpp"

#include <atomic>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "base/buffer.hpp"
#include "base/checks.hpp"
#include "base/parallel.hpp"

namespace tarnel::py {

namespace {

// replace_dtype fills in the `{dtype}` placeholder. The space after `\x94` matters: a hex escape
// takes every hex digit that follows, so a `b` directly after it would be read as part of the
// escape.
constexpr const char* kNonFloatDtype =
    "expected a floating-point NumPy array (float16/float32/float64), got {dtype}; tarnel rank/sign-transforms "
    "real vectors and converts them to float32 at the boundary \xE2\x80\x94 boolean, integer, complex, object, and "
    "string arrays are rejected (a {0, 1} or narrow-integer vector rank-transforms to a degenerate index artefact, "
    "not a meaningful ordinal signal; call .astype(np.float32) to opt in deliberately)";
constexpr const char* kNonContiguousFloat =
    "expected a C-contiguous NumPy array; got non-contiguous input. Use np.ascontiguousarray(x, dtype=np.float32) "
    "if you intend to make a copy.";
constexpr const char* kNonFinite = "input contains NaN or infinity; tarnel requires all-finite f32 embeddings";

std::string utf8_of(PyObject* o) {
    Ref text = check(PyObject_Str(o));
    Ref utf8 = check(PyUnicode_AsUTF8String(text.get()));
    return PyBytes_AsString(utf8.get());
}

// str(x.dtype), or "a non-array object" when x has no dtype.
std::string dtype_text(PyObject* dtype) { return dtype ? utf8_of(dtype) : "a non-array object"; }

// A missing attribute gives a null Ref with the error cleared, so callers can treat it as "not an
// array". An error of another kind, such as one raised inside a property, is passed on.
Ref get_attr_or_null(PyObject* o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o, name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
        PyErr_Clear();
    }
    return Ref::steal(v);
}

// The text must contain `{dtype}`: find would otherwise return npos and replace would throw. 7 is
// the length of the placeholder, and other braces in the text, such as `{0, 1}`, stay as they are.
std::string replace_dtype(std::string text, const std::string& dtype) {
    const auto at = text.find("{dtype}");
    return text.replace(at, 7, dtype);
}

// A float32 array whose elements can be read as they are: a non-native byte
// order counts as another dtype and goes through the conversion path.
bool is_native_float32_array(PyObject* x, int ndim) {
    if (!PyArray_Check(x)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(x);
    return PyArray_TYPE(a) == NPY_FLOAT32 && PyArray_ISNOTSWAPPED(a) && PyArray_NDIM(a) == ndim;
}

// Row-major contiguity as the converters define it: axes of length < 2 never
// break it.
bool c_contiguous(PyArrayObject* a) {
    const int nd = PyArray_NDIM(a);
    const npy_intp* shape = PyArray_DIMS(a);
    const npy_intp* strides = PyArray_STRIDES(a);
    for (int i = 0; i < nd; ++i)
        if (shape[i] == 0) return true;  // an empty array has no layout to check
    // The expected stride grows from the last axis to the first. Shape (3, 4) needs 4 bytes
    // between columns and 16 between rows; shape (1, 4) passes whatever its row stride, since no
    // step is ever made along that axis.
    npy_intp expected = static_cast<npy_intp>(sizeof(float));
    for (int i = nd - 1; i >= 0; --i) {
        if (shape[i] != 1 && strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

// Serves objects that are not NumPy arrays, so the length comes from their `shape` attribute
// through Python calls that can each fail.
std::int64_t last_axis_len(PyObject* x, int ndim) {
    Ref shape = check(PyObject_GetAttrString(x, "shape"));
    Ref item = check(PySequence_GetItem(shape.get(), ndim - 1));
    const long long w = PyLong_AsLongLong(item.get());
    // -1 is both a possible value and the error marker, so the error indicator decides which one
    // it is.
    if (w == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return w;
}

// Without a width every length passes.
void check_width(std::int64_t w, std::optional<std::uint64_t> width) {
    if (width && static_cast<std::uint64_t>(w) != *width)
        raise(PyExc_ValueError, cat("array width ", w, " does not match index dimension ", *width));
}

// `check_cols` (when set) sees the last-axis length after the dtype and
// dimension tests and before the contiguity, conversion and finiteness ones.
FloatArray float_array_arg(PyObject* x, int ndim, const ColumnCheck& check_cols) {
    // Each branch below leaves a native-order float32 array with `ndim` dimensions in `hold`, so
    // the code after them reads the buffer one way. A native float32 array with the wrong number
    // of dimensions fails the first test and gets its error from the second branch.
    Ref hold;
    if (is_native_float32_array(x, ndim)) {
        // Fast path: the caller's own array, no Python-level calls.
        auto* a = reinterpret_cast<PyArrayObject*>(x);
        if (check_cols) check_cols(PyArray_DIMS(a)[ndim - 1]);
        if (!c_contiguous(a)) raise(PyExc_ValueError, kNonContiguousFloat);
        hold = Ref::borrow(x);
    } else if (PyArray_Check(x)) {
        // Any other NumPy array, subclasses included, is read through the C
        // API alone (no attribute or method of the caller's class runs) and
        // copied into a base-class float32 array.
        auto* a = reinterpret_cast<PyArrayObject*>(x);
        PyArray_Descr* descr = PyArray_DESCR(a);
        // Kind 'f' covers every real floating width and either byte order, so float16, float64 and
        // swapped float32 all pass here and are converted below.
        if (descr->kind != 'f')
            raise(PyExc_TypeError, replace_dtype(kNonFloatDtype, utf8_of(reinterpret_cast<PyObject*>(descr))));
        if (PyArray_NDIM(a) != ndim) raise(PyExc_TypeError, cat("expected a ", ndim, "-D float array"));
        if (check_cols) check_cols(PyArray_DIMS(a)[ndim - 1]);
        if (!PyArray_IS_C_CONTIGUOUS(a)) raise(PyExc_ValueError, kNonContiguousFloat);
        // FORCECAST permits the narrowing from float64. A float64 of 1e300 becomes infinity in the
        // copy, which the finiteness test at the end then refuses. PyArray_FromArray takes over
        // the descriptor's reference, so it is not wrapped in a Ref.
        hold = check(PyArray_FromArray(a, PyArray_DescrFromType(NPY_FLOAT32),
                                       NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST |
                                           NPY_ARRAY_ENSUREARRAY));
    } else {
        // Any other object is accepted if it describes itself as a floating-point array through
        // `dtype`, `ndim`, `shape` and `flags`. A NumPy scalar such as np.float32(1) gets past the
        // dtype test and is refused for having 0 dimensions.
        Ref dtype = get_attr_or_null(x, "dtype");
        bool floating = false;
        if (dtype) {
            Ref kind = get_attr_or_null(dtype.get(), "kind");
            // The str check must come first, because PyUnicode_CompareWithASCIIString requires a
            // str object.
            floating = kind && PyUnicode_Check(kind.get()) && PyUnicode_CompareWithASCIIString(kind.get(), "f") == 0;
        }
        if (!floating) raise(PyExc_TypeError, replace_dtype(kNonFloatDtype, dtype_text(dtype.get())));

        Ref nd = check(PyObject_GetAttrString(x, "ndim"));
        const long got = PyLong_AsLong(nd.get());
        if (got == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
        if (got != ndim) raise(PyExc_TypeError, cat("expected a ", ndim, "-D float array"));

        if (check_cols) check_cols(last_axis_len(x, ndim));

        Ref flags = check(PyObject_GetAttrString(x, "flags"));
        Ref contiguous = check(PyObject_GetAttrString(flags.get(), "c_contiguous"));
        const int is_contiguous = PyObject_IsTrue(contiguous.get());
        // PyObject_IsTrue returns -1 on error, which the test below would take for true, so the
        // status is checked before it.
        check_status(is_contiguous);
        if (!is_contiguous) raise(PyExc_ValueError, kNonContiguousFloat);

        Ref numpy = check(PyImport_ImportModule("numpy"));
        Ref converted = check(PyObject_CallMethod(numpy.get(), "ascontiguousarray", "Os", x, "float32"));
        // The attributes read above are just what the object says of itself. The array NumPy
        // returned is tested again, since its buffer is about to be read as float32 with `ndim`
        // dimensions.
        if (!is_native_float32_array(converted.get(), ndim))
            raise(PyExc_TypeError,
                  ndim == 1 ? "expected a 1-D float array" : "expected a 2-D float array of shape (n, dim)");
        hold = std::move(converted);
    }

    auto* a = reinterpret_cast<PyArrayObject*>(hold.get());
    FloatArray out;
    // The pointer stays valid when `hold` is moved into the result, because the move passes on the
    // reference and leaves the array object where it is.
    out.data = static_cast<const float*>(PyArray_DATA(a));
    // A vector counts as one row, so size() is its length and the same finiteness test serves both
    // shapes.
    out.rows = ndim == 1 ? 1 : static_cast<std::size_t>(PyArray_DIMS(a)[0]);
    out.cols = static_cast<std::size_t>(PyArray_DIMS(a)[ndim - 1]);
    if (!all_finite(out.data, out.size())) raise(PyExc_ValueError, kNonFinite);
    out.hold = std::move(hold);
    return out;
}

}  // namespace

BigBuffer<float> FloatArray::copy() const {
    BigBuffer<float> out(size());
    // Pure memory work: the pool threads touch no Python object. The caller's
    // array may be changing under us (another thread's NumPy call releases the
    // lock, a shared memory map is written by another process), so the copy,
    // which nobody else can reach, is checked again while it is in cache.
    constexpr std::size_t kChunk = std::size_t{1} << 18;  // floats per task
    // raise sets a Python error, which a pool thread must not do. The workers just clear this
    // flag, and the calling thread raises once the loop is over.
    std::atomic<bool> finite{true};
    // The task count is rounded up: 600000 floats make 3 tasks of at most 262144, the last one
    // clamped to the remaining 75712. An empty array makes no task.
    parallel_for(0, (size() + kChunk - 1) / kChunk, 1, [&](std::size_t lo, std::size_t hi) {
        const std::size_t first = lo * kChunk, last = std::min(size(), hi * kChunk);
        std::memcpy(out.data() + first, data + first, (last - first) * sizeof(float));
        if (!all_finite(out.data() + first, last - first)) finite.store(false, std::memory_order_relaxed);
    });
    if (!finite.load()) raise(PyExc_ValueError, kNonFinite);
    return out;
}

namespace {

// No width gives an empty function, which float_array_arg tests for and skips. The width is
// captured by value, because the check runs after this function's parameter is gone.
ColumnCheck width_check(std::optional<std::uint64_t> width) {
    if (!width) return {};
    return [w = *width](std::int64_t cols) { check_width(cols, w); };
}

}  // namespace

FloatArray float_vector_arg(PyObject* x, std::optional<std::uint64_t> width) {
    return float_array_arg(x, 1, width_check(width));
}
FloatArray float_matrix_arg(PyObject* x, std::optional<std::uint64_t> width) {
    return float_array_arg(x, 2, width_check(width));
}
FloatArray float_matrix_arg(PyObject* x, const ColumnCheck& check_cols) { return float_array_arg(x, 2, check_cols); }

// Type numbers are compared by equivalence, not equality: C has distinct integer types of the same
// size, such as long and long long on many platforms, and both are int64 to the caller.
TypedArray typed_array_arg(PyObject* x, const char* name, int typenum, int ndim) {
    // The elements are read in place, so the other byte order is another dtype.
    if (!PyArray_Check(x) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(x)) != ndim ||
        !PyArray_EquivTypenums(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(x)), typenum) ||
        PyArray_ISBYTESWAPPED(reinterpret_cast<PyArrayObject*>(x))) {
        // The wanted and the received type are put into words on the failing path alone, giving
        // for instance "expected a 1-D numpy array of dtype int64, got a 2-D array of dtype
        // float32".
        Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
        const std::string want = descr ? utf8_of(descr.get()) : "?";
        std::string got = "a non-array object";
        if (PyArray_Check(x)) {
            auto* a = reinterpret_cast<PyArrayObject*>(x);
            got = cat("a ", PyArray_NDIM(a), "-D array of dtype ",
                      utf8_of(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
        }
        raise(PyExc_TypeError,
              cat("argument '", name, "': expected a ", ndim, "-D numpy array of dtype ", want, ", got ", got));
    }
    return TypedArray{Ref::borrow(x)};
}

// ---------------------------------------------------------------------------

namespace {

// Bool is not equivalent to uint8 in NumPy, so boolean arrays match nothing here and are refused.
// The switch in visit_integer_dtype treats its default as uint8, so a type added to this list
// needs a case of its own there.
constexpr int kIdDtypes[] = {NPY_UINT32, NPY_INT64, NPY_UINT64, NPY_INT32, NPY_INT16, NPY_UINT16, NPY_INT8, NPY_UINT8};

// One element of type T stored at `p`, in native or in swapped byte order.
template <class T>
T read_element(const char* p, bool swapped) {
    // Copying bytes avoids a misaligned load, as an array may start at any address. With swapped
    // order the bytes are reversed first: on a little-endian machine a big-endian uint16 stored as
    // 00 05 becomes 05 00 and reads as 5.
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, p, sizeof(T));
    if (swapped) std::reverse(bytes, bytes + sizeof(T));
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
}

// Calls put(i, v) for every element of a 1-D or 2-D array of element type T,
// in row-major order, read through the array's buffer and strides.
template <class T, class Put>
void for_each_element(PyArrayObject* a, Put&& put) {
    // A vector is walked as a matrix with one column and a column stride of 0. The array must have
    // 1 or 2 dimensions, which the callers test first. Strides are signed, so a reversed view such
    // as x[::-1] is read in its logical order.
    const bool matrix = PyArray_NDIM(a) == 2;
    const npy_intp rows = PyArray_DIMS(a)[0], cols = matrix ? PyArray_DIMS(a)[1] : 1;
    const npy_intp row_stride = PyArray_STRIDES(a)[0], col_stride = matrix ? PyArray_STRIDES(a)[1] : 0;
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    const bool swapped = PyArray_ISBYTESWAPPED(a);
    std::size_t i = 0;
    for (npy_intp r = 0; r < rows; ++r)
        for (npy_intp c = 0; c < cols; ++c) put(i++, read_element<T>(base + r * row_stride + c * col_stride, swapped));
}

// Calls f.template operator()<T>() with the element type of an integer array
// of one of kIdDtypes; false for any other dtype.
template <class F>
bool visit_integer_dtype(PyArrayObject* a, F&& f) {
    const int type = PyArray_TYPE(a);
    for (int want : kIdDtypes) {
        // The equivalence test maps a platform type onto the fixed-width one of the same size and
        // sign, so the switch needs no case for long or long long.
        if (!PyArray_EquivTypenums(type, want)) continue;
        switch (want) {
            case NPY_UINT32: f.template operator()<std::uint32_t>(); break;
            case NPY_INT64: f.template operator()<std::int64_t>(); break;
            case NPY_UINT64: f.template operator()<std::uint64_t>(); break;
            case NPY_INT32: f.template operator()<std::int32_t>(); break;
            case NPY_INT16: f.template operator()<std::int16_t>(); break;
            case NPY_UINT16: f.template operator()<std::uint16_t>(); break;
            case NPY_INT8: f.template operator()<std::int8_t>(); break;
            default: f.template operator()<std::uint8_t>(); break;
        }
        return true;
    }
    return false;
}

template <class T>
void convert_ids(PyArrayObject* a, const char* name, std::vector<std::uint32_t>& out) {
    // The size is set before the walk because elements are stored by index. A bad id throws midway
    // and leaves `out` partly filled; u32_id_copy then drops it with its own frame.
    out.resize(static_cast<std::size_t>(PyArray_SIZE(a)));
    for_each_element<T>(a, [&](std::size_t i, T v) {
        if constexpr (std::is_signed_v<T>) {
            // The sign is tested before the cast, which would turn -1 into a huge unsigned value
            // and give a less direct check. 4294967295 is the largest id accepted, 4294967296 the
            // first refused.
            if (v < 0 || static_cast<std::uint64_t>(v) > UINT32_MAX)
                raise(PyExc_ValueError, cat(name, " ", static_cast<std::int64_t>(v),
                                            " is out of range for a u32 index (must be in 0..=4294967295)"));
        } else {
            if (static_cast<std::uint64_t>(v) > UINT32_MAX)
                raise(PyExc_ValueError, cat(name, " ", static_cast<std::uint64_t>(v),
                                            " is out of range for a u32 index (must be in 0..=4294967295)"));
        }
        out[i] = static_cast<std::uint32_t>(v);
    });
}

}  // namespace

std::vector<std::uint32_t> u32_id_copy(PyObject* x, const char* name, int ndim) {
    // The cast comes before the type is known, but `a` is not read until PyArray_Check has passed
    // in the condition below.
    auto* a = reinterpret_cast<PyArrayObject*>(x);
    std::vector<std::uint32_t> ids;
    if (PyArray_Check(x) && PyArray_NDIM(a) == ndim &&
        visit_integer_dtype(a, [&]<class T>() { convert_ids<T>(a, name, ids); }))
        return ids;
    Ref dtype = get_attr_or_null(x, "dtype");
    raise(PyExc_TypeError, cat(name, " must be a 1-D integer NumPy array with values in [0, 2**32 - 1]; got ",
                               dtype_text(dtype.get()),
                               " (tarnel stores candidate ids as u32 \xE2\x80\x94 boolean and floating-point arrays "
                               "are rejected)"));
}

// The result is in one of two forms: `array` set and `owned` unused, or `array` null and the ids
// in `owned`. Contiguity is not tested here; contiguous_view does that for the borrowed form.
IdArray u32_id_array_arg(PyObject* x, const char* name) {
    IdArray ids;
    auto* a = reinterpret_cast<PyArrayObject*>(x);
    if (PyArray_Check(x) && PyArray_NDIM(a) == 1 && PyArray_EquivTypenums(PyArray_TYPE(a), NPY_UINT32) &&
        PyArray_ISNOTSWAPPED(a)) {
        ids.hold = Ref::borrow(x);
        ids.array = a;
        return ids;
    }
    // Other dtypes, and uint32 in the other byte order, are converted.
    ids.owned = u32_id_copy(x, name, 1);
    return ids;
}

// Tests the sign of each entry but not their order or upper bound, so a caller that slices by
// these offsets must check both, as idmap_allowed_lists does.
std::vector<std::uint64_t> offsets_arg(PyObject* x, const char* name) {
    auto* a = reinterpret_cast<PyArrayObject*>(x);
    std::vector<std::uint64_t> out;
    const bool integer = PyArray_Check(x) && PyArray_NDIM(a) == 1 && visit_integer_dtype(a, [&]<class T>() {
        out.resize(static_cast<std::size_t>(PyArray_SIZE(a)));
        for_each_element<T>(a, [&](std::size_t i, T v) {
            if constexpr (std::is_signed_v<T>)
                if (v < 0) raise(PyExc_ValueError, cat(name, "[", i, "] = ", static_cast<std::int64_t>(v), " is negative"));
            out[i] = static_cast<std::uint64_t>(v);
        });
    });
    if (!integer) {
        Ref dtype = get_attr_or_null(x, "dtype");
        raise(PyExc_TypeError, cat(name, " must be a 1-D integer NumPy array; got ", dtype_text(dtype.get())));
    }
    return out;
}

// A null `array` selects the converted ids, which a vector stores contiguously. The view points
// into `ids` or its array and must not outlive it.
std::span<const std::uint32_t> contiguous_view(const IdArray& ids) {
    if (!ids.array) return {ids.owned.data(), ids.owned.size()};
    if (!PyArray_IS_C_CONTIGUOUS(ids.array))
        raise(PyExc_ValueError, "array must be C-contiguous; call np.ascontiguousarray() first");
    return {static_cast<const std::uint32_t*>(PyArray_DATA(ids.array)),
            static_cast<std::size_t>(PyArray_SIZE(ids.array))};
}

// The largest id accepted is n - 1, so an index with no vectors refuses every id. An empty id list
// passes.
void check_id_range(std::span<const std::uint32_t> ids, std::uint64_t n, const char* name) {
    for (std::uint32_t id : ids)
        if (id >= n) raise(PyExc_IndexError, cat(name, " ", id, " out of range (index holds ", n, " vectors)"));
}

// Each step works on the checked result of the one before. 10 vectors plus 5, with 8 elements of 4
// bytes each, give 15, 120 and 480; the byte total is computed just to see whether it fits.
void check_index_growth(std::uint64_t n, std::uint64_t m, std::uint64_t elems_per_vec, std::uint64_t elem_width) {
    std::uint64_t total = 0, elems = 0, bytes = 0;
    if (add_overflows(n, m, &total)) raise(PyExc_ValueError, "n_vectors overflows usize");
    if (total > MAX_VECTORS)
        raise(PyExc_ValueError,
              cat("index would exceed MAX_VECTORS (", MAX_VECTORS, "); had ", n, ", adding ", m));
    if (mul_overflows(total, elems_per_vec, &elems))
        raise(PyExc_ValueError, "index buffer length (n_vectors * elems_per_vec) overflows usize");
    if (mul_overflows(elems, elem_width, &bytes)) raise(PyExc_ValueError, "index buffer byte size overflows usize");
}

}  // namespace tarnel::py
