#include "base/parallel.hpp"
#include "base/limits.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarnel::fork_generation;
using tarnel::parallel_for;
using tarnel::pool_threads;
using tarnel::set_pool_threads;

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Generous bound used only to turn a hang into a failure; nothing is expected
// to come close to it.
constexpr auto kHangGuard = std::chrono::seconds(60);

// Counts how often each index of [0, n) was visited.
struct Coverage {
    explicit Coverage(std::size_t n) : hits(n) {}
    void add(std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); }
    // Index of the first cell not visited exactly once, or size() if none.
    std::size_t first_bad() const {
        for (std::size_t i = 0; i < hits.size(); ++i)
            if (hits[i].load() != 1) return i;
        return hits.size();
    }
    std::size_t size() const { return hits.size(); }
    std::vector<std::atomic<int>> hits;
};

// Thrown by test bodies; a type the pool knows nothing about.
struct Boom {
    std::size_t index;
};

// Number of live pool workers in this process (they name themselves).
std::size_t worker_threads() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "tarnel-worker") ++n;
        }
        closedir(d);
    }
    return n;
}

// Runs a loop whose first chunk blocks until some other thread has run part of
// the same loop. Returns whether that happened (and the caller took part).
bool loop_is_shared() {
    std::mutex mu;
    std::condition_variable cv;
    bool other_ran = false, caller_ran = false, timed_out = false;
    const auto caller = std::this_thread::get_id();
    parallel_for(0, 1000, 1, [&](std::size_t lo, std::size_t) {
        std::unique_lock lk(mu);
        if (std::this_thread::get_id() != caller) {
            other_ran = true;
            cv.notify_all();
        } else {
            caller_ran = true;
            if (lo == 0) timed_out = !cv.wait_for(lk, kHangGuard, [&] { return other_ran; });
        }
    });
    return caller_ran && other_ran && !timed_out;
}

// ---------------------------------------------------------------------------
// Coverage: every index exactly once, in chunks no smaller than the grain.

struct RangeCase {
    std::size_t begin, end, grain, threads;
};

std::string range_case_name(const testing::TestParamInfo<RangeCase>& info) {
    return "case" + std::to_string(info.index) + "_t" + std::to_string(info.param.threads);
}

class ParallelForRange : public testing::TestWithParam<RangeCase> {};

TEST_P(ParallelForRange, VisitsEveryIndexOnceInChunksOfAtLeastGrain) {
    const RangeCase c = GetParam();
    set_pool_threads(c.threads);
    ASSERT_EQ(pool_threads(), c.threads);
    const std::size_t n = c.end > c.begin ? c.end - c.begin : 0;
    const std::size_t grain = c.grain == 0 ? 1 : c.grain;
    const bool inline_expected = n > 0 && (n / 2 < grain || c.threads == 1);
    const auto caller = std::this_thread::get_id();

    for (int rep = 0; rep < 3; ++rep) {
        Coverage cov(n);
        std::mutex mu;
        std::vector<std::pair<std::size_t, std::size_t>> calls;
        bool off_caller = false;
        parallel_for(c.begin, c.end, c.grain, [&](std::size_t lo, std::size_t hi) {
            {
                std::lock_guard lk(mu);
                calls.emplace_back(lo, hi);
                off_caller |= std::this_thread::get_id() != caller;
            }
            if (lo < c.begin || hi > c.end || lo >= hi) return;  // reported below
            for (std::size_t i = lo; i < hi; ++i) cov.add(i - c.begin);
        });

        for (auto [lo, hi] : calls) {
            ASSERT_TRUE(c.begin <= lo && lo < hi && hi <= c.end) << "[" << lo << ", " << hi << ")";
            EXPECT_GE(hi - lo, std::min(grain, n)) << "[" << lo << ", " << hi << ")";
        }
        ASSERT_EQ(cov.first_bad(), n) << "index " << c.begin + cov.first_bad();
        if (n == 0) {
            EXPECT_TRUE(calls.empty());
        }
        if (inline_expected) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], std::make_pair(c.begin, c.end));
            EXPECT_FALSE(off_caller);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParallelForRange,
    testing::Values(
        // empty and reversed ranges
        RangeCase{0, 0, 1, 4}, RangeCase{7, 7, 3, 4}, RangeCase{10, 3, 1, 4},
        // too small to split: runs inline on the caller
        RangeCase{0, 1, 1, 4}, RangeCase{5, 6, 0, 4}, RangeCase{0, 9, 5, 4},
        RangeCase{0, 1000, 1000, 8}, RangeCase{kMax - 1000, kMax, kMax / 2 + 1, 4},
        // smallest splittable ranges
        RangeCase{0, 10, 5, 4}, RangeCase{3, 5, 1, 2}, RangeCase{0, 3, 0, 8},
        // larger ranges, offsets, odd grains, pool sizes
        RangeCase{0, 100000, 1, 1}, RangeCase{0, 100000, 1, 2}, RangeCase{0, 100000, 1, 4},
        RangeCase{0, 100000, 1, 8}, RangeCase{3, 100003, 7, 3}, RangeCase{1000, 1937, 64, 4},
        RangeCase{0, 1000, 0, 4}, RangeCase{0, 5000, 3, 8}, RangeCase{0, 999, 333, 8},
        RangeCase{kMax - 50000, kMax, 1, 4}),
    range_case_name);

