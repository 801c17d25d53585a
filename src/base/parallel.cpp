// Work-stealing pool behind parallel_for.
//
// Every thread taking part in loops owns a slot: a mutex-guarded deque of
// pending tasks plus what it needs to sleep. Pool workers own the first slots
// for their whole life; a thread from outside the pool borrows one of the
// spare slots for the duration of its outermost loop, so concurrent callers
// never share a deque.
//
// A task is a subrange of one loop. The thread running it works through the
// range front to back in chunks that halve as the range shrinks, and before
// each chunk it may split off the upper half of what is left onto its own
// deque:
//   - unconditionally while the task still has split budget, so a fresh loop
//     is cut into about 2 * threads pieces that idle threads can take at once;
//   - afterwards only on demand: some thread is starving and the half offered
//     last time has already been taken.
// Since chunks shrink, a long task keeps coming back to that check, and work
// is rebalanced towards the end of an uneven loop. The owner pops its deque
// at the back (newest, smallest, cache-warm); thieves take the front (oldest,
// largest).
//
// A thread limit (set_thread_limit) makes every outermost loop a group: the
// loop and all loops its tasks start share one count of the threads working
// for them, and a thread joins the group (takes one of its tasks) only while
// the count is below the cap. A thread already working for the group is in
// it, so the thread waiting for a loop can always run that loop's tasks
// itself; the cap never stalls a loop. Threads that find only tasks of full
// groups sleep, and a thread leaving a group wakes one.
//
// A thread waiting for its loop keeps running tasks -- its own first, then
// stolen ones, from any loop -- and sleeps only when there is nothing to run
// anywhere. That is what makes nested loops safe: a blocked wait never holds
// a thread that the remaining work needs.
#include "base/parallel.hpp"

#include "base/limits.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnel {
namespace {

// Bounds what TARNEL_NUM_THREADS or set_pool_threads can ask for.
constexpr std::size_t kMaxThreads = 1024;
// TARNEL_NUM_THREADS above this many threads per logical processor only adds
// switching; it is capped there.
constexpr std::size_t kThreadsPerCpuCap = 4;
// Outside threads that can run loops at the same time; any further ones run
// their loops serially (correct, just not parallel).
constexpr std::size_t kSpareSlots = 64;
// Empty scans a thread makes (yielding in between) before it goes to sleep.
constexpr int kSpins = 16;

struct Slot;

// RangeFn is only ever passed around by const reference here: its converting
// constructor would take a non-const RangeFn lvalue as a callable and wrap a
// reference to that very object instead of copying it.
// The cancellation flag of the loops the current thread starts (CancelScope),
// and, while a task runs, that of the task's loop.
thread_local const std::atomic<bool>* t_cancel = nullptr;

[[noreturn]] void throw_cancelled() { throw Interrupted("interrupted"); }

// The threads working for one outermost loop and the loops it starts.
struct Group {
    explicit Group(std::size_t c) : cap(c) {}
    const std::size_t cap;
    std::atomic<std::size_t> active{1};  // the outermost caller counts from the start
    std::atomic<std::size_t> peak{1};

