// Helpers shared by the core tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "base/parallel.hpp"
#include "base/buffer.hpp"
#include "base/checks.hpp"
#include "base/scan.hpp"

namespace tarnel::test_support {

// The message of the core assertion `f` raises, or "<no assertion>".
template <class F>
std::string assertion_text(F&& f) {
    try {
        f();
    } catch (const AssertionFailure& e) {
        return e.what();
    }
    return "<no assertion>";
}

// Resizes the worker pool for one scope.
class PoolThreads {
public:
    explicit PoolThreads(std::size_t n) { set_pool_threads(n); }
    ~PoolThreads() { set_pool_threads(0); }
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;
};

// Calls f(tier) for every tier of a kernel family's table that the features
// in use cover (cpu_features(), which TARNEL_DISABLE_CPU_FEATURES narrows),
// with the tier's name in the failure trace.
template <class E, std::size_t N, class F>
void for_each_cpu_tier(const Tier (&table)[N], F&& f) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!has_all(cpu_features(), table[i].mask)) continue;
        SCOPED_TRACE(std::string("tier ") + table[i].name);
        f(static_cast<E>(i));
    }
}

// The names of the tiers for_each_cpu_tier runs, e.g. "scalar avx2".
template <std::size_t N>
std::string cpu_tier_names(const Tier (&table)[N]) {
    std::string out;
    for (const Tier& t : table) {
        if (!has_all(cpu_features(), t.mask)) continue;
        if (!out.empty()) out += ' ';
        out += t.name;
    }
    return out;
}

}  // namespace tarnel::test_support