// ---------------------------------------------------------------------------
// Pool size and who runs the work.

TEST(PoolSize, SetPoolThreadsControlsWorkerCount) {
    // Larger, smaller, then larger again: a pool of n has n - 1 workers,
    // replaced pools must lose theirs, and running loops must not add any.
    for (std::size_t n : {4, 2, 1, 6, 3}) {
        set_pool_threads(n);
        EXPECT_EQ(pool_threads(), n);
        for (int rep = 0; rep < 20; ++rep)
            parallel_for(0, 10000, 1, [](std::size_t, std::size_t) {});
        // A joined thread can linger in /proc for a moment after join returns.
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (worker_threads() != n - 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(worker_threads(), n - 1) << "pool of " << n;
    }
}

TEST(PoolSize, OneThreadRunsEverythingInlineOnTheCaller) {
    set_pool_threads(1);
    const auto caller = std::this_thread::get_id();
    int calls = 0;
    bool elsewhere = false;
    parallel_for(0, 100000, 1, [&](std::size_t lo, std::size_t hi) {
        ++calls;  // not synchronised on purpose: everything must run right here
        elsewhere |= std::this_thread::get_id() != caller || lo != 0 || hi != 100000;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(elsewhere);
}

TEST(PoolSize, CallerAndWorkersShareALoop) {
    for (std::size_t n : {2, 4}) {
        set_pool_threads(n);
        for (int rep = 0; rep < 5; ++rep) EXPECT_TRUE(loop_is_shared()) << "pool of " << n;
    }
}

struct EnvCase {
    const char* value;  // nullptr: unset
    std::size_t expected;  // 0: hardware default
};

class PoolSizeFromEnvironment : public testing::TestWithParam<EnvCase> {
protected:
    void TearDown() override {
        unsetenv("TARNEL_NUM_THREADS");
        set_pool_threads(0);
    }
};

TEST_P(PoolSizeFromEnvironment, DefaultSizing) {
    const EnvCase c = GetParam();
    if (c.value)
        setenv("TARNEL_NUM_THREADS", c.value, 1);
    else
        unsetenv("TARNEL_NUM_THREADS");
    set_pool_threads(0);
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(pool_threads(), c.expected ? c.expected : hw);
    Coverage cov(5000);
    parallel_for(0, 5000, 3, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) cov.add(i);
    });
    EXPECT_EQ(cov.first_bad(), cov.size());
}

INSTANTIATE_TEST_SUITE_P(Table, PoolSizeFromEnvironment,
                         testing::Values(EnvCase{nullptr, 0}, EnvCase{"3", 3}, EnvCase{"1", 1},
                                         EnvCase{"4", 4}, EnvCase{"0", 0}, EnvCase{"-2", 0},
                                         EnvCase{"", 0}, EnvCase{"4x", 0}, EnvCase{" 4", 0},
                                         EnvCase{"abc", 0}));

// ---------------------------------------------------------------------------
// Nested loops, at every pool size (more threads than cores included).

class NestedLoops : public testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override { set_pool_threads(GetParam()); }
};