    bool has_room() const { return active.load() < cap; }
    bool try_enter() {
        std::size_t a = active.load();
        while (a < cap) {
            if (active.compare_exchange_weak(a, a + 1)) {
                std::size_t p = peak.load(std::memory_order_relaxed);
                while (p < a + 1 && !peak.compare_exchange_weak(p, a + 1, std::memory_order_relaxed)) {}
                return true;
            }
        }
        return false;
    }
};

thread_local std::size_t t_cap = 0;      // set_thread_limit of this thread
thread_local std::size_t t_used = 0;     // threads_used of this thread
thread_local Group* t_group = nullptr;   // the group this thread is working for

struct Loop {
    Loop(const RangeFn& b, std::size_t g, Slot* o)
        : body(b), grain(g), owner(o), cancel(t_cancel), group(t_group) {}
    const RangeFn& body;  // lives in parallel_for_range, which outlives the loop
    std::size_t grain;
    Slot* owner;                            // slot of the thread waiting for this loop
    std::atomic<std::size_t> pending{1};    // tasks created and not yet finished
    std::atomic<bool> failed{false};
    std::exception_ptr error;               // written once, by whoever set `failed`
    const std::atomic<bool>* cancel;        // checked before every piece of work
    Group* group;                           // the outermost loop's thread count
};

struct Task {
    Loop* loop;
    std::size_t lo, hi;
    int budget;  // unconditional splits left
};

struct alignas(64) Slot {
    std::mutex mu;
    std::deque<Task> tasks;
    std::atomic<std::size_t> size{0};  // tasks.size(), so scans need not lock; see sleep()
    // Guarded by Pool::sleep_mu_.
    std::condition_variable cv;
    bool asleep = false;  // listed in Pool::sleepers_
    bool woken = false;
    std::atomic<bool> borrowed{false};  // spare slots only
};

class Pool;
thread_local Pool* t_pool = nullptr;  // pool the current thread is serving, if any
thread_local Slot* t_slot = nullptr;

class Pool {
public:
    explicit Pool(std::size_t threads)
        : nworkers_(threads - 1),
          nslots_(nworkers_ + kSpareSlots),
          slots_(new Slot[nslots_]),
          used_(nworkers_) {
        while ((std::size_t{1} << (budget_ - 1)) < threads) ++budget_;
        sleepers_.reserve(nslots_);  // so going to sleep never allocates
        workers_.reserve(nworkers_);
        try {
            for (std::size_t i = 0; i < nworkers_; ++i)
                workers_.emplace_back([this, i] {
#ifdef __linux__
                    pthread_setname_np(pthread_self(), "tarnel-worker");  // for top, gdb, tests
#endif
                    worker_main(slots_[i]);
                });
        } catch (const std::system_error&) {
            // Out of threads: run with the workers we got. Their unused slots
            // stay empty.
        }
    }

    ~Pool() {
        {
            std::lock_guard lk(sleep_mu_);
            stop_.store(true, std::memory_order_relaxed);
            for (Slot* s : sleepers_) {
                s->asleep = false;
                s->woken = true;
            }
            sleepers_.clear();
            nsleepers_.store(0, std::memory_order_relaxed);
        }
        for (std::size_t i = 0; i < nslots_; ++i) slots_[i].cv.notify_all();
        for (auto& t : workers_) t.join();
    }

    std::size_t threads() const { return workers_.size() + 1; }

    void run(std::size_t begin, std::size_t end, std::size_t grain, const RangeFn& body) {
        Slot* slot = t_pool == this ? t_slot : nullptr;
        Slot* borrowed = nullptr;
        if (!slot) {
            slot = borrowed = borrow_slot();
            if (!slot) {
                body(begin, end);
                return;
            }
        }
        Pool* saved_pool = std::exchange(t_pool, this);
        Slot* saved_slot = std::exchange(t_slot, slot);

        Loop loop(body, grain, slot);
        run_task(*slot, Task{&loop, begin, end, budget_});
        help_until(*slot, [&] { return loop.pending.load() == 0; });

        t_pool = saved_pool;
        t_slot = saved_slot;
        if (borrowed) borrowed->borrowed.store(false, std::memory_order_release);
        if (loop.error) std::rethrow_exception(loop.error);
    }

private:
    void worker_main(Slot& s) {
        t_pool = this;
        t_slot = &s;
        help_until(s, [this] { return stop_.load(std::memory_order_relaxed); });
    }

    Slot* borrow_slot() {
        for (std::size_t i = nworkers_; i < nslots_; ++i) {
            if (slots_[i].borrowed.exchange(true, std::memory_order_acquire)) continue;
            // Make the slot visible to thieves. A slot given back may still
            // hold tasks of other loops it helped with, so the range only grows.
            std::size_t u = used_.load(std::memory_order_relaxed);
            while (u <= i && !used_.compare_exchange_weak(u, i + 1)) {}
            return &slots_[i];
        }
        return nullptr;
    }

