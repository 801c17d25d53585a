// tarnel._ext: the package's own native classes, on the same core library as
// _tarnel (one worker pool, one CPU-feature cache for both).
//
// Multi-phase initialisation like _tarnel: the exec slot runs the registry.
#define TARNEL_IMPORT_NUMPY
#include "capi.hpp"

#include "base/index_file.hpp"

namespace tarnel::py {

void add_normal_rankquant_class(PyObject* module);
void add_id_map_class(PyObject* module);
void add_refine_class(PyObject* module);
void add_partitions_class(PyObject* module);
void add_normal_code_functions(PyObject* module);
void add_thread_functions(PyObject* module);
void capture_native_types(PyObject* module);
void add_index_functions(PyObject* module);
void add_transaction_types(PyObject* module);

namespace {

constexpr void (*kRegistry[])(PyObject* module) = {
    add_normal_rankquant_class,
    add_id_map_class,
    add_refine_class,
    add_partitions_class,
    add_normal_code_functions,
    add_thread_functions,
    capture_native_types,  // after the classes of this module: it takes them
    add_index_functions,
    add_transaction_types,
};

int exec_module(PyObject* module) {
    return guarded_value(-1, [&] {
        if (!PyModule_Check(module)) raise(PyExc_SystemError, "tarnel._ext: exec slot was not given a module");
        if (PyArray_ImportNumPyAPI() < 0) throw ErrorAlreadySet{};
        for (auto add : kRegistry) add(module);
        io::set_interrupt_check(core_interrupt_check);
        note_main_thread();
        return 0;
    });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "tarnel._ext",
    "Native classes of the `tarnel` package beyond the `_tarnel` module.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarnel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ext(void) {
    return PyModuleDef_Init(&tarnel::py::kModule);
}
