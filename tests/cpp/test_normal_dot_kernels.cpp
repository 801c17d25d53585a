// The normal-code dot kernels: every tier this processor (and the
// environment cap) allows returns the scalar reference's integer dots, and
// the reference's scores bit for bit, over widths, tail dims and query counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "base/scratch.hpp"
#include "kernels/normal_dot.hpp"
#include "normal_code.hpp"
#include "normal_test_support.hpp"
#include "test_support.hpp"

using namespace tarnel;
using tarnel::test_support::assertion_text;
using tarnel::test_support::bits_equal;
using tarnel::test_support::for_each_cpu_tier;
using tarnel::test_support::normal_asym_dot_ref;

namespace {

// Draws from -127..127, leaving out -128, which matches the symmetric range that quantise_query
// scales its peak to.
std::vector<std::int8_t> random_q8(std::size_t dim, std::mt19937& gen) {
    std::vector<std::int8_t> q(dim);
    for (auto& x : q) x = static_cast<std::int8_t>(static_cast<int>(gen() % 255) - 127);
    return q;
}

// Query vectors of both kinds: random q8 (asymmetric) and centroid vectors of
// coded rows (symmetric), alternating.
std::vector<std::vector<std::int8_t>> query_vectors(const NormalCodeBook& book, std::size_t nq, std::mt19937& gen) {
    const std::size_t dim = static_cast<std::size_t>(book.dim);
    std::vector<std::vector<std::int8_t>> qs;
    const std::vector<std::uint8_t> rows = test_support::normal_rows(book, nq, gen);
    std::vector<std::uint8_t> codes(dim);
    for (std::size_t i = 0; i < nq; ++i) {
        // The parity of the index decides the kind of query. scale_of uses the same parity, so the
        // two must change together.
        if (i % 2 == 0) {
            qs.push_back(random_q8(dim, gen));
        } else {
            normal_unpack_row(rows.data() + i * normal_row_bytes(dim, book.bits), dim, book.bits, codes.data());
            std::vector<std::int8_t> v(dim);
            // With each code replaced by its centroid, a symmetric dot becomes an ordinary q8 dot
            // against the row. One kernel and one reference function can then serve both kinds.
            for (std::size_t c = 0; c < dim; ++c) v[c] = book.c8[codes[c]];
            qs.push_back(v);
        }
    }
    return qs;
}

// Even queries get a factor shaped like the asymmetric one, a quantisation scale over norm8, and
// odd ones get the symmetric factor. This follows the alternation in query_vectors.
NormalScale scale_of(std::size_t i, const NormalCodeBook& book) {
    return NormalScale{i % 2 == 0 ? 0.37 / book.norm8 : normal_sym_factor(book.norm8_sq)};
}

}  // namespace

class NormalDotTiers : public ::testing::TestWithParam<std::tuple<unsigned, std::size_t>> {};

