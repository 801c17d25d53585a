// Symmetric RankQuant scans: tier choice, and every tier this processor runs
// against the coordinate-order LUT sum, bit for bit, for any split of the
// queries and for gathered subsets of the rows.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/cpu.hpp"
#include "base/scratch.hpp"
#include "kernels/quant_sym.hpp"
#include "rank.hpp"

using namespace tarnel;
using namespace tarnel::test_support;

namespace {

// Builds scoring plans that pin one tier at a time and compares the batched symmetric scores with
// a one-pair reference sum. A setup carries the plan together with the queries prepared for it,
// because preparation reads the plan and the scans later need both. The broad test packs rows
// once, then for a tier computes reference scores, scans with several query block sizes, and
// finally scans a gathered subset. The remaining tests fix the selection table and check small
// vectors whose codes, bytes and table entries can be worked out by hand.
struct SymSetup {
    SymPlan plan;
    std::vector<SymQuery> queries;
};

// Inverse of the squared norm of a centred code vector in which the codes occur equally often, dim
// * (levels^2 - 1) / 12. For dim 8 and 2 bits that is 8 * 15 / 12 = 10, giving about 0.1; for 1
// bit it is 8 * 3 / 12 = 2.
float inv_norm_sq(std::size_t dim, unsigned bits) {
    const double levels = std::ldexp(1.0, static_cast<int>(bits));
    // The root is rounded to float before it is squared again, so the result can differ slightly
    // from the exact inverse. The expectations for 1-bit scores further down depend on this
    // rounding.
    const auto norm = static_cast<float>(std::sqrt(static_cast<double>(dim) * (levels * levels - 1.0) / 12.0));
    return 1.0f / (norm * norm);
}

// The plan of (dim, bits) running in `tier`, with `qbs` prepared for it; none
// when the tier does not take the width (selection then falls to a lower
// tier, which runs on its own).
std::optional<SymSetup> sym_setup_in(SymTier tier, std::size_t dim, unsigned bits,
                                     const std::vector<std::vector<std::uint8_t>>& qbs) {
    SymSetup s;
    s.plan.dim = dim;
    s.plan.bits = bits;
    s.plan.inv_norm_sq = inv_norm_sq(dim, bits);
    // Offering only this tier's own mask, not the processor's full set, keeps selection from
    // picking a higher tier.
    s.plan.features = kSymTiers[tier].mask;
    // Width 8 selects the scalar tier even with the full feature set, so a setup for it exists
    // only there.
    if (select_sym_tier(bits, s.plan.features) != tier) return std::nullopt;
    s.queries.resize(qbs.size());
    // Preparation takes the plan, so it must come after the plan's fields are filled; the queries
    // vector is sized first so that each query has its slot.
    for (std::size_t k = 0; k < qbs.size(); ++k) prepare_sym_query(s.plan, qbs[k].data(), s.queries[k]);
    return s;
}

}  // namespace

