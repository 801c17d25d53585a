// Transaction and Snapshot: access to several native indexes at once, held
// across calls, so that a change made of many calls (every piece of an add,
// on every stage of a tarnel.Index) is all or nothing and a save sees every
// stage at one moment.
//
// A transaction records each index's row count and takes it for the calling
// thread (begin_transaction): other threads are refused everything until it
// ends, the owner may read and add. Ending it is one call with the lock held
// that never checks for signals: commit keeps the rows, rollback truncates
// every index back to its count. A child forked while it is open undoes it in
// settle_after_fork, from the counts kept in each index's AccessState.
#include <string>
#include <vector>

#include "native_types.hpp"

namespace tarnel::py {

namespace {

// One index a transaction or snapshot holds.
struct Held {
    Ref obj;
    AccessState* state;
    const char* name;
    void (*settle)(PyObject*);  // settle_after_fork, right before it is taken
    std::uint64_t (*len)(PyObject*);
    void (*truncate)(PyObject*, std::uint64_t);
    std::uint64_t count = 0;  // its rows when taken
};

template <class Core>
Held held_of(PyObject* obj) {
    return Held{Ref::borrow(obj), &as_index<Core>(obj)->access, IndexTraits<Core>::name,
                [](PyObject* x) { settle_after_fork(as_index<Core>(x)); },
                [](PyObject* x) { return as_index<Core>(x)->core->len(); },
                [](PyObject* x, std::uint64_t n) { as_index<Core>(x)->core->undo_adds_after(n); }};
}

// The native indexes `indexes` (any iterable) holds, each at most once.
std::vector<Held> held_all(const char* func, PyObject* indexes) {
    Ref it = check(PyObject_GetIter(indexes));
    std::vector<Held> all;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        PyObject* obj = item.get();
        if (!visit_any_native(obj, [&]<class Core>(std::type_identity<Core>) { all.push_back(held_of<Core>(obj)); }))
            raise(PyExc_TypeError, cat(func, "() argument 'indexes' must hold ", kAnyNative, ", not ",
                                       type_name_of(obj)));
        for (std::size_t i = 0; i + 1 < all.size(); ++i)
            if (all[i].obj.get() == obj)
                raise(PyExc_ValueError, cat(func, "() argument 'indexes' holds the same ", all[i].name, " twice"));
    }
    if (PyErr_Occurred()) throw ErrorAlreadySet{};
    return all;
}

Ref counts_of(const std::vector<Held>& held) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(held.size())));
    for (std::size_t i = 0; i < held.size(); ++i)
        check_status(PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), py_u64(held[i].count).release()));
    return t;
}

// A new `Object` of `type` with every index of `held` settled and taken by
// take(h), or none: should one be refused, or the allocation fail, drop(h)
// gives back those taken. The lock is held throughout, so nothing changes
// between the first index taken and the refusal of a later one.
template <class Object, class Take, class Drop>
Object* new_holding(PyTypeObject* type, std::vector<Held>& held, Take take, Drop drop) {
    std::size_t taken = 0;
    try {
        for (Held& h : held) {
            h.settle(h.obj.get());
            take(h);
            ++taken;
        }
        return reinterpret_cast<Object*>(new_instance(type).release());
    } catch (...) {
        for (std::size_t i = 0; i < taken; ++i) drop(held[i]);
        throw;
    }
}

// A Python-level assignment a transaction makes when it commits.
struct Assignment {
    Ref obj, name, value, old;  // old: null when the attribute did not exist
};

// ---------------------------------------------------------------------------
// Transaction

enum class Ending { Open, Committed, RolledBack };

struct TransactionObject {
    PyObject_HEAD
    std::vector<Held>* held;
    std::vector<Assignment>* assignments;
    std::uint64_t generation;
    unsigned long owner;
    Ending ending;
};

TransactionObject* as_txn(PyObject* self) { return reinterpret_cast<TransactionObject*>(self); }

// Whether the indexes' access state is still the one this object took: not
// in a child forked since, whose states settle_after_fork undoes and renews.
bool same_process(const TransactionObject* t) { return t->generation == fork_generation(); }

