// The native index classes of both modules as tarnel._ext sees them: an
// instance of a _tarnel class is the same IndexObject<Core> frame as this
// module's own (both modules compile the binding layer and link one core
// library), so _ext's functions and types recognise the classes by type and
// work on the core store under the same access rules as the classes' own
// methods.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include "index_traits.hpp"

namespace tarnel::py {

using NativeCores = std::tuple<Rank, RankQuant, SignBitmap, Bitmap, NormalRankQuant, IdMap, Refine, Partitions>;

// The class of each core, captured when the module is executed.
extern std::array<PyObject*, std::tuple_size_v<NativeCores>> g_native_types;

template <class Core, std::size_t I = 0>
constexpr std::size_t native_slot() {
    if constexpr (std::is_same_v<std::tuple_element_t<I, NativeCores>, Core>) return I;
    else return native_slot<Core, I + 1>();
}

// Captures the _tarnel classes, NormalRankQuant, IdMap, Refine and Partitions from `module` (this one),
// checked to have the IndexObject<Core> layout. Runs after the class is added.
void capture_native_types(PyObject* module);

// Calls body(std::type_identity<Core>{}) for the Core of Allowed... whose class
// `obj` is an instance of; false when it is none of them.
template <class... Allowed, class Body>
bool visit_native(PyObject* obj, Body&& body) {
    return ((Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(g_native_types[native_slot<Allowed>()]) &&
             (body(std::type_identity<Allowed>{}), true)) ||
            ...);
}

template <class Body>
bool visit_any_native(PyObject* obj, Body&& body) {
    return visit_native<Rank, RankQuant, SignBitmap, Bitmap, NormalRankQuant, IdMap, Refine, Partitions>(obj, body);
}

inline constexpr char kAnyNative[] =
    "a native index (Rank, RankQuant, SignBitmap, Bitmap, NormalRankQuant, IdMap, Refine or Partitions)";

// The allowed rows of one search (tarnel._ext.RowSet), built by an IdMap.
struct RowSetObject {
    PyObject_HEAD
    RowFilter* filter;
};
extern PyObject* g_row_set_type;

// `obj` as a RowSet over an index of n rows, or null for None; a TypeError
// or ValueError otherwise.
const RowFilter* row_set_arg(PyObject* obj, std::uint64_t n);

}  // namespace tarnel::py