// Selection is a pure function of width and feature set, so tiers this processor lacks can be
// checked here too; no kernel is run.
TEST(QuantSymKernels, TierSelection) {
    const FeatureSet full = kAvx2 | kFma | kAvx512All;
    const struct {
        unsigned bits;
        FeatureSet features;
        SymTier tier;
        const char* name;
    } cases[] = {
        {1, full, SymTier::kAvx512Popcnt, "avx512vpopcntdq"},
        {1, full & ~kAvx512Vpopcntdq, SymTier::kAvx2, "avx2"},
        {1, kAvx512Core | kAvx512Vpopcntdq, SymTier::kAvx512Popcnt, "avx512vpopcntdq"},
        {1, 0, SymTier::kScalar, "scalar"},
        {2, full, SymTier::kAvx512Vnni, "avx512vnni"},
        {4, full & ~kAvx512Vnni, SymTier::kAvx2, "avx2"},
        {4, kAvx2 | kFma, SymTier::kAvx2, "avx2"},
        {4, kAvx2, SymTier::kScalar, "scalar"},  // the avx2 tier's mask is its code's, FMA included
        {2, kAvx512F | kAvx512Vnni | kAvx2 | kFma, SymTier::kAvx2, "avx2"},  // BW, DQ missing
        {2, 0, SymTier::kScalar, "scalar"},
        {8, full, SymTier::kScalar, "lut"},
        {8, 0, SymTier::kScalar, "lut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(cat("bits ", c.bits, " features ", feature_names(c.features)));
        EXPECT_EQ(select_sym_tier(c.bits, c.features), c.tier);
        SymPlan plan;
        plan.dim = 64;
        plan.bits = c.bits;
        plan.features = c.features;
        // The name says more than the tier: widths 1 and 8 can both land on the scalar tier, yet
        // one reports "scalar" and the other "lut".
        EXPECT_STREQ(sym_kernel_name(plan), c.name);
    }
    // The width is held fixed while the feature set varies, so the narrowing property is checked
    // separately for the four widths.
    for (unsigned bits : {1u, 2u, 4u, 8u})
        expect_cap_only_narrows(kSymTiers, [&](FeatureSet f) { return select_sym_tier(bits, f); });
    SymPlan plan;
    plan.features = cpu_features();
    // Nothing from here on is asserted. The line goes to the test log so that a reader can tell
    // which kernels a passing run really exercised.
    std::string in_use;
    for (unsigned bits : {1u, 2u, 4u, 8u}) {
        plan.bits = bits;
        in_use += cat(in_use.empty() ? "" : " ", sym_kernel_name(plan));
    }
    std::printf("symmetric kernels at widths 1 2 4 8: %s; tested: %s\n", in_use.c_str(),
                cpu_tier_names(kSymTiers).c_str());
}

class QuantSymTiers : public ::testing::TestWithParam<WidthDim> {};

// Per tier that takes the width, every score is bit for bit the
// coordinate-order LUT sum: rows are bucketed permutations, the first
// query's bucketing and its mirror, and codes with no constant composition.
// Query blocks of 21, 17, 9, 8, 7 and 1 cover the query-lane and
// coordinate-lane kernels and their partial blocks (and the bit counts'
// groups of eight); small dims have enough rows for several internal
// chunks; a gathered subset of the rows with repeats scores as the rows do.
TEST_P(QuantSymTiers, IntegerKernelsMatchLutSum) {
    const auto [bits, dim] = GetParam();
    // Seeding from the parameters makes a failing pair reproducible on its own, whichever other
    // tests ran before it.
    std::mt19937 gen(static_cast<unsigned>(dim * 7 + bits));
    const std::size_t nq = 21;
    // Keeps the work per case roughly level: dim 8 gives 3571, clamped to 300 rows; dim 4096 gives
    // 6; dim 65520 gives 0, raised to 3. Three is enough for the query's own row, its mirror and
    // one arbitrary row.
    const std::size_t count = std::clamp<std::size_t>(600000 / (dim * nq), 3, 300);
    const std::size_t levels = std::size_t{1} << bits;
    // Exact only when dim * bits is a multiple of 8, which holds for the listed pairs, for example
    // 100 * 2 / 8 = 25. Row offsets below rely on it.
    const std::size_t bpv = dim * bits / 8;

    std::vector<std::vector<std::uint8_t>> qbs(nq);
    for (std::size_t k = 0; k < nq; ++k) {
        // One query also lacks the constant composition, so the kernels cannot lean on equal code
        // counts on either side.
        if (k == nq - 1) {
            qbs[k] = arbitrary_codes(dim, bits, gen);
        } else {
            permutation_row(dim, bits, gen, &qbs[k]);
        }
    }
    std::vector<std::uint8_t> rows;
    for (std::size_t j = 0; j < count; ++j) {
        std::vector<std::uint8_t> codes;
        if (j == 0) {
            codes = qbs[0];
        } else if (j == 1) {
            codes = qbs[0];
            // Mirroring negates the centred code: with 2 bits, 3 becomes 0, so +1.5 becomes -1.5.
            // Rows 0 and 1 thus give query 0 sums of equal size and opposite sign.
            for (auto& x : codes) x = static_cast<std::uint8_t>(levels - 1 - x);
        } else if (j % 3 == 2) {
            codes = arbitrary_codes(dim, bits, gen);
        } else {
            permutation_row(dim, bits, gen, &codes);
        }
        const auto packed = pack_buckets(codes.data(), dim, static_cast<std::uint8_t>(bits));
        rows.insert(rows.end(), packed.begin(), packed.end());
    }
    // Rows 0 and 1 always exist because count is at least 3. The fixed part ensures repeats and a
    // step backwards whatever the nine random picks turn out to be.
    std::vector<std::uint32_t> ids = {0, 1, 1, 0};
    for (std::size_t s = 0; s < 9; ++s) ids.push_back(static_cast<std::uint32_t>(gen() % count));
    const auto subset = gather_rows(rows, bpv, ids);

    // One scratch serves all tiers and block sizes, so a scan may meet buffers left by a
    // differently shaped one and must not depend on their contents.
    Scratch scratch;
    for_each_cpu_tier(kSymTiers, [&](SymTier tier) {
        const auto forced = sym_setup_in(tier, dim, bits, qbs);
        // Leaves only the lambda, so the remaining tiers still run.
        if (!forced) return;
        const SymSetup& s = *forced;
        SCOPED_TRACE(sym_kernel_name(s.plan));
        // Recomputed inside the tier loop because the reference takes the plan and the queries
        // that were prepared for this tier.
        std::vector<float> want(nq * count);
        for (std::size_t k = 0; k < nq; ++k)
            for (std::size_t j = 0; j < count; ++j)
                want[k * count + j] = sym_score_reference(s.plan, rows.data() + j * bpv, s.queries[k]);
        // The 21 queries split as 21, 17+4, 9+9+3, 8+8+5, three sevens and 21 singles.
        for (std::size_t block : {nq, std::size_t{17}, std::size_t{9}, std::size_t{8}, std::size_t{7},
                                  std::size_t{1}}) {
            // Two spare cells per query make the stride differ from the row count, so a kernel
            // that confuses the two misplaces its output.
            const std::size_t stride = count + 2;
            std::vector<float> out(nq * stride, -5.0f);
            for (std::size_t q0 = 0; q0 < nq; q0 += block) {
                const std::size_t nb = std::min(block, nq - q0);
                // Queries and output advance by the same q0, so the blocks together fill one
                // matrix that can be compared with want directly.
                sym_scores(s.plan, rows.data(), count, s.queries.data() + q0, nb, out.data() + q0 * stride, stride,
                           scratch);
            }
            for (std::size_t k = 0; k < nq; ++k) {
                // Compared by bits because a plain == would let -0.0 pass for +0.0.
                for (std::size_t j = 0; j < count; ++j)
                    ASSERT_TRUE(bits_equal(out[k * stride + j], want[k * count + j]))
                        << "block " << block << " query " << k << " row " << j << ": " << out[k * stride + j]
                        << " vs " << want[k * count + j];
                // The cell just after the last row must still hold the fill value, which shows
                // that the scan did not write past count.
                ASSERT_EQ(out[k * stride + count], -5.0f);
            }
        }
        std::vector<float> sub(nq * ids.size());
        // Here the stride equals the row count, the tightly packed layout, and column i must match
        // column ids[i] of want.
        sym_scores(s.plan, subset.data(), ids.size(), s.queries.data(), nq, sub.data(), ids.size(), scratch);
        expect_gathered_scores(sub, want, count, ids, nq);
    });
}

// Each dim is a multiple of 1 << bits, so a bucketed permutation uses every code equally often.
// 65520 is the largest multiple of 16 that a dim limit of 65535 admits.
INSTANTIATE_TEST_SUITE_P(Widths, QuantSymTiers,
                         ::testing::ValuesIn(width_dims({
                             {1, {8, 16, 24, 48, 56, 64, 72, 136, 384, 520, 768, 4096, 65520}},
                             {2, {8, 16, 48, 64, 100, 384, 768, 4096, 65520}},
                             {4, {16, 48, 64, 80, 384, 768, 4096, 65520}},
                             {8, {256, 512}},
                         })),
                         width_dim_name);

TEST(QuantSymKernels, StoredVectorAgainstItselfAndItsNegation) {
    Scratch scratch;
    // The values are distinct, so negation exactly reverses the ranks 4 1 6 2 7 5 0 3 and tie
    // handling plays no part.
    const float v[8] = {0.5f, -1.0f, 2.0f, 0.0f, 3.0f, 1.0f, -2.0f, 0.25f};
    float neg[8];
    for (int i = 0; i < 8; ++i) neg[i] = -v[i];
    for_each_cpu_tier(kSymTiers, [&](SymTier tier) {
        // Eight coordinates cannot fill 16 equal buckets, so the wider codes are left out.
        for (unsigned bits : {1u, 2u}) {
            const auto b = static_cast<std::uint8_t>(bits);
            const auto rv = rank_transform(v, 8);
            const auto rn = rank_transform(neg, 8);
            const auto codes = bucket_ranks(rv.data(), 8, b);
            const auto row = pack_buckets(codes.data(), 8, b);
            const auto forced = sym_setup_in(tier, 8, bits, {codes, bucket_ranks(rn.data(), 8, b)});
            if (!forced) continue;
            const SymSetup& s = *forced;
            float out[2];
            sym_scores(s.plan, row.data(), 1, s.queries.data(), 2, out, 1, scratch);
            if (bits == 2) {
                EXPECT_EQ(codes, (std::vector<std::uint8_t>{2, 0, 3, 1, 3, 2, 0, 1}));
                // Codes are packed with the first one in the high bits: 2 0 3 1 is 10 00 11 01, or
                // 0x8D.
                EXPECT_EQ(row, (std::vector<std::uint8_t>{0x8D, 0xE1}));
                // The centred squares sum to 4 * 2.25 + 4 * 0.25 = 10, which the norm scales to 1.
                EXPECT_EQ(out[0], 1.0f);
                EXPECT_EQ(out[1], -1.0f);
            } else {
                EXPECT_EQ(row, (std::vector<std::uint8_t>{0xAC}));
                // norm^2 rounds to 1.99999988, so S = 2 scales to just above 1.
                EXPECT_EQ(out[0], 2.0f * s.plan.inv_norm_sq);
                EXPECT_NEAR(out[0], 1.0000001f, 1e-7f);
                EXPECT_GT(out[0], 1.0f);
                EXPECT_EQ(out[1], -out[0]);
            }
        }
    });
}

TEST(QuantSymKernels, QueryPreparation) {
    const std::vector<std::uint8_t> qb = {2, 0, 3, 1, 3, 2, 0, 1};
    SymPlan plan;
    plan.dim = 8;
    plan.bits = 2;
    // The expected entries below are plain products of centred codes, so this factor is not folded
    // into the table.
    plan.inv_norm_sq = 0.1f;
    SymQuery q;
    prepare_sym_query(plan, qb.data(), q);
    // Eight coordinates times four codes; the entry for coordinate i and row code m sits at i * 4
    // + m.
    ASSERT_EQ(q.lut.size(), 32u);
    EXPECT_EQ(q.qb, qb);
    // Coordinate 2 has qb = 3: entries (m - 1.5) * 1.5.
    EXPECT_EQ(q.lut[2 * 4 + 0], -2.25f);
    EXPECT_EQ(q.lut[2 * 4 + 3], 2.25f);
    EXPECT_EQ(q.lut[1 * 4 + 1], 0.75f);  // (1 - 1.5) * (0 - 1.5)
    // 4 is the smallest code that does not fit in 2 bits, so it tests the limit itself.
    const std::vector<std::uint8_t> bad = {2, 0, 4, 1, 3, 2, 0, 1};
    EXPECT_EQ(assertion_text([&] { prepare_sym_query(plan, bad.data(), q); }),
              "bucket code 4 out of range: every code must be < 1 << bits (4)");
}