TEST_P(NestedLoops, TwoLevelsCoverEveryCell) {
    constexpr std::size_t kOuter = 64, kInner = 200;
    for (std::size_t inner_grain : {1, 7, 100}) {
        Coverage cov(kOuter * kInner);
        parallel_for(0, kOuter, 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                parallel_for(0, kInner, inner_grain, [&](std::size_t jlo, std::size_t jhi) {
                    for (std::size_t j = jlo; j < jhi; ++j) cov.add(i * kInner + j);
                });
        });
        EXPECT_EQ(cov.first_bad(), cov.size()) << "inner grain " << inner_grain;
    }
}

TEST_P(NestedLoops, ThreeLevelsWithUnevenInnerSizes) {
    // Inner sizes vary with the outer index, so threads finish at different
    // times and end up waiting inside nested loops while others still work.
    constexpr std::size_t kN = 24;
    Coverage cov(kN * kN * kN);
    std::atomic<std::size_t> visited{0};
    parallel_for(0, kN, 1, [&](std::size_t alo, std::size_t ahi) {
        for (std::size_t a = alo; a < ahi; ++a)
            parallel_for(0, a + 1, 1, [&](std::size_t blo, std::size_t bhi) {
                for (std::size_t b = blo; b < bhi; ++b)
                    parallel_for(0, kN - b, 2, [&](std::size_t clo, std::size_t chi) {
                        for (std::size_t c = clo; c < chi; ++c) cov.add((a * kN + b) * kN + c);
                        visited.fetch_add(chi - clo);
                    });
            });
    });
    std::size_t expected = 0;
    for (std::size_t a = 0; a < kN; ++a)
        for (std::size_t b = 0; b <= a; ++b) expected += kN - b;
    EXPECT_EQ(visited.load(), expected);
    for (std::size_t a = 0; a < kN; ++a)
        for (std::size_t b = 0; b < kN; ++b)
            for (std::size_t c = 0; c < kN; ++c)
                ASSERT_EQ(cov.hits[(a * kN + b) * kN + c].load(), b <= a && c < kN - b ? 1 : 0)
                    << a << "," << b << "," << c;
}

INSTANTIATE_TEST_SUITE_P(Threads, NestedLoops, testing::Values(1, 2, 4, 8));

// ---------------------------------------------------------------------------
// Exceptions.

class Exceptions : public testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override { set_pool_threads(GetParam()); }

    static void expect_pool_usable() {
        Coverage cov(20000);
        parallel_for(0, 20000, 5, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) cov.add(i);
        });
        EXPECT_EQ(cov.first_bad(), cov.size());
    }
};

TEST_P(Exceptions, ThrowFromOneIndexReachesTheCallerAfterStartedTasksReturn) {
    constexpr std::size_t kN = 4000;
    for (std::size_t bad : {std::size_t{0}, kN / 2 + 1, kN - 1}) {
        std::atomic<int> in_flight{0};
        try {
            parallel_for(0, kN, 1, [&](std::size_t lo, std::size_t hi) {
                in_flight.fetch_add(1);
                for (std::size_t i = lo; i < hi; ++i) {
                    if (i == bad) {
                        in_flight.fetch_sub(1);
                        throw Boom{i};
                    }
                    volatile std::size_t sink = i * i;  // a little work per index
                    (void)sink;
                }
                in_flight.fetch_sub(1);
            });
            ADD_FAILURE() << "no exception for index " << bad;
        } catch (const Boom& b) {
            EXPECT_EQ(b.index, bad);
            EXPECT_EQ(in_flight.load(), 0) << "rethrown while tasks were still running";
        }
        expect_pool_usable();
    }
}

TEST_P(Exceptions, StandardExceptionKeepsTypeAndMessage) {
    EXPECT_THROW(
        {
            try {
                parallel_for(0, 1000, 3, [](std::size_t lo, std::size_t hi) {
                    if (lo <= 500 && 500 < hi) throw std::out_of_range("index 500");
                });
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "index 500");
                throw;
            }
        },
        std::out_of_range);
    expect_pool_usable();
}

