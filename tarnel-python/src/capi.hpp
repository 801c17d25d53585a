// The binding's thin layer over the limited C API: owned references, errors
// and their mapping, argument extraction, the interpreter-lock release guard,
// the per-object access guard, adding objects to the module, and NumPy
// results that adopt core buffers.
//
// Every entry point has the same shape:
//
//     static PyObject* meth(PyObject* self, PyObject* args, PyObject* kw) {
//         return py::guarded([&] { ... return result.release(); });
//     }
//
// Inside, failures are C++ exceptions (core errors, py::PyError for the
// binding's own checks, py::ErrorAlreadySet when a C API call has already set
// one); `guarded` turns them into the Python exception in one place.
#pragma once

#ifndef Py_LIMITED_API
#error "the extension is built against the stable ABI"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL tarnel_ARRAY_API
#ifndef TARNEL_IMPORT_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstdint>
#include <type_traits>
#include <optional>
#include <functional>
#include <atomic>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/limits.hpp"
#include "base/parallel.hpp"

namespace tarnel::py {

// ---------------------------------------------------------------------------
// Owned reference.

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors.

// A C API call failed and left its exception set.
struct ErrorAlreadySet {};

// One of the binding's own checks failed: raise `type` with `message`.
struct PyError {
    PyObject* type;
    std::string message;
};

[[noreturn]] inline void raise(PyObject* type, std::string message) { throw PyError{type, std::move(message)}; }

// Takes ownership of a new reference; throws ErrorAlreadySet when it is null.
inline Ref check(PyObject* p) {
    if (!p) throw ErrorAlreadySet{};
    return Ref::steal(p);
}
inline void check_status(int status) {
    if (status < 0) throw ErrorAlreadySet{};
}

// The exception type for failed core assertions (created on first use).
PyObject* fatal_core_error_type();

// Sets the Python exception that matches the exception in flight. The only
// place where core and binding failures become Python exceptions: OSError and
// ValueError for the core's file and argument errors, FatalCoreError for a
// failed core assertion, MemoryError, and SystemError for any other C++
// exception. It always returns to the interpreter; it never aborts.
void set_error_from_current_exception() noexcept;

// How a file failure (a core IoError) becomes OSError. Either way the type
// is the OSError subclass for the error number, with `errno` set.
enum class FileErrors {
    // The _tarnel classes' fixed messages: str(e) is the core's message as it
    // is ("No such file or directory (os error 2)", "TNR1 payload truncated:
    // ..."), with nothing added. That rules out naming the file: `filename`
    // would be formatted into str(e) by OSError.__str__, and notes are read
    // with the message by whoever matches it.
    Fixed,
    // As Python's own file functions raise: OSError(errno, strerror,
    // filename) for the operating system's refusals; content failures, which
    // have no error number, name the file in their text ("<path>: <message>").
    Python,
};

// `text` as a str: core messages and paths are bytes in the file-system
// encoding, whose undecodable bytes are escaped as Python's own path
// functions do.
Ref fs_text(const std::string& text);

// Sets the OSError for `e` in `form`. `filename` is the object to report as
// the file (the caller's own path argument); null takes e.path(), decoded as
// Python decodes file names.
void set_os_error(const IoError& e, FileErrors form, PyObject* filename = nullptr) noexcept;

// The core's interrupt check (io::set_interrupt_check), installed by both
// modules: on the main thread, runs pending signal handlers (taking the
// interpreter lock for it if the thread has released it) and says stop when
// one raised, leaving its exception (KeyboardInterrupt) set. Elsewhere it
// says go on: handlers run only on the main thread.
bool core_interrupt_check() noexcept;

template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Same for slots returning int (-1 on error) or Py_ssize_t.
template <class R, class F>
R guarded_value(R error_value, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return error_value;
    }
}

// ---------------------------------------------------------------------------
// Interpreter lock: released for the lifetime of the guard. Nothing inside
// may touch a Python object; exceptions are carried out after re-acquiring.