    // Runs tasks until done(); counts as hungry while it finds none and sleeps
    // after a short spin.
    template <class Done>
    void help_until(Slot& s, Done done) {
        bool hungry = false;
        int idle = 0;
        Task t;
        while (!done()) {
            Group* entered = nullptr;
            if (find_work(s, t, entered)) {
                if (hungry) hungry_.fetch_sub(1, std::memory_order_relaxed);
                hungry = false;
                idle = 0;
                run_task(s, t, entered);
            } else {
                if (!hungry) hungry_.fetch_add(1, std::memory_order_relaxed);
                hungry = true;
                if (++idle < kSpins) {
                    std::this_thread::yield();
                } else {
                    sleep(s, done);
                    idle = 0;
                }
            }
        }
        if (hungry) hungry_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Wakers publish work (a task, a finished loop) and then read nsleepers_
    // without the lock; a sleeper bumps nsleepers_ and then takes a last look
    // at that state. All of these are seq_cst, so at least one side sees the
    // other and no wakeup is lost.
    template <class Done>
    void sleep(Slot& s, Done& done) {
        std::unique_lock lk(sleep_mu_);
        s.woken = false;
        s.asleep = true;
        sleepers_.push_back(&s);
        nsleepers_.fetch_add(1);
        if (!done() && !any_work()) s.cv.wait(lk, [&] { return s.woken; });
        if (s.asleep) unlist(s);
    }

    void unlist(Slot& s) {  // sleep_mu_ held
        sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &s));
        nsleepers_.fetch_sub(1);
        s.asleep = false;
    }

    // Wakes `target` if it sleeps, or else any sleeper.
    void wake(Slot* target) {
        if (nsleepers_.load() == 0) return;
        Slot* w = nullptr;
        {
            std::lock_guard lk(sleep_mu_);
            if (target) {
                if (target->asleep) w = target;
            } else if (!sleepers_.empty()) {
                w = sleepers_.back();
            }
            if (w) {
                unlist(*w);
                w->woken = true;
            }
        }
        if (w) w->cv.notify_one();
    }

    // Whether the current thread may run `t`: it works for the task's group
    // already, or the group has room.
    static bool may_run(const Task& t) {
        Group* g = t.loop->group;
        return g == nullptr || g == t_group || g->has_room();
    }

    // Any task the current thread may run (sleep_mu_ held; takes slot locks
    // only for slots that hold tasks).
    bool any_work() {
        const std::size_t n = used_.load();
        for (std::size_t i = 0; i < n; ++i) {
            if (slots_[i].size.load() == 0) continue;
            std::lock_guard lk(slots_[i].mu);
            for (const Task& t : slots_[i].tasks)
                if (may_run(t)) return true;
        }
        return false;
    }

