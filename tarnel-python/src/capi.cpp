/*
 * Turns C++ failures into Python exceptions, and gives the extension's entry points their argument
 * checks, locking and result objects. Helpers throw when a check or C API call fails, and
 * set_error_from_current_exception translates whatever is in flight just before control returns to
 * the interpreter. The thread ident recorded by note_main_thread decides whether signals are
 * polled, so until it has run no thread counts as the main one. Access, transactions and the
 * cached exception class are plain unsynchronised state that relies on the interpreter lock being
 * held.
 */
#include "capi.hpp"

#include <atomic>
#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/limits.hpp"
#include "base/parallel.hpp"

namespace tarnel::py {

// ---------------------------------------------------------------------------
// FatalCoreError. The `tarnel` package defines the class so that it can be
// caught as `tarnel.FatalCoreError`; when the package is not importable the
// module makes an equivalent class of its own. Either way the lookup happens
// on first use, not at import.

namespace {

// Owned reference kept once made. It stays null when creation fails, so the next call to
// fatal_core_error_type tries again.
PyObject* g_fatal_core_error = nullptr;

PyObject* make_fatal_core_error() {
    if (Ref errors = Ref::steal(PyImport_ImportModule("tarnel._errors"))) {
        Ref cls = Ref::steal(PyObject_GetAttrString(errors.get(), "FatalCoreError"));
        // The package's class is used only if it derives from BaseException but not from
        // Exception. PyObject_IsSubclass gives -1 on error, and the exact comparisons with 1 and 0
        // reject that too.
        if (cls && PyType_Check(cls.get()) && PyObject_IsSubclass(cls.get(), PyExc_BaseException) == 1 &&
            PyObject_IsSubclass(cls.get(), PyExc_Exception) == 0)
            return cls.release();
    }
    // A failed import, a missing attribute or a failed subclass test may have left an exception
    // set; it must be gone before the fallback class is made.
    PyErr_Clear();
    return PyErr_NewExceptionWithDoc(
        "_tarnel.FatalCoreError",
        "A core assertion failed: an internal invariant of the native library was broken.\n\n"
        "Derives from BaseException so that `except Exception` does not swallow it.",
        PyExc_BaseException, nullptr);
}

}  // namespace

PyObject* fatal_core_error_type() {
    if (!g_fatal_core_error) g_fatal_core_error = make_fatal_core_error();
    return g_fatal_core_error;
}

namespace {

// Raises FatalCoreError(message). Should the class itself be unavailable, the
// assertion is still reported, as SystemError caused by whatever stopped the
// class from being made.
void set_fatal_core_error(const char* message) noexcept {
    if (PyObject* type = fatal_core_error_type()) {
        PyErr_SetString(type, message);
        return;
    }
    // Normalising may call Python code, so each exception is normalised while
    // no other is set.
    PyObject *cause_type, *cause, *cause_tb;
    // Takes ownership of the pending exception and clears the indicator, which leaves room for the
    // SystemError below.
    PyErr_Fetch(&cause_type, &cause, &cause_tb);
    if (cause_type) {
        PyErr_NormalizeException(&cause_type, &cause, &cause_tb);
        // Normalising does not attach the traceback to the instance, so without this the chained
        // cause would be shown without one.
        if (cause_tb) PyException_SetTraceback(cause, cause_tb);
    }
    PyErr_Format(PyExc_SystemError, "tarnel: core assertion failed: %s (FatalCoreError could not be created)",
                 message);
    if (!cause_type) return;
    PyObject *type, *value, *tb;
    // The new SystemError is taken back out as an instance, because a cause can only be attached
    // to an exception object. PyErr_Restore then takes over all three references.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) PyException_SetCause(value, cause);  // steals `cause`
    else Py_XDECREF(cause);
    PyErr_Restore(type, value, tb);
    // Only the type and traceback of the cause are still owned here; the instance was passed on or
    // released above.
    Py_DECREF(cause_type);
    Py_XDECREF(cause_tb);
}

constexpr const char* kUnexpectedException = "tarnel: unexpected C++ exception";

// The OSError subclass Python itself uses for an error number.
PyObject* os_error_type(int err) {
    // OSError picks a subclass by itself only when it is called with an errno and a message.
    // call_os_error passes a single text, so the class has to be chosen here.
    switch (err) {
        case ENOENT: return PyExc_FileNotFoundError;
        case EACCES:
        case EPERM: return PyExc_PermissionError;
        case EISDIR: return PyExc_IsADirectoryError;
        case ENOTDIR: return PyExc_NotADirectoryError;
        case EEXIST: return PyExc_FileExistsError;
        case EINTR: return PyExc_InterruptedError;
        case EAGAIN: return PyExc_BlockingIOError;
        case ETIMEDOUT: return PyExc_TimeoutError;
        default: return PyExc_OSError;
    }
}

// The OSError subclass for `err` (OSError for 0) called with `args`.
Ref call_os_error(int err, PyObject* args) { return check(PyObject_Call(os_error_type(err), args, nullptr)); }

// The core's message as the exception's text and `errno` set: the _tarnel
// classes' messages are fixed.
Ref fixed_os_error(const IoError& e) {
    // The "N" format hands the new string's reference to the tuple, which is why it is released
    // from its Ref.
    Ref args = check(Py_BuildValue("(N)", fs_text(e.what()).release()));
    Ref value = call_os_error(e.os_errno(), args.get());
    // A one-argument OSError leaves `errno` as None, so the number is set afterwards. Without an
    // error number it stays None.
    if (e.os_errno() != 0) check_status(PyObject_SetAttrString(value.get(), "errno", py_u64(e.os_errno()).get()));
    return value;
}

// As Python's own file functions raise; `filename` null names e.path().
Ref python_os_error(const IoError& e, PyObject* filename) {
    if (e.os_errno() != 0) {
        // Keeps a decoded name alive while `filename` only borrows it; it stays empty when the
        // caller supplied the object.
        Ref own_name;
        if (!filename && !e.path().empty()) {
            own_name = fs_text(e.path());
            filename = own_name.get();
        }
        const std::string reason = std::system_category().message(e.os_errno());
        // OSError(errno, ...) builds the subclass for the number itself.
        Ref args = filename ? check(Py_BuildValue("(iNO)", e.os_errno(), fs_text(reason).release(), filename))
                            : check(Py_BuildValue("(iN)", e.os_errno(), fs_text(reason).release()));
        return check(PyObject_Call(PyExc_OSError, args.get(), nullptr));
    }
    // No error number: the text names the file. An Os refusal without one
    // (not a regular file) names it already.
    const bool named = e.kind() == IoKind::Os || e.path().empty();
    // With path "a.bin" and message "payload truncated", the text becomes "a.bin: payload
    // truncated".
    Ref args = check(Py_BuildValue("(N)", fs_text(named ? std::string(e.what()) : cat(e.path(), ": ", e.what())).release()));
    return call_os_error(0, args.get());
}

}  // namespace

Ref fs_text(const std::string& text) {
    return check(PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

void set_os_error(const IoError& e, FileErrors form, PyObject* filename) noexcept {
    try {
        Ref value = form == FileErrors::Fixed ? fixed_os_error(e) : python_os_error(e, filename);
        // The type is read from the finished object, since calling OSError may have returned a
        // subclass such as FileNotFoundError.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), value.get());
    } catch (...) {
        // The error from building it stands.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kUnexpectedException);
    }
}

bool core_interrupt_check() noexcept {
    // Other threads leave before asking for the interpreter lock, so they never wait for it here.
    if (!on_main_thread()) return false;
    // Works whether or not this thread holds the lock. After a release it takes up the same thread
    // state again, so an exception set by a handler is still there when the caller retakes the
    // lock.
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool stop = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return stop;
}

// Call it only from inside a catch block: the bare `throw` ends the process when no exception is
// in flight. Handlers are tried in order, so std::exception has to come after the more specific
// types.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const ErrorAlreadySet&) {
        // A null result without an exception set would break the C API's rules, so one is
        // supplied.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const PyError& e) {
        PyErr_SetString(e.type, e.message.c_str());
    } catch (const IoError& e) {
        // Fixed is the default form. Failures inside file_call have already been turned into the
        // form asked for there and arrive as ErrorAlreadySet.
        set_os_error(e, FileErrors::Fixed);
    } catch (const InvalidArgument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const Interrupted&) {
        // The signal check that stopped the call has set the exception.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const AssertionFailure& e) {
        set_fatal_core_error(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // Nothing the core or the binding throws on purpose: report it, never
        // take the interpreter down.
        PyErr_Format(PyExc_SystemError, "%s: %s", kUnexpectedException, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, kUnexpectedException);
    }
}

// ---------------------------------------------------------------------------

namespace {

unsigned long g_main_thread = 0;  // PyThread ident of the main thread, set at import

}  // namespace

// Asks `threading` for the main thread instead of taking the current one, because the import may
// run on another thread.
void note_main_thread() {
    Ref threading = check(PyImport_ImportModule("threading"));
    Ref main = check(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref ident = check(PyObject_GetAttrString(main.get(), "ident"));
    g_main_thread = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) throw ErrorAlreadySet{};
}

// Zero means not recorded yet; the answer is then false, and without_gil runs the work directly on
// the calling thread.
bool on_main_thread() { return g_main_thread != 0 && PyThread_get_thread_ident() == g_main_thread; }

// The helper uses this frame's locals by reference, so every path after it has started must join
// it before leaving. `done` is guarded by `mu`; `error` and `used` are written by the helper and
// read only after the join.
void run_interruptible(const std::function<void()>& work, std::atomic<bool>& cancel) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    bool interrupted = false;
    std::size_t used = 0;
    PyThreadState* ts = PyEval_SaveThread();
    std::thread helper;
    try {
        // The helper works on the caller's behalf: the caller's thread limit
        // holds there and what it used is the caller's.
        helper = std::thread([&, limit = thread_limit()] {
            CancelScope scope(&cancel);
            set_thread_limit(limit);
            try {
                work();
            } catch (...) {
                // An exception leaving a thread's function would terminate the process, so it is
                // stored and rethrown on the calling thread.
                error = std::current_exception();
            }
            used = threads_used();
            // Setting `done` under the mutex keeps the waiter from missing the notification
            // between testing the flag and going to sleep.
            std::lock_guard lk(mu);
            done = true;
            cv.notify_one();
        });
    } catch (...) {
        // Starting a thread can fail. The interpreter lock must be held again before the exception
        // reaches code that uses Python.
        PyEval_RestoreThread(ts);
        throw;
    }
    std::unique_lock lk(mu);
    // wait_for returns false when 50 ms pass without `done`. Work lasting 120 ms therefore gets
    // about two signal checks, and work ending within 50 ms gets none.
    while (!cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return done; })) {
        // After an interrupt the loop only waits for the helper. Running more handlers could
        // replace the exception that is already set.
        if (interrupted) continue;
        // The mutex is given up before waiting for the interpreter lock, so the helper can record
        // its end while a Python handler runs.
        lk.unlock();
        // Signal handlers run on this thread, with the lock.
        PyEval_RestoreThread(ts);
        interrupted = PyErr_CheckSignals() != 0;
        ts = PyEval_SaveThread();
        if (interrupted) cancel.store(true);
        lk.lock();
    }
    lk.unlock();
    // Once joined, the helper can no longer touch the locals, and its writes to `error` and `used`
    // are visible here.
    helper.join();
    note_threads_used(used);
    PyEval_RestoreThread(ts);
    if (interrupted) throw ErrorAlreadySet{};  // the handler's exception; the work stopped or finished
    if (error) std::rethrow_exception(error);
}