class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Work below this many units (about element operations) is not worth a
// helper thread: it ends within milliseconds anyway.
inline constexpr std::uint64_t kInterruptibleWork = std::uint64_t{1} << 26;

// True on the interpreter's main thread, the one signal handlers run on
// (note_main_thread records it at import).
bool on_main_thread();
void note_main_thread();

// Runs `work` on a helper thread with the lock released while the calling
// thread checks for signals every 50 ms. A Python exception from a signal
// handler (KeyboardInterrupt) sets `cancel`: the work's loops stop between
// pieces (CancelScope) and the exception is raised once the work has
// returned, whatever it returned. Any other failure of the work is rethrown.
void run_interruptible(const std::function<void()>& work, std::atomic<bool>& cancel);

// Runs `work` with the interpreter lock released and returns its result. The
// calling thread's thread limit applies and threads_used() reports the call. On
// the main thread, work of at least kInterruptibleWork `units` can be
// interrupted by Ctrl-C: it stops within about 100 ms and KeyboardInterrupt
// is raised (ErrorAlreadySet); see run_interruptible.
template <class F>
auto without_gil(F&& work, std::uint64_t units = 0) {
    using R = decltype(work());
    reset_threads_used();  // threads_used() reports this call
    if (units < kInterruptibleWork || !on_main_thread()) {
        GilRelease release;
        return work();
    }
    std::atomic<bool> cancel{false};
    if constexpr (std::is_void_v<R>) {
        run_interruptible([&] { work(); }, cancel);
    } else {
        std::optional<R> result;
        run_interruptible([&] { result.emplace(work()); }, cancel);
        return std::move(*result);
    }
}

// Runs a core load or write (`work`) with the interpreter lock released; its
// IoError becomes the OSError of `form`. A load or write checks for signals
// between payload chunks itself (core_interrupt_check), so Ctrl-C stops it
// with KeyboardInterrupt within a chunk's time.
template <class F>
auto file_call(FileErrors form, F&& work) {
    try {
        return without_gil(std::forward<F>(work));
    } catch (const IoError& e) {
        set_os_error(e, form);
        throw ErrorAlreadySet{};
    }
}

// ---------------------------------------------------------------------------
// Per-object access: many readers or one writer, never waited for. Taking and
// dropping happen with the interpreter lock held, which serialises them; the
// state stays taken while the lock is released for the core work.
//
// A transaction (tarnel._ext.Transaction) holds an object across many calls:
// while it is open, other threads are refused everything, and the thread that
// opened it may read and append (Mode::Append), but not remove rows, so that
// the transaction can always be undone by truncating back to `txn_base`.

struct AccessState {
    std::uint32_t readers = 0;
    bool writer = false;           // a call that changes the object is running
    std::uint64_t generation = 0;  // fork_generation() when last taken
    unsigned long txn_owner = 0;   // the thread of an open transaction (0: none)
    std::uint64_t txn_base = 0;    // the rows the object held when the transaction began
};

// Bumped in the child of every fork (one counter for the process, in the core
// library). An AccessState last taken in an earlier generation was held, if at
// all, by threads the child does not have.
inline std::uint64_t fork_generation() { return tarnel::fork_generation(); }

// Forgets what `state` records when it was last taken before a fork: threads
// the child does not have took it (settle_after_fork has undone what they
// left half-done). Access and begin_transaction start with it.
void renew_after_fork(AccessState& state) noexcept;

// The calling thread, as a transaction records its owner.
unsigned long current_thread();

class Access {
public:
    // Exclusive: changes rows in any way. Append: only adds rows, which the
    // owner of an open transaction may do.
    enum class Mode { Shared, Append, Exclusive };
    // Raises RuntimeError at once when another thread holds a conflicting access.
    Access(AccessState& state, Mode mode, const char* type_name);
    ~Access();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    // The same as free functions, for holders that outlive one call (a
    // snapshot's shared access). `take` starts with renew_after_fork.
    static void take(AccessState& state, Mode mode, const char* type_name);
    static void drop(AccessState& state, Mode mode) noexcept;

private:
    AccessState& state_;
    Mode mode_;
};