    // Takes a task of `v` the current thread may run, newest first from its
    // own slot and oldest first from others; `entered` is the group it had to
    // join for it (to be left after the task), if any. v.mu held.
    static bool take(Slot& v, bool own, Task& out, Group*& entered) {
        const std::size_t n = v.tasks.size();
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t i = own ? n - 1 - j : j;
            Group* g = v.tasks[i].loop->group;
            if (g != nullptr && g != t_group) {
                if (!g->try_enter()) continue;
                entered = g;
            }
            out = v.tasks[i];
            v.tasks.erase(v.tasks.begin() + static_cast<std::ptrdiff_t>(i));
            v.size.store(v.tasks.size());
            return true;
        }
        return false;
    }

    bool find_work(Slot& s, Task& out, Group*& entered) {
        if (s.size.load(std::memory_order_relaxed) != 0) {
            std::lock_guard lk(s.mu);
            if (take(s, true, out, entered)) return true;
        }
        const std::size_t n = used_.load(std::memory_order_acquire);
        const std::size_t self = static_cast<std::size_t>(&s - slots_.get());
        for (std::size_t k = 1; k < n; ++k) {
            Slot& v = slots_[(self + k) % n];
            if (v.size.load(std::memory_order_relaxed) == 0) continue;
            std::lock_guard lk(v.mu);
            if (take(v, false, out, entered)) return true;
        }
        return false;
    }

    void push(Slot& s, const Task& t) {
        {
            std::lock_guard lk(s.mu);
            s.tasks.push_back(t);
            s.size.store(s.tasks.size());
        }
        wake(nullptr);
    }

    // `entered`: the group the thread joined to run this task, left when the
    // task is done (before the loop can finish and take the group with it).
    void run_task(Slot& s, Task t, Group* entered = nullptr) {
        Loop& loop = *t.loop;
        const std::size_t g = loop.grain;
        std::size_t lo = t.lo, hi = t.hi;
        try {
            while (lo < hi && !loop.failed.load(std::memory_order_relaxed)) {
                while ((hi - lo) / 2 >= g &&
                       (t.budget > 0 || (hungry_.load(std::memory_order_relaxed) > 0 &&
                                         s.size.load(std::memory_order_relaxed) == 0))) {
                    const std::size_t mid = lo + (hi - lo) / 2;
                    if (t.budget > 0) --t.budget;
                    // Count the new task before anyone can run it; this task
                    // still holds its own count, so `pending` cannot reach 0.
                    loop.pending.fetch_add(1, std::memory_order_relaxed);
                    try {
                        push(s, Task{&loop, mid, hi, t.budget});
                    } catch (...) {
                        loop.pending.fetch_sub(1, std::memory_order_relaxed);
                        throw;
                    }
                    hi = mid;
                }
                const std::size_t n = hi - lo;
                const std::size_t step = n / 2 >= g ? n / 2 : n;
                if (loop.cancel && loop.cancel->load(std::memory_order_relaxed)) throw_cancelled();
                // Loops the body starts are cancelled with this one and count
                // against its group.
                const std::atomic<bool>* saved = std::exchange(t_cancel, loop.cancel);
                Group* saved_group = std::exchange(t_group, loop.group);
                try {
                    loop.body(lo, lo + step);
                } catch (...) {
                    t_cancel = saved;
                    t_group = saved_group;
                    throw;
                }
                t_cancel = saved;
                t_group = saved_group;
                lo += step;
            }
        } catch (...) {
            if (!loop.failed.exchange(true, std::memory_order_relaxed))
                loop.error = std::current_exception();
        }
        // The loop may be gone as soon as the count drops, so take the owner
        // first; slots live as long as the pool.
        Slot* owner = loop.owner;
        if (entered) entered->active.fetch_sub(1);
        if (loop.pending.fetch_sub(1) == 1 && owner != &s) wake(owner);
        if (entered) wake(nullptr);  // a thread may be waiting for the room this left
    }

    const std::size_t nworkers_;           // slots [0, nworkers_) belong to workers
    const std::size_t nslots_;
    std::unique_ptr<Slot[]> slots_;
    std::atomic<std::size_t> used_;        // slots [0, used_) may hold tasks
    int budget_ = 1;                       // 1 + ceil(log2(threads))
    std::atomic<int> hungry_{0};           // threads that looked for work and found none
    std::atomic<bool> stop_{false};
    std::mutex sleep_mu_;
    std::vector<Slot*> sleepers_;
    std::atomic<std::size_t> nsleepers_{0};
    std::vector<std::thread> workers_;
};

std::size_t default_threads() {
    return threads_from_env(std::getenv("TARNEL_NUM_THREADS"), logical_processors()).threads;
}

std::mutex g_mu;  // serialises building and replacing the pool, and fork()
std::mutex g_fork_hold;  // held by ForkHold, and across fork()
std::atomic<Pool*> g_pool{nullptr};
std::atomic<std::uint64_t> g_fork_generation{0};

// fork() copies only the calling thread. Holding g_mu across it keeps the
// child from inheriting a half-built pool or a locked g_mu.
void atfork_prepare() {
    g_mu.lock();
    g_fork_hold.lock();
}
void atfork_parent() {
    g_fork_hold.unlock();
    g_mu.unlock();
}
void atfork_child() {
    // The workers do not exist here and the pool's mutexes may be frozen in a
    // locked state, so the old pool can be neither used nor torn down: leak it
    // and let the next loop build a new one.
    g_pool.store(nullptr, std::memory_order_relaxed);
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    g_fork_hold.unlock();
    g_mu.unlock();
}

void register_atfork() {
    static const bool once = (pthread_atfork(atfork_prepare, atfork_parent, atfork_child), true);
    (void)once;
}

// The pool is never destroyed (only replaced by set_pool_threads): at process
// exit, idle workers are left asleep instead of being joined from static
// destructors, which is fragile inside an interpreter that is shutting down.
Pool& pool() {
    if (Pool* p = g_pool.load(std::memory_order_acquire)) return *p;
    register_atfork();
    std::lock_guard lk(g_mu);
    Pool* p = g_pool.load(std::memory_order_relaxed);
    if (!p) {
        p = new Pool(default_threads());
        g_pool.store(p, std::memory_order_release);
    }
    return *p;
}

}  // namespace