// Truncates every index back to its count and ends the transaction on it. No
// signal checks, no Python code, nothing that throws: it cannot stop half-way.
// An index a call is still changing (only a signal handler or another thread
// dropping the object during its owner's add gets here) is left to that call.
void undo_rows(TransactionObject* t) noexcept {
    if (same_process(t))
        for (Held& h : *t->held) {
            if (!h.state->writer && h.len(h.obj.get()) > h.count) h.truncate(h.obj.get(), h.count);
            end_transaction(*h.state);
        }
    t->ending = Ending::RolledBack;
}

void release_rows(TransactionObject* t) noexcept {
    if (same_process(t))
        for (Held& h : *t->held) end_transaction(*h.state);
    t->ending = Ending::Committed;
}

// Checks that `t` may be ended now, by this thread.
void check_can_end(TransactionObject* t, const char* what) {
    if (t->ending != Ending::Open) raise(PyExc_RuntimeError, cat("cannot ", what, ": the transaction has ended"));
    if (t->owner != current_thread() && same_process(t))
        raise(PyExc_RuntimeError, cat("cannot ", what, ": a transaction ends on the thread that opened it"));
    if (same_process(t))
        for (const Held& h : *t->held)
            if (h.state->writer)
                raise(PyExc_RuntimeError, cat("cannot ", what, ": a call is still changing the ", h.name));
}

void commit(TransactionObject* t) {
    check_can_end(t, "commit");
    std::vector<Assignment>& as = *t->assignments;
    for (std::size_t i = 0; i < as.size(); ++i) {
        if (PyObject_SetAttr(as[i].obj.get(), as[i].name.get(), as[i].value.get()) == 0) continue;
        // Undo the assignments made so far and the rows: the commit fails whole.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        for (std::size_t j = i; j-- > 0;) {
            const int status = as[j].old ? PyObject_SetAttr(as[j].obj.get(), as[j].name.get(), as[j].old.get())
                                         : PyObject_DelAttr(as[j].obj.get(), as[j].name.get());
            if (status < 0) PyErr_Clear();
        }
        PyErr_Restore(type, value, tb);
        undo_rows(t);
        throw ErrorAlreadySet{};
    }
    release_rows(t);
}

void rollback(TransactionObject* t) {
    check_can_end(t, "roll back");
    undo_rows(t);
}

constexpr char kTransactionDoc[] =
    "Transaction(indexes)\n--\n\n"
    "One change over several native indexes (``_tarnel.Rank``, ``RankQuant``,\n"
    "``SignBitmap``, ``Bitmap``, ``tarnel.NormalRankQuant``, ``IdMap``,\n"
    "``Refine``), all or nothing.\n\n"
    "Opening it takes every index at once for the calling thread, or none: while\n"
    "another thread uses one of them, it raises that class's ``RuntimeError`` and\n"
    "changes nothing. Each index's row count is recorded (``counts``). Until the\n"
    "transaction ends, every other thread is refused, and the calling thread may\n"
    "read the indexes and ``add`` to them (also ``reserve``), with the usual\n"
    "checks and Ctrl-C handling; it may not remove rows.\n\n"
    "``commit()`` keeps the rows added; ``rollback()`` truncates every index back\n"
    "to its count. Either is one native call that does not check for signals, so\n"
    "a second Ctrl-C cannot stop it half-way. An open transaction is rolled back\n"
    "when it is deallocated, and as a context manager it commits when the block\n"
    "ends normally and rolls back on an exception. In a child forked while it is\n"
    "open, every index is back at its count.";

PyObject* txn_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("Transaction", args, kw, {"indexes"}, a);
        auto held = std::make_unique<std::vector<Held>>(held_all("Transaction", a[0]));
        auto assignments = std::make_unique<std::vector<Assignment>>();
        TransactionObject* t = new_holding<TransactionObject>(
            type, *held,
            [](Held& h) {
                h.count = h.len(h.obj.get());
                begin_transaction(*h.state, h.count, h.name);
            },
            [](Held& h) { end_transaction(*h.state); });
        t->held = held.release();
        t->assignments = assignments.release();
        t->generation = fork_generation();
        t->owner = current_thread();
        t->ending = Ending::Open;
        return reinterpret_cast<PyObject*>(t);
    });
}

void txn_dealloc(PyObject* self) {
    TransactionObject* t = as_txn(self);
    if (t->held) {
        if (t->ending == Ending::Open) undo_rows(t);
        delete t->held;
        delete t->assignments;
    }
    free_instance(self);
}