TEST_P(Exceptions, EveryTaskThrowingYieldsOneException) {
    for (int rep = 0; rep < 20; ++rep) {
        EXPECT_THROW(parallel_for(0, 10000, 1, [](std::size_t lo, std::size_t) { throw Boom{lo}; }),
                     Boom);
    }
    expect_pool_usable();
}

TEST_P(Exceptions, ThrowInNestedLoopPropagatesOutOfTheOuter) {
    for (int rep = 0; rep < 10; ++rep) {
        try {
            parallel_for(0, 32, 1, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i)
                    parallel_for(0, 64, 1, [&](std::size_t jlo, std::size_t jhi) {
                        for (std::size_t j = jlo; j < jhi; ++j)
                            if (i == 17 && j == 40) throw Boom{i * 64 + j};
                    });
            });
            ADD_FAILURE() << "no exception";
        } catch (const Boom& b) {
            EXPECT_EQ(b.index, 17u * 64 + 40);
        }
    }
    expect_pool_usable();
}

INSTANTIATE_TEST_SUITE_P(Threads, Exceptions, testing::Values(1, 2, 4, 8));

// ---------------------------------------------------------------------------
// While another thread's loop keeps every worker blocked, a loop started here
// can only be run by its caller. That makes two things observable: the caller
// waits for its own loop only, and after a failure the work it queued for
// others is dropped rather than run.

