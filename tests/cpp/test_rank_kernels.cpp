// The rank-scan kernel family: tier selection, and every tier against the
// scalar reference and double references over dims that hit every tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "base/parallel.hpp"
#include "rank.hpp"
#include "rank_test_support.hpp"
#include "scan.hpp"
#include "test_support.hpp"
#include "transform.hpp"

#include <sys/mman.h>
#include <unistd.h>

using namespace tarnel;
using namespace tarnel::test_support;

// ---------------------------------------------------------------------------
// Kernels against the scalar tier and against double references.

TEST(RankKernels, TierSelection) {
    EXPECT_EQ(rank_search_tier(0), RankTier::kScalar);
    EXPECT_EQ(rank_search_tier(kAvx2), RankTier::kScalar);  // the AVX2 tier needs FMA too
    EXPECT_EQ(rank_search_tier(kAvx2 | kFma), RankTier::kAvx2);
    EXPECT_EQ(rank_search_tier(kAvx2 | kFma | kAvx512F | kAvx512BW), RankTier::kAvx2);
    EXPECT_EQ(rank_search_tier(kAvx2 | kFma | kAvx512Core), RankTier::kAvx512);
    EXPECT_EQ(rank_search_tier(kAvx2 | kFma | kAvx512All), RankTier::kAvx512Vnni);
    EXPECT_EQ(rank_search_tier(apply_feature_cap(kAvx2 | kFma | kAvx512All, "avx512")), RankTier::kAvx2);
    for (RankTier t : kRankTiers) EXPECT_EQ(rank_search_tier(rank_tier_features(t)), t);
    std::printf("rank search tier in use: %s\n", rank_tier_name(rank_search_tier(cpu_features())));
}

// Dims cover single pairs, odd tails, block edges, the widening threshold of
// the 32-bit sums (1290/1291), the last dim with raw 16-bit ranks (32768) and
// the flipped-rank form above it.
class RankKernelDims : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RankKernelDims, TiersAgreeWithScalarAndReference) {
    const std::size_t d = GetParam();
    std::mt19937 gen(static_cast<unsigned>(d));
    const std::size_t nq = 13;  // one full block of 12 and a single query
    const std::size_t n = d >= 4096 ? 37 : 75;  // partial packed groups
    const std::vector<float> queries = gaussian(nq * d, gen);
    const std::vector<std::uint16_t> ranks = rows_for(queries, d, n, gen);
    const RankRows rows{ranks.data(), n, d};

    std::vector<float> sym_ref(nq * n), asym_ref(nq * n);
    rank_scores_symmetric(rows, queries.data(), nq, RankTier::kScalar, sym_ref.data());
    rank_scores_asymmetric(rows, queries.data(), nq, RankTier::kScalar, asym_ref.data());

    for (std::size_t q = 0; q < nq; ++q) {
        const auto a = rank_transform(queries.data() + q * d, d);
        for (std::size_t j = 0; j < n; ++j) {
            const double s = spearman_reference(a.data(), ranks.data() + j * d, d);
            ASSERT_NEAR(sym_ref[q * n + j], s, 1e-6) << "q " << q << " row " << j;
            const AsymReference r = asym_reference(queries.data() + q * d, ranks.data() + j * d, d);
            ASSERT_NEAR(asym_ref[q * n + j], r.score, r.bound) << "q " << q << " row " << j;
        }
    }

