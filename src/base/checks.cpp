/*
 * Scans floats for NaN and infinity by bit pattern and computes sizes with overflow-checked
 * arithmetic. The scan only reports an index; the other checks raise through TARNEL_ASSERT.
 */
#include "base/checks.hpp"

namespace tarnel {

void fail_assert(const std::string& message) { throw AssertionFailure(message); }

std::size_t find_non_finite(const float* v, std::size_t n) noexcept {
    // Scan in blocks with a branch-free OR so the common all-finite case
    // vectorises; only a block that fails is searched element by element.
    constexpr std::size_t B = 64;
    std::size_t i = 0;
    for (; i + B <= n; i += B) {
        std::uint32_t bad = 0;
        for (std::size_t j = 0; j < B; ++j) {
            std::uint32_t u;
            std::memcpy(&u, v + i + j, sizeof u);
            bad |= static_cast<std::uint32_t>((u & 0x7FFFFFFFu) >= 0x7F800000u);
        }
        if (bad) break;
    }
    // Covers two cases. After a break, i is still the start of the failing block, so the hit lies
    // within the next 64 elements; otherwise fewer than 64 elements are left over. With n = 130
    // and two finite blocks, the loop starts at 128.
    for (; i < n; ++i)
        if (!is_finite_bits(v[i])) return i;
    return n;
}

void assert_all_finite(const float* v, std::size_t n) {
    TARNEL_ASSERT(all_finite(v, n), NON_FINITE_ASSERT);
}

GrowLen grow_len(std::uint64_t n, std::uint64_t m, std::uint64_t elems_per_vec) {
    std::uint64_t total = 0;
    TARNEL_ASSERT(!add_overflows(n, m, &total), "tarnel: n_vectors overflows usize");
    // The cap applies to the sum, so an add of zero vectors to a full index still passes.
    TARNEL_ASSERT(total <= MAX_VECTORS,
                  cat("tarnel: index would exceed MAX_VECTORS (", MAX_VECTORS, "); had ", n, ", adding ", m));
    std::uint64_t elems = 0;
    TARNEL_ASSERT(!mul_overflows(total, elems_per_vec, &elems),
                  "tarnel: index buffer length (n_vectors * elems_per_vec) overflows usize");
    return {total, elems};
}

std::uint64_t result_len(std::uint64_t nq, std::uint64_t k) {
    std::uint64_t len = 0;
    TARNEL_ASSERT(!mul_overflows(nq, k, &len), "search result buffer length (nq * k) overflows usize");
    return len;
}

}  // namespace tarnel