unsigned long current_thread() { return PyThread_get_thread_ident(); }

void renew_after_fork(AccessState& state) noexcept {
    const std::uint64_t generation = fork_generation();
    // Example: two readers counted at the fork have no threads in the child to drop them, so
    // exclusive access would be refused for good. Within one generation the state is left alone.
    if (state.generation != generation) {
        state = AccessState{};
        state.generation = generation;
    }
}

namespace {

[[noreturn]] void refuse_exclusive(const char* type_name) {
    raise(PyExc_RuntimeError, cat(type_name, " is in use by another thread; this call needs exclusive access"));
}

}  // namespace

// All checks come before any change, so a refused take leaves the counts as they were and needs no
// drop. Test and update form one step because the interpreter lock is held throughout.
void Access::take(AccessState& state, Mode mode, const char* type_name) {
    renew_after_fork(state);
    const bool other_txn = state.txn_owner != 0 && state.txn_owner != current_thread();
    if (mode == Mode::Shared) {
        // A running writer refuses readers even on its own thread, whereas an open transaction
        // refuses only other threads.
        if (state.writer || other_txn) raise(PyExc_RuntimeError, cat(type_name, " is being modified by another thread"));
        ++state.readers;
        return;
    }
    if (state.writer || state.readers != 0 || other_txn) refuse_exclusive(type_name);
    // Another thread's transaction was refused above, so a nonzero owner here is the calling
    // thread. Append passes and Exclusive does not.
    if (mode == Mode::Exclusive && state.txn_owner != 0)
        raise(PyExc_RuntimeError, cat(type_name, " is in an open transaction of this thread, which only adds may "
                                                 "change until it ends"));
    state.writer = true;
}

