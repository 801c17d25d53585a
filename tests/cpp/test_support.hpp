// Helpers shared by the core tests.
#pragma once

#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/limits.hpp"
#include "base/parallel.hpp"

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

template <class T>
std::vector<T> as_vector(const BigBuffer<T>& b) {
    return {b.begin(), b.end()};
}

// Resizes the worker pool for one scope.
class PoolThreads {
public:
    explicit PoolThreads(std::size_t n) { set_pool_threads(n); }
    ~PoolThreads() { set_pool_threads(0); }
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;
};

}  // namespace tarnel::test_support
