// The index classes, in registration order, and the functions that join them
// later in the module table.
#pragma once

#include <span>

#include "capi.hpp"

namespace tarnel::py {

struct ClassDef {
    const char* name;
    PyObject* (*make_type)(PyObject* module);  // new reference, or null with an error set
};

std::span<const ClassDef> index_classes();

// Registered after the building-block functions.
std::span<PyMethodDef> eval_search_functions();

}  // namespace tarnel::py
