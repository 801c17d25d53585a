// Checked arithmetic and the input checks the core repeats as assertions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/limits.hpp"

namespace tarnel {

// ---------------------------------------------------------------------------
// Checked arithmetic.

inline bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
    return __builtin_mul_overflow(a, b, out);
}
inline bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
    return __builtin_add_overflow(a, b, out);
}

// ---------------------------------------------------------------------------
// Shared input checks.

// Bit test for NaN and infinities: the pattern with the sign cleared is at
// least that of +inf. -0.0, subnormals and FLT_MAX pass.
inline bool is_finite_bits(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return (u & 0x7FFFFFFFu) < 0x7F800000u;
}

// Index of the first non-finite element, or n when all are finite.
std::size_t find_non_finite(const float* v, std::size_t n) noexcept;

inline bool all_finite(const float* v, std::size_t n) noexcept { return find_non_finite(v, n) == n; }

inline constexpr const char* NON_FINITE_ASSERT =
    "tarnel: input contains non-finite (NaN or \xC2\xB1Inf) values; embeddings must be finite";

void assert_all_finite(const float* v, std::size_t n);

struct GrowLen {
    std::uint64_t n_vectors;  // n + m
    std::uint64_t elems;      // (n + m) * e
};

// Growth check every core `add` runs before touching its storage.
GrowLen grow_len(std::uint64_t n, std::uint64_t m, std::uint64_t elems_per_vec);

// nq * k, the element count of a ranked result buffer.
std::uint64_t result_len(std::uint64_t nq, std::uint64_t k);

}  // namespace tarnel