class PoolBusyElsewhere : public testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        set_pool_threads(GetParam());
        blocker_ = std::thread([this] {
            parallel_for(0, 1000, 1, [this](std::size_t, std::size_t) {
                std::unique_lock lk(mu_);
                inside_.insert(std::this_thread::get_id());
                cv_.notify_all();
                cv_.wait_for(lk, kHangGuard, [this] { return released_; });
            });
        });
        std::unique_lock lk(mu_);
        ASSERT_TRUE(cv_.wait_for(lk, kHangGuard, [this] { return inside_.size() == GetParam(); }))
            << "the pool's threads never all joined the blocking loop";
    }

    void TearDown() override {
        {
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
        blocker_.join();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::thread::id> inside_;
    bool released_ = false;
    std::thread blocker_;
};

TEST_P(PoolBusyElsewhere, CallerRunsItsWholeLoopAlone) {
    const auto caller = std::this_thread::get_id();
    Coverage cov(50000);
    std::atomic<bool> elsewhere{false};
    parallel_for(0, 50000, 1, [&](std::size_t lo, std::size_t hi) {
        if (std::this_thread::get_id() != caller) elsewhere = true;
        for (std::size_t i = lo; i < hi; ++i) cov.add(i);
    });
    EXPECT_EQ(cov.first_bad(), cov.size());
    EXPECT_FALSE(elsewhere.load());
}

TEST_P(PoolBusyElsewhere, FailureDropsQueuedWork) {
    // Index 0 is in the caller's first chunk, so it fails before anything else
    // has run; every other subrange is still queued at that point.
    std::atomic<std::size_t> ran{0};
    EXPECT_THROW(parallel_for(0, 50000, 1,
                              [&](std::size_t lo, std::size_t hi) {
                                  if (lo == 0) throw Boom{0};
                                  ran.fetch_add(hi - lo);
                              }),
                 Boom);
    EXPECT_EQ(ran.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, PoolBusyElsewhere, testing::Values(2, 4));

// ---------------------------------------------------------------------------
// Several outside threads starting loops at once.

struct ConcurrentCase {
    std::size_t pool, callers, loops;
};

class ConcurrentCallers : public testing::TestWithParam<ConcurrentCase> {};

TEST_P(ConcurrentCallers, EachGetsItsOwnLoopAndItsOwnException) {
    const ConcurrentCase c = GetParam();
    set_pool_threads(c.pool);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < c.callers; ++t) {
        callers.emplace_back([&, t] {
            for (std::size_t l = 0; l < c.loops; ++l) {
                const std::size_t n = 1 + (t * 131 + l * 977) % 20000;
                const std::size_t grain = 1 + l % 7;
                Coverage cov(n);
                auto visit = [&](std::size_t lo, std::size_t hi) {
                    for (std::size_t i = lo; i < hi; ++i) cov.add(i);
                };
                if (l % 10 == 9) {
                    // This caller's failure must reach this caller only.
                    const std::size_t bad = (t * 7 + l) % n;
                    try {
                        parallel_for(0, n, grain, [&](std::size_t lo, std::size_t hi) {
                            if (lo <= bad && bad < hi) throw Boom{t * 1000 + l};
                        });
                        failures.fetch_add(1);
                    } catch (const Boom& b) {
                        if (b.index != t * 1000 + l) failures.fetch_add(1);
                    }
                    continue;
                }
                if (l % 2 == 0) {
                    parallel_for(0, n, grain, visit);
                } else {
                    const std::size_t rows = 8, cols = (n + rows - 1) / rows;
                    parallel_for(0, rows, 1, [&](std::size_t rlo, std::size_t rhi) {
                        for (std::size_t r = rlo; r < rhi; ++r)
                            parallel_for(r * cols, std::min(n, (r + 1) * cols), grain, visit);
                    });
                }
                if (cov.first_bad() != n) failures.fetch_add(1);
            }
        });
    }
    for (auto& th : callers) th.join();
    EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ConcurrentCallers,
                         testing::Values(ConcurrentCase{2, 8, 50}, ConcurrentCase{4, 8, 50},
                                         ConcurrentCase{8, 8, 50},
                                         // more callers than the pool has spare slots
                                         ConcurrentCase{4, 80, 5}));

// ---------------------------------------------------------------------------
// fork(): the child must build its own pool instead of waiting on workers that
// only exist in the parent.

// Runs in the child: a plain loop, a nested loop and a loop that needs another
// thread, on a pool sized from the environment. Exit code 0 means all passed.
[[noreturn]] void child_main() {
    alarm(20);  // a hang becomes SIGALRM, which the parent reports
    setenv("TARNEL_NUM_THREADS", "3", 1);
    bool ok = true;
    // Loops too small to split run inline and do not build the pool.
    std::size_t small = 0;
    parallel_for(0, 1, 1, [&](std::size_t lo, std::size_t hi) { small += hi - lo; });
    parallel_for(10, 29, 10, [&](std::size_t lo, std::size_t hi) { small += hi - lo; });
    ok &= small == 20 && worker_threads() == 0;
    std::atomic<std::uint64_t> sum{0};
    parallel_for(0, 100000, 1, [&](std::size_t lo, std::size_t hi) {
        std::uint64_t s = 0;
        for (std::size_t i = lo; i < hi; ++i) s += i;
        sum.fetch_add(s);
    });
    ok &= sum.load() == 100000ull * 99999 / 2;
    ok &= pool_threads() == 3;
    ok &= loop_is_shared();
    Coverage cov(32 * 32);
    parallel_for(0, 32, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            parallel_for(0, 32, 1, [&](std::size_t jlo, std::size_t jhi) {
                for (std::size_t j = jlo; j < jhi; ++j) cov.add(i * 32 + j);
            });
    });
    ok &= cov.first_bad() == cov.size();
    _exit(ok ? 0 : 1);
}

void expect_child_succeeds(pid_t pid) {
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit code " + std::to_string(WEXITSTATUS(status)));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(Fork, ChildBuildsAFreshPool) {
    // See ForkWhileOtherThreadsRunLoops: under ASan even an idle worker that
    // is still releasing memory at fork time can leave the child stuck in
    // the sanitizer's allocator. The plain build runs this test.
    if (kAddressSanitizer) GTEST_SKIP() << "ASan's allocator is not fork-safe";
    set_pool_threads(4);
    ASSERT_TRUE(loop_is_shared());
    const pid_t pid = fork();
    if (pid == 0) child_main();
    expect_child_succeeds(pid);
    EXPECT_TRUE(loop_is_shared()) << "parent pool broken by fork";
}