// Opens a transaction of the calling thread on `state` (the object holds
// `rows`): refused with the exclusive-access RuntimeError while any other
// access or transaction holds it. end_transaction closes it.
void begin_transaction(AccessState& state, std::uint64_t rows, const char* type_name);
void end_transaction(AccessState& state) noexcept;

// ---------------------------------------------------------------------------
// Argument extraction: positional or keyword, by the names of the text
// signature. Fills `out` with borrowed references.

void parse_args(const char* func, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                PyObject** out);
// The same where only the first `required` names must be given: the others
// are left null when missing (None is passed on as None).
void parse_args(const char* func, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                std::size_t required, PyObject** out);

std::uint64_t arg_u64(PyObject* o, const char* name);
std::uint16_t arg_u16(PyObject* o, const char* name);
std::uint8_t arg_u8(PyObject* o, const char* name);
// A `str` path in the file-system encoding, otherwise handed on unchanged.
std::string arg_str(PyObject* o, const char* name);
// The path os.fspath() gave (a str, as arg_str takes it, or bytes as they
// are): what the operating system gets.
std::string fspath_bytes(PyObject* fspath);
// The name of o's type, for messages ("?" when it has none).
std::string type_name_of(PyObject* o);

// ---------------------------------------------------------------------------
// Building the module.

// A method-table entry for a function taking (self, args, kwargs).
#define TARNEL_METH(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

// Adds `value` to the module under `name`.
void add_to_module(PyObject* module, const char* name, Ref value);
// Adds each function of a table (no sentinel) as a module-level function.
void add_functions(PyObject* module, std::span<PyMethodDef> defs);
// Creates the heap type of `spec` and adds it under its unqualified name.
void add_type(PyObject* module, PyType_Spec& spec);

// A new instance of the heap type `type`, its fields zeroed (its tp_alloc).
Ref new_instance(PyTypeObject* type);
// Frees an instance of a heap type and drops the reference to the type it
// held: the end of every tp_dealloc.
void free_instance(PyObject* self) noexcept;

// ---------------------------------------------------------------------------
// Results.

Ref py_u64(std::uint64_t v);
Ref py_float(double v);
Ref py_bool(bool v);
Ref py_str(const std::string& s);

template <class T>
constexpr int npy_type_of();
template <> constexpr int npy_type_of<float>() { return NPY_FLOAT32; }
template <> constexpr int npy_type_of<std::int64_t>() { return NPY_INT64; }
template <> constexpr int npy_type_of<std::uint64_t>() { return NPY_UINT64; }
template <> constexpr int npy_type_of<std::uint32_t>() { return NPY_UINT32; }
template <> constexpr int npy_type_of<std::uint16_t>() { return NPY_UINT16; }
template <> constexpr int npy_type_of<std::uint8_t>() { return NPY_UINT8; }
template <> constexpr int npy_type_of<std::int32_t>() { return NPY_INT32; }
template <> constexpr int npy_type_of<std::int8_t>() { return NPY_INT8; }
template <> constexpr int npy_type_of<double>() { return NPY_FLOAT64; }

// Wraps `data` (typed elements, heap-owned by `owner`) as a C-contiguous
// array of the given shape; `free_owner` releases the owner when the array
// dies. Used through `to_numpy` below.
Ref adopt_buffer(void* data, int typenum, int ndim, const npy_intp* shape, void* owner, void (*free_owner)(void*));

// Hands a core buffer to NumPy without copying it.
template <class T, class Alloc>
Ref to_numpy(std::vector<T, Alloc>&& buf, std::initializer_list<npy_intp> shape) {
    using Buffer = std::vector<T, Alloc>;
    auto* owner = new Buffer(std::move(buf));
    return adopt_buffer(owner->data(), npy_type_of<T>(), static_cast<int>(shape.size()), shape.begin(), owner,
                        [](void* p) { delete static_cast<Buffer*>(p); });
}

}  // namespace tarnel::py