constexpr char kCommitDoc[] =
    "commit($self)\n--\n\n"
    "Ends the transaction keeping every row added, and makes the assignments\n"
    "recorded by ``assign``. ``RuntimeError`` when it has ended already, on\n"
    "another thread than the one that opened it, or while a call still changes\n"
    "one of the indexes.";

PyObject* txn_commit(PyObject* self, PyObject*) {
    return guarded([&] {
        commit(as_txn(self));
        Py_RETURN_NONE;
    });
}

constexpr char kRollbackDoc[] =
    "rollback($self)\n--\n\n"
    "Ends the transaction truncating every index back to its count. Refused\n"
    "like ``commit``.";

PyObject* txn_rollback(PyObject* self, PyObject*) {
    return guarded([&] {
        rollback(as_txn(self));
        Py_RETURN_NONE;
    });
}

constexpr char kAssignDoc[] =
    "assign($self, obj, name, value)\n--\n\n"
    "Records ``setattr(obj, name, value)``, made by ``commit`` in the same call\n"
    "that releases the indexes: state kept beside the indexes (a fitted\n"
    "preprocessing) changes with their rows, never apart from them, for another\n"
    "thread or for a forked child. Should the assignment fail, the commit fails\n"
    "whole (rows and earlier assignments undone).";

PyObject* txn_assign(PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[3];
        parse_args("assign", args, kw, {"obj", "name", "value"}, a);
        TransactionObject* t = as_txn(self);
        if (t->ending != Ending::Open) raise(PyExc_RuntimeError, "cannot assign: the transaction has ended");
        if (!PyUnicode_Check(a[1]))
            raise(PyExc_TypeError, cat("argument 'name': expected str, got '", type_name_of(a[1]), "'"));
        Ref old = Ref::steal(PyObject_GetAttr(a[0], a[1]));
        if (!old) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
            PyErr_Clear();
        }
        t->assignments->push_back({Ref::borrow(a[0]), Ref::borrow(a[1]), Ref::borrow(a[2]), std::move(old)});
        Py_RETURN_NONE;
    });
}

PyObject* txn_enter(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

constexpr char kExitDoc[] =
    "__exit__($self, type, value, traceback)\n--\n\n"
    "Commits when the block ended normally, rolls back when it raised; nothing\n"
    "when the transaction has ended already. Never suppresses the exception.";

PyObject* txn_exit(PyObject* self, PyObject* args) {
    return guarded([&] {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &type, &value, &tb)) throw ErrorAlreadySet{};
        TransactionObject* t = as_txn(self);
        if (t->ending == Ending::Open) {
            if (type == Py_None) commit(t);
            else undo_rows(t);  // whatever happened, the rows go: nothing may stop this
        }
        Py_RETURN_FALSE;
    });
}

PyObject* txn_counts(PyObject* self, void*) {
    return guarded([&] { return counts_of(*as_txn(self)->held).release(); });
}

PyObject* txn_state(PyObject* self, void*) {
    return guarded([&] {
        switch (as_txn(self)->ending) {
            case Ending::Open: return py_str("open").release();
            case Ending::Committed: return py_str("committed").release();
            default: return py_str("rolled back").release();
        }
    });
}

