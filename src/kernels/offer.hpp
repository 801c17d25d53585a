// Collector prefilters: runs of scores into a TopK (base/topk.hpp) and runs
// of counts into a KeyShortlist (base/select.hpp), one kernel per tier, and
// offer_scores / offer_counts, which run the tier the processor takes.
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
#include "base/select.hpp"
#include "base/topk.hpp"

namespace tarnel {

enum class OfferTier : std::uint8_t { kScalar, kAvx2, kAvx512 };

inline constexpr auto kOfferTiers = tier_table<OfferTier>({
    {"scalar", 0},
    {"avx2", kAvx2 | kFma},
    {"avx512", kAvx512Core},
});

// Offers scores[0 .. n) as ids base .. base + n - 1 to `top`, in that order.
// Keeps exactly what pushing each one would; once the collector is full the
// prefilter (score plus the collector's offset against the worst kept score)
// lets through only the candidates that can get in.
void offer_scores(TopK& top, const float* scores, std::size_t n, std::uint64_t base);

// Offers counts[i] for ids row0 + i, i in [0, n), to `top`. With `descending`
// the larger count ranks first (the key holds its complement).
void offer_counts(KeyShortlist& top, const std::uint32_t* counts, std::size_t n, std::uint32_t row0, bool descending);

// The tiers of both, each keeping exactly what the dispatching entry keeps.
void offer_scores_scalar(TopK& top, const float* s, std::size_t n, std::uint64_t base);
void offer_scores_avx2(TopK& top, const float* s, std::size_t n, std::uint64_t base);
void offer_scores_avx512(TopK& top, const float* s, std::size_t n, std::uint64_t base);

// Counts (ids row0 + i) whose key (count, or its complement with
// `descending`) is not above the shortlist's bound's count go to
// KeyShortlist::push, which decides exactly; most blocks of a long scan hold
// none once the shortlist has filled.
void offer_counts_scalar(KeyShortlist& top, const std::uint32_t* counts, std::size_t n, std::uint32_t row0,
                         bool descending);
void offer_counts_avx2(KeyShortlist& top, const std::uint32_t* counts, std::size_t n, std::uint32_t row0,
                       bool descending);
void offer_counts_avx512(KeyShortlist& top, const std::uint32_t* counts, std::size_t n, std::uint32_t row0,
                         bool descending);

// Pushes s[j] from j = 0 on while the collector has room; returns the first
// j not pushed.
inline std::size_t fill_until_full(TopK& top, const float* s, std::size_t n, std::uint64_t base) {
    std::size_t j = 0;
    for (; j < n && !top.full(); ++j) top.push(s[j], base + j);
    return j;
}

}  // namespace tarnel