// Must pair with one successful take in the same mode; Append and Exclusive share the `writer`
// flag.
void Access::drop(AccessState& state, Mode mode) noexcept {
    if (mode == Mode::Shared) --state.readers;
    else state.writer = false;
}

// If take throws, the object was never constructed, so its destructor does not run and nothing is
// dropped that was not taken.
Access::Access(AccessState& state, Mode mode, const char* type_name) : state_(state), mode_(mode) {
    take(state, mode, type_name);
}

Access::~Access() { drop(state_, mode_); }

void begin_transaction(AccessState& state, std::uint64_t rows, const char* type_name) {
    renew_after_fork(state);
    // An owner of any thread is refused, the caller included, so transactions do not nest.
    // `writer` stays false afterwards, which lets the owner's later calls take their own access.
    if (state.writer || state.readers != 0 || state.txn_owner != 0) refuse_exclusive(type_name);
    state.txn_owner = current_thread();
    state.txn_base = rows;
}

void end_transaction(AccessState& state) noexcept {
    state.txn_owner = 0;
    state.txn_base = 0;
}

// ---------------------------------------------------------------------------

void parse_args(const char* func, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                PyObject** out) {
    parse_args(func, args, kwargs, names, names.size(), out);
}

// Checks run in a fixed order that decides which error is reported: too many positionals, a name
// given twice, an unknown keyword, then a missing argument. The pointers in `out` are borrowed and
// last only as long as `args` and `kwargs`.
void parse_args(const char* func, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                std::size_t required, PyObject** out) {
    const Py_ssize_t n_names = static_cast<Py_ssize_t>(names.size());
    const Py_ssize_t n_pos = args ? PyTuple_Size(args) : 0;
    if (n_pos > n_names)
        raise(PyExc_TypeError, cat(func, "() takes at most ", n_names, " argument", n_names == 1 ? "" : "s", " (",
                                   n_pos, " given)"));
    Py_ssize_t i = 0;
    for (const char* name : names) {
        out[i] = i < n_pos ? PyTuple_GetItem(args, i) : nullptr;
        if (kwargs) {
            PyObject* kw = PyDict_GetItemString(kwargs, name);
            if (kw && out[i])
                raise(PyExc_TypeError,
                      cat("argument for ", func, "() given by name ('", name, "') and position (", i + 1, ")"));
            if (kw) out[i] = kw;
        }
        ++i;
    }
    if (kwargs && PyDict_Size(kwargs) > 0) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            bool known = false;
            // A key that is not a str matches no name and is reported as unexpected.
            if (PyUnicode_Check(key))
                for (const char* name : names) known = known || PyUnicode_CompareWithASCIIString(key, name) == 0;
            if (!known) {
                Ref text = check(PyObject_Str(key));
                Ref utf8 = check(PyUnicode_AsUTF8String(text.get()));
                raise(PyExc_TypeError,
                      cat(func, "() got an unexpected keyword argument '", PyBytes_AsString(utf8.get()), "'"));
            }
        }
    }
    i = 0;
    for (const char* name : names) {
        // An entry is null only if the argument came neither by position nor by keyword. Positions
        // in the message count from 1.
        if (!out[i] && static_cast<std::size_t>(i) < required)
            raise(PyExc_TypeError, cat(func, "() missing required argument '", name, "' (pos ", i + 1, ")"));
        ++i;
    }
}