TEST_P(NormalDotTiers, EveryTierMatchesTheReference) {
    const auto [bits, dim] = GetParam();
    const NormalCodeBook& book = normal_code_book(dim, bits);
    // The seed comes from the shape, so each parameter case draws the same data whether it runs
    // alone or with the others.
    std::mt19937 gen(static_cast<unsigned>(7 * dim + bits));
    const std::size_t n = 37;  // not a multiple of any kernel's row block
    const std::vector<std::uint8_t> rows = test_support::normal_rows(book, n, gen);
    const std::size_t rb = normal_row_bytes(dim, bits);
    // All 64 queries are made once. The smaller query counts below take a prefix of them, so the
    // reference table also serves every count.
    const auto qvecs = query_vectors(book, 64, gen);

    // The reference dots and scores of every query against every row.
    std::vector<std::int64_t> want(64 * n);
    for (std::size_t qi = 0; qi < 64; ++qi)
        for (std::size_t r = 0; r < n; ++r) want[qi * n + r] = normal_asym_dot_ref(book, qvecs[qi].data(), rows.data() + r * rb);

    // The reference is computed outside this lambda, so every tier is held to the same numbers and
    // all tiers must agree with each other.
    for_each_cpu_tier(kNormalDotTiers, [&](NormalDotTier tier) {
        const NormalDotPlan plan{&book, tier};
        std::vector<NormalDotQuery> qs(64);
        // Preparation takes the plan, and with it the tier, so the queries are prepared anew for
        // each tier and not shared between them.
        for (std::size_t qi = 0; qi < 64; ++qi) prepare_normal_dot_query(plan, qvecs[qi].data(), scale_of(qi, book), qs[qi]);
        // One scratch serves all the query counts, so a call must not depend on what an earlier
        // call of another size left in it.
        Scratch scratch;
        for (std::size_t nq : {1u, 3u, 16u, 17u, 64u}) {
            SCOPED_TRACE(cat("nq ", nq));
            // The stride is three wider than the row count, 40 against 37, so output must be
            // placed by stride and not by count.
            const std::size_t stride = n + 3;
            // The fill pattern marks the slots that no call may write. The three at the end of
            // each query's row are checked below.
            std::vector<std::int32_t> dots(nq * stride, 0x5A5A5A5A);
            normal_dots(plan, rows.data(), n, qs.data(), nq, dots.data(), stride, scratch);
            std::vector<float> scores(nq * stride, -1.0f);
            normal_scores(plan, rows.data(), n, qs.data(), nq, scores.data(), stride, scratch);
            for (std::size_t qi = 0; qi < nq; ++qi) {
                for (std::size_t r = 0; r < n; ++r) {
                    const std::int64_t w = want[qi * n + r];
                    ASSERT_EQ(dots[qi * stride + r], w) << "query " << qi << " row " << r;
                    const NormalScale s = scale_of(qi, book);
                    const float ws = normal_asym_score(w, s.value);  // the same product for either side
                    // Scores are compared by bits, so a kernel may not round differently from the
                    // scalar product, not even in the last place.
                    ASSERT_TRUE(bits_equal(scores[qi * stride + r], ws)) << "query " << qi << " row " << r;
                }
                for (std::size_t r = n; r < stride; ++r) ASSERT_EQ(dots[qi * stride + r], 0x5A5A5A5A) << "past count";
            }
            // A sub-range of rows scores as in the whole call.
            std::vector<std::int32_t> part(nq * 5);
            // The five rows 30..34 are scored from a shifted row pointer with a tight stride of 5.
            // Entry r of a query must equal entry 30 + r of its full row, so a row's dot may not
            // depend on its place in the block.
            normal_dots(plan, rows.data() + 30 * rb, 5, qs.data(), nq, part.data(), 5, scratch);
            for (std::size_t qi = 0; qi < nq; ++qi)
                for (std::size_t r = 0; r < 5; ++r) ASSERT_EQ(part[qi * 5 + r], want[qi * n + 30 + r]);
        }
    });
}

// Most dims sit at or next to multiples of 8, 64 and 128, where padding and tail handling change.
// A case is named by width and dim, for example b3_d65.
INSTANTIATE_TEST_SUITE_P(
    Shapes, NormalDotTiers,
    ::testing::Combine(::testing::Values(2u, 3u, 4u, 5u),
                       ::testing::Values(2u, 7u, 8u, 9u, 63u, 64u, 65u, 127u, 128u, 200u, 384u, 385u, 768u)),
    [](const auto& info) { return cat("b", std::get<0>(info.param), "_d", std::get<1>(info.param)); });