PyMethodDef kTxnMethods[] = {
    {"commit", TARNEL_METH(txn_commit), METH_NOARGS, kCommitDoc},
    {"rollback", TARNEL_METH(txn_rollback), METH_NOARGS, kRollbackDoc},
    {"assign", TARNEL_METH(txn_assign), METH_VARARGS | METH_KEYWORDS, kAssignDoc},
    {"__enter__", TARNEL_METH(txn_enter), METH_NOARGS, nullptr},
    {"__exit__", TARNEL_METH(txn_exit), METH_VARARGS, kExitDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kTxnGetSet[] = {
    {"counts", txn_counts, nullptr, "The row count of each index when the transaction opened.", nullptr},
    {"state", txn_state, nullptr, "'open', 'committed' or 'rolled back'.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kTxnSlots[] = {
    {Py_tp_doc, const_cast<char*>(kTransactionDoc)},
    {Py_tp_new, reinterpret_cast<void*>(txn_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(txn_dealloc)},
    {Py_tp_methods, kTxnMethods},
    {Py_tp_getset, kTxnGetSet},
    {0, nullptr},
};

PyType_Spec kTxnSpec = {"tarnel._ext.Transaction", sizeof(TransactionObject), 0, Py_TPFLAGS_DEFAULT, kTxnSlots};

// ---------------------------------------------------------------------------
// Snapshot

struct SnapshotObject {
    PyObject_HEAD
    std::vector<Held>* held;
    std::uint64_t generation;
    bool open;
};

SnapshotObject* as_snapshot(PyObject* self) { return reinterpret_cast<SnapshotObject*>(self); }

void close_snapshot(SnapshotObject* s) noexcept {
    if (s->open && s->generation == fork_generation())
        for (Held& h : *s->held) Access::drop(*h.state, Access::Mode::Shared);
    s->open = false;
}

constexpr char kSnapshotDoc[] =
    "Snapshot(indexes)\n--\n\n"
    "Shared access to several native indexes at once, held until ``close()``\n"
    "(or the end of a ``with`` block, or deallocation): what is read meanwhile,\n"
    "files written included, is every index at one moment. Taking it is all or\n"
    "none: while another thread changes one of the indexes, or has it in an open\n"
    "transaction, it raises that class's ``RuntimeError``. While it is held,\n"
    "reads go on and every change (``add``, a transaction) is refused.\n"
    "``counts`` is the rows each index holds.";

PyObject* snapshot_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("Snapshot", args, kw, {"indexes"}, a);
        auto held = std::make_unique<std::vector<Held>>(held_all("Snapshot", a[0]));
        SnapshotObject* s = new_holding<SnapshotObject>(
            type, *held,
            [](Held& h) {
                // Settled: the owner it records is of this process.
                if (h.state->txn_owner == current_thread())
                    raise(PyExc_RuntimeError, cat(h.name, " is in an open transaction of this thread; a snapshot "
                                                          "holds only committed rows"));
                Access::take(*h.state, Access::Mode::Shared, h.name);
                h.count = h.len(h.obj.get());
            },
            [](Held& h) { Access::drop(*h.state, Access::Mode::Shared); });
        s->held = held.release();
        s->generation = fork_generation();
        s->open = true;
        return reinterpret_cast<PyObject*>(s);
    });
}

void snapshot_dealloc(PyObject* self) {
    SnapshotObject* s = as_snapshot(self);
    if (s->held) {
        close_snapshot(s);
        delete s->held;
    }
    free_instance(self);
}

constexpr char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Releases the indexes (nothing when released already).";

PyObject* snapshot_close(PyObject* self, PyObject*) {
    close_snapshot(as_snapshot(self));
    Py_RETURN_NONE;
}

PyObject* snapshot_exit(PyObject* self, PyObject*) {
    close_snapshot(as_snapshot(self));
    Py_RETURN_FALSE;
}

PyObject* snapshot_counts(PyObject* self, void*) {
    return guarded([&] { return counts_of(*as_snapshot(self)->held).release(); });
}

PyMethodDef kSnapshotMethods[] = {
    {"close", TARNEL_METH(snapshot_close), METH_NOARGS, kCloseDoc},
    {"__enter__", TARNEL_METH(txn_enter), METH_NOARGS, nullptr},
    {"__exit__", TARNEL_METH(snapshot_exit), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSnapshotGetSet[] = {
    {"counts", snapshot_counts, nullptr, "The row count of each index.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSnapshotSlots[] = {
    {Py_tp_doc, const_cast<char*>(kSnapshotDoc)},
    {Py_tp_new, reinterpret_cast<void*>(snapshot_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(snapshot_dealloc)},
    {Py_tp_methods, kSnapshotMethods},
    {Py_tp_getset, kSnapshotGetSet},
    {0, nullptr},
};

PyType_Spec kSnapshotSpec = {"tarnel._ext.Snapshot", sizeof(SnapshotObject), 0, Py_TPFLAGS_DEFAULT, kSnapshotSlots};

}  // namespace

// Runs after capture_native_types.
void add_transaction_types(PyObject* module) {
    add_type(module, kTxnSpec);
    add_type(module, kSnapshotSpec);
}

}  // namespace tarnel::py