TEST(Fork, ForkWhileOtherThreadsRunLoops) {
    // Unlike glibc malloc, ASan's allocator (as shipped with GCC 12) is not
    // fork-safe: a child forked while another thread allocates can hang in its
    // first malloc, whatever the pool does.
    if (kAddressSanitizer) GTEST_SKIP() << "ASan allocator is not fork-safe";
    // The busy threads keep the pool's locks changing hands, so some children
    // are likely to be forked while one of them is held.
    set_pool_threads(4);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 2; ++t)
        busy.emplace_back([&] {
            while (!stop.load())
                parallel_for(0, 5000, 1, [](std::size_t lo, std::size_t hi) {
                    volatile std::size_t sink = lo + hi;
                    (void)sink;
                });
        });
    for (int k = 0; k < 8; ++k) {
        const pid_t pid = fork();
        if (pid == 0) child_main();
        expect_child_succeeds(pid);
    }
    stop.store(true);
    for (auto& th : busy) th.join();
}

// The generation a child sees is one past its parent's, and the parent's is
// unchanged; a grandchild's one past the child's.
TEST(Fork, ChildIsOneGenerationOn) {
    const std::uint64_t parent = fork_generation();
    const pid_t pid = fork();
    if (pid == 0) {
        bool ok = fork_generation() == parent + 1;
        const pid_t grandchild = fork();
        if (grandchild == 0) _exit(fork_generation() == parent + 2 ? 0 : 1);
        int status = 0;
        ok &= waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        _exit(ok && fork_generation() == parent + 1 ? 0 : 1);
    }
    expect_child_succeeds(pid);
    EXPECT_EQ(fork_generation(), parent);
}

}  // namespace

// TARNEL_NUM_THREADS: a positive integer is used as given up to four threads
// per processor; anything else falls back to the processors, with a reason.
TEST(ThreadSetting, FromTheEnvironment) {
    const struct {
        const char* value;
        std::size_t threads;
        const char* warning;
    } cases[] = {
        {nullptr, 8, ""},
        {"", 8, ""},
        {"3", 3, ""},
        {"32", 32, ""},
        {"33", 32, "TARNEL_NUM_THREADS=33 is far above the 8 logical processors; using 32 threads"},
        {"99999999999999999999", 32,
         "TARNEL_NUM_THREADS=99999999999999999999 is far above the 8 logical processors; using 32 threads"},
        {"0", 8, "TARNEL_NUM_THREADS='0' is not a positive integer; using the 8 logical processors"},
        {"two", 8, "TARNEL_NUM_THREADS='two' is not a positive integer; using the 8 logical processors"},
        {"-4", 8, "TARNEL_NUM_THREADS='-4' is not a positive integer; using the 8 logical processors"},
        {"4 ", 8, "TARNEL_NUM_THREADS='4 ' is not a positive integer; using the 8 logical processors"},
    };
    for (const auto& c : cases) {
        const tarnel::ThreadSetting t = tarnel::threads_from_env(c.value, 8);
        EXPECT_EQ(t.threads, c.threads) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(t.warning, c.warning);
    }
}

// A set cancellation flag stops a loop, and the loops its tasks start, with
// Interrupted; pieces already started finish. Also on a one-thread pool.
TEST(CancelScope, StopsLoopsAndTheirNestedLoops) {
    for (std::size_t threads : {1, 4}) {
        tarnel::set_pool_threads(threads);
        std::atomic<bool> cancel{false};
        std::atomic<std::size_t> ran{0};
        tarnel::CancelScope scope(&cancel);
        EXPECT_THROW(parallel_for(0, 10000, 1,
                                  [&](std::size_t lo, std::size_t hi) {
                                      parallel_for(lo, hi, 1, [&](std::size_t a, std::size_t b) {
                                          ran += b - a;
                                          if (ran > 100) cancel = true;
                                      });
                                  }),
                     tarnel::Interrupted);
        EXPECT_LT(ran.load(), 10000u);
        cancel = false;
        ran = 0;
        parallel_for(0, 1000, 1, [&](std::size_t lo, std::size_t hi) { ran += hi - lo; });
        EXPECT_EQ(ran.load(), 1000u);
    }
    tarnel::set_pool_threads(0);
}

// ---------------------------------------------------------------------------
// Thread limits: a per-thread cap on the threads one outermost loop (with the
// loops its tasks start) runs on at once, without rebuilding the pool.

