// Candidate prefilters of offer_scores (base/topk.hpp), one per tier.
//
// Until the collector is full every candidate goes in. After that a candidate
// can only be admitted if the total-order key of its score plus the
// collector's offset reaches the worst kept one's; TopK::push makes the exact
// decision (ties by key included) for the few that pass. Every tier keeps the
// same entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"
#include "base/topk.hpp"

namespace tarnel {

enum class OfferTier : std::uint8_t { kScalar, kAvx2, kAvx512 };

inline constexpr Tier kOfferTiers[] = {
    {"scalar", 0},
    {"avx2", kAvx2 | kFma},
    {"avx512", kAvx512Core},
};

void offer_scores_scalar(TopK& top, const float* s, std::size_t n, std::uint64_t base);
void offer_scores_avx2(TopK& top, const float* s, std::size_t n, std::uint64_t base);
void offer_scores_avx512(TopK& top, const float* s, std::size_t n, std::uint64_t base);

// Pushes s[j] from j = 0 on while the collector has room; returns the first
// j not pushed.
inline std::size_t fill_until_full(TopK& top, const float* s, std::size_t n, std::uint64_t base) {
    std::size_t j = 0;
    for (; j < n && !top.full(); ++j) top.push(s[j], base + j);
    return j;
}

}  // namespace tarnel