std::string type_name_of(PyObject* o) {
    // Asks for `__name__` because the limited API hides the type's fields. Failures are cleared
    // and give "?", as the caller is usually busy building another error.
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    Ref utf8 = Ref::steal(PyUnicode_AsUTF8String(name.get()));
    if (!utf8) {
        PyErr_Clear();
        return "?";
    }
    return PyBytes_AsString(utf8.get());
}

namespace {

// The integer value of `o` (anything with __index__), named in the errors.
Ref index_of(PyObject* o, const char* name) {
    PyObject* v = PyNumber_Index(o);
    if (!v) {
        // Only TypeError is reworded, for example when 1.5 is passed. Whatever else an `__index__`
        // method raises goes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, cat("argument '", name, "': '", type_name_of(o),
                                       "' object cannot be interpreted as an integer"));
        }
        throw ErrorAlreadySet{};
    }
    return Ref::steal(v);
}

std::uint64_t bounded_unsigned(PyObject* o, const char* name, std::uint64_t max, const char* type_text) {
    Ref v = index_of(o, name);
    // The sign is tested first because the conversion below raises OverflowError for negative and
    // oversized values alike, and the two get different messages.
    const int sign = PyObject_RichCompareBool(v.get(), Ref::steal(PyLong_FromLong(0)).get(), Py_LT);
    check_status(sign);
    if (sign) raise(PyExc_OverflowError, cat("argument '", name, "': can't convert negative int to unsigned"));
    const unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
    // The error value equals 2^64-1, which is also a valid argument, so only a pending exception
    // tells them apart.
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw ErrorAlreadySet{};
        PyErr_Clear();
        raise(PyExc_OverflowError, cat("argument '", name, "': int too large to convert to ", type_text));
    }
    // Catches values that fit 64 bits but not the target: 70000 for a 16-bit argument exceeds
    // 65535. This makes the callers' narrowing casts lossless.
    if (x > max) raise(PyExc_OverflowError, cat("argument '", name, "': int too large to convert to ", type_text));
    return x;
}

}  // namespace

