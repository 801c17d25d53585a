// Per-thread caps on the worker pool, for tarnel.thread_limit.
#include "capi.hpp"

#include "base/parallel.hpp"

namespace tarnel::py {
namespace {

// Used by set_thread_limit alone; the three getters take no arguments and are registered as
// METH_NOARGS.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

constexpr char kSetDoc[] =
    "set_thread_limit(n)\n--\n\n"
    "Caps at ``n`` the threads each native call made from the calling thread\n"
    "may use (the calling thread included; 0 lifts the cap) and returns the\n"
    "previous cap. Other threads keep their own caps; the pool is not rebuilt.";

// The argument is parsed and converted before set_thread_limit runs, so a call refused for its
// argument leaves the cap as it was. The value returned is the cap being replaced, which lets a
// caller put it back afterwards: with a cap of 4, set_thread_limit(1) returns 4, and
// set_thread_limit(4) then restores it.
PyObject* py_set_thread_limit(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("set_thread_limit", args, kw, {"n"}, a);
        const std::uint64_t n = arg_u64(a[0], "n");
        // release() gives up the Ref's ownership, so the new reference passes to the interpreter.
        return py_u64(set_thread_limit(static_cast<std::size_t>(n))).release();
    });
}

constexpr char kLimitDoc[] =
    "get_thread_limit()\n--\n\n"
    "The calling thread's cap on the threads of a native call (0: none).";

PyObject* py_get_thread_limit(PyObject*, PyObject*) {
    return guarded([&] { return py_u64(thread_limit()).release(); });
}

constexpr char kUsedDoc[] =
    "threads_used()\n--\n\n"
    "The most threads that worked at once for the last native call made from\n"
    "the calling thread (1 when it ran on the caller alone).";

PyObject* py_threads_used(PyObject*, PyObject*) {
    return guarded([&] { return py_u64(threads_used()).release(); });
}

constexpr char kPoolDoc[] =
    "pool_threads()\n--\n\n"
    "The threads of the process-wide pool (workers plus a calling thread).";

PyObject* py_pool_threads(PyObject*, PyObject*) {
    return guarded([&] { return py_u64(pool_threads()).release(); });
}

// The last row is the null sentinel of CPython method tables.
PyMethodDef kFunctions[] = {
    {"set_thread_limit", TARNEL_METH(py_set_thread_limit), kArgs, kSetDoc},
    {"get_thread_limit", TARNEL_METH(py_get_thread_limit), METH_NOARGS, kLimitDoc},
    {"threads_used", TARNEL_METH(py_threads_used), METH_NOARGS, kUsedDoc},
    {"pool_threads", TARNEL_METH(py_pool_threads), METH_NOARGS, kPoolDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The count of 4 leaves the sentinel row out of the span. It is written by hand: a function added
// to kFunctions is registered only once this number grows with it.
void add_thread_functions(PyObject* module) { add_functions(module, std::span<PyMethodDef>(kFunctions, 4)); }

}  // namespace tarnel::py
