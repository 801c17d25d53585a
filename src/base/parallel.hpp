// Process-wide work-stealing pool for data-parallel loops over index ranges.
//
// The pool is created on first use and sized to the logical processors, or to
// TARNEL_NUM_THREADS (a positive integer) when that is set. The thread that
// calls parallel_for always takes part in the loop, so a pool of size N runs
// N - 1 worker threads. Loops may nest: a task that calls parallel_for helps
// run pending work while it waits, so nesting never deadlocks. The first
// exception thrown by any task stops the loop's remaining tasks and is
// rethrown in the caller once every started task has returned. Any number of
// threads may start loops at the same time. After fork() the child drops the
// parent's pool and builds a fresh one on its next loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace tarnel {

// Type-erased, non-owning reference to a callable `void(size_t lo, size_t hi)`.
class RangeFn {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cv_t<F>, RangeFn>)
    RangeFn(F& f) noexcept  // NOLINT: implicit on purpose
        : obj_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, std::size_t lo, std::size_t hi) { (*static_cast<F*>(o))(lo, hi); }) {}

    void operator()(std::size_t lo, std::size_t hi) const { call_(obj_, lo, hi); }

private:
    void* obj_;
    void (*call_)(void*, std::size_t, std::size_t);
};

// Runs body(lo, hi) over disjoint subranges that together cover [begin, end).
// Ranges are split adaptively (halving on demand while other threads are idle)
// but never below `grain` items (grain 0 is treated as 1). Returns when every
// subrange is done; rethrows the first exception a task threw.
void parallel_for_range(std::size_t begin, std::size_t end, std::size_t grain, RangeFn body);

template <class F>
void parallel_for(std::size_t begin, std::size_t end, std::size_t grain, F&& body) {
    auto& ref = body;
    parallel_for_range(begin, end, grain, RangeFn(ref));
}

// The pool size TARNEL_NUM_THREADS (`value`, null when unset) asks for on a
// machine with `cpus` logical processors, and why the value was not taken as
// given when it was not: anything but a positive integer gives `cpus`, more
// than four threads per processor is capped there.
struct ThreadSetting {
    std::size_t threads;
    std::string warning;  // empty when the value was used as given
};
ThreadSetting threads_from_env(const char* value, std::size_t cpus);
// The logical processors the pool sizes itself to by default.
std::size_t logical_processors();

// Cooperative cancellation. While a CancelScope lives on a thread, every
// parallel_for that thread starts, and every loop the tasks of those loops
// start on any thread, checks `flag` before each piece of work; once it is
// set the loop stops and parallel_for throws Interrupted (base/limits.hpp)
// after its started pieces have returned. Work already done stays done: a
// caller that must not keep partial results undoes them (RowStore::append
// does).
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool>* flag) noexcept;
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const std::atomic<bool>* saved_;
};

// Number of threads a loop can use (workers plus the calling thread); creates
// the pool if it does not exist yet.
std::size_t pool_threads();

// Per-thread cap on the threads the loops a thread starts may use, the
// calling thread included (0 = no cap beyond the pool's size). The cap holds
// for every loop those loops start in turn, on whichever thread: at most
// `cap` threads run the work of one outermost loop at any moment. The pool is
// not rebuilt; other threads' loops keep the whole pool. Returns the cap it
// replaces.
std::size_t set_thread_limit(std::size_t cap) noexcept;
std::size_t thread_limit() noexcept;

// Threads a loop started here can use: the pool's size within the cap of the
// current thread (or, inside a loop's task, of the loop's outermost caller).
std::size_t loop_threads();

// The most threads that ran the work of one outermost loop at the same time,
// over the loops the current thread started since reset_threads_used() (1 for
// a loop too small to split). note_threads_used folds in a count measured on
// another thread that did work on this thread's behalf.
void reset_threads_used() noexcept;
std::size_t threads_used() noexcept;
void note_threads_used(std::size_t n) noexcept;

// Replaces the process-wide pool by one of `n` threads (0 = default sizing).
// Meant for tests and benchmarks; must not be called while loops are running.
void set_pool_threads(std::size_t n);

// The number of forks between the first call in this process's ancestry and
// now: bumped in the child of every fork(). State stamped with an earlier
// value was taken by threads the child does not have. One counter for the
// process, whichever module asks (the core library is shared).
std::uint64_t fork_generation() noexcept;

// While one lives, no fork() can happen (a fork from another thread waits
// for it): what a change makes visible under it, a forked child sees whole
// or not at all. For short pointer swaps only, never around work that may
// wait on other threads.
class ForkHold {
public:
    ForkHold();
    ~ForkHold();
    ForkHold(const ForkHold&) = delete;
    ForkHold& operator=(const ForkHold&) = delete;
};

}  // namespace tarnel