    std::vector<float> fma_scores;  // the SIMD tiers share one FMA order
    for (RankTier t : cpu_tiers()) {
        if (t == RankTier::kScalar) continue;
        SCOPED_TRACE(rank_tier_name(t));
        std::vector<float> sym(nq * n), asym(nq * n);
        rank_scores_symmetric(rows, queries.data(), nq, t, sym.data());
        rank_scores_asymmetric(rows, queries.data(), nq, t, asym.data());
        ASSERT_EQ(std::memcmp(sym.data(), sym_ref.data(), sym.size() * sizeof(float)), 0);
        for (std::size_t q = 0; q < nq; ++q)
            for (std::size_t j = 0; j < n; ++j) {
                const AsymReference r = asym_reference(queries.data() + q * d, ranks.data() + j * d, d);
                ASSERT_NEAR(asym[q * n + j], asym_ref[q * n + j], 2 * r.bound) << "q " << q << " row " << j;
            }
        if (fma_scores.empty()) {
            fma_scores = asym;
        } else {
            EXPECT_EQ(std::memcmp(asym.data(), fma_scores.data(), asym.size() * sizeof(float)), 0);
        }

        // A query scores the same alone as inside a block.
        std::vector<float> alone(n);
        rank_scores_asymmetric(rows, queries.data() + 12 * d, 1, t, alone.data());
        EXPECT_EQ(std::memcmp(alone.data(), asym.data() + 12 * n, n * sizeof(float)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Dims, RankKernelDims,
                         ::testing::Values(2, 3, 15, 16, 17, 31, 32, 33, 64, 100, 384, 768, 1290, 1291, 4096, 32768,
                                           32769, 40000, 65535));

// Self and reversed rows give the extreme sums: +1 and -1 up to the last
// float rounding, in every tier, at the dims where the integer paths switch.
TEST(RankKernels, ExtremeSumsAreExact) {
    for (std::size_t d : {1290u, 1291u, 32768u, 32769u, 65535u}) {
        std::mt19937 gen(static_cast<unsigned>(d) + 1);
        const auto q = gaussian(d, gen);
        const auto a = rank_transform(q.data(), d);
        std::vector<std::uint16_t> ranks(a);
        for (auto x : a) ranks.push_back(static_cast<std::uint16_t>(d - 1 - x));
        for (RankTier t : cpu_tiers()) {
            float s[2];
            rank_scores_symmetric({ranks.data(), 2, d}, q.data(), 1, t, s);
            const float inv_rho_sq = 1.0f / (rank_norm(d) * rank_norm(d));
            const double dd = static_cast<double>(d);
            const auto top = static_cast<std::int64_t>(dd * (dd * dd - 1) / 3);  // sum (2a - c)^2
            EXPECT_EQ(s[0], static_cast<float>(top) * 0.25f * inv_rho_sq) << d << " " << rank_tier_name(t);
            EXPECT_EQ(s[1], static_cast<float>(-top) * 0.25f * inv_rho_sq) << d << " " << rank_tier_name(t);
        }
    }
}

// The kernels read whole vectors, masked at the end of a row: with the last
// row ending right before an unreadable page, any read past it faults.
TEST(RankKernels, NeverReadPastTheLastRow) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t d : {2u, 3u, 17u, 33u, 100u, 385u})
    for (std::size_t n : {45u, 48u}) {  // last row in a partial / a full block of rows
        std::mt19937 gen(static_cast<unsigned>(d + n));
        const std::size_t bytes = n * d * sizeof(std::uint16_t);
        const std::size_t span = (bytes + page - 1) / page * page;
        auto* base = static_cast<char*>(
            mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(base, MAP_FAILED);
        ASSERT_EQ(mprotect(base + span, page, PROT_NONE), 0);
        auto* ranks = reinterpret_cast<std::uint16_t*>(base + span - bytes);
        for (std::size_t r = 0; r < n; ++r) {
            const auto p = permutation(d, gen);
            std::copy(p.begin(), p.end(), ranks + r * d);
        }
        const std::vector<float> q = gaussian(2 * d, gen);
        std::vector<float> ref(2 * n), got(2 * n);
        rank_scores_symmetric({ranks, n, d}, q.data(), 2, RankTier::kScalar, ref.data());
        for (RankTier t : cpu_tiers()) {
            rank_scores_symmetric({ranks, n, d}, q.data(), 2, t, got.data());
            EXPECT_EQ(got, ref) << d << " " << n << " " << rank_tier_name(t);
            rank_scores_asymmetric({ranks, n, d}, q.data(), 2, t, got.data());
        }
        munmap(base, span + page);
    }
}
