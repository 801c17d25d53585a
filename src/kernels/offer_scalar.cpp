// The scalar prefilters, the reference of the others, and the dispatch of
// offer_scores and offer_counts.
#include "kernels/offer.hpp"

#include "base/cpu.hpp"

namespace tarnel {

namespace {

// The tier both entries run, chosen once.
OfferTier offer_tier() {
    static const OfferTier tier = kOfferTiers.select(cpu_features());
    return tier;
}

}  // namespace

void offer_scores(TopK& top, const float* scores, std::size_t n, std::uint64_t base) {
    switch (offer_tier()) {
        case OfferTier::kAvx512: return offer_scores_avx512(top, scores, n, base);
        case OfferTier::kAvx2: return offer_scores_avx2(top, scores, n, base);
        case OfferTier::kScalar: break;
    }
    offer_scores_scalar(top, scores, n, base);
}

void offer_counts(KeyShortlist& top, const std::uint32_t* counts, std::size_t n, std::uint32_t row0, bool descending) {
    switch (offer_tier()) {
        case OfferTier::kAvx512: return offer_counts_avx512(top, counts, n, row0, descending);
        case OfferTier::kAvx2: return offer_counts_avx2(top, counts, n, row0, descending);
        case OfferTier::kScalar: break;
    }
    offer_counts_scalar(top, counts, n, row0, descending);
}

// Blocks of 32 scores are skipped whole when none reaches the worst kept
// score (a fixed-length loop the compiler vectorises); the float comparison
// admits a superset of the total-order test (-0.0 passes against +0.0), so
// nothing is lost, and the survivors get the exact test.
void offer_scores_scalar(TopK& top, const float* s, std::size_t n, std::uint64_t base) {
    std::size_t j = fill_until_full(top, s, n, base);
    if (j == n) return;
    const float offset = top.score_offset();
    float worst = top.worst_score();
    std::int32_t threshold = total_order_key(worst);
    auto exact = [&](std::size_t t) {
        if (total_order_key(s[t] + offset) >= threshold) {
            top.push(s[t], base + t);
            worst = top.worst_score();
            threshold = total_order_key(worst);
        }
    };
    constexpr std::size_t kBlock = 32;
    for (; j + kBlock <= n; j += kBlock) {
        const float* b = s + j;
        unsigned any = 0;
        for (std::size_t t = 0; t < kBlock; ++t) any |= static_cast<unsigned>(b[t] + offset >= worst);
        if (!any) [[likely]] continue;
        for (std::size_t t = j; t < j + kBlock; ++t) exact(t);
    }
    for (; j < n; ++j) exact(j);
}

void offer_counts_scalar(KeyShortlist& top, const std::uint32_t* counts, std::size_t n, std::uint32_t row0,
                         bool descending) {
    const std::uint32_t flip = descending ? ~std::uint32_t{0} : 0;
    constexpr std::size_t kBlock = 16;
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        std::uint32_t low = ~std::uint32_t{0};
        for (std::size_t j = 0; j < kBlock; ++j) low = std::min(low, counts[i + j] ^ flip);
        if (low > (top.bound() >> 32)) continue;
        for (std::size_t j = 0; j < kBlock; ++j)
            top.push(shortlist_key(counts[i + j] ^ flip, row0 + static_cast<std::uint32_t>(i + j)));
    }
    for (; i < n; ++i) top.push(shortlist_key(counts[i] ^ flip, row0 + static_cast<std::uint32_t>(i)));
}

}  // namespace tarnel
