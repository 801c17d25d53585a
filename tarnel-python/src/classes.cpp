#include "classes.hpp"

namespace tarnel::py {

PyObject* make_rank_type(PyObject* module);

std::span<const ClassDef> index_classes() {
    static const ClassDef classes[] = {
        {"Rank", make_rank_type},
    };
    return classes;
}

std::span<PyMethodDef> eval_search_functions() { return {}; }

}  // namespace tarnel::py
