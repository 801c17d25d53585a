/*
 * Lists the index classes with the functions that make their types; the table of later search
 * functions is empty.
 */
#include "classes.hpp"

namespace tarnel::py {

PyObject* make_rank_type(PyObject* module);
PyObject* make_rankquant_type(PyObject* module);

std::span<const ClassDef> index_classes() {
    static const ClassDef classes[] = {
        {"Rank", make_rank_type},
        {"RankQuant", make_rankquant_type},
    };
    return classes;
}

std::span<PyMethodDef> eval_search_functions() { return {}; }

}  // namespace tarnel::py