std::uint64_t arg_u64(PyObject* o, const char* name) {
    return bounded_unsigned(o, name, UINT64_MAX, "an unsigned 64-bit integer");
}
std::uint16_t arg_u16(PyObject* o, const char* name) {
    return static_cast<std::uint16_t>(bounded_unsigned(o, name, UINT16_MAX, "an unsigned 16-bit integer"));
}
std::uint8_t arg_u8(PyObject* o, const char* name) {
    return static_cast<std::uint8_t>(bounded_unsigned(o, name, UINT8_MAX, "an unsigned 8-bit integer"));
}

namespace {

// The bytes of a path, refused when they hold a NUL.
std::string path_bytes(PyObject* bytes) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    check_status(PyBytes_AsStringAndSize(bytes, &data, &len));
    // Copied because `data` points into the bytes object, which may be a temporary of the caller.
    // A NUL is refused since a C string would end there and name a different file.
    std::string s(data, static_cast<std::size_t>(len));
    if (s.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null character in path");
    return s;
}

}  // namespace

std::string arg_str(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o))
        raise(PyExc_TypeError, cat("argument '", name, "': expected str, got '", type_name_of(o), "'"));
    // The bytes the operating system knows the name by: names listed by
    // os.listdir that are not valid UTF-8 come back through their escapes.
    return path_bytes(check(PyUnicode_EncodeFSDefault(o)).get());
}

std::string fspath_bytes(PyObject* fspath) {
    return PyUnicode_Check(fspath) ? arg_str(fspath, "path") : path_bytes(fspath);
}

// ---------------------------------------------------------------------------