// The largest dots there are: the widest rows against extreme queries. With
// the +128 offset of the avx512 tier the running sums pass 2^30.
TEST(NormalDotKernels, ExtremeDotsAreExact) {
    // 65535 is the largest dim the index accepts, and 2 and 5 are the narrowest and widest codes.
    for (unsigned bits : {2u, 5u}) {
        const NormalCodeBook& book = normal_code_book(65535, bits);
        std::mt19937 gen(bits);
        const std::vector<std::uint8_t> rows = test_support::normal_rows(book, 2, gen);
        std::vector<std::uint8_t> codes(65535);
        normal_unpack_row(rows.data(), 65535, bits, codes.data());
        // +-127 with the sign of each centroid of row 0, then all +127 and all -127.
        std::vector<std::vector<std::int8_t>> qvecs(3, std::vector<std::int8_t>(65535));
        for (std::size_t i = 0; i < 65535; ++i) {
            // Matching signs make every product with row 0 non-negative, so nothing cancels and
            // the sum is the largest that q8 values can reach on that row. Each product is at most
            // 127 * 128 = 16256, so 65535 of them stay below 1065336960 and the result fits the
            // int32 output.
            qvecs[0][i] = book.c8[codes[i]] < 0 ? -127 : 127;
            qvecs[1][i] = 127;
            qvecs[2][i] = -127;
        }
        for_each_cpu_tier(kNormalDotTiers, [&](NormalDotTier tier) {
            const NormalDotPlan plan{&book, tier};
            std::vector<NormalDotQuery> qs(3);
            // Only integer dots are read here, so the scale is left at its default.
            for (std::size_t qi = 0; qi < 3; ++qi) prepare_normal_dot_query(plan, qvecs[qi].data(), {}, qs[qi]);
            Scratch scratch;
            std::vector<std::int32_t> dots(6);
            normal_dots(plan, rows.data(), 2, qs.data(), 3, dots.data(), 2, scratch);
            for (std::size_t qi = 0; qi < 3; ++qi)
                for (std::size_t r = 0; r < 2; ++r)
                    EXPECT_EQ(dots[qi * 2 + r],
                              normal_asym_dot_ref(book, qvecs[qi].data(), rows.data() + r * normal_row_bytes(65535, bits)))
                        << "bits " << bits << " query " << qi << " row " << r;
        });
    }
}

TEST(NormalDotKernels, TierChoiceFollowsTheFeatures) {
    // With no features at all the choice must still succeed, and it falls back to the scalar tier.
    EXPECT_EQ(select_normal_dot_tier(0), NormalDotTier::kScalar);
    test_support::expect_cap_only_narrows(kNormalDotTiers, [](FeatureSet f) { return select_normal_dot_tier(f); });
    EXPECT_STREQ(normal_dot_tier_name(NormalDotTier::kScalar), "scalar");
    // A plan made from the detected features must carry the tier that the selection function
    // returns for those same features.
    const NormalDotPlan plan = make_normal_dot_plan(normal_code_book(64, 4), cpu_features());
    EXPECT_EQ(plan.tier, select_normal_dot_tier(cpu_features()));
    std::printf("normal dot tiers run here: %s\n", test_support::cpu_tier_names(kNormalDotTiers).c_str());
}

TEST(NormalDotKernels, RefusesTiersThisProcessorLacks) {
    const NormalCodeBook& book = normal_code_book(64, 4);
    const std::vector<std::uint8_t> rows(normal_row_bytes(64, 4), 0);
    std::size_t checked = 0;
    // The table index is cast to the enum below, so the order of kNormalDotTiers must match the
    // enumerator values.
    for (std::size_t t = 0; t < std::size(kNormalDotTiers); ++t) {
        if (tier_supported(kNormalDotTiers[t])) continue;
        // The plan is filled in by hand because make_normal_dot_plan chooses a tier from the
        // features and would not give an unsupported one.
        const NormalDotPlan plan{&book, static_cast<NormalDotTier>(t)};
        NormalDotQuery q;
        // The query is never prepared for the missing tier. It gets plain zero lanes instead, so
        // the call under test is the only one that meets the unsupported tier.
        q.lanes.assign(4096, 0);
        Scratch scratch;
        std::int32_t dot = 0;
        EXPECT_NE(assertion_text([&] { normal_dots(plan, rows.data(), 1, &q, 1, &dot, 1, scratch); })
                      .find("kernels need CPU features this processor lacks"),
                  std::string::npos);
        ++checked;
    }
    // When every tier is supported the loop has checked nothing, so the test reports a skip and
    // not a pass.
    if (checked == 0) GTEST_SKIP() << "this processor runs every normal dot tier";
}
