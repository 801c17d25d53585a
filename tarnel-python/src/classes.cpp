#include "classes.hpp"

namespace tarnel::py {

std::span<const ClassDef> index_classes() { return {}; }

std::span<PyMethodDef> eval_search_functions() { return {}; }

}  // namespace tarnel::py