// Runs a loop on the calling thread alone.
static void run_serial(std::size_t begin, std::size_t end, std::size_t grain, const RangeFn& body) {
    if (!t_cancel) {
        body(begin, end);
        return;
    }
    // Alone, but cancellable: in pieces, checking in between.
    const std::size_t piece = std::max(grain, (end - begin + 63) / 64);
    for (std::size_t lo = begin; lo < end; lo += piece) {
        if (t_cancel->load(std::memory_order_relaxed)) throw_cancelled();
        body(lo, std::min(end, lo + piece));
    }
}

void parallel_for_range(std::size_t begin, std::size_t end, std::size_t grain, RangeFn body) {
    if (end <= begin) return;
    if (grain == 0) grain = 1;
    if (t_cancel && t_cancel->load(std::memory_order_relaxed)) throw_cancelled();
    const bool outermost = t_group == nullptr;
    // Too small to split: run it here without touching the pool.
    if ((end - begin) / 2 < grain) {
        if (outermost) t_used = std::max<std::size_t>(t_used, 1);
        body(begin, end);
        return;
    }
    Pool& p = pool();
    if (!outermost) {  // a loop inside a loop's task: the outer loop's group (cap >= 2) counts it
        p.run(begin, end, grain, body);
        return;
    }
    const std::size_t cap = t_cap == 0 ? p.threads() : std::min(t_cap, p.threads());
    if (cap == 1) {
        t_used = std::max<std::size_t>(t_used, 1);
        run_serial(begin, end, grain, body);
        return;
    }
    Group group(cap);
    t_group = &group;
    try {
        p.run(begin, end, grain, body);
    } catch (...) {
        t_group = nullptr;
        t_used = std::max(t_used, group.peak.load());
        throw;
    }
    t_group = nullptr;
    t_used = std::max(t_used, group.peak.load());
}

std::size_t set_thread_limit(std::size_t cap) noexcept { return std::exchange(t_cap, cap); }
std::size_t thread_limit() noexcept { return t_cap; }

std::size_t loop_threads() {
    const std::size_t n = pool_threads();
    const std::size_t cap = t_group != nullptr ? t_group->cap : t_cap;
    return cap == 0 ? n : std::min(cap, n);
}

void reset_threads_used() noexcept { t_used = 0; }
std::size_t threads_used() noexcept { return t_used; }
void note_threads_used(std::size_t n) noexcept { t_used = std::max(t_used, n); }

CancelScope::CancelScope(const std::atomic<bool>* flag) noexcept : saved_(std::exchange(t_cancel, flag)) {}
CancelScope::~CancelScope() { t_cancel = saved_; }

std::size_t logical_processors() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
}

ThreadSetting threads_from_env(const char* value, std::size_t cpus) {
    if (value == nullptr || *value == '\0') return {cpus, {}};
    std::size_t v = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9'; ++p) v = std::min(v * 10 + std::size_t(*p - '0'), kMaxThreads + 1);
    if (*p != '\0' || v == 0)
        return {cpus, cat("TARNEL_NUM_THREADS='", value, "' is not a positive integer; using the ", cpus,
                          " logical processors")};
    const std::size_t cap = std::min(kThreadsPerCpuCap * cpus, kMaxThreads);
    if (v > cap)
        return {cap, cat("TARNEL_NUM_THREADS=", value, " is far above the ", cpus, " logical processors; using ", cap,
                         " threads")};
    return {v, {}};
}

std::size_t pool_threads() { return pool().threads(); }

void set_pool_threads(std::size_t n) {
    register_atfork();
    Pool* fresh = new Pool(n == 0 ? default_threads() : std::min(n, kMaxThreads));
    Pool* old;
    {
        std::lock_guard lk(g_mu);
        old = g_pool.exchange(fresh, std::memory_order_acq_rel);
    }
    delete old;
}

ForkHold::ForkHold() {
    register_atfork();
    g_fork_hold.lock();
}

ForkHold::~ForkHold() { g_fork_hold.unlock(); }

std::uint64_t fork_generation() noexcept {
    // Registered on first use: nothing can have been stamped before.
    register_atfork();
    return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace tarnel
