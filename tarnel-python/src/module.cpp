// _tarnel: the native module behind the `tarnel` package.
//
// Multi-phase initialisation: PyInit__tarnel returns the module definition;
// the exec slot adds, in this order, the index classes, the module functions
// and the limit constants. Nothing else happens at import; the worker pool,
// the CPU feature cache and FatalCoreError are all created on first use.
#define TARNEL_IMPORT_NUMPY
#include "capi.hpp"

#include "classes.hpp"
#include "functions.hpp"
#include "util.hpp"

namespace tarnel::py {
namespace {

// PyModule_AddObject steals the reference only on success.
void add_object(PyObject* module, const char* name, Ref value) {
    check_status(PyModule_AddObject(module, name, value.get()));
    value.release();
}

void add_functions(PyObject* module, Ref& module_name, std::span<PyMethodDef> defs) {
    for (PyMethodDef& def : defs)
        add_object(module, def.ml_name, check(PyCFunction_NewEx(&def, nullptr, module_name.get())));
}

int exec_module(PyObject* module) {
    return guarded_value(-1, [&] {
        if (!PyModule_Check(module)) raise(PyExc_SystemError, "_tarnel: exec slot was not given a module");
        if (PyArray_ImportNumPyAPI() < 0) throw ErrorAlreadySet{};
        Ref module_name = check(PyUnicode_FromString("_tarnel"));

        for (const ClassDef& cls : index_classes())
            add_object(module, cls.name, check(cls.make_type(module)));
        add_functions(module, module_name, building_block_functions());
        add_functions(module, module_name, eval_search_functions());
        add_object(module, "MAX_DIM", py_u64(MAX_DIM));
        add_object(module, "MAX_SIGN_BITMAP_DIM", py_u64(MAX_SIGN_BITMAP_DIM));
        add_object(module, "MAX_VECTORS", py_u64(MAX_VECTORS));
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
    nullptr,  // functions are added by the exec slot, in order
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
