// _tarnel: the native module behind the `tarnel` package.
//
// Multi-phase initialisation: PyInit__tarnel returns the module definition;
// the exec slot runs the registry below, which adds the index classes, the
// module functions and the limit constants in the module's order. Nothing
// else happens at import; the worker pool, the CPU feature cache and
// FatalCoreError are all created on first use.
#define TARNEL_IMPORT_NUMPY
#include "capi.hpp"

#include <cstdlib>

#include "base/index_file.hpp"
#include "base/parallel.hpp"
#include "base/limits.hpp"

namespace tarnel::py {

// Registration functions, one per class file (and one for the functions).
void add_rank_class(PyObject* module);
void add_rankquant_class(PyObject* module);
void add_bitmap_class(PyObject* module);
void add_sign_bitmap_class(PyObject* module);
void add_building_block_functions(PyObject* module);

namespace {

void add_limit_constants(PyObject* module) {
    add_to_module(module, "MAX_DIM", py_u64(MAX_DIM));
    add_to_module(module, "MAX_SIGN_BITMAP_DIM", py_u64(MAX_SIGN_BITMAP_DIM));
    add_to_module(module, "MAX_VECTORS", py_u64(MAX_VECTORS));
}

// Everything the module holds, in the module's order: the classes, the
// functions, the constants. A new class is one more line here.
constexpr void (*kRegistry[])(PyObject* module) = {
    add_rank_class,
    add_rankquant_class,
    add_bitmap_class,
    add_sign_bitmap_class,
    add_building_block_functions,
    add_limit_constants,
};

int exec_module(PyObject* module) {
    return guarded_value(-1, [&] {
        if (!PyModule_Check(module)) raise(PyExc_SystemError, "_tarnel: exec slot was not given a module");
        if (PyArray_ImportNumPyAPI() < 0) throw ErrorAlreadySet{};
        for (auto add : kRegistry) add(module);
        // Blocking file calls interrupted by a signal run the Python-level
        // handlers (they hold the lock) and stop when one raises.
        io::set_interrupt_check(core_interrupt_check);
        note_main_thread();
        // A pool size that is not used as given is said once, at import.
        const ThreadSetting threads = threads_from_env(std::getenv("TARNEL_NUM_THREADS"), logical_processors());
        if (!threads.warning.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, threads.warning.c_str(), 1) < 0)
            throw ErrorAlreadySet{};
        return 0;
    });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_tarnel",
    "The native extension module backing the `tarnel` Python package.",
    0,        // no per-module state
    nullptr,  // everything is added by the exec slot, in order
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarnel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tarnel(void) {
    return PyModuleDef_Init(&tarnel::py::kModule);
}