void add_to_module(PyObject* module, const char* name, Ref value) {
    // PyModule_AddObject steals the reference only on success.
    check_status(PyModule_AddObject(module, name, value.get()));
    // Reached only on success, when the module owns the reference. On failure check_status throws
    // and the Ref drops it.
    value.release();
}

// Each function object keeps a pointer to its PyMethodDef, so the table must outlive the
// functions; static storage does.
void add_functions(PyObject* module, std::span<PyMethodDef> defs) {
    Ref module_name = check(PyModule_GetNameObject(module));
    for (PyMethodDef& def : defs)
        add_to_module(module, def.ml_name, check(PyCFunction_NewEx(&def, nullptr, module_name.get())));
}

void add_type(PyObject* module, PyType_Spec& spec) {
    // "_tarnel.Name" is added as "Name"; a name without a dot is used whole.
    const char* dot = std::strrchr(spec.name, '.');
    add_to_module(module, dot ? dot + 1 : spec.name, check(PyType_FromSpec(&spec)));
}

Ref new_instance(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return check(alloc(type, 0));
}

void free_instance(PyObject* self) noexcept {
    // Read before the memory goes, because `self` cannot be touched after tp_free. The type is
    // released last, as its slot is still needed for the free.
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------

Ref py_u64(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref py_float(double v) { return check(PyFloat_FromDouble(v)); }
Ref py_bool(bool v) { return check(PyBool_FromLong(v)); }
// Expects valid UTF-8 and throws ErrorAlreadySet otherwise; text that may hold undecodable bytes
// goes through fs_text.
Ref py_str(const std::string& s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

namespace {

// A capsule carries a single pointer, so the buffer's owner and the function that frees it travel
// together in this heap object.
struct Owner {
    void* owner;
    void (*free_owner)(void*);
};

void capsule_free(PyObject* capsule) {
    // The name must equal the one given to PyCapsule_New, or the lookup fails and nothing is
    // freed.
    auto* o = static_cast<Owner*>(PyCapsule_GetPointer(capsule, "tarnel.buffer"));
    if (!o) {
        PyErr_Clear();
        return;
    }
    o->free_owner(o->owner);
    delete o;
}

}  // namespace

// Takes over `owner` on every path: it is freed before a throw, freed at once for an empty shape,
// or freed by the capsule when the array dies. Callers must not free it after a failure.
Ref adopt_buffer(void* data, int typenum, int ndim, const npy_intp* shape, void* owner, void (*free_owner)(void*)) {
    npy_intp count = 1;
    // Shape {3, 4} gives 12 and {0, 128} gives 0. With no dimensions the count stays 1, so a
    // scalar buffer is adopted.
    for (int i = 0; i < ndim; ++i) count *= shape[i];
    if (count == 0) {
        // Nothing to adopt; NumPy allocates its own (empty) data.
        free_owner(owner);
        return check(PyArray_SimpleNew(ndim, const_cast<npy_intp*>(shape), typenum));
    }
    // The nothrow form gives the chance to free the owner before reporting the lack of memory.
    auto* holder = new (std::nothrow) Owner{owner, free_owner};
    if (!holder) {
        free_owner(owner);
        throw std::bad_alloc();
    }
    PyObject* capsule = PyCapsule_New(holder, "tarnel.buffer", capsule_free);
    if (!capsule) {
        free_owner(owner);
        delete holder;
        throw ErrorAlreadySet{};
    }
    // An array made over given memory does not free it, so the capsule has to become its base
    // object.
    PyObject* arr = PyArray_New(&PyArray_Type, ndim, const_cast<npy_intp*>(shape), typenum, nullptr, data, 0,
                                NPY_ARRAY_CARRAY, nullptr);
    if (!arr) {
        // From here on the capsule owns both the holder and the buffer, so dropping it frees them
        // through capsule_free.
        Py_DECREF(capsule);
        throw ErrorAlreadySet{};
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {  // steals capsule
        // The capsule's reference is consumed even when the call fails, so only the array is
        // released here.
        Py_DECREF(arr);
        throw ErrorAlreadySet{};
    }
    return Ref::steal(arr);
}

}  // namespace tarnel::py
