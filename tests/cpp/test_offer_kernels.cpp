// The collector prefilters: every tier keeps exactly what the collector's own
// push keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "base/topk.hpp"
#include "kernels/offer.hpp"

using namespace tarnel;

// Every prefilter tier keeps exactly what pushing each score keeps: lengths
// that hit every vector tail, heavy ties, both zeros, and collector offsets
// that move scores across the threshold.
TEST(OfferScores, EveryTierKeepsWhatPushKeeps) {
    using OfferFn = void (*)(TopK&, const float*, std::size_t, std::uint64_t);
    const OfferFn fns[] = {offer_scores_scalar, offer_scores_avx2, offer_scores_avx512};
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> few(-4, 4);
    std::vector<TopK::Entry> scratch;
    for (std::size_t t = 0; t < std::size(kOfferTiers); ++t) {
        if (!tier_supported(kOfferTiers[t])) continue;
        SCOPED_TRACE(kOfferTiers[t].name);
        for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 1000u}) {
            for (std::size_t k : {1u, 3u, 10u}) {
                for (float offset : {0.0f, -0.5f, 0.25f}) {
                    std::vector<float> s(n);
                    for (auto& x : s) x = few(gen) == 0 ? -0.0f : static_cast<float>(few(gen)) * 0.25f;
                    TopK want(k, nullptr, 0, offset), got(k, nullptr, 0, offset);
                    for (std::size_t j = 0; j < n; ++j) want.push(s[j], 40 + j);
                    fns[t](got, s.data(), n, 40);
                    std::vector<float> ws(k), gs(k);
                    std::vector<std::int64_t> wi(k), gi(k);
                    want.write_row(scratch, ws.data(), wi.data(), k);
                    got.write_row(scratch, gs.data(), gi.data(), k);
                    ASSERT_EQ(gi, wi) << "n " << n << " k " << k << " offset " << offset;
                    for (std::size_t j = 0; j < k; ++j) ASSERT_EQ(std::signbit(gs[j]), std::signbit(ws[j]));
                }
            }
        }
    }
    std::printf("offer_scores tier in use: %s\n",
                kOfferTiers.name(kOfferTiers.select(cpu_features())));
}