// Tracks how many bodies run at the same moment.
struct Concurrency {
    std::atomic<std::size_t> now{0}, peak{0};
    void enter() {
        const std::size_t n = now.fetch_add(1) + 1;
        std::size_t p = peak.load();
        while (p < n && !peak.compare_exchange_weak(p, n)) {}
    }
    void leave() { now.fetch_sub(1); }
};

// An outer loop whose bodies each run an inner loop of short sleeps; returns
// the most bodies seen running at once, and checks every cell ran once.
std::size_t nested_sleepy_loops() {
    constexpr std::size_t kOuter = 16, kInner = 8;
    Coverage cov(kOuter * kInner);
    Concurrency c;
    parallel_for(0, kOuter, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            parallel_for(0, kInner, 1, [&](std::size_t jlo, std::size_t jhi) {
                c.enter();
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                for (std::size_t j = jlo; j < jhi; ++j) cov.add(i * kInner + j);
                c.leave();
            });
    });
    EXPECT_EQ(cov.first_bad(), cov.size());
    return c.peak.load();
}

TEST(ThreadLimit, CapsEveryLoopOfACallAndReportsWhatItUsed) {
    set_pool_threads(6);
    for (std::size_t cap : {1, 2, 3}) {
        const std::size_t before = tarnel::set_thread_limit(cap);
        EXPECT_EQ(before, 0u);
        EXPECT_EQ(tarnel::loop_threads(), cap);
        tarnel::reset_threads_used();
        const std::size_t peak = nested_sleepy_loops();
        EXPECT_LE(peak, cap);
        EXPECT_GE(tarnel::threads_used(), peak);
        EXPECT_LE(tarnel::threads_used(), cap);
        EXPECT_EQ(tarnel::set_thread_limit(0), cap);
    }
    // Without a cap the same work spreads over the pool, and a cap above the
    // pool's size is no cap.
    for (std::size_t cap : {0, 64}) {
        tarnel::set_thread_limit(cap);
        tarnel::reset_threads_used();
        const std::size_t peak = nested_sleepy_loops();
        EXPECT_GT(peak, 1u);
        EXPECT_GE(tarnel::threads_used(), peak);
        EXPECT_LE(tarnel::threads_used(), 6u);
        EXPECT_EQ(tarnel::loop_threads(), 6u);
    }
    tarnel::set_thread_limit(0);
    set_pool_threads(0);
}

// With a cap of one the caller runs everything itself.
TEST(ThreadLimit, OneThreadRunsOnTheCaller) {
    set_pool_threads(4);
    tarnel::set_thread_limit(1);
    const auto me = std::this_thread::get_id();
    std::atomic<std::size_t> elsewhere{0};
    parallel_for(0, 1000, 1, [&](std::size_t lo, std::size_t hi) {
        parallel_for(lo, hi, 1, [&](std::size_t, std::size_t) {
            if (std::this_thread::get_id() != me) elsewhere.fetch_add(1);
        });
    });
    EXPECT_EQ(elsewhere.load(), 0u);
    tarnel::set_thread_limit(0);
    set_pool_threads(0);
}

// The cap belongs to the thread that set it: a capped caller and an uncapped
// one share the pool, each getting what it asked for.
TEST(ThreadLimit, IsPerCallingThread) {
    set_pool_threads(4);
    std::size_t capped_peak = 0, capped_used = 0;
    std::thread capped([&] {
        tarnel::set_thread_limit(1);
        for (int r = 0; r < 5; ++r) capped_peak = std::max(capped_peak, nested_sleepy_loops());
        capped_used = tarnel::threads_used();
    });
    tarnel::reset_threads_used();
    std::size_t free_peak = 0;
    for (int r = 0; r < 5; ++r) free_peak = std::max(free_peak, nested_sleepy_loops());
    capped.join();
    EXPECT_EQ(capped_peak, 1u);
    EXPECT_EQ(capped_used, 1u);
    EXPECT_GT(free_peak, 1u);
    EXPECT_EQ(tarnel::thread_limit(), 0u);
    set_pool_threads(0);
}
