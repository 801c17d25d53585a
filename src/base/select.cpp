/*
 * Feeds a run of row counts into a KeyShortlist through the kernel of one CPU tier, which is
 * chosen on the first call and kept for the later ones.
 */
#include "base/select.hpp"

#include "base/cpu.hpp"
#include "kernels/offer.hpp"

namespace tarnel {

void offer_counts(KeyShortlist& top, const std::uint32_t* counts, std::size_t n, std::uint32_t row0, bool descending) {
    static const OfferTier tier = select_tier<OfferTier>(kOfferTiers, cpu_features());
    switch (tier) {
        case OfferTier::kAvx512: return offer_counts_avx512(top, counts, n, row0, descending);
        case OfferTier::kAvx2: return offer_counts_avx2(top, counts, n, row0, descending);
        case OfferTier::kScalar: break;
    }
    offer_counts_scalar(top, counts, n, row0, descending);
}

}  // namespace tarnel
