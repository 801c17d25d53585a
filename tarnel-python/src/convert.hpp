// Array argument converters and the binding's shared input checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/buffer.hpp"
#include "base/checks.hpp"
#include "capi.hpp"

namespace tarnel::py {

// A float32 C-contiguous array with finite values. `hold` keeps the caller's
// array (native-order float32 is used as it is) or the converted copy alive
// for the call.
struct FloatArray {
    Ref hold;
    const float* data = nullptr;
    std::size_t rows = 0;  // 1 for a vector
    std::size_t cols = 0;
    std::size_t size() const { return rows * cols; }
    // A copy the call owns (large arrays are copied by the worker pool).
    BigBuffer<float> copy() const;
};

FloatArray float_vector_arg(PyObject* x, std::optional<std::uint64_t> width = std::nullopt);
FloatArray float_matrix_arg(PyObject* x, std::optional<std::uint64_t> width = std::nullopt);

// Sees a float array's last-axis length (the column count of a matrix) after
// the converter's dtype and dimension tests, before its contiguity and
// finiteness tests; raises to refuse it.
using ColumnCheck = std::function<void(std::int64_t)>;
// A matrix whose column count `check_cols` decides (for a width taken from
// the array itself rather than from an index).
FloatArray float_matrix_arg(PyObject* x, const ColumnCheck& check_cols);

// An array already known to have the exact dtype and dimension count a
// method requires.
struct TypedArray {
    Ref hold;
    PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(hold.get()); }
};

// Accepts only a NumPy array of dtype `typenum`, in native byte order, with
// `ndim` dimensions; anything else is a TypeError naming the argument.
TypedArray typed_array_arg(PyObject* x, const char* name, int typenum, int ndim);

// The elements of a typed array as one contiguous run.
template <class T>
std::span<const T> contiguous_view(const TypedArray& a) {
    PyArrayObject* arr = a.array();
    if (!PyArray_IS_C_CONTIGUOUS(arr))
        raise(PyExc_ValueError, "array must be C-contiguous; call np.ascontiguousarray() first");
    return {static_cast<const T*>(PyArray_DATA(arr)), static_cast<std::size_t>(PyArray_SIZE(arr))};
}

// Ids as uint32: a native-order uint32 array itself (no copy); other integer
// dtypes, and uint32 in the other byte order, converted with a range check.
struct IdArray {
    Ref hold;                         // set when the caller's uint32 array is used directly
    std::vector<std::uint32_t> owned;  // set when the ids were converted
    PyArrayObject* array = nullptr;   // the uint32 array, when used directly
};

IdArray u32_id_array_arg(PyObject* x, const char* name);
// The ids of an `ndim`-D (1 or 2) NumPy array of any integer dtype, always
// copied element by element through the array's buffer and strides (no
// method of the array is called, whatever its class): a uint32 vector in
// row-major order, each id checked to fit u32 (what u32_id_array_arg
// converts goes through it).
std::vector<std::uint32_t> u32_id_copy(PyObject* x, const char* name, int ndim);
// Offsets (such as the row starts of ragged lists): a 1-D NumPy array of any
// integer dtype, copied through its buffer; a negative entry is a ValueError,
// another dtype or shape a TypeError.
std::vector<std::uint64_t> offsets_arg(PyObject* x, const char* name);
std::span<const std::uint32_t> contiguous_view(const IdArray& ids);
void check_id_range(std::span<const std::uint32_t> ids, std::uint64_t n, const char* name);

// Binding-side growth check of every `add`: count, limit, element count and
// byte size, each with its own ValueError.
void check_index_growth(std::uint64_t n, std::uint64_t m, std::uint64_t elems_per_vec, std::uint64_t elem_width);

}  // namespace tarnel::py
